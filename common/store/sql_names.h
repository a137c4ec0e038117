// Names that are spliced into SQL (table and column names) are only accepted as plain
// identifiers: letters, digits and '_', not starting with a digit. Private to the store.
#pragma once

#include <string>

namespace ktv::store::detail {

inline bool isIdentifier(const std::string& s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace ktv::store::detail
