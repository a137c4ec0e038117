// The song menu files, byte for byte, and the song menu dialog.
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/songlists/menus.h"
#include "common/songlists/songlists.h"
#include "common/store/store.h"
#include "common/text/text.h"
#include "librarian/dialogs/command_line.h"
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

// The menus and list files keep their names whatever the values are, a value never breaks a line,
// and a run is all or nothing. Each case starts from the four songs plus its own, with output/
// holding the files of an earlier run (`before`, if any).
TEST_F(Menus, ListFilesKeepTheirNamesAndLinesAndARunIsAllOrNothing) {
  const std::vector<Menu> all(std::begin(songlists::kAllMenus), std::end(songlists::kAllMenus));
  struct Case {
    const char* what;
    std::vector<SongRow> songs;
    std::vector<Menu> before;  // run first, with the case's songs
    std::vector<Menu> menus;   // the run under test
    bool fails;
    std::vector<std::string> withoutFile;
    std::map<std::string, std::vector<std::string>> clashes;  // file -> list files
    std::map<std::string, std::vector<std::string>> files;    // file -> lines (UTF-8)
  };
  const Case cases[] = {
      {"a singer and a category named as a menu and a list file",
       {{.song_n = 7, .s_name = "甲", .s_star = "代号点歌单", .ok_bak = "歌星名单"}},
       {},
       all,
       false,
       {"代号点歌单", "歌星名单"},
       {},
       {{"歌星名单.txt", {"JAY", "Jay", "代号点歌单", "刘德华", "张学友"}},
        {"代号点歌单.txt", {"代号点歌单", "", "", "1     吻别     WB", "2     朋友     PY",
                            "3     忘情水     WQS", "4     稻香     DX", "7     甲     J"}}}},
      {"a category 3 beside the word count 3",
       {{.song_n = 7, .s_name = "甲", .ok_bak = "3"}},
       {},
       all,
       false,
       {},
       {{"3.txt", {"字数.txt", "类别.txt"}}},
       {{"3.txt", {"甲"}}}},  // the category, written after the word counts
      {"a category 3 beside the word-count list on disk",
       {{.song_n = 7, .s_name = "甲", .ok_bak = "3"}},
       {Menu::ByWordCount},
       {Menu::ByCategory},
       false,
       {},
       {{"3.txt", {"字数.txt", "类别.txt"}}},
       {{"3.txt", {"甲"}}, {"字数.txt", {"1", "2", "3"}}}},
      {"an album that is no number stops the whole run",
       {{.song_n = 7, .s_name = "甲", .ok_num = "abc"}},
       {Menu::ByCode},
       all,
       true,
       {},
       {},
       {{"代号点歌单.txt", {"代号点歌单", "", "", "1     吻别     WB", "2     朋友     PY",
                            "3     忘情水     WQS", "4     稻香     DX", "7     甲     J"}}}},
      {"CR, LF, TAB and NUL are written as one space each",
       {{.song_n = 7, .s_name = "甲\t乙", .s_star = "歌\r\n星", .ok_bak = "类\n别",
         .first_line = std::string("J\0Y", 3), .s_lang = "语\t"}},
       {},
       all,
       false,
       {},
       {},
       {{"甲 乙.txt", {}},  // no such group: titles are not group values
        {"歌  星.txt", {"甲 乙"}},
        {"类 别.txt", {"甲 乙"}},
        {"语 .txt", {"甲 乙"}},
        {"代号点歌单.txt", {"代号点歌单", "", "", "1     吻别     WB", "2     朋友     PY",
                            "3     忘情水     WQS", "4     稻香     DX", "7     甲 乙     J Y"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    execSql(lib(), "DELETE FROM song_lib WHERE song_n > 4");
    for (const std::string& name : namesIn(out())) fs::remove_all(out() + name);
    venue.addSongs(c.songs);
    songs().close();
    songs().open();
    if (!c.before.empty()) {
      songlists::MenuReport ignored;
      songlists::writeMenus(songs(), out(), c.before, ignored);
    }
    std::map<std::string, std::string> filesBefore;
    for (const std::string& name : namesIn(out())) filesBefore[name] = file(name);

    songlists::MenuReport report;
    if (c.fails) {
      EXPECT_THROW(songlists::writeMenus(songs(), out(), c.menus, report), songlists::MenuError);
      // Nothing replaced, nothing added, no temporary file left.
      std::map<std::string, std::string> filesAfter;
      for (const std::string& name : namesIn(out())) filesAfter[name] = file(name);
      EXPECT_EQ(filesAfter, filesBefore);
    } else {
      songlists::writeMenus(songs(), out(), c.menus, report);
      EXPECT_EQ(report.valuesWithoutFile, c.withoutFile);
      std::map<std::string, std::vector<std::string>> clashes;
      for (const auto& clash : report.clashes) clashes[clash.file] = clash.listFiles;
      EXPECT_EQ(clashes, c.clashes);
      // The run's message names every value without a file and every shared file.
      const std::string notes = songlists::reportNotes(report);
      for (const std::string& v : c.withoutFile) EXPECT_NE(notes.find(v), std::string::npos) << notes;
      for (const auto& [f, lists] : c.clashes) {
        EXPECT_NE(notes.find(f), std::string::npos) << notes;
        for (const std::string& l : lists) EXPECT_NE(notes.find(l), std::string::npos) << notes;
      }
    }
    for (const auto& [name, lines] : c.files) {
      if (name == "甲 乙.txt") {
        EXPECT_FALSE(fs::exists(out() + name));
        continue;
      }
      EXPECT_EQ(file(name), gbkLines(lines)) << name;
    }
    // Every line of every file is one line: no CR but before LF, no TAB, no NUL.
    for (const std::string& name : namesIn(out())) {
      EXPECT_FALSE(name.starts_with(".ktv-")) << name;
      const std::string bytes = file(name);
      EXPECT_EQ(bytes.find('\t'), std::string::npos) << name;
      EXPECT_EQ(bytes.find('\0'), std::string::npos) << name;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
          EXPECT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == '\n') << name;
        } else if (bytes[i] == '\n') {
          EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << name;
        }
      }
    }
    // The five menus still hold their own titles.
    if (!c.fails)
      for (Menu m : c.menus) {
        const auto lines = songlists::readLines(out() + songlists::menuFileName(m));
        ASSERT_TRUE(lines);
        EXPECT_EQ((*lines)[0] + ".txt", songlists::menuFileName(m));
      }
  }

  // The import drops CR, LF and TAB from the names it takes from files and folders.
  const std::string tree = tmp.file("树/");
  for (const char* f : {"流\t行/歌\n手/忘情\t水.mpg", "流\t行/歌\n手/吻\r别.mpg"}) {
    fs::create_directories(fs::path(tree + f).parent_path());
    std::ofstream(tree + f) << "x";
  }
  execSql(lib(), "DELETE FROM song_lib");
  std::ostringstream cout, cerr;
  ASSERT_EQ(librarian::run_command_line({"import", tree}, start(), cout, cerr), 0) << cerr.str();
  songs().close();
  songs().open();
  std::vector<std::string> names;
  for (int i = 0; i < songs().recordCount(); ++i, songs().next())
    names.push_back(songs().asString("s_name") + "|" + songs().asString("s_star") + "|" +
                    songs().asString("ok_bak"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"吻别|歌手|流行", "忘情水|歌手|流行"}));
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
  EXPECT_EQ(calls.size(), 2u);  // one frame for the five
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
