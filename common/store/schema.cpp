// The venue's files and the schema of both databases.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/store/store.h"

namespace ktv::store {

namespace {

// The parts are joined with exactly one '/': an empty start gives rel alone, and both ktv and ktv/
// give ktv/sysdata/song_hm.db.
std::string below(const std::string& start, const std::string& rel) {
  if (start.empty()) return rel;
  return start.back() == '/' ? start + rel : start + "/" + rel;
}

// Text columns compare without regard to letter case; declared sizes are documentation only:
// longer values are stored whole.
constexpr const char* kSongLibSchema = R"sql(
CREATE TABLE song_lib (
  song_n       INTEGER,
  dest_d       VARCHAR(2)  COLLATE NOCASE,
  d_path       VARCHAR(50) COLLATE NOCASE,
  s_name       VARCHAR(32) COLLATE NOCASE,
  s_star       VARCHAR(8)  COLLATE NOCASE,
  ok_ch        VARCHAR(1)  COLLATE NOCASE,
  ok_num       VARCHAR(20) COLLATE NOCASE,
  ok_bak       VARCHAR(20) COLLATE NOCASE,
  first_line   VARCHAR(40) COLLATE NOCASE,
  play_channel SMALLINT,
  star_2nd     VARCHAR(20) COLLATE NOCASE,
  s_lang       VARCHAR(4)  COLLATE NOCASE,
  num_word     SMALLINT
);
CREATE UNIQUE INDEX song_lib_song_n ON song_lib (song_n);
CREATE INDEX song_lib_file ON song_lib (d_path, dest_d);
CREATE INDEX song_lib_first_line ON song_lib (first_line);
CREATE INDEX song_lib_s_name ON song_lib (s_name);
)sql";

// AUTOINCREMENT never reuses a deleted row's number, so ID order is insertion order.
constexpr const char* kManagerSchema = R"sql(
CREATE TABLE save_path (
  ID     INTEGER PRIMARY KEY AUTOINCREMENT,
  d_path VARCHAR(50) COLLATE NOCASE
);
CREATE TABLE close_pass_word (
  ID                  INTEGER PRIMARY KEY AUTOINCREMENT,
  closewindows        VARCHAR(50) COLLATE NOCASE,
  open_face_wellcome  VARCHAR(50) COLLATE NOCASE,
  open_face_telephone VARCHAR(50) COLLATE NOCASE,
  open_face_add       VARCHAR(50) COLLATE NOCASE,
  play_option         BOOLEAN,
  vcd_path            VARCHAR(50) COLLATE NOCASE
);
CREATE TABLE song_queue (
  ID        INTEGER PRIMARY KEY AUTOINCREMENT,
  number    VARCHAR(50) COLLATE NOCASE,
  song_name VARCHAR(50) COLLATE NOCASE,
  song_path VARCHAR(50) COLLATE NOCASE
);
)sql";

// Nothing is touched when the path already exists. On any later failure, the half-made file and
// its WAL and SHM files are removed before Error is thrown.
void createDatabase(const std::string& path, const char* schema) {
  // Claim the file atomically: an existing file is never touched.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) throw Error("database file already exists: " + path);
    throw Error("cannot create database file " + path + ": " + std::strerror(err));
  }
  ::close(fd);
  sqlite3* db = nullptr;
  // There is no CREATE flag, so only the file claimed above can be opened.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::string failure;
  if (rc != SQLITE_OK) {
    // db can be set even when the open fails, so its message is preferred, and it is closed below
    // in either case.
    failure = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  } else {
    // WAL mode is set before BEGIN; the schema then commits whole or not at all.
    const std::string sql =
        std::string("PRAGMA journal_mode=WAL; BEGIN;") + schema + "COMMIT;";
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      failure = msg ? msg : "unknown error";
      sqlite3_free(msg);
    }
  }
  sqlite3_close(db);
  if (!failure.empty()) {
    removeDatabase(path);
    throw Error("cannot create database " + path + ": " + failure);
  }
}

}  // namespace

std::string songLibPath(const std::string& startFolder) {
  return below(startFolder, "sysdata/song_hm.db");
}
std::string managerPath(const std::string& startFolder) {
  return below(startFolder, "sysdata/manager.db");
}
std::string songLibBackupPath(const std::string& startFolder) {
  return below(startFolder, "sysdata/song_hm.bak");
}
std::string outputFolder(const std::string& startFolder) { return below(startFolder, "output/"); }

void removeDatabase(const std::string& path) {
  // Removes the database with its WAL and shared-memory files; missing files are ignored because
  // unlink's result is not checked.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

void createSongLib(const std::string& path) { createDatabase(path, kSongLibSchema); }

// For a handle the caller has already opened: on failure the transaction is rolled back, and the
// engine's file name goes into the Error.
void createSongLibTables(sqlite3* db) {
  const std::string sql = std::string("BEGIN;") + kSongLibSchema + "COMMIT;";
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string failure = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    const char* file = sqlite3_db_filename(db, "main");
    throw Error("cannot create the song library's tables in " + std::string(file ? file : "") +
                ": " + failure);
  }
}
void createManager(const std::string& path) { createDatabase(path, kManagerSchema); }

}  // namespace ktv::store

namespace ktv::store {

// Returns empty when every line reads ok. Otherwise it returns the problem lines joined by "; ",
// and no more lines are added once 400 characters are gathered. A step error is reported only when
// no problem line was seen.
std::string quickCheck(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &s, nullptr) != SQLITE_OK) {
    std::string why = sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return "the copy cannot be checked: " + why;
  }
  std::string problems;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    const std::string line = t ? t : "";
    if (line == "ok") continue;
    if (!problems.empty()) problems += "; ";
    if (problems.size() < 400) problems += line;
  }
  if (rc != SQLITE_DONE && problems.empty()) problems = sqlite3_errmsg(db);
  sqlite3_finalize(s);
  return problems.empty() ? std::string() : "the database is damaged: " + problems;
}

void backupDatabase(Connection& from, const std::string& toPath) {
  // The copy is built beside the target under the .part name and renamed over it only after the
  // check passes, so a failure leaves an existing backup in place.
  const std::string tmp = toPath + ".part";
  ::unlink(tmp.c_str());
  sqlite3* dest = nullptr;
  int rc = sqlite3_open_v2(tmp.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string error;
  if (rc == SQLITE_OK) {
    // The 5 s busy timeout and the 20 ms sleeps on BUSY or LOCKED let the copy wait out the
    // source's writers; a step of -1 copies all remaining pages at once.
    sqlite3_busy_timeout(dest, 5000);
    sqlite3_backup* b = sqlite3_backup_init(dest, "main", from.handle(), "main");
    if (!b) {
      error = sqlite3_errmsg(dest);
    } else {
      do {
        rc = sqlite3_backup_step(b, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(20);
      } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
      sqlite3_backup_finish(b);
      if (rc != SQLITE_DONE) error = sqlite3_errmsg(dest);
      // A damaged database copies page by page all the same: the copy is checked before it
      // replaces anything.
      if (error.empty()) error = quickCheck(dest);
    }
  } else {
    error = dest ? sqlite3_errmsg(dest) : sqlite3_errstr(rc);
  }
  // A close failure counts only when nothing failed before it.
  if (sqlite3_close(dest) != SQLITE_OK && error.empty()) error = "cannot close the copy";
  if (error.empty() && ::rename(tmp.c_str(), toPath.c_str()) != 0)
    error = std::strerror(errno);
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    throw Error("cannot copy " + from.path() + " to " + toPath + ": " + error);
  }
}

}  // namespace ktv::store
