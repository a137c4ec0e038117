#include "tools/initials/library_file.h"

#include <cstring>
#include <fstream>

#include "common/store/song_library.h"
#include "common/store/venue_store.h"

namespace ktv::initials {

namespace {

store::Error notALibrary(const std::string& path, const std::string& why) {
  return store::Error("不是歌库文件 (" + why + "): " + path);
}

// Every SQLite database starts with this header. Checked before the engine opens the file, so
// that a file of another kind (even an empty one) is never turned into a database.
bool hasDatabaseHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[16] = {};
  if (!in.read(header, sizeof header)) return false;
  return std::memcmp(header, "SQLite format 3", 16) == 0;
}

// Looks at the file read-only (a store connection would switch its journal mode, a write) and
// refuses it unless song_lib is there with every song column.
void checkSongLibrary(const std::string& path) {
  const store::SongLibCheck check = store::checkSongLibFile(path);
  switch (check.result) {
    case store::SongLibCheck::kOk:
      return;
    case store::SongLibCheck::kUnreadable:
      throw notALibrary(path, check.detail);
    case store::SongLibCheck::kNoTable:
      throw notALibrary(path, "no such table: song_lib");
    case store::SongLibCheck::kMissingColumn:
      throw notALibrary(path, "song_lib has no column " + check.detail);
  }
}

}  // namespace

std::string default_library(const std::string& startFolder) {
  return store::songLibPath(startFolder);
}

std::unique_ptr<store::Dataset> open_song_table(const std::string& path) {
  if (!std::ifstream(path, std::ios::binary)) throw store::Error("cannot open library file: " + path);
  if (!hasDatabaseHeader(path)) throw notALibrary(path, "not a database file");
  checkSongLibrary(path);
  auto table = std::make_unique<store::Dataset>(store::Connection::open(path));
  table->setQuery(store::queries::allSongs());
  table->open();
  return table;
}

std::unique_ptr<store::Dataset> open_venue_song_table(const std::string& startFolder) {
  if (store::venueStoreKind(startFolder) == store::StoreKind::File)
    return open_song_table(default_library(startFolder));
  auto table = std::make_unique<store::Dataset>(store::openLibrary(startFolder));
  table->setQuery(store::queries::allSongs());
  table->open();
  return table;
}

}  // namespace ktv::initials
