// The initials fill tool on a real venue: the run, its question and its refusals, a failed run,
// the library chooser, and the stage reading the library while a run writes.
#include <QTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/store/store.h"
#include "common/text/text.h"
#include "stage/dm.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"
#include "tests/tools/tools_fixture.h"
#include "tools/initials/form1.h"

namespace ktv::toolstest {
namespace {

using initials::TForm1;

class InitialsTest : public ToolsTest {
 protected:
  // Songs whose stored initials are all wrong.
  void addSongs() {
    for (auto [code, title] : std::vector<std::pair<int, std::string>>{
             {1, "我的未来"}, {2, "月亮代表我的心"}, {3, "Love你"}, {4, ""}, {5, "忘情水"}})
      venue.addSong({.song_n = code, .s_name = title, .first_line = "WRONG"});
  }
  std::vector<SongInitials> expected() const {
    std::vector<SongInitials> out;
    for (const SongInitials& s : initialsInFile(venue.songLibPath()))
      out.push_back({s.song_n, s.s_name, text::first_line_of(s.s_name)});
    return out;
  }
  QString gridText(TForm1& form, int row, int column) {
    auto* model = form.DBGrid1->editModel();
    return model->data(model->index(row, column), Qt::DisplayRole).toString();
  }
};

TEST_F(InitialsTest, TheRunRewritesEveryRecordFromItsTitleAndARepeatGivesTheSame) {
  addSongs();
  TForm1 form(venue.folder(), dialogs);
  form.show();
  // The default library opens when the window first becomes active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  ASSERT_TRUE(test::waitUntil([&] { return form.ADOTable1 != nullptr; }));
  EXPECT_EQ(form.libraryPath(), venue.songLibPath());
  EXPECT_EQ(form.windowTitle(), QString::fromUtf8("自动添加歌名首字母"));
  EXPECT_EQ(form.size(), QSize(800, 600));
  // Every column of the song record, titled by its name.
  auto* model = form.DBGrid1->editModel();
  ASSERT_EQ(model->columnCount(), 13);
  EXPECT_EQ(model->headerData(8, Qt::Horizontal, Qt::DisplayRole).toString(), "first_line");
  ASSERT_TRUE(test::waitUntil([&] { return model->rowCount() == 5; }));

  form.ADOTable1->setRecNo(3);  // a run started in the middle still covers every record
  dialogs.yesNoAnswers = {true, true};
  form.Button1Click();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].caption, "确认");
  EXPECT_EQ(dialogs.shown[0].text,
            QString::fromUtf8("该操作将会给数据库的First_line字段自动填入歌名的汉字的首字母,是否要继续?"));
  const auto after = initialsInFile(venue.songLibPath());
  EXPECT_EQ(after, expected());
  EXPECT_EQ(after[0].first_line, "WDWL");  // four characters, four capitals
  EXPECT_EQ(after[1].first_line, "YLDBWDX");
  EXPECT_EQ(after[3].first_line, "");      // an empty title gives empty initials
  // The grid shows the new values.
  ASSERT_TRUE(test::waitUntil([&] { return gridText(form, 1, 8) == "YLDBWDX"; }));

  form.Button1Click();
  EXPECT_EQ(initialsInFile(venue.songLibPath()), after);
  EXPECT_EQ(dialogKinds(), (std::vector<std::string>{"yesno", "yesno"}));
}

TEST_F(InitialsTest, NoAnswerNoLibraryAndAnEmptyLibraryWriteNothing) {
  addSongs();
  const auto before = initialsInFile(venue.songLibPath());
  {
    TForm1 form(venue.folder(), dialogs);
    form.FormActivate();
    dialogs.yesNoAnswers = {false};
    form.Button1Click();
    EXPECT_EQ(initialsInFile(venue.songLibPath()), before);
    EXPECT_EQ(dialogKinds(), std::vector<std::string>{"yesno"});
  }
  {
    // No library below this start folder: the table stays closed, the run is refused.
    dialogs.shown.clear();
    TForm1 form(tmp.path() + "elsewhere/", dialogs);
    form.FormActivate();
    EXPECT_EQ(form.ADOTable1, nullptr);
    EXPECT_TRUE(dialogs.shown.empty());
    dialogs.yesNoAnswers = {true};
    form.Button1Click();
    EXPECT_EQ(dialogKinds(), (std::vector<std::string>{"yesno", "error"}));
  }
  {
    dialogs.shown.clear();
    test::VenueBuilder empty(tmp.path() + "empty/");
    TForm1 form(empty.folder(), dialogs);
    form.FormActivate();
    ASSERT_NE(form.ADOTable1, nullptr);
    dialogs.yesNoAnswers = {true};
    form.Button1Click();
    EXPECT_EQ(dialogKinds(), std::vector<std::string>{"yesno"});
    EXPECT_TRUE(initialsInFile(empty.songLibPath()).empty());
  }
}

