// Backup, restore and merge on both engines (the backup file always an SQLite library file),
// `venue push` of a file venue to a server, the phone request setting and the phone search on a
// server room. Each test that needs a server makes a database of its own on the run's server.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/libops/library_copy.h"
#include "common/store/bulk.h"
#include "common/store/loudness_table.h"
#include "common/store/song_library.h"
#include "common/store/statement.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "common/webconfig/web_settings.h"
#include "librarian/import/folder_import.h"
#include "stage/web/room_state.h"
#include "stage/web/song_search.h"
#include "tests/store/store_test_helpers.h"
#include "tests/support/pg_test_db.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"
#include "tools/venue/push.h"

namespace ktv::test {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::string>;

std::string shown(const store::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  return "'" + std::get<std::string>(v) + "'";
}

// Every row of a table, its columns shown in order, rows in the order they were written.
Rows rowsOf(store::Connection& c, const std::string& table, const std::vector<std::string>& cols) {
  Rows out;
  store::readInOrder(c, table, cols, [&](const store::Statement& row) {
    std::string line;
    for (int i = 0; i < static_cast<int>(cols.size()); ++i) line += shown(row.valueAt(i)) + "|";
    out.push_back(line);
  });
  return out;
}

std::vector<std::string> songColumns() {
  return {store::kSongColumns.begin(), store::kSongColumns.end()};
}
Rows songsOf(store::Connection& c) { return rowsOf(c, "song_lib", songColumns()); }
Rows songsOf(const std::string& file) {
  auto c = store::Connection::open(file);
  return songsOf(*c);
}
std::vector<std::int64_t> codesOf(store::Connection& c) {
  std::vector<std::int64_t> out;
  store::readInOrder(c, "song_lib", {"song_n"},
                     [&](const store::Statement& row) { out.push_back(row.intAt(0)); });
  return out;
}

// A song library file with the given rows (values as SQL literals, in table order).
void makeLibraryFile(const std::string& path, const std::vector<std::string>& literalRows) {
  store::createSongLib(path);
  auto c = store::Connection::open(path);
  store::Transaction tx(*c);
  for (const std::string& r : literalRows) {
    store::Statement s(*c, "INSERT INTO song_lib VALUES (" + r + ")", "fixture");
    s.step();
  }
  tx.commit();
}
std::string literalSong(const std::string& code, const std::string& title = "'歌'",
                        const std::string& channel = "1") {
  return code + ", '1', 'a.mpg', " + title + ", '歌星', '1', '0', '', 'g', " + channel +
         ", NULL, '国语', 1";
}

class ServerOps : public BothStores {
 protected:
  void SetUp() override {
    venue.addSongs({{.song_n = 100, .d_path = "a.mpg", .s_name = "月亮代表我的心", .s_star = "邓丽君"},
                    {.song_n = 102, .d_path = "b.mpg", .s_name = "甜蜜蜜", .star_2nd = "x"},
                    {.song_n = 101, .d_path = "c.mpg", .s_name = "Café 'quoted' \"名\"",
                     .s_star = "tab\there\\back\nline\r\\N"}});
  }
  TempDir other;
};

TEST_P(ServerOps, BackupIsAnSqliteLibraryThatRestoresIntoAFileVenueEqual) {
  auto lib = songs();
  const Rows before = songsOf(*lib);
  ASSERT_EQ(before.size(), 3u);
  const store::SongFileKey measured{"/mnt/a/a.mpg", 1234, 5678, 1};
  store::storeLoudness(*lib, measured, {-19.5, -1.25});
  const std::string copy = other.file("backup.db");
  libops::backupLibrary(*lib, copy, {});
  libops::checkSongLibrary(copy);  // a song library file
  EXPECT_EQ(songsOf(copy), before);
  // The loudness figures go with it: a room restored from the copy does not measure again.
  const auto figure = store::findLoudness(*store::Connection::open(copy), measured);
  ASSERT_TRUE(figure.has_value());
  EXPECT_EQ(figure->integratedLufs, -19.5);
  EXPECT_EQ(figure->truePeakDbtp, -1.25);
  // Into a file venue, and back into this venue's library after it changed.
  VenueBuilder file(other.file("filevenue"));
  file.close();
  EXPECT_EQ(libops::restoreLibrary(file.songLibPath(), copy).rows, 3);
  EXPECT_EQ(songsOf(file.songLibPath()), before);
  venue.addSong({.song_n = 500, .s_name = "新"});
  EXPECT_EQ(libops::restoreLibrary(*lib, copy).rows, 3);
  EXPECT_EQ(songsOf(*songs()), before);
  // Backups keep the refusals: the target must be a song library file when it exists.
  std::ofstream(other.file("notes.db")) << "not a library";
  EXPECT_THROW(libops::backupLibrary(*lib, other.file("notes.db"), {}), libops::LibraryError);
  EXPECT_THROW(libops::backupLibrary(*lib, other.file("nowhere/x.db"), {}), libops::LibraryError);
  std::ifstream notes(other.file("notes.db"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "not a library");
}

// A source the checks refuse, or one that fails part-way through its rows: the library stays
// exactly as it was (one transaction).
TEST_P(ServerOps, RestoreThatFailsLeavesTheLibraryAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    bool serverOnly;  // a file library takes such values as they are
  };
  std::vector<std::string> late;  // many good rows, then one whose channel is no number
  for (int i = 1; i <= 1200; ++i) late.push_back(literalSong(std::to_string(i)));
  late.push_back(literalSong("5000", "'坏'", "'99999999999999999999'"));
  const Case cases[] = {
      {"TextCode", {literalSong("1"), literalSong("'abc'")}, false},
      {"CodeTooLarge", {literalSong("1000000")}, false},
      {"LateBadChannel", late, true},
  };
  auto lib = songs();
  const Rows before = songsOf(*lib);
  for (const Case& c : cases) {
    if (c.serverOnly && !server()) continue;
    const std::string source = other.file(std::string(c.name) + ".db");
    makeLibraryFile(source, c.rows);
    EXPECT_THROW(libops::restoreLibrary(*lib, source), libops::LibraryError) << c.name;
    EXPECT_EQ(songsOf(*songs()), before) << c.name;
  }
}

TEST_P(ServerOps, MergeRenumbersAsOnFilesAndFailsWhole) {
  const std::string source = other.file("merged.db");
  makeLibraryFile(source, {literalSong("7"), literalSong("101"), literalSong("200"),
                           literalSong("'  150 '")});
  {
    store::Dataset ds(songs());
    ds.setQuery(store::queries::allSongs());
    const libops::MergeResult r = libops::mergeLibrary(ds, source);
    EXPECT_EQ(r.rows, 4);
    EXPECT_EQ(ds.recordCount(), 7);
    EXPECT_EQ(ds.asInt("song_n"), 7);  // read again and sorted by code
  }
  EXPECT_EQ(codesOf(*songs()), (std::vector<std::int64_t>{100, 102, 101, 7, 103, 200, 201}));

  // Codes run out part-way through a long merge (the 1000th renumbered song would need a code
  // past 999,999), after hundreds of rows were written: nothing of it stays.
  venue.addSong({.song_n = 999000, .s_name = "最后"});
  const std::string big = other.file("big.db");
  std::vector<std::string> rows;
  for (int i = 0; i < 1200; ++i) rows.push_back(literalSong(std::to_string(1000 + i)));
  makeLibraryFile(big, rows);
  const Rows before = songsOf(*songs());
  store::Dataset ds(songs());
  ds.setQuery(store::queries::allSongs());
  try {
    libops::mergeLibrary(ds, big);
    ADD_FAILURE() << "merged past the last code";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("999999"), std::string::npos) << e.what();
  }
  EXPECT_EQ(songsOf(*songs()), before);
}

