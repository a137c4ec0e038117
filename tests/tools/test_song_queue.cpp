// The request queue viewer on a real venue: its window, deleting with the question, editing and
// inserting in place, refresh, a manager it cannot open, and the stage writing the same queue.
#include <QTest>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "common/store/store.h"
#include "stage/dm.h"
#include "tests/support/wait.h"
#include "tests/tools/tools_fixture.h"
#include "tools/song_queue/form1.h"

namespace ktv::toolstest {
namespace {

using dataui::Navigator;
using song_queue::TForm1;

class SongQueueTest : public ToolsTest {
 protected:
  void SetUp() override {
    venue.addQueue("1001", "第一首", "/songs/1.mpg");
    venue.addQueue("1002", "第二首", "/songs/2.mpg");
    venue.addQueue("1003", "第三首", "/songs/3.mpg");
  }
  static QString cell(TForm1& form, int row, int column) {
    auto* m = form.DBGrid1->editModel();
    return m->data(m->index(row, column), Qt::DisplayRole).toString();
  }
  static bool setCell(TForm1& form, int row, int column, const QString& value) {
    auto* m = form.DBGrid1->editModel();
    return m->setData(m->index(row, column), value, Qt::EditRole);
  }
  static int rows(TForm1& form) {
    form.DBGrid1->editModel()->resync();
    return form.DBGrid1->editModel()->rowCount();
  }
};

TEST_F(SongQueueTest, TheWindowShowsTheQueueInFourColumns) {
  TForm1 form(venue.folder(), dialogs);
  form.show();
  EXPECT_EQ(form.windowTitle(), QString::fromUtf8("点歌记录操作"));
  EXPECT_EQ(form.size(), QSize(688, 446));
  EXPECT_EQ(form.minimumSize(), form.maximumSize());  // a fixed frame
  auto* m = form.DBGrid1->editModel();
  ASSERT_EQ(m->columnCount(), 4);
  const QStringList titles{"ID", "歌曲代号", "歌曲名称", "歌曲存盘位置"};
  for (int c = 0; c < 4; ++c) EXPECT_EQ(m->headerData(c, Qt::Horizontal, Qt::DisplayRole), titles[c]);
  // Widths of 13, 20, 36 and 60 characters.
  const int w[] = {form.DBGrid1->columnWidth(0), form.DBGrid1->columnWidth(1),
                   form.DBGrid1->columnWidth(2), form.DBGrid1->columnWidth(3)};
  EXPECT_LT(w[0], w[1]);
  EXPECT_LT(w[1], w[2]);
  EXPECT_LT(w[2], w[3]);
  EXPECT_NEAR(double(w[3]) / w[1], 3.0, 0.2);
  // The ID is the engine's: not editable. The others are.
  EXPECT_FALSE(m->flags(m->index(0, 0)) & Qt::ItemIsEditable);
  EXPECT_TRUE(m->flags(m->index(0, 2)) & Qt::ItemIsEditable);
  EXPECT_EQ(m->rowCount(), 3);
  EXPECT_EQ(cell(form, 1, 2), "第二首");
  // All ten navigator buttons, along the top.
  for (auto b : {Navigator::Button::First, Navigator::Button::Prior, Navigator::Button::Next,
                 Navigator::Button::Last, Navigator::Button::Insert, Navigator::Button::Delete,
                 Navigator::Button::Edit, Navigator::Button::Post, Navigator::Button::Cancel,
                 Navigator::Button::Refresh})
    EXPECT_NE(form.DBNavigator1->button(b), nullptr);
  EXPECT_LT(form.DBNavigator1->geometry().bottom(), form.DBGrid1->geometry().top() + 1);

  // An empty queue shows an empty grid.
  test::VenueBuilder empty(tmp.path() + "empty/");
  TForm1 emptyForm(empty.folder(), dialogs);
  EXPECT_EQ(emptyForm.DBGrid1->editModel()->rowCount(), 0);
}

TEST_F(SongQueueTest, AManagerThatCannotBeOpenedMakesNoWindow) {
  // No database at all, and a database without the queue table.
  EXPECT_THROW(TForm1(tmp.path() + "nowhere/", dialogs), store::Error);
  test::TempDir other;
  std::filesystem::create_directories(other.path() + "sysdata");
  execSql(store::managerPath(other.path()), "CREATE TABLE save_path (ID INTEGER PRIMARY KEY, d_path TEXT);");
  try {
    TForm1 form(other.path(), dialogs);
    ADD_FAILURE() << "a manager without song_queue was opened";
  } catch (const store::Error& e) {
    EXPECT_NE(std::string(e.what()).find("song_queue"), std::string::npos) << e.what();
  }
}

TEST_F(SongQueueTest, DeleteAsksFirstAndNoKeepsTheRow) {
  TForm1 form(venue.folder(), dialogs);
  form.ADOTable1->setRecNo(2);
  dialogs.yesNoAnswers = {false, true};
  form.DBNavigator1->press(Navigator::Button::Delete);
  EXPECT_EQ(queueInFile().size(), 3u);
  form.DBNavigator1->press(Navigator::Button::Delete);
  const auto left = queueInFile();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].song_name, "第一首");
  EXPECT_EQ(left[1].song_name, "第三首");
  EXPECT_EQ(dialogKinds(), (std::vector<std::string>{"yesno", "yesno"}));
  EXPECT_EQ(dialogs.shown[0].caption, "确认");
  EXPECT_EQ(rows(form), 2);
}

