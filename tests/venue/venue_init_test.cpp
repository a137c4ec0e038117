// `venue init`: both databases with exactly the tables and columns the programs share.
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>
#include <QSize>
#include <QString>

#include "common/store/store.h"
#include "tests/support/temp_dir.h"
#include "tools/venue/init.h"

namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;  // name, declared type

Columns tableColumns(const std::string& db, const std::string& table) {
  sqlite3* h = nullptr;
  // Opening read-only means looking at the file cannot create it or change it.
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  const std::string sql = "SELECT name, type FROM pragma_table_info(?)";
  EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
  sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  Columns out;
  while (sqlite3_step(s) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                     reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

// Table names sorted by name, leaving out SQLite's own sqlite_ tables, so the comparison covers
// only the tables the program made.
std::vector<std::string> userTables(const std::string& db) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h,
                     "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                     "'sqlite_%' ORDER BY name",
                     -1, &s, nullptr);
  std::vector<std::string> out;
  while (sqlite3_step(s) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

// Runs the venue program; returns its exit status and what it printed.
std::pair<int, std::string> runVenue(const std::string& args) {
  // 2>&1 sends the error output into the same pipe, so the returned text holds messages from both
  // streams.
  const std::string cmd = std::string(KTV_VENUE_BIN) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  // When popen fails there is no process to wait for, and the status is set to -1.
  const int status = p ? ::pclose(p) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(VenueInit, CreatesBothDatabasesWithTheSharedSchema) {
  ktv::test::TempDir dir;
  const std::string venue = dir.file("new/venue");  // created with its parents
  // Single quotes keep the whole path one shell word; the parents of venue do not exist yet.
  auto [code, out] = runVenue("init '" + venue + "'");
  ASSERT_EQ(code, 0) << out;
  // init also makes the output folder inside the venue.
  EXPECT_TRUE(std::filesystem::is_directory(venue + "/output"));
  const std::string lib = ktv::store::songLibPath(venue);
  const std::string mgr = ktv::store::managerPath(venue);

  EXPECT_EQ(userTables(lib), std::vector<std::string>{"song_lib"});
  // Names, order and declared types are compared exactly, so adding, renaming or reordering a
  // column fails here.
  EXPECT_EQ(tableColumns(lib, "song_lib"),
            (Columns{{"song_n", "INTEGER"},     {"dest_d", "VARCHAR(2)"},
                     {"d_path", "VARCHAR(50)"}, {"s_name", "VARCHAR(32)"},
                     {"s_star", "VARCHAR(8)"},  {"ok_ch", "VARCHAR(1)"},
                     {"ok_num", "VARCHAR(20)"}, {"ok_bak", "VARCHAR(20)"},
                     {"first_line", "VARCHAR(40)"}, {"play_channel", "SMALLINT"},
                     {"star_2nd", "VARCHAR(20)"}, {"s_lang", "VARCHAR(4)"},
                     {"num_word", "SMALLINT"}}));

  // Alphabetical because userTables sorts by name.
  EXPECT_EQ(userTables(mgr), (std::vector<std::string>{"close_pass_word", "save_path", "song_queue"}));
  EXPECT_EQ(tableColumns(mgr, "save_path"), (Columns{{"ID", "INTEGER"}, {"d_path", "VARCHAR(50)"}}));
  EXPECT_EQ(tableColumns(mgr, "close_pass_word"),
            (Columns{{"ID", "INTEGER"},
                     {"closewindows", "VARCHAR(50)"},
                     {"open_face_wellcome", "VARCHAR(50)"},
                     {"open_face_telephone", "VARCHAR(50)"},
                     {"open_face_add", "VARCHAR(50)"},
                     {"play_option", "BOOLEAN"},
                     {"vcd_path", "VARCHAR(50)"}}));
  EXPECT_EQ(tableColumns(mgr, "song_queue"),
            (Columns{{"ID", "INTEGER"}, {"number", "VARCHAR(50)"}, {"song_name", "VARCHAR(50)"},
                     {"song_path", "VARCHAR(50)"}}));

  // The stage's three welcome pictures, one at each of its design sizes.
  for (const auto& [name, size] : {std::pair{"backsmal.jpg", QSize(640, 480)},
                                   std::pair{"back.jpg", QSize(800, 600)},
                                   std::pair{"backbig.jpg", QSize(1024, 768)}}) {
    // A missing or unreadable picture loads as a null image of size 0 by 0, which fails the size
    // check.
    const QImage picture(QString::fromStdString(venue + "/" + name));
    EXPECT_EQ(picture.size(), size) << name;
  }

  // Both open through the store and are empty.
  for (const auto& [file, q] : {std::pair{lib, ktv::store::queries::allSongs()},
                                std::pair{mgr, ktv::store::queries::settings()}}) {
    // Opening with the store's own queries checks that the programs can read the files, beyond the
    // column lists above.
    ktv::store::Dataset ds(ktv::store::Connection::open(file));
    ds.setQuery(q);
    ds.open();
    EXPECT_TRUE(ds.isEmpty()) << file;
  }
}

TEST(VenueInit, KeepsTheVenuesOwnWelcomePicture) {
  ktv::test::TempDir dir;
  const std::string venue = dir.file("v/");
  std::filesystem::create_directories(venue);
  // 320 by 200 matches none of the design sizes, so finding it after init proves the file was left
  // alone.
  QImage own(320, 200, QImage::Format_RGB32);
  own.fill(Qt::red);
  ASSERT_TRUE(own.save(QString::fromStdString(venue + "back.jpg"), "JPEG"));
  // Called in the test's own process; backbig.jpg is still made because it was missing.
  ktv::venue::initVenue(venue);
  EXPECT_EQ(QImage(QString::fromStdString(venue + "back.jpg")).size(), QSize(320, 200));
  EXPECT_EQ(QImage(QString::fromStdString(venue + "backbig.jpg")).size(), QSize(1024, 768));
}

TEST(VenueInit, RefusesToOverwriteExistingDatabases) {
  ktv::test::TempDir dir;
  const std::string venue = dir.file("v");
  ktv::venue::initVenue(venue);
  {
    ktv::store::Dataset ds(ktv::store::Connection::open(ktv::store::managerPath(venue)));
    ds.setQuery(ktv::store::queries::requestQueue());
    ds.open();
    // A queued row gives the manager database data that an overwrite would lose.
    ds.append();
    ds.setString("number", "1001");
    ds.post();
  }
  auto [code, out] = runVenue("init '" + venue + "'");
  EXPECT_NE(code, 0);
  // The refusal names the library file that already exists.
  EXPECT_NE(out.find("song_hm.db"), std::string::npos) << out;

  // Only one of the two present is refused as well, and nothing is created beside it.
  std::filesystem::remove(ktv::store::songLibPath(venue));
  // With only the manager database there, init still throws and does not create the library beside
  // it.
  EXPECT_THROW(ktv::venue::initVenue(venue), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(ktv::store::songLibPath(venue)));

  ktv::store::Dataset ds(ktv::store::Connection::open(ktv::store::managerPath(venue)));
  ds.setQuery(ktv::store::queries::requestQueue());
  ds.open();
  EXPECT_EQ(ds.asString("number"), "1001");  // the existing data is untouched

  EXPECT_NE(runVenue("").first, 0);  // no command: usage, failure status
}

}  // namespace
