// Changes other programs make on a server venue: the room's queue and the library, told by the
// server's notifications (see change_watcher.h) instead of found by the checks each second.
#include <cstdio>

#include "common/store/venue_store.h"
#include "stage/change_watcher.h"
#include "stage/form1.h"

namespace ktv::stage {

void TForm1::watch_changes() {
  auto* watcher = new ChangeWatcher(dm.ADOCon_song_lib, dm.ADOCon_manager, this);
  if (!watcher->active()) {
    delete watcher;  // a venue of files
    return;
  }
  change_watcher = watcher;
  make_server_note();
  connect(watcher, &ChangeWatcher::connectionLost, this, [this] { server_connection_lost(); });
  connect(watcher, &ChangeWatcher::queueChanged, this, [this] { queue_table_changed(); });
  connect(watcher, &ChangeWatcher::libraryChanged, this, [this] { library_changed(); });
}

void TForm1::queue_table_changed() {
  if (closing_ || server_lost_) return;
  follow_queue_table();
  // The queue timer would start the new head at its next tick: a room waiting on it starts it
  // now. (A room playing a request has the timer at rest; the caption was renewed above.)
  if (Timer_song_queue->isActive() && (!dm.song_queue->isEmpty() || taken_by_outage_))
    Timer_song_queueTimer();
}

void TForm1::library_changed() {
  if (closing_) return;
  // Any login may send the library's notification: the copies are read again only when the
  // library's version, which only the server's triggers count, has moved.
  if (dm.on_server()) {
    try {
      const std::optional<std::int64_t> version = store::libraryVersion(*dm.ADOCon_song_lib);
      if (version && version == dm.library_version_counted) return;
      dm.library_version_counted = version;
    } catch (const store::Error& e) {
      // Read all the same: a copy read once too often costs less than one gone stale.
      std::fprintf(stderr, "stage: the library's version was not read: %s\n", e.what());
      std::fflush(stderr);
    }
  }
  ++dm.library_changes;
  // A copy at hand, or a read under way, is of the library as it was: read again now, in the
  // background, so random play's next draw has the new songs. (The phone search reads its own
  // copy again on its thread; the requests by code and initials ask the library each time.)
  if (dm.random_lib_ready() || dm.random_lib_reading()) dm.start_reading_random_lib();
}

}  // namespace ktv::stage
