// How long a server connection waits: each program's timeouts on its session, a read that a lock
// keeps waiting given up, and strong locks that fail naming the session that holds the table,
// each as the real logins on the test run's server.
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/store/loudness_table.h"
#include "common/store/server_schema.h"
#include "common/store/statement.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "tests/store/store_test_helpers.h"
#include "tests/support/pg_test_db.h"

using namespace ktv::store;
using ktv::test::PgTestDb;
using ktv::test::messageOf;

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void run(Connection& c, const std::string& sql) {
  Statement s(c, sql, "test");
  while (s.step()) {
  }
}

std::string shown(Connection& c, const char* setting) {
  Statement s(c, std::string("SHOW ") + setting, "test");
  return s.step() ? s.textAt(0) : std::string();
}

std::string makeLogin(Connection& admin, const char* group) {
  static std::atomic<int> counter{0};
  const std::string name =
      "ktv_test_wait_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  run(admin, "CREATE ROLE " + name + " LOGIN IN ROLE " + group);
  return name;
}

class Waits : public ::testing::Test {
 protected:
  Waits() {
    db.makeVenue({});
    admin = Connection::openServer(db.address(), false);
    createRoomWithRole(*admin, 1, "一号房");
    office = makeLogin(*admin, kManagerRole);
  }
  std::shared_ptr<Connection> as(const std::string& role, int room, const std::string& program,
                                 const ServerTimeouts& timeouts = kToolTimeouts) {
    ServerAddress a{addressWithUser(db.conninfo(), role), room, program};
    a.timeouts = timeouts;
    return Connection::openServer(a);
  }
  PgTestDb db;
  std::shared_ptr<Connection> admin;
  std::string office;
};

TEST_F(Waits, EachProgramsSessionKeepsItsTimeoutsAndBulkWorkRunsLonger) {
  struct Case {
    const char* what;
    ServerTimeouts timeouts;
    const char* statement;
    const char* lock;
  };
  const std::vector<Case> cases = {
      {"the tools, the desk and the librarian", kToolTimeouts, "10s", "2s"},
      {"a room's window", kStageWindowTimeouts, "1s", "500ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = as("ktv_room_1", 1, "ktv test", c.timeouts);
    EXPECT_EQ(shown(*conn, "statement_timeout"), c.statement);
    EXPECT_EQ(shown(*conn, "lock_timeout"), c.lock);
    EXPECT_EQ(shown(*conn, "idle_in_transaction_session_timeout"), "1min");
    {
      const LongStatements bulk(*conn);
      EXPECT_EQ(shown(*conn, "statement_timeout"), "10min");
      EXPECT_EQ(shown(*conn, "lock_timeout"), c.lock);
    }
    EXPECT_EQ(shown(*conn, "statement_timeout"), c.statement);
    // A connection made again keeps them.
    run(*admin, "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
                "WHERE application_name = 'ktv test' AND usename = 'ktv_room_1' "
                "AND datname = current_database()");
    EXPECT_NE(messageOf([&] { shown(*conn, "lock_timeout"); }), "(no error)");
    EXPECT_TRUE(conn->lost());
    EXPECT_EQ(shown(*conn, "lock_timeout"), c.lock);  // made again before this statement
  }
}

TEST_F(Waits, AReadALockKeepsWaitingIsGivenUp) {
  // The office may lock the figures (a room may not): a room's window and a tool give up on the
  // figure they read instead of waiting behind it.
  auto holder = as(office, 0, "ktv test holder");
  Transaction hold(*holder);
  run(*holder, "LOCK TABLE venue.song_loudness IN ACCESS EXCLUSIVE MODE");
  const SongFileKey key{"/songs/a.mpg", 1, 2, 0};
  for (const ServerTimeouts& t : {kStageWindowTimeouts, kToolTimeouts}) {
    auto room = as("ktv_room_1", 1, "ktv stage", t);
    try {
      findLoudness(*room, key);
      ADD_FAILURE() << "the read waited for the lock";
    } catch (const TimedOut& e) {
      EXPECT_TRUE(contains(e.what(), "超时")) << e.what();
    }
    EXPECT_FALSE(room->lost());
  }
}

TEST_F(Waits, AStrongLockFailsNamingTheSessionThatHoldsTheTable) {
  // A room's stage reading the library in a transaction it keeps open.
  auto reader = as("ktv_room_1", 1, "ktv stage");
  Transaction reading(*reader);
  run(*reader, "SELECT count(*) FROM song_lib");

  // The upgrade changes the tables' shape: it fails, naming the stage and its login.
  try {
    createServerSchema(*admin, true);
    ADD_FAILURE() << "the upgrade went on under a reader";
  } catch (const TimedOut& e) {
    const std::string m = e.what();
    for (const char* said : {"venue.song_lib", "「ktv stage」", "账号 ktv_room_1", "没有改动"})
      EXPECT_TRUE(contains(m, said)) << said << "\n" << m;
  }
  // Replacing the rows lets readers be; a writer holds it up and is named.
  {
    Transaction t(*admin);
    lockTables(*admin, {"venue.song_lib"}, TableLock::Writers);
  }
  auto writer = as(office, 0, "ktv librarian");
  Transaction writing(*writer);
  run(*writer, "INSERT INTO song_lib (song_n, s_name) VALUES (1, '新歌')");
  Transaction t(*admin);
  const std::string m =
      messageOf([&] { lockTables(*admin, {"venue.song_lib"}, TableLock::Writers); });
  EXPECT_TRUE(contains(m, "「ktv librarian」（账号 " + office)) << m;
  EXPECT_FALSE(contains(m, "ktv stage")) << m;
}

}  // namespace
