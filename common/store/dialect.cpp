/*
 * Turns the store's neutral SQL pieces into SQLite or PostgreSQL text. quoteName wraps
 * identifiers, and renderCondition expands the two case-blind markers into comparisons that suit
 * each kind of store. Small helpers pick the row-identity column and the transaction opener, and
 * build NULL-safe and integer-type tests. The public rowIdentity and columnName read the kind from
 * a Connection and hand it to these helpers. Any column name that reaches render has passed
 * isIdentifier, so quoting never meets an embedded quote.
 */
#include "common/store/dialect.h"

#include "common/store/sql_names.h"
#include "common/store/statement.h"

namespace ktv::store::detail {

// No escaping is done: callers pass only names that isIdentifier accepted, as renderCondition and
// columnName do.
std::string quoteName(const std::string& name) { return "\"" + name + "\""; }

std::string caseBlindEquals(const std::string& column) { return "{ieq " + column + "}"; }
std::string caseBlindLike(const std::string& column) { return "{ilike " + column + "}"; }

namespace {

// On a file, the column's NOCASE collation already makes plain = and LIKE ignore letter case. On a
// server both sides are lowered instead: for s_name with like set, the result is lower("s_name"
// COLLATE "C") LIKE lower(? COLLATE "C") with the backslash escape.
std::string render(StoreKind kind, bool like, const std::string& column) {
  const std::string c = quoteName(column);
  if (kind == StoreKind::File)  // text columns are declared COLLATE NOCASE
    return like ? c + " LIKE ? ESCAPE '\\'" : c + " = ?";
  // lower() under the "C" collation folds ASCII letters only, as SQLite's NOCASE does.
  const std::string left = "lower(" + c + " COLLATE \"C\")";
  const std::string right = "lower(? COLLATE \"C\")";
  return like ? left + " LIKE " + right + " ESCAPE '\\'" : left + " = " + right;
}

}  // namespace

// Text between markers is copied unchanged, and each brace pair is taken as a marker. A '{' with
// no later '}' ends the scan, and the rest is copied as it stands. Example on a file: {ieq s_name}
// AND num_word = ? becomes "s_name" = ? AND num_word = ?.
std::string renderCondition(StoreKind kind, const std::string& where) {
  std::string out;
  out.reserve(where.size() + 32);
  std::size_t i = 0;
  while (i < where.size()) {
    const std::size_t open = where.find('{', i);
    if (open == std::string::npos) break;
    const std::size_t close = where.find('}', open);
    if (close == std::string::npos) break;
    const std::string inner = where.substr(open + 1, close - open - 1);
    const std::size_t space = inner.find(' ');
    const std::string form = inner.substr(0, space);
    const std::string column = space == std::string::npos ? std::string() : inner.substr(space + 1);
    // Any other form, or a column that is not a plain identifier, throws before any output is
    // built.
    if ((form != "ieq" && form != "ilike") || !isIdentifier(column))
      throw Error("not a condition form: {" + inner + "}");
    out.append(where, i, open - i);
    out += render(kind, form == "ilike", column);
    i = close + 1;
  }
  out.append(where, i, std::string::npos);
  return out;
}

const char* rowIdentity(StoreKind kind) {
  return kind == StoreKind::File ? "rowid" : kServerRowIdentity;
}

const char* beginTransaction(StoreKind kind) {
  // SQLite takes the write lock at once (waiting out the busy timeout); a server locks rows as
  // they are written and the song codes by an advisory lock (song_codes.cpp).
  return kind == StoreKind::File ? "BEGIN IMMEDIATE" : "BEGIN";
}

std::string sameValue(StoreKind kind, const std::string& column) {
  // COLLATE BINARY overrides the column's NOCASE, so Abc and abc count as different values; IS
  // matches NULL to NULL the way IS NOT DISTINCT FROM does on a server.
  if (kind == StoreKind::File) return quoteName(column) + " IS ? COLLATE BINARY";
  return quoteName(column) + " IS NOT DISTINCT FROM ?";
}

std::string holdsWholeNumber(StoreKind kind, const std::string& column) {
  // typeof tells a stored integer apart from text or a real held in the same column.
  if (kind == StoreKind::File) return "typeof(" + quoteName(column) + ") = 'integer'";
  return quoteName(column) + " IS NOT NULL";
}

}  // namespace ktv::store::detail

namespace ktv::store {

const char* rowIdentity(const Connection& connection) { return detail::rowIdentity(connection.kind()); }

std::string columnName(const Connection& connection, const std::string& name) {
  // Anything but a plain identifier is refused; only a server connection gets the quoted form,
  // while a file gets the bare name.
  if (!detail::isIdentifier(name)) throw Error("not a column name: " + name);
  return connection.kind() == StoreKind::Server ? detail::quoteName(name) : name;
}

}  // namespace ktv::store