TEST_F(SongQueueTest, EditingAndInsertingInPlaceWriteTheFile) {
  TForm1 form(venue.folder(), dialogs);
  form.show();
  // An edit in a cell is pending until it is posted (or the operator moves on).
  ASSERT_TRUE(setCell(form, 1, 2, "改过的歌"));
  EXPECT_EQ(cell(form, 1, 2), "改过的歌");
  EXPECT_EQ(queueInFile()[1].song_name, "第二首");
  form.DBNavigator1->press(Navigator::Button::Post);
  EXPECT_EQ(queueInFile()[1].song_name, "改过的歌");
  // Moving to another row saves the pending edit.
  ASSERT_TRUE(setCell(form, 2, 1, "2002"));
  form.DBNavigator1->press(Navigator::Button::First);
  EXPECT_EQ(queueInFile()[2].number, "2002");
  // The ID column takes no typing.
  EXPECT_FALSE(setCell(form, 0, 0, "99"));

  // Insert: a new last row until it is posted; it takes the next ID.
  form.DBNavigator1->press(Navigator::Button::Insert);
  ASSERT_EQ(rows(form), 4);
  EXPECT_EQ(form.DBGrid1->currentIndex().row(), 3);
  ASSERT_TRUE(setCell(form, 3, 1, "1004"));
  ASSERT_TRUE(setCell(form, 3, 2, "新加的歌"));
  ASSERT_TRUE(setCell(form, 3, 3, "/songs/4.mpg"));
  EXPECT_EQ(cell(form, 3, 2), "新加的歌");
  form.DBNavigator1->press(Navigator::Button::Post);
  const auto file = queueInFile();
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file[3], (QueueRow{file[2].id + 1, "1004", "新加的歌", "/songs/4.mpg"}));
  EXPECT_EQ(rows(form), 4);
  EXPECT_EQ(cell(form, 3, 0), QString::number(file[3].id));

  // An insert cancelled leaves nothing behind.
  form.DBNavigator1->press(Navigator::Button::Insert);
  ASSERT_EQ(rows(form), 5);
  ASSERT_TRUE(setCell(form, 4, 2, "不要了"));
  form.DBNavigator1->press(Navigator::Button::Cancel);
  EXPECT_EQ(rows(form), 4);
  EXPECT_EQ(queueInFile().size(), 4u);
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(SongQueueTest, TheStageAndTheViewerWriteTheQueueTogether) {
  stage::Tdm dm(venue.folder());  // the stage: both databases and its queue open
  TForm1 form(venue.folder(), dialogs);

  // The stage appends a request and starts the head song (deletes its row) meanwhile.
  dm.song_queue->append();
  dm.song_queue->setString("number", "1009");
  dm.song_queue->setString("song_name", "舞台点的");
  dm.song_queue->setString("song_path", "/songs/9.mpg");
  dm.song_queue->post();
  dm.song_queue->first();
  dm.song_queue->remove();
  // The viewer still shows its snapshot; an edit of the row the stage removed is refused with a
  // message and never lands on another row.
  EXPECT_EQ(rows(form), 3);
  ASSERT_TRUE(setCell(form, 0, 2, "晚了"));
  form.DBNavigator1->press(Navigator::Button::Post);
  ASSERT_EQ(dialogKinds(), std::vector<std::string>{"error"});
  form.DBNavigator1->press(Navigator::Button::Cancel);
  // The viewer inserts while the stage holds the file open.
  form.DBNavigator1->press(Navigator::Button::Insert);
  ASSERT_TRUE(setCell(form, rows(form) - 1, 2, "前台加的"));
  form.DBNavigator1->press(Navigator::Button::Post);
  // Refresh shows what the file holds now: every row once.
  form.DBNavigator1->press(Navigator::Button::Refresh);
  const auto file = queueInFile();
  ASSERT_EQ(rows(form), static_cast<int>(file.size()));
  std::vector<std::string> names;
  for (const QueueRow& r : file) names.push_back(r.song_name);
  EXPECT_EQ(names, (std::vector<std::string>{"第二首", "第三首", "舞台点的", "前台加的"}));
  for (int i = 0; i < rows(form); ++i)
    EXPECT_EQ(cell(form, i, 2).toStdString(), file[static_cast<std::size_t>(i)].song_name);
}

