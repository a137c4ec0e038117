// Where SQLite and PostgreSQL speak differently, in one place: identifier quoting, letter-case
// blind comparisons, the hidden row identity, the start of a write transaction, the exact
// comparison of a row's old values. Private to common/store.
//
// Conditions built by store::queries are written in a neutral form that each connection renders
// in its own dialect when a dataset is read:
//   {ieq col}    the column equals the next '?' value, ASCII letter case ignored
//   {ilike col}  the column matches the next '?' LIKE pattern ('\' escapes), ASCII case ignored
#pragma once

#include <string>

#include "common/store/store.h"

namespace ktv::store::detail {

// "name" (the name must be a plain identifier; see sql_names.h).
std::string quoteName(const std::string& name);

// The neutral condition forms (see above).
std::string caseBlindEquals(const std::string& column);
std::string caseBlindLike(const std::string& column);
// `where` with its neutral forms rendered for `kind`.
std::string renderCondition(StoreKind kind, const std::string& where);

// The column that gives a row's identity and insertion order: SQLite's rowid; on a server a
// hidden identity column every table has, left out of what datasets show.
const char* rowIdentity(StoreKind kind);
inline constexpr const char* kServerRowIdentity = "row_order";

// The statement that starts a write transaction.
const char* beginTransaction(StoreKind kind);

// `"col" <same as> ?`: NULL-safe, exact (byte for byte) comparison with a bound value.
std::string sameValue(StoreKind kind, const std::string& column);

// True for a row whose column holds a whole number (SQLite columns may hold any type).
std::string holdsWholeNumber(StoreKind kind, const std::string& column);

}  // namespace ktv::store::detail
