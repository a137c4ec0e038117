/*
 * Polls a predicate while pumping the event loop, so the timers and queued signals of the code
 * under test get to run in between.
 */
#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace ktv::test {

bool waitUntil(const std::function<bool()>& pred, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!pred()) {
    // On timeout, pred gets one last check, so a condition met during the final pause still
    // counts.
    if (timer.elapsed() > ms) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

}  // namespace ktv::test
