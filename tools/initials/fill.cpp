#include "tools/initials/fill.h"

#include <exception>

#include "common/store/bulk.h"
#include "common/text/text.h"

namespace ktv::initials {

int fill_first_line(store::Dataset& table) {
  if (!table.active()) throw store::Error("the song table is closed: open a song library first");
  if (table.editing()) table.post();  // an edit made in the grid is kept, as moving on would
  if (table.recordCount() == 0) return 0;
  // One statement in one write transaction: every record or, on an error, none. Each title is
  // taken as the file holds it now.
  int written = 0;
  std::exception_ptr failure;
  try {
    store::Transaction transaction(*table.connection());
    written = store::rewriteColumn(*table.connection(), "song_lib", "first_line", "s_name",
                                   [](const std::string& title) { return text::first_line_of(title); });
    transaction.commit();
  } catch (...) {
    failure = std::current_exception();
  }
  // The snapshot is read again: the new values, or what the file still holds after a failure.
  table.close();
  try {
    table.open();
  } catch (...) {
    table.close();
    if (!failure) throw;
  }
  if (failure) std::rethrow_exception(failure);
  return written;
}

}  // namespace ktv::initials
