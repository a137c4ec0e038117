// The room's screen: the stage program.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QScreen>

#include <exception>
#include <memory>

#include "common/app/app.h"
#include "common/media/engine.h"
#include "stage/desktop.h"
#include "stage/dm.h"
#include "stage/form1.h"
#include "stage/power_off.h"
#include "stage/services.h"
#include "stage/web/web_requests.h"

int main(int argc, char** argv) {
  const int handled = ktv::app::standardOptions(
      argc, argv, "stage", "The room's karaoke screen: request queue, playback and request panels.");
  if (handled >= 0) return handled;
  // An error that escapes an event handler is shown in a message box and the program goes on.
  ktv::app::Application app(argc, argv);
  const QString title = QString::fromUtf8(ktv::stage::kStageTitle);
  QApplication::setApplicationName(QStringLiteral("stage"));
  QApplication::setApplicationDisplayName(title);

  ktv::media::Engine::initialize();

  std::unique_ptr<ktv::stage::Tdm> dm;
  try {
    dm = std::make_unique<ktv::stage::Tdm>(QDir::currentPath().toStdString());
  } catch (const std::exception& e) {
    ktv::app::printError(QString::fromUtf8(e.what()));
    QMessageBox::critical(nullptr, title, QString::fromUtf8(e.what()));
    return 1;
  }

  ktv::stage::QtStageDialogs dialogs;
  std::unique_ptr<ktv::stage::PowerOff> powerOff = ktv::stage::make_power_off_from_environment();
  QScreen* screen = QGuiApplication::primaryScreen();
  const QSize size = screen ? screen->size() : QSize(800, 600);

  ktv::stage::TForm1 form(*dm, dialogs, *powerOff, size);
  // Phone requests, when the venue has them on; stopped before the window goes.
  ktv::stage::web::WebRequests phoneRequests(form);
  ktv::stage::ScreenSaverInhibitor inhibitor;
  form.showFullScreen();
  return app.exec();
}
