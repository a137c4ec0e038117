// Every program in a room folder of a venue on the test run's own server: each works on the
// room's data (and only the room's queue), and a server it cannot use stops it with one clear
// message instead of a crash.
#include <QListWidget>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/store/server_schema.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "common/text/text.h"
#include "librarian/dialogs/command_line.h"
#include "stage/dm.h"
#include "stage/form1.h"
#include "tests/support/pg_test_db.h"
#include "tests/support/printed.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/stage_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"
#include "tests/support/wait.h"
#include "tools/initials/form1.h"
#include "tools/netconfig/dm.h"
#include "tools/netconfig/netconfig.h"
#include "tools/song_queue/form1.h"

namespace ktv::toolstest {
namespace {

namespace fs = std::filesystem;
using test::QueueRow;

// Room 1's folder on a database of its own that also has room 2.
class RoomOnServer : public ::testing::Test {
 protected:
  // The body runs after every member is constructed. It creates the venue schema with rooms 1 and
  // 2 and the room's sysdata folder, then writes the server configuration that binds this folder
  // to the server as room 1.
  RoomOnServer() {
    db.makeVenue({1, 2});
    fs::create_directories(folder + "sysdata");
    store::writeServerConf(folder, {db.conninfo(), 1, "包房 1"});
  }
  // The connection is opened on that room's address, so the rows returned are that room's queue
  // alone; this is how the tests check that room 2 stays untouched.
  std::vector<QueueRow> queueOf(int room) const {
    return test::readQueue(store::Connection::openServer(db.address(room)));
  }
  // song_n and first_line of every song, in code order.
  std::vector<std::pair<std::int64_t, std::string>> initials() const {
    store::Dataset ds(store::Connection::openServer(db.address()));
    ds.setQuery(store::queries::allSongs());
    ds.open();
    // The rows are sorted by song_n after opening, so the comparison does not depend on the order
    // in which the server returns them.
    ds.sort("song_n");
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (int i = 1; i <= ds.recordCount(); ++i) {
      ds.setRecNo(i);
      out.emplace_back(ds.asInt("song_n"), ds.asString("first_line"));
    }
    return out;
  }
  std::string greeting() const {
    store::Dataset ds(store::Connection::openServer(db.address()));
    ds.setQuery(store::queries::settings());
    ds.open();
    return ds.asString("open_face_wellcome");
  }

