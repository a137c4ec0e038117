// Whole-table rewrites of one column, for runs over every row of a large table (the initials of
// every song) that would otherwise take one record operation per row.
#pragma once

#include <functional>
#include <string>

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

}  // namespace ktv::store
