// `venue server init`, `venue join` and `venue status` as real processes on the test run's own
// server: what they make, what they refuse, and one clear message for every fault.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/store/rooms.h"
#include "common/store/server_schema.h"
#include "common/store/statement.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "tests/support/pg_test_db.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ktv::test::PgTestDb;
using ktv::test::TempDir;

// The same shell quoting as in the other venue tests: single quotes, with each quote inside
// closed, escaped and reopened.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Outcome {
  int status;  // exit status; -1 when the program did not end normally (a crash)
  std::string out;
};

// Runs the venue program with these arguments; what it printed on both outputs.
Outcome venue(const std::vector<std::string>& args) {
  // Each argument is quoted on its own, so names with spaces, a tab or a line break, as some cases
  // pass, reach the program unchanged as one argument.
  std::string cmd = KTV_VENUE_BIN;
  for (const std::string& a : args) cmd += " " + quoted(a);
  // Both outputs go into the one pipe, so a test can count the lines of everything the program
  // printed.
  cmd += " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = p ? ::pclose(p) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The rooms venue.rooms lists, as "N name".
std::vector<std::string> rooms(const PgTestDb& db) {
  // A room with an empty name prints as its number followed by a space, for example "3 ".
  auto c = ktv::store::Connection::openServer(db.address());
  ktv::store::Statement s(*c, "SELECT room, name FROM venue.rooms ORDER BY room", "test");
  std::vector<std::string> out;
  while (s.step()) out.push_back(std::to_string(s.intAt(0)) + " " + s.textAt(1));
  return out;
}

TEST(VenueServer, InitMakesTheSchemaOnceAndUpgradeAddsWhatIsMissing) {
  PgTestDb db;
  // The first init on an empty database makes the shared schema.
  Outcome r = venue({"server", "init", db.conninfo()});
  ASSERT_EQ(r.status, 0) << r.out;
  {
    auto c = ktv::store::Connection::openServer(db.address());  // requires the schema
    EXPECT_TRUE(ktv::store::hasServerSchema(*c));
  }
  // A second init without --upgrade is refused with status 1, and the message points to --upgrade.
  r = venue({"server", "init", db.conninfo()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "已经有歌曲库")) << r.out;
  EXPECT_TRUE(contains(r.out, "--upgrade")) << r.out;

  // An index an older schema lacked comes back with --upgrade; the rows stay.
  {
    auto c = ktv::store::Connection::openServer(db.address());
    // A row to keep and a dropped index to restore, so --upgrade is checked both for what it adds
    // and what it leaves.
    ktv::store::Statement add(*c, "INSERT INTO song_lib (song_n, s_name) VALUES (?, ?)", "test");
    add.bind(1, std::int64_t{7});
    add.bind(2, std::string("老歌"));
    add.step();
    ktv::store::Statement drop(*c, "DROP INDEX venue.song_lib_first_line", "test");
    drop.step();
  }
  r = venue({"server", "init", db.conninfo(), "--upgrade"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto c = ktv::store::Connection::openServer(db.address());
  // Counts the index by name in the venue schema; exactly 1 means it came back once.
  ktv::store::Statement index(
      *c, "SELECT count(*) FROM pg_indexes WHERE schemaname = 'venue' AND indexname = ?", "test");
  index.bind(1, std::string("song_lib_first_line"));
  ASSERT_TRUE(index.step());
  EXPECT_EQ(index.intAt(0), 1);
  ktv::store::Statement songs(*c, "SELECT s_name FROM song_lib", "test");
  ASSERT_TRUE(songs.step());
  EXPECT_EQ(songs.textAt(0), "老歌");
}

TEST(VenueServer, JoinMakesARoomFolderWithoutAPasswordAndTheRoomsTables) {
  PgTestDb db;
  db.makeVenue({});
  TempDir tmp;
  const std::string dir = tmp.file("rooms/room7");
  // join makes the folder with its parents, and on the server the room's role, its row in
  // venue.rooms and its tables.
  Outcome r = venue({"join", dir, db.conninfo(), "--room", "7", "--name", "七号房"});
  ASSERT_EQ(r.status, 0) << r.out;

  const std::string conf = ktv::store::serverConfPath(dir);
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  // Only the owner may read or write server.conf.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No password is stored; the output points to ~/.pgpass for it.
  EXPECT_FALSE(contains(readAll(conf), "password="));
  // The folder logs in as the room's own role, made by the join.
  EXPECT_TRUE(contains(r.out, "ktv_room_7")) << r.out;
  EXPECT_TRUE(contains(r.out, "~/.pgpass")) << r.out;
  // The stored address is the given one with the user set to the room's role, ktv_room_7.
  EXPECT_EQ(ktv::store::readServerConf(dir),
            (ktv::store::VenueServer{ktv::store::addressWithUser(db.conninfo(), "ktv_room_7"), 7,
                                     "七号房"}));
  EXPECT_TRUE(fs::is_directory(dir + "/output"));
  for (const char* picture : {"backsmal.jpg", "back.jpg", "backbig.jpg"})
    EXPECT_TRUE(fs::is_regular_file(dir + "/" + picture)) << picture;
  // Neither local database file is made, so the folder's programs can only use the server.
  EXPECT_FALSE(fs::exists(ktv::store::songLibPath(dir)));
  EXPECT_FALSE(fs::exists(ktv::store::managerPath(dir)));
  EXPECT_EQ(rooms(db), std::vector<std::string>{"7 七号房"});

  // The folder's programs reach room 7's own queue.
  auto manager = ktv::store::openManager(dir);
  EXPECT_EQ(manager->kind(), ktv::store::StoreKind::Server);
  EXPECT_EQ(manager->room(), 7);
  ktv::store::Dataset queue(manager);
  queue.setQuery(ktv::store::queries::requestQueue());
  queue.open();
  EXPECT_TRUE(queue.isEmpty());

  // Library files made beside server.conf would never be read: `venue init` refuses the folder.
  r = venue({"init", dir});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "server.conf")) << r.out;
  EXPECT_FALSE(fs::exists(ktv::store::songLibPath(dir)));

  // Joining the same room again keeps the folder and takes the new name, and the room's role.
  r = venue({"join", dir, db.conninfo(), "--room", "7", "--name", "贵宾房"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(rooms(db), std::vector<std::string>{"7 贵宾房"});
  EXPECT_TRUE(contains(r.out, "ktv_room_7")) << r.out;
  EXPECT_EQ(ktv::store::readServerConf(dir)->server,
            ktv::store::addressWithUser(db.conninfo(), "ktv_room_7"));
}

TEST(VenueServer, JoinTakesAnExistingRoleAndOnlyTheAdministratorJoins) {
  PgTestDb db;
  db.makeVenue({});
  TempDir tmp;
  // The office's login: a role of the administrator's making, in the managing group.
  const std::string office = "ktv_test_office_" + db.name();
  {
    auto c = ktv::store::Connection::openServer(db.address());
    // A login role in the manager group, the kind join --role needs for the office.
    ktv::store::Statement make(
        *c, "CREATE ROLE " + office + " LOGIN IN ROLE " + ktv::store::kManagerRole, "test");
    make.step();
  }
  const std::string dir = tmp.file("office");
  Outcome r = venue({"join", dir, db.conninfo(), "--office", "--role", office});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, office)) << r.out;
  EXPECT_TRUE(contains(r.out, "办公室")) << r.out;
  auto library = ktv::store::openLibrary(dir);
  // The office's role may write the library; a room joined with its own role may not.
  EXPECT_TRUE(ktv::store::mayWriteLibrary(*library));
  // A room joined with its own role may only read the library.
  ASSERT_EQ(venue({"join", tmp.file("room3"), db.conninfo(), "--room", "3"}).status, 0);
  EXPECT_FALSE(ktv::store::mayWriteLibrary(*ktv::store::openLibrary(tmp.file("room3"))));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> said;
  };
  // Status 1 for a refused join, 64 for a missing option value; a room's own role lacks CREATEROLE
  // and is refused as not the administrator, and no case may make its folder.
  const std::vector<Case> cases = {
      {"a room's own login",
       {"join", tmp.file("a"), ktv::store::addressWithUser(db.conninfo(), "ktv_room_3"), "--room",
        "4"},
       1, {"ktv_room_3", "CREATEROLE", "管理员"}},
      {"a role that does not exist",
       {"join", tmp.file("b"), db.conninfo(), "--room", "4", "--role", "ktv_nobody_here"}, 1,
       {"没有账号 ktv_nobody_here"}},
      {"a role name that is no name",
       {"join", tmp.file("c"), db.conninfo(), "--room", "4", "--role", "a b"}, 1, {"账号名"}},
      {"--role without a name", {"join", tmp.file("d"), db.conninfo(), "--room", "4", "--role"},
       64, {"usage"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out = venue(c.args);
    EXPECT_EQ(out.status, c.status) << out.out;
    for (const std::string& s : c.said) EXPECT_TRUE(contains(out.out, s)) << s << "\n" << out.out;
    // args[1] is the folder in every case.
    EXPECT_FALSE(fs::exists(c.args[1]));
  }
  // Room 3 from above is the only room; room 4 was never added.
  EXPECT_EQ(rooms(db), (std::vector<std::string>{"3 "}));
}

// Whether `role` is a role of the server and a member of `group`.
bool roleExists(const PgTestDb& db, const std::string& role) {
  // True when pg_roles has a row of that name; membership in any group is not looked at.
  auto c = ktv::store::Connection::openServer(db.address());
  ktv::store::Statement s(*c, "SELECT 1 FROM pg_roles WHERE rolname = ?", "test");
  s.bind(1, role);
  return s.step();
}

// pg_has_role with MEMBER counts direct and inherited membership; the boolean is read as an
// integer.
bool inGroup(const PgTestDb& db, const std::string& role, const char* group) {
  auto c = ktv::store::Connection::openServer(db.address());
  ktv::store::Statement s(*c, "SELECT pg_has_role(?::name, ?::name, 'MEMBER')", "test");
  s.bind(1, role);
  s.bind(2, std::string(group));
  return s.step() && s.intAt(0) != 0;
}

// Steps until no row is left, so the statement runs to its end.
void runSql(const PgTestDb& db, const std::string& sql) {
  auto c = ktv::store::Connection::openServer(db.address());
  ktv::store::Statement s(*c, sql, "test");
  while (s.step()) {
  }
}

TEST(VenueServer, TheOfficeAndTheDeskAreNoRooms) {
  PgTestDb db;
  db.makeVenue({});
  TempDir tmp;
  // Roles belong to the whole server, not one database, so the database's name in them keeps each
  // test's roles apart.
  const std::string office = "ktv_test_office_" + db.name(), desk = "ktv_test_desk_" + db.name();
  runSql(db, "CREATE ROLE " + office + " LOGIN IN ROLE " + ktv::store::kManagerRole);
  runSql(db, "CREATE ROLE " + desk + " LOGIN IN ROLE " + ktv::store::kDeskRole);
  ASSERT_EQ(venue({"join", tmp.file("room2"), db.conninfo(), "--room", "2", "--name", "二号房"}).status, 0);

  struct Case {
    const char* what;
    std::string role;
    const char* option;
    ktv::store::Seat seat;
    const char* name;
  };
  for (const Case& c : {Case{"the office", office, "--office", ktv::store::Seat::Office, "办公室"},
                        Case{"the desk", desk, "--desk", ktv::store::Seat::Desk, "前台"}}) {
    SCOPED_TRACE(c.what);
    // Skips the two dashes of the option, so the folders are named office and desk.
    const std::string dir = tmp.file(c.option + 2);
    const Outcome r = venue({"join", dir, db.conninfo(), c.option, "--role", c.role});
    ASSERT_EQ(r.status, 0) << r.out;
    // The office and the desk are stored with room 0 and their own seat.
    EXPECT_EQ(ktv::store::readServerConf(dir),
              (ktv::store::VenueServer{ktv::store::addressWithUser(db.conninfo(), c.role), 0,
                                       c.name, c.seat}));
    // Neither role is put in the rooms group.
    EXPECT_FALSE(inGroup(db, c.role, ktv::store::kRoomsRole));
    const Outcome status = venue({"status", dir});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_TRUE(contains(status.out, c.name)) << status.out;
  }
  EXPECT_EQ(rooms(db), std::vector<std::string>{"2 二号房"});
  // The office edits the library; the desk keeps the rooms' queues.
  EXPECT_TRUE(ktv::store::mayWriteLibrary(*ktv::store::openLibrary(tmp.file("office"))));
  // The desk opens room 2's queue by number and may append to it.
  auto room2 = ktv::store::openRoomManager(tmp.file("desk"), 2);
  ktv::store::Dataset queue(room2);
  queue.setQuery(ktv::store::queries::requestQueue());
  queue.open();
  queue.append();
  queue.setString("number", "7");
  queue.post();

  struct Refusal {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string said;
  };
  // 64 for incomplete or contradictory options, 1 for a role in the wrong group or the superuser;
  // the desk's folder exists from above, so it is left out of the check that no folder is made.
  const std::vector<Refusal> refusals = {
      {"the office without a login", {"join", tmp.file("o1"), db.conninfo(), "--office"}, 64,
       "usage"},
      {"the office and a room", {"join", tmp.file("o2"), db.conninfo(), "--office", "--room", "3",
                                 "--role", office}, 64, "usage"},
      {"the desk's login for the office",
       {"join", tmp.file("o3"), db.conninfo(), "--office", "--role", desk}, 1,
       "不在 " + std::string(ktv::store::kManagerRole) + " 组里"},
      {"a room's login for the desk",
       {"join", tmp.file("o4"), db.conninfo(), "--desk", "--role", "ktv_room_2"}, 1,
       "不在 " + std::string(ktv::store::kDeskRole) + " 组里"},
      {"the superuser for the office",
       {"join", tmp.file("o5"), db.conninfo(), "--office", "--role", "postgres"}, 1, "超级用户"},
      {"the desk's folder as a room",
       {"join", tmp.file("desk"), db.conninfo(), "--room", "3"}, 1, "前台"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.what);
    const Outcome r = venue(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(contains(r.out, c.said)) << r.out;
    if (c.args[1] != tmp.file("desk")) EXPECT_FALSE(fs::exists(c.args[1]));
  }
  EXPECT_EQ(rooms(db), std::vector<std::string>{"2 二号房"});
}

TEST(VenueServer, AJoinChecksEverythingBeforeItWritesAnything) {
  PgTestDb db;
  db.makeVenue({});
  TempDir tmp;
  ASSERT_EQ(venue({"join", tmp.file("room1"), db.conninfo(), "--room", "1"}).status, 0);
  const std::string creator = "ktv_test_creator_" + db.name();
  // A login that may create roles but is in no group; a room must not use it.
  runSql(db, "CREATE ROLE " + creator + " LOGIN CREATEROLE");
  const std::string office = "ktv_test_office_" + db.name();
  runSql(db, "CREATE ROLE " + office + " LOGIN IN ROLE " + ktv::store::kManagerRole);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string said;
  };
  const std::string dir = tmp.file("room5");
  // Each case must fail with nothing written: no folder, no room row, no ktv_room_5 role, no
  // room_5 schema. The line-break name carries text shaped like a server.conf line.
  const std::vector<Case> cases = {
      {"a name that breaks a line",
       {"join", dir, db.conninfo(), "--room", "5", "--name", "line1\nserver=host=elsewhere"},
       "控制字符"},
      {"a name with a tab", {"join", dir, db.conninfo(), "--room", "5", "--name", "a\tb"}, "控制字符"},
      {"the superuser", {"join", dir, db.conninfo(), "--room", "5", "--role", "postgres"},
       "超级用户"},
      {"a login that may create roles",
       {"join", dir, db.conninfo(), "--room", "5", "--role", creator}, "CREATEROLE"},
      {"a group", {"join", dir, db.conninfo(), "--room", "5", "--role", ktv::store::kRoomsRole},
       "总称"},
      {"the office's login", {"join", dir, db.conninfo(), "--room", "5", "--role", office},
       "办公室"},
      {"another room's login", {"join", dir, db.conninfo(), "--room", "5", "--role", "ktv_room_1"},
       "已经是 1 号包房的账号"},
      {"a client key's password in the address",
       {"join", dir, db.conninfo() + " sslpassword=Geheim-123", "--room", "5"}, "~/.pgpass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = venue(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, c.said)) << r.out;
    // The key's password given in the address never appears in any message.
    EXPECT_FALSE(contains(r.out, "Geheim")) << r.out;
    EXPECT_FALSE(fs::exists(dir));
  }
  // Nothing of room 5 on the server.
  EXPECT_EQ(rooms(db), std::vector<std::string>{"1 "});
  // The names ktv_room_5 and room_5 follow the per-room naming seen for ktv_room_7.
  EXPECT_FALSE(roleExists(db, "ktv_room_5"));
  auto c = ktv::store::Connection::openServer(db.address());
  ktv::store::Statement schema(*c, "SELECT 1 FROM pg_namespace WHERE nspname = 'room_5'", "test");
  EXPECT_FALSE(schema.step());
}

TEST(VenueServer, AJoinedRoomIsTakenOverOnlyWithForce) {
  PgTestDb db;
  db.makeVenue({});
  TempDir tmp;
  const std::string first = tmp.file("room1"), second = tmp.file("room1b");
  ASSERT_EQ(venue({"join", first, db.conninfo(), "--room", "1", "--name", "1号房"}).status, 0);
  // Its own folder joins again as it likes, keeping the name it is not given.
  Outcome r = venue({"join", first, db.conninfo(), "--room", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(rooms(db), std::vector<std::string>{"1 1号房"});
  EXPECT_EQ(ktv::store::readServerConf(first)->roomName, "1号房");

  // Another folder for the same room would split its queue between two stages.
  r = venue({"join", second, db.conninfo(), "--room", "1"});
  // Refused with status 1, the message names --force, and neither the folder nor the room changes.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "已经加入过了")) << r.out;
  EXPECT_TRUE(contains(r.out, "--force")) << r.out;
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(rooms(db), std::vector<std::string>{"1 1号房"});

  // With --force the second folder takes over room 1 and keeps the room's name.
  r = venue({"join", second, db.conninfo(), "--room", "1", "--force"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "--force")) << r.out;
  EXPECT_TRUE(contains(r.out, "接替")) << r.out;
  EXPECT_EQ(rooms(db), std::vector<std::string>{"1 1号房"});
  EXPECT_EQ(ktv::store::readServerConf(second)->roomName, "1号房");
  EXPECT_EQ(ktv::store::readServerConf(second)->room, 1);
  // --force on a room nobody has joined is an ordinary join.
  EXPECT_EQ(venue({"join", tmp.file("room2"), db.conninfo(), "--room", "2", "--force"}).status, 0);
  EXPECT_EQ(rooms(db), (std::vector<std::string>{"1 1号房", "2 "}));
}

TEST(VenueServer, JoinRefusesWhatWouldLoseOrExposeSomething) {
  PgTestDb db;
  db.makeVenue({});
  // A second test database with no schema.
  PgTestDb bare;  // no schema
  TempDir tmp;
  const std::string joined = tmp.file("joined");
  ASSERT_EQ(venue({"join", joined, db.conninfo(), "--room", "1"}).status, 0);
  const std::string onFiles = tmp.file("files");
  fs::create_directories(onFiles + "/sysdata");
  // A library file of the folder's own, whose content must survive the refusal.
  std::ofstream(onFiles + "/sysdata/song_hm.db") << "a venue's own library";

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string said;  // in the message
    std::string folder;  // must not be made (or changed)
  };
  const std::string secret = "Geheim-123";
  // A password in any address form, keyword or URL, is refused. Cases on folders that already
  // exist have an empty folder field, so the existence check is skipped for them; room numbers
  // outside 1 to 999 are usage errors with 64.
  const std::vector<Case> cases = {
      {"a password in the address",
       {"join", tmp.file("p"), db.conninfo() + " password=" + secret, "--room", "2"}, 1,
       "~/.pgpass", tmp.file("p")},
      {"a password in a URL",
       {"join", tmp.file("u"), "postgresql://ktv:" + secret + "@localhost/ktv", "--room", "2"}, 1,
       "~/.pgpass", tmp.file("u")},
      {"a client key's password in a URL",
       {"join", tmp.file("k"), "postgresql://ktv@localhost/ktv?sslpassword=" + secret, "--room",
        "2"},
       1, "~/.pgpass", tmp.file("k")},
      {"a folder with its own library file", {"join", onFiles, db.conninfo(), "--room", "2"}, 1,
       "sysdata/song_hm.db", ""},
      {"a folder that is another room already", {"join", joined, db.conninfo(), "--room", "2"}, 1,
       "1 号包房", ""},
      {"a database without the shared tables", {"join", tmp.file("b"), bare.conninfo(), "--room", "2"},
       1, "venue server init", tmp.file("b")},
      {"room 0", {"join", tmp.file("z"), db.conninfo(), "--room", "0"}, 64, "1 到 999", tmp.file("z")},
      {"room 1000", {"join", tmp.file("z"), db.conninfo(), "--room", "1000"}, 64, "1 到 999",
       tmp.file("z")},
      {"no room", {"join", tmp.file("z"), db.conninfo()}, 64, "usage", tmp.file("z")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = venue(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(contains(r.out, c.said)) << r.out;
    // Whatever the case, the secret never appears in the output.
    EXPECT_FALSE(contains(r.out, secret)) << r.out;
    if (!c.folder.empty()) {
      EXPECT_FALSE(fs::exists(c.folder));
    }
  }
  EXPECT_EQ(rooms(db), std::vector<std::string>{"1 "});
  // The folder's own library is unchanged byte for byte.
  EXPECT_EQ(readAll(onFiles + "/sysdata/song_hm.db"), "a venue's own library");
  EXPECT_EQ(ktv::store::readServerConf(joined)->room, 1);
}

TEST(VenueServer, StatusTellsTheStoreAndWhetherItCanBeReached) {
  PgTestDb db;
  db.makeVenue({3});
  PgTestDb bare;
  TempDir tmp;
  // A folder holding only server.conf, pointing at the given server and room.
  auto roomFolder = [&](const char* name, const std::string& server, int room) {
    const std::string dir = tmp.file(name);
    fs::create_directories(dir + "/sysdata");
    ktv::store::writeServerConf(dir, {server, room, "三号房"});
    return dir;
  };
  const std::string onFiles = tmp.file("files");
  // A venue on files, made by init.
  ASSERT_EQ(venue({"init", onFiles}).status, 0);
  // A server nobody listens on: a socket folder of our own with no server in it.
  fs::create_directories(tmp.file("nobody"));
  // A socket folder of the test's own, with no server listening in it.
  const std::string down = "host=" + tmp.file("nobody") + " port=5999 dbname=ktv";

  struct Case {
    const char* what;
    std::string dir;
    int status;
    std::vector<std::string> said;
  };
  // Status 0 only when the store can be reached and has the room's tables; the down server is
  // shown by host, port and database, as nobody:5999/ktv.
  const std::vector<Case> cases = {
      {"a room on a server", roomFolder("ok", db.conninfo(), 3), 0,
       {"服务器 ", "/" + db.name(), "房间 3 三号房", "可以连接"}},
      {"a venue on files", onFiles, 0, {"文件 sysdata/song_hm.db", "可以连接"}},
      {"a server that is down", roomFolder("down", down, 3), 1,
       {"服务器 ", "无法连接服务器", "nobody:5999/ktv"}},
      {"a database without the shared tables", roomFolder("bare", bare.conninfo(), 3), 1,
       {"没有歌曲库表", bare.name()}},
      {"a room that never joined", roomFolder("other", db.conninfo(), 4), 1,
       {"没有 4 号包房的表"}},
      {"a folder with nothing", tmp.file("empty"), 1, {"文件", "无法使用"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = venue({"status", c.dir});
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const std::string& s : c.said) EXPECT_TRUE(contains(r.out, s)) << s << "\n" << r.out;
  }
}

TEST(VenueServer, EveryServerFaultIsOneClearMessageAndAFailure) {
  PgTestDb bare;  // no schema
  TempDir tmp;
  fs::create_directories(tmp.file("nobody"));
  // The test server's address, to which the cases append a user or a database name.
  const std::string base = ktv::test::testServer();
  struct Case {
    const char* what;
    std::string url;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"an address that cannot be read", "postgresql://[broken", "服务器地址不对"},
      {"a server that is down", "host=" + tmp.file("nobody") + " port=5999 dbname=ktv",
       "无法连接服务器"},
      {"a login the server refuses", base + " user=nobody_here dbname=" + bare.name(),
       "无法连接服务器"},
      {"a database that does not exist", base + " dbname=no_such_db", "无法连接服务器"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each faulty address is tried with both server init and join.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"server", "init", c.url},
          std::vector<std::string>{"join", tmp.file("r"), c.url, "--room", "1"}}) {
      const Outcome r = venue(args);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(contains(r.out, c.said)) << r.out;
      // Exactly one newline in all output: a single message line for the fault.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
      // join makes no folder on any server fault.
      EXPECT_FALSE(fs::exists(tmp.file("r")));
    }
  }
}

}  // namespace
