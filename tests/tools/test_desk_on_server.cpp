// The queue viewer as the front desk of a venue on the test run's own server: the room picker
// lists every room, a pick shows and edits that room's queue, and `song_queue --room N` refuses
// a room that is not there with a clear message and exit status 64.
#include <QComboBox>
#include <QProcess>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/store/rooms.h"
#include "common/store/server_schema.h"
#include "common/store/statement.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "tests/support/pg_test_db.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"
#include "tools/song_queue/form1.h"

namespace ktv::toolstest {
namespace {

namespace fs = std::filesystem;
using song_queue::TForm1;

// Every test gets a fresh server database with a venue of rooms 1 and 2, room 12 added by hand,
// and a desk folder whose server conf names room 1.
class Desk : public ::testing::Test {
 protected:
  Desk() {
    db.makeVenue({1, 2});
    auto c = store::Connection::openServer(db.address());
    // Room 12 is made separately so the picker has to order a room number above 9 correctly.
    store::createRoomSchema(*c, 12, "贵宾房");
    fs::create_directories(folder + "sysdata");
    store::writeServerConf(folder, {db.conninfo(), 1, "包房 1"});
  }
  // Each call opens its own connection to that room, so the queue is read as stored, independently
  // of the form.
  std::vector<test::QueueRow> queueOf(int room) const {
    return test::readQueue(store::Connection::openServer(db.address(room)));
  }
  static QStringList pickerItems(const TForm1& form) {
    QStringList out;
    for (int i = 0; i < form.room_picker->count(); ++i) out << form.room_picker->itemText(i);
    return out;
  }
  static QStringList names(TForm1& form) {
    // resync refreshes the grid model before it is read; column 2 holds the song name, the same
    // column the tests edit.
    auto* m = form.DBGrid1->editModel();
    m->resync();
    QStringList out;
    for (int r = 0; r < m->rowCount(); ++r)
      out << m->data(m->index(r, 2), Qt::DisplayRole).toString();
    return out;
  }

