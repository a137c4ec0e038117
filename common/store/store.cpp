// Connections and snapshot datasets over either engine.
#include "common/store/store.h"

#include "common/store/backend.h"
#include "common/store/dialect.h"
#include "common/store/sql_names.h"
#include "common/text/text.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace ktv::store {

namespace {

// Builds "what: why (path)". Empty why reads "no connection", and an empty path drops the
// brackets. For example, what "query rejected", why "no such table" and path "songs.db" give
// "query rejected: no such table (songs.db)".
std::string engineError(const std::string& why, const std::string& path, const std::string& what) {
  std::string msg = what;
  msg += ": ";
  msg += why.empty() ? std::string("no connection") : why;
  if (!path.empty()) msg += " (" + path + ")";
  return msg;
}

// Folds only ASCII A-Z, so other bytes, including every non-ASCII letter, must match exactly.
bool equalsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

using detail::isIdentifier;

// A whole number in text, blanks around it allowed.
bool parseWhole(const char* p, std::size_t n, std::int64_t& out) {
  // Trims blanks on both ends, then std::from_chars must consume everything left. For example, "
  // +42 " trims to "+42", the '+' is skipped and the result is 42. "4 2" is refused because
  // parsing stops at the space, and an out-of-range value fails through ec.
  std::size_t b = 0, e = n;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(p[b])) ++b;
  while (e > b && blank(p[e - 1])) --e;
  if (b == e) return false;
  // from_chars accepts no leading '+', so one is stepped over by hand; "+-5" and "++5" are still
  // refused.
  if (p[b] == '+') {
    ++b;
    if (b == e || p[b] == '-' || p[b] == '+') return false;
  }
  auto r = std::from_chars(p + b, p + e, out);
  return r.ec == std::errc() && r.ptr == p + e;
}

// Text for a number column: empty text is NULL, a whole number is stored as a number, anything
// else is refused here rather than stored as text in a number column.
Value numberFieldValue(Value v, const std::string& column, const std::string& table) {
  // Only text is converted. Text of spaces or tabs becomes NULL, "12" becomes 12, and "1.5" throws
  // naming the column and table. Numbers and NULL pass through unchanged.
  if (auto t = std::get_if<std::string>(&v)) {
    std::int64_t n = 0;
    if (t->find_first_not_of(" \t") == std::string::npos)
      v = std::monostate{};
    else if (parseWhole(t->data(), t->size(), n))
      v = n;
    else
      throw Error("'" + *t + "' is not a whole number for field " + column + " of " + table);
  }
  return v;
}

using detail::CellType;
using detail::Cursor;
using detail::StepResult;
using CursorPtr = std::unique_ptr<Cursor>;

// A statement's failure as the store's Error (TimedOut when the server cancelled it for waiting
// or running too long).
[[noreturn]] void raise(const Cursor& c, const std::string& message) {
  // Chooses the exception type from the cursor's timeout flag, so callers can catch TimedOut
  // separately.
  if (c.timedOut()) throw TimedOut(message);
  throw Error(message);
}

// A statement the engine accepted; Error "query rejected" naming the file or server otherwise.
CursorPtr prepareOn(const Connection& c, const std::string& sql, bool persistent = true) {
  std::string error;
  // persistent is passed through to the engine unchanged. Statements cached by a dataset use the
  // default, while one-off queries pass false.
  CursorPtr cur = c.backend().prepare(sql, error, persistent);
  if (!cur) throw Error(engineError(error, c.path(), "query rejected"));
  return cur;
}

}  // namespace

// Datasets with prepared statements, by connection, so that closing a connection finalizes them.
namespace {

// Anything that keeps prepared statements on a connection. The destructor is protected and
// non-virtual, so holders are never deleted through this pointer.
class StatementHolder {
 public:
  virtual void dropStatements() = 0;

 protected:
  ~StatementHolder() = default;
};

// Guards the registry map and every set inside it.
std::mutex registryMutex;

// A function-local static, built on first use, keyed by the Connection's address. Sets are removed
// once they become empty.
std::unordered_map<const Connection*, std::unordered_set<StatementHolder*>>& registry() {
  static std::unordered_map<const Connection*, std::unordered_set<StatementHolder*>> r;
  return r;
}

// Copies the holders under the lock and then calls them without it. dropStatements() takes the
// same non-recursive mutex to erase itself, so holding it here would deadlock, and erasing from
// the set being iterated would break the loop.
void finalizeStatementsOf(const Connection* c) {
  std::vector<StatementHolder*> holders;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry().find(c);
    if (it == registry().end()) return;
    holders.assign(it->second.begin(), it->second.end());
  }
  for (StatementHolder* h : holders) h->dropStatements();
}

}  // namespace

// ---- Connection --------------------------------------------------------------------------------

std::string roomChannel(int room) { return "ktv_queue_" + std::to_string(room); }

// The library channel always comes first, and a room channel is added only for a room above 0.
// Room 3 gives the library channel and "ktv_queue_3"; room 0 gives the library channel alone.
std::vector<std::string> roomChannels(int room) {
  std::vector<std::string> out{kLibraryChannel};
  if (room > 0) out.push_back(roomChannel(room));
  return out;
}

Connection::Connection(StoreKind kind, std::string path) : kind_(kind), path_(std::move(path)) {}

Connection::~Connection() { close(); }

std::shared_ptr<Connection> Connection::open(const std::string& path) {
  // reopen() does all the opening, so a failed open throws and the half-built connection is
  // released with the shared_ptr.
  std::shared_ptr<Connection> c(new Connection(StoreKind::File, path));
  c->reopen();
  return c;
}

std::shared_ptr<Connection> Connection::openServer(const ServerAddress& address,
                                                   bool requireSchema) {
  // The path stays empty until reopen() fills it with the name that connectServer reports.
  std::shared_ptr<Connection> c(new Connection(StoreKind::Server, {}));
  c->server_ = address;
  c->requireSchema_ = requireSchema;
  c->reopen();
  return c;
}

void Connection::close() {
  // Calling close() again, or after a failed open, does nothing.
  if (!backend_) return;
  // Datasets keep prepared statements; they go first, so the file is really closed now (a
  // program may copy or replace it next).
  finalizeStatementsOf(this);
  // Released only after every dataset has dropped its statements on this engine.
  backend_.reset();
}

