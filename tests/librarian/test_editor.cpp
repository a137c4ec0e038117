// The record editor: bound boxes, the navigator and its new-record rule, the code lock, the
// initials suggestion, the file picker, and edits of rows another program changed.
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QTest>

#include "common/text/text.h"
#include "tests/librarian/librarian_fixture.h"

namespace ktv::test {
namespace {

using B = dataui::Navigator::Button;
using Songs = std::vector<std::int64_t>;

TEST_F(LibrarianTest, NavigatorMovesEditsAndNumbersNewRecords) {
  venue.addSongs({{.song_n = 5, .s_name = "a"}, {.song_n = 120, .s_name = "b"}});
  auto& w = window();
  auto* nav = w.suiDBNavigator1;
  const char* hints[] = {"第一条", "前一条", "后一条", "最后一条", "增加", "删除", "保存", "不保存"};
  B order[] = {B::First, B::Prior, B::Next, B::Last, B::Insert, B::Delete, B::Post, B::Cancel};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(nav->button(order[i])->toolTip(), hints[i]);
  EXPECT_FALSE(nav->button(B::Prior)->isEnabled());
  EXPECT_FALSE(nav->button(B::Post)->isEnabled());
  QTest::mouseClick(nav->button(B::Next), Qt::LeftButton);
  EXPECT_EQ(w.s_name->currentText(), "b");
  EXPECT_EQ(w.DBGrid1->currentIndex().row(), 1);

  // Insert saves a record with the next code at once and shows it.
  QTest::mouseClick(nav->button(B::Insert), Qt::LeftButton);
  EXPECT_EQ(w.last_song_n, 121);
  EXPECT_EQ(w.suiDBComboBox1->currentText(), "121");
  EXPECT_EQ(w.s_name->currentText(), "");
  QTest::mouseClick(nav->button(B::Insert), Qt::LeftButton);
  EXPECT_EQ(stored("song_n"), (std::vector<std::string>{"5", "120", "121", "122"}));

  // Typing fills the record; save writes it, awkward text kept exactly.
  const QString awkward = QString::fromUtf8("It's \"50%\" _off_ \\ 😀 ") + QString(300, QChar(0x6B4C));
  w.s_name->lineEdit()->setFocus();
  w.s_name->lineEdit()->insert(awkward);  // as typed or pasted (any text, not only keys)
  EXPECT_TRUE(nav->button(B::Post)->isEnabled());
  QTest::mouseClick(nav->button(B::Post), Qt::LeftButton);
  EXPECT_EQ(stored("s_name").back(), awkward.toStdString());
  // Cancel drops pending edits.
  QTest::keyClicks(w.suiDBComboBox11->lineEdit(), "x");
  QTest::mouseClick(nav->button(B::Cancel), Qt::LeftButton);
  EXPECT_EQ(w.suiDBComboBox11->currentText(), "");
  // Delete asks; No keeps the record.
  dialogs.yesNoAnswers = {false, true};
  QTest::mouseClick(nav->button(B::Delete), Qt::LeftButton);
  EXPECT_EQ(stored("song_n").size(), 4u);
  QTest::mouseClick(nav->button(B::Delete), Qt::LeftButton);
  EXPECT_EQ(stored("song_n").size(), 3u);
  EXPECT_EQ(dialogs.shown[0].caption, "确认");
}

TEST_F(LibrarianTest, InsertDuringASearchSavesTheRecordAndShowsTheResultsLastRow) {
  venue.addSongs({{.song_n = 1, .s_star = "A"}, {.song_n = 2, .s_star = "B"}});
  auto& w = window();
  w.ComboBox_class->setCurrentIndex(1);
  w.edit_contest->setEditText("A");
  w.searchClick();
  w.suiDBNavigator1->press(B::Insert);
  EXPECT_EQ(stored("song_n"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(codes(), (Songs{1}));
  EXPECT_EQ(w.suiDBComboBox1->currentText(), "1");
}

TEST_F(LibrarianTest, TheSongCodeBoxUnlocksOnlyAfterTheQuestion) {
  venue.addSongs({{.song_n = 1}});
  auto& w = window();
  EXPECT_TRUE(w.suiDBComboBox1->isLocked());
  QTest::keyClicks(w.suiDBComboBox1->lineEdit(), "9");
  EXPECT_FALSE(lib().editing());
  dialogs.yesNoAnswers = {false, true, true};
  emit w.suiDBComboBox1->doubleClicked();
  EXPECT_TRUE(w.suiDBComboBox1->isLocked());
  EXPECT_EQ(dialogs.shown.back().text, "一般情况下,歌曲代号是不能修改,其为主要唯一代号，您是否真的要修改？");
  QTest::mouseDClick(w.suiDBComboBox1->lineEdit(), Qt::LeftButton);
  EXPECT_FALSE(w.suiDBComboBox1->isLocked());
  QTest::keyClick(w.suiDBComboBox1->lineEdit(), Qt::Key_End);  // the double click selected "1"
  QTest::keyClicks(w.suiDBComboBox1->lineEdit(), "9");
  EXPECT_EQ(lib().asString("song_n"), "19");
  w.suiDBComboBox1DblClick();
  EXPECT_TRUE(w.suiDBComboBox1->isLocked());
  // A code that is not a number is refused with a message, the box shows the field again.
  w.suiDBComboBox1->setLocked(false);
  QTest::keyClicks(w.suiDBComboBox1->lineEdit(), "x");
  EXPECT_EQ(dialogs.shown.back().kind, "error");
  EXPECT_EQ(w.suiDBComboBox1->currentText(), "19");
}

TEST_F(LibrarianTest, InitialsSuggestionFollowsTheTitleBox) {
  venue.addSongs({{.song_n = 1, .s_name = "月亮代表我的心", .first_line = ""}});
  auto& w = window();
  w.suiDBComboBox4DropDown();
  ASSERT_EQ(w.suiDBComboBox4->count(), 1);
  EXPECT_EQ(w.suiDBComboBox4->itemText(0), "YLDBWDX");
  emit w.suiDBComboBox4->activated(0);
  EXPECT_EQ(lib().asString("first_line"), "YLDBWDX");
  lib().cancel();
  // With an empty title the list keeps what it held.
  lib().edit();
  lib().setString("s_name", "");
  w.suiDBComboBox4DropDown();
  EXPECT_EQ(w.suiDBComboBox4->count(), 1);
}

TEST_F(LibrarianTest, FilePickerFillsTheRecordFromThePath) {
  venue.addSongs({{.song_n = 1, .dest_d = "", .d_path = "old", .s_name = "old", .s_star = "old",
                   .ok_ch = "", .ok_num = "", .ok_bak = "", .first_line = "", .play_channel = 0,
                   .star_2nd = "", .s_lang = ""},
                  {.song_n = 2, .dest_d = "3", .s_name = "keep", .s_star = "old", .ok_ch = "2",
                   .ok_num = "5", .ok_bak = "民歌", .first_line = "ABC", .play_channel = 2,
                   .star_2nd = "某", .s_lang = "粤"}});
  const std::string file = venue.writeFile("media/流行/歌手/忘情水.mpg");
  auto& w = window();
  lib().edit();
  lib().setNull("play_channel");
  lib().post();
  dialogs.files = {QString::fromStdString(file), QString::fromStdString(file)};
  w.d_path_hClick();
  EXPECT_EQ(dialogs.lastSelectedFilter, 10);
  ASSERT_EQ(dialogs.lastFilters.size(), 11);
  EXPECT_EQ(dialogs.lastFilters[9], "所有格式|*.asf;*.dat;*.mp3;*.wav;*.avi;*.swf;*.rmvb;*.wmv;*.rm;*.mpg;"
                                    "*.vob;*.mkv;*.mp4;*.m4a;*.ogg;*.wma;*.flac");
  EXPECT_EQ(dialogs.lastFilters[0], "*.avi|*.avi");
  const text::SongPathParts parts = text::song_path_parts(file);
  const std::string root = text::drive_root(file);
  EXPECT_EQ(parts.d_path, file.substr(root.size()));  // relative to the mount point
  store::Dataset& ds = lib();
  EXPECT_FALSE(ds.editing());  // saved
  EXPECT_EQ(ds.asString("d_path"), parts.d_path);
  EXPECT_EQ(ds.asString("s_name"), "忘情水");
  EXPECT_EQ(ds.asString("first_line"), "WQS");
  EXPECT_EQ(ds.asString("num_word"), "3");
  EXPECT_EQ(ds.asString("s_star"), "歌手");
  EXPECT_EQ(ds.asString("ok_ch"), "1");
  EXPECT_EQ(ds.asString("ok_num"), "0");
  EXPECT_EQ(ds.asString("ok_bak"), "大众歌曲");
  EXPECT_EQ(ds.asString("play_channel"), "1");
  EXPECT_EQ(ds.asString("dest_d"), "1");
  EXPECT_EQ(ds.asString("star_2nd"), "无名氏");
  EXPECT_EQ(ds.asString("s_lang"), "国");
  EXPECT_EQ(QDir::currentPath(), QFileInfo(QString::fromStdString(file)).absolutePath());

  // Filled fields are kept; path, title, word count and singer are always replaced.
  ds.next();
  w.d_path_hClick();
  EXPECT_EQ(ds.asString("s_name"), "忘情水");
  EXPECT_EQ(ds.asString("s_star"), "歌手");
  for (auto [f, v] : std::vector<std::pair<std::string, std::string>>{
           {"first_line", "ABC"}, {"ok_ch", "2"}, {"ok_num", "5"}, {"ok_bak", "民歌"},
           {"play_channel", "2"}, {"dest_d", "3"}, {"star_2nd", "某"}, {"s_lang", "粤"}})
    EXPECT_EQ(ds.asString(f), v) << f;
  // Cancel changes nothing.
  w.d_path_hClick();
  EXPECT_FALSE(ds.editing());
}

TEST_F(LibrarianTest, FilePickerWithNoLibraryOpenEndsWithAnError) {
  const std::string file = venue.writeFile("a.mpg");
  auto& w = window(false);
  dialogs.files = {QString::fromStdString(file)};
  w.d_path_hClick();
  EXPECT_EQ(dialogs.shown.back().kind, "error");
}

TEST_F(LibrarianTest, ARecordChangedOrDeletedElsewhereIsNeverOverwritten) {
  venue.addSongs({{.song_n = 1, .s_name = "a"}, {.song_n = 2, .s_name = "b"}});
  auto& w = window();
  lib().last();
  // Another program deletes song 2 and adds one, which takes song 2's rowid.
  {
    store::Dataset other(store::Connection::open(venue.songLibPath()));
    other.setQuery(store::queries::allSongs());
    other.open();
    other.last();
    other.remove();
    other.append();
    other.setInt("song_n", 3);
    other.setString("s_name", "c");
    other.post();
  }
  QTest::keyClicks(w.s_name->lineEdit(), "x");
  w.suiDBNavigator1->press(B::Post);
  EXPECT_EQ(dialogs.shown.back().kind, "error");
  EXPECT_EQ(stored("s_name"), (std::vector<std::string>{"a", "c"}));
}

// A code typed into the editor is a song code outside the Video CD's that no other song holds;
// anything else is refused with a message naming the record, and nothing is written.
TEST_F(LibrarianTest, TheEditorRefusesCodesAGuestCannotTypeOrThatAnotherSongHolds) {
  venue.addSongs({{.song_n = 1, .s_name = "忘情水"}, {.song_n = 2, .s_name = "吻别"}});
  auto& w = window();
  struct Case { const char* typed; bool saved; };
  const Case cases[] = {
      {"0", false},      {"-5", false},     {"1000000", false}, {"", false},
      {"90005", false},  {"2", false},      {"abc", false},     {"1", true},
      {"7", true},       {"999999", true},
  };
  std::string front = "1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    lib().first();
    dialogs.shown.clear();
    lib().edit();
    bool refused = false;
    try {
      lib().setString("song_n", c.typed);
    } catch (const store::Error&) {
      refused = true;  // not a number at all: refused as typed
    }
    if (!refused) {
      w.suiDBNavigator1->press(B::Post);
      refused = lib().editing();
      if (refused) {
        ASSERT_FALSE(dialogs.shown.empty());
        EXPECT_EQ(dialogs.shown.back().kind, "error");
        EXPECT_TRUE(dialogs.shown.back().text.contains(QStringLiteral("第 1 条记录《忘情水》")))
            << dialogs.shown.back().text.toStdString();
      }
    }
    EXPECT_EQ(refused, !c.saved);
    lib().cancel();
    if (c.saved) front = c.typed;
    EXPECT_EQ(stored("song_n"), (std::vector<std::string>{front, "2"}));
  }
  // A new record takes the code after the largest: 999999 is the last a guest can type.
  w.suiDBNavigator1->press(B::Insert);
  EXPECT_EQ(dialogs.shown.back().kind, "error");
  EXPECT_EQ(stored("song_n"), (std::vector<std::string>{"999999", "2"}));
}

// A library that repeats codes is listed once when opened; no record is added until the codes
// are fixed, and a code typed to fix one is saved.
TEST_F(LibrarianTest, ALibraryThatRepeatsCodesIsListedAndGetsNoNewRecords) {
  venue.allowRepeatedCodes();
  venue.addSongs({{.song_n = 4}, {.song_n = 4}, {.song_n = 5}});
  auto& w = window();
  ASSERT_EQ(dialogs.messages().size(), 1);
  EXPECT_TRUE(dialogs.messages()[0].contains(QStringLiteral("4（2 首）")));
  w.suiDBNavigator1->press(B::Insert);
  EXPECT_EQ(dialogs.shown.back().kind, "error");
  EXPECT_EQ(stored("song_n").size(), 3u);
  lib().setRecNo(2);
  lib().edit();
  lib().setString("song_n", "9");
  w.suiDBNavigator1->press(B::Post);
  EXPECT_EQ(stored("song_n"), (std::vector<std::string>{"4", "9", "5"}));
  dialogs.shown.clear();
  w.ToolButton_openClick();
  EXPECT_TRUE(dialogs.messages().isEmpty());  // nothing repeats now
  w.suiDBNavigator1->press(B::Insert);
  EXPECT_EQ(stored("song_n"), (std::vector<std::string>{"4", "9", "5", "10"}));
}

// The file picker on a file inside a storage folder writes that folder's storage number and the
// path below it, so the song's file is found.
TEST_F(LibrarianTest, FilePickerUsesTheStorageFolderHoldingTheFile) {
  venue.addStorage("/nonexistent/disk/");
  venue.addStorage(dir.path() + "media/");
  venue.addSongs({{.song_n = 1, .dest_d = "5", .s_name = "old"}});
  const std::string file = venue.writeFile("media/流行/歌手/忘情水.mpg");
  auto& w = window();
  dialogs.files = {QString::fromStdString(file)};
  w.d_path_hClick();
  store::Dataset& ds = lib();
  EXPECT_EQ(ds.asString("dest_d"), "2");
  EXPECT_EQ(ds.asString("d_path"), "流行/歌手/忘情水.mpg");
  EXPECT_EQ(ds.asString("s_star"), "歌手");
  const auto found = store::songFilePath(ds, *dm->ADOQuery_manager);
  ASSERT_TRUE(found);
  EXPECT_EQ(QFileInfo(QString::fromStdString(*found)).canonicalFilePath(),
            QFileInfo(QString::fromStdString(file)).canonicalFilePath());
}

// A CR, LF, TAB or NUL typed or pasted into any box of the editor is refused: the box keeps its
// text and nothing reaches the record; the same text without them is taken.
TEST_F(LibrarianTest, EditorRefusesLineBreakersAsTyped) {
  venue.addSongs({{.song_n = 1, .s_name = "原来", .s_star = "歌手"}});
  auto& w = window();
  struct Case {
    QString typed;
    bool taken;
  };
  const Case cases[] = {
      {QStringLiteral("甲\t乙"), false}, {QStringLiteral("甲\n乙"), false},
      {QStringLiteral("甲\r乙"), false}, {QString(QStringLiteral("甲")) + QChar(0) + "乙", false},
      {QStringLiteral("\r\n"), false},  {QStringLiteral("甲 乙"), true},
  };
  for (auto* box : {w.s_name, w.suiDBComboBox11, w.suiDBComboBox7, w.suiDBComboBox12, w.d_path}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(box->objectName().toStdString() + " " + c.typed.toStdString());
      const QString before = box->currentText();
      box->lineEdit()->setFocus();
      box->lineEdit()->selectAll();
      box->lineEdit()->insert(c.typed);  // as typed or pasted
      if (c.taken) {
        EXPECT_EQ(box->currentText(), c.typed);
        EXPECT_EQ(QString::fromStdString(lib().asString(box->field())), c.typed);
      } else {
        EXPECT_EQ(box->currentText(), before);
        EXPECT_EQ(QString::fromStdString(lib().asString(box->field())), before);
      }
    }
  }
  QTest::mouseClick(w.suiDBNavigator1->button(B::Post), Qt::LeftButton);
  EXPECT_EQ(stored("s_name"), std::vector<std::string>{"甲 乙"});
  EXPECT_EQ(stored("s_star"), std::vector<std::string>{"甲 乙"});
}

}  // namespace
}  // namespace ktv::test
