// Backup, restore and merge of song libraries through SQLite.
#include "librarian/dialogs/library_copy.h"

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
#include <set>
#include <vector>

#include "common/store/store.h"
#include "common/text/text.h"

namespace ktv::librarian {

namespace {

// The 13 columns of a song record, in table order.
constexpr std::array<const char*, 13> kColumns = {
    "song_n", "dest_d", "d_path", "s_name", "s_star", "ok_ch", "ok_num",
    "ok_bak", "first_line", "play_channel", "star_2nd", "s_lang", "num_word"};

// Yields "song_n, dest_d, ..., num_word" in kColumns order; restoreLibrary uses it for both its
// SELECT and its INSERT, so column positions match between the two.
std::string columnList() {
  std::string s;
  for (const char* c : kColumns) {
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

// The error message names the file, so a failure shows which of the two libraries it came from.
Stmt prepare(sqlite3* db, const std::string& sql, const std::string& path) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    std::string m = std::string(sqlite3_errmsg(db)) + " (" + path + ")";
    sqlite3_finalize(s);
    throw LibraryError(m);
  }
  return Stmt(s);
}

// Compares device and inode, so two spellings of one file, or links to it, match; if either stat
// fails the files count as different.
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
      // The 4-byte buffer holds exactly "%XX" and its terminating NUL.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Opens a song library read-only and checks it. A file with no write-ahead log pending is opened
// as immutable: nothing is locked or created beside it, so it may lie in a read-only folder. A
// library that another program has open (its log holds pages) is read through that log.
Db openSource(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw LibraryError("找不到文件 " + path + " (" + std::strerror(errno) + ")");
  if (!S_ISREG(st.st_mode)) throw LibraryError(path + " 不是歌曲库文件");
  std::string abs = path;
  // A relative path is made absolute with the working directory; if getcwd fails, it stays
  // relative.
  if (abs.empty() || abs[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) abs = text::withSlash(cwd) + path;
  }
  // A non-empty -wal file means committed pages may still sit in the log, and an immutable open
  // would ignore them, so such a file is opened plainly read-only instead.
  const bool logPending = nonEmptyFile(path + "-wal");
  const std::string uri = "file:" + uriPath(abs) + (logPending ? "?mode=ro" : "?mode=ro&immutable=1");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // The handle is wrapped before rc is tested, because sqlite3_open_v2 can return a handle even
  // when it fails, and that handle still has to be closed.
  Db db(raw);
  if (rc != SQLITE_OK)
    throw LibraryError(path + " 不是歌曲库文件 (" + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)) + ")");
  // Waits up to 5000 ms on a lock held by another program before failing.
  sqlite3_busy_timeout(raw, 5000);
  // The columns of song_lib (an unreadable file, or one that is no database, fails here).
  std::set<std::string> have;
  {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(raw, "PRAGMA table_info(song_lib)", -1, &s, nullptr) != SQLITE_OK) {
      std::string m = sqlite3_errmsg(raw);
      sqlite3_finalize(s);
      throw LibraryError(path + " 不是歌曲库文件 (" + m + ")");
    }
    Stmt st2(s);
    int step;
    while ((step = sqlite3_step(s)) == SQLITE_ROW) {
      // Column 1 of table_info is the column name; it is lowered because SQLite names are
      // case-insensitive, so "SONG_N" is accepted.
      std::string name = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      have.insert(name);
    }
    if (step != SQLITE_DONE) throw LibraryError(path + " 不是歌曲库文件 (" + sqlite3_errmsg(raw) + ")");
  }
  // table_info of a table that does not exist returns no rows, so an empty set means there is no
  // song_lib.
  if (have.empty()) throw LibraryError(path + " 不是歌曲库文件 (没有 song_lib 表)");
  for (const char* c : kColumns)
    if (!have.count(c)) throw LibraryError(path + " 不是歌曲库文件 (song_lib 表没有 " + c + " 列)");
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
  // NULL gives nullopt; an integer passes as it is; 80001.0 gives 80001 but 3.5 fails; text " +42
  // " gives 42, blank text gives nullopt, and "12a" fails.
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
      // from_chars rejects a leading '+', so it is skipped here; a '-' is still parsed.
      const char* p = t.data() + (t[0] == '+' ? 1 : 0);
      auto r = std::from_chars(p, t.data() + t.size(), v);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return v;
      break;
    }
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  // Rows are counted from 1 in the message, as the user sees them.
  throw LibraryError(std::string("第 ") + std::to_string(row + 1) + " 首歌曲的 " + what + " \"" +
                     (text ? text : "") + "\" 不是整数");
}

