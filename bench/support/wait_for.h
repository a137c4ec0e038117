// Waiting in a benchmark for something the event loop brings about.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace ktv::bench {

// Processes events until done() or timeoutMs; returns done().
template <typename F>
bool waitFor(F done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < timeoutMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  return done();
}

}  // namespace ktv::bench
