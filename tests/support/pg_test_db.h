// The test run's throwaway PostgreSQL server (made by support/pg-cluster; its address in the
// environment variable KTV_TEST_PG, set by CTest for tests that require the fixture `pg`), and a
// fresh database on it per test. A test never talks to a server it did not make: without
// KTV_TEST_PG these helpers throw instead of looking for one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/store/store.h"
#include "tests/support/venue_builder.h"

namespace ktv::test {

// KTV_TEST_PG; throws std::runtime_error when it is not set.
std::string testServer();

// A database of its own (a unique name), dropped with everything in it on destruction.
class PgTestDb {
 public:
  PgTestDb();
  ~PgTestDb();
  PgTestDb(const PgTestDb&) = delete;
  PgTestDb& operator=(const PgTestDb&) = delete;

  const std::string& name() const { return name_; }
  // The conninfo of this database.
  const std::string& conninfo() const { return conninfo_; }
  store::ServerAddress address(int room = 0) const { return {conninfo_, room, "ktv test"}; }
  // Makes the venue's shared schema and the given rooms ("包房 N").
  void makeVenue(const std::vector<int>& rooms = {1});

 private:
  std::shared_ptr<store::Connection> maintenance_;
  std::string name_, conninfo_;
};

// The two engines a store test runs on.
enum class Backend { Sqlite, Server };
inline const char* backendName(Backend b) { return b == Backend::Sqlite ? "sqlite" : "server"; }
inline const std::vector<Backend>& allBackends() {
  static const std::vector<Backend> all{Backend::Sqlite, Backend::Server};
  return all;
}

// A venue on either engine: files in `folder`, or a database of its own with room 1 (the folder
// then holds output/ only). songs() and manager() give a new connection at every call, as two
// programs would have.
class VenueUnderTest {
 public:
  VenueUnderTest(Backend backend, const std::string& folder);
  ~VenueUnderTest();
  bool server() const { return db_.has_value(); }
  VenueBuilder& builder() { return *venue_; }
  std::shared_ptr<store::Connection> songs();
  std::shared_ptr<store::Connection> manager();
  PgTestDb& db() { return *db_; }

 private:
  std::optional<PgTestDb> db_;
  std::unique_ptr<VenueBuilder> venue_;
};

}  // namespace ktv::test