struct SourceSong {
  std::optional<std::int64_t> code;
  // Holds the eleven values of kTextColumns in that order.
  std::array<std::string, 11> texts;  // dest_d ... s_lang, as text
  std::int64_t num_word = 0;
};

// Text columns copied by a merge, in kColumns order between song_n and num_word.
constexpr std::array<const char*, 11> kTextColumns = {
    "dest_d", "d_path", "s_name", "s_star", "ok_ch", "ok_num",
    "ok_bak", "first_line", "play_channel", "star_2nd", "s_lang"};

}  // namespace

// The folder up to and including the last slash is kept, and the name becomes text::file_title of
// the path followed by ".db".
std::string backupTarget(const std::string& chosenPath) {
  const auto slash = chosenPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : chosenPath.substr(0, slash + 1);
  return folder + text::file_title(chosenPath) + ".db";
}

// Copies the library into a temporary file beside the target with SQLite's backup API, switches it
// to a single-file journal, closes it and renames it over the target; every error removes the
// temporary files.
void backupLibrary(const std::string& libraryPath, const std::string& target) {
  if (sameFile(libraryPath, target))
    throw LibraryError("不能把歌曲库备份到它自己 (" + target + ")");
  auto source = store::Connection::open(libraryPath);
  const auto slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  // The temporary file sits in the target's folder, so the rename stays on one filesystem.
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
    // A step of -1 copies every page in one call.
    const int step = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (step != SQLITE_DONE)
      throw LibraryError(std::string(sqlite3_errstr(step)) + " (" + target + ")");
    // Leave the copy as one self-contained file.
    exec(raw, "PRAGMA journal_mode=DELETE", target);
    // The handle is released from Db and closed by hand, so a failing close is reported instead of
    // being ignored.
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
  // After a successful rename the temporary name no longer exists; this only clears any side files
  // left under it.
  removeTemp();
}

void checkSongLibrary(const std::string& path) { openSource(path); }

// Replaces every song row of the library by the source's rows, in source rowid order, inside one
// transaction, and returns how many rows were copied.
int restoreLibrary(const std::string& libraryPath, const std::string& source) {
  Db src = openSource(source);
  auto library = store::Connection::open(libraryPath);
  sqlite3* lib = library->handle();
  // Restoring a library from itself writes nothing and returns its current row count.
  if (sameFile(libraryPath, source)) {
    Stmt count = prepare(lib, "SELECT count(*) FROM song_lib", libraryPath);
    sqlite3_step(count.get());
    return sqlite3_column_int(count.get(), 0);
  }
  const std::string cols = columnList();
  Stmt read = prepare(src.get(), "SELECT " + cols + " FROM song_lib ORDER BY rowid", source);
  store::Transaction tx(*library);
  exec(lib, "DELETE FROM song_lib", libraryPath);
  Stmt insert = prepare(lib, "INSERT INTO song_lib (" + cols + ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                        libraryPath);
  int rows = 0;
  int rc;
  while ((rc = sqlite3_step(read.get())) == SQLITE_ROW) {
    // The insert statement is reset before each row so it can be bound and run again.
    sqlite3_reset(insert.get());
    for (int i = 0; i < static_cast<int>(kColumns.size()); ++i)
      sqlite3_bind_value(insert.get(), i + 1, sqlite3_column_value(read.get(), i));
    if (sqlite3_step(insert.get()) != SQLITE_DONE)
      throw LibraryError(std::string(sqlite3_errmsg(lib)) + " (" + libraryPath + ")");
    ++rows;
  }
  // Anything other than SQLITE_DONE means reading the source failed part-way.
  if (rc != SQLITE_DONE) throw LibraryError(std::string(sqlite3_errmsg(src.get())) + " (" + source + ")");
  tx.commit();
  return rows;
}