void Connection::reopen() {
  // Returns at once when a backend is already held, so reopening an open connection does nothing.
  if (backend_) return;
  if (kind_ == StoreKind::Server) {
    std::string name;
    try {
      backend_ = detail::connectServer(server_, requireSchema_, name);
    } catch (...) {
      // Keeps any name the server connect filled in before failing, so later messages can name the
      // server.
      if (!name.empty()) path_ = name;
      throw;
    }
    path_ = name;
    return;
  }
  // stat() first gives a clear errno text and catches folders and empty files. Without
  // SQLITE_OPEN_CREATE in the flags below, SQLite would not create a missing file either.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    throw Error("database file not found: " + path_ + " (" + std::strerror(errno) + ")");
  }
  if (S_ISDIR(st.st_mode)) throw Error("database file is a folder: " + path_);
  sqlite3* db = nullptr;
  // NOMUTEX gives the handle no per-connection mutex, so one connection must not be used from two
  // threads at once.
  const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string m = "cannot open database " + path_ + ": " +
                    (db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc)));
    // SQLite can hand back a handle even when opening fails, and that handle must still be closed;
    // closing a null handle does nothing.
    sqlite3_close(db);
    throw Error(m);
  }
  // Waits up to 5,000 ms on a locked database before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // Errors then carry SQLite's extended result codes rather than only the primary ones.
  sqlite3_extended_result_codes(db, 1);
  char* msg = nullptr;
  // A file that is not a database is found before anything is written to it: switching the
  // journal mode would make an empty file a database and rewrite a foreign one's header.
  if (st.st_size == 0) {
    // The handle opened above is closed before throwing.
    sqlite3_close(db);
    throw Error("cannot open database " + path_ + ": the file is empty, not a database");
  }
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = "cannot open database " + path_ + ": " + (msg ? msg : "unknown error");
    sqlite3_free(msg);
    sqlite3_close(db);
    throw Error(m);
  }
  // WAL journal with synchronous=NORMAL. Switching to WAL is the first write this function makes
  // to the file.
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                   &msg) != SQLITE_OK) {
    std::string m = "cannot open database " + path_ + ": " + (msg ? msg : "unknown error");
    sqlite3_free(msg);
    sqlite3_close(db);
    throw Error(m);
  }
  // From here the handle belongs to the backend; no later path in this function closes it.
  backend_ = detail::adoptSqlite(db);
}

detail::Backend& Connection::backend() const {
  // Every engine use goes through here, so any call on a closed connection throws this error
  // naming the path.
  if (!backend_) throw Error("database connection is closed: " + path_);
  return *backend_;
}

// Only a file connection has an SQLite handle; on a server the backend gives null, which is turned
// into an error here.
sqlite3* Connection::handle() const {
  sqlite3* db = backend().sqliteHandle();
  if (!db) throw Error("not a database file but a server: " + path_);
  return db;
}

// File errors are wrapped again to name the path, while server errors are rethrown unchanged.
std::int64_t Connection::dataVersion() const {
  try {
    return backend().dataVersion();
  } catch (const Error& e) {
    if (kind_ == StoreKind::Server) throw;
    throw Error(engineError(e.what(), path_, "cannot read the data version"));
  }
}

std::vector<Notification> Connection::pollNotifications() { return backend().pollNotifications(); }

// Returns -1 when the connection is closed.
int Connection::socketDescriptor() const { return backend_ ? backend_->socketDescriptor() : -1; }

// A closed connection is not counted as lost.
bool Connection::lost() const { return backend_ && backend_->lost(); }

// Returns true when closed, since there is no backend to reconnect; otherwise the backend decides.
bool Connection::reconnect() { return !backend_ || backend_->reconnect(); }

// ---- Transaction -------------------------------------------------------------------------------

namespace {

// exec() returns empty text on success and the engine's message otherwise.
void execOn(Connection& c, const std::string& sql, const char* what) {
  const std::string why = c.backend().exec(sql);
  if (!why.empty()) throw Error(std::string(what) + " failed on " + c.path() + ": " + why);
}

}  // namespace

Transaction::Transaction(Connection& connection) : conn_(connection) {
  // If begin throws, the object never finishes construction, so no destructor runs and nothing is
  // rolled back.
  execOn(conn_, detail::beginTransaction(conn_.kind()), "begin transaction");
  open_ = true;
}

Transaction::~Transaction() {
  // Skips the rollback after a commit or once the connection has closed, since backend() would
  // throw inside a destructor. The ROLLBACK result is ignored.
  if (!open_ || !conn_.isOpen()) return;
  conn_.backend().exec("ROLLBACK");
}

void Transaction::commit() {
  if (!open_) throw Error("transaction on " + conn_.path() + " is already finished");
  // Cleared before committing, so a commit that fails but ends the transaction is not rolled back
  // again by the destructor.
  open_ = false;
  const std::string why = conn_.backend().commit();
  if (!why.empty()) {
    // Only when the engine still holds the transaction does open_ come back, so the destructor can
    // still roll it back.
    if (conn_.backend().inTransaction()) {  // a file keeps it open after a failed commit
      open_ = true;
    }
    throw Error("commit failed on " + conn_.path() + ": " + why);
  }
}

void Transaction::commitAndContinue() {
  // If the commit throws, no new transaction is begun.
  commit();
  execOn(conn_, detail::beginTransaction(conn_.kind()), "begin transaction");
  open_ = true;
}

// ---- Dataset -----------------------------------------------------------------------------------

namespace {

// The stored type of one snapshot cell.
enum class Kind : std::uint8_t { Null, Int, Real, Text };

// One value of the snapshot. Text lives in the snapshot's text arena at offset `v`.
struct Cell {
  std::uint64_t v = 0;
  std::uint32_t len = 0;
  Kind kind = Kind::Null;
};

struct RowRef {
  // The row identity read from result column 0, or from RETURNING after a write.
  std::int64_t rowid;
  std::size_t cell0;  // index of the row's first cell in the cell arena
};

// Browse reads the snapshot; Insert and Edit read and write buf.
enum class State { Browse, Insert, Edit };

}  // namespace

