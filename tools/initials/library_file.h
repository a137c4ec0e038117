// Opening a song library file for the initials tool: its own connection and a table dataset on
// song_lib, after checking that the file is a song library at all.
#pragma once

#include <memory>
#include <string>

#include "common/store/store.h"

namespace ktv::initials {

// The default library below a start folder (sysdata/song_hm.db).
std::string default_library(const std::string& startFolder);

// Opens song_lib of the library file at path on a connection of its own, read whole. A file that
// is not a database, or a database without a song_lib table holding the song columns, is refused
// with a store::Error naming the file; such a file is never written to.
std::unique_ptr<store::Dataset> open_song_table(const std::string& path);

// Opens song_lib of the venue's library on a connection of its own: the library file as above,
// or the server's library when the folder names one.
std::unique_ptr<store::Dataset> open_venue_song_table(const std::string& startFolder);

}  // namespace ktv::initials
