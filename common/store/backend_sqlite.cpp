// The store's SQLite engine: one file per connection.
#include <sqlite3.h>

#include <charconv>

#include "common/store/backend.h"

namespace ktv::store::detail {

namespace {

// Wraps one prepared statement. The cursor owns s_ and finalizes it on destruction, while db_ is
// only borrowed to read error messages and change counts, so the connection must outlive the
// cursor.
class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~SqliteCursor() override { sqlite3_finalize(s_); }

  int parameterCount() const override { return sqlite3_bind_parameter_count(s_); }

  // Parameter indexes are 1-based as in SQLite. The null, integer and string alternatives of Value
  // go to the matching bind call, and SQLITE_TRANSIENT makes SQLite copy the text, so v need not
  // outlive the call. Any bind error throws Error through check.
  void bind(int i, const Value& v) override {
    int rc;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(s_, i);
    } else if (auto n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(s_, i, *n);
    } else {
      const auto& t = std::get<std::string>(v);
      rc = sqlite3_bind_text64(s_, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    check(rc);
  }
  void bindText(int i, std::string_view v) override {
    check(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void bindReal(int i, double v) override { check(sqlite3_bind_double(s_, i, v)); }

  // changes_ is updated only when the statement runs to completion, so it holds the rows changed
  // by the last finished run. On failure the message is kept in error_ rather than thrown.
  StepResult step() override {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return StepResult::Row;
    if (rc == SQLITE_DONE) {
      changes_ = sqlite3_changes64(db_);
      return StepResult::Done;
    }
    error_ = sqlite3_errmsg(db_);
    return StepResult::Failed;
  }
  // Rewinds the statement so it can run again; SQLite keeps the bound values across a reset.
  void reset() override { sqlite3_reset(s_); }
  const std::string& error() const override { return error_; }

  int columnCount() const override { return sqlite3_column_count(s_); }
  std::string columnName(int col) const override {
    const char* n = sqlite3_column_name(s_, col);
    return n ? n : "";
  }
  // Goes by the declared column type, not the stored value. The name is upper-cased and searched
  // for INT or BOOL, so "bigint" or "boolean" give true, while "REAL" or an expression column with
  // no declared type give false.
  bool columnWholeNumber(int col) const override {
    std::string type = sqlite3_column_decltype(s_, col) ? sqlite3_column_decltype(s_, col) : "";
    for (char& c : type)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return type.find("INT") != std::string::npos || type.find("BOOL") != std::string::npos;
  }
  // Blob values fall to the default branch and are reported as text.
  CellType type(int col) const override {
    switch (sqlite3_column_type(s_, col)) {
      case SQLITE_INTEGER: return CellType::Int;
      case SQLITE_FLOAT: return CellType::Real;
      case SQLITE_NULL: return CellType::Null;
      default: return CellType::Text;
    }
  }
  std::int64_t intAt(int col) const override { return sqlite3_column_int64(s_, col); }
  double realAt(int col) const override { return sqlite3_column_double(s_, col); }
  // The view points into SQLite's own buffer and stays valid only until the next step, reset or
  // conversion on this column. A NULL cell gives an empty view.
  std::string_view textAt(int col) const override {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    const int n = sqlite3_column_bytes(s_, col);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
  }
  std::int64_t changes() const override { return changes_; }
  sqlite3_stmt* sqliteStatement() const override { return s_; }

 private:
  // Used only for bind results; step errors go through error_ instead.
  void check(int rc) const {
    if (rc != SQLITE_OK) throw Error(std::string("cannot bind value: ") + sqlite3_errstr(rc));
  }
  sqlite3* db_;
  sqlite3_stmt* s_;
  std::string error_;
  std::int64_t changes_ = 0;
};

class SqliteBackend final : public Backend {
 public:
  // owned_ decides whether destruction closes the connection: borrowSqlite leaves it open for the
  // caller, while adoptSqlite hands it over.
  SqliteBackend(sqlite3* db, bool owned) : db_(db), owned_(owned) {}
  ~SqliteBackend() override {
    // sqlite3_close refuses while prepared statements remain; close_v2 then marks the handle to
    // close once the last one is finalized.
    if (owned_ && sqlite3_close(db_) != SQLITE_OK) sqlite3_close_v2(db_);  // statements of others
  }

  StoreKind kind() const override { return StoreKind::File; }

  std::unique_ptr<Cursor> prepare(const std::string& sql, std::string& error,
                                  bool persistent) override {
    return prepareOn(db_, sql, error, persistent);
  }

  // Static, so prepareSqlite can prepare on a raw handle with no backend. On failure it sets error
  // and returns null. The persistent flag passes SQLITE_PREPARE_PERSISTENT, a hint that the
  // statement will be reused.
  static std::unique_ptr<Cursor> prepareOn(sqlite3* db, const std::string& sql, std::string& error,
                                           bool persistent) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()),
                           persistent ? SQLITE_PREPARE_PERSISTENT : 0, &s, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
      sqlite3_finalize(s);
      return nullptr;
    }
    return std::make_unique<SqliteCursor>(db, s);
  }

  // Returns an empty string on success. On failure the message is never empty: it falls back to
  // the connection's last error, then to "unknown error".
  std::string exec(const std::string& sql) override {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return {};
    std::string m = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return m.empty() ? std::string("unknown error") : m;
  }

  // SQLite leaves autocommit mode while a BEGIN is open, so zero means a transaction is in
  // progress.
  bool inTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }

  std::string commit() override { return exec("COMMIT"); }

  // The value changes when another connection commits to the same file, so comparing two reads
  // shows whether the data changed in between. Any failure throws.
  std::int64_t dataVersion() override {
    std::string error;
    auto c = prepare("PRAGMA data_version", error, false);
    if (!c || c->step() != StepResult::Row)
      throw Error("cannot read the data version: " + (c ? c->error() : error));
    return c->intAt(0);
  }

  // Matches a table or view of exactly this name. A failed step throws, and no row means false.
  bool hasTable(const std::string& name) override {
    std::string error;
    auto c = prepare("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?",
                     error, false);
    if (!c) throw Error(error);
    c->bindText(1, name);
    const StepResult r = c->step();
    if (r == StepResult::Failed) throw Error(c->error());
    return r == StepResult::Row;
  }

  sqlite3* sqliteHandle() const override { return db_; }

 private:
  sqlite3* db_;
  bool owned_;
};

}  // namespace

std::unique_ptr<Backend> borrowSqlite(sqlite3* db) {
  return std::make_unique<SqliteBackend>(db, false);
}

std::unique_ptr<Backend> adoptSqlite(sqlite3* db) {
  return std::make_unique<SqliteBackend>(db, true);
}

std::unique_ptr<Cursor> prepareSqlite(sqlite3* db, const std::string& sql, std::string& error) {
  return SqliteBackend::prepareOn(db, sql, error, false);
}

}  // namespace ktv::store::detail
