// The initials run: first_line of every record rewritten from its title.
#pragma once

#include "common/store/store.h"

namespace ktv::initials {

// Rewrites first_line of every record of the open table (song_lib) with the initials of its
// s_name (text::first_line_of, the same value the librarian stores), from the first record to the
// last, whatever record was current. All records are written in one transaction: on any error
// nothing is written, the table is read again from the file and the error is raised. Returns the
// number of records written. A closed table is an error and writes nothing.
int fill_first_line(store::Dataset& table);

}  // namespace ktv::initials
