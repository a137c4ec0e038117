// Backup, restore and merge of song libraries. The backup file is always an SQLite library file,
// read and written here through SQLite; the library itself is a file or a server's.
#include "common/libops/library_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <variant>
#include <vector>

#include "common/store/bulk.h"
#include "common/store/loudness_table.h"
#include "common/store/song_codes.h"
#include "common/store/song_library.h"
#include "common/store/statement.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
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

// Whether some process (this one included) has the file open: open files are listed below /proc,
// and SQLite's locks show on the file and on its shared-memory index (a program of another user,
// whose open files cannot be listed, holds those while its connection is open).
bool heldOpen(const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return false;
  const auto locked = [](const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;  // the whole file, SQLite's lock bytes included
    const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held;
  };
  // Open files first: closing a descriptor of a file drops every lock this process holds on it,
  // so the lock probe below only runs when this process does not hold the file.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return locked(path) || locked(path + "-shm");
  while (const dirent* p = ::readdir(proc.get())) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd/";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fds.c_str()), ::closedir);
    if (!dir) continue;  // another user's process, or gone
    while (const dirent* f = ::readdir(dir.get())) {
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      if (::stat((fds + f->d_name).c_str(), &st) == 0 && st.st_dev == target.st_dev &&
          st.st_ino == target.st_ino)
        return true;
    }
  }
  return locked(path) || locked(path + "-shm");
}

// A new file beside `target` for the copy, made with the usual mode (0666 less the umask).
std::string createTempBeside(const std::string& target) {
  const auto slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = folder + ".ktv-backup-" + std::to_string(::getpid()) + "-" +
                             std::to_string(random() % 1000000000);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) throw LibraryError("不能写入 " + target + " (" + std::strerror(errno) + ")");
  }
  throw LibraryError("不能写入 " + target + " (no free temporary name)");
}

// One offending row of a library: "第 3 首（歌曲代号 "abc"，歌名《x》）：...".
std::string rowLabel(int row, sqlite3_stmt* s, int codeCol, int titleCol) {
  const auto* code = reinterpret_cast<const char*>(sqlite3_column_text(s, codeCol));
  const auto* title = reinterpret_cast<const char*>(sqlite3_column_text(s, titleCol));
  std::string label = "第 " + std::to_string(row + 1) + " 首（歌曲代号 \"" + (code ? code : "") + "\"";
  if (title && *title) label += "，歌名《" + std::string(title) + "》";
  return label + "）";
}

// What is wrong with a row's code and album, or "".
std::string badValues(sqlite3_stmt* s, int codeCol, int albumCol) {
  std::string why;
  const int type = sqlite3_column_type(s, codeCol);
  const auto* codeText = reinterpret_cast<const char*>(sqlite3_column_text(s, codeCol));
  std::optional<std::int64_t> code;
  if (type == SQLITE_INTEGER) {
    code = sqlite3_column_int64(s, codeCol);
  } else if (type == SQLITE_FLOAT) {
    const double d = sqlite3_column_double(s, codeCol);
    if (d >= -9e18 && d <= 9e18 && d == static_cast<double>(static_cast<std::int64_t>(d)))
      code = static_cast<std::int64_t>(d);
  } else if (type != SQLITE_NULL) {
    code = store::parseWholeNumber(codeText ? codeText : "");
  }
  const bool empty = type == SQLITE_NULL ||
                     (type == SQLITE_TEXT && std::string(codeText ? codeText : "")
                                                     .find_first_not_of(" \t") == std::string::npos);
  if (empty)
    why = "歌曲代号为空";
  else if (!code)
    why = "歌曲代号不是整数";
  else if (!store::isSongCode(*code))
    why = "歌曲代号不在 1 到 " + std::to_string(store::kLastSongCode) + " 之间";
  if (sqlite3_column_type(s, albumCol) != SQLITE_NULL && sqlite3_column_type(s, albumCol) != SQLITE_INTEGER) {
    const auto* album = reinterpret_cast<const char*>(sqlite3_column_text(s, albumCol));
    if (!store::parseWholeNumber(album ? album : "")) {
      if (!why.empty()) why += "，";
      why += "唱片集 \"" + std::string(album ? album : "") + "\" 不是整数";
    }
  }
  return why;
}

