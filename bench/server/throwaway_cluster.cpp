/*
 * Makes a throwaway PostgreSQL cluster for one benchmark run. It runs the KTV_PG_CLUSTER script's
 * start in a new folder under /tmp, passing the connection limit and durability through the
 * environment. The last line the script prints is taken as the connection info. stop() runs the
 * script's stop and removes the folder, and the destructor calls stop().
 */
#include "bench/server/throwaway_cluster.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace ktv::bench {

ThrowawayCluster::ThrowawayCluster(int maxConnections, bool durable) {
  char pattern[] = "/tmp/ktv-bench-pg-XXXXXX";
  // mkdtemp replaces the XXXXXX in pattern with the name it made.
  if (!::mkdtemp(pattern)) throw std::runtime_error("no temporary folder for the server");
  parent_ = pattern;
  ::chmod(parent_.c_str(), 0755);  // the server's own user must reach the cluster's folder
  dir_ = parent_ + "/cluster";
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Only a positive limit is passed; otherwise the script keeps its own default.
  if (maxConnections > 0)
    env.insert(QStringLiteral("KTV_PG_MAX_CONNECTIONS"), QString::number(maxConnections));
  if (durable) env.insert(QStringLiteral("KTV_PG_DURABLE"), QStringLiteral("1"));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(KTV_PG_CLUSTER), {QStringLiteral("start"), QString::fromStdString(dir_)});
  if (!p.waitForFinished(180000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    std::fprintf(stderr, "%s", p.readAllStandardError().constData());
    // A constructor that throws gets no destructor call, so the folder is removed here.
    stop();
    throw std::runtime_error("no PostgreSQL server could be made for the benchmark (" KTV_PG_CLUSTER
                             " start failed)");
  }
  started_ = true;
  const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
  conninfo_ = lines.isEmpty() ? std::string() : lines.last().trimmed().toStdString();
  if (conninfo_.empty()) {
    stop();
    throw std::runtime_error("the server's script printed no address");
  }
}

ThrowawayCluster::~ThrowawayCluster() { stop(); }

void ThrowawayCluster::stop() {
  // started_ makes the script's stop run at most once.
  if (started_) {
    QProcess::execute(QStringLiteral(KTV_PG_CLUSTER), {QStringLiteral("stop"), QString::fromStdString(dir_)});
    started_ = false;
  }
  std::error_code ec;
  // The error_code overload never throws, so a failed removal cannot escape the destructor.
  if (!parent_.empty()) std::filesystem::remove_all(parent_, ec);
}

}  // namespace ktv::bench
