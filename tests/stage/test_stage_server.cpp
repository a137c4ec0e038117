// The stage of a room whose venue is on a server: what other programs change reaches it through
// the server's notifications: a queue row another program appends starts at once, and songs the
// librarian adds reach random play and the requests without a restart, the library's copies read
// again at most once per 5 s however fast the commits come.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>

#include "common/media/engine.h"
#include "common/mediagen/mediagen.h"
#include "common/loudness/leveling.h"
#include "common/loudness/loudness_worker.h"
#include "common/store/loudness_table.h"
#include "common/store/server_schema.h"
#include "common/store/statement.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "common/webconfig/web_settings.h"
#include "stage/change_watcher.h"
#include "stage/dm.h"
#include "stage/form1.h"
#include "stage/web/web_requests.h"
#include "tests/stage/stage_fixture.h"
#include "tests/media/media_test_util.h"
#include "tests/support/pg_test_db.h"
#include "tests/support/stage_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"
#include "tests/support/wait.h"

namespace ktv::stagetest {
namespace {

using stage::TForm1;

std::int64_t scalar(store::Connection& c, const std::string& sql) {
  store::Statement st(c, sql, "test");
  return st.step() ? st.intAt(0) : -1;
}

class StageServerTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::PgTestDb db;
  std::string folder = tmp.path() + "room1/";
  std::unique_ptr<test::VenueBuilder> venue;  // writes as another program would
  test::ScriptedDialogs dialogs;
  test::RecordingPowerOff powerOff;
  std::unique_ptr<stage::Tdm> dm;
  std::unique_ptr<TForm1> form;

  void SetUp() override {
    media::Engine::initialize();
    media::Engine::setSilentSinks(true);
    db.makeVenue({1, 2});
    venue = std::make_unique<test::VenueBuilder>(folder, db.address(1));
    std::filesystem::create_directories(folder + "sysdata");
    store::writeServerConf(folder, {db.conninfo(), 1, "包房 1"});
    for (const char* name : {"backsmal.jpg", "back.jpg", "backbig.jpg"})
      writePicture(folder + name);
    venue->addStorage(folder + "songs/");
    venue->writeFile("songs/one.avi");
    venue->addSong({.song_n = 1001, .dest_d = "1", .d_path = "one.avi", .s_name = "第一首"});
    venue->setSettings({.play_option = true});
  }
  void TearDown() override {
    form.reset();
    dm.reset();
    venue.reset();
  }

  // The window with every timer stopped: only the server's notifications act by themselves.
  TForm1& start() {
    dm = std::make_unique<stage::Tdm>(folder);
    form = std::make_unique<TForm1>(*dm, dialogs, powerOff, QSize(800, 600));
    for (QTimer* t : form->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) t->stop();
    EXPECT_NE(form->change_watcher, nullptr);
    return *form;
  }
  // The room's folder logs in as a room login of this test's own (roles belong to the whole
  // server), in the rooms' group, as `venue join --role` makes it. Returns the login.
  std::string joinAsOwnLogin() {
    auto admin = store::Connection::openServer(db.address(), false);
    const std::string login = makeLogin(*admin, store::kRoomsRole);
    store::createRoomWithRole(*admin, 1, std::nullopt, login);
    store::writeServerConf(folder, {store::addressWithUser(db.conninfo(), login), 1, "包房 1"});
    return login;
  }
  std::string makeLogin(store::Connection& admin, const char* group) {
    static int counter = 0;
    const std::string name = "ktv_test_stage_" + db.name() + "_" + std::to_string(++counter);
    scalar(admin, "CREATE ROLE " + name + " LOGIN IN ROLE " + group);
    return name;
  }
  std::shared_ptr<store::Connection> as(const std::string& login, int room) {
    return store::Connection::openServer(
        {store::addressWithUser(db.conninfo(), login), room, "ktv test"});
  }
  int reloads() const { return form->change_watcher->libraryReloads(); }
  int randomCopyRows() {
    const std::shared_ptr<store::Dataset> copy = dm->random_lib();
    return copy ? copy->recordCount() : -1;
  }
  void readRandomCopy(int rows) {
    dm->start_reading_random_lib();
    ASSERT_TRUE(test::waitUntil([&] { return randomCopyRows() == rows; }));
  }
  void addSong(std::int64_t code, const std::string& file, const std::string& title) {
    venue->writeFile("songs/" + file);
    venue->addSong({.song_n = code, .dest_d = "1", .d_path = file, .s_name = title});
  }
};

TEST_F(StageServerTest, ARowAnotherProgramQueuesStartsOnTheNotification) {
  TForm1& f = start();
  // An idle room's queue timer, which would not tick within the test: the notification alone
  // must start the song.
  f.Timer_song_queue->setInterval(3600 * 1000);
  f.Timer_song_queue->start();

  // Another room's queue is not this room's business.
  {
    test::VenueBuilder room2(tmp.path() + "room2/", db.address(2));
    room2.addQueue("9", "别的包房", test::smallClip());
  }
  venue->addQueue("7", "短片", test::smallClip());
  ASSERT_TRUE(test::waitUntil([&] { return f.playing; }));
  EXPECT_EQ(f.current_file, QString::fromStdString(test::smallClip()));
  EXPECT_TRUE(test::readQueue(dm->ADOCon_manager).empty());  // the head was taken away
  auto room2 = store::Connection::openServer(db.address(2));
  ASSERT_EQ(test::readQueue(room2).size(), 1u);

  // While a request plays the timer rests; a row queued meanwhile is named as the next song.
  venue->addQueue("8", "下一首短片", test::smallClip());
  ASSERT_TRUE(test::waitUntil([&] { return dm->song_queue->recordCount() == 1; }));
  EXPECT_EQ(f.next_song_name->text(), QStringLiteral("下一首:下一首短片"));
}

TEST_F(StageServerTest, ASongTheLibrarianAddsReachesRandomPlayAndTheCodeRequest) {
  TForm1& f = start();
  readRandomCopy(1);
  ASSERT_EQ(reloads(), 0);

  addSong(1002, "two.avi", "第二首");
  ASSERT_TRUE(test::waitUntil([&] { return reloads() == 1; }));
  ASSERT_TRUE(test::waitUntil([&] { return randomCopyRows() == 2; }));

  // Random play draws the new song (the last of the copy).
  f.random_draw = [](int n) { return n - 1; };
  f.Timer_sjTimer();
  EXPECT_TRUE(f.playing);
  EXPECT_EQ(f.current_file, QString::fromStdString(folder + "songs/two.avi"));

  f.number->setText(QStringLiteral("1002"));
  f.play_number_ButtonKeyPress(QChar(13));
  const std::vector<test::QueueRow> queue = test::readQueue(dm->ADOCon_manager);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].song_name, "第二首");
}