// Reads every row of the source's song_lib and refuses the library when codes or albums are
// values the stage or the song menus cannot use, naming the first few rows.
void checkValues(sqlite3* db, const std::string& path) {
  Stmt s = prepare(db, "SELECT song_n, ok_num, s_name FROM song_lib ORDER BY rowid", path);
  std::vector<std::string> bad;
  int badRows = 0;
  int row = 0;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const std::string why = badValues(s.get(), 0, 1);
    if (!why.empty()) {
      ++badRows;
      if (bad.size() < 5) bad.push_back(rowLabel(row, s.get(), 0, 2) + "：" + why);
    }
    ++row;
  }
  if (rc != SQLITE_DONE) throw LibraryError(std::string(sqlite3_errmsg(db)) + " (" + path + ")");
  if (bad.empty()) return;
  std::string m = path + " 中有 " + std::to_string(badRows) + " 首歌曲的值不能用：";
  for (const std::string& b : bad) m += "\n" + b;
  if (badRows > static_cast<int>(bad.size())) m += "\n……";
  throw LibraryError(m);
}

// The song columns as names, in table order.
std::vector<std::string> songColumns() {
  return std::vector<std::string>(store::kSongColumns.begin(), store::kSongColumns.end());
}

// A source value as it is stored: NULL, a whole number, or text.
store::Value textValue(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) == SQLITE_NULL) return store::Value{};
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return store::Value{std::string(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)))};
}
store::Value numberValue(std::optional<std::int64_t> v) {
  return v ? store::Value{*v} : store::Value{};
}

// Refuses a source whose codes repeat: a server library's codes are unique by its schema, which
// no restore changes.
void refuseRepeatedCodes(sqlite3* db, const std::string& path) {
  Stmt s = prepare(db, "SELECT song_n FROM song_lib", path);
  std::map<std::int64_t, int> seen;
  int row = 0;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    if (const auto code = wholeNumber(s.get(), 0, "歌曲代号", row)) ++seen[*code];
    ++row;
  }
  if (rc != SQLITE_DONE) throw LibraryError(std::string(sqlite3_errmsg(db)) + " (" + path + ")");
  std::vector<store::RepeatedCode> repeated;
  for (const auto& [code, n] : seen)
    if (n > 1) repeated.push_back({code, n});
  if (!repeated.empty())
    throw LibraryError(path + "：" + store::repeatedCodesMessage(repeated) +
                       "\n服务器上的歌曲库不能有重复的歌曲代号，请先改正这些代号");
}

// Refuses a backup target before anything is written (see backupLibrary).
void checkBackupTarget(const std::string& libraryPath, const std::string& target,
                       const std::vector<std::string>& venueFiles) {
  const auto slash = target.rfind('/');
  if (target.empty() || target.back() == '/' || target.substr(slash == std::string::npos ? 0 : slash + 1) == ".db")
    throw LibraryError("没有给出备份文件名 (" + target + ")");
  if (!libraryPath.empty() && sameFile(libraryPath, target))
    throw LibraryError("不能把歌曲库备份到它自己 (" + target + ")");
  for (const std::string& venueFile : venueFiles)
    if (sameFile(venueFile, target))
      throw LibraryError(target + " 是场所数据库（设置、存盘位置和点歌记录），不能用备份覆盖");
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 || ::stat(target.c_str(), &st) == 0) {
    struct stat real {};
    if (::stat(target.c_str(), &real) != 0 || !S_ISREG(real.st_mode))
      throw LibraryError(target + " 不是普通文件，不能用备份覆盖");
    if (heldOpen(target)) throw LibraryError(target + " 正被程序打开使用，不能用备份覆盖");
    try {
      checkSongLibrary(target);
    } catch (const LibraryError&) {
      throw LibraryError(target + " 已经存在，但不是歌曲库，不能用备份覆盖");
    }
  }
}

