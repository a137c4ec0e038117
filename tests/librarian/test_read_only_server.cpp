// The librarian started in a room folder whose login may only read the library (the room's own
// role on the test run's server): the window says so and refuses every edit with that text, the
// command line too; the office's login keeps the library writable.
#include <QApplication>

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/store/server_schema.h"
#include "common/store/statement.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "common/webconfig/web_settings_group.h"
#include "librarian/dialogs/command_line.h"
#include "librarian/dialogs/tbackup.h"
#include "librarian/dialogs/tsave_all.h"
#include "librarian/dm.h"
#include "librarian/read_only.h"
#include "librarian/song_manager.h"
#include "tests/support/pg_test_db.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace ktv::test {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh server database whose office library holds one song, plus a room folder
// whose server configuration logs in as that room's role, so a librarian opened on the folder sees
// the library through a login that may only read.
class ReadOnlyLibrarian : public ::testing::Test {
 protected:
  ReadOnlyLibrarian() {
    db.makeVenue({});
    // The admin connection uses the base address, while the office builder below and songName use
    // db.address(1), so both write and read the same venue library.
    auto admin = store::Connection::openServer(db.address(), false);
    store::createRoomWithRole(*admin, 1, "一号房");
    VenueBuilder office(dir.file("office"), db.address(1));
    office.addSong({.song_n = 1, .d_path = "a.mpg", .s_name = "老歌"});
    office.addStorage(dir.file("songs") + "/");
    // The room path keeps its trailing slash because "sysdata" and "output" are appended to it
    // directly, and the same string is passed to Tdm and run_command_line.
    room = dir.file("room1") + "/";
    fs::create_directories(room + "sysdata");
    fs::create_directories(room + "output");
    // The room's configuration names room 1 and its login ktv_room_1, so the window and the
    // command line run as that login rather than the admin.
    store::writeServerConf(room, {store::addressWithUser(db.conninfo(), "ktv_room_1"), 1, "一号房"});
  }

  // Returns the one song's name, or "N songs" when the count is not one, so a failure shows
  // whether an edit added or removed a row. It reads through its own connection, apart from the
  // window's dataset.
  std::string songName() {
    store::Dataset ds(store::Connection::openServer(db.address(1)));
    ds.setQuery(store::queries::allSongs());
    ds.open();
    if (ds.recordCount() == 1) return ds.asString("s_name");
    return std::to_string(ds.recordCount()) + " songs";
  }

  // Holds only when the last dialog is an error whose text is exactly kReadOnlyLibrary, so an edit
  // that is silently ignored (nothing shown) counts as a failure.
  bool lastErrorIsReadOnly() const {
    return !dialogs.shown.empty() && dialogs.shown.back().kind == QStringLiteral("error") &&
           dialogs.shown.back().text == QString::fromUtf8(librarian::kReadOnlyLibrary);
  }

  PgTestDb db;
  TempDir dir;
  std::string room;
  ScriptedDialogs dialogs;
};

