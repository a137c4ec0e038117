// Two connections on one file behave as two programs: each sees its own writes at once and the
// other's only after opening its dataset again.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "common/store/store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

using namespace ktv::store;

namespace {

TEST(Sharing, SnapshotsSeeOtherWritersOnlyAfterReopening) {
  ktv::test::TempDir dir;
  ktv::test::VenueBuilder venue(dir.path());
  venue.addQueue("1001", "忘情水", "/media/a/wqs.mpg");
  venue.close();

  Dataset stage(Connection::open(venue.managerPath()));
  Dataset viewer(Connection::open(venue.managerPath()));
  stage.setQuery(queries::requestQueue());
  viewer.setQuery(queries::requestQueue());
  stage.open();
  viewer.open();

  // The viewer adds a row: in the file at once, in the stage's snapshot only after reopening.
  viewer.append();
  viewer.setString("number", "1002");
  viewer.post();
  EXPECT_EQ(viewer.recordCount(), 2);
  EXPECT_EQ(stage.recordCount(), 1);

  // The stage adds and deletes its own rows; the viewer's snapshot keeps the old picture.
  stage.append();
  stage.setString("number", "1003");
  stage.post();
  stage.first();
  stage.remove();
  EXPECT_EQ(stage.recordCount(), 1);
  EXPECT_EQ(stage.asString("number"), "1003");
  EXPECT_EQ(viewer.recordCount(), 2);

  // Opening an open snapshot keeps it; closing and opening reads the file again.
  stage.open();
  EXPECT_EQ(stage.recordCount(), 1);
  for (Dataset* ds : {&stage, &viewer}) {
    ds->close();
    ds->open();
  }
  for (Dataset* ds : {&stage, &viewer}) {
    ASSERT_EQ(ds->recordCount(), 2);
    EXPECT_EQ(ds->asString("number"), "1002");
    ds->next();
    EXPECT_EQ(ds->asString("number"), "1003");
  }

  // Editing a row another program has deleted fails instead of writing elsewhere.
  viewer.first();
  viewer.remove();
  stage.first();
  stage.edit();
  stage.setString("song_name", "gone");
  EXPECT_THROW(stage.post(), Error);
  stage.cancel();
  stage.close();
  stage.open();
  EXPECT_EQ(stage.recordCount(), 1);
  EXPECT_EQ(stage.asString("song_name"), "");
}

TEST(Sharing, DataVersionTellsOfOtherWritersOnly) {
  ktv::test::TempDir dir;
  ktv::test::VenueBuilder venue(dir.path());
  venue.close();
  auto stageConn = Connection::open(venue.managerPath());
  Dataset stage(stageConn);
  Dataset viewer(Connection::open(venue.managerPath()));
  stage.setQuery(queries::requestQueue());
  viewer.setQuery(queries::requestQueue());
  stage.open();
  viewer.open();
  const std::int64_t start = stageConn->dataVersion();
  EXPECT_EQ(stageConn->dataVersion(), start);

  stage.append();  // its own write
  stage.setString("number", "1001");
  stage.post();
  EXPECT_EQ(stageConn->dataVersion(), start);

  viewer.append();  // another program's write
  viewer.setString("number", "1002");
  viewer.post();
  const std::int64_t after = stageConn->dataVersion();
  EXPECT_NE(after, start);
  EXPECT_EQ(stageConn->dataVersion(), after);
}

TEST(Sharing, AWriterWaitsForAnotherWritersTransaction) {
  ktv::test::TempDir dir;
  ktv::test::VenueBuilder venue(dir.path());
  venue.close();
  auto a = Connection::open(venue.managerPath());
  auto b = Connection::open(venue.managerPath());
  // b holds a read transaction open: WAL lets a write and b keep its view.
  ASSERT_EQ(sqlite3_exec(b->handle(), "BEGIN; SELECT count(*) FROM song_queue;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  Dataset ds(a);
  ds.setQuery(queries::requestQueue());
  ds.open();
  ds.append();
  ds.setString("number", "1");
  ds.post();
  ASSERT_EQ(sqlite3_exec(b->handle(), "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  Dataset other(b);
  other.setQuery(queries::requestQueue());
  other.open();
  EXPECT_EQ(other.recordCount(), 1);
}

}  // namespace
