#include "common/store/song_library.h"

#include <sqlite3.h>

#include <set>

namespace ktv::store {

SongLibCheck checkSongLib(sqlite3* db) {
  std::set<std::string> have;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA table_info(song_lib)", -1, &s, nullptr) != SQLITE_OK) {
    std::string why = sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return {SongLibCheck::kUnreadable, why};
  }
  int step;
  while ((step = sqlite3_step(s)) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    have.insert(name);
  }
  const std::string why = step == SQLITE_DONE ? std::string() : sqlite3_errmsg(db);
  sqlite3_finalize(s);
  if (step != SQLITE_DONE) return {SongLibCheck::kUnreadable, why};
  if (have.empty()) return {SongLibCheck::kNoTable, {}};
  for (const char* c : kSongColumns)
    if (!have.count(c)) return {SongLibCheck::kMissingColumn, c};
  return {};
}

}  // namespace ktv::store