TEST_F(SongQueueTest, ManyWritesFromBothSidesAtOnceLoseAndDoubleNothing) {
  // The stage's side on a thread of its own (its own connections), appending and starting songs
  // while the viewer inserts rows: no "database is locked", every row once.
  constexpr int kStageRows = 150, kViewerRows = 60;
  TForm1 form(venue.folder(), dialogs);
  std::atomic<bool> failed{false};
  std::string stageError;
  // The stage started before the viewer wrote anything: its queue holds the first three rows.
  stage::Tdm dm(venue.folder());
  std::thread stageSide([&] {
    try {
      for (int i = 0; i < kStageRows; ++i) {
        dm.song_queue->append();
        dm.song_queue->setString("number", std::to_string(5000 + i));
        dm.song_queue->setString("song_name", "stage" + std::to_string(i));
        dm.song_queue->post();
        if (i % 3 == 0) {  // a song starts: the head row goes
          dm.song_queue->first();
          dm.song_queue->remove();
        }
      }
    } catch (const std::exception& e) {
      stageError = e.what();
      failed = true;
    }
  });
  for (int i = 0; i < kViewerRows; ++i) {
    form.DBNavigator1->press(Navigator::Button::Insert);
    form.ADOTable1->setString("number", std::to_string(8000 + i));
    form.ADOTable1->setString("song_name", "viewer" + std::to_string(i));
    form.DBNavigator1->press(Navigator::Button::Post);
  }
  stageSide.join();
  EXPECT_FALSE(failed) << stageError;
  EXPECT_TRUE(dialogs.shown.empty());
  const auto file = queueInFile();
  // The stage removed the first three queued rows and then its own earliest ones.
  EXPECT_EQ(static_cast<int>(file.size()), 3 + kStageRows + kViewerRows - kStageRows / 3);
  std::set<std::string> names;
  int viewerRows = 0, stageRows = 0;
  for (const QueueRow& r : file) {
    names.insert(r.song_name);
    if (r.song_name.rfind("viewer", 0) == 0) ++viewerRows;
    if (r.song_name.rfind("stage", 0) == 0) ++stageRows;
  }
  EXPECT_EQ(names.size(), file.size());  // nothing doubled
  EXPECT_EQ(viewerRows, kViewerRows);
  EXPECT_EQ(stageRows, kStageRows - (kStageRows / 3 - 3));
}

}  // namespace
}  // namespace ktv::toolstest
