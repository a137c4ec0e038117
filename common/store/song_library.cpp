/*
 * Decides whether a SQLite file is a song library by reading song_lib's column list, and answers
 * whether the library already lists a song file. checkSongLib is the core check: checkSongLibFile
 * runs it on a read-only handle, and openSongLibrary runs it on a read-write handle that it closes
 * again before Connection::open, refusing a file that fails. SongFileLookup prepares one lookup
 * statement in its constructor, making the (d_path, dest_d) index first on a file, and reuses that
 * statement for every single listed() call. The batch listed() calls the single lookup for each
 * file on a file, and on a server sends the paths as arrays of up to 2000 per round trip.
 */
#include "common/store/song_library.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "common/store/backend.h"
#include "common/store/store.h"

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
    // Column 1 of table_info is the column's name; it is lower-cased in ASCII only, so "Song_N"
    // matches "song_n".
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    have.insert(name);
  }
  const std::string why = step == SQLITE_DONE ? std::string() : sqlite3_errmsg(db);
  sqlite3_finalize(s);
  if (step != SQLITE_DONE) return {SongLibCheck::kUnreadable, why};
  // A missing table gives table_info no rows, so an empty set means there is no song_lib.
  if (have.empty()) return {SongLibCheck::kNoTable, {}};
  // Columns are tried in kSongColumns order, so detail names the first one missing in table order;
  // extra columns are allowed.
  for (const char* c : kSongColumns)
    if (!have.count(c)) return {SongLibCheck::kMissingColumn, c};
  return {};
}

SongLibCheck checkSongLibFile(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // When a handle came back, its message explains the failure; sqlite3_close also accepts a null
    // handle.
    const std::string why = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return {SongLibCheck::kUnreadable, why};
  }
  const SongLibCheck check = checkSongLib(db);
  sqlite3_close(db);
  return check;
}

std::shared_ptr<Connection> openSongLibrary(const std::string& path) {
  {
    // Read-write but nothing is written: reading the schema leaves a foreign file as it is.
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    std::string why;
    SongLibCheck check;
    if (rc != SQLITE_OK) {
      why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    } else {
      // Another connection's lock is waited on for up to 5 seconds instead of failing at once as
      // busy.
      sqlite3_busy_timeout(db, 5000);
      check = checkSongLib(db);
    }
    sqlite3_close(db);
    // The check result counts only when the open succeeded; after a failed open, check stays kOk.
    if (rc == SQLITE_OK) {
      switch (check.result) {
        case SongLibCheck::kOk: break;
        case SongLibCheck::kUnreadable: why = check.detail; break;
        case SongLibCheck::kNoTable: why = "no table song_lib"; break;
        case SongLibCheck::kMissingColumn: why = "song_lib has no column " + check.detail; break;
      }
    }
    // A missing file or a folder is reported by the connection, with its own words.
    if (!why.empty() && rc == SQLITE_OK) throw Error("not a song library: " + path + " (" + why + ")");
  }
  return Connection::open(path);
}

SongFileLookup::SongFileLookup(Connection& library) : library_(library) {
  const char* sql = nullptr;
  if (library.kind() == StoreKind::File) {
    const std::string why = library.backend().exec(
        "CREATE INDEX IF NOT EXISTS song_lib_file ON song_lib (d_path, dest_d)");
    if (!why.empty()) throw Error(why + " (" + library.path() + ")");
    // The index (letter case ignored, as the column compares) narrows; the exact bytes decide.
    sql = "SELECT 1 FROM song_lib WHERE d_path = ?1 AND dest_d = ?2 "
          "AND d_path = ?1 COLLATE BINARY LIMIT 1";
  } else {
    // The server's text compares byte for byte; its schema made the index.
    sql = "SELECT 1 FROM song_lib WHERE d_path = ?1 AND dest_d = ?2 LIMIT 1";
  }
  std::string error;
  // The cursor lives as long as the lookup; both listed() overloads reuse it.
  stmt_ = library.backend().prepare(sql, error, true);
  if (!stmt_) throw Error(error + " (" + library.path() + ")");
}

SongFileLookup::~SongFileLookup() = default;

bool SongFileLookup::listed(const std::string& storageNumber, const std::string& path) {
  // The reset before binding clears an earlier run, and the reset after stepping frees the
  // statement between calls. ?1 is the path and ?2 the storage number.
  stmt_->reset();
  stmt_->bindText(1, path);
  stmt_->bindText(2, storageNumber);
  const detail::StepResult rc = stmt_->step();
  stmt_->reset();
  if (rc == detail::StepResult::Row) return true;
  if (rc == detail::StepResult::Failed) throw Error(stmt_->error() + " (" + library_.path() + ")");
  return false;
}

std::vector<bool> SongFileLookup::listed(
    const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<bool> out;
  out.reserve(files.size());
  if (library_.kind() == StoreKind::File) {  // a lookup in the file costs no round trip
    for (const auto& [storage, path] : files) out.push_back(listed(storage, path));
    return out;
  }
  // The pairs the library holds among a run of files, then each file's answer. The paths go as
  // one array value, so the server looks each up in the path index.
  constexpr std::size_t kRun = 2000;
  std::set<std::pair<std::string, std::string>> found;
  std::string error;
  auto q = library_.backend().prepare(
      "SELECT dest_d, d_path FROM song_lib WHERE d_path = ANY (?::text[])", error, true);
  if (!q) throw Error(error + " (" + library_.path() + ")");
  for (std::size_t from = 0; from < files.size(); from += kRun) {
    const std::size_t n = std::min(kRun, files.size() - from);
    // Builds a PostgreSQL array literal: each path is double-quoted, with '"' and '\' escaped by a
    // backslash, so commas and braces inside a path stay in one element.
    std::string paths = "{";
    for (std::size_t i = from; i < from + n; ++i) {
      if (i > from) paths += ',';
      paths += '"';
      for (const char c : files[i].second) {
        if (c == '"' || c == '\\') paths += '\\';
        paths += c;
      }
      paths += '"';
    }
    paths += '}';
    q->reset();
    q->bindText(1, paths);
    detail::StepResult rc;
    while ((rc = q->step()) == detail::StepResult::Row)
      found.emplace(std::string(q->textAt(0)), std::string(q->textAt(1)));
    if (rc == detail::StepResult::Failed) throw Error(q->error() + " (" + library_.path() + ")");
  }
  for (const auto& file : files) out.push_back(found.count(file) > 0);
  return out;
}

}  // namespace ktv::store