// The snapshot, cursor position, edit buffer and cached write statements behind one Dataset. It
// registers with the statement registry once it prepares statements, so closing the connection can
// drop them.
struct Dataset::Impl final : StatementHolder {
  explicit Impl(const Connection* c) : conn(c) {}
  ~Impl() { dropStatements(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const Connection* conn;
  // Null while no cached statements exist. Compared by address in useBackend(), so statements are
  // never reused across engines.
  const detail::Backend* stmtOwner = nullptr;  // engine the cached statements belong to
  StoreKind kind = StoreKind::File;
  std::string quotedTable;
  std::vector<std::string> columns;
  // For example, if the result columns are [identity, title, hidden server identity, artist], then
  // columns is {title, artist} and resultCol is {1, 3}.
  std::vector<int> resultCol;  // where each column stands in a result row (the identity is 0)
  std::vector<char> wholeNumber;  // columns declared as whole numbers (INTEGER, SMALLINT, BOOLEAN)
  std::size_t ncols = 0;

  // The snapshot: rows point into two arenas, so reading a result costs no allocation per value.
  std::vector<Cell> cells;
  std::string text;
  std::vector<RowRef> rows;

  // -1 means there is no current row. Otherwise it indexes rows, not database identities.
  int cur = -1;
  bool bof = true;
  bool eof = true;

  State state = State::Browse;
  // One Value per column while inserting or editing. modified holds a 0 or 1 flag per column.
  std::vector<Value> buf;
  std::vector<char> modified;

  // Keyed by the bit mask of modified columns, so each distinct set of written columns is prepared
  // once and reused.
  std::unordered_map<std::uint64_t, CursorPtr> inserts, updates;
  CursorPtr del;

  // Appends held for one statement (beginAppends on a server): the columns set, the same for
  // every held row, and each row's values of those columns.
  bool holding = false;
  // Every held row sets exactly these columns, because one multi-row INSERT has a single column
  // list.
  std::uint64_t heldMask = 0;
  std::vector<std::vector<Value>> held;

  // True only in Insert with no field set; such a row is dropped rather than written when the
  // cursor moves.
  bool untouchedNewRow() const {
    if (state != State::Insert) return false;
    return std::find(modified.begin(), modified.end(), 1) == modified.end();
  }

  // A linear, case-insensitive search; the first match wins and -1 means no such column.
  int fieldIndex(const std::string& column) const {
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (equalsNoCase(columns[i], column)) return static_cast<int>(i);
    return -1;
  }

  struct FieldRef {
    const Cell* cell = nullptr;    // snapshot value, or
    const Value* value = nullptr;  // pending edit value; neither: NULL
  };

  FieldRef lookup(const std::string& column, const std::string& table) const {
    const int col = fieldIndex(column);
    if (col < 0) {
      // A dataset never opened has no columns, so any name reads as NULL instead of throwing.
      if (columns.empty()) return {};  // never opened: nothing to read
      throw Error("no column named " + column + " in " + table);
    }
    // While editing, reads come from buf even for unset columns: edit() copied the row there, and
    // append() filled it with NULL.
    if (state != State::Browse) return {nullptr, &buf[static_cast<std::size_t>(col)]};
    // With no current row, such as an empty result, the field reads as NULL.
    if (cur < 0 || cur >= static_cast<int>(rows.size())) return {};
    return {cellAt(cur, col), nullptr};
  }

  void setField(const std::string& column, Value v, const std::string& table) {
    if (state == State::Browse)
      throw Error("field " + column + " of " + table + " set without append() or edit()");
    const int col = fieldIndex(column);
    if (col < 0) throw Error("no column named " + column + " in " + table);
    // Whole-number columns take text only as a whole number, or blank text as NULL.
    if (wholeNumber[static_cast<std::size_t>(col)])
      v = numberFieldValue(std::move(v), column, table);
    buf[static_cast<std::size_t>(col)] = std::move(v);
    modified[static_cast<std::size_t>(col)] = 1;
  }

  // Clears the cursors, then leaves the registry, removing the connection's set once it is empty.
  // This runs from the destructor and from finalizeStatementsOf(), which calls it without holding
  // the lock.
  void dropStatements() override {
    inserts.clear();
    updates.clear();
    del.reset();
    if (stmtOwner) {
      std::lock_guard<std::mutex> lock(registryMutex);
      auto it = registry().find(conn);
      if (it != registry().end()) {
        it->second.erase(this);
        if (it->second.empty()) registry().erase(it);
      }
    }
    stmtOwner = nullptr;
  }

  // Called before statements are prepared on the connection's engine.
  void useBackend(const detail::Backend* db) {
    // kind is refreshed every call. The cursors are kept only when they were prepared on this very
    // backend.
    kind = db->kind();
    if (stmtOwner == db) return;
    // Statements from an earlier backend are dropped before registering with the new one.
    dropStatements();
    stmtOwner = db;
    std::lock_guard<std::mutex> lock(registryMutex);
    registry()[conn].insert(this);
  }

  // Keeps the column list and ncols. Rows still held for a batched append are discarded with the
  // snapshot.
  void clearSnapshot() {
    cells.clear();
    text.clear();
    rows.clear();
    cur = -1;
    bof = eof = true;
    state = State::Browse;
    buf.clear();
    modified.clear();
    held.clear();
  }

  // Appends the current result row of s (the row identity first, then the table's columns) to the
  // arenas.
  std::size_t readRow(const Cursor& s) {
    // Grows the cell arena by one row, then fills it. Returns the row's first cell index, which
    // RowRef stores.
    const std::size_t cell0 = cells.size();
    cells.resize(cell0 + ncols);
    readRowInto(s, cell0);
    return cell0;
  }

  // Reads the current result row of s over the cells of a row already in the arena (a saved
  // edit): only its text goes to the end of the text arena.
  void readRowInto(const Cursor& s, std::size_t cell0) {
    // The pointer stays valid through the loop because only the text arena grows here.
    Cell* c = cells.data() + cell0;
    for (std::size_t i = 0; i < ncols; ++i) {
      const int col = resultCol[i];
      switch (s.type(col)) {
        case CellType::Int:
          c[i].kind = Kind::Int;
          // Stored as raw bits; a cast back to int64 restores negative values unchanged.
          c[i].v = static_cast<std::uint64_t>(s.intAt(col));
          break;
        case CellType::Real: {
          c[i].kind = Kind::Real;
          double d = s.realAt(col);
          // The double's bits are copied unchanged into the 64-bit slot.
          std::memcpy(&c[i].v, &d, sizeof d);
          break;
        }
        case CellType::Null:
          c[i].kind = Kind::Null;
          break;
        case CellType::Text: {
          const std::string_view t = s.textAt(col);
          c[i].kind = Kind::Text;
          // Text is appended at the arena's end. Earlier offsets never move, and replaced text
          // stays in the arena unused.
          c[i].v = text.size();
          c[i].len = static_cast<std::uint32_t>(t.size());
          text.append(t.data(), t.size());
          break;
        }
      }
    }
  }

  // " AND" one NULL-safe, exact comparison per column: the row still holds what was read.
  std::string sameRowCondition() const {
    std::string w;
    // The rendered condition follows columns in order. bindRow() binds one value per column, in
    // the same order, after the identity.
    for (std::size_t i = 0; i < ncols; ++i) w += " AND " + detail::sameValue(kind, columns[i]);
    return w;
  }

  // "WHERE <row identity> = ?"
  std::string whereIdentity() const {
    return std::string(" WHERE ") + detail::rowIdentity(kind) + " = ?";
  }

  // Binds the identity of snapshot row `row` and then its values, from placeholder k on.
  void bindRow(Cursor& s, int k, int row) const {
    // The identity takes placeholder k, and the row's values follow from k + 1.
    const RowRef& r = rows[static_cast<std::size_t>(row)];
    s.bind(k++, Value{r.rowid});
    for (std::size_t i = 0; i < ncols; ++i, ++k) {
      const Cell& c = cells[r.cell0 + i];
      switch (c.kind) {
        case Kind::Null: s.bind(k, Value{}); break;
        case Kind::Int: s.bind(k, Value{static_cast<std::int64_t>(c.v)}); break;
        case Kind::Real: {
          double x;
          std::memcpy(&x, &c.v, sizeof x);
          s.bindReal(k, x);
          break;
        }
        case Kind::Text:
          s.bindText(k, std::string_view(text.data() + c.v, c.len));
          break;
      }
    }
  }

  // No bounds check; callers make sure row and col are in range.
  const Cell* cellAt(int row, int col) const {
    return cells.data() + rows[static_cast<std::size_t>(row)].cell0 + static_cast<std::size_t>(col);
  }

  // A Real cell turns into text through std::to_chars, which gives the shortest text that reads
  // back the same: 2.5 becomes "2.5". 32 bytes is enough for any double.
  Value cellValue(const Cell& c) const {
    switch (c.kind) {
      case Kind::Null:
        return std::monostate{};
      case Kind::Int:
        return static_cast<std::int64_t>(c.v);
      case Kind::Real: {
        double d;
        std::memcpy(&d, &c.v, sizeof d);
        char tmp[32];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, d);
        return std::string(tmp, r.ptr);
      }
      case Kind::Text:
        return text.substr(c.v, c.len);
    }
    return std::monostate{};
  }
};

Dataset::Dataset(std::shared_ptr<Connection> connection)
    : conn_(std::move(connection)) {
  // A null connection throws right away, so conn_ is never null after construction.
  if (!conn_) throw Error("dataset without a connection");
  d_ = std::make_unique<Impl>(conn_.get());
}

Dataset::~Dataset() = default;

void Dataset::setQuery(Query q) {
  // Closing first notifies observers with Reset before the query changes.
  if (active_ || deferred_) close();
  query_ = std::move(q);
}

void Dataset::close() {
  // Drops the snapshot and any pending edit; observers hear Reset even if the dataset was already
  // closed.
  d_->clearSnapshot();
  active_ = false;
  deferred_ = false;
  notify(DatasetObserver::Change::Reset);
}

void Dataset::openDeferred() {
  // An open dataset drops its snapshot now; the new read waits for the first access.
  if (active_) {
    d_->clearSnapshot();
    active_ = false;
  }
  deferred_ = true;
  notify(DatasetObserver::Change::Reset);
}

// A deferred open was announced when it was asked for; reading it later tells nobody again
// (observers may be reading the dataset at that moment).
void Dataset::ensureOpen() const {
  // deferred_ is cleared before reading, so a read that throws is not retried by the next access,
  // and the dataset then counts as closed.
  if (deferred_) {
    auto* self = const_cast<Dataset*>(this);
    self->deferred_ = false;
    self->readResult();
  }
}

void Dataset::requireOpen(const char* what) const {
  ensureOpen();
  // Closed here means neither open nor deferred, or a deferred read that failed.
  if (!active_) throw Error("dataset on " + query_.table + " is closed (" + what + ")");
}

void Dataset::notify(DatasetObserver::Change change, int row) {
  // Goes by index, so an observer added during a callback does not invalidate the loop.
  for (std::size_t i = 0; i < observers_.size(); ++i) observers_[i]->datasetChanged(change, row);
}

void Dataset::addObserver(DatasetObserver* observer) {
  // Adding the same observer twice keeps one entry, so each change is told once.
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
    observers_.push_back(observer);
}

void Dataset::removeObserver(DatasetObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void Dataset::open() {
  // A deferred open reads now without a second Reset, since one was sent when the deferral was
  // asked for.
  if (deferred_) {
    ensureOpen();
    return;
  }
  if (active_) return;
  readResult();
  notify(DatasetObserver::Change::Reset);
}

void Dataset::readResult() {
  // The table name is spliced into SQL inside double quotes, so only a plain identifier is
  // allowed.
  if (!isIdentifier(query_.table)) throw Error("not a table name: \"" + query_.table + "\"");
  const detail::Backend& db = conn_->backend();
  d_->useBackend(&db);
  const StoreKind kind = db.kind();
  const std::string identity = detail::rowIdentity(kind);

  // On a file with table songs, this reads: SELECT <identity>, * FROM "songs" WHERE <condition>
  // ORDER BY <identity>.
  std::string sql = "SELECT " + identity + ", * FROM \"" + query_.table + "\"";
  if (!query_.where.empty()) sql += " WHERE " + detail::renderCondition(kind, query_.where);
  sql += " ORDER BY " + identity;
  CursorPtr s = prepareOn(*conn_, sql, false);
  const int placeholders = s->parameterCount();
  // For example, a condition with two '?' but three params throws "query on songs has 2
  // placeholders but 3 values".
  if (placeholders != static_cast<int>(query_.params.size())) {
    throw Error("query on " + query_.table + " has " + std::to_string(placeholders) +
                " placeholders but " + std::to_string(query_.params.size()) + " values");
  }
  for (std::size_t i = 0; i < query_.params.size(); ++i)
    s->bind(static_cast<int>(i) + 1, query_.params[i]);

  Impl& d = *d_;
  // The old snapshot is cleared only after the new query has been prepared and bound, so a
  // rejected query keeps it.
  d.clearSnapshot();
  StepResult rc = s->step();
  // The first step runs before column names are read, and a failure there leaves the snapshot
  // empty.
  if (rc == StepResult::Failed)
    raise(*s, engineError(s->error(), conn_->path(), "query on " + query_.table + " failed"));
  // The table's columns: all but the identity in front and, on a server, the hidden identity
  // column that `*` brings along.
  const int n = s->columnCount();
  d.columns.clear();
  d.wholeNumber.clear();
  d.resultCol.clear();
  // Starts at 1 because column 0 is the identity added in front.
  for (int i = 1; i < n; ++i) {
    std::string name = s->columnName(i);
    if (kind == StoreKind::Server && name == detail::kServerRowIdentity) continue;
    d.columns.push_back(std::move(name));
    d.wholeNumber.push_back(s->columnWholeNumber(i));
    d.resultCol.push_back(i);
  }
  d.ncols = d.columns.size();
  d.quotedTable = "\"" + query_.table + "\"";

  for (; rc == StepResult::Row; rc = s->step()) {
    // The identity comes from column 0 of each result row.
    const std::int64_t rowid = s->intAt(0);
    const std::size_t cell0 = d.readRow(*s);
    d.rows.push_back({rowid, cell0});
  }
  if (rc != StepResult::Done) {
    std::string m = engineError(s->error(), conn_->path(), "query on " + query_.table + " failed");
    // A failure partway through discards the rows read so far, so no partial snapshot remains.
    d.clearSnapshot();
    raise(*s, m);
  }
  active_ = true;
  // On the first row with bof set; eof is true only for an empty result.
  d.cur = d.rows.empty() ? -1 : 0;
  d.bof = true;
  d.eof = d.rows.empty();
}

// Leaving the current row: an untouched new row is dropped, anything else pending is written
// (as a data-aware form does when the user moves on).
static void settle(Dataset& ds, bool untouchedNewRow) {
  // Does nothing when not editing, so moving while browsing writes nothing.
  if (!ds.editing()) return;
  if (untouchedNewRow)
    ds.cancel();
  else
    ds.post();
}

void Dataset::first() {
  requireOpen("first");
  settle(*this, d_->untouchedNewRow());
  // On an empty result, cur is -1 and observers are told Moved with -1.
  d_->cur = d_->rows.empty() ? -1 : 0;
  d_->bof = true;
  d_->eof = d_->rows.empty();
  notify(DatasetObserver::Change::Moved, d_->cur);
}

void Dataset::last() {
  requireOpen("last");
  settle(*this, d_->untouchedNewRow());
  // After last(), eof is always set and bof only when empty. An empty result leaves cur at -1.
  d_->cur = static_cast<int>(d_->rows.size()) - 1;
  d_->eof = true;
  d_->bof = d_->rows.empty();
  notify(DatasetObserver::Change::Moved, d_->cur);
}

void Dataset::next() {
  requireOpen("next");
  settle(*this, d_->untouchedNewRow());
  if (d_->rows.empty()) {
    d_->eof = d_->bof = true;
    return;
  }
  // Stepping past the last row keeps cur there and sets eof. For example, with 3 rows and cur 2,
  // cur stays 2.
  if (d_->cur + 1 >= static_cast<int>(d_->rows.size())) {
    d_->eof = true;
  } else {
    ++d_->cur;
    d_->eof = false;
  }
  d_->bof = false;
  // Moved is sent even when cur did not change, such as at the end.
  notify(DatasetObserver::Change::Moved, d_->cur);
}

void Dataset::prior() {
  requireOpen("prior");
  settle(*this, d_->untouchedNewRow());
  if (d_->rows.empty()) {
    d_->eof = d_->bof = true;
    return;
  }
  // Before the first row, cur stays at 0 and bof is set.
  if (d_->cur <= 0) {
    d_->bof = true;
  } else {
    --d_->cur;
    d_->bof = false;
  }
  d_->eof = false;
  notify(DatasetObserver::Change::Moved, d_->cur);
}

bool Dataset::eof() const {
  ensureOpen();
  // A closed dataset reads as both eof and bof.
  return !active_ || d_->eof;
}
bool Dataset::bof() const {
  ensureOpen();
  return !active_ || d_->bof;
}

int Dataset::recordCount() const {
  requireOpen("recordCount");
  return static_cast<int>(d_->rows.size());
}

int Dataset::recNo() const {
  requireOpen("recNo");
  // Returns 0 while inserting. Otherwise it is 1-based, so a dataset with no current row also
  // gives 0.
  if (d_->state == State::Insert) return 0;
  return d_->cur + 1;
}

void Dataset::setRecNo(int n) {
  requireOpen("setRecNo");
  settle(*this, d_->untouchedNewRow());
  if (d_->rows.empty()) return;
  // For example, with 5 rows, 0 goes to row 1 and 99 goes to row 5. An empty result moves nothing
  // and notifies nothing.
  n = std::clamp(n, 1, static_cast<int>(d_->rows.size()));
  d_->cur = n - 1;
  d_->bof = d_->eof = false;
  notify(DatasetObserver::Change::Moved, d_->cur);
}

void Dataset::sort(const std::string& column) {
  // Reorders only the snapshot, never the table. The sort is stable, with NULL first, then
  // numbers, then text.
  requireOpen("sort");
  settle(*this, d_->untouchedNewRow());
  const int col = fieldIndex(column);
  if (col < 0) throw Error("no column named " + column + " in " + query_.table);
  Impl& d = *d_;
  // The current row's identity is remembered, so cur can be found again after the reorder.
  const std::int64_t currentRowid = d.cur >= 0 ? d.rows[static_cast<std::size_t>(d.cur)].rowid : 0;
  auto rank = [](Kind k) {
    switch (k) {
      case Kind::Null: return 0;
      case Kind::Int:
      case Kind::Real: return 1;
      case Kind::Text: return 2;
    }
    // Reached only for a value outside the enumerators.
    return 3;
  };
  auto num = [](const Cell& c) {
    if (c.kind == Kind::Int) return static_cast<long double>(static_cast<std::int64_t>(c.v));
    double x;
    std::memcpy(&x, &c.v, sizeof x);
    return static_cast<long double>(x);
  };
  const Cell* base = d.cells.data();
  const char* txt = d.text.data();
  // Text follows the system's text order; the keys are built once per text cell.
  std::vector<std::string> keys(d.rows.size());
  std::vector<std::size_t> order(d.rows.size());
  for (std::size_t i = 0; i < d.rows.size(); ++i) {
    const Cell& c = base[d.rows[i].cell0 + static_cast<std::size_t>(col)];
    // Sort keys are built only for text cells; other rows keep an empty key that is never
    // compared.
    if (c.kind == Kind::Text) keys[i] = text::text_order_key(std::string(txt + c.v, c.len));
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Cell& x = base[d.rows[a].cell0 + static_cast<std::size_t>(col)];
    const Cell& y = base[d.rows[b].cell0 + static_cast<std::size_t>(col)];
    const int rx = rank(x.kind), ry = rank(y.kind);
    if (rx != ry) return rx < ry;
    if (rx == 1) {
      // Two integers are compared exactly, so large values keep their order; mixed pairs go
      // through long double.
      if (x.kind == Kind::Int && y.kind == Kind::Int)
        return static_cast<std::int64_t>(x.v) < static_cast<std::int64_t>(y.v);
      return num(x) < num(y);
    }
    if (rx == 2) return keys[a] < keys[b];
    return false;
  });
  std::vector<RowRef> sorted;
  sorted.reserve(d.rows.size());
  for (std::size_t i : order) sorted.push_back(d.rows[i]);
  d.rows.swap(sorted);
  // Puts cur back on the row it stood on before the sort.
  if (d.cur >= 0) {
    for (std::size_t i = 0; i < d.rows.size(); ++i)
      if (d.rows[i].rowid == currentRowid) d.cur = static_cast<int>(i);
  }
  notify(DatasetObserver::Change::Reset);
}

void Dataset::append() {
  ensureOpen();
  if (!active_) throw Error("dataset on " + query_.table + " is not open");
  // A pending edit is posted first, or an untouched new row is dropped.
  settle(*this, d_->untouchedNewRow());
  d_->state = State::Insert;
  // A new row starts with every column NULL and none modified. cur stays on the row it was on.
  d_->buf.assign(d_->ncols, std::monostate{});
  d_->modified.assign(d_->ncols, 0);
  notify(DatasetObserver::Change::EditState, d_->cur);
}

void Dataset::edit() {
  ensureOpen();
  if (!active_) throw Error("dataset on " + query_.table + " is not open");
  // Calling edit() again while already editing keeps the pending values.
  if (d_->state != State::Browse) return;
  // With no current row, editing becomes appending.
  if (d_->rows.empty() || d_->cur < 0) {
    append();
    return;
  }
  d_->state = State::Edit;
  d_->buf.resize(d_->ncols);
  // Copies the current row into buf; Real cells arrive there as text, as cellValue() gives them.
  for (std::size_t i = 0; i < d_->ncols; ++i)
    d_->buf[i] = d_->cellValue(*d_->cellAt(d_->cur, static_cast<int>(i)));
  d_->modified.assign(d_->ncols, 0);
  notify(DatasetObserver::Change::EditState, d_->cur);
}

bool Dataset::editing() const { return active_ && d_->state != State::Browse; }

bool Dataset::inserting() const { return active_ && d_->state == State::Insert; }

bool Dataset::isModified(const std::string& column) const {
  if (!editing()) return false;
  const int col = d_->fieldIndex(column);
  return col >= 0 && d_->modified[static_cast<std::size_t>(col)] != 0;
}

bool Dataset::hasPendingEdits() const {
  return editing() && std::find(d_->modified.begin(), d_->modified.end(), 1) != d_->modified.end();
}

void Dataset::cancel() {
  // Observers are told only when an edit was actually pending. cur is unchanged, and a cancelled
  // new row adds nothing.
  const bool was = d_->state != State::Browse;
  d_->state = State::Browse;
  d_->buf.clear();
  d_->modified.clear();
  if (was) notify(DatasetObserver::Change::EditState, d_->cur);
}

void Dataset::post() {
  if (!active_ || d_->state == State::Browse) return;
  Impl& d = *d_;
  // Bit i is set for each modified column i. For example, setting columns 0 and 2 gives mask 5.
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < d.ncols; ++i)
    if (d.modified[i]) mask |= (std::uint64_t{1} << i);
  if (d.state == State::Edit && mask == 0) {  // nothing changed: nothing to write
    cancel();
    return;
  }
  // The check runs before anything is written and can stop the write by throwing.
  if (postCheck_) postCheck_(*this);
  d.useBackend(&conn_->backend());
  const bool inserting = d.state == State::Insert;
  // On a server inside beginAppends(), an append with at least one field set is only held. For
  // example, with 6 columns set per row, 5,000 held rows reach the 30,000 values that write the
  // batch.
  if (inserting && d.holding && d.kind == StoreKind::Server && mask != 0) {
    // A row setting other columns cannot join the held batch, so the batch is written first.
    if (!d.held.empty() && d.heldMask != mask) writeHeldAppends();
    d.heldMask = mask;
    std::vector<Value> values;
    for (std::size_t i = 0; i < d.ncols; ++i)
      if (d.modified[i]) values.push_back(std::move(d.buf[i]));
    d.held.push_back(std::move(values));
    d.state = State::Browse;
    d.buf.clear();
    d.modified.clear();
    notify(DatasetObserver::Change::EditState, d.cur);
    // As many rows a statement as keep its values well under the server's limit of 65,535.
    if (d.held.size() * d.held.back().size() >= 30000) writeHeldAppends();
    return;
  }
  // Inserts and updates use separate caches with the same mask keys.
  auto& cache = inserting ? d.inserts : d.updates;
  auto it = cache.find(mask);
  if (it == cache.end()) {
    std::string sql;
    if (inserting) {
      // A new row with no field set is written with the table's defaults.
      if (mask == 0) {
        sql = "INSERT INTO " + d.quotedTable + " DEFAULT VALUES";
      } else {
        std::string names, marks;
        for (std::size_t i = 0; i < d.ncols; ++i) {
          if (!d.modified[i]) continue;
          if (!names.empty()) {
            names += ", ";
            marks += ", ";
          }
          names += "\"" + d.columns[i] + "\"";
          marks += "?";
        }
        sql = "INSERT INTO " + d.quotedTable + " (" + names + ") VALUES (" + marks + ")";
      }
    } else {
      std::string sets;
      for (std::size_t i = 0; i < d.ncols; ++i) {
        if (!d.modified[i]) continue;
        if (!sets.empty()) sets += ", ";
        sets += "\"" + d.columns[i] + "\" = ?";
      }
      // The update applies only if the row still holds exactly what was read; otherwise no row
      // matches and no row comes back.
      sql = "UPDATE " + d.quotedTable + " SET " + sets + d.whereIdentity() + d.sameRowCondition();
    }
    // Returning the identity and then '*' gives the same column layout as the SELECT, so readRow()
    // can use resultCol unchanged.
    sql += std::string(" RETURNING ") + detail::rowIdentity(d.kind) + ", *";
    it = cache.emplace(mask, prepareOn(*conn_, sql)).first;
  }
  Cursor& s = *it->second;
  // Reset before binding so the cached statement can run again.
  s.reset();
  int k = 1;
  for (std::size_t i = 0; i < d.ncols; ++i)
    if (d.modified[i]) s.bind(k++, d.buf[i]);
  // For example, with 2 modified columns, the values take placeholders 1 and 2, the identity takes
  // 3, and the read row's values start at 4.
  if (!inserting) d.bindRow(s, k, d.cur);