// Many records a round trip on a server: the same codes, order and skips as one by one.
TEST_P(ServerOps, ImportWritesTheTreeInWalkOrderAndSkipsWhatIsListed) {
  for (const char* name : {"甲.mpg", "乙.mpg", "丙.mpg", "引\"号{,}.mpg"}) {
    const std::string path = other.file(std::string("歌曲/流行/歌手/") + name);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  struct Quiet : librarian::ImportProgress {
    void folder(const std::string&, int) override {}
    void position(int) override {}
  } progress;
  const librarian::StorageFolders storage({"/nonexistent/storage/"});
  store::Dataset ds(songs());
  ds.setQuery(store::queries::allSongs());
  ds.open();
  const auto first = librarian::importFolder(ds, storage, other.file("歌曲"), progress);
  EXPECT_EQ(first.records, 4);
  EXPECT_EQ(first.lastCode, 106);  // after the largest code, 102
  EXPECT_EQ(ds.recordCount(), 7);
  EXPECT_EQ(codesOf(*songs()), (std::vector<std::int64_t>{100, 102, 101, 103, 104, 105, 106}));
  // The snapshot holds the records as the library does, in the order they were written.
  auto titles = [](store::Dataset& d) {
    std::vector<std::string> out;
    for (d.first(); !d.eof(); d.next()) out.push_back(d.asString("s_name"));
    return out;
  };
  store::Dataset reread(songs());
  reread.setQuery(store::queries::allSongs());
  reread.open();
  const std::vector<std::string> names = titles(ds);
  EXPECT_EQ(names, titles(reread));
  std::vector<std::string> added(names.begin() + 3, names.end());
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{"丙", "乙", "引\"号{,}", "甲"}));
  // Again: every file is listed already (a quote and braces in a name included).
  const auto again = librarian::importFolder(ds, storage, other.file("歌曲"), progress);
  EXPECT_EQ(again.records, 0);
  EXPECT_EQ(again.alreadyListed, 4);
  EXPECT_EQ(codesOf(*songs()).size(), 7u);
}