// Writes the copy into `temp` (an empty file) through fill(db), checks it and renames it over
// target; the temporary file is removed whatever happens.
void writeCopy(const std::string& temp, const std::string& target, const std::string& libraryName,
               const std::function<void(sqlite3*)>& fill) {
  auto removeTemp = [&] {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((temp + suffix).c_str());
  };
  try {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(temp.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Db dest(raw);
    if (rc != SQLITE_OK) throw LibraryError("不能写入 " + target + " (" + sqlite3_errstr(rc) + ")");
    fill(raw);
    // A damaged library copies all the same: the copy is checked before it replaces anything.
    const std::string damage = store::quickCheck(raw);
    if (!damage.empty()) throw LibraryError(libraryName + ": " + damage);
    // Leave the copy as one self-contained file.
    exec(raw, "PRAGMA journal_mode=DELETE", target);
    if (sqlite3_close(dest.release()) != SQLITE_OK)
      throw LibraryError("不能写入 " + target);
    if (::rename(temp.c_str(), target.c_str()) != 0)
      throw LibraryError("不能写入 " + target + " (" + std::strerror(errno) + ")");
    // An old copy's journal files would be taken for the new file's (nobody holds it open).
    ::unlink((target + "-wal").c_str());
    ::unlink((target + "-shm").c_str());
  } catch (...) {
    removeTemp();
    throw;
  }
  removeTemp();
}

// Text columns copied by a merge.
constexpr std::array<const char*, 10> kTextColumns = {
    "dest_d", "d_path", "s_name", "s_star", "ok_ch", "ok_num",
    "ok_bak", "first_line", "star_2nd", "s_lang"};

}  // namespace

