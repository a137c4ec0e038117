// Connections and snapshot datasets on SQLite.
#include "common/store/store.h"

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

std::string engineError(sqlite3* db, const std::string& path, const std::string& what) {
  std::string msg = what;
  msg += ": ";
  msg += db ? sqlite3_errmsg(db) : "no connection";
  if (!path.empty()) msg += " (" + path + ")";
  return msg;
}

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
  std::size_t b = 0, e = n;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(p[b])) ++b;
  while (e > b && blank(p[e - 1])) --e;
  if (b == e) return false;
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

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, const std::string& sql, const std::string& path) {
    if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK) {
      std::string m = engineError(db, path, "query rejected");
      sqlite3_finalize(s_);
      s_ = nullptr;
      throw Error(m);
    }
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      sqlite3_finalize(s_);
      s_ = o.s_;
      o.s_ = nullptr;
    }
    return *this;
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

void bindValue(sqlite3_stmt* s, int i, const Value& v) {
  int rc;
  if (std::holds_alternative<std::monostate>(v)) {
    rc = sqlite3_bind_null(s, i);
  } else if (auto n = std::get_if<std::int64_t>(&v)) {
    rc = sqlite3_bind_int64(s, i, *n);
  } else {
    const auto& t = std::get<std::string>(v);
    rc = sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) throw Error(std::string("cannot bind value: ") + sqlite3_errstr(rc));
}

}  // namespace

// Datasets with prepared statements, by connection, so that closing a connection finalizes them.
namespace {

class StatementHolder {
 public:
  virtual void dropStatements() = 0;

 protected:
  ~StatementHolder() = default;
};

std::mutex registryMutex;

std::unordered_map<const Connection*, std::unordered_set<StatementHolder*>>& registry() {
  static std::unordered_map<const Connection*, std::unordered_set<StatementHolder*>> r;
  return r;
}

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

Connection::Connection(std::string path) : path_(std::move(path)) {}

Connection::~Connection() { close(); }

std::shared_ptr<Connection> Connection::open(const std::string& path) {
  std::shared_ptr<Connection> c(new Connection(path));
  c->reopen();
  return c;
}

void Connection::close() {
  if (!db_) return;
  // Datasets keep prepared statements; they go first, so the file is really closed now (a
  // program may copy or replace it next).
  finalizeStatementsOf(this);
  if (sqlite3_close(db_) != SQLITE_OK) sqlite3_close_v2(db_);  // statements made by others
  db_ = nullptr;
}

void Connection::reopen() {
  if (db_) return;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    throw Error("database file not found: " + path_ + " (" + std::strerror(errno) + ")");
  }
  if (S_ISDIR(st.st_mode)) throw Error("database file is a folder: " + path_);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string m = "cannot open database " + path_ + ": " +
                    (db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc)));
    sqlite3_close(db);
    throw Error(m);
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  char* msg = nullptr;
  // A file that is not a database is found before anything is written to it: switching the
  // journal mode would make an empty file a database and rewrite a foreign one's header.
  if (st.st_size == 0) {
    sqlite3_close(db);
    throw Error("cannot open database " + path_ + ": the file is empty, not a database");
  }
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = "cannot open database " + path_ + ": " + (msg ? msg : "unknown error");
    sqlite3_free(msg);
    sqlite3_close(db);
    throw Error(m);
  }
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                   &msg) != SQLITE_OK) {
    std::string m = "cannot open database " + path_ + ": " + (msg ? msg : "unknown error");
    sqlite3_free(msg);
    sqlite3_close(db);
    throw Error(m);
  }
  db_ = db;
}

sqlite3* Connection::handle() const {
  if (!db_) throw Error("database connection is closed: " + path_);
  return db_;
}

std::int64_t Connection::dataVersion() const {
  Stmt s(handle(), "PRAGMA data_version", path_);
  if (sqlite3_step(s.get()) != SQLITE_ROW)
    throw Error(engineError(db_, path_, "cannot read the data version"));
  return sqlite3_column_int64(s.get(), 0);
}

// ---- Transaction -------------------------------------------------------------------------------