  StepResult rc = s.step();
  if (rc != StepResult::Row) {
    std::string m;
    // Done without a returned row means the update's WHERE matched nothing.
    if (rc == StepResult::Done)
      m = "the row to update is no longer in " + query_.table +
          " as it was read (changed or deleted by another program)";
    else
      m = engineError(s.error(), conn_->path(), std::string(inserting ? "append to " : "update of ") +
                                            query_.table + " failed");
    // The cached cursor is reset before throwing, so it can be reused next time.
    s.reset();
    raise(s, m);
  }
  const std::int64_t rowid = s.intAt(0);
  const std::size_t oldCells = d.cells.size();
  std::size_t cell0;
  // Filled only for an update, where the row's cells are overwritten in place.
  std::vector<Cell> before;  // an edited row's cells, put back if the write fails after all
  if (inserting) {
    // A new row's cells go to the end of the arena; an edited row keeps its place in the arena.
    cell0 = d.readRow(s);
  } else {
    cell0 = d.rows[static_cast<std::size_t>(d.cur)].cell0;
    before.assign(d.cells.begin() + static_cast<std::ptrdiff_t>(cell0),
                  d.cells.begin() + static_cast<std::ptrdiff_t>(cell0 + d.ncols));
    d.readRowInto(s, cell0);
  }
  // Finish the statement so its write is committed now.
  while ((rc = s.step()) == StepResult::Row) {
  }
  // On failure the cell arena goes back to its old size and an edited row gets its old cells back;
  // text already appended stays unused.
  if (rc != StepResult::Done) {
    std::string m = engineError(s.error(), conn_->path(), "write to " + query_.table + " failed");
    d.cells.resize(oldCells);
    if (!inserting) std::copy(before.begin(), before.end(), d.cells.begin() + static_cast<std::ptrdiff_t>(cell0));
    s.reset();
    raise(s, m);
  }
  s.reset();
  if (inserting) {
    // A new row goes to the end of the snapshot whatever its sort order, and becomes the current
    // row.
    d.rows.push_back({rowid, cell0});
    d.cur = static_cast<int>(d.rows.size()) - 1;
  } else {
    // The identity is taken from RETURNING.
    d.rows[static_cast<std::size_t>(d.cur)] = {rowid, cell0};
  }
  d.bof = d.eof = false;
  d.state = State::Browse;
  d.buf.clear();
  d.modified.clear();
  // RowAdded or RowWritten comes first, then EditState, both for the now-current row.
  notify(inserting ? DatasetObserver::Change::RowAdded : DatasetObserver::Change::RowWritten, d.cur);
  notify(DatasetObserver::Change::EditState, d.cur);
}

