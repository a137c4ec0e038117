// Backup, restore and merge of song libraries through SQLite.
#include "common/libops/library_copy.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/store/song_library.h"
#include "common/store/store.h"
#include "common/text/text.h"

namespace ktv::libops {

namespace {

std::string columnList() {
  std::string s;
  for (const char* c : store::kSongColumns) {
    if (!s.empty()) s += ", ";
    s += c;
  }
  return s;
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

Stmt prepare(sqlite3* db, const std::string& sql, const std::string& path) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    std::string m = std::string(sqlite3_errmsg(db)) + " (" + path + ")";
    sqlite3_finalize(s);
    throw LibraryError(m);
  }
  return Stmt(s);
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool nonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// A path as an SQLite URI path: everything but plain characters percent-encoded.
std::string uriPath(const std::string& path) {
  std::string out;
  char hex[4];
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Opens a song library read-only and checks it. A file with no write-ahead log pending is opened
// as immutable: nothing is locked or created beside it, so it may lie in a read-only folder. A
// library that another program has open (its log holds pages) is read through that log.
std::string sourceUri(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) abs = text::withSlash(cwd) + path;
  }
  const bool logPending = nonEmptyFile(path + "-wal");
  return "file:" + uriPath(abs) + (logPending ? "?mode=ro" : "?mode=ro&immutable=1");
}

Db openSource(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw LibraryError("找不到文件 " + path + " (" + std::strerror(errno) + ")");
  if (!S_ISREG(st.st_mode)) throw LibraryError(path + " 不是歌曲库文件");
  const std::string uri = sourceUri(path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK)
    throw LibraryError(path + " 不是歌曲库文件 (" + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)) + ")");
  sqlite3_busy_timeout(raw, 5000);
  // The columns of song_lib (an unreadable file, or one that is no database, fails here).
  const store::SongLibCheck check = store::checkSongLib(raw);
  switch (check.result) {
    case store::SongLibCheck::kOk:
      break;
    case store::SongLibCheck::kUnreadable:
      throw LibraryError(path + " 不是歌曲库文件 (" + check.detail + ")");
    case store::SongLibCheck::kNoTable:
      throw LibraryError(path + " 不是歌曲库文件 (没有 song_lib 表)");
    case store::SongLibCheck::kMissingColumn:
      throw LibraryError(path + " 不是歌曲库文件 (song_lib 表没有 " + check.detail + " 列)");
  }
  return db;
}

void exec(sqlite3* db, const char* sql, const std::string& path) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = std::string(msg ? msg : sqlite3_errmsg(db)) + " (" + path + ")";
    sqlite3_free(msg);
    throw LibraryError(m);
  }
}

// A whole number in a source value: nullopt for NULL or blank text (an empty code).
std::optional<std::int64_t> wholeNumber(sqlite3_stmt* s, int col, const char* what,
                                        int row) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return sqlite3_column_int64(s, col);
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(s, col);
      if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
      break;
    }
    default: {
      std::string t(reinterpret_cast<const char*>(sqlite3_column_text(s, col)),
                    static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
      const auto b = t.find_first_not_of(" \t");
      if (b == std::string::npos) return std::nullopt;
      t = t.substr(b, t.find_last_not_of(" \t") - b + 1);
      std::int64_t v = 0;
      const char* p = t.data() + (t[0] == '+' ? 1 : 0);
      auto r = std::from_chars(p, t.data() + t.size(), v);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return v;
      break;
    }
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  throw LibraryError(std::string("第 ") + std::to_string(row + 1) + " 首歌曲的 " + what + " \"" +
                     (text ? text : "") + "\" 不是整数");
}

// Text columns copied by a merge.
constexpr std::array<const char*, 10> kTextColumns = {
    "dest_d", "d_path", "s_name", "s_star", "ok_ch", "ok_num",
    "ok_bak", "first_line", "star_2nd", "s_lang"};

}  // namespace

std::string backupTarget(const std::string& chosenPath) {
  const auto slash = chosenPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : chosenPath.substr(0, slash + 1);
  return folder + text::file_title(chosenPath) + ".db";
}

