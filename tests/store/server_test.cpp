// The store on a PostgreSQL server: connect faults, the schema's functions, rooms kept apart,
// notifications, code issuing by two programs at once, the venue folder's server.conf.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/store/bulk.h"
#include "common/store/loudness_table.h"
#include "common/store/server_schema.h"
#include "common/store/song_codes.h"
#include "common/store/statement.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "tests/store/store_test_helpers.h"
#include "tests/support/pg_test_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

using namespace ktv::store;
using ktv::test::PgTestDb;

namespace {

using ktv::test::appendQueue;
using ktv::test::eventually;
using ktv::test::messageOf;

std::vector<std::string> column(Dataset& ds, const std::string& name) {
  std::vector<std::string> out;
  for (ds.first(); !ds.eof(); ds.next()) out.push_back(ds.asString(name));
  if (ds.recordCount() == 0) out.clear();
  return out;
}


TEST(Server, ConnectFaultsAreOneClearMessageNamingTheServerNeverThePassword) {
  PgTestDb bare;  // no venue schema
  PgTestDb venue;
  venue.makeVenue({1});
  ktv::test::TempDir dir;
  const std::string base = ktv::test::testServer();
  struct Case {
    const char* name;
    ServerAddress address;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"NoServerAtThatSocket",
       {"host=" + dir.path() + "nowhere port=5432 dbname=x password=sekret", 1},
       {"无法连接服务器 ", dir.path() + "nowhere:5432/x", "："}},
      {"UnknownRole", {base + " user=nobody_here password=sekret", 1},
       {"无法连接服务器 ", "nobody_here"}},
      {"NoSuchDatabase", {base + " dbname=no_such_db", 1}, {"无法连接服务器 ", "no_such_db"}},
      {"NoVenueSchema", {bare.conninfo(), 1}, {"服务器数据库 ", bare.name(), "没有歌曲库表", "venue server init"}},
      {"RoomNotJoined", {venue.conninfo(), 7}, {venue.name(), "没有 7 号包房的表", "venue join"}},
      {"RoomOutOfRange", {venue.conninfo(), 1000}, {"包房号 1000"}},
      {"NotAnAddress", {"host=x nonsense_option=1 password=sekret", 1}, {"服务器地址不对"}},
      {"BadUrl", {"postgresql://u:sekret@[::1/db", 1}, {"服务器地址不对"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string m = messageOf([&] { Connection::openServer(c.address); });
    for (const std::string& part : c.said) EXPECT_NE(m.find(part), std::string::npos) << m;
    EXPECT_EQ(m.find("sekret"), std::string::npos) << m;
  }
  // Room 0 (the shared tables only) and a joined room connect.
  for (int room : {0, 1}) {
    auto c = Connection::openServer(venue.address(room));
    EXPECT_EQ(c->kind(), StoreKind::Server);
    EXPECT_EQ(c->room(), room);
    EXPECT_NE(c->path().find(venue.name()), std::string::npos) << c->path();
    EXPECT_THROW(c->handle(), Error);  // no SQLite handle on a server
    EXPECT_GE(c->socketDescriptor(), 0);
  }
}

TEST(Server, TheSchemaIsMadeOnceAndAnUpgradeAddsWhatIsMissing) {
  PgTestDb db;
  auto c = Connection::openServer(db.address(), false);
  EXPECT_FALSE(hasServerSchema(*c));
  EXPECT_NE(messageOf([&] { createRoomSchema(*c, 1, "A"); }).find("venue server init"),
            std::string::npos);
  createServerSchema(*c, false);
  EXPECT_TRUE(hasServerSchema(*c));
  const std::string again = messageOf([&] { createServerSchema(*c, false); });
  EXPECT_NE(again.find("已经有歌曲库"), std::string::npos) << again;
  EXPECT_NE(again.find("--upgrade"), std::string::npos) << again;

  ktv::test::TempDir dir;
  createRoomSchema(*c, 1, "A01");
  ktv::test::VenueBuilder venue(dir.path(), db.address(1));
  venue.addSongs({{.song_n = 1, .s_name = "忘情水"}});
  venue.addStorage("/media/a/");
  // A table and a column an older version lacked come back with an upgrade; rows stay.
  for (const char* sql : {"DROP TABLE venue.loudness_leveling",
                          "ALTER TABLE venue.save_path DROP COLUMN d_path",
                          "ALTER TABLE venue.song_lib DROP CONSTRAINT song_lib_song_n"}) {
    Statement st(*c, sql, "test");
    st.step();
  }
  createServerSchema(*c, true);
  auto room = Connection::openServer(db.address(1));
  EXPECT_TRUE(songCodesGuarded(*room));
  writeLoudnessLeveling(*room, false);
  EXPECT_FALSE(readLoudnessLeveling(*room));
  Dataset folders(room);
  folders.setQuery(queries::storageFolders());
  folders.open();
  EXPECT_EQ(folders.recordCount(), 1);
  EXPECT_EQ(folders.fieldIndex("d_path"), 1);
  Dataset songs(room);
  songs.setQuery(queries::allSongs());
  songs.open();
  EXPECT_EQ(column(songs, "s_name"), (std::vector<std::string>{"忘情水"}));
  // Joining the room again keeps its rows and takes the new name.
  appendQueue(room, "1");
  createRoomSchema(*c, 1, "A02");
  EXPECT_EQ(ktv::test::readQueue(room).size(), 1u);
}

TEST(Server, ARoomSeesItsOwnQueueAndTheSharedLibraryOnly) {
  PgTestDb db;
  db.makeVenue({1, 2});
  auto one = Connection::openServer(db.address(1));
  auto two = Connection::openServer(db.address(2));
  appendQueue(two, "2001");
  appendQueue(two, "2002");
  appendQueue(one, "1001");
  Dataset q1(one), q2(two);
  q1.setQuery(queries::requestQueue());
  q2.setQuery(queries::requestQueue());
  q1.open();
  q2.open();
  EXPECT_EQ(column(q1, "number"), (std::vector<std::string>{"1001"}));
  EXPECT_EQ(column(q2, "number"), (std::vector<std::string>{"2001", "2002"}));
  // The hidden identity never shows as a column.
  EXPECT_EQ(q1.columns(), (std::vector<std::string>{"ID", "number", "song_name", "song_path"}));
  // Room 0 has no queue at all; the library is one for every room.
  auto shared = Connection::openServer(db.address(0));
  Dataset none(shared);
  none.setQuery(queries::requestQueue());
  EXPECT_THROW(none.open(), Error);
  ktv::test::TempDir dir;
  ktv::test::VenueBuilder venue(dir.path(), db.address(0));
  venue.addSongs({{.song_n = 7, .s_name = "Love"}});
  for (const auto& c : {one, two}) {
    Dataset s(c);
    s.setQuery(queries::songByTitleAndSinger("LOVE", ""));
    s.open();
    EXPECT_EQ(s.recordCount(), 1);
  }
}

TEST(Server, ChangesOfOtherProgramsReachTheListenersOfTheirRoom) {
  PgTestDb db;
  db.makeVenue({1, 2});
  // The stages listen; other programs' connections do not.
  auto listening = [&](int room) {
    ServerAddress a = db.address(room);
    a.channels = roomChannels(room);
    return Connection::openServer(a);
  };
  auto stage1 = listening(1);
  auto stage2 = listening(2);
  auto viewer1 = Connection::openServer(db.address(1));
  const std::int64_t v1 = stage1->dataVersion(), v2 = stage2->dataVersion();

  appendQueue(stage1, "own");  // its own write: no change for itself
  appendQueue(viewer1, "1001");
  std::vector<Notification> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& n : stage1->pollNotifications()) got.push_back(n);
    return !got.empty();
  }));
  EXPECT_EQ(got, (std::vector<Notification>{{roomChannel(1), "song_queue"}}));
  EXPECT_NE(stage1->dataVersion(), v1);
  EXPECT_EQ(stage2->dataVersion(), v2);  // another room's queue
  EXPECT_TRUE(stage2->pollNotifications().empty());

  // A library change reaches every room.
  ktv::test::TempDir dir;
  ktv::test::VenueBuilder venue(dir.path(), db.address(0));
  venue.addSongs({{.song_n = 1}});
  ASSERT_TRUE(eventually([&] { return stage2->dataVersion() != v2; }));
  EXPECT_EQ(stage2->pollNotifications(),
            (std::vector<Notification>{{kLibraryChannel, "song_lib"}}));
  std::vector<Notification> lib1;
  ASSERT_TRUE(eventually([&] {
    for (auto& n : stage1->pollNotifications()) lib1.push_back(n);
    return !lib1.empty();
  }));
  EXPECT_EQ(lib1.back(), (Notification{kLibraryChannel, "song_lib"}));
}

