// The initials fill tool: initials.
#include <QDir>

#include "common/app/app.h"
#include "common/dialogs/dialogs.h"
#include "tools/initials/form1.h"

int main(int argc, char** argv) {
  // standardOptions returns a non-negative exit code when it has handled the command line itself,
  // and a negative value when the window should run.
  const int handled = ktv::app::standardOptions(
      argc, argv, "initials", "Fills the title-initials column (first_line) of every song.");
  if (handled >= 0) return handled;
  ktv::app::Application app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("initials"));
  QApplication::setApplicationDisplayName(QString::fromUtf8(ktv::initials::kTitle));

  ktv::dialogs::QtDialogs dialogs;
  // The current directory serves as the start folder.
  ktv::initials::TForm1 form(QDir::currentPath().toStdString(), dialogs);
  form.show();
  return app.exec();
}
