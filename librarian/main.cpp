// The song library manager: the librarian program.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QScreen>

#include <exception>
#include <memory>

#include "common/dialogs/dialogs.h"
#include "common/media/engine.h"
#include "librarian/dm.h"
#include "librarian/song_manager.h"

namespace {

// The application's default handler: an error that escapes an event handler is shown in a
// message box and the program goes on.
class LibrarianApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      QMessageBox::critical(activeWindow(), applicationDisplayName(), QString::fromUtf8(e.what()));
    } catch (...) {
      QMessageBox::critical(activeWindow(), applicationDisplayName(), QStringLiteral("Unknown error"));
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  LibrarianApplication app(argc, argv);
  const QString title = QString::fromUtf8(ktv::librarian::kLibrarianTitle);
  QApplication::setApplicationName(QStringLiteral("librarian"));
  QApplication::setApplicationDisplayName(title);
  ktv::media::Engine::initialize();

  std::unique_ptr<ktv::librarian::Tdm> dm;
  try {
    dm = std::make_unique<ktv::librarian::Tdm>(QDir::currentPath().toStdString());
  } catch (const std::exception& e) {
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