namespace {

void execOn(Connection& c, const char* sql, const char* what) {
  char* msg = nullptr;
  if (sqlite3_exec(c.handle(), sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = std::string(what) + " failed on " + c.path() + ": " + (msg ? msg : "unknown error");
    sqlite3_free(msg);
    throw Error(m);
  }
}

}  // namespace

Transaction::Transaction(Connection& connection) : conn_(connection) {
  execOn(conn_, "BEGIN IMMEDIATE", "begin transaction");
  open_ = true;
}

Transaction::~Transaction() {
  if (!open_ || !conn_.isOpen()) return;
  sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  if (!open_) throw Error("transaction on " + conn_.path() + " is already finished");
  execOn(conn_, "COMMIT", "commit");
  open_ = false;
}

void Transaction::commitAndContinue() {
  commit();
  execOn(conn_, "BEGIN IMMEDIATE", "begin transaction");
  open_ = true;
}

// ---- Dataset -----------------------------------------------------------------------------------

namespace {

enum class Kind : std::uint8_t { Null, Int, Real, Text };

// One value of the snapshot. Text lives in the snapshot's text arena at offset `v`.
struct Cell {
  std::uint64_t v = 0;
  std::uint32_t len = 0;
  Kind kind = Kind::Null;
};

struct RowRef {
  std::int64_t rowid;
  std::size_t cell0;  // index of the row's first cell in the cell arena
};

enum class State { Browse, Insert, Edit };

}  // namespace

struct Dataset::Impl final : StatementHolder {
  explicit Impl(const Connection* c) : conn(c) {}
  ~Impl() { dropStatements(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const Connection* conn;
  sqlite3* stmtOwner = nullptr;  // handle the cached statements belong to
  std::string quotedTable;
  std::vector<std::string> columns;
  std::vector<char> wholeNumber;  // columns declared as whole numbers (INTEGER, SMALLINT, BOOLEAN)
  std::size_t ncols = 0;

  // The snapshot: rows point into two arenas, so reading a result costs no allocation per value.
  std::vector<Cell> cells;
  std::string text;
  std::vector<RowRef> rows;

  int cur = -1;
  bool bof = true;
  bool eof = true;

  State state = State::Browse;
  std::vector<Value> buf;
  std::vector<char> modified;

  std::unordered_map<std::uint64_t, Stmt> inserts, updates;
  Stmt del;

  bool untouchedNewRow() const {
    if (state != State::Insert) return false;
    return std::find(modified.begin(), modified.end(), 1) == modified.end();
  }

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
      if (columns.empty()) return {};  // never opened: nothing to read
      throw Error("no column named " + column + " in " + table);
    }
    if (state != State::Browse) return {nullptr, &buf[static_cast<std::size_t>(col)]};
    if (cur < 0 || cur >= static_cast<int>(rows.size())) return {};
    return {cellAt(cur, col), nullptr};
  }

  void setField(const std::string& column, Value v, const std::string& table) {
    if (state == State::Browse)
      throw Error("field " + column + " of " + table + " set without append() or edit()");
    const int col = fieldIndex(column);
    if (col < 0) throw Error("no column named " + column + " in " + table);
    if (wholeNumber[static_cast<std::size_t>(col)])
      v = numberFieldValue(std::move(v), column, table);
    buf[static_cast<std::size_t>(col)] = std::move(v);
    modified[static_cast<std::size_t>(col)] = 1;
  }

