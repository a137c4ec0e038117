// The request queue viewer: song_queue.
#include <QDir>
#include <QMessageBox>

#include <exception>
#include <memory>

#include "common/app/app.h"
#include "common/dialogs/dialogs.h"
#include "tools/song_queue/form1.h"

int main(int argc, char** argv) {
  const int handled = ktv::app::standardOptions(
      argc, argv, "song_queue", "Shows and edits the venue's request queue as a table.");
  if (handled >= 0) return handled;
  ktv::app::Application app(argc, argv);
  const QString title = QString::fromUtf8(ktv::song_queue::kTitle);
  QApplication::setApplicationName(QStringLiteral("song_queue"));
  QApplication::setApplicationDisplayName(title);

  ktv::dialogs::QtDialogs dialogs;
  std::unique_ptr<ktv::song_queue::TForm1> form;
  try {
    form = std::make_unique<ktv::song_queue::TForm1>(QDir::currentPath().toStdString(), dialogs);
  } catch (const std::exception& e) {
    // No window without the queue: the error, and the program ends.
    ktv::app::printError(QString::fromUtf8(e.what()));
    QMessageBox::critical(nullptr, title, QString::fromUtf8(e.what()));
    return 1;
  }
  form->show();
  return app.exec();
}
