/*
 * Gives the fixture its song query, opened once and then shared, and the free helpers the
 * librarian tests use to read a library or database file back, build song libraries, run SQL and
 * list folders. Each helper opens its own connection on the file, so it reads what is in the file
 * and not what the window's query holds. makeLibrary closes its store connection and reopens the
 * file with plain SQLite to set the journal mode as its last step.
 */
#include "tests/libops/libops_fixture.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace ktv::test {

store::Dataset& LibopsTest::songs() {
  // Created on the first call only; later calls return the same open dataset, so its position and
  // edits carry over within one test.
  if (!songs_) {
    con_ = store::Connection::open(lib());
    songs_ = std::make_unique<store::Dataset>(con_);
    songs_->setQuery(store::queries::allSongs());
    songs_->open();
  }
  return *songs_;
}

std::vector<std::optional<std::int64_t>> codesIn(const std::string& libPath) {
  auto con = store::Connection::open(libPath);
  store::Dataset ds(con);
  ds.setQuery(store::queries::allSongs());
  ds.open();
  std::vector<std::optional<std::int64_t>> out;
  for (int i = 0, n = ds.recordCount(); i < n; ++i) {
    // isNull is checked first, so a NULL code comes back as nullopt and not as a number.
    if (ds.isNull("song_n"))
      out.push_back(std::nullopt);
    else
      out.push_back(ds.asInt("song_n"));
    // The loop runs recordCount times from the record the dataset is on after open, stepping with
    // next.
    ds.next();
  }
  return out;
}

int rowsIn(const std::string& dbPath, const std::string& table) {
  auto con = store::Connection::open(dbPath);
  store::Dataset ds(con);
  ds.setQuery(store::Query{table, "", {}});
  ds.open();
  return ds.recordCount();
}

void makeLibrary(const std::string& path, const std::vector<std::optional<std::int64_t>>& codes) {
  store::createSongLib(path);
  auto con = store::Connection::open(path);
  // As a library made before codes were guarded: repeated codes allowed.
  if (sqlite3_exec(con->handle(),
                   "DROP INDEX song_lib_song_n; CREATE INDEX song_lib_song_n ON song_lib (song_n);",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(con->handle()));
  store::Transaction tx(*con);
  store::Dataset ds(con);
  ds.setQuery(store::Query{"song_lib", "0", {}});
  ds.open();
  int i = 0;
  for (const auto& code : codes) {
    ds.append();
    // A nullopt code leaves song_n unset, giving a row with a NULL code; titles run "歌0", "歌1" and
    // so on with i.
    if (code) ds.setInt("song_n", *code);
    ds.setString("dest_d", "1");
    ds.setString("s_name", "歌" + std::to_string(i));
    ds.setString("s_star", "歌星");
    ds.setString("ok_num", "0");
    ds.setInt("num_word", 2);
    ds.setInt("play_channel", 1);
    ds.post();
    ++i;
  }
  tx.commit();
  // The store connection is closed before the plain SQLite handle below opens the same file.
  con->close();
  // Leave a plain file behind, as a copy carried from elsewhere would be.
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void execSql(const std::string& dbPath, const std::string& sql) {
  auto con = store::Connection::open(dbPath);
  char* msg = nullptr;
  if (sqlite3_exec(con->handle(), sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    // sqlite3_exec allocates the message, so it is copied before sqlite3_free; "?" stands in when
    // none was given.
    std::string m = msg ? msg : "?";
    sqlite3_free(msg);
    throw std::runtime_error(m);
  }
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  // directory_iterator gives no set order and does not enter sub-folders, hence the sort over bare
  // file names.
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ktv::test