TEST(Server, TwoProgramsIssuingCodesAtOnceTakeTurns) {
  PgTestDb db;
  db.makeVenue({1});
  constexpr int kEach = 15;
  std::vector<std::string> errors;
  std::mutex m;
  auto issue = [&] {
    try {
      auto c = Connection::openServer(db.address(1));
      Dataset ds(c);
      ds.setQuery(queries::songByCode(-1));
      ds.open();
      for (int i = 0; i < kEach; ++i) {
        Transaction tx(*c);
        const std::int64_t code = nextSongCode(*c);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widen the window
        ds.append();
        ds.setInt("song_n", code);
        ds.post();
        tx.commit();
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(m);
      errors.push_back(e.what());
    }
  };
  std::thread a(issue), b(issue);
  a.join();
  b.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  Dataset all(Connection::openServer(db.address(1)));
  all.setQuery(queries::allSongs());
  all.open();
  std::set<std::string> codes;
  for (const std::string& c : column(all, "song_n")) codes.insert(c);
  EXPECT_EQ(all.recordCount(), 2 * kEach);
  EXPECT_EQ(codes.size(), std::size_t{2 * kEach});
}

TEST(Server, AFailedStatementSpoilsTheTransactionAndCommitSaysSo) {
  PgTestDb db;
  db.makeVenue({1});
  ktv::test::TempDir dir;
  ktv::test::VenueBuilder venue(dir.path(), db.address(1));
  venue.addSongs({{.song_n = 1}});
  auto c = Connection::openServer(db.address(1));
  {
    Transaction tx(*c);
    appendQueue(c, "written first");
    Dataset ds(c);
    ds.setQuery(queries::allSongs());
    ds.open();
    ds.append();
    ds.setInt("song_n", 1);  // the unique constraint refuses it
    EXPECT_THROW(ds.post(), Error);
    ds.cancel();
    EXPECT_THROW(tx.commit(), Error);
  }
  EXPECT_TRUE(ktv::test::readQueue(c).empty());
  Transaction tx(*c);  // the connection is usable again
  appendQueue(c, "later");
  tx.commit();
  EXPECT_EQ(ktv::test::readQueue(c).size(), 1u);
}

TEST(Server, TheStoresOwnTablesAndBulkRewritesWorkOnAServer) {
  PgTestDb db;
  db.makeVenue({1});
  auto c = Connection::openServer(db.address(1));
  const SongFileKey key{"/media/a/1.mpg", 1000, 123456789012345, 1};
  EXPECT_FALSE(findLoudness(*c, key));
  storeLoudness(*c, key, {-23.25, -1.5});
  const auto figure = findLoudness(*c, key);
  ASSERT_TRUE(figure);
  EXPECT_DOUBLE_EQ(figure->integratedLufs, -23.25);
  EXPECT_DOUBLE_EQ(figure->truePeakDbtp, -1.5);

  ktv::test::TempDir dir;
  ktv::test::VenueBuilder venue(dir.path(), db.address(1));
  venue.addSongs({{.song_n = 1, .s_name = "a\"b\\c"}, {.song_n = 2, .s_name = "{x,y}"}});
  EXPECT_EQ(rewriteColumn(*c, "song_lib", "first_line", "s_name",
                          [](const std::string& v) { return "<" + v + ">"; }),
            2);
  Dataset ds(c);
  ds.setQuery(queries::allSongs());
  ds.open();
  EXPECT_EQ(column(ds, "first_line"), (std::vector<std::string>{"<a\"b\\c>", "<{x,y}>"}));
}

TEST(Server, AVenueFolderNamesItsServerWithoutAPassword) {
  PgTestDb db;
  db.makeVenue({3});
  ktv::test::TempDir dir;
  ktv::test::VenueBuilder files(dir.path());  // a venue on files first
  EXPECT_EQ(venueStoreKind(dir.path()), StoreKind::File);
  EXPECT_FALSE(readServerConf(dir.path()));
  EXPECT_EQ(openLibrary(dir.path())->kind(), StoreKind::File);

  const VenueServer conf{db.conninfo(), 3, "A03 豪华包"};
  writeServerConf(dir.path(), conf);
  struct stat st {};
  ASSERT_EQ(::stat(serverConfPath(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(venueStoreKind(dir.path()), StoreKind::Server);
  EXPECT_EQ(readServerConf(dir.path()), conf);
  for (const auto& c : {openLibrary(dir.path()), openManager(dir.path())}) {
    EXPECT_EQ(c->kind(), StoreKind::Server);
    EXPECT_EQ(c->room(), 3);
  }

  // A password is neither written nor read.
  for (const std::string& withPassword :
       {db.conninfo() + " password=sekret", std::string("postgresql://u:sekret@localhost/db")}) {
    const std::string m = messageOf([&] { writeServerConf(dir.path(), {withPassword, 3, ""}); });
    EXPECT_NE(m.find("~/.pgpass"), std::string::npos) << m;
    EXPECT_EQ(m.find("sekret"), std::string::npos) << m;
  }
  EXPECT_EQ(readServerConf(dir.path()), conf);  // the refused write changed nothing
  struct Bad {
    const char* text;
    const char* said;
  };
  const Bad bad[] = {
      {"server=host=x password=sekret\nroom=1\n", "~/.pgpass"},
      {"server=host=x\nroom=0\n", "包房号"},
      {"server=host=x\n", "room="},
      {"room=2\n", "server="},
      {"just text\n", "看不懂"},
  };
  for (const Bad& b : bad) {
    std::ofstream(serverConfPath(dir.path()), std::ios::trunc) << b.text;
    const std::string m = messageOf([&] { readServerConf(dir.path()); });
    EXPECT_NE(m.find(b.said), std::string::npos) << b.text << " → " << m;
    EXPECT_EQ(m.find("sekret"), std::string::npos) << m;
  }
}

}  // namespace
