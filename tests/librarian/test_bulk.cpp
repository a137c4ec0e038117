// The bulk edits and clearing the library: each all-or-nothing, with the stage holding the
// databases open.
#include <sqlite3.h>

#include <QTest>

#include <filesystem>

#include "tests/librarian/librarian_fixture.h"

namespace ktv::test {
namespace {

using Songs = std::vector<std::int64_t>;

// The stage's hold on the library: a connection with a read transaction open.
struct StageHold {
  explicit StageHold(const std::string& path) : conn(store::Connection::open(path)) {
    EXPECT_EQ(sqlite3_exec(conn->handle(), "BEGIN; SELECT count(*) FROM song_lib;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
  ~StageHold() { sqlite3_exec(conn->handle(), "COMMIT;", nullptr, nullptr, nullptr); }
  std::shared_ptr<store::Connection> conn;
};

TEST_F(LibrarianTest, RenumberingFromTheCurrentRecordToTheLast) {
  addNumbered(10);
  auto& w = window();
  StageHold stage(venue.songLibPath());
  lib().setRecNo(3);
  dialogs.texts = {QString("007")};
  w.N3->trigger();
  EXPECT_EQ(dialogs.shown[0].caption, "输入歌曲代号");
  EXPECT_EQ(dialogs.shown[0].text, "小于6位数");
  EXPECT_EQ(dialogs.messages(), QStringList{"修改成功！"});
  EXPECT_EQ(stored("song_n"), (std::vector<std::string>{"1", "2", "7", "8", "9", "10", "11", "12", "13", "14"}));
  EXPECT_EQ(w.last_song_n, 10);  // unchanged
  EXPECT_FALSE(w.dir_->isVisible());
  EXPECT_EQ(w.DBGrid1->dataSource(), &dm->DataSource_song_lib);  // reattached
  EXPECT_EQ(w.DBGrid1->model()->rowCount(), 10);

  // On the last record: that one record.
  lib().last();
  dialogs.texts = {QString("80001")};
  w.N3Click();
  EXPECT_EQ(stored("song_n").back(), "80001");
  // Empty answer and cancel: nothing.
  dialogs.texts = {QString(""), std::nullopt};
  w.N3Click();
  w.N3Click();
  EXPECT_EQ(dialogs.messages().size(), 2);
}

TEST_F(LibrarianTest, StorageAndAlbumEditsWriteTheLastRecordToo) {
  addNumbered(4);
  auto& w = window();
  lib().setRecNo(2);
  dialogs.texts = {QString("5")};
  w.N5Click();
  EXPECT_EQ(stored("dest_d"), (std::vector<std::string>{"1", "5", "5", "5"}));
  lib().last();
  dialogs.texts = {QString("电影")};
  w.N6Click();
  EXPECT_EQ(stored("ok_num"), (std::vector<std::string>{"0", "0", "0", "电影"}));
  EXPECT_EQ(dialogs.shown[0].caption, "输入目标盘号");
  EXPECT_EQ(dialogs.messages(), (QStringList{"修改成功！", "修改成功！"}));
}

TEST_F(LibrarianTest, BulkEditsFollowTheSortAndSearchInForce) {
  venue.addSongs({{.song_n = 3}, {.song_n = 1}, {.song_n = 2}});
  auto& w = window();
  w.DBGrid1->selectColumn(0);
  w.N4Click();
  lib().setRecNo(2);  // code 2 in sorted order
  dialogs.texts = {QString("8")};
  w.N5Click();
  EXPECT_EQ(stored("dest_d"), (std::vector<std::string>{"8", "1", "8"}));
}

TEST_F(LibrarianTest, AFailedBulkEditLeavesTheLibraryAsItWasAndGivesTheWindowBack) {
  addNumbered(5);
  auto& w = window();
  lib().setRecNo(2);
  dialogs.texts = {QString("12x")};
  w.N3Click();
  EXPECT_EQ(dialogs.shown.back().kind, "error");
  EXPECT_EQ(stored("song_n"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_FALSE(w.dir_->isVisible());
  EXPECT_FALSE(w.suiprogressbar1->isVisible());
  EXPECT_EQ(w.suiDBNavigator1->dataSource(), &dm->DataSource_song_lib);
  EXPECT_EQ(w.DBGrid1->model()->rowCount(), 5);

  // A number too large for a whole number, part-way: nothing of the run stays.
  lib().setRecNo(1);
  dialogs.texts = {QString("9223372036854775806")};
  w.N3Click();
  EXPECT_EQ(stored("song_n"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST_F(LibrarianTest, ABulkEditOverARowChangedElsewhereWritesNothing) {
  addNumbered(4);
  auto& w = window();
  {
    store::Dataset other(store::Connection::open(venue.songLibPath()));
    other.setQuery(store::queries::allSongs());
    other.open();
    other.last();
    other.edit();
    other.setString("ok_num", "9");
    other.post();
  }
  dialogs.texts = {QString("100")};
  w.N3Click();
  EXPECT_EQ(dialogs.shown.back().kind, "error");
  EXPECT_EQ(stored("song_n"), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(stored("ok_num").back(), "9");
  EXPECT_FALSE(w.dir_->isVisible());
}

TEST_F(LibrarianTest, ClearingAsksTwiceAndKeepsASafetyCopy) {
  venue.addSongs({{.song_n = 2}, {.song_n = 1}, {.song_n = 3}});
  auto& w = window();
  w.DBGrid1->selectColumn(0);
  w.N4Click();
  // No: every row stays, but the grid lists all songs in their natural order.
  dialogs.yesNoAnswers = {false};
  w.new_->click();
  EXPECT_EQ(codes(), (Songs{2, 1, 3}));
  EXPECT_EQ(dialogs.shown.back().text, "该操作净当前歌曲库清空，是否继续？");

  StageHold stage(venue.songLibPath());
  const std::string bak = store::songLibBackupPath(dir.path());
  dialogs.shown.clear();
  dialogs.yesNoAnswers = {true, true};
  w.N2->trigger();
  EXPECT_EQ(dialogs.messages(), QStringList{"当前歌曲库数据备份为sysdata/song_hm.bak"});
  EXPECT_TRUE(stored("song_n").empty());
  EXPECT_EQ(w.DBGrid1->model()->rowCount(), 0);
  EXPECT_FALSE(w.dir_->isVisible());
  EXPECT_EQ(w.last_song_n, 3);  // kept
  // The copy is a whole library with the old rows.
  {
    store::Dataset copy(store::Connection::open(bak));
    copy.setQuery(store::queries::allSongs());
    copy.open();
    EXPECT_EQ(copy.recordCount(), 3);
  }
  // The next new record's code follows the library as it is now: empty, so code 1.
  w.suiDBNavigator1->press(dataui::Navigator::Button::Insert);
  EXPECT_EQ(stored("song_n"), (std::vector<std::string>{"1"}));

  // An empty library: both questions, nothing deleted; without a copy no message.
  dialogs.shown.clear();
  dialogs.yesNoAnswers = {true, false};
  w.new_Click();
  EXPECT_EQ(dialogs.shown.size(), 2u);
  EXPECT_TRUE(stored("song_n").empty());
}

TEST_F(LibrarianTest, AFailedSafetyCopyDeletesNothing) {
  addNumbered(3);
  auto& w = window();
  std::filesystem::create_directories(store::songLibBackupPath(dir.path()) + "/x");  // not a file
  dialogs.yesNoAnswers = {true, true};
  w.new_Click();
  EXPECT_EQ(dialogs.messages(), QStringList{"歌曲库数据备份失败"});
  EXPECT_EQ(stored("song_n").size(), 3u);
}

}  // namespace
}  // namespace ktv::test
