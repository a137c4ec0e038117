// The change watcher on one server connection serving as both the stage's library and manager
// connection: which writes it tells of. A write that must not count is followed by one of the
// other kind, which it waits for: the server delivers notifications in commit order, so by then
// the first one has been taken in too.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/store/statement.h"
#include "common/store/store.h"
#include "stage/change_watcher.h"
#include "tests/support/pg_test_db.h"
#include "tests/support/wait.h"

namespace ktv::stage {
namespace {

using store::Connection;

void run(Connection& c, const std::string& sql) {
  store::Statement s(c, sql, "test");
  s.step();
}

TEST(ChangeWatcherTest, TellsOfTheRoomsQueueAndTheSongLibraryWrittenByOthers) {
  test::PgTestDb db;
  db.makeVenue({1, 2});
  store::ServerAddress listening = db.address(1);  // the stage's window listens
  listening.channels = store::roomChannels(1);
  auto mine = Connection::openServer(listening);
  auto other = Connection::openServer(db.address(1));
  auto room2 = Connection::openServer(db.address(2));
  const std::string queueRow = "INSERT INTO song_queue (number, song_name) VALUES ('1', 'x')";
  int code = 100;
  auto songRow = [&] {
    return "INSERT INTO song_lib (song_n, s_name) VALUES (" + std::to_string(++code) + ", 'x')";
  };

  const std::string storageRow = "INSERT INTO save_path (d_path) VALUES ('/x/')";
  enum What { Queue, Song, Storage };
  struct Case {
    const char* what;
    Connection* by;
    What write;
    bool countLibrary;  // which count is looked at (a write of the other kind follows)
    int told;
  } cases[] = {
      {"another program queues", other.get(), Queue, false, 1},
      {"another room queues", room2.get(), Queue, false, 0},
      {"the stage's own queue write", mine.get(), Queue, false, 0},
      {"another program adds a song", other.get(), Song, true, 1},
      {"the stage's own library write", mine.get(), Song, true, 0},
      {"a storage folder added", other.get(), Storage, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChangeWatcher w(mine, mine);
    ASSERT_TRUE(w.active());
    int queue = 0, library = 0;
    QObject::connect(&w, &ChangeWatcher::queueChanged, [&] { ++queue; });
    QObject::connect(&w, &ChangeWatcher::libraryChanged, [&] { ++library; });
    run(*c.by, c.write == Queue ? queueRow : c.write == Song ? songRow() : storageRow);
    if (c.countLibrary) {
      run(*other, queueRow);
      ASSERT_TRUE(test::waitUntil([&] { return queue == 1; }));
      EXPECT_EQ(library, c.told);
    } else {
      run(*other, songRow());
      ASSERT_TRUE(test::waitUntil([&] { return library == 1; }));
      EXPECT_EQ(queue, c.told);
    }
  }
}

}  // namespace
}  // namespace ktv::stage
