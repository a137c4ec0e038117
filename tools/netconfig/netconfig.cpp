/*
 * Creates the librarian's settings dialog on the data module's manager connection, names it
 * save_all, sizes it to its contents and centres it, then hands ownership to the caller.
 */
#include "tools/netconfig/netconfig.h"

#include "common/app/app.h"

namespace ktv::netconfig {

std::unique_ptr<librarian::Tsave_all> makeMainWindow(Tdm& dm, dialogs::Dialogs& dialogs) {
  auto form = std::make_unique<librarian::Tsave_all>(dm.ADOCon_manager, QString::fromUtf8(kCaption),
                                                     dialogs);
  form->setObjectName(QStringLiteral("save_all"));
  form->adjustSize();
  app::centreOnScreen(*form);
  return form;
}

}  // namespace ktv::netconfig
