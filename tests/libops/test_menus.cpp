// The song menu files, byte for byte, and the song menu dialog.
#include <QProgressBar>
#include <QPushButton>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/songlists/menus.h"
#include "common/songlists/songlists.h"
#include "common/store/store.h"
#include "common/text/text.h"
#include "librarian/dialogs/tsave_s_form.h"
#include "tests/libops/libops_fixture.h"
#include "tests/support/files.h"
#include "tests/support/scripted_dialogs.h"

namespace ktv::test {
namespace {

namespace fs = std::filesystem;
using songlists::Menu;

// The expected content of a file: lines given in UTF-8, each ended by CR LF, in GBK.
std::string gbkLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += text::toGbk(l) + "\r\n";
  return out;
}

class Menus : public LibopsTest {
 protected:
  // Four songs, in table order: two singers whose names differ only in letter case, a song on
  // an album (ok_num 1), two languages, two categories.
  void SetUp() override {
    venue.addSongs({
        {.song_n = 3, .s_name = "忘情水", .s_star = "刘德华", .ok_bak = "流行", .s_lang = "国语"},
        {.song_n = 1, .s_name = "吻别", .s_star = "张学友", .ok_bak = "经典", .s_lang = "国语"},
        {.song_n = 2, .s_name = "朋友", .s_star = "JAY", .ok_num = "1", .ok_bak = "流行", .s_lang = "粤语"},
        {.song_n = 4, .s_name = "稻香", .s_star = "Jay", .ok_bak = "流行", .s_lang = "国语"},
    });
  }
  std::string out() const { return venue.outputFolder(); }
  std::string file(const std::string& name) const { return readFile(out() + name); }
  songlists::MenuReport run(Menu menu) {
    songlists::MenuReport report;
    songlists::writeMenu(songs(), out(), menu, report);
    return report;
  }
};

const char* kA = "3     忘情水     刘德华     WQS     流行";
const char* kB = "1     吻别     张学友     WB     经典";
const char* kC = "2     朋友     JAY     PY     流行";
const char* kD = "4     稻香     Jay     DX     流行";

TEST_F(Menus, ByCodeListsEverySongInCodeOrder) {
  run(Menu::ByCode);
  EXPECT_EQ(file("代号点歌单.txt"), gbkLines({"代号点歌单", "", "", "1     吻别     WB",
                                            "2     朋友     PY", "3     忘情水     WQS",
                                            "4     稻香     DX"}));
  // The window's query is left sorted by code, on its last row.
  EXPECT_EQ(songs().asInt("song_n"), 4);
}

TEST_F(Menus, ByWordCountNumericWithAlbumSongsOnlyInTheGroupFiles) {
  venue.addSong({.song_n = 5, .s_name = "月亮代表我的心一二三", .s_star = "邓丽君"});  // 10 words
  run(Menu::ByWordCount);
  EXPECT_EQ(file("字数.txt"), gbkLines({"2", "3", "10"}));
  EXPECT_EQ(file("字数点歌单.txt"),
            gbkLines({"字数点歌单", "", "", "2", kB, kD, "3", kA, "10",
                      "5     月亮代表我的心一二三     邓丽君     YLDBWDXYES     大众歌曲"}));
  EXPECT_EQ(file("2.txt"), gbkLines({"吻别", "朋友", "稻香"}));
  EXPECT_EQ(file("3.txt"), gbkLines({"忘情水"}));
  EXPECT_EQ(file("10.txt"), gbkLines({"月亮代表我的心一二三"}));
}

// "JAY" and "Jay" are two groups with two files; nothing is walked into another group.
TEST_F(Menus, BySingerGroupsByExactValueInTheSystemsOrder) {
  run(Menu::BySinger);
  EXPECT_EQ(file("歌星名单.txt"), gbkLines({"JAY", "Jay", "刘德华", "张学友"}));
  EXPECT_EQ(file("歌星点歌单.txt"),
            gbkLines({"歌星点歌单", "", "", "JAY", "Jay", kD, "刘德华", kA, "张学友", kB}));
  EXPECT_EQ(file("JAY.txt"), gbkLines({"朋友"}));
  EXPECT_EQ(file("Jay.txt"), gbkLines({"稻香"}));
  EXPECT_EQ(file("刘德华.txt"), gbkLines({"忘情水"}));
  EXPECT_EQ(file("张学友.txt"), gbkLines({"吻别"}));
}

TEST_F(Menus, ByLanguageAndByCategory) {
  run(Menu::ByLanguage);
  EXPECT_EQ(file("语种.txt"), gbkLines({"国语", "粤语"}));
  EXPECT_EQ(file("语种点歌单.txt"), gbkLines({"语种点歌单", "", "", "国语", kB, kA, kD, "粤语"}));
  EXPECT_EQ(file("粤语.txt"), gbkLines({"朋友"}));
  run(Menu::ByCategory);  // the category menu lists every song
  EXPECT_EQ(file("类别.txt"), gbkLines({"经典", "流行"}));
  EXPECT_EQ(file("类别点歌单.txt"), gbkLines({"类别点歌单", "", "", "经典", kB, "流行", kC, kA, kD}));
  EXPECT_EQ(file("流行.txt"), gbkLines({"朋友", "忘情水", "稻香"}));  // in code order
}

// Every line of a list file leads a reader to its group file, also for a value that GBK cannot
// hold; a value that cannot name a file inside output/ gets none and is reported.
TEST_F(Menus, GroupFilesAreNamedAsReadersReadTheListAndStayInsideOutput) {
  venue.addSongs({{.song_n = 6, .s_name = "Back in Black", .s_star = "AC/DC"},
                  {.song_n = 7, .s_name = "x", .s_star = "../evil"},
                  {.song_n = 8, .s_name = "y", .s_star = "Ｊ♫"},
                  {.song_n = 9, .s_name = "z", .s_star = ""}});
  const auto report = run(Menu::BySinger);
  EXPECT_EQ(report.valuesWithoutFile, (std::vector<std::string>{"../evil", "AC/DC"}));
  const auto lines = songlists::readLines(out() + songlists::kSingerList);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 8u);
  for (const std::string& v : *lines) {
    if (v == "AC/DC" || v == "../evil") continue;
    const auto path = songlists::groupFilePath(out(), v);
    ASSERT_TRUE(path) << v;
    EXPECT_TRUE(songlists::readLines(*path)) << v;
  }
  EXPECT_EQ(file(".txt"), gbkLines({"z"}));  // the empty value
  EXPECT_FALSE(fs::exists(tmp.file("evil.txt")));
  EXPECT_FALSE(fs::exists(out() + "AC"));
  // No temporary file is left.
  for (const std::string& name : namesIn(out())) EXPECT_FALSE(name.starts_with(".ktv-")) << name;
}

