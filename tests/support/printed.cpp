/*
 * Starts a program with its standard error as the read channel and gathers it in 200 ms waits
 * until the wanted text appears, the program ends, or 60 seconds pass. A program still running
 * then is killed.
 */
#include "tests/support/printed.h"

#include <QElapsedTimer>
#include <QProcess>

namespace ktv::test {

Printed standardErrorOf(const QString& program, const QStringList& args, const std::string& folder,
                        const QString& want) {
  QProcess p;
  p.setWorkingDirectory(QString::fromStdString(folder));
  p.setReadChannel(QProcess::StandardError);
  p.start(program, args);
  if (!p.waitForStarted(30000)) return {false, QStringLiteral("(did not start)")};
  QByteArray err;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 60000 && !QString::fromUtf8(err).contains(want)) {
    if (p.state() == QProcess::NotRunning) break;
    p.waitForReadyRead(200);
    err += p.readAllStandardError();
  }
  bool crashed = false;
  // Only a program that ended by itself can report a crash; one killed here reports false.
  if (p.state() != QProcess::NotRunning) {
    p.kill();  // still waiting on its box
    p.waitForFinished(30000);
  } else {
    crashed = p.exitStatus() == QProcess::CrashExit;
  }
  err += p.readAllStandardError();
  return {crashed, QString::fromUtf8(err)};
}

}  // namespace ktv::test
