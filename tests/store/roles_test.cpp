// Who may do what on a server venue: a room's own role, the desk's and the office's, connected as
// those roles (the test run's server trusts its Unix socket, so any role logs in without a
// password; the rights are the server's own).
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// "N name, ..." of venue.rooms.
std::string listRoomNames(Connection& c) {
  Statement s(c, "SELECT string_agg(room || ' ' || name, ', ' ORDER BY room) FROM venue.rooms",
              "test");
  return s.step() ? s.textAt(0) : std::string();
}

bool isMember(Connection& c, const std::string& role, const char* group) {
  Statement s(c,
              "SELECT 1 FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.member "
              "JOIN pg_roles g ON g.oid = m.roleid WHERE r.rolname = ? AND g.rolname = ?",
              "test");
  s.bind(1, role);
  s.bind(2, group);
  return s.step();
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

  // A figure for a key that has one stays as it is (a room adds figures, never changes one); a
  // figure the server finds absurd is refused.
  storeLoudness(*room1, key, {-5.0, 3.0});
  EXPECT_DOUBLE_EQ(findLoudness(*room1, key)->integratedLufs, -20.5);
  const SongFileKey other{"/songs/b.mpg", 10, 20, 0};
  EXPECT_TRUE(contains(messageOf([&] { storeLoudness(*room1, other, {-100.0, -100.0}); }),
                       "song_loudness_range"));
  EXPECT_FALSE(findLoudness(*room1, other).has_value());

  // Nothing else: every refusal is the store's Error, saying the login lacks the right. No right
  // of a room lets it take a lock that keeps other rooms from reading or writing a shared table.
  const auto inTransaction = [&](const std::string& sql) {
    return [&, sql] {
      Transaction t(*room1);
      run(*room1, sql);
    };
  };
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
      {"a loudness figure changed",
       [&] { run(*room1, "UPDATE song_loudness SET integrated = -100, true_peak = -100"); }},
      {"a loudness figure removed", [&] { run(*room1, "DELETE FROM song_loudness"); }},
      {"the loudness figures emptied", [&] { run(*room1, "TRUNCATE venue.song_loudness"); }},
      {"the figures locked against readers",
       inTransaction("LOCK TABLE venue.song_loudness IN ACCESS EXCLUSIVE MODE")},
      {"the library locked against writers", inTransaction("LOCK TABLE song_lib IN SHARE MODE")},
      {"the library's rows locked", [&] { run(*room1, "SELECT * FROM song_lib FOR UPDATE"); }},
      {"the rooms' logins locked", inTransaction("LOCK TABLE venue.rooms IN EXCLUSIVE MODE")},
      {"the library's version", [&] { run(*room1, "UPDATE venue.versions SET version = 0"); }},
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
  // The office renames a room; it never says which login a room is.
  run(*c, "UPDATE venue.rooms SET name = '贵宾房' WHERE room = 2");
  // The office measures again the file that replaced an old one: the old file's figure goes.
  storeLoudness(*c, {"/songs/a.mpg", 10, 20, 0}, {-20.0, -1.0});
  storeLoudness(*c, {"/songs/a.mpg", 11, 30, 0}, {-19.0, -1.0});
  EXPECT_FALSE(findLoudness(*c, {"/songs/a.mpg", 10, 20, 0}).has_value());
  EXPECT_TRUE(findLoudness(*c, {"/songs/a.mpg", 11, 30, 0}).has_value());
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"a room's queue", "SELECT * FROM room_1.song_queue"},
      {"another room's login for a room", "UPDATE venue.rooms SET role = 'ktv_room_1' WHERE room = 2"},
      {"the office's own login for a room",
       "UPDATE venue.rooms SET role = '" + office + "' WHERE room = 2"},
      {"a room's number", "UPDATE venue.rooms SET room = 5 WHERE room = 2"},
      {"a room of its own making", "INSERT INTO venue.rooms (room, name, role) VALUES (7, 'x', '" +
                                       office + "')"},
      {"a room taken away", "DELETE FROM venue.rooms WHERE room = 2"},
      {"the library's version", "UPDATE venue.versions SET version = 0"},
  };
  for (const auto& [what, sql] : refused) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(contains(messageOf([&, sql = sql] { run(*c, sql); }), "没有权限"));
  }
  Statement rooms(*admin, "SELECT string_agg(room || ' ' || name || ' ' || role, ', ' ORDER BY room) "
                          "FROM venue.rooms", "test");
  ASSERT_TRUE(rooms.step());
  EXPECT_EQ(rooms.textAt(0), "1 一号房 ktv_room_1, 2 贵宾房 ktv_room_2");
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