  void dropStatements() override {
    inserts.clear();
    updates.clear();
    del = Stmt();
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

  // Called before statements are prepared on db.
  void useHandle(sqlite3* db) {
    if (stmtOwner == db) return;
    dropStatements();
    stmtOwner = db;
    std::lock_guard<std::mutex> lock(registryMutex);
    registry()[conn].insert(this);
  }

  void clearSnapshot() {
    cells.clear();
    text.clear();
    rows.clear();
    cur = -1;
    bof = eof = true;
    state = State::Browse;
    buf.clear();
    modified.clear();
  }

  // Appends the current result row of s (rowid first, then the table's columns) to the arenas.
  std::size_t readRow(sqlite3_stmt* s) {
    const std::size_t cell0 = cells.size();
    cells.resize(cell0 + ncols);
    readRowInto(s, cell0);
    return cell0;
  }

  // Reads the current result row of s over the cells of a row already in the arena (a saved
  // edit): only its text goes to the end of the text arena.
  void readRowInto(sqlite3_stmt* s, std::size_t cell0) {
    Cell* c = cells.data() + cell0;
    for (std::size_t i = 0; i < ncols; ++i) {
      const int col = static_cast<int>(i) + 1;
      switch (sqlite3_column_type(s, col)) {
        case SQLITE_INTEGER:
          c[i].kind = Kind::Int;
          c[i].v = static_cast<std::uint64_t>(sqlite3_column_int64(s, col));
          break;
        case SQLITE_FLOAT: {
          c[i].kind = Kind::Real;
          double d = sqlite3_column_double(s, col);
          std::memcpy(&c[i].v, &d, sizeof d);
          break;
        }
        case SQLITE_NULL:
          c[i].kind = Kind::Null;
          break;
        default: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
          const int n = sqlite3_column_bytes(s, col);
          c[i].kind = Kind::Text;
          c[i].v = text.size();
          c[i].len = static_cast<std::uint32_t>(n);
          text.append(p ? p : "", static_cast<std::size_t>(n));
          break;
        }
      }
    }
  }

  // " AND" one NULL-safe, exact comparison per column: the row still holds what was read.
  std::string sameRowCondition() const {
    std::string w;
    for (std::size_t i = 0; i < ncols; ++i)
      w += " AND \"" + columns[i] + "\" IS ? COLLATE BINARY";
    return w;
  }

  // Binds the rowid of snapshot row `row` and then its values, from placeholder k on.
  void bindRow(sqlite3_stmt* s, int k, int row) const {
    const RowRef& r = rows[static_cast<std::size_t>(row)];
    sqlite3_bind_int64(s, k++, r.rowid);
    for (std::size_t i = 0; i < ncols; ++i, ++k) {
      const Cell& c = cells[r.cell0 + i];
      switch (c.kind) {
        case Kind::Null: sqlite3_bind_null(s, k); break;
        case Kind::Int: sqlite3_bind_int64(s, k, static_cast<std::int64_t>(c.v)); break;
        case Kind::Real: {
          double x;
          std::memcpy(&x, &c.v, sizeof x);
          sqlite3_bind_double(s, k, x);
          break;
        }
        case Kind::Text:
          sqlite3_bind_text64(s, k, text.data() + c.v, c.len, SQLITE_STATIC, SQLITE_UTF8);
          break;
      }
    }
  }