TEST_F(Menus, AnEmptyLibraryGivesTitleOnlyMenusAndEmptyLists) {
  execSql(lib(), "DELETE FROM song_lib");
  songlists::MenuReport report;
  for (Menu m : songlists::kAllMenus) songlists::writeMenu(songs(), out(), m, report);
  EXPECT_EQ(file("类别点歌单.txt"), gbkLines({"类别点歌单", "", ""}));
  EXPECT_EQ(file("歌星名单.txt"), "");
  EXPECT_EQ(report.groupFiles, 0);
  EXPECT_EQ(namesIn(out()).size(), 9u);
}

// A run that cannot be done writes nothing of its menu; the files of an earlier run stay whole.
TEST_F(Menus, AFailedRunLeavesTheOldFilesWhole) {
  run(Menu::BySinger);
  const std::string before = file("歌星名单.txt");
  // A song added later whose group file cannot be replaced (a folder stands in its place).
  venue.addSong({.song_n = 9, .s_name = "新歌", .s_star = "王菲"});
  fs::create_directory(out() + "王菲.txt");
  songs().close();
  songs().open();
  EXPECT_ANY_THROW(run(Menu::BySinger));
  EXPECT_EQ(file("歌星名单.txt"), before);

  // An album that is not a number stops the run before anything is written.
  execSql(lib(), "UPDATE song_lib SET ok_num = 'abc' WHERE song_n = 1");
  songs().close();
  songs().open();
  try {
    run(Menu::ByLanguage);
    FAIL() << "written";
  } catch (const songlists::MenuError& e) {
    EXPECT_NE(std::string(e.what()).find("abc"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(out() + "语种.txt"));

  fs::remove_all(out());
  EXPECT_THROW(run(Menu::ByCode), songlists::MenuError);
  EXPECT_FALSE(fs::exists(out()));
}

// The menus cover the songs the window lists: a search in force narrows them.
TEST_F(Menus, TheWindowsSearchNarrowsEveryFile) {
  songs().close();
  songs().setQuery(store::queries::singerPrefix("jay"));
  songs().open();
  run(Menu::ByCategory);
  EXPECT_EQ(file("类别点歌单.txt"), gbkLines({"类别点歌单", "", "", "流行", kC, kD}));
}

class MenuDialog : public Menus {
 protected:
  MenuDialog() {
    hooks.detachBrowser = [this] { calls.push_back("detach"); };
    hooks.reattachBrowser = [this] { calls.push_back("reattach"); };
  }
  ScriptedDialogs dialogs;
  std::vector<std::string> calls;
  librarian::BrowserHooks hooks;
};

TEST_F(MenuDialog, AllFiveRunInTurnEachInTheFrame) {
  librarian::Tsave_s_form dlg(start(), songs(), dialogs, hooks);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("生成点歌菜单文件"));
  const std::pair<const char*, const char*> buttons[] = {
      {"suiButton1", "按代号点歌单"}, {"suiButton6", "按字数点歌单"}, {"suiButton2", "按歌星点歌单"},
      {"suiButton3", "按语种点歌单"}, {"suiButton4", "按类别点歌单"}, {"suiButton5", "依次生成以上五种"}};
  for (const auto& [name, caption] : buttons)
    EXPECT_EQ(dlg.findChild<QPushButton*>(name)->text(), QString::fromUtf8(caption)) << name;
  EXPECT_TRUE(dlg.suiProgressBar1->isHidden());

  dlg.suiButton5->click();
  for (const char* f : {"代号点歌单.txt", "字数点歌单.txt", "歌星点歌单.txt", "语种点歌单.txt",
                        "类别点歌单.txt", "字数.txt", "歌星名单.txt", "语种.txt", "类别.txt"})
    EXPECT_TRUE(fs::exists(out() + f)) << f;
  EXPECT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls.front(), "detach");
  EXPECT_EQ(calls.back(), "reattach");
  EXPECT_TRUE(dlg.suiProgressBar1->isHidden());
  EXPECT_EQ(dlg.suiProgressBar1->maximum(), 4);
  EXPECT_TRUE(dialogs.messages().isEmpty());
  // The query is left sorted by category, the last run's column.
  EXPECT_EQ(songs().asString("ok_bak"), "流行");
}

TEST_F(MenuDialog, ErrorsAndUnnamedValuesAreShown) {
  venue.addSong({.song_n = 6, .s_name = "Back in Black", .s_star = "AC/DC"});
  songs().close();
  songs().open();
  librarian::Tsave_s_form dlg(start(), songs(), dialogs, hooks);
  dlg.suiButton2->click();
  ASSERT_EQ(dialogs.messages().size(), 1);
  EXPECT_TRUE(dialogs.messages()[0].contains(QStringLiteral("AC/DC")));

  fs::remove_all(out());
  dlg.suiButton5->click();  // stops at the first run
  EXPECT_EQ(dialogs.messages().size(), 2);
  EXPECT_EQ(dialogs.shown.back().kind, QStringLiteral("error"));
  EXPECT_EQ(calls.back(), "reattach");
}

}  // namespace
}  // namespace ktv::test