TEST_F(StageServerTest, ABurstOfLibraryCommitsReloadsTheCopiesAtMostTwice) {
  start();
  readRandomCopy(1);
  // Ten commits as an import makes them, the stage taking its events in between.
  for (int i = 0; i < 10; ++i) {
    addSong(2000 + i, std::to_string(2000 + i) + ".avi", "批量" + std::to_string(i));
    QCoreApplication::processEvents();
  }
  // The last change is read in, by a reload at the end of the interval if need be.
  ASSERT_TRUE(test::waitUntil([&] { return randomCopyRows() == 11; }, 30000));
  ASSERT_TRUE(test::waitUntil([&] { return !form->change_watcher->libraryReloadDue(); }, 30000));
  EXPECT_GE(reloads(), 1);
  EXPECT_LE(reloads(), 2);
}

TEST_F(StageServerTest, AQueuedSongStartsOnlyOnceItsRowIsDeleted) {
  TForm1& f = start();
  auto other = store::Connection::openServer(db.address(1));
  // A stand-in for a delete the server refuses.
  scalar(*other,
         "CREATE FUNCTION refuse_delete() RETURNS trigger LANGUAGE plpgsql AS "
         "'BEGIN RAISE EXCEPTION ''refused''; END'");
  scalar(*other,
         "CREATE TRIGGER refuse BEFORE DELETE ON room_1.song_queue FOR EACH ROW "
         "EXECUTE FUNCTION refuse_delete()");
  venue->addQueue("7", "短片", test::smallClip());
  ASSERT_TRUE(test::waitUntil([&] { return dm->song_queue->recordCount() == 1; }));

  f.Timer_song_queueTimer();
  EXPECT_FALSE(f.playing);
  EXPECT_TRUE(f.current_file.isEmpty());
  EXPECT_EQ(test::readQueue(other).size(), 1u);

  // Once the delete goes through, the song starts, its row gone.
  scalar(*other, "DROP TRIGGER refuse ON room_1.song_queue");
  f.Timer_song_queueTimer();
  EXPECT_TRUE(f.playing);
  EXPECT_EQ(f.current_file, QString::fromStdString(test::smallClip()));
  EXPECT_TRUE(test::readQueue(other).empty());
}

TEST_F(StageServerTest, ASongStartsUnlevelledWhileAnotherProgramHoldsTheFigures) {
  const std::string room = joinAsOwnLogin();
  auto admin = store::Connection::openServer(db.address(), false);
  // A figure that would turn the clip down.
  const std::optional<store::SongFileKey> key = loudness::songFileKey(test::smallClip());
  ASSERT_TRUE(key.has_value());
  store::storeLoudness(*admin, *key, {-10.0, -1.0});
  TForm1& f = start();
  f.Timer_song_queue->setInterval(3600 * 1000);
  f.Timer_song_queue->start();

  // A room's login may not lock the figures against the others' reads; the office's may, and
  // holds them for as long as this test runs.
  {
    auto other = as(room, 1);
    store::Transaction t(*other);
    store::Statement lock(*other, "LOCK TABLE venue.song_loudness IN ACCESS EXCLUSIVE MODE", "test");
    EXPECT_THROW(lock.step(), store::Error);
  }
  auto office = as(makeLogin(*admin, store::kManagerRole), 0);
  store::Transaction hold(*office);
  scalar(*office, "LOCK TABLE venue.song_loudness IN ACCESS EXCLUSIVE MODE");

  venue->addQueue("7", "短片", test::smallClip());
  ASSERT_TRUE(test::waitUntil([&] { return f.playing; }));
  EXPECT_EQ(f.current_file, QString::fromStdString(test::smallClip()));
  EXPECT_DOUBLE_EQ(f.FilterGraph1->loudnessGain(), 0.0);  // unlevelled
  EXPECT_TRUE(test::readQueue(dm->ADOCon_manager).empty());
}