  const Cell* cellAt(int row, int col) const {
    return cells.data() + rows[static_cast<std::size_t>(row)].cell0 + static_cast<std::size_t>(col);
  }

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
  if (!conn_) throw Error("dataset without a connection");
  d_ = std::make_unique<Impl>(conn_.get());
}

Dataset::~Dataset() = default;

void Dataset::setQuery(Query q) {
  if (active_ || deferred_) close();
  query_ = std::move(q);
}

void Dataset::close() {
  d_->clearSnapshot();
  active_ = false;
  deferred_ = false;
  notify(DatasetObserver::Change::Reset);
}

void Dataset::openDeferred() {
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
  if (deferred_) {
    auto* self = const_cast<Dataset*>(this);
    self->deferred_ = false;
    self->readResult();
  }
}

void Dataset::requireOpen(const char* what) const {
  ensureOpen();
  if (!active_) throw Error("dataset on " + query_.table + " is closed (" + what + ")");
}

void Dataset::notify(DatasetObserver::Change change, int row) {
  for (std::size_t i = 0; i < observers_.size(); ++i) observers_[i]->datasetChanged(change, row);
}

void Dataset::addObserver(DatasetObserver* observer) {
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
    observers_.push_back(observer);
}

void Dataset::removeObserver(DatasetObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void Dataset::open() {
  if (deferred_) {
    ensureOpen();
    return;
  }
  if (active_) return;
  readResult();
  notify(DatasetObserver::Change::Reset);
}

void Dataset::readResult() {
  if (!isIdentifier(query_.table)) throw Error("not a table name: \"" + query_.table + "\"");
  sqlite3* db = conn_->handle();
  d_->useHandle(db);

  std::string sql = "SELECT rowid, * FROM \"" + query_.table + "\"";
  if (!query_.where.empty()) sql += " WHERE " + query_.where;
  sql += " ORDER BY rowid";
  Stmt s(db, sql, conn_->path());
  const int placeholders = sqlite3_bind_parameter_count(s.get());
  if (placeholders != static_cast<int>(query_.params.size())) {
    throw Error("query on " + query_.table + " has " + std::to_string(placeholders) +
                " placeholders but " + std::to_string(query_.params.size()) + " values");
  }
  for (std::size_t i = 0; i < query_.params.size(); ++i)
    bindValue(s.get(), static_cast<int>(i) + 1, query_.params[i]);

  Impl& d = *d_;
  d.clearSnapshot();
  const int n = sqlite3_column_count(s.get()) - 1;
  d.columns.clear();
  d.wholeNumber.clear();
  for (int i = 1; i <= n; ++i) {
    d.columns.emplace_back(sqlite3_column_name(s.get(), i));
    std::string type = sqlite3_column_decltype(s.get(), i) ? sqlite3_column_decltype(s.get(), i) : "";
    for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    d.wholeNumber.push_back(type.find("INT") != std::string::npos ||
                            type.find("BOOL") != std::string::npos);
  }
  d.ncols = static_cast<std::size_t>(n);
  d.quotedTable = "\"" + query_.table + "\"";

  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const std::int64_t rowid = sqlite3_column_int64(s.get(), 0);
    const std::size_t cell0 = d.readRow(s.get());
    d.rows.push_back({rowid, cell0});
  }
  if (rc != SQLITE_DONE) {
    std::string m = engineError(db, conn_->path(), "query on " + query_.table + " failed");
    d.clearSnapshot();
    throw Error(m);
  }
  active_ = true;
  d.cur = d.rows.empty() ? -1 : 0;
  d.bof = true;
  d.eof = d.rows.empty();
}

// Leaving the current row: an untouched new row is dropped, anything else pending is written
// (as a data-aware form does when the user moves on).
static void settle(Dataset& ds, bool untouchedNewRow) {
  if (!ds.editing()) return;
  if (untouchedNewRow)
    ds.cancel();
  else
    ds.post();
}

void Dataset::first() {
  requireOpen("first");
  settle(*this, d_->untouchedNewRow());
  d_->cur = d_->rows.empty() ? -1 : 0;
  d_->bof = true;
  d_->eof = d_->rows.empty();
  notify(DatasetObserver::Change::Moved, d_->cur);
}

void Dataset::last() {
  requireOpen("last");
  settle(*this, d_->untouchedNewRow());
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
  if (d_->cur + 1 >= static_cast<int>(d_->rows.size())) {
    d_->eof = true;
  } else {
    ++d_->cur;
    d_->eof = false;
  }
  d_->bof = false;
  notify(DatasetObserver::Change::Moved, d_->cur);
}

void Dataset::prior() {
  requireOpen("prior");
  settle(*this, d_->untouchedNewRow());
  if (d_->rows.empty()) {
    d_->eof = d_->bof = true;
    return;
  }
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
  if (d_->state == State::Insert) return 0;
  return d_->cur + 1;
}

void Dataset::setRecNo(int n) {
  requireOpen("setRecNo");
  settle(*this, d_->untouchedNewRow());
  if (d_->rows.empty()) return;
  n = std::clamp(n, 1, static_cast<int>(d_->rows.size()));
  d_->cur = n - 1;
  d_->bof = d_->eof = false;
  notify(DatasetObserver::Change::Moved, d_->cur);
}

void Dataset::sort(const std::string& column) {
  requireOpen("sort");
  settle(*this, d_->untouchedNewRow());
  const int col = fieldIndex(column);
  if (col < 0) throw Error("no column named " + column + " in " + query_.table);
  Impl& d = *d_;
  const std::int64_t currentRowid = d.cur >= 0 ? d.rows[static_cast<std::size_t>(d.cur)].rowid : 0;
  auto rank = [](Kind k) {
    switch (k) {
      case Kind::Null: return 0;
      case Kind::Int:
      case Kind::Real: return 1;
      case Kind::Text: return 2;
    }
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
    if (c.kind == Kind::Text) keys[i] = text::text_order_key(std::string(txt + c.v, c.len));
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Cell& x = base[d.rows[a].cell0 + static_cast<std::size_t>(col)];
    const Cell& y = base[d.rows[b].cell0 + static_cast<std::size_t>(col)];
    const int rx = rank(x.kind), ry = rank(y.kind);
    if (rx != ry) return rx < ry;
    if (rx == 1) {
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
  if (d.cur >= 0) {
    for (std::size_t i = 0; i < d.rows.size(); ++i)
      if (d.rows[i].rowid == currentRowid) d.cur = static_cast<int>(i);
  }
  notify(DatasetObserver::Change::Reset);
}

void Dataset::append() {
  ensureOpen();
  if (!active_) throw Error("dataset on " + query_.table + " is not open");
  settle(*this, d_->untouchedNewRow());
  d_->state = State::Insert;
  d_->buf.assign(d_->ncols, std::monostate{});
  d_->modified.assign(d_->ncols, 0);
  notify(DatasetObserver::Change::EditState, d_->cur);
}

void Dataset::edit() {
  ensureOpen();
  if (!active_) throw Error("dataset on " + query_.table + " is not open");
  if (d_->state != State::Browse) return;
  if (d_->rows.empty() || d_->cur < 0) {
    append();
    return;
  }
  d_->state = State::Edit;
  d_->buf.resize(d_->ncols);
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
  const bool was = d_->state != State::Browse;
  d_->state = State::Browse;
  d_->buf.clear();
  d_->modified.clear();
  if (was) notify(DatasetObserver::Change::EditState, d_->cur);
}

void Dataset::post() {
  if (!active_ || d_->state == State::Browse) return;
  Impl& d = *d_;
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < d.ncols; ++i)
    if (d.modified[i]) mask |= (std::uint64_t{1} << i);
  if (d.state == State::Edit && mask == 0) {  // nothing changed: nothing to write
    cancel();
    return;
  }
  if (postCheck_) postCheck_(*this);
  sqlite3* db = conn_->handle();
  d.useHandle(db);
  const bool inserting = d.state == State::Insert;
  auto& cache = inserting ? d.inserts : d.updates;
  auto it = cache.find(mask);
  if (it == cache.end()) {
    std::string sql;
    if (inserting) {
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
      sql = "UPDATE " + d.quotedTable + " SET " + sets + " WHERE rowid = ?" + d.sameRowCondition();
    }
    sql += " RETURNING rowid, *";
    it = cache.emplace(mask, Stmt(db, sql, conn_->path())).first;
  }
  sqlite3_stmt* s = it->second.get();
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  int k = 1;
  for (std::size_t i = 0; i < d.ncols; ++i)
    if (d.modified[i]) bindValue(s, k++, d.buf[i]);
  if (!inserting) d.bindRow(s, k, d.cur);

  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) {
    std::string m;
    if (rc == SQLITE_DONE)
      m = "the row to update is no longer in " + query_.table +
          " as it was read (changed or deleted by another program)";
    else
      m = engineError(db, conn_->path(), std::string(inserting ? "append to " : "update of ") +
                                            query_.table + " failed");
    sqlite3_reset(s);
    throw Error(m);
  }
  const std::int64_t rowid = sqlite3_column_int64(s, 0);
  const std::size_t oldCells = d.cells.size();
  std::size_t cell0;
  std::vector<Cell> before;  // an edited row's cells, put back if the write fails after all
  if (inserting) {
    cell0 = d.readRow(s);
  } else {
    cell0 = d.rows[static_cast<std::size_t>(d.cur)].cell0;
    before.assign(d.cells.begin() + static_cast<std::ptrdiff_t>(cell0),
                  d.cells.begin() + static_cast<std::ptrdiff_t>(cell0 + d.ncols));
    d.readRowInto(s, cell0);
  }
  // Finish the statement so its write is committed now.
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    std::string m = engineError(db, conn_->path(), "write to " + query_.table + " failed");
    d.cells.resize(oldCells);
    if (!inserting) std::copy(before.begin(), before.end(), d.cells.begin() + static_cast<std::ptrdiff_t>(cell0));
    sqlite3_reset(s);
    throw Error(m);
  }
  sqlite3_reset(s);
  if (inserting) {
    d.rows.push_back({rowid, cell0});
    d.cur = static_cast<int>(d.rows.size()) - 1;
  } else {
    d.rows[static_cast<std::size_t>(d.cur)] = {rowid, cell0};
  }
  d.bof = d.eof = false;
  d.state = State::Browse;
  d.buf.clear();
  d.modified.clear();
  notify(inserting ? DatasetObserver::Change::RowAdded : DatasetObserver::Change::RowWritten, d.cur);
  notify(DatasetObserver::Change::EditState, d.cur);
}