// Holding affects only server connections, because post() checks the engine kind.
void Dataset::beginAppends() { d_->holding = true; }

void Dataset::endAppends() {
  // Holding stops before the last batch is written, so a failing write leaves later appends
  // unheld.
  d_->holding = false;
  writeHeldAppends();
}

void Dataset::writeHeldAppends() {
  Impl& d = *d_;
  if (d.held.empty()) return;
  // The held list is taken out first, so after a failed write nothing stays held.
  std::vector<std::vector<Value>> held = std::move(d.held);
  // A moved-from vector is only left valid, not guaranteed empty, hence the clear.
  d.held.clear();
  std::string names, row;
  for (std::size_t i = 0; i < d.ncols; ++i) {
    if (!(d.heldMask & (std::uint64_t{1} << i))) continue;
    if (!names.empty()) {
      names += ", ";
      row += ", ";
    }
    names += "\"" + d.columns[i] + "\"";
    row += "?";
  }
  // For example, with 2 columns and 3 rows this reads INSERT INTO "t" ("a", "b") VALUES (?, ?),
  // (?, ?), (?, ?) RETURNING <identity>, *.
  std::string sql = "INSERT INTO " + d.quotedTable + " (" + names + ") VALUES ";
  sql.reserve(sql.size() + held.size() * (row.size() + 4) + 64);
  for (std::size_t r = 0; r < held.size(); ++r) {
    if (r) sql += ", ";
    sql += "(" + row + ")";
  }
  sql += std::string(" RETURNING ") + detail::rowIdentity(d.kind) + ", *";
  d.useBackend(&conn_->backend());
  CursorPtr s = prepareOn(*conn_, sql, false);
  int k = 1;
  // Values are bound row by row, in column order, matching the placeholders.
  for (const std::vector<Value>& values : held)
    for (const Value& v : values) s->bind(k++, v);
  const std::size_t oldCells = d.cells.size();
  const std::size_t oldRows = d.rows.size();
  StepResult rc;
  while ((rc = s->step()) == StepResult::Row) {
    const std::int64_t rowid = s->intAt(0);
    d.rows.push_back({rowid, d.readRow(*s)});
  }
  // Every held row must come back exactly once; otherwise the rows read so far are removed from
  // the snapshot.
  if (rc != StepResult::Done || d.rows.size() - oldRows != held.size()) {
    const std::string m = engineError(s->error(), conn_->path(), "append to " + query_.table + " failed");
    d.cells.resize(oldCells);
    d.rows.resize(oldRows);
    raise(*s, m);
  }
  // In the order they were written, as single appends would stand.
  std::sort(d.rows.begin() + static_cast<std::ptrdiff_t>(oldRows), d.rows.end(),
            [](const RowRef& a, const RowRef& b) { return a.rowid < b.rowid; });
  // Each new row becomes current in turn while its RowAdded is sent, so cur ends on the last one.
  d.bof = d.eof = false;
  for (std::size_t r = oldRows; r < d.rows.size(); ++r) {
    d.cur = static_cast<int>(r);
    notify(DatasetObserver::Change::RowAdded, d.cur);
  }
  notify(DatasetObserver::Change::EditState, d.cur);
}

