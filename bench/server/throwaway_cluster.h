// A throwaway PostgreSQL cluster for one benchmark run: started by the tests' cluster script
// (tests/support/pg-cluster: a Unix socket in a temporary folder, no TCP), stopped and removed
// when the object goes. When none can be made the constructor throws std::runtime_error.
#pragma once

#include <string>

namespace ktv::bench {

class ThrowawayCluster {
 public:
  // maxConnections: the server's connection limit (0: the script's default). durable: commits
  // flushed to disk as a real server's are (the script's default goes without).
  explicit ThrowawayCluster(int maxConnections = 0, bool durable = false);
  ~ThrowawayCluster();
  ThrowawayCluster(const ThrowawayCluster&) = delete;
  ThrowawayCluster& operator=(const ThrowawayCluster&) = delete;

  // The superuser's conninfo (database postgres).
  const std::string& conninfo() const { return conninfo_; }

 private:
  void stop();
  std::string parent_, dir_, conninfo_;
  bool started_ = false;
};

}  // namespace ktv::bench