void Dataset::remove() {
  ensureOpen();
  if (!active_) throw Error("dataset on " + query_.table + " is not open");
  Impl& d = *d_;
  if (d.state == State::Insert) {  // deleting a row never written drops it
    cancel();
    return;
  }
  cancel();
  if (d.rows.empty() || d.cur < 0) throw Error("cannot delete: " + query_.table + " result is empty");
  sqlite3* db = conn_->handle();
  d.useHandle(db);
  if (!d.del.get())
    d.del = Stmt(db, "DELETE FROM " + d.quotedTable + " WHERE rowid = ?" + d.sameRowCondition(),
                 conn_->path());
  sqlite3_stmt* s = d.del.get();
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  d.bindRow(s, 1, d.cur);
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE)
    throw Error(engineError(db, conn_->path(), "delete from " + query_.table + " failed"));
  if (sqlite3_changes(db) != 1)
    throw Error("the row to delete is no longer in " + query_.table +
                " as it was read (changed or deleted by another program)");
  const int removed = d.cur;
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
  const int total = static_cast<int>(d.rows.size());
  if (total == 0) {
    if (progress) progress(0);
    return;
  }
  sqlite3* db = conn_->handle();
  // The whole table is the snapshot when it has as many rows with the same rowids.
  bool whole = false;
  {
    std::int64_t sum = 0;
    for (const RowRef& r : d.rows) sum += r.rowid;
    Stmt q(db, "SELECT count(*), sum(rowid) FROM " + d.quotedTable, conn_->path());
    if (sqlite3_step(q.get()) == SQLITE_ROW)
      whole = sqlite3_column_int64(q.get(), 0) == total && sqlite3_column_int64(q.get(), 1) == sum;
  }
  if (whole) {
    Stmt del(db, "DELETE FROM " + d.quotedTable, conn_->path());
    if (sqlite3_step(del.get()) != SQLITE_DONE)
      throw Error(engineError(db, conn_->path(), "delete from " + query_.table + " failed"));
    d.rows.clear();
    d.cur = -1;
    d.bof = d.eof = true;
    notify(DatasetObserver::Change::Reset);
    if (progress) progress(total);
    return;
  }
  // From the last row back, so each deletion takes the snapshot's end away.
  last();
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
  fromRow = std::clamp(fromRow, 0, rows);
  count = std::clamp(count, 0, rows - fromRow);
  sqlite3* db = conn_->handle();
  Stmt upd(db, "UPDATE " + d.quotedTable + " SET \"" + d.columns[static_cast<std::size_t>(col)] +
                   "\" = ? WHERE rowid = ?" + d.sameRowCondition(),
           conn_->path());
  const bool number = d.wholeNumber[static_cast<std::size_t>(col)] != 0;
  int done = 0;
  try {
    for (int i = 0; i < count; ++i) {
      const int row = fromRow + i;
      Value v = valueOf(i);
      if (number) v = numberFieldValue(std::move(v), column, query_.table);
      sqlite3_stmt* st = upd.get();
      sqlite3_reset(st);
      bindValue(st, 1, v);
      d.bindRow(st, 2, row);
      const int rc = sqlite3_step(st);
      if (rc != SQLITE_DONE)
        throw Error(engineError(db, conn_->path(), "update of " + query_.table + " failed"));
      if (sqlite3_changes(db) != 1)
        throw Error("the row to update is no longer in " + query_.table +
                    " as it was read (changed or deleted by another program)");
      // The snapshot takes the value as the column stores it (text columns keep numbers as text).
      Cell& c = d.cells[d.rows[static_cast<std::size_t>(row)].cell0 + static_cast<std::size_t>(col)];
      if (std::holds_alternative<std::monostate>(v)) {
        c = Cell{};
      } else if (auto n = std::get_if<std::int64_t>(&v); n && number) {
        c = Cell{static_cast<std::uint64_t>(*n), 0, Kind::Int};
      } else {
        const std::string t = n ? std::to_string(*n) : std::get<std::string>(v);
        c = Cell{d.text.size(), static_cast<std::uint32_t>(t.size()), Kind::Text};
        d.text += t;
      }
      ++done;
      if (progress && done % 1024 == 0) progress(done);
    }
  } catch (...) {
    if (done > 0) {
      d.cur = fromRow + done - 1;
      notify(DatasetObserver::Change::Reset);
    }
    throw;
  }
  if (count > 0) {
    d.cur = fromRow + count - 1;
    d.bof = d.eof = false;
  }
  notify(DatasetObserver::Change::Reset);
  if (progress) progress(done);
}

