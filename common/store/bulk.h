// Whole-table runs that would otherwise take one record operation per row: rewrites of one
// column (the initials of every song), rows appended by the thousand (a restore, a merge, a
// venue copied to a server) and every row of a table read in the order it was written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/store/store.h"

namespace ktv::store {

// Sets column `target` of every row of `table` to f(the row's `source` value read as text; NULL
// reads ""), in one statement on the connection: all rows or, on an error, none. Rows are read
// as the file holds them at that moment, so a value another program changed since a dataset was
// read is taken as it is now. Returns the number of rows written. Datasets on the table hold
// their old snapshot until they are opened again. Throws Error.
int rewriteColumn(Connection& connection, const std::string& table, const std::string& target,
                  const std::string& source,
                  const std::function<std::string(const std::string&)>& f);

class Statement;

// Appends rows to one table, the named columns of each row given in order: on a server by COPY,
// some thousands of rows a round trip, on a file one prepared statement run per row. Meant inside the caller's
// Transaction (the rows land together or not at all). Values are bound, never pasted into SQL.
// Throws Error (naming the table and the file or server) when a write fails.
class BulkInsert {
 public:
  BulkInsert(Connection& connection, const std::string& table, std::vector<std::string> columns);
  ~BulkInsert();
  BulkInsert(const BulkInsert&) = delete;
  BulkInsert& operator=(const BulkInsert&) = delete;
  // One row: as many values as columns. May write rows held so far.
  void add(std::vector<Value> row);
  // Writes the rows still held; returns the number of rows written in all.
  std::int64_t finish();

 private:
  void flush();
  Connection& conn_;
  std::string table_;
  std::vector<std::string> columns_;
  std::size_t batch_ = 1;
  std::vector<Value> held_;
  std::int64_t written_ = 0;
  std::unique_ptr<Statement> full_;  // the statement for a full batch, made once
};

// Reads the named columns of every row of `table` in the order the rows were written (SQLite's
// rowid, the server's row identity), calling row(statement) with each row current. Throws Error.
void readInOrder(Connection& connection, const std::string& table,
                 const std::vector<std::string>& columns,
                 const std::function<void(const Statement&)>& row);

}  // namespace ktv::store
