// One prepared SQLite statement for the store's small tables of their own (loudness figures, the
// phone request setting): values bound, rows stepped, any engine error thrown as store::Error
// with the table's name in front ("loudness: ...", "web_requests: ...").
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "common/store/store.h"

namespace ktv::store {

class Statement {
 public:
  // withFile: the error also names the database file, in brackets.
  Statement(sqlite3* db, const char* sql, const char* context, bool withFile = false)
      : db_(db), context_(context), withFile_(withFile) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) fail();
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.c_str(), int(v.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void bind(int i, double v) { sqlite3_bind_double(st_, i, v); }
  // True while a row stands; false when done.
  bool step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail();
    return false;
  }
  sqlite3_stmt* get() const { return st_; }

  [[noreturn]] void fail() const {
    std::string message = std::string(context_) + ": " + sqlite3_errmsg(db_);
    if (withFile_) {
      const char* file = sqlite3_db_filename(db_, "main");
      message += std::string(" (") + (file ? file : "") + ")";
    }
    throw Error(message);
  }

 private:
  sqlite3* db_;
  const char* context_;
  bool withFile_;
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace ktv::store
