#include "tools/initials/fill.h"

#include <exception>

#include "common/text/text.h"

namespace ktv::initials {

int fill_first_line(store::Dataset& table) {
  if (!table.active()) throw store::Error("the song table is closed: open a song library first");
  if (table.editing()) table.post();  // an edit made in the grid is kept, as moving on would
  const int count = table.recordCount();
  if (count == 0) return 0;
  std::exception_ptr failure;
  {
    store::Transaction transaction(*table.connection());
    try {
      table.first();
      for (int i = 0; i < count; ++i) {
        table.edit();
        table.setString("first_line", text::first_line_of(table.asString("s_name")));
        table.post();
        table.next();
      }
      transaction.commit();
    } catch (...) {
      table.cancel();
      failure = std::current_exception();
    }
  }  // an uncommitted transaction is rolled back here
  if (failure) {
    // The snapshot holds values the file no longer has: read the table again.
    table.close();
    try {
      table.open();
    } catch (...) {
      table.close();
    }
    std::rethrow_exception(failure);
  }
  table.first();
  return count;
}

}  // namespace ktv::initials