// Reads and checks every source song first, then appends them in one transaction, keeping a source
// code that lies outside the library's code range and giving any other song the next code past the
// top. For example, with library codes 1 to 100 and source codes 50, 200 and none, the songs get
// 101, 200 and 201.
MergeResult mergeLibrary(store::Dataset& songs, const std::string& source, MergeProgress* progress) {
  // Read and check every source row before anything is written.
  std::vector<SourceSong> rows;
  {
    Db src = openSource(source);
    std::string sql = "SELECT song_n, num_word";
    for (const char* c : kTextColumns) sql += std::string(", ") + c;
    sql += " FROM song_lib ORDER BY rowid";
    Stmt read = prepare(src.get(), sql, source);
    int rc;
    while ((rc = sqlite3_step(read.get())) == SQLITE_ROW) {
      const int i = static_cast<int>(rows.size());
      SourceSong s;
      s.code = wholeNumber(read.get(), 0, "歌曲代号", i);
      // An empty word count becomes 0.
      s.num_word = wholeNumber(read.get(), 1, "歌名字数", i).value_or(0);
      for (std::size_t c = 0; c < kTextColumns.size(); ++c) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(read.get(), static_cast<int>(c) + 2));
        // A NULL text becomes an empty string; the length comes from column_bytes, so every byte
        // of the value is kept.
        s.texts[c] = t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(read.get(), static_cast<int>(c) + 2))) : std::string();
      }
      rows.push_back(std::move(s));
    }
    if (rc != SQLITE_DONE)
      throw LibraryError(std::string(sqlite3_errmsg(src.get())) + " (" + source + ")");
  }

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
    // An aggregate always returns one row; with no integer codes, min and max are NULL and read as
    // 0, so lo and hi both start at 0.
    if (sqlite3_step(range.get()) == SQLITE_ROW) {
      result.lo = sqlite3_column_int64(range.get(), 0);
      result.hi = sqlite3_column_int64(range.get(), 1);
      // If the library has songs without a code, lo drops to 0, so incoming codes from 0 up to hi
      // are renumbered as well; for example, lowest code 5 gives a range of 0 to hi.
      if (sqlite3_column_int(range.get(), 2) && result.lo > 0) result.lo = 0;
    }
  }
  std::int64_t& lo = result.lo;
  std::int64_t& hi = result.hi;
  if (progress) {
    progress->setMaximum(static_cast<int>(rows.size()));
    progress->setPosition(0);
  }
  try {
    store::Transaction tx(con);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const SourceSong& s = rows[i];
      std::int64_t code;
      // A source code inside the range could repeat one already taken, so it is replaced; a code
      // kept from outside widens the range for the songs after it.
      if (!s.code || (lo <= *s.code && *s.code <= hi)) {
        code = ++hi;
      } else {
        code = *s.code;
        if (code < lo) lo = code;
        if (code > hi) hi = code;
      }
      songs.append();
      songs.setInt("song_n", code);
      for (std::size_t c = 0; c < kTextColumns.size(); ++c) songs.setString(kTextColumns[c], s.texts[c]);
      songs.setInt("num_word", s.num_word);
      songs.post();
      // Progress is reported on rows 0, 256, 512 and so on, and once more at the end.
      if (progress && (i & 255) == 0) progress->setPosition(static_cast<int>(i));
    }
    tx.commit();
  } catch (...) {
    // Nothing was kept: the query shows the library as it is again.
    if (songs.editing()) songs.cancel();
    // The query is reopened so that it shows the library without the rows that were being
    // appended.
    songs.close();
    try {
      songs.open();
    } catch (...) {
    }
    throw;
  }
  if (progress) progress->setPosition(static_cast<int>(rows.size()));
  result.rows = static_cast<int>(rows.size());
  // After a merge the songs are shown sorted by code, starting from the first.
  songs.sort("song_n");
  songs.first();
  return result;
}

}  // namespace ktv::librarian
