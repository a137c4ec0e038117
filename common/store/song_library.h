// What makes a database a song library: song_lib with the columns of a song record. Checked
// read-only on a connection the caller opened (and closes), before anything touches the file.
#pragma once

#include <array>
#include <string>

struct sqlite3;

namespace ktv::store {

// The columns of a song record, in table order.
inline constexpr std::array<const char*, 13> kSongColumns = {
    "song_n", "dest_d",     "d_path",       "s_name",   "s_star", "ok_ch",   "ok_num",
    "ok_bak", "first_line", "play_channel", "star_2nd", "s_lang", "num_word"};

struct SongLibCheck {
  enum Result {
    kOk,
    kUnreadable,     // song_lib could not be read (no database, a damaged one): detail is why
    kNoTable,        // there is no song_lib
    kMissingColumn,  // song_lib lacks a song column: detail names the first one missing
  };
  Result result = kOk;
  std::string detail;
};

// Reads only (the table's column list), never writes; column names are compared ignoring case.
SongLibCheck checkSongLib(sqlite3* db);

}  // namespace ktv::store
