/*
 * Gives each test a database of its own on the run's server, named from the process id and a
 * counter, and drops it on destruction. VenueUnderTest builds a venue on either engine: files in a
 * folder, or such a database with room 1. Its songs() and manager() open a new connection on each
 * call.
 */
#include "tests/support/pg_test_db.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "common/store/server_schema.h"

namespace ktv::test {

std::string testServer() {
  const char* v = std::getenv("KTV_TEST_PG");
  if (!v || !*v)
    throw std::runtime_error(
        "KTV_TEST_PG is not set: run this test through ctest (fixture pg), which starts the "
        "test run's own server");
  return v;
}

PgTestDb::PgTestDb() {
  static std::atomic<int> counter{0};
  const std::string base = testServer();
  // The process id keeps parallel test processes apart, and the counter keeps databases within one
  // process apart.
  name_ = "ktv_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  maintenance_ = store::Connection::openServer({base, 0, "ktv test"}, false);
  store::createServerDatabase(*maintenance_, name_);
  conninfo_ = base + " dbname=" + name_;  // the later dbname counts
}

PgTestDb::~PgTestDb() {
  try {
    store::dropServerDatabase(*maintenance_, name_);
  } catch (...) {
    // The cluster goes at the end of the run anyway.
  }
}

// Makes the shared schema, then one room schema per number, e.g. room 3 named 包房 3.
void PgTestDb::makeVenue(const std::vector<int>& rooms) {
  auto c = store::Connection::openServer(address(), false);
  store::createServerSchema(*c, false);
  for (int r : rooms) store::createRoomSchema(*c, r, "包房 " + std::to_string(r));
}

VenueUnderTest::VenueUnderTest(Backend backend, const std::string& folder) {
  // The SQLite venue needs no database, so db_ stays empty and server() reports false.
  if (backend == Backend::Sqlite) {
    venue_ = std::make_unique<VenueBuilder>(folder);
    return;
  }
  db_.emplace();
  db_->makeVenue({1});
  venue_ = std::make_unique<VenueBuilder>(folder, db_->address(1));
}

VenueUnderTest::~VenueUnderTest() { venue_.reset(); }

// The server venue serves both calls from room 1's address; the file venue opens the library file
// here and the manager file below.
std::shared_ptr<store::Connection> VenueUnderTest::songs() {
  if (db_) return store::Connection::openServer(db_->address(1));
  return store::Connection::open(venue_->songLibPath());
}

std::shared_ptr<store::Connection> VenueUnderTest::manager() {
  if (db_) return store::Connection::openServer(db_->address(1));
  return store::Connection::open(venue_->managerPath());
}

}  // namespace ktv::test