void backupLibrary(const std::string& libraryPath, const std::string& target) {
  if (sameFile(libraryPath, target))
    throw LibraryError("不能把歌曲库备份到它自己 (" + target + ")");
  auto source = store::Connection::open(libraryPath);
  const auto slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string temp = folder + ".ktv-backup-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw LibraryError("不能写入 " + target + " (" + std::strerror(errno) + ")");
  ::close(fd);
  auto removeTemp = [&] {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((temp + suffix).c_str());
  };
  try {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(temp.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Db dest(raw);
    if (rc != SQLITE_OK) throw LibraryError("不能写入 " + target + " (" + sqlite3_errstr(rc) + ")");
    sqlite3_backup* b = sqlite3_backup_init(raw, "main", source->handle(), "main");
    if (!b) throw LibraryError(std::string(sqlite3_errmsg(raw)) + " (" + target + ")");
    const int step = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (step != SQLITE_DONE)
      throw LibraryError(std::string(sqlite3_errstr(step)) + " (" + target + ")");
    // Leave the copy as one self-contained file.
    exec(raw, "PRAGMA journal_mode=DELETE", target);
    if (sqlite3_close(dest.release()) != SQLITE_OK)
      throw LibraryError("不能写入 " + target);
    if (::rename(temp.c_str(), target.c_str()) != 0)
      throw LibraryError("不能写入 " + target + " (" + std::strerror(errno) + ")");
    // An old copy's journal files would be taken for the new file's.
    ::unlink((target + "-wal").c_str());
    ::unlink((target + "-shm").c_str());
  } catch (...) {
    removeTemp();
    throw;
  }
  removeTemp();
}

void checkSongLibrary(const std::string& path) { openSource(path); }

int restoreLibrary(const std::string& libraryPath, const std::string& source) {
  openSource(source);  // the check; closed again at once
  auto library = store::Connection::open(libraryPath);
  if (sameFile(libraryPath, source)) {
    Stmt count = prepare(library->handle(), "SELECT count(*) FROM song_lib", libraryPath);
    sqlite3_step(count.get());
    return sqlite3_column_int(count.get(), 0);
  }
  library->close();
  // The library on a connection that may attach the source read-only; the rows are replaced in
  // one transaction, inside the engine.
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(libraryPath.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                                 nullptr);
  Db lib(raw);
  if (rc != SQLITE_OK)
    throw LibraryError("cannot open " + libraryPath + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(raw, 5000);
  {
    Stmt attach = prepare(raw, "ATTACH DATABASE ? AS source", libraryPath);
    const std::string uri = sourceUri(source);
    sqlite3_bind_text(attach.get(), 1, uri.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(attach.get()) != SQLITE_DONE)
      throw LibraryError(std::string(sqlite3_errmsg(raw)) + " (" + source + ")");
  }
  const std::string cols = columnList();
  exec(raw, "BEGIN IMMEDIATE", libraryPath);
  int rows = 0;
  try {
    exec(raw, "DELETE FROM main.song_lib", libraryPath);
    const std::string copy = "INSERT INTO main.song_lib (" + cols + ") SELECT " + cols +
                             " FROM source.song_lib ORDER BY rowid";
    exec(raw, copy.c_str(), libraryPath);
    rows = sqlite3_changes(raw);
    exec(raw, "COMMIT", libraryPath);
  } catch (...) {
    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  sqlite3_exec(raw, "DETACH DATABASE source", nullptr, nullptr, nullptr);
  return rows;
}

MergeResult mergeLibrary(store::Dataset& songs, const std::string& source, MergeProgress* progress) {
  // Check every source row before anything is written; the rows are then read a second time
  // while they are appended.
  Db src = openSource(source);
  std::string sql = "SELECT song_n, num_word, play_channel";
  int count = 0;
  {
    Stmt check = prepare(src.get(), sql + " FROM song_lib", source);
    int rc;
    while ((rc = sqlite3_step(check.get())) == SQLITE_ROW) {
      wholeNumber(check.get(), 0, "歌曲代号", count);
      wholeNumber(check.get(), 1, "歌名字数", count);
      wholeNumber(check.get(), 2, "播放声道", count);
      ++count;
    }
    if (rc != SQLITE_DONE)
      throw LibraryError(std::string(sqlite3_errmsg(src.get())) + " (" + source + ")");
  }
  for (const char* c : kTextColumns) sql += std::string(", ") + c;
  Stmt read = prepare(src.get(), sql + " FROM song_lib ORDER BY rowid", source);

  if (!songs.active()) songs.open();
  store::Connection& con = *songs.connection();
  MergeResult result;
  {
    // The codes the whole library holds (a search in force narrows the query, not the codes).
    Stmt range = prepare(con.handle(),
                         "SELECT min(song_n), max(song_n), "
                         "EXISTS(SELECT 1 FROM song_lib WHERE song_n IS NULL OR song_n = '') "
                         "FROM song_lib WHERE typeof(song_n) = 'integer'",
                         con.path());
    if (sqlite3_step(range.get()) == SQLITE_ROW) {
      result.lo = sqlite3_column_int64(range.get(), 0);
      result.hi = sqlite3_column_int64(range.get(), 1);
      if (sqlite3_column_int(range.get(), 2) && result.lo > 0) result.lo = 0;
    }
  }
  std::int64_t& lo = result.lo;
  std::int64_t& hi = result.hi;
  if (progress) {
    progress->setMaximum(count);
    progress->setPosition(0);
  }
  {
    // One transaction: an error undoes the whole merge.
    std::string insertSql = "INSERT INTO song_lib (song_n, num_word, play_channel";
    for (const char* c : kTextColumns) insertSql += std::string(", ") + c;
    insertSql += ") VALUES (?, ?, ?";
    for (std::size_t c = 0; c < kTextColumns.size(); ++c) insertSql += ", ?";
    insertSql += ")";
    store::Transaction tx(con);
    Stmt insert = prepare(con.handle(), insertSql, con.path());
    sqlite3_stmt* st = insert.get();
    sqlite3_stmt* row = read.get();
    int i = 0;
    int rc;
    while ((rc = sqlite3_step(row)) == SQLITE_ROW) {
      const std::optional<std::int64_t> merged = wholeNumber(row, 0, "歌曲代号", i);
      std::int64_t code;
      if (!merged || (lo <= *merged && *merged <= hi)) {
        code = ++hi;
      } else {
        code = *merged;
        if (code < lo) lo = code;
        if (code > hi) hi = code;
      }
      sqlite3_reset(st);
      sqlite3_bind_int64(st, 1, code);
      sqlite3_bind_int64(st, 2, wholeNumber(row, 1, "歌名字数", i).value_or(0));
      if (const auto channel = wholeNumber(row, 2, "播放声道", i))
        sqlite3_bind_int64(st, 3, *channel);
      else
        sqlite3_bind_null(st, 3);
      for (int c = 0; c < static_cast<int>(kTextColumns.size()); ++c) {
        // Copied as text: an empty (NULL) value becomes empty text.
        const auto* t = sqlite3_column_text(row, c + 3);
        sqlite3_bind_text64(st, c + 4, t ? reinterpret_cast<const char*>(t) : "",
                            static_cast<sqlite3_uint64>(sqlite3_column_bytes(row, c + 3)),
                            SQLITE_STATIC, SQLITE_UTF8);
      }
      if (sqlite3_step(st) != SQLITE_DONE)
        throw LibraryError(std::string(sqlite3_errmsg(con.handle())) + " (" + con.path() + ")");
      if (progress && (i & 1023) == 0) progress->setPosition(i);
      ++i;
    }
    if (rc != SQLITE_DONE)
      throw LibraryError(std::string(sqlite3_errmsg(src.get())) + " (" + source + ")");
    insert.reset();
    tx.commit();
  }
  // The query shows the library with the new rows, sorted by code.
  songs.close();
  songs.open();
  if (progress) progress->setPosition(count);
  result.rows = count;
  songs.sort("song_n");
  songs.first();
  return result;
}

}  // namespace ktv::libops
