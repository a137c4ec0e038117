// Who may do what on a server venue: a room's own role, the desk's and the office's, connected as
// those roles (the test run's server trusts its Unix socket, so any role logs in without a
// password; the rights are the server's own).
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/store/loudness_table.h"
#include "common/store/server_schema.h"
#include "common/store/statement.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "common/store/web_requests_table.h"
#include "tests/store/store_test_helpers.h"
#include "tests/support/pg_test_db.h"

using namespace ktv::store;
using ktv::test::PgTestDb;

namespace {

using ktv::test::appendQueue;
using ktv::test::messageOf;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A login role of this test's own (roles belong to the whole server), in `group`.
std::string makeLogin(Connection& admin, const std::string& group) {
  static std::atomic<int> counter{0};
  const std::string name =
      "ktv_test_login_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  Statement s(admin, "CREATE ROLE " + name + " LOGIN IN ROLE " + group, "test");
  s.step();
  return name;
}

std::shared_ptr<Connection> as(const PgTestDb& db, const std::string& role, int room,
                               bool requireSchema = true) {
  return Connection::openServer({addressWithUser(db.conninfo(), role), room, "ktv test"},
                                requireSchema);
}
// (A room's tables on the search path of a login without rights on them are passed over by the
// server: the store's own connections check them when they connect, as `as` does.)

void run(Connection& c, const std::string& sql) {
  Statement s(c, sql, "test");
  while (s.step()) {
  }
}

int queueLength(const PgTestDb& db, int room) {
  Dataset ds(Connection::openServer(db.address(room)));
  ds.setQuery(queries::requestQueue());
  ds.open();
  return ds.recordCount();
}

TEST(RoleAddress, TheRoomsAddressKeepsTheServerAndChangesTheLoginOnly) {
  struct Case {
    const char* what;
    std::string address;
    std::string display;  // the server as shown
  };
  const std::vector<Case> cases = {
      {"key=value", "host=/tmp/sock port=5433 user=postgres dbname=ktv", "/tmp/sock:5433/ktv"},
      {"a URL", "postgresql://ktv@server-host:5432/ktv?sslmode=require&application_name=x",
       "server-host:5432/ktv"},
      {"quotes and blanks", "host='/tmp/a b' dbname='it\\'s' user=ktv", "/tmp/a b:5432/it's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string room = addressWithUser(c.address, "ktv_room_3");
    EXPECT_EQ(serverDisplayName(room), c.display) << room;
    EXPECT_EQ(serverDisplayName(room), serverDisplayName(c.address));
    EXPECT_TRUE(contains(room, "user=ktv_room_3")) << room;
    EXPECT_FALSE(contains(room, "postgres'")) << room;
    EXPECT_FALSE(addressHasPassword(room));
  }
  EXPECT_TRUE(contains(addressWithUser(cases[1].address, "ktv_room_3"), "sslmode='require'"));
  EXPECT_TRUE(contains(messageOf([] { addressWithUser("dbname=ktv", "x' password='y"); }), "账号名"));
}

class Roles : public ::testing::Test {
 protected:
  Roles() {
    db.makeVenue({});
    admin = Connection::openServer(db.address(), false);
    EXPECT_EQ(createRoomWithRole(*admin, 1, "一号房"), "ktv_room_1");
    EXPECT_EQ(createRoomWithRole(*admin, 2, "二号房"), "ktv_room_2");
    run(*admin, "INSERT INTO venue.song_lib (song_n, s_name) VALUES (1, '老歌')");
    run(*admin, "INSERT INTO room_2.song_queue (number) VALUES ('7')");
    run(*admin, "INSERT INTO room_2.web_requests (pin) VALUES ('4321')");
  }
  PgTestDb db;
  std::shared_ptr<Connection> admin;
};

TEST_F(Roles, ARoomRoleWritesItsOwnRoomAndTheLoudnessFiguresOnly) {
  auto room1 = as(db, "ktv_room_1", 1);
  // Its own queue and web request row, the shared tables read, the loudness figures written.
  appendQueue(room1, "1");
  run(*room1, "INSERT INTO web_requests (pin) VALUES ('1111')");
  {
    Dataset songs(room1);
    songs.setQuery(queries::allSongs());
    songs.open();
    EXPECT_EQ(songs.asString("s_name"), "老歌");
  }
  const SongFileKey key{"/songs/a.mpg", 10, 20, 0};
  storeLoudness(*room1, key, {-20.5, -1.0});
  ASSERT_TRUE(findLoudness(*room1, key).has_value());
  EXPECT_DOUBLE_EQ(findLoudness(*room1, key)->integratedLufs, -20.5);
  EXPECT_FALSE(mayWriteLibrary(*room1));
  EXPECT_TRUE(mayWriteLibrary(*admin));
  EXPECT_EQ(queueLength(db, 1), 1);

  // Nothing else: every refusal is the store's Error, saying the login lacks the right.
  struct Case {
    const char* what;
    std::function<void()> attempt;
  };
  const std::vector<Case> cases = {
      {"another room's queue, by its room", [&] { as(db, "ktv_room_1", 2); }},
      {"another room's queue, appended",
       [&] { run(*room1, "INSERT INTO room_2.song_queue (number) VALUES ('9')"); }},
      {"another room's queue, emptied", [&] { run(*room1, "DELETE FROM room_2.song_queue"); }},
      {"another room's PIN", [&] { run(*room1, "SELECT pin FROM room_2.web_requests"); }},
      {"a song added",
       [&] {
         Dataset songs(room1);
         songs.setQuery(queries::allSongs());
         songs.open();
         songs.append();
         songs.setInt("song_n", 2);
         songs.post();
       }},
      {"a song changed",
       [&] {
         Dataset songs(room1);
         songs.setQuery(queries::allSongs());
         songs.open();
         songs.edit();
         songs.setString("s_name", "改了");
         songs.post();
       }},
      {"the library emptied", [&] { run(*room1, "DELETE FROM song_lib"); }},
      {"a storage folder", [&] { run(*room1, "INSERT INTO save_path (d_path) VALUES ('/x/')"); }},
      {"the settings", [&] { run(*room1, "UPDATE close_pass_word SET closewindows = ''"); }},
      {"the loudness switch", [&] { writeLoudnessLeveling(*room1, false); }},
      {"the rooms", [&] { run(*room1, "DELETE FROM venue.rooms"); }},
      {"a table of its own", [&] { run(*room1, "CREATE TABLE venue.mine (x integer)"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string m = messageOf(c.attempt);
    EXPECT_TRUE(contains(m, "没有权限")) << m;
  }
  EXPECT_TRUE(contains(messageOf(cases[0].attempt), "ktv_room_1"));
  EXPECT_EQ(queueLength(db, 2), 1);
}

TEST_F(Roles, TheDeskKeepsEveryRoomsQueueAndTheOfficeTheLibrary) {
  const std::string desk = makeLogin(*admin, kDeskRole);
  for (int room : {1, 2}) {
    SCOPED_TRACE(room);
    auto c = as(db, desk, room);
    appendQueue(c, "5");
    Dataset q(c);
    q.setQuery(queries::requestQueue());
    q.open();
    q.first();
    q.remove();
    EXPECT_FALSE(mayWriteLibrary(*c));
    EXPECT_TRUE(contains(messageOf([&] { run(*c, "DELETE FROM song_lib"); }), "没有权限"));
    // "换客": the room's rotation count, read and raised; nothing else of its phone setting.
    run(*c, "UPDATE web_requests SET rotation = coalesce(rotation, 0) + 1");
    run(*c, "SELECT rotation FROM web_requests");
    for (const char* sql : {"SELECT pin FROM web_requests", "SELECT room_key FROM web_requests",
                            "SELECT * FROM web_requests", "UPDATE web_requests SET pin = '1234'",
                            "UPDATE web_requests SET remote = 'all'", "DELETE FROM web_requests",
                            "INSERT INTO web_requests (rotation) VALUES (1)"})
      EXPECT_TRUE(contains(messageOf([&] { run(*c, sql); }), "没有权限")) << sql;
  }
  EXPECT_EQ(queueLength(db, 1), 0);
  EXPECT_EQ(queueLength(db, 2), 1);

  const std::string office = makeLogin(*admin, kManagerRole);
  auto c = as(db, office, 0);
  EXPECT_TRUE(mayWriteLibrary(*c));
  run(*c, "INSERT INTO song_lib (song_n, s_name) VALUES (3, '新歌')");
  run(*c, "INSERT INTO save_path (d_path) VALUES ('/songs/')");
  writeLoudnessLeveling(*c, false);
  EXPECT_FALSE(readLoudnessLeveling(*c));
  EXPECT_TRUE(contains(messageOf([&] { run(*c, "SELECT * FROM room_1.song_queue"); }), "没有权限"));
}

TEST_F(Roles, TheUpgradeGivesTheRightsBackAndTablesMadeLaterAreShared) {
  // A venue whose rights were lost (or made before there were roles).
  run(*admin, "REVOKE ALL ON ALL TABLES IN SCHEMA room_1 FROM ktv_room_1");
  run(*admin, "REVOKE ALL ON ALL TABLES IN SCHEMA venue FROM ktv_room");
  EXPECT_TRUE(contains(messageOf([&] { appendQueue(as(db, "ktv_room_1", 1), "1"); }), "没有权限"));
  // A room joined before the remote setting, and the desk's right to the rotation count.
  run(*admin, "ALTER TABLE room_1.web_requests DROP COLUMN remote");
  run(*admin, "REVOKE ALL ON room_1.web_requests FROM ktv_desk");
  EXPECT_FALSE(webRequestsHasRemote(*as(db, "ktv_room_1", 1)));
  createServerSchema(*admin, true);
  appendQueue(as(db, "ktv_room_1", 1), "1");
  EXPECT_EQ(queueLength(db, 1), 1);
  EXPECT_TRUE(webRequestsHasRemote(*as(db, "ktv_room_1", 1)));
  run(*as(db, makeLogin(*admin, kDeskRole), 1), "UPDATE web_requests SET rotation = rotation + 1");

  run(*admin, "CREATE TABLE venue.later (x integer)");
  run(*admin, "INSERT INTO venue.later VALUES (1)");
  auto room1 = as(db, "ktv_room_1", 1);
  run(*room1, "SELECT x FROM venue.later");
  EXPECT_TRUE(contains(messageOf([&] { run(*room1, "DELETE FROM venue.later"); }), "没有权限"));
}

TEST_F(Roles, ARoomTakesAnotherRoleAndTheOldOneLosesTheRoom) {
  const std::string own = makeLogin(*admin, kRoomsRole);
  EXPECT_EQ(createRoomWithRole(*admin, 1, "一号房", own), own);
  appendQueue(as(db, own, 1), "1");
  EXPECT_TRUE(contains(messageOf([&] { as(db, "ktv_room_1", 1); }), "没有权限"));
  // Taken again: the same role keeps it.
  EXPECT_EQ(createRoomWithRole(*admin, 1, "一号房", own), own);
  appendQueue(as(db, own, 1), "2");
  EXPECT_EQ(queueLength(db, 1), 2);

  struct Case {
    const char* what;
    std::string role;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a role that does not exist", "ktv_nobody_here", "没有账号 ktv_nobody_here"},
      {"a name that is no plain identifier", "x; DROP TABLE venue.song_lib", "账号名"},
      {"a group role", kDeskRole, "不能给一个包房用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(contains(messageOf([&] { createRoomWithRole(*admin, 3, "三号房", c.role); }),
                         c.said));
  }
  // A login that may not create roles gives no room anything.
  const std::string m =
      messageOf([&] { createRoomWithRole(*as(db, own, 0, false), 3, "三号房"); });
  EXPECT_TRUE(contains(m, "CREATEROLE")) << m;
  EXPECT_TRUE(contains(m, own)) << m;
  Statement rooms(*admin, "SELECT count(*) FROM venue.rooms WHERE room = 3", "test");
  ASSERT_TRUE(rooms.step());
  EXPECT_EQ(rooms.intAt(0), 0);
}

}  // namespace
