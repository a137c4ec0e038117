// Grid, navigator and bound boxes over a real song library: they follow the dataset's moves and
// edits by themselves, read only the rows shown, and report refused edits.
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "common/dataui/data_grid.h"
#include "common/dataui/datasource.h"
#include "common/dataui/field_boxes.h"
#include "common/dataui/navigator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

using namespace ktv;
using ktv::dataui::Navigator;

namespace {

class DataUiTest : public ::testing::Test {
 protected:
  DataUiTest() : venue(dir.path()) {
    std::vector<test::SongRow> rows;
    const char* names[] = {"歌1", "歌2", "歌3", "歌4", "歌5"};
    const char* singers[] = {"S1", "S2", "S3", "S4", "S5"};
    for (int i = 0; i < 5; ++i) rows.push_back({.song_n = i + 1, .s_name = names[i], .s_star = singers[i]});
    venue.addSongs(rows);
    conn = store::Connection::open(venue.songLibPath());
    ds = std::make_unique<store::Dataset>(conn);
    ds->setQuery(store::queries::allSongs());
    source = std::make_unique<dataui::DataSource>(ds.get());
  }
  test::TempDir dir;
  test::VenueBuilder venue;
  std::shared_ptr<store::Connection> conn;
  std::unique_ptr<store::Dataset> ds;
  std::unique_ptr<dataui::DataSource> source;