TEST_P(ServerOps, WebSettingsRoundTripOnTheRoom) {
  auto mgr = manager();
  EXPECT_FALSE(webconfig::readWebSettings(*mgr).enabled);
  webconfig::WebSettings s;
  s.enabled = true;
  s.port = 8099;
  s.pin = "0420";
  s.pin_fixed = true;
  webconfig::writeWebSettings(*mgr, s);
  EXPECT_TRUE(webconfig::requestRotation(*mgr));
  EXPECT_EQ(webconfig::recordRoomSecrets(*mgr, "1111", "key"), "0420");  // the fixed PIN stays
  s.port = 8100;
  webconfig::writeWebSettings(*mgr, s);  // updates the one row, keeps rotation and key hash
  const webconfig::WebSettings read = webconfig::readWebSettings(*manager());
  EXPECT_TRUE(read.enabled);
  EXPECT_EQ(read.port, 8100);
  EXPECT_EQ(read.pin, "0420");
  EXPECT_TRUE(read.pin_fixed);
  EXPECT_EQ(read.rotation, 1);
  EXPECT_EQ(read.room_key_hash, webconfig::roomKeyHash("key"));
}

TEST_P(ServerOps, PhoneSearchFindsSongsAndSeesTheLibrarianEdits) {
  // The search follows the library by the notifications its own connection listens to (the
  // stage gives it its own count instead).
  std::shared_ptr<store::Connection> lib = songs();
  if (server()) {
    store::ServerAddress listening = store.db().address(1);
    listening.channels = store::roomChannels(1);
    lib = store::Connection::openServer(listening);
  }
  stage::web::SongSearch search(lib, manager());
  const auto titles = [&](stage::web::SearchBy by, const char* q) {
    std::vector<std::int64_t> codes;
    for (const auto& s : search.search(by, QString::fromUtf8(q), 1).songs) codes.push_back(s.song_n);
    return codes;
  };
  EXPECT_EQ(titles(stage::web::SearchBy::Title, "甜蜜"), (std::vector<std::int64_t>{102}));
  EXPECT_EQ(titles(stage::web::SearchBy::Title, "café"), (std::vector<std::int64_t>{101}));
  EXPECT_EQ(titles(stage::web::SearchBy::Singer, "邓丽"), (std::vector<std::int64_t>{100}));
  EXPECT_TRUE(search.exists(101));
  EXPECT_FALSE(search.exists(999));
  // Another program adds a song and queues one: the next search sees it.
  venue.addSong({.song_n = 300, .d_path = "d.mpg", .s_name = "甜蜜的梦", .s_star = "新人"});
  venue.addQueue("300", "甜蜜的梦", "/m/d.mpg");
  EXPECT_EQ(titles(stage::web::SearchBy::Title, "甜蜜"), (std::vector<std::int64_t>{102, 300}));
  // The singers of the waiting songs, looked up on the same connection and read again after an
  // edit; a code no song has, or no code, has none.
  using Row = stage::web::RoomState::Row;
  const std::vector<Row> rows = {{1, "300", "甜蜜的梦", ""}, {2, "100", "月亮", ""},
                                 {3, "777", "无此歌", ""}, {4, "VCD1", "影碟", ""}};
  stage::web::SingerCache singers(search.library());
  EXPECT_EQ(singers.singersOf(rows), (std::vector<QString>{"新人", "邓丽君", "", ""}));
  {
    const std::shared_ptr<store::Connection> librarian = songs();
    store::Statement edit(*librarian, "UPDATE song_lib SET s_star = ? WHERE song_n = ?", "test");
    edit.bind(1, std::string("邓丽君 Teresa"));
    edit.bind(2, std::int64_t{100});
    edit.step();
  }
  // (On a server the edit's notification comes in its own time.)
  EXPECT_TRUE(test::eventually([&] { return singers.singersOf(rows)[1] == QStringLiteral("邓丽君 Teresa"); }));
}