void Dataset::remove() {
  ensureOpen();
  if (!active_) throw Error("dataset on " + query_.table + " is not open");
  Impl& d = *d_;
  // A new row that was never written is simply cancelled; nothing is deleted.
  if (d.state == State::Insert) {  // deleting a row never written drops it
    cancel();
    return;
  }
  // A pending edit of the current row is discarded, not written, before the delete.
  cancel();
  if (d.rows.empty() || d.cur < 0) throw Error("cannot delete: " + query_.table + " result is empty");
  d.useBackend(&conn_->backend());
  if (!d.del)
    d.del = prepareOn(*conn_, "DELETE FROM " + d.quotedTable + d.whereIdentity() + d.sameRowCondition());
  Cursor& s = *d.del;
  s.reset();
  d.bindRow(s, 1, d.cur);
  const StepResult rc = s.step();
  // Reset before the checks, so the cached cursor is released even when this throws.
  s.reset();
  if (rc != StepResult::Done)
    raise(s, engineError(s.error(), conn_->path(), "delete from " + query_.table + " failed"));
  // Zero changes means the row was changed or deleted since it was read.
  if (s.changes() != 1)
    throw Error("the row to delete is no longer in " + query_.table +
                " as it was read (changed or deleted by another program)");
  const int removed = d.cur;
  // cur keeps its index, which now holds the next row. After deleting the last row it moves back
  // one.
  d.rows.erase(d.rows.begin() + d.cur);
  if (d.rows.empty()) {
    d.cur = -1;
    d.bof = d.eof = true;
  } else {
    if (d.cur >= static_cast<int>(d.rows.size())) d.cur = static_cast<int>(d.rows.size()) - 1;
    d.bof = d.eof = false;
  }
  notify(DatasetObserver::Change::RowRemoved, removed);
  notify(DatasetObserver::Change::Moved, d.cur);
}