TEST_F(Roles, TheUpgradeGivesARoomsRightsToThatRoomsOwnLoginOnly) {
  // An older venue: the office's and the desk's logins joined as rooms of their own (so members
  // of ktv_room), and rooms whose recorded logins were changed behind the administrator's back.
  const std::string office = makeLogin(*admin, kManagerRole);
  const std::string desk = makeLogin(*admin, kDeskRole);
  run(*admin, "GRANT " + std::string(kRoomsRole) + " TO " + office + ", " + desk);
  createRoomSchema(*admin, 3, "三号房");
  createRoomSchema(*admin, 4, "四号房");
  run(*admin, "UPDATE venue.rooms SET role = 'ktv_room_1' WHERE room = 2");
  run(*admin, "UPDATE venue.rooms SET role = '" + office + "' WHERE room = 3");
  run(*admin, "UPDATE venue.rooms SET role = 'postgres' WHERE room = 4");
  run(*admin, "INSERT INTO room_3.web_requests (pin) VALUES ('3333')");

  const std::vector<std::string> notes = createServerSchema(*admin, true);
  std::string all;
  for (const std::string& n : notes) all += n + "\n";
  for (const std::string& said : std::vector<std::string>{
           office + " 是办公室或前台的账号", desk + " 是办公室或前台的账号",
        "2 号包房的账号没有给权限：账号 ktv_room_1 同时记给了 1、2 号包房",
        "3 号包房的账号没有给权限：账号 " + office, "4 号包房的账号没有给权限：账号 postgres 是超级用户"})
    EXPECT_TRUE(contains(all, said)) << said << "\n" << all;
  EXPECT_FALSE(isMember(*admin, office, kRoomsRole));
  EXPECT_FALSE(isMember(*admin, desk, kRoomsRole));

  // No right moved: room 1's login reads no other room's PIN, the office none at all.
  auto room1 = as(db, "ktv_room_1", 1);
  auto officeLogin = as(db, office, 0);
  for (const auto& [who, sql] : std::vector<std::pair<std::shared_ptr<Connection>, std::string>>{
           {room1, "SELECT pin FROM room_2.web_requests"},
           {room1, "INSERT INTO room_2.song_queue (number) VALUES ('1')"},
           {officeLogin, "SELECT pin FROM room_1.web_requests"},
           {officeLogin, "SELECT pin FROM room_3.web_requests"}}) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(contains(messageOf([&, c = who, q = sql] { run(*c, q); }), "没有权限"));
  }
  appendQueue(room1, "1");  // its own room as before
  EXPECT_EQ(queueLength(db, 1), 1);
}

TEST_F(Roles, ARoomsLoginHoldsAFewConnectionsOnly) {
  // A login of this test's own (the limit belongs to the whole server).
  const std::string own = makeLogin(*admin, kRoomsRole);
  createRoomSchema(*admin, 5, "五号房");
  EXPECT_EQ(createRoomWithRole(*admin, 5, std::nullopt, own), own);
  std::vector<std::shared_ptr<Connection>> held;
  for (int i = 0; i < kRoomConnectionLimit; ++i) held.push_back(as(db, own, 5));
  const std::string m = messageOf([&] { as(db, own, 5); });
  EXPECT_TRUE(contains(m, "无法连接服务器")) << m;
  EXPECT_TRUE(contains(m, own)) << m;
  held.pop_back();
  as(db, own, 5);

  // A room joined before the limit gets it from the upgrade.
  run(*admin, "ALTER ROLE " + own + " CONNECTION LIMIT -1");
  createServerSchema(*admin, true);
  Statement limit(*admin, "SELECT rolconnlimit FROM pg_roles WHERE rolname = ?", "test");
  limit.bind(1, own);
  ASSERT_TRUE(limit.step());
  EXPECT_EQ(limit.intAt(0), kRoomConnectionLimit);
}

TEST_F(Roles, ARoomTakesAnotherRoleAndTheOldOneLosesTheRoom) {
  const std::string own = makeLogin(*admin, kRoomsRole);
  // Room 1 is joined: taken over only when asked to.
  const std::string joined = messageOf([&] { createRoomWithRole(*admin, 1, "一号房", own); });
  EXPECT_TRUE(contains(joined, "已经加入过了")) << joined;
  EXPECT_TRUE(contains(joined, "ktv_room_1")) << joined;
  appendQueue(as(db, "ktv_room_1", 1), "0");
  EXPECT_EQ(createRoomWithRole(*admin, 1, std::nullopt, own, true), own);
  appendQueue(as(db, own, 1), "1");
  EXPECT_TRUE(contains(messageOf([&] { as(db, "ktv_room_1", 1); }), "没有权限"));
  // Taken again: the same role keeps it, and the room its name.
  EXPECT_EQ(createRoomWithRole(*admin, 1, std::nullopt, own, true), own);
  appendQueue(as(db, own, 1), "2");
  EXPECT_EQ(queueLength(db, 1), 3);
  EXPECT_EQ(listRoomNames(*admin), "1 一号房, 2 二号房");

  // A login that may not be a room's, whatever the administrator types.
  const std::string creator = makeLogin(*admin, kRoomsRole);
  run(*admin, "ALTER ROLE " + creator + " CREATEROLE");
  const std::string group = makeLogin(*admin, kRoomsRole);
  run(*admin, "ALTER ROLE " + group + " NOLOGIN");
  const std::string office = makeLogin(*admin, kManagerRole);
  const std::string desk = makeLogin(*admin, kDeskRole);
  struct Case {
    const char* what;
    std::string role;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a role that does not exist", "ktv_nobody_here", "没有账号 ktv_nobody_here"},
      {"a name that is no plain identifier", "x; DROP TABLE venue.song_lib", "账号名"},
      {"a group role", kDeskRole, "不能给一个包房用"},
      {"the superuser", "postgres", "超级用户"},
      {"a login that may create roles", creator, "CREATEROLE"},
      {"a role that cannot log in", group, "组账号"},
      {"the office's login", office, "办公室"},
      {"the desk's login", desk, "前台"},
      {"another room's login", "ktv_room_2", "已经是 2 号包房的账号"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string said =
        messageOf([&] { createRoomWithRole(*admin, 3, "三号房", c.role, true); });
    EXPECT_TRUE(contains(said, c.said)) << said;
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
