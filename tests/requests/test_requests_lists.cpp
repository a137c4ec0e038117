// The four list panels: opening, the two levels, Esc, the word-count widths, every message and
// flash text, and the queue entries written.
#include <QApplication>
#include <QFontMetrics>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/songlists/songlists.h"
#include "common/text/text.h"
#include "tests/requests/requests_fixture.h"

namespace ktv::requeststest {
namespace {

QStringList items(const QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

class Lists : public RequestsTest {
 protected:
  void SetUp() override {
    addStorages();
    auto song = [&](std::int64_t code, const std::string& title, const std::string& singer,
                    const std::string& category, const std::string& language) {
      const std::string file = std::to_string(code) + ".avi";
      venue.writeFile(songs() + file);
      venue.addSong({.song_n = code, .dest_d = "1", .d_path = file, .s_name = title,
                     .s_star = singer, .ok_bak = category, .s_lang = language});
    };
    song(1001, "晴天", "周杰伦", "流行", "国语");
    song(1002, "稻香", "周杰伦", "流行", "国语");
    song(1003, "红豆", "王菲", "经典", "粤语");
    song(1004, "他说\"你好\"", "歌手\"甲\"", "流行", "国语");  // quotes in title and singer
    song(1005, "无名", "", "流行", "国语");
  }

  // One list panel with its opener, handlers, file, levels and a name with two titles.
  struct Panel {
    const char* what;
    std::function<void(stage::TForm1&)> open;
    std::function<void(stage::TForm1&, QChar)> key;
    std::function<void(stage::TForm1&)> dblClick;
    QListWidget* stage::TForm1::*list;
    QWidget* stage::TForm1::*panel;
    const char* file;
    int first, second;
    std::vector<std::string> names;  // the list file, unsorted
    QStringList shownNames;          // as the first level shows them
    std::string choice;              // a name whose group file holds 晴天 and 稻香
  };
  static std::vector<Panel> panels() {
    using F = stage::TForm1;
    return {
        {"word count", &F::N4Click, &F::play_nameKeyPress, &F::play_nameDblClick, &F::play_name,
         &F::play_name_panel, songlists::kWordCountList, 1, 11, {"4", "2", "10"},
         {"4", "2", "10"}, "2"},
        {"singer", &F::N2Click, &F::play_starKeyPress, &F::play_starDblClick, &F::play_star,
         &F::play_star_Panel, songlists::kSingerList, 2, 21, {"王菲", "周杰伦", "阿杜"},
         {"阿杜", "王菲", "周杰伦"}, "周杰伦"},
        {"category", &F::N5Click, &F::play_classKeyPress, &F::play_classDblClick, &F::play_class,
         &F::play_class_panel, songlists::kCategoryList, 3, 31, {"经典", "流行"},
         {"经典", "流行"}, "流行"},
        {"language", &F::N3Click, &F::play_langKeyPress, &F::play_langDblClick, &F::play_lang,
         &F::play_lang_panel, songlists::kLanguageList, 4, 41, {"粤语", "国语"},
         {"国语", "粤语"}, "国语"},
    };
  }
  QListWidget* list(const Panel& p) const { return (*form).*p.list; }
  QWidget* panel(const Panel& p) const { return (*form).*p.panel; }
  void choose(const Panel& p, const QString& entry) {
    const auto found = list(p)->findItems(entry, Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1) << entry.toStdString();
    list(p)->setCurrentItem(found.front());
    p.key(*form, QChar(13));
  }
};

TEST_F(Lists, EachPanelWalksFromNameToTitleToQueueEntry) {
  for (const Panel& p : panels()) {
    SCOPED_TRACE(p.what);
    writeList(p.file, p.names);
    writeList(p.choice + ".txt", {"稻香", "晴天"});
  }
  start();
  const auto byCode = requestByCode("1001");
  for (const Panel& p : panels()) {
    SCOPED_TRACE(p.what);
    const size_t queued = queueInFile().size();
    form->list_level = 0;
    form->Play_Letter_panel->show();
    p.open(*form);
    // Only this panel shows; the first level is in file order (word count) or sorted.
    for (QWidget* w : {form->play_number_Panel, form->Play_Letter_panel, form->play_name_panel,
                       form->play_star_Panel, form->play_class_panel, form->play_lang_panel})
      EXPECT_EQ(w->isHidden(), w != panel(p)) << w->objectName().toStdString();
    EXPECT_EQ(items(list(p)), p.shownNames);
    EXPECT_EQ(form->list_level, p.first);
    EXPECT_EQ(list(p)->currentItem(), nullptr);

    p.key(*form, QChar(13));  // nothing selected: nothing happens
    EXPECT_EQ(form->list_level, p.first);

    choose(p, QString::fromStdString(p.choice));
    EXPECT_EQ(form->list_choice, QString::fromStdString(p.choice));
    EXPECT_EQ(form->list_level, p.second);
    EXPECT_EQ(items(list(p)), (QStringList{"稻香", "晴天"}));  // sorted
    EXPECT_TRUE(list(p)->selectedItems().isEmpty());

    choose(p, "晴天");
    EXPECT_EQ(form->flash_text, QStringLiteral("晴天正在加入"));
    EXPECT_TRUE(libraryIsWhole());
    list(p)->setCurrentItem(list(p)->findItems("稻香", Qt::MatchExactly).front());
    p.dblClick(*form);  // a double-click acts as Enter
    choose(p, "晴天");  // the same title again: another entry
    EXPECT_EQ(form->list_level, p.second);
    EXPECT_FALSE(panel(p)->isHidden());
    const auto all = queueInFile();
    ASSERT_EQ(all.size(), queued + 3);
    EXPECT_EQ(all[queued], byCode[0]);
    EXPECT_EQ(all[queued + 1].song_name, "稻香");
    EXPECT_EQ(all[queued + 2], byCode[0]);

    // Esc goes back to the first level; the opener closes the panel.
    p.key(*form, QChar(27));
    EXPECT_EQ(items(list(p)), p.shownNames);
    EXPECT_EQ(form->list_level, p.first);
    p.open(*form);
    EXPECT_TRUE(panel(p)->isHidden());
  }
  EXPECT_TRUE(messages().isEmpty());
}

TEST_F(Lists, ListFilesEditedByHandWithBareLineFeeds) {
  // An operator's editor saves LF line ends (the last line without one here).
  auto writeLf = [&](const std::string& name, const std::string& utf8) {
    std::ofstream(venue.outputFolder() + name, std::ios::binary) << text::toGbk(utf8);
  };
  writeLf(songlists::kSingerList, "王菲\n周杰伦\n");
  writeLf("周杰伦.txt", "稻香\r\n晴天");
  start();
  const Panel singer = panels()[1];
  singer.open(*form);
  EXPECT_EQ(items(form->play_star), (QStringList{"王菲", "周杰伦"}));
  choose(singer, "周杰伦");
  EXPECT_EQ(items(form->play_star), (QStringList{"稻香", "晴天"}));
  choose(singer, "晴天");
  EXPECT_EQ(form->flash_text, QStringLiteral("晴天正在加入"));
  ASSERT_EQ(queueInFile().size(), 1u);
  EXPECT_EQ(queueInFile()[0].song_name, "晴天");
  EXPECT_TRUE(messages().isEmpty());
}

TEST_F(Lists, PanelTextsFitTheirBoxesOnScreensFilledByHeight) {
  // Word counts 1..9; the eighth (list position 7, the first with a wider panel) holds a
  // seven-character title.
  writeList(songlists::kWordCountList, {"1", "2", "3", "4", "5", "6", "7", "8", "9"});
  writeList("8.txt", {"一二三四五六七"});
  auto fits = [](const QWidget* box, const QFont& font, const QString& text) {
    const int advance = QFontMetrics(font).horizontalAdvance(text);
    EXPECT_LE(advance, box->width()) << text.toStdString() << " in "
                                     << box->objectName().toStdString();
  };
  for (QSize screen : {QSize(800, 600), QSize(1920, 1080), QSize(1366, 768)}) {
    SCOPED_TRACE(screen.width());
    start(screen);
    for (QLabel* h : {form->play_number_had, form->letter_head, form->play_name_had,
                      form->play_star_had, form->play_class_had, form->play_lang_had})
      fits(h, h->font(), h->text());

    // Initials: seven typed letters, then a song shown.
    form->L1Click();
    for (QChar c : QStringLiteral("qtqtqtq")) form->FormKeyPress(c);
    EXPECT_EQ(form->letter->text(), "qtqtqtq");
    fits(form->letter, form->letter->font(), form->letter->text());
    EXPECT_EQ(form->Play_Letter_panel->width(), form->letter->width());
    form->letter->setText("qt");
    form->letter_buttonKeyPress(QChar(13));
    EXPECT_EQ(form->letter->text(), QStringLiteral("晴天周杰伦"));
    fits(form->letter, form->letter->font(), form->letter->text());

    // Word count: the titles of the chosen count, in the panel that shows them.
    form->N4Click();
    choose(panels()[0], "8");
    ASSERT_EQ(form->play_name->count(), 1);
    fits(form->play_name_panel, form->play_name->font(), form->play_name->item(0)->text());
    EXPECT_EQ(form->play_name_had->width(), form->play_name_panel->width());
  }
}

TEST_F(Lists, MissingListAndGroupFilesAreReportedWithTheirPath) {
  start();
  const std::string out = venue.outputFolder();
  for (const Panel& p : panels()) {
    SCOPED_TRACE(p.what);
    dialogs.shown.clear();
    form->list_level = 7;
    p.open(*form);
    EXPECT_EQ(messages(), QStringList{missingFileMessage(out + p.file)});
    EXPECT_FALSE(panel(p)->isHidden());
    EXPECT_EQ(list(p)->count(), 0);
    EXPECT_EQ(form->list_level, 7);
    p.key(*form, QChar(13));  // Enter on the empty panel does nothing
    EXPECT_EQ(messages().size(), 1);

    // With the list file present but the group file missing, the first level stays.
    writeList(p.file, p.names);
    p.key(*form, QChar(27));
    EXPECT_EQ(form->list_level, p.first);
    choose(p, p.shownNames.back());
    EXPECT_EQ(messages().back(), missingFileMessage(out + p.shownNames.back().toStdString() + ".txt"));
    EXPECT_EQ(form->list_level, p.first);
    EXPECT_EQ(items(list(p)), p.shownNames);

    // The list file gone on Esc: reported, the list stays as it was.
    std::filesystem::remove(out + p.file);
    p.key(*form, QChar(27));
    EXPECT_EQ(messages().back(), missingFileMessage(out + p.file));
    EXPECT_EQ(items(list(p)), p.shownNames);
    p.open(*form);
  }
}

TEST_F(Lists, NameThatIsNoFileNameIsAMissingGroupFile) {
  writeList(songlists::kSingerList, {"AC/DC", "..", ""});
  start();
  const Panel p = panels()[1];
  p.open(*form);
  const std::string out = venue.outputFolder();
  for (const char* name : {"AC/DC", ".."}) {
    choose(p, QString::fromUtf8(name));
    EXPECT_EQ(messages().back(), missingFileMessage(out + name + ".txt"));
    EXPECT_EQ(form->list_level, p.first);
  }
  // An empty line is an entry of its own; its group file is ".txt".
  EXPECT_EQ(list(p)->count(), 3);
  choose(p, "");
  EXPECT_EQ(messages().back(), missingFileMessage(out + ".txt"));
  writeList(".txt", {"无名", "晴天"});
  choose(p, "");
  EXPECT_EQ(form->list_level, p.second);
  choose(p, "无名");
  EXPECT_EQ(queueInFile(), (std::vector<QueueEntry>{{"1005", "无名", songs() + "1005.avi"}}));
  // A title of the group that does not belong to the chosen name.
  choose(p, "晴天");
  EXPECT_EQ(form->flash_text, QStringLiteral("当前歌曲名不存在"));
  EXPECT_TRUE(libraryIsWhole());
  EXPECT_EQ(form->list_level, p.second);
}

TEST_F(Lists, QuotesInTitlesAndNamesMatch) {
  writeList(songlists::kSingerList, {"歌手\"甲\""});
  writeList("歌手\"甲\".txt", {"他说\"你好\""});
  start();
  const Panel p = panels()[1];
  p.open(*form);
  choose(p, QStringLiteral("歌手\"甲\""));
  choose(p, QStringLiteral("他说\"你好\""));
  EXPECT_EQ(queueInFile(),
            (std::vector<QueueEntry>{{"1004", "他说\"你好\"", songs() + "1004.avi"}}));
}

TEST_F(Lists, TitlesNoLongerInTheLibraryOrWithoutAFile) {
  writeList(songlists::kLanguageList, {"国语"});
  writeList("国语.txt", {"晴天", "已删除"});
  start();
  std::filesystem::remove(songs() + "1001.avi");
  const Panel p = panels()[3];
  p.open(*form);
  choose(p, "国语");
  choose(p, "已删除");
  EXPECT_EQ(form->flash_text, QStringLiteral("当前歌曲名不存在"));
  choose(p, "晴天");
  EXPECT_EQ(form->flash_text, QStringLiteral("当前歌曲不存在"));
  EXPECT_TRUE(libraryIsWhole());
  EXPECT_EQ(form->list_level, 41);
  EXPECT_TRUE(queueInFile().empty());
}

TEST_F(Lists, WordCountWidthsFollowThePositionOfTheChoice) {
  std::vector<std::string> counts;
  for (int i = 1; i <= 17; ++i) counts.push_back(std::to_string(i));
  writeList(songlists::kWordCountList, counts);
  start();
  const Panel p = panels()[0];
  p.open(*form);
  struct Case { int position, panelWidth, listWidth; };
  const Case table[] = {{0, 190, 230},  {6, 190, 230},  {7, 220, 260}, {8, 250, 290},
                        {9, 280, 310},  {12, 370, 400}, {15, 460, 490}, {16, 190, 230}};
  for (const auto& c : table) {
    p.key(*form, QChar(27));
    list(p)->setCurrentRow(c.position);
    p.key(*form, QChar(13));  // the group file is missing: the widths are set all the same
    EXPECT_EQ(form->play_name_panel->width(), c.panelWidth) << c.position;
    EXPECT_EQ(form->play_name_had->width(), c.panelWidth) << c.position;
    EXPECT_EQ(form->play_name->width(), c.listWidth) << c.position;
  }
  // Opening again keeps the widths of the last choice.
  p.open(*form);
  p.open(*form);
  EXPECT_EQ(form->play_name_panel->width(), 190);
}

TEST_F(Lists, WordCountThatIsNoNumberIsReportedNotQueued) {
  writeList(songlists::kWordCountList, {"二"});
  writeList("二.txt", {"晴天"});
  start();
  const Panel p = panels()[0];
  p.open(*form);
  choose(p, "二");
  choose(p, "晴天");
  EXPECT_EQ(messages().size(), 1);
  EXPECT_TRUE(messages().front().contains(QStringLiteral("二")));
  EXPECT_TRUE(queueInFile().empty());
  EXPECT_EQ(form->list_level, 11);
}

TEST_F(Lists, LevelsOfAnotherPanelIgnoreEnterAndDoubleClick) {
  writeList(songlists::kSingerList, {"周杰伦"});
  start();
  const Panel p = panels()[1];
  p.open(*form);
  list(p)->setCurrentRow(0);
  form->list_level = 31;  // the category panel's level
  form->idle_counter = 5;
  p.key(*form, QChar(13));
  EXPECT_EQ(form->idle_counter, 0);  // every key here counts as activity
  form->idle_counter = 5;
  p.dblClick(*form);
  EXPECT_EQ(form->idle_counter, 5);  // a double-click does not
  EXPECT_EQ(form->list_level, 31);
  EXPECT_TRUE(messages().isEmpty());
}

TEST_F(Lists, KeysAndDoubleClicksThroughTheWindow) {
  writeList(songlists::kSingerList, {"周杰伦", "王菲"});
  writeList("周杰伦.txt", {"晴天", "稻香"});
  start();
  showWindow();
  form->idle_counter = 9;
  pressKey(Qt::Key_F4);
  EXPECT_FALSE(form->play_star_Panel->isHidden());
  EXPECT_EQ(QApplication::focusWidget(), form->play_star);
  pressKey(Qt::Key_Down);  // the list's own key selects the first entry
  ASSERT_NE(form->play_star->currentItem(), nullptr);
  EXPECT_EQ(form->play_star->currentItem()->text(), QStringLiteral("王菲"));
  EXPECT_TRUE(form->play_star->currentItem()->isSelected());
  pressKey(Qt::Key_Down);
  pressKey(Qt::Key_Return, QStringLiteral("\r"));
  EXPECT_EQ(form->list_level, 21);
  EXPECT_EQ(form->idle_counter, 0);

  // A double-click on a title queues it.
  QListWidget* l = form->play_star;
  ASSERT_EQ(items(l), (QStringList{"稻香", "晴天"}));
  const QPoint at = l->visualItemRect(l->item(1)).center();
  QTest::mouseClick(l->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseDClick(l->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(queueInFile(), (std::vector<QueueEntry>{{"1001", "晴天", songs() + "1001.avi"}}));
}

}  // namespace
}  // namespace ktv::requeststest
