/*
 * Shared start-up helpers for the window programs. They cover error reporting (printError, also
 * used by Application::notify when an event handler throws), early handling of --help and
 * --version, and centring a window on the primary screen.
 */
#include "common/app/app.h"

#include <QMessageBox>
#include <QScreen>

#include <cstdio>
#include <cstring>
#include <exception>

#ifndef KTV_VERSION
// Used when the build defines no version.
#define KTV_VERSION "0"
#endif

namespace ktv::app {

void printError(const QString& text) {
  const QByteArray name = QCoreApplication::applicationName().toLocal8Bit();
  // Splits the text on '\n' and prefixes every line with the application name, so multi-line
  // messages stay attributable in a log.
  for (const QString& line : text.split(QLatin1Char('\n')))
    std::fprintf(stderr, "%s: %s\n", name.constData(), line.toLocal8Bit().constData());
  std::fflush(stderr);
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    // An exception from any event handler lands in these catch blocks. Returning false then
    // reports the event as unhandled, and the loop keeps running.
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    const QString text = QString::fromUtf8(e.what());
    printError(text);
    QMessageBox::critical(activeWindow(), applicationDisplayName(), text);
  } catch (...) {
    printError(QStringLiteral("Unknown error"));
    QMessageBox::critical(activeWindow(), applicationDisplayName(), QStringLiteral("Unknown error"));
  }
  return false;
}

int standardOptions(int argc, char** argv, const char* name, const char* summary) {
  for (int i = 1; i < argc; ++i) {
    // The first of these options found wins, and the program should exit with the 0 returned.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("usage: %s\n  %s\n  Runs in the venue folder it is started in: the databases are "
                  "sysdata/song_hm.db and sysdata/manager.db below it.\n",
                  name, summary);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", name, KTV_VERSION);
      return 0;
    }
  }
  return -1;
}

void centreOnScreen(QWidget& window) {
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen the window stays where it is.
  if (!screen) return;
  // Centres a rectangle of the window's present size on the free area and moves the window to its
  // top-left.
  QRect frame(QPoint(0, 0), window.size());
  frame.moveCenter(screen->availableGeometry().center());
  window.move(frame.topLeft());
}

}  // namespace ktv::app
