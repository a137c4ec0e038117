// The stage's data module: the connections and the four datasets, opened at start-up.
//
// A venue of files: the library file and the manager file, each on a connection of its own. A
// venue on a server: ONE connection for both (ADOCon_song_lib and ADOCon_manager are the same),
// the only one that listens to the server's notifications, and one more that the background work
// (the phone search, random play's copy, loudness measuring) takes in turn: two in all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/store/connection_lease.h"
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
  // The connection the background work shares: on a server the room's second connection, on
  // files the library file.
  std::shared_ptr<store::ConnectionLease> background;
  bool on_server() const { return ADOCon_manager->kind() == store::StoreKind::Server; }
  // The window's connection is lost (see store::Connection::lost); never on files.
  bool server_lost() const { return ADOCon_manager->lost(); }
  // Reads the storage folders, the settings and the queue again (after the server came back).
  // Each dataset is replaced only once read whole: a failed read leaves them all as they were.
  void reread_datasets();
  // Seconds each attempt to reach the server may take on the window's thread.
  static constexpr int kConnectTimeoutS = 2;
  // Random play's own walk over the whole library (select * from song_lib), apart from the
  // library query that the request panels narrow and show. A large library takes a while to
  // read, so it is read in the background, on a connection of its own, and nothing ever waits
  // for a read. start_reading_random_lib() starts a read unless the copy at hand (or the read
  // under way) is of the library as it stands now: a read started before another program wrote
  // the library is superseded by a new one and its result never used. random_lib() takes a
  // finished read in and gives the newest copy, nullptr while there is none yet; a read that
  // failed throws its store::Error there.
  void start_reading_random_lib();
  // Changes of the library the stage has taken in: on a server venue the change watcher counts
  // them (at most one per 5 s, see change_watcher.h), and random play's copy and the phone
  // search's copy are of the library as of one of these counts. Read on other threads too.
  std::atomic<std::int64_t> library_changes{0};
  // On a server venue the library's version (store::libraryVersion) when its changes were last
  // counted: a library notification that finds it unchanged counts nothing, so a notification
  // another room sends sets no room reading the whole library. Window thread only.
  std::optional<std::int64_t> library_version_counted;
  // The library's version the copies compare with: on a file its data version, on a server
  // library_changes.
  std::int64_t library_version() const;
  bool random_lib_ready() const;    // a copy is at hand, or a read has finished
  bool random_lib_reading() const;  // a read is under way
  std::shared_ptr<store::Dataset> random_lib();
  // Runs on the reading thread before each read of random play's copy; tests hold it there to
  // keep a read under way.
  std::function<void()> random_read_gate;

 private:
  struct RandomLibRead {
    std::unique_ptr<store::Dataset> lib;
  };
  void drop_finished_stale_reads();
  std::future<RandomLibRead> random_lib_reading_;
  std::int64_t random_lib_reading_version_ = 0;  // the library's data version when it started
  // Reads superseded while under way: left to finish, then dropped unused.
  std::vector<std::future<RandomLibRead>> stale_reads_;
  std::shared_ptr<store::Dataset> random_lib_;
  std::int64_t random_lib_version_ = 0;  // the library's data version when its read started
};

}  // namespace ktv::stage