// ---- Fields ------------------------------------------------------------------------------------

const std::vector<std::string>& Dataset::columns() const {
  ensureOpen();
  return d_->columns;
}

int Dataset::fieldIndex(const std::string& column) const {
  ensureOpen();
  return d_->fieldIndex(column);
}

std::string Dataset::asString(const std::string& column) const {
  requireOpen("read");
  Impl::FieldRef f = d_->lookup(column, query_.table);
  Value v = f.cell ? d_->cellValue(*f.cell) : f.value ? *f.value : Value{};
  if (auto n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (auto t = std::get_if<std::string>(&v)) return std::move(*t);
  return {};
}

std::string Dataset::textAt(int row, int col) const {
  requireOpen("read");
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
        if (x == static_cast<double>(static_cast<std::int64_t>(x))) return static_cast<std::int64_t>(x);
        throw Error("field " + column + ": " + std::to_string(x) + " is not a whole number");
      }
      case Kind::Text: {
        std::int64_t out = 0;
        if (parseWhole(d_->text.data() + c.v, c.len, out)) return out;
        throw Error("field " + column + ": '" + d_->text.substr(c.v, c.len) +
                    "' is not a whole number");
      }
    }
    return 0;
  }
  if (!f.value) return 0;
  if (auto n = std::get_if<std::int64_t>(f.value)) return *n;
  if (auto t = std::get_if<std::string>(f.value)) {
    std::int64_t out = 0;
    if (parseWhole(t->data(), t->size(), out)) return out;
    throw Error("field " + column + ": '" + *t + "' is not a whole number");
  }
  return 0;
}

bool Dataset::asBool(const std::string& column) const {
  requireOpen("read");
  Impl::FieldRef f = d_->lookup(column, query_.table);
  Value v = f.cell ? d_->cellValue(*f.cell) : f.value ? *f.value : Value{};
  if (auto n = std::get_if<std::int64_t>(&v)) return *n != 0;
  if (auto t = std::get_if<std::string>(&v)) {
    std::int64_t x = 0;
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
  return true;
}

void Dataset::setString(const std::string& column, const std::string& v) {
  d_->setField(column, v, query_.table);
  notify(DatasetObserver::Change::EditState, d_->cur);
}
void Dataset::setInt(const std::string& column, std::int64_t v) {
  d_->setField(column, v, query_.table);
  notify(DatasetObserver::Change::EditState, d_->cur);
}
void Dataset::setBool(const std::string& column, bool v) {
  d_->setField(column, std::int64_t{v ? 1 : 0}, query_.table);
  notify(DatasetObserver::Change::EditState, d_->cur);
}
void Dataset::setNull(const std::string& column) {
  d_->setField(column, std::monostate{}, query_.table);
  notify(DatasetObserver::Change::EditState, d_->cur);
}

}  // namespace ktv::store