KTV_ON_BOTH_STORES(ServerOps);

// ---- venue push -------------------------------------------------------------------------------

class VenuePush : public ::testing::Test {
 protected:
  void SetUp() override {
    db.makeVenue({1});
    file.addSongs({{.song_n = 8, .s_name = "八"}, {.song_n = 3, .s_name = "三"},
                   {.song_n = 90002, .s_name = "保留代号也照搬"}});
    file.addStorage("/mnt/b/");
    file.addStorage("/mnt/a/");
    file.setSettings({.closewindows = "hash", .greeting = "欢迎", .play_option = true});
    file.close();
  }
  std::shared_ptr<store::Connection> server() { return store::Connection::openServer(db.address()); }
  Rows folders() { return rowsOf(*server(), "save_path", {"d_path"}); }
  Rows settings() {
    return rowsOf(*server(), "close_pass_word",
                  {"closewindows", "open_face_wellcome", "play_option", "vcd_path"});
  }

  PgTestDb db;
  TempDir dir;
  VenueBuilder file{dir.file("venue")};
};

TEST_F(VenuePush, CopiesLibraryFoldersAndSettingsWithCodesKept) {
  const store::SongFileKey measured{"/mnt/a/八.mpg", 99, 7, 0};
  store::storeLoudness(*store::Connection::open(file.songLibPath()), measured, {-23.0, -2.5});
  const venue::PushResult r = venue::pushVenue(dir.file("venue"), db.conninfo(), false);
  EXPECT_EQ(r.songs, 3);
  EXPECT_EQ(r.folders, 2);
  EXPECT_EQ(r.figures, 1);
  const auto figure = store::findLoudness(*server(), measured);
  ASSERT_TRUE(figure.has_value());
  EXPECT_EQ(figure->integratedLufs, -23.0);
  EXPECT_EQ(songsOf(*server()), songsOf(file.songLibPath()));
  EXPECT_EQ(codesOf(*server()), (std::vector<std::int64_t>{8, 3, 90002}));
  EXPECT_EQ(folders(), (Rows{"'/mnt/b/'|", "'/mnt/a/'|"}));
  EXPECT_EQ(settings(), (Rows{"'hash'|'欢迎'|1|''|"}));
  // The folder stays a file venue.
  EXPECT_EQ(store::venueStoreKind(dir.file("venue")), store::StoreKind::File);
}

TEST_F(VenuePush, RefusesANonEmptyServerUnlessReplace) {
  venue::pushVenue(dir.file("venue"), db.conninfo(), false);
  {
    VenueBuilder more(dir.file("more"));
    more.addSong({.song_n = 1, .s_name = "一"});
    more.addStorage("/mnt/c/");
  }
  const Rows songsBefore = songsOf(*server());
  try {
    venue::pushVenue(dir.file("more"), db.conninfo(), false);
    ADD_FAILURE() << "pushed over a library";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("--replace"), std::string::npos) << e.what();
  }
  EXPECT_EQ(songsOf(*server()), songsBefore);
  EXPECT_EQ(folders().size(), 2u);
  venue::pushVenue(dir.file("more"), db.conninfo(), true);
  EXPECT_EQ(codesOf(*server()), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(folders(), (Rows{"'/mnt/c/'|"}));
  EXPECT_TRUE(settings().empty());
}

TEST_F(VenuePush, RefusesWhatIsNotAFileVenueAndExitsNonZero) {
  fs::create_directories(dir.file("empty"));
  fs::create_directories(dir.file("room/sysdata"));
  store::writeServerConf(dir.file("room/"), {db.conninfo(), 1, "一号"});
  std::ofstream(dir.file("plain")) << "x";
  for (const std::string name : {"missing", "empty", "room", "plain"}) {
    EXPECT_THROW(venue::pushVenue(dir.file(name), db.conninfo(), false), std::runtime_error) << name;
    EXPECT_EQ(venue_push({dir.file(name), db.conninfo()}), 1) << name;
  }
  EXPECT_EQ(venue_push({dir.file("venue")}), 64);
  EXPECT_TRUE(songsOf(*server()).empty());
  // A server without the venue's tables: refused with the server's name.
  PgTestDb bare;
  EXPECT_EQ(venue_push({dir.file("venue"), bare.conninfo()}), 1);
  EXPECT_EQ(venue_push({dir.file("venue"), db.conninfo(), "--replace"}), 0);
  EXPECT_EQ(codesOf(*server()).size(), 3u);
}

}  // namespace
}  // namespace ktv::test
