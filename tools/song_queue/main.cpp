// The request queue viewer: song_queue [--room N].
#include <QDir>
#include <QMessageBox>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "common/app/app.h"
#include "common/dialogs/dialogs.h"
#include "common/store/rooms.h"
#include "tools/song_queue/form1.h"

namespace {

constexpr const char* kUsage =
    "usage: song_queue [--room N]\n"
    "  --room N   on a venue on a server: room N's queue (default: the folder's own room)\n";

// The room --room names (0 when none is given); -1 when the arguments are wrong.
int roomArgument(int argc, char** argv) {
  int room = 0;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (std::strcmp(argv[i], "--room") == 0) {
      if (i + 1 >= argc) return -1;
      value = argv[++i];
    } else if (std::strncmp(argv[i], "--room=", 7) == 0) {
      value = argv[i] + 7;
    } else {
      continue;  // the toolkit's own options (-platform ...)
    }
    const auto r = std::from_chars(value.data(), value.data() + value.size(), room);
    if (r.ec != std::errc() || r.ptr != value.data() + value.size() || room < 1 || room > 999)
      return -1;
  }
  return room;
}

}  // namespace

int main(int argc, char** argv) {
  const int handled = ktv::app::standardOptions(
      argc, argv, "song_queue",
      "Shows and edits the venue's request queue as a table (--room N: room N's, on a server).");
  if (handled >= 0) return handled;
  const int room = roomArgument(argc, argv);
  if (room < 0) {
    std::fputs("song_queue: --room 后面应是包房号（1 到 999）\n", stderr);
    std::fputs(kUsage, stderr);
    return 64;
  }
  ktv::app::Application app(argc, argv);
  const QString title = QString::fromUtf8(ktv::song_queue::kTitle);
  QApplication::setApplicationName(QStringLiteral("song_queue"));
  QApplication::setApplicationDisplayName(title);

  ktv::dialogs::QtDialogs dialogs;
  std::unique_ptr<ktv::song_queue::TForm1> form;
  try {
    form = std::make_unique<ktv::song_queue::TForm1>(QDir::currentPath().toStdString(), room,
                                                     dialogs);
  } catch (const ktv::store::NoSuchRoom& e) {
    // A room the command line names wrongly: said where it was typed.
    ktv::app::printError(QString::fromUtf8(e.what()));
    return 64;
  } catch (const std::exception& e) {
    // No window without the queue: the error, and the program ends.
    ktv::app::printError(QString::fromUtf8(e.what()));
    QMessageBox::critical(nullptr, title, QString::fromUtf8(e.what()));
    return 1;
  }
  form->show();
  return app.exec();
}
