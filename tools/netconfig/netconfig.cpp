#include "tools/netconfig/netconfig.h"

#include <QGuiApplication>
#include <QScreen>

namespace ktv::netconfig {

std::unique_ptr<librarian::Tsave_all> makeMainWindow(Tdm& dm, dialogs::Dialogs& dialogs) {
  auto form = std::make_unique<librarian::Tsave_all>(dm.ADOCon_manager, QString::fromUtf8(kCaption),
                                                     dialogs);
  form->setObjectName(QStringLiteral("save_all"));
  form->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), form->size());
    frame.moveCenter(screen->availableGeometry().center());
    form->move(frame.topLeft());
  }
  return form;
}

}  // namespace ktv::netconfig
