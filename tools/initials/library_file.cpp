#include "tools/initials/library_file.h"

#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <set>

namespace ktv::initials {

namespace {

// The columns of a song record.
constexpr const char* kSongColumns[] = {
    "song_n", "dest_d",     "d_path",       "s_name",   "s_star", "ok_ch",   "ok_num",
    "ok_bak", "first_line", "play_channel", "star_2nd", "s_lang", "num_word"};

store::Error notALibrary(const std::string& path, const std::string& why) {
  return store::Error("不是歌库文件 (" + why + "): " + path);
}

// Every SQLite database starts with this header. Checked before the engine opens the file, so
// that a file of another kind (even an empty one) is never turned into a database.
bool hasDatabaseHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[16] = {};
  if (!in.read(header, sizeof header)) return false;
  return std::memcmp(header, "SQLite format 3", 16) == 0;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Looks at the file read-only (a store connection would switch its journal mode, a write) and
// refuses it unless song_lib is there with every song column.
void checkSongLibrary(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    const std::string why = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    throw notALibrary(path, why);
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM song_lib LIMIT 0", -1, &st, nullptr) != SQLITE_OK) {
    const std::string why = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw notALibrary(path, why);
  }
  std::set<std::string> have;
  for (int i = 0; i < sqlite3_column_count(st); ++i) have.insert(lower(sqlite3_column_name(st, i)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  for (const char* wanted : kSongColumns)
    if (!have.count(wanted)) throw notALibrary(path, std::string("song_lib has no column ") + wanted);
}

}  // namespace

std::string default_library(const std::string& startFolder) {
  return store::songLibPath(startFolder);
}

std::unique_ptr<store::Dataset> open_song_table(const std::string& path) {
  if (!std::ifstream(path, std::ios::binary)) throw store::Error("cannot open library file: " + path);
  if (!hasDatabaseHeader(path)) throw notALibrary(path, "not a database file");
  checkSongLibrary(path);
  auto table = std::make_unique<store::Dataset>(store::Connection::open(path));
  table->setQuery(store::queries::allSongs());
  table->open();
  return table;
}

}  // namespace ktv::initials