TEST_F(StageServerTest, ANotificationAnotherRoomSendsReadsNoLibrary) {
  const std::string room = joinAsOwnLogin();
  start();
  auto admin = store::Connection::openServer(db.address(), false);
  const std::string other = makeLogin(*admin, store::kRoomsRole);
  store::createRoomWithRole(*admin, 2, std::nullopt, other);
  auto room2 = as(other, 2);
  for (int i = 0; i < 5; ++i) {
    scalar(*room2, "SELECT pg_notify('ktv_library', 'song_lib')");
    QCoreApplication::processEvents();
  }
  // The stage took the hints in, found the library as it was, and read nothing again.
  ASSERT_TRUE(test::waitUntil([&] { return reloads() >= 1; }));
  EXPECT_EQ(dm->library_changes.load(), 0);
  // A real change counts, at the end of the interval the hints began.
  addSong(1002, "two.avi", "第二首");
  ASSERT_TRUE(test::waitUntil([&] { return dm->library_changes.load() == 1; }, 30000));
}

TEST_F(StageServerTest, AHeadWhoseDeleteTheBrokenLinkLeftUnsurePlaysOnce) {
  joinAsOwnLogin();
  auto admin = store::Connection::openServer(db.address(), false);
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "the delete reached the server" : "the delete never did");
    form.reset();
    dm.reset();
    TForm1& f = start();
    venue->addQueue("7", "短片", test::smallClip());
    ASSERT_TRUE(test::waitUntil([&] { return dm->song_queue->recordCount() == 1; }));
    // An idle room: its queue timer waits (its ticks left to the test).
    f.Timer_song_queue->setInterval(3600 * 1000);
    f.Timer_song_queue->start();
    int starts = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (f.playing && f.current_file == QString::fromStdString(test::smallClip())) ++starts;
      if (f.playing) f.FilterGraph1GraphComplete();  // each start counted once
    });
    watch.start(10);

    // The link breaks just as the head's row is deleted.
    scalar(*admin, "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
                   "WHERE application_name = 'ktv stage' AND datname = current_database()");
    dm->song_queue->first();
    EXPECT_FALSE(f.take_queue_head());
    EXPECT_TRUE(f.server_lost());
    EXPECT_FALSE(f.playing);
    if (deleted) scalar(*admin, "DELETE FROM room_1.song_queue");

    // Once back, the request plays, once, whichever way the delete went.
    ASSERT_TRUE(test::waitUntil([&] { return !f.server_lost() && starts >= 1; }));
    EXPECT_TRUE(test::readQueue(dm->ADOCon_manager).empty());
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(starts, 1);
  }
}

TEST_F(StageServerTest, TheStageHoldsTwoConnectionsWhateverItsBackgroundWorkDoes) {
  {
    auto manager = store::Connection::openServer(db.address(1));
    webconfig::WebSettings on;
    on.enabled = true;
    on.pin = "2468";
    on.pin_fixed = true;
    webconfig::writeWebSettings(*manager, on);
  }
  auto watcher = store::Connection::openServer(db.address(0), false);
  int most = 0;
  auto stageConnections = [&] {
    const int n = int(scalar(*watcher,
                             "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                             "current_database() AND application_name LIKE 'ktv stage%'"));
    most = std::max(most, n);
    return n;
  };
  TForm1& f = start();
  stage::web::WebRequestsOptions o;
  o.listen = QHostAddress::LocalHost;
  o.port = 0;
  o.host = QStringLiteral("127.0.0.1");
  stage::web::WebRequests web(f, o);
  ASSERT_TRUE(web.running()) << web.problem().toStdString();

  // Random play's copy, a measurement and the phone search's copy, at once.
  dm->start_reading_random_lib();
  loudness::LoudnessWorker measuring(dm->background);
  measuring.enqueue({test::smallClip()});
  addSong(1002, "two.avi", "第二首");  // the phone search and random play read again
  ASSERT_TRUE(test::waitUntil([&] {
    stageConnections();
    return randomCopyRows() == 2 && !measuring.busy() && !dm->random_lib_reading();
  }, 60000));
  EXPECT_EQ(stageConnections(), 2);
  EXPECT_LE(most, 2);
  // Only the window's connection listens.
  EXPECT_EQ(scalar(*dm->ADOCon_manager, "SELECT count(*) FROM pg_listening_channels()"), 2);
  const store::ConnectionLease::Held background = dm->background->take();
  EXPECT_EQ(scalar(*background, "SELECT count(*) FROM pg_listening_channels()"), 0);
}

}  // namespace
}  // namespace ktv::stagetest
