// The venue settings program: netconfig.
#include <QDir>
#include <QMessageBox>

#include <exception>
#include <memory>

#include "common/app/app.h"
#include "common/dialogs/dialogs.h"
#include "tools/netconfig/netconfig.h"

int main(int argc, char** argv) {
  const int handled = ktv::app::standardOptions(
      argc, argv, "netconfig",
      "The venue settings: storage folders, idle screen texts, shutdown password, random play.");
  if (handled >= 0) return handled;
  ktv::app::Application app(argc, argv);
  const QString title = QString::fromUtf8(ktv::netconfig::kCaption);
  QApplication::setApplicationName(QStringLiteral("netconfig"));
  QApplication::setApplicationDisplayName(title);

  // The data module first: without the venue database there is no window.
  std::unique_ptr<ktv::netconfig::Tdm> dm;
  try {
    dm = std::make_unique<ktv::netconfig::Tdm>(QDir::currentPath().toStdString());
  } catch (const std::exception& e) {
    ktv::app::printError(QString::fromUtf8(e.what()));
    QMessageBox::critical(nullptr, title, QString::fromUtf8(e.what()));
    return 1;
  }
  ktv::dialogs::QtDialogs dialogs;
  auto form = ktv::netconfig::makeMainWindow(*dm, dialogs);
  // "取消" or the close box ends the program.
  QObject::connect(form.get(), &QDialog::finished, &app, &QApplication::quit);
  form->show();
  return app.exec();
}
