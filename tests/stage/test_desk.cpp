// The front desk on a server venue: a row the queue viewer appends for a room starts in that
// room's stage at once (the queue's notification) and not in another room's.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/media/engine.h"
#include "common/mediagen/mediagen.h"
#include "common/store/server_schema.h"
#include "common/store/statement.h"
#include "common/store/venue_store.h"
#include "common/webconfig/web_settings.h"
#include "stage/dm.h"
#include "stage/form1.h"
#include "tests/stage/stage_fixture.h"
#include "tests/media/media_test_util.h"
#include "tests/store/store_test_helpers.h"
#include "tests/support/pg_test_db.h"
#include "tests/support/stage_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"
#include "tests/support/wait.h"
#include "tools/song_queue/form1.h"

namespace ktv::stagetest {
namespace {

// One room's stage with every timer stopped but an idle queue timer that would not tick within
// the test: only the server's notification can start a song.
struct RoomStage {
  RoomStage(const std::string& folder, test::ScriptedDialogs& dialogs) {
    dm = std::make_unique<stage::Tdm>(folder);
    form = std::make_unique<stage::TForm1>(*dm, dialogs, powerOff, QSize(800, 600));
    for (QTimer* t : form->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) t->stop();
    form->Timer_song_queue->setInterval(3600 * 1000);
    form->Timer_song_queue->start();
  }
  ~RoomStage() {
    form.reset();
    dm.reset();
  }
  test::RecordingPowerOff powerOff;
  std::unique_ptr<stage::Tdm> dm;
  std::unique_ptr<stage::TForm1> form;
};

class DeskTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::PgTestDb db;
  test::ScriptedDialogs dialogs;

