// What every window program's main() shares: the application's default error handler and the
// standard --help and --version options.
#pragma once

#include <QApplication>

namespace ktv::app {

// A QApplication whose default handler shows an error that escapes an event handler in a message
// box (captioned with the application's display name), and prints it to standard error; the
// program goes on.
class Application : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override;
};

// Prints an error to standard error as "<program>: <text>", one line per line of the text, so a
// run whose screen nobody watches still tells what stopped it. Every error a window program shows
// in a box is printed this way too.
void printError(const QString& text);

// Handles --help and --version before any window exists (no display is needed for them).
// Returns the exit status when one of them was given, -1 otherwise. Any other argument is left to
// the program (the programs take none of their own).
int standardOptions(int argc, char** argv, const char* name, const char* summary);

// Places a top-level window (at its present size) in the middle of the primary screen's free area.
void centreOnScreen(QWidget& window);

}  // namespace ktv::app
