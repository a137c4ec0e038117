// The two engines under the store (an SQLite file, a PostgreSQL server) behind one small interface.
// Private to common/store: programs see only Connection, Dataset, Transaction and the functions
// of the store's headers.
//
// SQL given to a backend uses '?' placeholders (or '?N' for the N-th value); the server backend
// numbers them itself. Dialect differences are written in dialect.h, not here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/store/store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ktv::store::detail {

enum class CellType : std::uint8_t { Null, Int, Real, Text };

enum class StepResult { Row, Done, Failed };

// One statement with its bound values and, while it runs, its current result row.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // How many values the statement takes.
  virtual int parameterCount() const = 0;
  // Values by 1-based position; text is copied.
  virtual void bind(int i, const Value& v) = 0;
  virtual void bindText(int i, std::string_view v) = 0;
  virtual void bindReal(int i, double v) = 0;
  // Runs the statement (first call) and moves to its next row. Failed: error() says why.
  virtual StepResult step() = 0;
  // Makes the statement ready to run again; the bound values stay.
  virtual void reset() = 0;
  virtual const std::string& error() const = 0;
  // The last failure was the server cancelling the statement for waiting for a lock or running
  // longer than its connection allows (see ServerTimeouts).
  virtual bool timedOut() const { return false; }

  // The result's columns, 0-based; known once step() has run.
  virtual int columnCount() const = 0;
  virtual std::string columnName(int col) const = 0;
  // The column is declared as a whole number (integer types and yes/no).
  virtual bool columnWholeNumber(int col) const = 0;
  virtual CellType type(int col) const = 0;
  virtual std::int64_t intAt(int col) const = 0;
  virtual double realAt(int col) const = 0;
  virtual std::string_view textAt(int col) const = 0;
  // Rows the statement inserted, changed or deleted (once it is done).
  virtual std::int64_t changes() const = 0;

  // The SQLite statement, for callers that still read it directly; nullptr on a server.
  virtual sqlite3_stmt* sqliteStatement() const { return nullptr; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual StoreKind kind() const = 0;
  // nullptr and `error` set when the engine refuses the statement at once (a server finds most
  // faults only when the statement runs).
  virtual std::unique_ptr<Cursor> prepare(const std::string& sql, std::string& error,
                                          bool persistent = false) = 0;
  // Runs statements without values; "" when done, else why not.
  virtual std::string exec(const std::string& sql) = 0;
  virtual bool inTransaction() const = 0;
  // Ends the transaction in force; "" when committed, else why not (a server transaction that
  // an earlier statement aborted is rolled back and reported, never taken for committed).
  virtual std::string commit() = 0;
  virtual std::int64_t dataVersion() = 0;
  // A table (or view) of this name on the connection's search path / in the file.
  virtual bool hasTable(const std::string& name) = 0;
  // Rows in bulk: runs `copySql` (a COPY ... FROM STDIN) and sends `data` (COPY's text format) to
  // it; "" when done, else why not. Servers only.
  virtual std::string copyIn(const std::string& copySql, const std::string& data) {
    (void)copySql;
    (void)data;
    return "bulk copy is a server's";
  }
  virtual std::vector<Notification> pollNotifications() { return {}; }
  virtual int socketDescriptor() const { return -1; }
  // A server connection that is down (see Connection::lost) and connecting it again.
  virtual bool lost() const { return false; }
  virtual bool reconnect() { return true; }
  virtual sqlite3* sqliteHandle() const { return nullptr; }
};

// A backend that owns an open SQLite handle (closes it when destroyed).
std::unique_ptr<Backend> adoptSqlite(sqlite3* db);
// A backend over an SQLite handle the caller keeps and closes.
std::unique_ptr<Backend> borrowSqlite(sqlite3* db);
// A cursor over an SQLite handle the caller keeps (statements of callers not yet on Connection).
std::unique_ptr<Cursor> prepareSqlite(sqlite3* db, const std::string& sql, std::string& error);

// The statements that set a server session's timeouts.
std::string timeoutsSql(const ServerTimeouts& timeouts);

// Opens a server connection (see Connection::openServer); Error in the store's words.
std::unique_ptr<Backend> connectServer(const ServerAddress& address, bool requireSchema,
                                       std::string& printableName);
// Whether a server address carries a password; Error when it cannot be read at all.
bool serverAddressHasPassword(const std::string& conninfo);
// host:port/db of an address, without anything secret.
std::string printableServerName(const std::string& conninfo);
// The address as key=value conninfo with `user` (a plain identifier) as its login role.
std::string serverAddressWithUser(const std::string& conninfo, const std::string& user);

}  // namespace ktv::store::detail