  std::vector<Navigator::ButtonSpec> eight() {
    using B = Navigator::Button;
    return {{B::First, "第一条"}, {B::Prior, "前一条"}, {B::Next, "后一条"}, {B::Last, "最后一条"},
            {B::Insert, "增加"}, {B::Delete, "删除"}, {B::Post, "保存"}, {B::Cancel, "不保存"}};
  }
};

TEST_F(DataUiTest, GridFollowsTheDatasetBothWays) {
  dataui::DataGrid grid({{"song_n", "歌曲代号", 50}, {"s_name", "歌名名称", 150}});
  grid.resize(400, 300);
  grid.setDataSource(source.get());
  EXPECT_EQ(grid.model()->rowCount(), 0);  // closed: empty
  ds->open();
  ASSERT_EQ(grid.model()->rowCount(), 5);
  EXPECT_EQ(grid.model()->headerData(1, Qt::Horizontal).toString(), "歌名名称");
  EXPECT_EQ(grid.columnWidth(1), 150);
  EXPECT_EQ(grid.model()->index(2, 1).data().toString(), "歌3");
  ds->last();
  EXPECT_EQ(grid.currentIndex().row(), 4);
  grid.setCurrentIndex(grid.model()->index(1, 1));  // the user picks a row
  EXPECT_EQ(ds->recNo(), 2);
  EXPECT_EQ(grid.selectedField(), "s_name");
  // An edit, an append and a delete show without a refresh.
  ds->edit();
  ds->setString("s_name", "新");
  ds->post();
  EXPECT_EQ(grid.model()->index(1, 1).data().toString(), "新");
  ds->append();
  ds->setInt("song_n", 6);
  ds->post();
  EXPECT_EQ(grid.model()->rowCount(), 6);
  EXPECT_EQ(grid.currentIndex().row(), 5);
  ds->remove();
  EXPECT_EQ(grid.model()->rowCount(), 5);
  ds->sort("s_name");
  EXPECT_EQ(grid.model()->index(0, 1).data().toString(), "歌1");
  EXPECT_EQ(grid.model()->index(4, 1).data().toString(), "新");
  // Detached, and with the controls off, the grid shows nothing; back on, it shows all again.
  grid.setDataSource(nullptr);
  EXPECT_EQ(grid.model()->rowCount(), 0);
  grid.setDataSource(source.get());
  source->disableControls();
  EXPECT_EQ(grid.model()->rowCount(), 0);
  source->enableControls();
  EXPECT_EQ(grid.model()->rowCount(), 5);
  ds->close();
  EXPECT_EQ(grid.model()->rowCount(), 0);
}

TEST_F(DataUiTest, NavigatorButtonsFollowTheData) {
  Navigator nav(eight());
  nav.setDataSource(source.get());
  using B = Navigator::Button;
  EXPECT_EQ(nav.button(B::First)->toolTip(), "第一条");
  EXPECT_EQ(nav.button(B::Refresh), nullptr);
  for (B b : {B::First, B::Next, B::Insert, B::Delete, B::Post}) EXPECT_FALSE(nav.button(b)->isEnabled());
  ds->open();
  EXPECT_FALSE(nav.button(B::First)->isEnabled());
  EXPECT_FALSE(nav.button(B::Prior)->isEnabled());
  EXPECT_TRUE(nav.button(B::Next)->isEnabled());
  EXPECT_TRUE(nav.button(B::Insert)->isEnabled());
  EXPECT_FALSE(nav.button(B::Post)->isEnabled());
  EXPECT_FALSE(nav.button(B::Cancel)->isEnabled());
  QSignalSpy clicks(&nav, &Navigator::clicked);
  QTest::mouseClick(nav.button(B::Last), Qt::LeftButton);
  EXPECT_EQ(ds->recNo(), 5);
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_FALSE(nav.button(B::Next)->isEnabled());
  EXPECT_TRUE(nav.button(B::Prior)->isEnabled());
  ds->edit();
  EXPECT_FALSE(nav.button(B::Post)->isEnabled());  // nothing changed yet
  EXPECT_TRUE(nav.button(B::Cancel)->isEnabled());
  ds->setString("s_name", "x");
  EXPECT_TRUE(nav.button(B::Post)->isEnabled());
  nav.press(B::Post);
  EXPECT_FALSE(ds->editing());
  // Delete asks first; No keeps the row.
  bool answer = false;
  nav.confirmDelete = [&] { return answer; };
  nav.press(B::Delete);
  EXPECT_EQ(ds->recordCount(), 5);
  answer = true;
  nav.press(B::Delete);
  EXPECT_EQ(ds->recordCount(), 4);
  // Detached: everything off until attached again.
  ds->first();
  source->disableControls();
  EXPECT_FALSE(nav.button(B::Next)->isEnabled());
  source->enableControls();
  EXPECT_TRUE(nav.button(B::Next)->isEnabled());
}

TEST_F(DataUiTest, UnboundNavigatorOnlyReportsClicks) {
  Navigator nav({{Navigator::Button::Refresh, "智能型自动导入"}});
  QToolButton* b = nav.button(Navigator::Button::Refresh);
  QSignalSpy clicks(&nav, &Navigator::clicked);
  nav.setButtonEnabled(Navigator::Button::Refresh, false);
  nav.press(Navigator::Button::Refresh);
  EXPECT_EQ(clicks.count(), 0);
  nav.setButtonEnabled(Navigator::Button::Refresh, true);
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(clicks.count(), 1);
}

TEST_F(DataUiTest, BoundBoxesShowAndWriteTheCurrentRecord) {
  dataui::DataComboBox name("s_name");
  dataui::DataComboBox code("song_n");
  dataui::DataLineEdit star("s_star");
  name.setDataSource(source.get());
  code.setDataSource(source.get());
  star.setDataSource(source.get());
  QSignalSpy errors(source.get(), &dataui::DataSource::errorOccurred);
  ds->open();
  EXPECT_EQ(name.currentText(), "歌1");
  EXPECT_EQ(star.text(), "S1");
  ds->next();
  EXPECT_EQ(name.currentText(), "歌2");
  // Typing writes the field of the current record, pending until saved.
  name.lineEdit()->selectAll();
  QTest::keyClicks(name.lineEdit(), "'%_\\\"");
  EXPECT_TRUE(ds->hasPendingEdits());
  EXPECT_EQ(ds->asString("s_name"), "'%_\\\"");
  ds->post();
  ds->close();
  ds->open();
  ds->next();
  EXPECT_EQ(name.currentText(), "'%_\\\"");
  // Text in a number field is refused at once and reported; the box shows the field again.
  code.lineEdit()->selectAll();
  QTest::keyClicks(code.lineEdit(), "x");
  EXPECT_EQ(errors.count(), 1);
  EXPECT_EQ(code.currentText(), "2");
  // A locked box takes no typing; picking an entry writes it.
  code.setLocked(true);
  QTest::keyClicks(code.lineEdit(), "9");
  EXPECT_EQ(code.currentText(), "2");
  name.addItems({"甲", "乙"});
  QSignalSpy drops(&name, &dataui::DataComboBox::dropDown);
  name.showPopup();
  EXPECT_EQ(drops.count(), 1);
  name.hidePopup();
  emit name.activated(1);
  EXPECT_EQ(ds->asString("s_name"), "乙");
  ds->cancel();
  EXPECT_EQ(name.currentText(), "'%_\\\"");
  // Controls off: the boxes show nothing; on again: the current record.
  source->disableControls();
  EXPECT_EQ(star.text(), "");
  source->enableControls();
  EXPECT_EQ(star.text(), "S2");
}

TEST_F(DataUiTest, GridReadsOnlyTheRowsItShows) {
  std::vector<test::SongRow> rows;
  for (int i = 0; i < 20000; ++i) rows.push_back({.song_n = 100 + i, .s_name = "t"});
  venue.addSongs(rows);
  ds->open();
  dataui::DataGrid grid({{"song_n", "歌曲代号", 50}});
  grid.resize(200, 200);
  grid.show();
  grid.setDataSource(source.get());
  QApplication::processEvents();
  ds->last();  // jumps to the last row and shows it
  QApplication::processEvents();
  EXPECT_EQ(grid.currentIndex().row(), 20004);
  EXPECT_EQ(grid.rowAt(grid.viewport()->height() / 2) > 19000, true);
}

}  // namespace
