// One prepared statement for the store's small tables of their own (loudness figures, the phone
// request setting): values bound, rows stepped, columns read, any engine error thrown as
// store::Error with the table's name in front ("loudness: ...", "web_requests: ...").
// Statements use '?' placeholders and run on a file or a server alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/store/store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ktv::store {

namespace detail {
class Cursor;
}

class Statement {
 public:
  // withFile: the error also names the database file (or server), in brackets.
  Statement(Connection& connection, const std::string& sql, const char* context,
            bool withFile = false);
  // On an SQLite handle of a caller that still works on one directly.
  Statement(sqlite3* db, const std::string& sql, const char* context, bool withFile = false);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int i, const std::string& v);
  void bind(int i, const char* v) { bind(i, std::string(v)); }
  void bind(int i, std::int64_t v);
  void bind(int i, int v) { bind(i, std::int64_t{v}); }
  void bind(int i, double v);
  void bindNull(int i);
  // True while a row stands; false when done.
  bool step();
  // Ready to run again (the bound values stay).
  void reset();

  // Columns of the current row, 0-based. NULL reads as 0, 0.0 or "".
  int columnCount() const;
  std::string columnName(int col) const;
  bool isNull(int col) const;
  std::int64_t intAt(int col) const;
  double realAt(int col) const;
  std::string textAt(int col) const;
  // The value as it is stored: NULL, a whole number, or text (a fraction as its text).
  Value valueAt(int col) const;
  // Rows the statement wrote, once done.
  std::int64_t changes() const;

  // The SQLite statement (nullptr on a server), for callers that still read it directly.
  sqlite3_stmt* get() const;

  [[noreturn]] void fail(const std::string& why) const;

 private:
  std::string context_;
  std::string where_;  // the file or server, when errors name it
  std::unique_ptr<detail::Cursor> st_;
};

// A column name (a plain identifier) as this connection's SQL names it: on a server in double
// quotes, keeping its letter case ("ID"); on a file bare, since SQLite takes a double-quoted name
// that no column has for a text. Error for a name that is no plain identifier.
std::string columnName(const Connection& connection, const std::string& name);

}  // namespace ktv::store
