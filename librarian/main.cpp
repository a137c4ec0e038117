// The song library manager: the librarian program.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QScreen>

#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/app/app.h"
#include "common/dialogs/dialogs.h"
#include "common/media/engine.h"
#include "common/text/text.h"
#include "librarian/dialogs/command_line.h"
#include "librarian/dm.h"
#include "librarian/song_manager.h"

int main(int argc, char** argv) {
  // With arguments the librarian works from the command line: no window, no display needed.
  if (argc == 2 && std::string(argv[1]) == "--version")
    return ktv::app::standardOptions(argc, argv, "librarian", "the song library manager");
  if (argc > 1) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return ktv::librarian::run_command_line(
        args, ktv::text::withSlash(std::filesystem::current_path().string()),
        std::cout, std::cerr);
  }
  ktv::app::Application app(argc, argv);
  const QString title = QString::fromUtf8(ktv::librarian::kLibrarianTitle);
  QApplication::setApplicationName(QStringLiteral("librarian"));
  QApplication::setApplicationDisplayName(title);
  ktv::media::Engine::initialize();

  std::unique_ptr<ktv::librarian::Tdm> dm;
  try {
    dm = std::make_unique<ktv::librarian::Tdm>(QDir::currentPath().toStdString());
  } catch (const std::exception& e) {
    ktv::app::printError(QString::fromUtf8(e.what()));
    QMessageBox::critical(nullptr, title, QString::fromUtf8(e.what()));
    return 1;
  }
  ktv::dialogs::QtDialogs dialogs;
  ktv::librarian::TSongManager window(*dm, dialogs);
  // Maximised; where no window manager maximises it, the screen's available area all the same.
  if (QScreen* screen = QGuiApplication::primaryScreen()) window.setGeometry(screen->availableGeometry());
  window.showMaximized();
  return app.exec();
}