  void SetUp() override {
    media::Engine::initialize();
    media::Engine::setSilentSinks(true);
    db.makeVenue({1, 2});
  }
  // A room folder of room n, with its welcome pictures.
  std::string roomFolder(int n) {
    const std::string folder = tmp.path() + "room" + std::to_string(n) + "/";
    std::filesystem::create_directories(folder + "sysdata");
    store::writeServerConf(folder, {db.conninfo(), n, "包房 " + std::to_string(n)});
    for (const char* name : {"backsmal.jpg", "back.jpg", "backbig.jpg"})
      writePicture(folder + name);
    return folder;
  }
  // Appends a queue row through the window, as the desk's staff does.
  static void appendAtTheDesk(song_queue::TForm1& desk, const QString& code, const QString& name) {
    auto* m = desk.DBGrid1->editModel();
    desk.DBNavigator1->press(dataui::Navigator::Button::Insert);
    m->resync();
    const int row = m->rowCount() - 1;
    ASSERT_GE(row, 0);
    ASSERT_TRUE(m->setData(m->index(row, 1), code, Qt::EditRole));
    ASSERT_TRUE(m->setData(m->index(row, 2), name, Qt::EditRole));
    ASSERT_TRUE(m->setData(m->index(row, 3), QString::fromStdString(test::smallClip()), Qt::EditRole));
    desk.DBNavigator1->press(dataui::Navigator::Button::Post);
  }
};

TEST_F(DeskTest, ARowTheDeskAppendsStartsInItsRoomAndNotInTheOther) {
  const std::string folder1 = roomFolder(1), folder2 = roomFolder(2);
  {
    // The shared library holds a song, as a venue's does.
    test::VenueBuilder library(folder1, db.address(1));
    library.addStorage(folder1 + "songs/");
    library.writeFile("songs/one.avi");
    library.addSong({.song_n = 1001, .dest_d = "1", .d_path = "one.avi", .s_name = "第一首"});
  }
  RoomStage room1(folder1, dialogs), room2(folder2, dialogs);

  // The desk works in room 1's folder and picks room 2.
  song_queue::TForm1 desk(folder1, 2, dialogs);
  desk.show();
  ASSERT_NE(desk.room_picker, nullptr);
  EXPECT_EQ(desk.room_picker->objectName(), QStringLiteral("room_picker"));
  EXPECT_TRUE(desk.windowTitle().contains(QStringLiteral("2 包房 2")))
      << desk.windowTitle().toStdString();

  appendAtTheDesk(desk, QStringLiteral("9001"), QStringLiteral("前台点的歌"));
  ASSERT_TRUE(test::waitUntil([&] { return room2.form->playing; }));
  EXPECT_EQ(room2.form->current_file, QString::fromStdString(test::smallClip()));
  EXPECT_TRUE(test::readQueue(room2.dm->ADOCon_manager).empty());  // taken from room 2's queue
  EXPECT_FALSE(room1.form->playing);
  EXPECT_TRUE(room1.form->current_file.isEmpty());

  // Picking room 1 with the keyboard: the desk now edits room 1's queue, and room 1 plays.
  desk.room_picker->setFocus();
  QTest::keyClick(desk.room_picker, Qt::Key_Up);
  ASSERT_EQ(desk.room(), 1);
  EXPECT_TRUE(desk.windowTitle().contains(QStringLiteral("1 包房 1")))
      << desk.windowTitle().toStdString();
  appendAtTheDesk(desk, QStringLiteral("9002"), QStringLiteral("一号房的歌"));
  ASSERT_TRUE(test::waitUntil([&] { return room1.form->playing; }));
  EXPECT_TRUE(test::readQueue(room1.dm->ADOCon_manager).empty());
  for (const auto& d : dialogs.shown) ADD_FAILURE() << d.kind.toStdString() << ": " << d.text.toStdString();
}

TEST_F(DeskTest, ChangingGuestsRenewsTheRoomsCodeAndEmptiesItsQueueWithTheDesksRightsAlone) {
  const std::string folder1 = roomFolder(1);
  {
    auto room = store::Connection::openServer(db.address(1));
    webconfig::WebSettings on;
    on.enabled = true;
    on.pin = "2468";
    on.pin_fixed = true;
    webconfig::writeWebSettings(*room, on);
    test::appendQueue(room, "1");
    test::appendQueue(room, "2");
  }
  // The front desk's folder logs in as a login of the desk's role.
  auto admin = store::Connection::openServer(db.address(), false);
  const std::string login = "ktv_test_desk_" + db.name();
  {
    store::Statement make(*admin, "CREATE ROLE " + login + " LOGIN IN ROLE " + store::kDeskRole, "test");
    make.step();
  }
  const std::string deskFolder = tmp.path() + "desk/";
  std::filesystem::create_directories(deskFolder + "sysdata");
  store::writeServerConf(deskFolder, {store::addressWithUser(db.conninfo(), login), 1, "包房 1"});
  song_queue::TForm1 desk(deskFolder, 1, dialogs);
  ASSERT_EQ(desk.ADOTable1->recordCount(), 2);
  ASSERT_NE(desk.new_guests, nullptr);
  EXPECT_EQ(desk.new_guests->text(), QStringLiteral("换客"));

  // Asked first: No leaves everything.
  EXPECT_FALSE(desk.new_guestsClick());
  EXPECT_EQ(test::readQueue(store::Connection::openServer(db.address(1))).size(), 2u);
  // The desk cannot read whether the PIN is fixed: the question says what happens if it is.
  ASSERT_FALSE(dialogs.shown.empty());
  EXPECT_TRUE(dialogs.shown.back().text.contains(QStringLiteral("若房间密码是固定的")));
  dialogs.yesNoAnswers = {true};
  ASSERT_TRUE(desk.new_guestsClick());
  EXPECT_EQ(desk.ADOTable1->recordCount(), 0);
  auto room = store::Connection::openServer(db.address(1));
  EXPECT_TRUE(test::readQueue(room).empty());
  EXPECT_EQ(webconfig::readWebSettings(*room).rotation, 1);
  EXPECT_EQ(webconfig::readWebSettings(*room).pin, "2468");
  for (const auto& d : dialogs.shown)
    if (d.kind != QLatin1String("yesno")) ADD_FAILURE() << d.kind.toStdString() << ": " << d.text.toStdString();
}

}  // namespace
}  // namespace ktv::stagetest
