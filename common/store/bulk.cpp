/*
 * Rewrites one column from another through a C++ mapping, appends rows in batches, and reads a
 * table ordered by row identity, each on either a server or a SQLite file connection.
 * rewriteColumn checks the names, then on a server reads the source values, maps them here and
 * writes them back in a single UPDATE; on a file it registers the mapping as a temporary SQL
 * function and runs one UPDATE. BulkInsert keeps added rows flat in held_, and flush sends them by
 * COPY on a server or by a multi-row INSERT on a file. finish flushes what is left and returns the
 * total. Every table and column name must pass isIdentifier before it is put into SQL.
 */
#include "common/store/bulk.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "common/store/backend.h"
#include "common/store/dialect.h"
#include "common/store/sql_names.h"
#include "common/store/statement.h"

namespace ktv::store {

namespace {

using detail::isIdentifier;

using Mapping = std::function<std::string(const std::string&)>;

// The SQL function that runs the mapping on each row's source value.
void callMapping(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The user data is the Mapping given to sqlite3_create_function_v2 in rewriteColumn. A NULL
  // source value reaches the mapping as an empty string.
  const auto* f = static_cast<const Mapping*>(sqlite3_user_data(ctx));
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  try {
    const std::string out = (*f)(std::string(p ? p : "", p ? static_cast<std::size_t>(n) : 0));
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::exception& e) {
    // A std::exception from the mapping becomes an SQL error, which makes the UPDATE's step fail.
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

// The name under which the mapping is registered on a file connection; Restore removes it again.
constexpr const char* kFunction = "ktv_rewrite_column";

// One element of a server array literal: quoted, with '"' and '\' escaped.
void appendArrayText(std::string& out, const std::string& v) {
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// On a server: the rows are read (and locked) with their identities, mapped here, and written
// back in one statement from two arrays; in the caller's transaction or one of its own.
int rewriteOnServer(Connection& connection, const std::string& table, const std::string& target,
                    const std::string& source, const Mapping& f) {
  // A transaction of its own is opened only when the caller has none, so the locked read and the
  // update commit together; if anything throws, commit is never reached.
  std::optional<Transaction> tx;
  if (!connection.backend().inTransaction()) tx.emplace(connection);
  const std::string id = detail::rowIdentity(StoreKind::Server);
  // Two array literals are built in step. Rows with identities 7 and 9 mapped to a and b"c give
  // ids {7,9} and values {"a","b\"c"}, and unnest pairs element k of one with element k of the
  // other.
  std::string ids = "{", values = "{";
  int rows = 0;
  {
    Statement read(connection,
                   "SELECT " + id + ", " + detail::quoteName(source) + " FROM " +
                       detail::quoteName(table) + " FOR UPDATE",
                   ("rewrite of " + table + "." + target).c_str(), true);
    while (read.step()) {
      // Every element except the first is preceded by a comma, in both arrays at once.
      if (rows++ > 0) {
        ids.push_back(',');
        values.push_back(',');
      }
      ids += std::to_string(read.intAt(0));
      appendArrayText(values, f(read.textAt(1)));
    }
  }
  ids.push_back('}');
  values.push_back('}');
  Statement write(connection,
                  "UPDATE " + detail::quoteName(table) + " AS t SET " + detail::quoteName(target) +
                      " = v.x FROM unnest(CAST(? AS bigint[]), CAST(? AS text[])) AS v(id, x) "
                      "WHERE t." + id + " = v.id",
                  ("rewrite of " + table + "." + target).c_str(), true);
  write.bind(1, ids);
  write.bind(2, values);
  while (write.step()) {
  }
  // Read only after the update has stepped to completion.
  const auto changed = static_cast<int>(write.changes());
  if (tx) tx->commit();
  return changed;
}

}  // namespace

int rewriteColumn(Connection& connection, const std::string& table, const std::string& target,
                  const std::string& source, const Mapping& f) {
  // The names are checked before any concatenation, because the file path below only wraps them in
  // double quotes.
  if (!isIdentifier(table) || !isIdentifier(target) || !isIdentifier(source))
    throw Error("not a table or column name: " + table + "." + target + " <- " + source);
  if (connection.kind() == StoreKind::Server)
    return rewriteOnServer(connection, table, target, source, f);
  sqlite3* db = connection.handle();
  // The API takes a void pointer, hence the const_cast; callMapping only reads through it. f must
  // stay alive while it is registered, and Restore makes sure of that by unregistering before this
  // call returns.
  if (sqlite3_create_function_v2(db, kFunction, 1, SQLITE_UTF8, const_cast<Mapping*>(&f),
                                 callMapping, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw Error(std::string("cannot prepare the rewrite: ") + sqlite3_errmsg(db));
  // The function lives only for this call; so does a page cache large enough that a rewrite of a
  // whole large table is not spilled to the journal and read back while it runs.
  sqlite3_stmt* q = nullptr;
  // A negative cache_size is a size in KiB; -2000 is what gets restored if the current setting
  // cannot be read.
  long long cacheSize = -2000;
  if (sqlite3_prepare_v2(db, "PRAGMA cache_size", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW)
    cacheSize = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  sqlite3_exec(db, "PRAGMA cache_size = -131072", nullptr, nullptr, nullptr);  // 128 MiB at most
  // Its destructor runs on every exit after this point, including the throws below. It unregisters
  // the function, since null callbacks delete it, and puts back the saved cache size.
  struct Restore {
    sqlite3* db;
    long long cacheSize;
    ~Restore() {
      sqlite3_create_function_v2(db, kFunction, 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
      const std::string sql = "PRAGMA cache_size = " + std::to_string(cacheSize);
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
  } restore{db, cacheSize};
  const std::string sql = "UPDATE \"" + table + "\" SET \"" + target + "\" = " + kFunction + "(\"" +
                          source + "\")";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw Error("rewrite of " + table + "." + target + " rejected: " + sqlite3_errmsg(db) + " (" +
                connection.path() + ")");
  // A single step runs the whole UPDATE; an exception from the mapping surfaces here as a failed
  // step.
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE)
    throw Error("rewrite of " + table + "." + target + " failed: " + sqlite3_errmsg(db) + " (" +
                connection.path() + ")");
  return sqlite3_changes(db);
}

namespace {

// Joins quoted names with ", " and throws at the first name that is not an identifier, so callers
// also use it to check names alone.
std::string columnsSql(const std::vector<std::string>& columns, const std::string& table) {
  std::string s;
  for (const std::string& c : columns) {
    if (!isIdentifier(c)) throw Error("not a column name: " + table + "." + c);
    if (!s.empty()) s += ", ";
    s += detail::quoteName(c);
  }
  return s;
}

// For 2 columns and 3 rows it gives VALUES (?, ?), (?, ?), (?, ?). The reserve counts the ", "
// between row groups.
std::string insertSql(const std::string& table, const std::vector<std::string>& columns,
                      std::size_t rows) {
  std::string one = "(";
  for (std::size_t c = 0; c < columns.size(); ++c) one += c ? ", ?" : "?";
  one += ")";
  std::string sql = "INSERT INTO " + detail::quoteName(table) + " (" + columnsSql(columns, table) +
                    ") VALUES ";
  sql.reserve(sql.size() + rows * (one.size() + 2));
  for (std::size_t r = 0; r < rows; ++r) {
    if (r) sql += ", ";
    sql += one;
  }
  return sql;
}

}  // namespace

BulkInsert::BulkInsert(Connection& connection, const std::string& table,
                       std::vector<std::string> columns)
    : conn_(connection), table_(table), columns_(std::move(columns)) {
  if (!isIdentifier(table_) || columns_.empty()) throw Error("not a table to append to: " + table_);
  columnsSql(columns_, table_);  // checks the names
  // A server takes the rows by COPY, some thousands a round trip; a file writes one row at a
  // time, as fast.
  if (connection.kind() == StoreKind::Server) batch_ = 4096;
  // held_ stores rows flat: column c of row r sits at r*columns+c.
  held_.reserve(batch_ * columns_.size());
}

BulkInsert::~BulkInsert() = default;

void BulkInsert::add(std::vector<Value> row) {
  if (row.size() != columns_.size())
    throw Error("append to " + table_ + ": " + std::to_string(row.size()) + " values for " +
                std::to_string(columns_.size()) + " columns");
  for (Value& v : row) held_.push_back(std::move(v));
  // The flush fires when a full batch has been gathered; with 3 columns on a server that is at
  // 4096 rows, or 12288 values.
  if (held_.size() >= batch_ * columns_.size()) flush();
}

// One value in COPY's text format: \N for NULL, '\', tab, line feed and carriage return escaped.
static void appendCopyValue(std::string& out, const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    out += "\\N";
  } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
    out += std::to_string(*n);
  } else {
    for (char c : std::get<std::string>(v)) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out.push_back(c);
      }
    }
  }
}

void BulkInsert::flush() {
  // add keeps held_ a whole multiple of the column count, so the division is exact; with zero rows
  // nothing is sent.
  const std::size_t rows = held_.size() / columns_.size();
  if (rows == 0) return;
  const std::string context = "append to " + table_;
  if (conn_.kind() == StoreKind::Server) {
    std::string data;
    data.reserve(held_.size() * 16);
    for (std::size_t i = 0; i < held_.size(); ++i) {
      appendCopyValue(data, held_[i]);
      // A tab follows each value except the last of a row, which gets a line feed; with 3 columns,
      // rows end at i = 2, 5, 8 and so on.
      data.push_back((i + 1) % columns_.size() == 0 ? '\n' : '\t');
    }
    const std::string why = conn_.backend().copyIn(
        "COPY " + detail::quoteName(table_) + " (" + columnsSql(columns_, table_) + ") FROM STDIN",
        data);
    if (!why.empty()) throw Error(context + ": " + why + " (" + conn_.path() + ")");
    written_ += static_cast<std::int64_t>(rows);
    held_.clear();
    return;
  }
  std::unique_ptr<Statement> partial;
  Statement* st = nullptr;
  // Full batches reuse one cached statement in full_. A smaller remainder, as finish usually
  // leaves, gets a one-off statement.
  if (rows == batch_) {
    if (!full_) full_ = std::make_unique<Statement>(conn_, insertSql(table_, columns_, rows),
                                                    context.c_str(), true);
    st = full_.get();
  } else {
    partial = std::make_unique<Statement>(conn_, insertSql(table_, columns_, rows),
                                          context.c_str(), true);
    st = partial.get();
  }
  // Reset before binding so a reused full_ can run again.
  st->reset();
  for (std::size_t i = 0; i < held_.size(); ++i) {
    // Placeholders are numbered across all rows: column c of row r binds to r*columns+c+1.
    const int n = static_cast<int>(i + 1);
    const Value& v = held_[i];
    if (std::holds_alternative<std::monostate>(v))
      st->bindNull(n);
    else if (const auto* w = std::get_if<std::int64_t>(&v))
      st->bind(n, *w);
    else
      st->bind(n, std::get<std::string>(v));
  }
  while (st->step()) {
  }
  written_ += static_cast<std::int64_t>(rows);
  held_.clear();
}

// Returns the running total of rows written over every flush.
std::int64_t BulkInsert::finish() {
  flush();
  return written_;
}

void readInOrder(Connection& connection, const std::string& table,
                 const std::vector<std::string>& columns,
                 const std::function<void(const Statement&)>& row) {
  // Only the table name is checked here; columnsSql checks the columns. Rows arrive in
  // row-identity order.
  if (!isIdentifier(table)) throw Error("not a table name: " + table);
  Statement read(connection,
                 "SELECT " + columnsSql(columns, table) + " FROM " + detail::quoteName(table) +
                     " ORDER BY " + detail::rowIdentity(connection.kind()),
                 ("read of " + table).c_str(), true);
  while (read.step()) row(read);
}

}  // namespace ktv::store
