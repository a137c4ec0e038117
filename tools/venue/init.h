// Creating a venue: DIR/sysdata with both empty databases, and DIR/output.
#pragma once

#include <string>

namespace ktv::venue {

// Creates DIR (if needed), DIR/sysdata/song_hm.db, DIR/sysdata/manager.db and DIR/output/.
// Refuses (throws std::runtime_error, touching nothing) when either database exists already.
void initVenue(const std::string& dir);

}  // namespace ktv::venue

// `venue init DIR`: prints what it did or why it refused; returns the exit status.
int venue_init(const std::string& dir);
