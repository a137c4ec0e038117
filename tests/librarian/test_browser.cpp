// Opening the library, the grid, the search in its eight modes, the value lists and sorting.
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>

#include "common/songlists/songlists.h"
#include "tests/librarian/librarian_fixture.h"

namespace ktv::test {
namespace {

using Songs = std::vector<std::int64_t>;

TEST_F(LibrarianTest, OpeningTheLibraryEnablesTheCommandsAndSetsTheCodeCounter) {
  venue.addSongs({{.song_n = 7}, {.song_n = 120}, {.song_n = 30}});
  // Left closed so the first checks see the state before the library is opened.
  auto& w = window(false);
  EXPECT_EQ(w.windowTitle(), "卡拉OK节目管理器");
  EXPECT_TRUE(w.ToolButton_open->isEnabled());
  EXPECT_TRUE(w.dasd1->isEnabled());
  for (QWidget* c : std::initializer_list<QWidget*>{w.ToolButton_save, w.ToolButton_menu, w.ToolButton_backup, w.new_})
    EXPECT_FALSE(c->isEnabled()) << c->objectName().toStdString();
  for (QAction* a : {w.M1, w.D1, w.J1, w.N2}) EXPECT_FALSE(a->isEnabled());
  // Refresh is off while the library is closed and comes on after opening.
  EXPECT_FALSE(w.suiDBNavigator2->button(dataui::Navigator::Button::Refresh)->isEnabled());
  EXPECT_FALSE(w.channel_L->isEnabled());
  EXPECT_EQ(w.DBGrid1->model()->rowCount(), 0);
  EXPECT_FALSE(w.DBGrid1->isEnabled());
  EXPECT_TRUE(w.ComboBox_class->isEnabled());
  EXPECT_TRUE(w.d_path_h->isEnabled());
  EXPECT_EQ(w.P1->shortcut(), QKeySequence("Ctrl+O"));
  EXPECT_EQ(w.J1->shortcut(), QKeySequence("Ctrl+B"));
  EXPECT_EQ(w.ToolButton_backup->toolTip(), "数据备份");
  w.suiButton1->click();  // the preview does nothing while the library is closed
  EXPECT_TRUE(dialogs.shown.empty());

  // P1 is the Ctrl+O entry; opening raises no dialog when the codes do not repeat.
  w.P1->trigger();
  EXPECT_TRUE(dialogs.shown.empty());
  for (QWidget* c : std::initializer_list<QWidget*>{w.ToolButton_save, w.ToolButton_menu, w.ToolButton_backup, w.new_, w.DBGrid1})
    EXPECT_TRUE(c->isEnabled()) << c->objectName().toStdString();
  for (QAction* a : {w.M1, w.D1, w.J1, w.N2}) EXPECT_TRUE(a->isEnabled());
  EXPECT_TRUE(w.suiDBNavigator2->button(dataui::Navigator::Button::Refresh)->isEnabled());
  // Rows are stored as 7, 120, 30, so the counter comes from the largest value and not from the
  // last row.
  EXPECT_EQ(w.last_song_n, 120);  // the library's largest code, wherever its row stands
  // After opening, the cursor is on the first row, which is why the code box shows 7 rather than
  // 120.
  EXPECT_EQ(lib().recNo(), 1);
  EXPECT_EQ(w.suiDBComboBox1->currentText(), "7");

  auto* m = w.DBGrid1->model();
  ASSERT_EQ(m->columnCount(), 13);
  const char* titles[] = {"歌曲代号", "歌名名称", "歌名字数", "歌星", "OK声道", "播放声道", "目标盘",
                          "存盘路径", "语种", "歌曲类别", "歌曲第一句", "第二歌星", "唱片集"};
  for (int c = 0; c < 13; ++c) EXPECT_EQ(m->headerData(c, Qt::Horizontal).toString(), titles[c]);
  EXPECT_EQ(w.DBGrid1->columnWidth(1), 150);
  EXPECT_EQ(w.DBGrid1->columnWidth(4), 64);
  EXPECT_EQ(m->rowCount(), 3);

  // Opening again while a search is in force keeps the result; the counter is the library's.
  w.ComboBox_class->setCurrentIndex(6);
  // Mode 6 takes a code range; of 7, 120 and 30 only 7 lies within 1-10.
  w.edit_contest->setEditText("1-10");
  w.searchClick();
  EXPECT_EQ(codes(), (Songs{7}));
  // Reopening keeps the filtered rows yet recomputes the counter from the whole library, so it
  // stays 120.
  w.ToolButton_openClick();
  EXPECT_EQ(codes(), (Songs{7}));
  EXPECT_EQ(w.last_song_n, 120);
}

TEST_F(LibrarianTest, AnEmptyLibraryStartsTheCodesAtZero) {
  // window() opens the library by default; with no rows the largest code falls back to 0.
  auto& w = window();
  EXPECT_EQ(w.last_song_n, 0);
}

TEST_F(LibrarianTest, EachSearchModeFindsWhatBeginsWithTheText) {
  venue.addSongs({
      {.song_n = 1, .dest_d = "1", .s_name = "一", .s_star = "刘德华", .ok_num = "0", .ok_bak = "流行", .star_2nd = "", .s_lang = "国语"},
      {.song_n = 2, .dest_d = "2", .s_name = "二二", .s_star = "", .ok_num = "1", .ok_bak = "民歌", .star_2nd = "刘欢", .s_lang = "粤语"},
      {.song_n = 80001, .dest_d = "12", .s_name = "三三三", .s_star = "Jay", .ok_num = "10", .ok_bak = "流行", .s_lang = "英语"},
      {.song_n = 80180, .dest_d = "3", .s_name = "四四四四", .s_star = "", .ok_num = "0", .ok_bak = "儿歌", .s_lang = "国语"},
  });
  auto& w = window();
  // Far longer than any stored value; it must find nothing and raise no error.
  const std::string longText(5000, 'x');
  // By this data, mode 2 matches word counts (spaces around the number are trimmed), mode 3
  // language prefixes, mode 4 category prefixes, mode 5 dest_d prefixes ("1" also finds "12") and
  // mode 7 ok_num prefixes ("1" also finds "10").
  struct Case { int mode; const char* text; Songs want; } cases[] = {
      {0, "ignored", {1, 2, 80001, 80180}},
      {1, "刘", {1, 2}},
      {1, "JA", {80001}},             // letter case ignored
      {1, "", {1, 2, 80001}},         // every song with a singer or a second singer
      {2, "4", {80180}},
      {2, " 2 ", {2}},
      {3, "国", {1, 80180}},
      {4, "流行", {1, 80001}},
      {5, "1", {1, 80001}},
      {6, "80001-80180", {80001, 80180}},
      {6, "1-2", {1, 2}},
      {7, "1", {2, 80001}},
      {1, "%", {}},                   // pattern characters are plain characters
      {1, "_", {}},
      {3, "\\", {}},
      {4, "\"", {}},
      {4, "'", {}},
      {7, longText.c_str(), {}},
      {3, "😀", {}},
  };
  for (const Case& c : cases) {
    w.ComboBox_class->setCurrentIndex(c.mode);
    w.edit_contest->setEditText(QString::fromUtf8(c.text));
    w.search->click();
    // The text is cut to 20 characters so the 5000-character case keeps the failure line short.
    EXPECT_EQ(codes(), c.want) << c.mode << " " << std::string(c.text).substr(0, 20);
  }
  // None of the cases, odd characters included, may raise a message.
  EXPECT_TRUE(dialogs.messages().isEmpty()) << dialogs.messages().join("|").toStdString();

  // A mode typed that is not in the list: all songs.
  w.ComboBox_class->setEditText("按什么查寻");
  w.edit_contest->setEditText("刘");
  QTest::keyClick(w.edit_contest->lineEdit(), Qt::Key_Return);  // Enter runs the search
  EXPECT_EQ(codes().size(), 4u);
}

TEST_F(LibrarianTest, AFailedSearchNamesTheTextAndLeavesGridAndEditorEmpty) {
  venue.addSongs({{.song_n = 1, .s_name = "一"}});
  auto& w = window();
  // Word-count mode rejects letters and empty text; range mode rejects a single number, letters,
  // an open end and a bound too large for a whole number.
  struct Case { int mode; QString text; } cases[] = {
      {2, "abc"}, {2, ""}, {6, "80001"}, {6, "a-b"}, {6, "1-"}, {6, "99999999999999999999-1"}};
  for (const Case& c : cases) {
    // Cleared per case so each case must raise exactly one message of its own.
    dialogs.shown.clear();
    w.ComboBox_class->setCurrentIndex(c.mode);
    w.edit_contest->setEditText(c.text);
    w.searchClick();
    ASSERT_EQ(dialogs.messages().size(), 1) << c.text.toStdString();
    // The rejected text is quoted between Chinese quotation marks, so an empty text still shows as
    // a pair of quotes.
    EXPECT_TRUE(dialogs.messages()[0].contains("“" + c.text + "”")) << dialogs.messages()[0].toStdString();
    EXPECT_FALSE(lib().active());
    EXPECT_EQ(w.DBGrid1->model()->rowCount(), 0);
    EXPECT_EQ(w.s_name->currentText(), "");
  }
  // The sort and the bulk edits of a closed query stop with an error instead of working on nothing.
  dialogs.shown.clear();
  // The input dialog answers "5", yet the command stops on the closed query before changing
  // anything.
  dialogs.texts = {QString("5")};
  w.N3Click();
  EXPECT_EQ(dialogs.shown.back().kind, "error");
  w.ToolButton_openClick();  // opening brings the whole library back
  EXPECT_EQ(codes(), (Songs{1}));
}

TEST_F(LibrarianTest, ValueListsComeFromTheListFilesOrSayWhichIsMissing) {
  auto& w = window();
  // Without the files: the three messages, empty lists, the search text left as it was.
  w.edit_contest->setEditText("keep");
  w.ComboBox_class->setCurrentIndex(1);
  // ComboBox_classSelect is called directly to load the singer list for mode 1, as the combo's
  // selection would.
  w.ComboBox_classSelect(1);
  w.suiDBComboBox12DropDown();
  w.suiDBComboBox7DropDown();
  // One message per missing file, in singer, language, category order.
  EXPECT_EQ(dialogs.messages(), (QStringList{
      "打开歌星名单文件出错,请先用生成点歌菜单中的生成歌星点歌菜单按钮",
      "打开语种名单文件出错,请先用生成点歌菜单中的生成语种点歌菜单按钮",
      "打开类别名单文件出错,请先用生成点歌菜单中的生成类别点歌菜单按钮"}));
  EXPECT_EQ(w.edit_contest->count(), 0);
  EXPECT_EQ(w.edit_contest->currentText(), "keep");

  // The empty middle line is kept as an empty item, as the mode 1 case expects.
  songlists::writeLines(venue.outputFolder() + songlists::kSingerList, {"刘德华", "", "Jay"});
  songlists::writeLines(venue.outputFolder() + songlists::kLanguageList, {"国语"});
  songlists::writeLines(venue.outputFolder() + songlists::kCategoryList, {"流行", "民歌"});
  // Modes 2, 5 and 7 list fixed numbers, and mode 6 offers a single example range instead of
  // reading a file.
  struct Case { int mode; QStringList want; } cases[] = {
      {1, {"刘德华", "", "Jay"}},
      {2, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
      {3, {"国语"}},
      {4, {"流行", "民歌"}},
      {5, {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {6, {"80001-80180"}},
      {7, {"1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  for (const Case& c : cases) {
    w.ComboBox_class->setCurrentIndex(c.mode);
    w.ComboBox_classSelect(c.mode);
    QStringList got;
    for (int i = 0; i < w.edit_contest->count(); ++i) got << w.edit_contest->itemText(i);
    EXPECT_EQ(got, c.want) << c.mode;
    // The first list item replaces the search text.
    EXPECT_EQ(w.edit_contest->currentText(), c.want.first());
  }
  // The editor's boxes fill their lists each time they drop down.
  w.suiDBComboBox13DropDown();
  EXPECT_EQ(w.suiDBComboBox13->count(), 3);
  // The singer file is rewritten with one line, so a count of 1 shows box 11 rereads the file when
  // its popup opens.
  songlists::writeLines(venue.outputFolder() + songlists::kSingerList, {"新"});
  w.suiDBComboBox11->showPopup();
  w.suiDBComboBox11->hidePopup();
  EXPECT_EQ(w.suiDBComboBox11->count(), 1);
}

TEST_F(LibrarianTest, ChoosingAllSongsSearchesAtOnceOtherModesOnlyPrepare) {
  venue.addSongs({{.song_n = 1, .num_word = 1}, {.song_n = 2, .num_word = 2}});
  auto& w = window();
  w.ComboBox_class->setCurrentIndex(2);
  w.edit_contest->setEditText("2");
  w.searchClick();
  EXPECT_EQ(codes(), (Songs{2}));
  // Choosing a non-zero mode only loads its value list and leaves the word-count result in place.
  w.ComboBox_classSelect(2);
  EXPECT_EQ(codes(), (Songs{2}));
  w.ComboBox_class->setCurrentIndex(0);
  // Mode 0 runs the search as soon as it is chosen, bringing back both songs.
  w.ComboBox_classSelect(0);
  EXPECT_EQ(codes(), (Songs{1, 2}));
}

TEST_F(LibrarianTest, SortByTheSelectedColumnInTheSystemsTextOrder) {
  venue.addSongs({{.song_n = 3, .s_star = "张学友"}, {.song_n = 1, .s_star = "jay"},
                  {.song_n = 2, .s_star = "阿杜"}, {.song_n = 4, .s_star = "JAY"}});
  auto& w = window();
  w.DBGrid1->selectColumn(3);  // 歌星
  // The N4 action and N4Click sort the same way, by whichever grid column is selected.
  w.N4->trigger();
  EXPECT_EQ(codes(), (Songs{4, 1, 2, 3}));  // JAY beside jay; 阿 (a) before 张 (z)
  // Sorting returns the cursor to the first row.
  EXPECT_EQ(lib().recNo(), 1);
  w.DBGrid1->selectColumn(0);
  w.N4Click();
  // Column 0 is the code column, so the codes come back in rising order.
  EXPECT_EQ(codes(), (Songs{1, 2, 3, 4}));
}

}  // namespace
}  // namespace ktv::test
