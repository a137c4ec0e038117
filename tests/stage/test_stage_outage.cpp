// A room whose server goes away while a song plays, on a server of the test's own that it stops
// (pg_ctl stop -m fast) and starts again: the song plays on, the room says the server is gone on
// a note of its own, a request typed meanwhile fails with its message and queues nothing, and the
// room connects again by itself, plays what is queued after the server's return, and never plays
// a request twice; random play goes on meanwhile from its copy of the library.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/media/engine.h"
#include "common/mediagen/mediagen.h"
#include "common/store/server_schema.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "stage/dm.h"
#include "stage/form1.h"
#include "stage/web/room_remote.h"
#include "tests/stage/stage_fixture.h"
#include "tests/support/stage_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"
#include "tests/support/wait.h"

namespace ktv::stagetest {
namespace {

using stage::TForm1;

// A PostgreSQL cluster of the test's own (tests/support/pg-cluster), which it may stop and start.
class OwnCluster {
 public:
  explicit OwnCluster(const std::string& dir) : dir_(dir) {
    run("start");
    conninfo_ = "host=" + dir_ + " port=5432 user=postgres dbname=postgres";
  }
  ~OwnCluster() {
    try {
      run("stop");
    } catch (...) {
    }
  }
  const std::string& conninfo() const { return conninfo_; }
  void halt() { run("halt"); }
  void resume() { run("resume"); }

