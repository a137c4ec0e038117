/*
 * Wraps an engine cursor so that callers bind '?' values, step through rows and read columns.
 * Every prepare or step failure becomes store::Error, or TimedOut, with the caller's context in
 * front. One constructor prepares through a Connection's backend and the other prepares directly
 * on a raw SQLite handle. In both, where_ is filled only when withFile is asked for. Column reads
 * go straight to the cursor, with NULL mapped to a zero value of the asked type.
 */
#include "common/store/statement.h"

#include <sqlite3.h>

#include <cstdio>

#include "common/store/backend.h"

namespace ktv::store {

Statement::Statement(Connection& connection, const std::string& sql, const char* context,
                     bool withFile)
    : context_(context), where_(withFile ? connection.path() : std::string()) {
  std::string error;
  st_ = connection.backend().prepare(sql, error);
  // A failed prepare leaves st_ null, so fail() below always throws plain Error here, never
  // TimedOut.
  if (!st_) fail(error);
}

Statement::Statement(sqlite3* db, const std::string& sql, const char* context, bool withFile)
    : context_(context) {
  if (withFile) {
    // A null file name from SQLite leaves where_ empty, so fail() then adds no brackets.
    const char* file = sqlite3_db_filename(db, "main");
    where_ = file ? file : "";
  }
  std::string error;
  st_ = detail::prepareSqlite(db, sql, error);
  if (!st_) fail(error);
}

Statement::~Statement() = default;

void Statement::bind(int i, const std::string& v) { st_->bindText(i, v); }
void Statement::bind(int i, std::int64_t v) { st_->bind(i, Value{v}); }
void Statement::bind(int i, double v) { st_->bindReal(i, v); }
void Statement::bindNull(int i) { st_->bind(i, Value{}); }

bool Statement::step() {
  switch (st_->step()) {
    case detail::StepResult::Row: return true;
    case detail::StepResult::Done: return false;
    // Failed falls through to fail(), which never returns, so no return is needed after the
    // switch.
    case detail::StepResult::Failed: break;
  }
  fail(st_->error());
}

void Statement::reset() { st_->reset(); }

int Statement::columnCount() const { return st_->columnCount(); }
std::string Statement::columnName(int col) const { return st_->columnName(col); }
bool Statement::isNull(int col) const { return st_->type(col) == detail::CellType::Null; }
std::int64_t Statement::intAt(int col) const {
  switch (st_->type(col)) {
    case detail::CellType::Null: return 0;
    // A fraction read as a whole number is truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
    case detail::CellType::Real: return static_cast<std::int64_t>(st_->realAt(col));
    default: return st_->intAt(col);
  }
}
double Statement::realAt(int col) const {
  return st_->type(col) == detail::CellType::Null ? 0.0 : st_->realAt(col);
}
std::string Statement::textAt(int col) const { return std::string(st_->textAt(col)); }
Value Statement::valueAt(int col) const {
  switch (st_->type(col)) {
    case detail::CellType::Null: return Value{};
    case detail::CellType::Int: return Value{st_->intAt(col)};
    case detail::CellType::Real: {
      char buf[40];
      // "%.17g" keeps enough digits to read the same double back: 0.1 becomes
      // "0.10000000000000001". 40 bytes holds the longest such text.
      const int len = std::snprintf(buf, sizeof buf, "%.17g", st_->realAt(col));
      return Value{std::string(buf, static_cast<std::size_t>(len))};
    }
    case detail::CellType::Text: break;
  }
  return Value{std::string(st_->textAt(col))};
}
std::int64_t Statement::changes() const { return st_->changes(); }

sqlite3_stmt* Statement::get() const { return st_->sqliteStatement(); }

void Statement::fail(const std::string& why) const {
  std::string message = context_ + ": " + why;
  if (!where_.empty()) message += " (" + where_ + ")";
  // The cursor's own timeout flag picks TimedOut, so a cancelled long-running step is told apart
  // from other engine errors.
  if (st_ && st_->timedOut()) throw TimedOut(message);
  throw Error(message);
}

}  // namespace ktv::store