std::string backupTarget(const std::string& chosenPath) {
  if (chosenPath.empty()) throw LibraryError("没有给出备份文件名");
  if (chosenPath.back() == '/') throw LibraryError(chosenPath + " 是文件夹，不是备份文件名");
  struct stat st {};
  if (::stat(chosenPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw LibraryError(chosenPath + (S_ISDIR(st.st_mode) ? " 是文件夹" : " 不是普通文件") +
                       "，不能作为备份文件");
  const auto slash = chosenPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : chosenPath.substr(0, slash + 1);
  const std::string title = text::file_title(chosenPath);
  if (title.empty()) throw LibraryError(chosenPath + " 没有文件名");
  return folder + title + ".db";
}

void backupLibrary(const std::string& libraryPath, const std::string& target,
                   const std::vector<std::string>& venueFiles) {
  checkBackupTarget(libraryPath, target, venueFiles);
  auto source = store::openSongLibrary(libraryPath);
  writeCopy(createTempBeside(target), target, libraryPath, [&](sqlite3* raw) {
    sqlite3_backup* b = sqlite3_backup_init(raw, "main", source->handle(), "main");
    if (!b) throw LibraryError(std::string(sqlite3_errmsg(raw)) + " (" + target + ")");
    const int step = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (step != SQLITE_DONE)
      throw LibraryError(std::string(sqlite3_errstr(step)) + " (" + target + ")");
  });
}

void backupLibrary(store::Connection& library, const std::string& target,
                   const std::vector<std::string>& venueFiles) {
  if (library.kind() == store::StoreKind::File) {
    backupLibrary(library.path(), target, venueFiles);
    return;
  }
  checkBackupTarget({}, target, venueFiles);
  const store::LongStatements bulk(library);
  writeCopy(createTempBeside(target), target, library.path(), [&](sqlite3* raw) {
    store::createSongLibTables(raw);
    exec(raw, "BEGIN", target);
    std::string sql = "INSERT INTO song_lib (" + columnList() + ") VALUES (?";
    for (std::size_t c = 1; c < store::kSongColumns.size(); ++c) sql += ", ?";
    store::Statement insert(raw, sql + ")", "backup", true);
    // One statement reads the server's library: a consistent copy while others write.
    store::readInOrder(library, "song_lib", songColumns(), [&](const store::Statement& row) {
      insert.reset();
      for (int c = 0; c < static_cast<int>(store::kSongColumns.size()); ++c) {
        const store::Value v = row.valueAt(c);
        if (std::holds_alternative<std::monostate>(v))
          insert.bindNull(c + 1);
        else if (const auto* n = std::get_if<std::int64_t>(&v))
          insert.bind(c + 1, *n);
        else
          insert.bind(c + 1, std::get<std::string>(v));
      }
      while (insert.step()) {
      }
    });
    // The loudness figures travel with the library, as in a copy of a library file.
    store::copyLoudnessFigures(library, raw);
    exec(raw, "COMMIT", target);
  });
}

void backupVenueLibrary(const std::string& startFolder, const std::string& target) {
  if (store::venueStoreKind(startFolder) == store::StoreKind::File) {
    backupLibrary(store::songLibPath(startFolder), target, {store::managerPath(startFolder)});
    return;
  }
  auto library = store::openLibrary(startFolder);
  backupLibrary(*library, target, {store::managerPath(startFolder)});
}

void checkSongLibrary(const std::string& path) { openSource(path); }

RestoreResult restoreLibrary(const std::string& libraryPath, const std::string& source) {
  {
    Db src = openSource(source);  // the check; closed again at once
    checkValues(src.get(), source);
  }
  auto library = store::openSongLibrary(libraryPath);
  RestoreResult result;
  if (sameFile(libraryPath, source)) {
    Stmt count = prepare(library->handle(), "SELECT count(*) FROM song_lib", libraryPath);
    sqlite3_step(count.get());
    result.rows = sqlite3_column_int(count.get(), 0);
    result.repeated = store::guardSongCodes(*library);
    return result;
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
  try {
    // The codes' unique index goes with the old rows; it comes back when the new ones repeat no
    // code (a plain index keeps lookups by code fast meanwhile).
    exec(raw, "DROP INDEX IF EXISTS main.song_lib_song_n", libraryPath);
    exec(raw, "DELETE FROM main.song_lib", libraryPath);
    const std::string copy = "INSERT INTO main.song_lib (" + cols + ") SELECT " + cols +
                             " FROM source.song_lib ORDER BY rowid";
    exec(raw, copy.c_str(), libraryPath);
    result.rows = sqlite3_changes(raw);
    {
      Stmt repeats = prepare(raw,
                             "SELECT song_n, count(*) FROM main.song_lib WHERE song_n IS NOT NULL "
                             "GROUP BY song_n HAVING count(*) > 1 ORDER BY song_n",
                             libraryPath);
      int step;
      while ((step = sqlite3_step(repeats.get())) == SQLITE_ROW)
        result.repeated.push_back(
            {sqlite3_column_int64(repeats.get(), 0), sqlite3_column_int(repeats.get(), 1)});
      if (step != SQLITE_DONE) throw LibraryError(std::string(sqlite3_errmsg(raw)) + " (" + libraryPath + ")");
    }
    exec(raw,
         result.repeated.empty() ? "CREATE UNIQUE INDEX main.song_lib_song_n ON song_lib (song_n)"
                                 : "CREATE INDEX main.song_lib_song_n ON song_lib (song_n)",
         libraryPath);
    exec(raw, "COMMIT", libraryPath);
  } catch (...) {
    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  sqlite3_exec(raw, "DETACH DATABASE source", nullptr, nullptr, nullptr);
  return result;
}

RestoreResult replaceSongs(store::Connection& library, const std::string& source) {
  if (library.kind() == store::StoreKind::File)
    throw LibraryError("replaceSongs: " + library.path() + " is a file; restoreLibrary replaces it");
  Db src = openSource(source);
  checkValues(src.get(), source);
  refuseRepeatedCodes(src.get(), source);
  // Codes are written whole: the lock that code-issuing programs take first keeps them waiting.
  store::lockSongCodes(library);
  // Nobody else writes the library until the commit; one who is writing now is named.
  store::lockTables(library, {"song_lib"}, store::TableLock::Writers);
  {
    store::Statement clear(library, "DELETE FROM song_lib", "restore", true);
    while (clear.step()) {
    }
  }
  Stmt read = prepare(src.get(), "SELECT " + columnList() + " FROM song_lib ORDER BY rowid", source);
  store::BulkInsert insert(library, "song_lib", songColumns());
  int row = 0;
  int rc;
  while ((rc = sqlite3_step(read.get())) == SQLITE_ROW) {
    std::vector<store::Value> values;
    values.reserve(store::kSongColumns.size());
    for (int c = 0; c < static_cast<int>(store::kSongColumns.size()); ++c) {
      const std::string_view name = store::kSongColumns[static_cast<std::size_t>(c)];
      if (name == "song_n")
        values.push_back(numberValue(wholeNumber(read.get(), c, "歌曲代号", row)));
      else if (name == "play_channel")
        values.push_back(numberValue(wholeNumber(read.get(), c, "播放声道", row)));
      else if (name == "num_word")
        values.push_back(numberValue(wholeNumber(read.get(), c, "歌名字数", row)));
      else
        values.push_back(textValue(read.get(), c));
    }
    insert.add(std::move(values));
    ++row;
  }
  if (rc != SQLITE_DONE)
    throw LibraryError(std::string(sqlite3_errmsg(src.get())) + " (" + source + ")");
  RestoreResult result;
  result.rows = static_cast<int>(insert.finish());
  return result;
}

RestoreResult restoreLibrary(store::Connection& library, const std::string& source) {
  if (library.kind() == store::StoreKind::File) return restoreLibrary(library.path(), source);
  const store::LongStatements bulk(library);
  store::Transaction tx(library);
  RestoreResult result = replaceSongs(library, source);
  tx.commit();
  return result;
}

RestoreResult restoreVenueLibrary(const std::string& startFolder, const std::string& source) {
  if (store::venueStoreKind(startFolder) == store::StoreKind::File)
    return restoreLibrary(store::songLibPath(startFolder), source);
  auto library = store::openLibrary(startFolder);
  return restoreLibrary(*library, source);
}

MergeResult mergeLibrary(store::Dataset& songs, const std::string& source, MergeProgress* progress) {
  // Check every source row before anything is written; the rows are then read a second time
  // while they are appended.
  Db src = openSource(source);
  checkValues(src.get(), source);
  std::string sql = "SELECT song_n, num_word, play_channel";
  int count = 0;
  {
    Stmt check = prepare(src.get(), sql + " FROM song_lib", source);
    int rc;
    while ((rc = sqlite3_step(check.get())) == SQLITE_ROW) {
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
  // One transaction: the codes are taken from the library as it is once the write lock is held,
  // and an error undoes the whole merge.
  const store::LongStatements bulk(con);
  store::Transaction tx(con);
  store::lockSongCodes(con);
  store::requireUniqueCodes(con);
  // The codes the whole library holds (a search in force narrows the query, not the codes).
  const store::SongCodeRange taken = store::songCodeRange(con);
  result.lo = taken.lo;
  result.hi = taken.hi;
  std::int64_t& lo = result.lo;
  std::int64_t& hi = result.hi;
  if (progress) {
    progress->setMaximum(count);
    progress->setPosition(0);
  }
  {
    std::vector<std::string> columns = {"song_n", "num_word", "play_channel"};
    for (const char* c : kTextColumns) columns.emplace_back(c);
    store::BulkInsert insert(con, "song_lib", columns);
    sqlite3_stmt* row = read.get();
    int i = 0;
    int rc;
    while ((rc = sqlite3_step(row)) == SQLITE_ROW) {
      const std::optional<std::int64_t> merged = wholeNumber(row, 0, "歌曲代号", i);
      std::int64_t code;
      if (!merged || (lo <= *merged && *merged <= hi) || store::isVcdCode(*merged)) {
        code = hi = store::codeAfter(hi);
      } else {
        code = *merged;
        if (code < lo) lo = code;
        if (code > hi) hi = code;
      }
      std::vector<store::Value> values;
      values.reserve(columns.size());
      values.emplace_back(code);
      values.emplace_back(wholeNumber(row, 1, "歌名字数", i).value_or(0));
      values.push_back(numberValue(wholeNumber(row, 2, "播放声道", i)));
      for (int c = 0; c < static_cast<int>(kTextColumns.size()); ++c) {
        // Copied as text: an empty (NULL) value becomes empty text, but for the album, which the
        // song menus read as a number (an empty album reads as 0, empty text as no number).
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(row, c + 3));
        if (!t && std::string_view(kTextColumns[static_cast<std::size_t>(c)]) == "ok_num") {
          values.emplace_back();
          continue;
        }
        values.emplace_back(std::string(t ? t : "",
                                        static_cast<std::size_t>(sqlite3_column_bytes(row, c + 3))));
      }
      try {
        insert.add(std::move(values));
      } catch (const store::Error& e) {
        throw LibraryError(e.what());
      }
      if (progress && (i & 1023) == 0) progress->setPosition(i);
      ++i;
    }
    if (rc != SQLITE_DONE)
      throw LibraryError(std::string(sqlite3_errmsg(src.get())) + " (" + source + ")");
    try {
      insert.finish();
    } catch (const store::Error& e) {
      throw LibraryError(e.what());
    }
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