TEST_F(ReadOnlyLibrarian, TheWindowSaysItMayOnlyReadAndRefusesEveryEdit) {
  librarian::Tdm dm(room);
  librarian::TSongManager w(dm, dialogs);
  w.show();
  EXPECT_FALSE(w.read_only_note->isVisible());
  w.ToolButton_openClick();
  // Opening must show no dialog: the read-only state is announced by the note and title, not by a
  // message box.
  ASSERT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text.toStdString();
  EXPECT_TRUE(w.read_only_note->isVisible());
  EXPECT_EQ(w.read_only_note->text(), QString::fromUtf8(librarian::kReadOnlyLibrary));
  EXPECT_TRUE(w.windowTitle().contains(QStringLiteral("只读")));
  EXPECT_EQ(w.DBGrid1->model()->rowCount(), 1);

  struct Case {
    const char* what;
    std::function<void()> attempt;
  };
  const std::vector<Case> cases = {
      {"a record edited and saved",
       [&] {
         w.ADOQuery_song_lib()->edit();
         w.ADOQuery_song_lib()->setString("s_name", "改了");
         // Post must be refused. Cancel then drops the pending edit so the dataset is back in
         // browse state for the next case.
         w.suiDBNavigator1->press(dataui::Navigator::Button::Post);
         w.suiDBNavigator1->press(dataui::Navigator::Button::Cancel);
       }},
      {"a new record", [&] { w.suiDBNavigator1->press(dataui::Navigator::Button::Insert); }},
      {"a record deleted",
       [&] {
         // The delete confirmation, if asked, is answered yes, so any refusal must come from the
         // read-only rule and not from the prompt.
         dialogs.yesNoAnswers = {true};
         w.suiDBNavigator1->press(dataui::Navigator::Button::Delete);
       }},
      {"the codes renumbered",
       [&] {
         dialogs.texts = {QStringLiteral("100")};
         w.N3Click();
       }},
      {"the storage numbers changed",
       [&] {
         dialogs.texts = {QStringLiteral("2")};
         w.N5Click();
       }},
      {"the library cleared",
       [&] {
         // Two answers are queued in case the clearing asks twice. A refusal before any question
         // leaves them unused.
         dialogs.yesNoAnswers = {true, false};
         w.new_Click();
       }},
      {"the smart import", [&] { w.suiDBNavigator2Click(); }},
      {"the vocal channels", [&] { w.V2Click(); }},
      {"the venue settings", [&] { w.ToolButton_saveClick(); }},
      {"a library restored",
       [&] {
         librarian::Tbackup backup(room, *w.ADOQuery_song_lib(), dialogs, {}, &w);
         backup.BitBtn_openClick();
       }},
      {"a library merged",
       [&] {
         librarian::Tbackup backup(room, *w.ADOQuery_song_lib(), dialogs, {}, &w);
         backup.suiButton1Click();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Dialogs are cleared before each attempt so the check sees only what that attempt showed.
    dialogs.shown.clear();
    c.attempt();
    EXPECT_TRUE(lastErrorIsReadOnly())
        << (dialogs.shown.empty() ? std::string("(nothing said)")
                                  : dialogs.shown.back().text.toStdString());
  }
  w.close();
  // After every attempt and the close, the server still holds the original name, so none of the
  // edits reached the library.
  EXPECT_EQ(songName(), "老歌");
}

TEST_F(ReadOnlyLibrarian, TheCommandLineSaysTheSameAndFails) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"import", dir.path()}, std::vector<std::string>{"channels"},
        std::vector<std::string>{"merge", dir.file("other.db")},
        std::vector<std::string>{"restore", dir.file("other.db"), "--yes"}}) {
    SCOPED_TRACE(args.front());
    std::ostringstream out, err;
    // Each writing command must exit with 1 and print exactly the read-only text and a newline to
    // err.
    EXPECT_EQ(librarian::run_command_line(args, room, out, err), 1);
    EXPECT_EQ(err.str(), std::string(librarian::kReadOnlyLibrary) + "\n");
  }
  // Reading is allowed: the song menus are written from the library.
  std::ostringstream out, err;
  EXPECT_EQ(librarian::run_command_line({"menus"}, room, out, err), 0) << err.str();
  EXPECT_EQ(songName(), "老歌");
}

TEST_F(ReadOnlyLibrarian, TheOfficesLoginEditsTheLibrary) {
  // The office folder logs in as a role of the managing group, and is no room.
  const std::string login = "ktv_test_office_" + db.name();
  {
    auto admin = store::Connection::openServer(db.address());
    store::Statement make(*admin, "CREATE ROLE " + login + " LOGIN IN ROLE " + store::kManagerRole,
                          "test");
    make.step();
    store::checkOfficeRole(*admin, login, false);
  }
  const std::string office = dir.file("office") + "/";
  fs::create_directories(office + "sysdata");
  // Room number 0 with Seat::Office marks this folder as the office and not a room.
  store::writeServerConf(office, {store::addressWithUser(db.conninfo(), login), 0, "办公室",
                                  store::Seat::Office});
  librarian::Tdm dm(office);
  librarian::TSongManager w(dm, dialogs);
  w.show();
  w.ToolButton_openClick();
  EXPECT_FALSE(w.read_only_note->isVisible());
  EXPECT_FALSE(w.windowTitle().contains(QStringLiteral("只读")));
  w.ADOQuery_song_lib()->edit();
  w.ADOQuery_song_lib()->setString("s_name", "改了");
  w.suiDBNavigator1->press(dataui::Navigator::Button::Post);
  EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text.toStdString();
  w.close();
  // The edit posted without any dialog and is read back from the server.
  EXPECT_EQ(songName(), "改了");

  // The venue's settings are the office's; the phone requests are each room's own, not shown.
  librarian::Tsave_all settings(dm.ADOCon_manager, QStringLiteral("总体设置"), dialogs);
  // The office's settings dialog hides the web group.
  EXPECT_TRUE(settings.web_group->isHidden());
  settings.welcome->setText(QStringLiteral("欢迎光临"));
  settings.BitBtnOK->click();
  EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text.toStdString();
  auto admin = store::Connection::openServer(db.address());
  // The greeting is read straight from the venue table to show that OK wrote it to the server.
  store::Statement greeting(*admin, "SELECT open_face_wellcome FROM venue.close_pass_word", "test");
  ASSERT_TRUE(greeting.step());
  EXPECT_EQ(greeting.textAt(0), "欢迎光临");
}

}  // namespace
}  // namespace ktv::test