  // Members initialise in declaration order, and that order matters here: folder is built from
  // tmp, and both builders are built from db and tmp. Moving db or tmp below them would use them
  // before they exist.
  test::PgTestDb db;
  test::TempDir tmp;
  std::string folder = tmp.path() + "room1/";
  test::VenueBuilder venue{folder, db.address(1)};  // writes what room 1 sees
  test::VenueBuilder room2{tmp.path() + "room2/", db.address(2)};
  test::ScriptedDialogs dialogs;
};

TEST_F(RoomOnServer, TheQueueViewerShowsAndEditsTheRoomsOwnQueue) {
  venue.addQueue("1001", "第一首", "/songs/1.mpg");
  venue.addQueue("1002", "第二首", "/songs/2.mpg");
  room2.addQueue("2001", "别的房间", "/songs/9.mpg");
  song_queue::TForm1 form(folder, dialogs);
  form.show();
  auto* m = form.DBGrid1->editModel();
  m->resync();
  // Room 1 has two rows; room 2's single row must not appear in the grid.
  ASSERT_EQ(m->rowCount(), 2);
  EXPECT_EQ(m->data(m->index(1, 2), Qt::DisplayRole).toString(), QString::fromUtf8("第二首"));
  ASSERT_TRUE(m->setData(m->index(0, 2), QString::fromUtf8("改过的歌名"), Qt::EditRole));
  // Post writes the edited title. Insert then adds an empty third row at index 2, which is filled
  // in and posted.
  form.DBNavigator1->press(dataui::Navigator::Button::Post);
  form.DBNavigator1->press(dataui::Navigator::Button::Insert);
  m->resync();
  ASSERT_EQ(m->rowCount(), 3);
  ASSERT_TRUE(m->setData(m->index(2, 1), QStringLiteral("1003"), Qt::EditRole));
  ASSERT_TRUE(m->setData(m->index(2, 2), QString::fromUtf8("新加的歌"), Qt::EditRole));
  form.DBNavigator1->press(dataui::Navigator::Button::Post);
  const std::vector<QueueRow> room1 = queueOf(1);
  ASSERT_EQ(room1.size(), 3u);
  EXPECT_EQ(room1[0].song_name, "改过的歌名");
  EXPECT_EQ(room1[1].number, "1002");
  EXPECT_EQ(room1[2].number, "1003");
  // The inserted row must take an ID above the existing ones.
  EXPECT_GT(room1[2].id, room1[1].id);
  ASSERT_EQ(queueOf(2).size(), 1u);
  EXPECT_EQ(queueOf(2)[0].song_name, "别的房间");
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(RoomOnServer, TheInitialsToolFillsFirstLineOnTheServer) {
  venue.addSongs({{.song_n = 1, .s_name = "我的未来", .first_line = ""},
                  {.song_n = 2, .s_name = "月亮代表我的心", .first_line = "旧的"}});
  initials::TForm1 form(folder, dialogs);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  ASSERT_TRUE(test::waitUntil([&] { return form.ADOTable1 != nullptr; }));
  // On a server the library is named by the server's display name rather than by a file path.
  EXPECT_EQ(form.libraryPath(), store::serverDisplayName(db.conninfo()));
  dialogs.yesNoAnswers = {true};
  form.Button1Click();
  EXPECT_EQ(initials(), (std::vector<std::pair<std::int64_t, std::string>>{
                            {1, text::first_line_of("我的未来")},
                            {2, text::first_line_of("月亮代表我的心")}}));
  EXPECT_EQ(dialogs.shown.size(), 1u);  // the question only
}

TEST_F(RoomOnServer, NetconfigsDataModuleReadsAndWritesTheSharedSettings) {
  venue.addStorage("/media/a/");
  venue.addStorage("/media/b/");
  venue.setSettings({.greeting = "欢迎光临", .telephone = "123"});
  netconfig::Tdm dm(folder);
  EXPECT_EQ(dm.ADOCon_manager->kind(), store::StoreKind::Server);
  ASSERT_EQ(dm.ADOQuery_manager->recordCount(), 2);
  // last() moves to the second folder in stored order, which is /media/b/.
  dm.ADOQuery_manager->last();
  EXPECT_EQ(dm.ADOQuery_manager->asString("d_path"), "/media/b/");
  EXPECT_EQ(dm.password->asString("open_face_wellcome"), "欢迎光临");
  dm.password->edit();
  dm.password->setString("open_face_wellcome", "新的欢迎词");
  dm.password->post();
  EXPECT_EQ(greeting(), "新的欢迎词");
}

// The settings window also reads and writes the room's phone request setting on the server.
TEST_F(RoomOnServer, NetconfigsWindowLoadsAndSavesTheSharedSettings) {
  venue.addStorage("/media/a/");
  venue.addStorage("/media/b/");
  venue.setSettings({.greeting = "欢迎光临", .telephone = "123"});
  netconfig::Tdm dm(folder);
  auto form = netconfig::makeMainWindow(dm, dialogs);
  form->show();
  // The streamed text is evaluated only when the assertion fails, that is, only when a dialog was
  // shown, so reading shown[0] there stays within range.
  ASSERT_TRUE(dialogs.shown.empty()) << dialogs.shown[0].text.toStdString();
  ASSERT_EQ(form->view_all->count(), 2);
  EXPECT_TRUE(form->view_all->item(1)->text().endsWith("/media/b/"));
  EXPECT_EQ(form->welcome->text(), QString::fromUtf8("欢迎光临"));
  form->welcome->setText(QString::fromUtf8("新的欢迎词"));
  form->BitBtnOK->click();
  EXPECT_EQ(greeting(), "新的欢迎词");
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(RoomOnServer, TheStageQueuesARequestByCodeInItsOwnRoom) {
  const std::string songs = folder + "songs/";
  venue.addStorage(songs);
  venue.writeFile("songs/hello.mpg");
  // The song's d_path is relative, and the queued song_path is expected to be the storage folder
  // joined to it: folder + "songs/hello.mpg".
  venue.addSong({.song_n = 1234, .d_path = "hello.mpg", .s_name = "你好"});
  test::RecordingPowerOff powerOff;
  stage::Tdm dm(folder);
  EXPECT_EQ(dm.ADOCon_song_lib->kind(), store::StoreKind::Server);
  EXPECT_EQ(dm.ADOCon_manager->room(), 1);
  {
    stage::TForm1 form(dm, dialogs, powerOff, QSize(800, 600));
    // Only the form's direct child timers are stopped, so the only thing the form does is the
    // request typed below.
    for (QTimer* t : form.findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) t->stop();
    form.number->setText(QStringLiteral("1234"));
    // QChar(13) is a carriage return, the Enter key. The form is scoped so that it is destroyed
    // before the queue is read back.
    form.play_number_ButtonKeyPress(QChar(13));
  }
  const std::vector<QueueRow> room1 = queueOf(1);
  ASSERT_EQ(room1.size(), 1u);
  EXPECT_EQ(room1[0].number, "1234");
  EXPECT_EQ(room1[0].song_name, "你好");
  EXPECT_EQ(room1[0].song_path, songs + "hello.mpg");
  EXPECT_TRUE(queueOf(2).empty());
}

TEST_F(RoomOnServer, TheLibrariansCommandLineWritesMenusFromTheServer) {
  venue.addSongs({{.song_n = 7, .s_name = "服务器上的歌", .s_star = "歌手"}});
  std::ostringstream out, err;
  // The menus command must exit with 0, and on failure its standard error is printed.
  ASSERT_EQ(librarian::run_command_line({"menus"}, folder, out, err), 0) << err.str();
  std::ifstream menu(folder + "output/代号点歌单.txt", std::ios::binary);
  std::stringstream text;
  text << menu.rdbuf();
  // The menu file is read as raw bytes and searched for the GBK encoding of the title.
  EXPECT_NE(text.str().find(text::toGbk("服务器上的歌")), std::string::npos) << text.str();
}

using test::Printed;
using test::standardErrorOf;

// Each of two unusable servers is tried against six program runs, 12 runs in all. Every run must
// end without a crash and with the venue's message on standard error.
TEST(ProgramsOnAServer, AServerTheyCannotUseIsOneClearMessageNeverACrash) {
  test::PgTestDb bare;  // no schema
  test::TempDir tmp;
  fs::create_directories(tmp.file("nobody"));
  struct Venue {
    const char* what;
    std::string server;
    QString said;
  };
  const std::vector<Venue> venues = {
      {"a server that is down", "host=" + tmp.file("nobody") + " port=5999 dbname=ktv",
       QString::fromUtf8("无法连接服务器")},
      {"a database without the venue's tables", bare.conninfo(),
       QString::fromUtf8("没有歌曲库表")},
  };
  struct Program {
    QString path;
    QStringList args;
  };
  const std::vector<Program> programs = {
      {QStringLiteral(KTV_SONG_QUEUE_BIN), {}},
      {QStringLiteral(KTV_INITIALS_BIN), {}},
      {QStringLiteral(KTV_NETCONFIG_BIN), {}},
      {QStringLiteral(KTV_STAGE_BIN), {}},
      {QStringLiteral(KTV_LIBRARIAN_BIN), {}},
      {QStringLiteral(KTV_LIBRARIAN_BIN), {QStringLiteral("menus")}},
  };
  int n = 0;
  for (const Venue& v : venues) {
    // Each venue gets a folder of its own, room1 and then room2, with its own server
    // configuration.
    const std::string dir = tmp.file("room" + std::to_string(++n));
    fs::create_directories(dir + "/sysdata");
    store::writeServerConf(dir, {v.server, 1, ""});
    for (const Program& p : programs) {
      SCOPED_TRACE(std::string(v.what) + ": " + p.path.toStdString() + " " +
                   p.args.join(' ').toStdString());
      const Printed r = standardErrorOf(p.path, p.args, dir, v.said);
      EXPECT_FALSE(r.crashed) << r.err.toStdString();
      EXPECT_TRUE(r.err.contains(v.said)) << r.err.toStdString();
    }
    // Nothing was made in the folder or on the server.
    EXPECT_FALSE(fs::exists(store::songLibPath(dir)));
    EXPECT_FALSE(fs::exists(store::managerPath(dir)));
  }
  auto c = store::Connection::openServer(bare.address(), false);
  // After every run the bare database still has no venue schema, so none of the programs created
  // tables on the server.
  EXPECT_FALSE(store::hasServerSchema(*c));
}

}  // namespace
}  // namespace ktv::toolstest
