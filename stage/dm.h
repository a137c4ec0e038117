// The stage's data module: both connections and the four datasets, opened at start-up.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "common/store/store.h"

namespace ktv::stage {

class Tdm {
 public:
  // Records the start folder, connects both databases and opens ADOQuery_song_lib,
  // ADOQuery_manager, password and song_queue in this order. Throws store::Error naming the
  // file when a database cannot be opened.
  explicit Tdm(const std::string& startFolder);

  std::string startFolder;  // with a trailing "/"
  std::shared_ptr<store::Connection> ADOCon_song_lib;
  std::shared_ptr<store::Connection> ADOCon_manager;
  std::unique_ptr<store::Dataset> ADOQuery_song_lib;  // resting query: select * from song_lib
  std::unique_ptr<store::Dataset> ADOQuery_manager;   // select * from save_path
  std::unique_ptr<store::Dataset> password;           // select * from close_pass_word
  std::unique_ptr<store::Dataset> song_queue;         // select * from song_queue
  bool loudness_leveling = true;  // the venue's loudness switch, read at start-up
  // Random play's own walk over the whole library (select * from song_lib), apart from the
  // library query that the request panels narrow and show. A large library takes a while to
  // read, so it is read in the background, on a connection of its own, from the moment random
  // play is armed (its first tick comes seconds later): start_reading_random_lib() starts the
  // read, and reads again when the library has changed since (songs imported or edited in the
  // librarian reach random play at its next arming); random_lib() starts it if need be and waits
  // for it. Throws store::Error when the read failed.
  void start_reading_random_lib();
  bool random_lib_ready() const;
  store::Dataset& random_lib();

 private:
  struct RandomLibRead {
    std::unique_ptr<store::Dataset> lib;
    std::int64_t version = 0;  // the connection's data version before the rows were read
  };
  std::future<RandomLibRead> random_lib_reading_;
  std::unique_ptr<store::Dataset> random_lib_;
  std::int64_t random_lib_version_ = 0;
};

}  // namespace ktv::stage
