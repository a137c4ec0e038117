// The librarian's data module: the start folder, both connections and the song, storage and
// settings queries. The venue database is connected at once; the library only when the window
// opens it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/dataui/datasource.h"
#include "common/store/song_codes.h"
#include "common/store/store.h"
#include "librarian/read_only.h"

namespace ktv::librarian {

class Tdm {
 public:
  // Records the start folder (with a trailing "/") and connects the venue database. Throws
  // store::Error naming the file when it cannot be opened.
  explicit Tdm(const std::string& startFolder);

  // Connects the library (once) and makes sure the song query exists; its SQL stays as it is.
  // The library's codes get their unique index when it repeats none; repeatedCodes tells the
  // codes that keep it from being made.
  void connectSongLib();

  std::string startFolder;
  std::shared_ptr<store::Connection> ADOCon_song_lib;  // null until the library is opened
  std::shared_ptr<store::Connection> ADOCon_manager;
  std::unique_ptr<store::Dataset> ADOQuery_song_lib;  // "select * from song_lib" unless searched
  std::unique_ptr<store::Dataset> ADOQuery_manager;   // select * from save_path
  std::unique_ptr<store::Dataset> password;           // select * from close_pass_word
  dataui::DataSource DataSource_song_lib;             // the grid, navigator and editor boxes
  std::vector<store::RepeatedCode> repeatedCodes;     // as found by the last connectSongLib()
  // The login may only read the library (found by connectSongLib()): saving a record is refused
  // with kReadOnlyLibrary.
  bool readOnly = false;
};

}  // namespace ktv::librarian