  // Members are built in declaration order: folder uses tmp's path, and the constructor body uses
  // db and folder after all of them exist.
  test::PgTestDb db;
  test::TempDir tmp;
  std::string folder = tmp.path() + "desk/";
  test::ScriptedDialogs dialogs;
};

TEST_F(Desk, TheDesksOwnFolderIsNoRoomAndStartsOnTheFirstRoom) {
  // The desk's own login, in the desk's group, and a folder of no room.
  const std::string login = "ktv_test_desk_" + db.name();
  {
    auto admin = store::Connection::openServer(db.address());
    store::Statement make(*admin, "CREATE ROLE " + login + " LOGIN IN ROLE " + store::kDeskRole,
                          "test");
    make.step();
  }
  const std::string desk = tmp.path() + "front/";
  fs::create_directories(desk + "sysdata");
  // Room 0 with the desk seat is no room at all; the test expects the form to open on the first
  // room listed, room 1.
  store::writeServerConf(desk, {store::addressWithUser(db.conninfo(), login), 0, "前台",
                                store::Seat::Desk});
  // The row is written through room 2's own address, so it can only show up once room 2 is picked.
  test::VenueBuilder(tmp.path() + "r2/", db.address(2)).addQueue("2001", "二号房的歌", "/s/2.mpg");

  TForm1 form(desk, dialogs);
  form.show();
  EXPECT_EQ(form.room(), 1);
  // Each item is the room number followed by its name, ordered by number, so 12 comes after 2.
  EXPECT_EQ(pickerItems(form), (QStringList{"1 包房 1", "2 包房 2", "12 贵宾房"}));
  EXPECT_TRUE(names(form).isEmpty());
  ASSERT_TRUE(form.chooseRoom(2));
  EXPECT_EQ(names(form), QStringList{"二号房的歌"});
  // No box at all: neither opening the form nor switching rooms raised a message.
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(Desk, ThePickerListsEveryRoomAndAPickShowsAndEditsThatRoomsQueue) {
  // Rooms 1 and 12 get one row each, and room 2 stays empty.
  test::VenueBuilder(folder, db.address(1)).addQueue("1001", "一号房的歌", "/songs/1.mpg");
  test::VenueBuilder(tmp.path() + "r12/", db.address(12)).addQueue("1201", "贵宾房的歌", "/s/2.mpg");

  TForm1 form(folder, dialogs);  // the folder's own room
  form.show();
  ASSERT_NE(form.room_picker, nullptr);
  EXPECT_EQ(form.room(), 1);
  EXPECT_EQ(pickerItems(form), (QStringList{"1 包房 1", "2 包房 2", "12 贵宾房"}));
  EXPECT_EQ(form.room_picker->currentText(), QStringLiteral("1 包房 1"));
  EXPECT_EQ(form.windowTitle(), QStringLiteral("点歌记录操作 - 1 包房 1"));
  EXPECT_EQ(names(form), QStringList{"一号房的歌"});

  // A row being typed is saved in its own room before the desk moves on.
  auto* m = form.DBGrid1->editModel();
  // Insert adds a row after the existing one, so row 1, column 2 is the new row's song name.
  form.DBNavigator1->press(dataui::Navigator::Button::Insert);
  m->resync();
  ASSERT_TRUE(m->setData(m->index(1, 2), QStringLiteral("刚输入的歌"), Qt::EditRole));
  // The switch is expected to post the half-typed row to room 1 first; queueOf(1) then holds two
  // rows with it last.
  ASSERT_TRUE(form.chooseRoom(12));
  EXPECT_EQ(form.room(), 12);
  EXPECT_EQ(form.room_picker->currentText(), QStringLiteral("12 贵宾房"));
  EXPECT_EQ(form.windowTitle(), QStringLiteral("点歌记录操作 - 12 贵宾房"));
  EXPECT_EQ(names(form), QStringList{"贵宾房的歌"});
  ASSERT_EQ(queueOf(1).size(), 2u);
  EXPECT_EQ(queueOf(1)[1].song_name, "刚输入的歌");

  // A room removed from the server since is refused: the error shown, the desk stays where it was.
  {
    auto c = store::Connection::openServer(db.address());
    // Room 2 is deleted after the picker was filled, so the picker still shows it; the test
    // expects chooseRoom to check the server again and refuse.
    store::Statement drop(*c, "DELETE FROM venue.rooms WHERE room = ?", "test");
    drop.bind(1, 2);
    drop.step();
  }
  EXPECT_FALSE(form.chooseRoom(2));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_TRUE(dialogs.shown[0].text.contains(QStringLiteral("没有 2 号包房")))
      << dialogs.shown[0].text.toStdString();
  EXPECT_EQ(form.room(), 12);
  EXPECT_EQ(form.room_picker->currentText(), QStringLiteral("12 贵宾房"));
  EXPECT_EQ(names(form), QStringList{"贵宾房的歌"});
}

TEST_F(Desk, AVenueOnFilesHasNoPickerAndNoOtherRoom) {
  test::VenueBuilder files(tmp.path() + "files/");
  TForm1 form(files.folder(), dialogs);
  EXPECT_EQ(form.room_picker, nullptr);
  EXPECT_EQ(form.room(), 0);
  EXPECT_EQ(form.windowTitle(), QStringLiteral("点歌记录操作"));
  // Asking a file venue for a specific room throws NoSuchRoom instead of opening.
  EXPECT_THROW(TForm1(files.folder(), 2, dialogs), store::NoSuchRoom);
}

TEST_F(Desk, ARoomTheCommandLineNamesWronglyEndsWithItsReasonAndStatus64) {
  test::VenueBuilder files(tmp.path() + "files/");
  struct Case {
    const char* what;
    QStringList args;
    std::string folder;
    QString said;
  };
  // Each case runs the real binary in the folder it names: the first four use the server venue's
  // folder, the last one the file venue's.
  const std::vector<Case> cases = {
      {"a room the server does not list", {"--room", "5"}, folder, "没有 5 号包房"},
      {"not a room number", {"--room", "五"}, folder, "--room"},
      {"no number at all", {"--room"}, folder, "--room"},
      {"a room number out of range", {"--room=1000"}, folder, "--room"},
      {"another room on a venue of files", {"--room", "2"}, files.folder(), "本机文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QProcess p;
    p.setWorkingDirectory(QString::fromStdString(c.folder));
    p.start(QStringLiteral(KTV_SONG_QUEUE_BIN), c.args);
    // A 60-second limit: a process blocked in a modal box never exits, and the wait fails instead
    // of hanging the test.
    ASSERT_TRUE(p.waitForFinished(60000)) << "still running: a box waits instead of an exit";
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 64) << err.toStdString();
    EXPECT_TRUE(err.contains(c.said)) << err.toStdString();
  }
  // The server's own room is named in the message, never a password.
  QProcess p;
  p.setWorkingDirectory(QString::fromStdString(folder));
  // Room 7 exists on neither the server nor in the venue, so the message has to name the server
  // and list the rooms that do exist.
  p.start(QStringLiteral(KTV_SONG_QUEUE_BIN), {"--room", "7"});
  ASSERT_TRUE(p.waitForFinished(60000));
  const QString err = QString::fromUtf8(p.readAllStandardError());
  EXPECT_TRUE(err.contains(QString::fromStdString(store::serverDisplayName(db.conninfo()))))
      << err.toStdString();
  // The existing rooms are listed by number and name, here room 12 as "12 贵宾房".
  EXPECT_TRUE(err.contains(QStringLiteral("12 贵宾房"))) << err.toStdString();
  if (p.state() != QProcess::NotRunning) p.kill();
}

}  // namespace
}  // namespace ktv::toolstest