void Dataset::removeAll(const std::function<void(int)>& progress) {
  requireOpen("removeAll");
  cancel();
  Impl& d = *d_;
  // An empty snapshot still reports progress 0 once.
  const int total = static_cast<int>(d.rows.size());
  if (total == 0) {
    if (progress) progress(0);
    return;
  }
  // The whole table is the snapshot when it has as many rows with the same identities. On a
  // server nobody else writes the table from here on (or the clearing fails at once, naming who
  // holds it), so the count stays true until the delete.
  if (conn_->backend().inTransaction()) lockTables(*conn_, {query_.table}, TableLock::Writers);
  bool whole = false;
  {
    // Count and identity sum must both match. For example, a snapshot with identities 1, 2 and 5
    // needs the table to have 3 rows with a sum of 8.
    std::int64_t sum = 0;
    for (const RowRef& r : d.rows) sum += r.rowid;
    CursorPtr q = prepareOn(*conn_, std::string("SELECT count(*), sum(") + detail::rowIdentity(d.kind) +
                                        ") FROM " + d.quotedTable, false);
    // A count query that fails leaves whole false, and the rows are then deleted one by one.
    if (q->step() == StepResult::Row) whole = q->intAt(0) == total && q->intAt(1) == sum;
  }
  if (whole) {
    // A single statement empties the table.
    CursorPtr del = prepareOn(*conn_, "DELETE FROM " + d.quotedTable, false);
    if (del->step() != StepResult::Done)
      raise(*del, engineError(del->error(), conn_->path(), "delete from " + query_.table + " failed"));
    d.rows.clear();
    d.cur = -1;
    d.bof = d.eof = true;
    notify(DatasetObserver::Change::Reset);
    if (progress) progress(total);
    return;
  }
  // From the last row back, so each deletion takes the snapshot's end away.
  last();
  // Each remove() deletes the current last row, and cur moves to the new last row, so total calls
  // empty the snapshot. Progress is reported every 4,096 rows.
  for (int i = 0; i < total; ++i) {
    remove();
    if (progress && (i + 1) % 4096 == 0) progress(i + 1);
  }
  if (progress) progress(total);
}

