// The stage of a room logged in as the room's own role (as `venue join` sets a room folder up):
// everything a stage does works with that role's rights alone, and the queue's notifications
// pass between the room's role and the desk's.
#include <gtest/gtest.h>

#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>

#include "common/media/engine.h"
#include "common/mediagen/mediagen.h"
#include "common/store/server_schema.h"
#include "common/store/statement.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "stage/dm.h"
#include "stage/form1.h"
#include "tests/stage/stage_fixture.h"
#include "tests/media/media_test_util.h"
#include "tests/support/pg_test_db.h"
#include "tests/support/stage_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"
#include "tests/support/wait.h"

namespace ktv::stagetest {
namespace {

TEST(StageRoomRole, TheStageWorksWithItsRoomsRightsAndHearsTheDesk) {
  media::Engine::initialize();
  media::Engine::setSilentSinks(true);
  test::TempDir tmp;
  test::PgTestDb db;
  db.makeVenue({});
  auto admin = store::Connection::openServer(db.address(), false);
  store::createRoomWithRole(*admin, 1, "一号房");
  const std::string folder = tmp.path() + "room1/";
  {
    test::VenueBuilder office(tmp.path() + "office/", db.address(1));
    office.addStorage(tmp.path() + "songs/");
    office.writeFile(tmp.path() + "songs/one.avi");
    office.addSong({.song_n = 1001, .dest_d = "1", .d_path = "one.avi", .s_name = "第一首"});
    office.setSettings({.play_option = true});
  }
  const std::string& clip = test::smallClip();
  std::filesystem::create_directories(folder + "sysdata");
  store::writeServerConf(folder,
                         {store::addressWithUser(db.conninfo(), "ktv_room_1"), 1, "一号房"});
  for (const char* name : {"backsmal.jpg", "back.jpg", "backbig.jpg"}) writePicture(folder + name);

  // The desk's login, listening on the room's queue.
  const std::string desk = "ktv_test_desk_" + db.name();
  {
    store::Statement make(*admin, "CREATE ROLE " + desk + " LOGIN IN ROLE " + store::kDeskRole,
                          "test");
    make.step();
  }
  store::ServerAddress deskAddress(store::addressWithUser(db.conninfo(), desk), 1);
  deskAddress.channels = store::roomChannels(1);
  auto atDesk = store::Connection::openServer(deskAddress);

  test::ScriptedDialogs dialogs;
  test::RecordingPowerOff powerOff;
  stage::Tdm dm(folder);
  stage::TForm1 f(dm, dialogs, powerOff, QSize(800, 600));
  for (QTimer* t : f.findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) t->stop();
  ASSERT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text.toStdString();

  // A request by code: the room's role writes its own queue, and the desk is told.
  atDesk->pollNotifications();
  f.number->setText(QStringLiteral("1001"));
  f.play_number_ButtonKeyPress(QChar(13));
  ASSERT_EQ(test::readQueue(dm.ADOCon_manager).size(), 1u);
  EXPECT_TRUE(test::waitUntil([&] {
    for (const store::Notification& n : atDesk->pollNotifications())
      if (n.channel == store::roomChannel(1)) return true;
    return false;
  }));
  {
    store::Dataset q(atDesk);
    q.setQuery(store::queries::requestQueue());
    q.open();
    q.removeAll();
  }

  // A row the desk queues starts in the room on the notification alone.
  f.Timer_song_queue->setInterval(3600 * 1000);
  f.Timer_song_queue->start();
  {
    store::Dataset q(atDesk);
    q.setQuery(store::queries::requestQueue());
    q.open();
    q.append();
    q.setString("number", "7");
    q.setString("song_name", "前台点的");
    q.setString("song_path", clip);
    q.post();
  }
  ASSERT_TRUE(test::waitUntil([&] { return f.playing; }));
  EXPECT_EQ(f.current_file, QString::fromStdString(clip));
  EXPECT_TRUE(test::readQueue(dm.ADOCon_manager).empty());  // the room's role took the head away
  for (const auto& shown : dialogs.shown) ADD_FAILURE() << shown.text.toStdString();
  f.close();
}

}  // namespace
}  // namespace ktv::stagetest