TEST_F(InitialsTest, AFileThatIsNoSongLibraryIsRefusedAndLeftAsItWas) {
  namespace fs = std::filesystem;
  addSongs();
  const std::string text = venue.writeFile("notes.db", 0);
  { std::ofstream(text) << "not a database"; }
  const std::string empty = venue.writeFile("empty.db", 0);
  const std::string noTable = tmp.path() + "settings.db";
  execSql(noTable, "CREATE TABLE save_path (ID INTEGER PRIMARY KEY, d_path TEXT);");
  const std::string fewColumns = tmp.path() + "few.db";
  execSql(fewColumns, "CREATE TABLE song_lib (song_n INTEGER, s_name TEXT);");

  TForm1 form(venue.folder(), dialogs);
  form.FormActivate();
  ASSERT_NE(form.ADOTable1, nullptr);
  for (const std::string& file : {text, empty, noTable, fewColumns}) {
    SCOPED_TRACE(file);
    const std::string bytes = test::readFile(file);
    dialogs.shown.clear();
    dialogs.files = {QString::fromStdString(file)};
    form.Button2Click();
    EXPECT_EQ(dialogKinds(), (std::vector<std::string>{"open", "error"}));
    EXPECT_EQ(form.ADOTable1, nullptr);  // the table stays closed
    EXPECT_EQ(form.DBGrid1->editModel()->rowCount(), 0);
    EXPECT_EQ(test::readFile(file), bytes);
    EXPECT_FALSE(fs::exists(file + "-wal"));
  }
  // The chooser offers library files; a cancelled chooser changes nothing; a library opens.
  EXPECT_TRUE(dialogs.lastFilters.join("|").contains("*.db"));
  dialogs.files = {std::nullopt};
  form.Button2Click();
  EXPECT_EQ(form.ADOTable1, nullptr);
  test::VenueBuilder other(tmp.path() + "other/");
  other.addSong({.song_n = 9, .s_name = "好"});
  other.close();
  dialogs.files = {QString::fromStdString(other.songLibPath())};
  form.Button2Click();
  ASSERT_NE(form.ADOTable1, nullptr);
  EXPECT_EQ(form.libraryPath(), other.songLibPath());
  dialogs.yesNoAnswers = {true};
  form.Button1Click();
  EXPECT_EQ(initialsInFile(other.songLibPath())[0].first_line, "H");
  // The default library was not touched by a run on the chosen one.
  EXPECT_EQ(initialsInFile(venue.songLibPath())[0].first_line, "WRONG");
}

TEST_F(InitialsTest, ARunThatFailsOnARecordWritesNothingAndShowsTheError) {
  addSongs();
  venue.close();
  execSql(venue.songLibPath(),
          "CREATE TRIGGER refuse BEFORE UPDATE ON song_lib WHEN NEW.song_n = 4 "
          "BEGIN SELECT RAISE(ABORT, 'record 4 refused'); END;");
  const auto before = initialsInFile(venue.songLibPath());
  TForm1 form(venue.folder(), dialogs);
  form.FormActivate();
  dialogs.yesNoAnswers = {true};
  form.Button1Click();
  EXPECT_EQ(dialogKinds(), (std::vector<std::string>{"yesno", "error"}));
  EXPECT_TRUE(dialogs.shown.back().text.contains("record 4 refused"))
      << dialogs.shown.back().text.toStdString();
  EXPECT_EQ(initialsInFile(venue.songLibPath()), before);  // records before it kept nothing
  // The table is open on what the file holds.
  ASSERT_NE(form.ADOTable1, nullptr);
  ASSERT_TRUE(form.ADOTable1->active());
  form.ADOTable1->first();
  EXPECT_EQ(form.ADOTable1->asString("first_line"), "WRONG");
  EXPECT_FALSE(form.ADOTable1->editing());
}

TEST_F(InitialsTest, TheStageReadsTheLibraryWhileARunWritesIt) {
  std::vector<test::SongRow> songs;
  for (int i = 0; i < 3000; ++i)
    songs.push_back({.song_n = 1000 + i, .s_name = i == 0 ? "我的未来" : "歌曲" + std::to_string(i),
                     .first_line = "OLD"});
  venue.addSongs(songs);
  stage::Tdm dm(venue.folder());  // the stage holds both databases open meanwhile

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::string readError;
  std::thread reader([&] {
    try {
      store::Dataset ds(store::Connection::open(venue.songLibPath()));
      do {
        ds.setQuery(store::queries::songByCode(1000));
        ds.open();
        if (ds.recordCount() != 1) throw std::runtime_error("song 1000 missing");
        ds.close();
        ++reads;
      } while (!done);
    } catch (const std::exception& e) {
      readError = e.what();
    }
  });
  TForm1 form(venue.folder(), dialogs);
  form.FormActivate();
  dialogs.yesNoAnswers = {true};
  form.Button1Click();
  done = true;
  reader.join();
  EXPECT_EQ(readError, "");
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(dialogKinds(), std::vector<std::string>{"yesno"});
  // The stage's next lookup finds the song by its new initials.
  dm.ADOQuery_song_lib->setQuery(store::queries::songByInitials("wdwl"));
  dm.ADOQuery_song_lib->open();
  ASSERT_EQ(dm.ADOQuery_song_lib->recordCount(), 1);
  EXPECT_EQ(dm.ADOQuery_song_lib->asInt("song_n"), 1000);
}

}  // namespace
}  // namespace ktv::toolstest