void Dataset::writeColumn(const std::string& column, int fromRow, int count,
                          const std::function<Value(int)>& valueOf,
                          const std::function<void(int)>& progress) {
  requireOpen("writeColumn");
  settle(*this, d_->untouchedNewRow());
  Impl& d = *d_;
  const int col = d.fieldIndex(column);
  if (col < 0) throw Error("no column named " + column + " in " + query_.table);
  const int rows = static_cast<int>(d.rows.size());
  // For example, with 10 rows, fromRow 8 and count 5 become fromRow 8 and count 2; a negative
  // fromRow becomes 0.
  fromRow = std::clamp(fromRow, 0, rows);
  count = std::clamp(count, 0, rows - fromRow);
  d.useBackend(&conn_->backend());
  CursorPtr upd = prepareOn(*conn_, "UPDATE " + d.quotedTable + " SET \"" +
                                        d.columns[static_cast<std::size_t>(col)] + "\" = ?" +
                                        d.whereIdentity() + d.sameRowCondition(),
                            false);
  // A whole-number column runs every value through numberFieldValue(), so invalid text throws
  // before anything is sent for that row.
  const bool number = d.wholeNumber[static_cast<std::size_t>(col)] != 0;
  int done = 0;
  try {
    for (int i = 0; i < count; ++i) {
      const int row = fromRow + i;
      Value v = valueOf(i);
      if (number) v = numberFieldValue(std::move(v), column, query_.table);
      Cursor& st = *upd;
      st.reset();
      st.bind(1, v);
      // The new value takes placeholder 1, the identity takes 2, and the read row's values start
      // at 3.
      d.bindRow(st, 2, row);
      const StepResult rc = st.step();
      if (rc != StepResult::Done)
        raise(st, engineError(st.error(), conn_->path(), "update of " + query_.table + " failed"));
      if (st.changes() != 1)
        throw Error("the row to update is no longer in " + query_.table +
                    " as it was read (changed or deleted by another program)");
      // The snapshot takes the value as the column stores it (text columns keep numbers as text).
      Cell& c = d.cells[d.rows[static_cast<std::size_t>(row)].cell0 + static_cast<std::size_t>(col)];
      if (std::holds_alternative<std::monostate>(v)) {
        c = Cell{};
      } else if (auto n = std::get_if<std::int64_t>(&v); n && number) {
        c = Cell{static_cast<std::uint64_t>(*n), 0, Kind::Int};
      } else {
        // In a column that is not a whole number, 7 is stored in the snapshot as the text "7".
        const std::string t = n ? std::to_string(*n) : std::get<std::string>(v);
        c = Cell{d.text.size(), static_cast<std::uint32_t>(t.size()), Kind::Text};
        d.text += t;
      }
      ++done;
      if (progress && done % 1024 == 0) progress(done);
    }
  } catch (...) {
    // Rows already written stay written. cur moves to the last written row and observers get Reset
    // before the error goes on.
    if (done > 0) {
      d.cur = fromRow + done - 1;
      notify(DatasetObserver::Change::Reset);
    }
    throw;
  }
  // cur ends on the last row written; with count 0, cur and the flags stay as they were.
  if (count > 0) {
    d.cur = fromRow + count - 1;
    d.bof = d.eof = false;
  }
  notify(DatasetObserver::Change::Reset);
  // The final progress call reports the number of rows written.
  if (progress) progress(done);
}

// ---- Fields ------------------------------------------------------------------------------------

const std::vector<std::string>& Dataset::columns() const {
  ensureOpen();
  return d_->columns;
}

int Dataset::fieldIndex(const std::string& column) const {
  ensureOpen();
  // Returns -1 for an unknown column, where lookups through the other readers throw.
  return d_->fieldIndex(column);
}

std::string Dataset::asString(const std::string& column) const {
  requireOpen("read");
  Impl::FieldRef f = d_->lookup(column, query_.table);
  // NULL reads as "", and a Real cell reads as its shortest text.
  Value v = f.cell ? d_->cellValue(*f.cell) : f.value ? *f.value : Value{};
  if (auto n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (auto t = std::get_if<std::string>(&v)) return std::move(*t);
  return {};
}

std::string Dataset::textAt(int row, int col) const {
  requireOpen("read");
  // Out-of-range rows or columns read as "" instead of throwing; this reads the snapshot even
  // while editing.
  if (row < 0 || row >= static_cast<int>(d_->rows.size()) || col < 0 ||
      col >= static_cast<int>(d_->ncols))
    return {};
  const Cell& c = *d_->cellAt(row, col);
  switch (c.kind) {
    case Kind::Null: return {};
    case Kind::Int: return std::to_string(static_cast<std::int64_t>(c.v));
    case Kind::Text: return d_->text.substr(c.v, c.len);
    case Kind::Real: return std::get<std::string>(d_->cellValue(c));
  }
  return {};
}

std::int64_t Dataset::asInt(const std::string& column) const {
  requireOpen("read");
  Impl::FieldRef f = d_->lookup(column, query_.table);
  if (f.cell) {
    const Cell& c = *f.cell;
    switch (c.kind) {
      case Kind::Null: return 0;
      case Kind::Int: return static_cast<std::int64_t>(c.v);
      case Kind::Real: {
        double x;
        std::memcpy(&x, &c.v, sizeof x);
        // Only exact whole values pass: 3.0 gives 3, while 3.5 throws naming the column.
        if (x == static_cast<double>(static_cast<std::int64_t>(x))) return static_cast<std::int64_t>(x);
        throw Error("field " + column + ": " + std::to_string(x) + " is not a whole number");
      }
      case Kind::Text: {
        std::int64_t out = 0;
        // Text is parsed with blanks allowed: " 12 " gives 12, while "12a" throws.
        if (parseWhole(d_->text.data() + c.v, c.len, out)) return out;
        throw Error("field " + column + ": '" + d_->text.substr(c.v, c.len) +
                    "' is not a whole number");
      }
    }
    return 0;
  }
  // No current row reads as 0.
  if (!f.value) return 0;
  if (auto n = std::get_if<std::int64_t>(f.value)) return *n;
  if (auto t = std::get_if<std::string>(f.value)) {
    std::int64_t out = 0;
    if (parseWhole(t->data(), t->size(), out)) return out;
    throw Error("field " + column + ": '" + *t + "' is not a whole number");
  }
  // Any other pending value, such as NULL, reads as 0.
  return 0;
}

bool Dataset::asBool(const std::string& column) const {
  requireOpen("read");
  Impl::FieldRef f = d_->lookup(column, query_.table);
  Value v = f.cell ? d_->cellValue(*f.cell) : f.value ? *f.value : Value{};
  // Any nonzero number is true.
  if (auto n = std::get_if<std::int64_t>(&v)) return *n != 0;
  if (auto t = std::get_if<std::string>(&v)) {
    std::int64_t x = 0;
    // Numeric text counts by its value, so "-3" is true. Otherwise only "true" or "yes", in any
    // letter case, is true.
    if (parseWhole(t->data(), t->size(), x)) return x != 0;
    return equalsNoCase(*t, "true") || equalsNoCase(*t, "yes");
  }
  return false;
}

bool Dataset::isNull(const std::string& column) const {
  requireOpen("read");
  Impl::FieldRef f = d_->lookup(column, query_.table);
  if (f.cell) return f.cell->kind == Kind::Null;
  if (f.value) return std::holds_alternative<std::monostate>(*f.value);
  // No current row, or a dataset never opened, reads as NULL.
  return true;
}

void Dataset::setString(const std::string& column, const std::string& v) {
  // setField() throws while browsing, so observers are told only about a value actually stored.
  d_->setField(column, v, query_.table);
  notify(DatasetObserver::Change::EditState, d_->cur);
}
void Dataset::setInt(const std::string& column, std::int64_t v) {
  d_->setField(column, v, query_.table);
  notify(DatasetObserver::Change::EditState, d_->cur);
}
void Dataset::setBool(const std::string& column, bool v) {
  // Stored as 1 or 0, which a whole-number column takes as a number.
  d_->setField(column, std::int64_t{v ? 1 : 0}, query_.table);
  notify(DatasetObserver::Change::EditState, d_->cur);
}
void Dataset::setNull(const std::string& column) {
  // NULL is stored as is, even for whole-number columns.
  d_->setField(column, std::monostate{}, query_.table);
  notify(DatasetObserver::Change::EditState, d_->cur);
}

}  // namespace ktv::store
