// What makes a database a song library: song_lib with the columns of a song record. Checked
// read-only on a connection the caller opened (and closes), before anything touches the file.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace ktv::store {

namespace detail {
class Cursor;
}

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
// The same on a file, opened read-only for the check (nothing is written, no journal mode
// switched); a file that cannot be opened is kUnreadable with the engine's words.
SongLibCheck checkSongLibFile(const std::string& path);

class Connection;

// Connects a song library for reading and writing. The file is checked first (a database with
// song_lib and its 13 columns), before the connection switches its journal mode, so a file that
// is no library is refused as it is. Error naming the file and what is wrong.
std::shared_ptr<Connection> openSongLibrary(const std::string& path);

// Whether the library lists a file already: a song with this storage number and exactly this
// path (letter case counts, as on the file system). Made once for a run over many files; on a
// file the index it uses is made in the write transaction in force when the library lacks it (a
// server's schema has it).
class SongFileLookup {
 public:
  explicit SongFileLookup(Connection& library);
  ~SongFileLookup();
  SongFileLookup(const SongFileLookup&) = delete;
  SongFileLookup& operator=(const SongFileLookup&) = delete;
  bool listed(const std::string& storageNumber, const std::string& path);
  // listed() for many files at once (storage number, path): on a server a few round trips for
  // them all. One answer per file, in order.
  std::vector<bool> listed(const std::vector<std::pair<std::string, std::string>>& files);

 private:
  Connection& library_;
  std::unique_ptr<detail::Cursor> stmt_;
};

}  // namespace ktv::store