 private:
  void run(const std::string& command) {
    const std::string line = std::string("'") + KTV_PG_CLUSTER_SCRIPT + "' " + command + " '" +
                             dir_ + "' >/dev/null";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("pg-cluster " + command + " failed");
  }
  std::string dir_, conninfo_;
};

std::string makeClip(const std::string& path, double seconds) {
  mediagen::ClipOptions o;
  o.seconds = seconds;
  o.width = 160;
  o.height = 120;
  mediagen::makeClip(path, mediagen::Kind::Mpg, o);
  return path;
}

TEST(StageOutage, ASongPlaysOnThroughAnOutageAndTheRoomComesBackByItself) {
  media::Engine::initialize();
  media::Engine::setSilentSinks(true);
  test::TempDir tmp;
  // The server's user must be able to enter the folder the cluster lives in.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
  OwnCluster cluster(tmp.path() + "pg");
  {
    auto c = store::Connection::openServer({cluster.conninfo(), 0, "ktv test"}, false);
    store::createServerSchema(*c, false);
    store::createRoomSchema(*c, 1, "包房 1");
  }
  const store::ServerAddress room1{cluster.conninfo(), 1, "ktv test"};
  const std::string folder = tmp.path() + "room1/";
  std::filesystem::create_directories(folder + "sysdata");
  store::writeServerConf(folder, {cluster.conninfo(), 1, "包房 1"});
  for (const char* name : {"backsmal.jpg", "back.jpg", "backbig.jpg"}) writePicture(folder + name);
  const std::string first = makeClip(tmp.path() + "first.mpg", 10);
  const std::string after = makeClip(tmp.path() + "after.mpg", 1.5);
  {
    test::VenueBuilder venue(folder, room1);
    venue.addStorage(folder + "songs/");
    std::filesystem::create_directories(folder + "songs");
    makeClip(folder + "songs/one.mpg", 1.5);
    venue.addSong({.song_n = 1001, .dest_d = "1", .d_path = "one.mpg", .s_name = "第一首"});
    venue.setSettings({.play_option = true});
  }

  test::ScriptedDialogs dialogs;
  test::RecordingPowerOff powerOff;
  stage::Tdm dm(folder);
  TForm1 f(dm, dialogs, powerOff, QSize(800, 600));
  auto* note = f.findChild<QLabel*>(QStringLiteral("server_note"));
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->isHidden());
  // Requests started, counted by their files as they come on (one played twice would count
  // again after the random song between).
  int requestStarts = 0;
  QString last;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (f.playing && f.current_file != last) {
      last = f.current_file;
      if (last == QString::fromStdString(first) || last == QString::fromStdString(after))
        ++requestStarts;
    }
  });
  watch.start(20);

  // Another program queues a song; the room starts it.
  {
    test::VenueBuilder other(tmp.path() + "desk/", room1);
    other.addQueue("7", "第一个请求", first);
  }
  ASSERT_TRUE(test::waitUntil([&] { return f.playing; }, 60000));
  EXPECT_EQ(f.current_file, QString::fromStdString(first));
  // Random play's copy of the library, read as an idle room reads it.
  dm.start_reading_random_lib();
  ASSERT_TRUE(test::waitUntil([&] { return dm.random_lib() != nullptr; }, 60000));

  // The server goes away under the playing song.
  cluster.halt();
  ASSERT_TRUE(test::waitUntil([&] { return f.server_lost(); }, 60000));
  EXPECT_TRUE(f.playing) << "the song plays on";
  EXPECT_EQ(f.current_file, QString::fromStdString(first));
  EXPECT_EQ(f.flash_text, QStringLiteral("服务器连接中断"));
  EXPECT_FALSE(note->isHidden());
  EXPECT_NE(note, f.flash_3);

  // A request typed meanwhile fails, saying why, and queues nothing.
  f.number->setText(QStringLiteral("1001"));
  f.play_number_ButtonKeyPress(QChar(13));
  EXPECT_EQ(f.flash_text, QStringLiteral("点歌失败：服务器连接中断"));
  EXPECT_EQ(dm.song_queue->recordCount(), 0);
  // So does a phone's.
  const TForm1::PhoneRequest phone = f.phone_request(1001);
  EXPECT_TRUE(phone.server_lost);
  EXPECT_FALSE(phone.queued);
  // A phone's controls steer the song as the keys do; its queue moves wait for the server.
  EXPECT_EQ(stage::web::runRemoteAction(f, stage::web::RemoteAction::VolumeDown),
            stage::web::RemoteResult::Done);
  EXPECT_EQ(f.FilterGraph1->volume(), 10000 - 178);
  EXPECT_EQ(stage::web::runQueueMove(f, stage::web::QueueMove::Front, 1, "127.0.0.1", true),
            stage::web::RemoteResult::ServerLost);
  EXPECT_EQ(stage::web::takeRoomState(f, "包房 1").playing->title, QStringLiteral("第一个请求"));

  // The song plays to its end; then random play goes on from the copy of the library it holds.
  // The note stays while the server is away.
  const QString randomSong = QString::fromStdString(folder + "songs/one.mpg");
  ASSERT_TRUE(test::waitUntil([&] { return f.playing && f.current_file == randomSong; }, 60000));
  EXPECT_TRUE(f.server_lost());
  EXPECT_FALSE(note->isHidden());

  // The server returns: the room connects again by itself.
  cluster.resume();
  ASSERT_TRUE(test::waitUntil([&] { return !f.server_lost(); }, 60000));
  EXPECT_TRUE(note->isHidden());

  // A song queued after the return plays; nothing typed during the outage does, and the first
  // request is not played again.
  auto desk = store::Connection::openServer(room1);
  {
    test::VenueBuilder other(tmp.path() + "desk2/", room1);
    other.addQueue("8", "回来以后", after);
  }
  ASSERT_TRUE(test::waitUntil(
      [&] { return f.playing && f.current_file == QString::fromStdString(after); }, 60000));
  EXPECT_TRUE(test::readQueue(desk).empty());  // taken, and nothing else waits
  EXPECT_EQ(dm.song_queue->recordCount(), 0);
  // The watch counts on its own ticks: let it see this start before counting.
  ASSERT_TRUE(test::waitUntil([&] { return last == QString::fromStdString(after); }, 60000));
  EXPECT_EQ(requestStarts, 2);  // the first request and this one, each once
}

}  // namespace
}  // namespace ktv::stagetest
