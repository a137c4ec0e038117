// Dataset behaviour on real database files: navigation, fields, record operations, sort.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/store/store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/store_fixture.h"
#include "tests/support/venue_builder.h"

using namespace ktv::store;
using ktv::test::SongRow;

namespace {

class DatasetTest : public ktv::test::BothStores {
 protected:
  // The values of one column over the whole snapshot, from the first row on.
  static std::vector<std::string> column(Dataset& ds, const std::string& name) {
    std::vector<std::string> out;
    for (ds.first(); !ds.eof(); ds.next()) out.push_back(ds.asString(name));
    return out;
  }
};

TEST_P(DatasetTest, NavigationKeepsTheEdgeRowsCurrent) {
  venue.addSongs({{.song_n = 1}, {.song_n = 2}, {.song_n = 3}});
  Dataset ds(songs());
  ds.setQuery(queries::allSongs());
  ds.open();
  EXPECT_TRUE(ds.active());
  EXPECT_EQ(ds.recordCount(), 3);
  EXPECT_EQ(ds.recNo(), 1);
  EXPECT_TRUE(ds.bof());
  EXPECT_FALSE(ds.eof());

  ds.next();
  ds.next();
  EXPECT_EQ(ds.asInt("song_n"), 3);
  EXPECT_FALSE(ds.eof());
  ds.next();  // past the last row: the last stays current
  EXPECT_TRUE(ds.eof());
  EXPECT_EQ(ds.recNo(), 3);
  EXPECT_EQ(ds.asInt("song_n"), 3);

  ds.prior();
  EXPECT_EQ(ds.recNo(), 2);
  EXPECT_FALSE(ds.eof());
  ds.first();
  ds.prior();  // before the first row: the first stays current
  EXPECT_TRUE(ds.bof());
  EXPECT_EQ(ds.recNo(), 1);

  ds.last();
  EXPECT_EQ(ds.asInt("song_n"), 3);
  struct { int set, want; } moves[] = {{2, 2}, {0, 1}, {-5, 1}, {99, 3}, {1, 1}};
  for (auto m : moves) {
    ds.setRecNo(m.set);
    EXPECT_EQ(ds.recNo(), m.want) << m.set;
    EXPECT_EQ(ds.asInt("song_n"), m.want);
  }
  ds.close();
  EXPECT_FALSE(ds.active());
  EXPECT_THROW(ds.recordCount(), Error);
}

TEST_P(DatasetTest, EmptyResultReadsNullsEverywhere) {
  Dataset ds(songs());
  ds.setQuery(queries::songByCode(42));
  ds.open();
  EXPECT_TRUE(ds.isEmpty());
  EXPECT_EQ(ds.recNo(), 0);
  EXPECT_TRUE(ds.eof());
  EXPECT_TRUE(ds.bof());
  ds.next();
  ds.last();
  EXPECT_EQ(ds.recNo(), 0);
  EXPECT_EQ(ds.asString("song_n"), "");
  EXPECT_EQ(ds.asInt("song_n"), 0);
  EXPECT_FALSE(ds.asBool("song_n"));
  EXPECT_TRUE(ds.isNull("s_name"));
  EXPECT_EQ(ds.columns().size(), 13u);
  EXPECT_THROW(ds.remove(), Error);
}

TEST_P(DatasetTest, FieldsByNameAndTheirReadings) {
  venue.addSong({.song_n = 1001, .dest_d = "12", .d_path = "wqs.mpg", .s_name = "忘情水",
                 .s_star = "刘德华", .ok_num = " 7 ", .ok_bak = "abc", .play_channel = 2});
  Dataset ds(songs());
  ds.setQuery(queries::allSongs());
  ds.open();
  EXPECT_EQ(ds.columns(), (std::vector<std::string>{
                              "song_n", "dest_d", "d_path", "s_name", "s_star", "ok_ch", "ok_num",
                              "ok_bak", "first_line", "play_channel", "star_2nd", "s_lang",
                              "num_word"}));
  EXPECT_EQ(ds.fieldIndex("OK_num"), 6);
  EXPECT_EQ(ds.fieldIndex("nothing"), -1);

  EXPECT_EQ(ds.asString("SONG_N"), "1001");  // a number column reads as its decimal text
  EXPECT_EQ(ds.asInt("song_n"), 1001);
  EXPECT_EQ(ds.asInt("Dest_D"), 12);          // a text column holding a whole number
  EXPECT_EQ(ds.asInt("OK_num"), 7);           // blanks around it allowed
  EXPECT_EQ(ds.asString("First_line"), "WQS");
  EXPECT_EQ(ds.asInt("num_word"), 3);
  EXPECT_EQ(ds.asString("play_channel"), "2");
  EXPECT_THROW(ds.asInt("ok_bak"), Error);    // "abc" is no whole number
  EXPECT_THROW(ds.asInt("s_name"), Error);
  EXPECT_THROW(ds.asString("no_such_column"), Error);

  ds.edit();
  ds.setNull("s_star");
  ds.setString("ok_bak", "1.5");
  ds.post();
  EXPECT_EQ(ds.asString("s_star"), "");
  EXPECT_TRUE(ds.isNull("s_star"));
  EXPECT_EQ(ds.asInt("s_star"), 0);
  EXPECT_THROW(ds.asInt("ok_bak"), Error);

  // Text written to a number column: a whole number is stored as one, empty text as NULL, and
  // anything else is refused before it reaches the file.
  ds.edit();
  ds.setString("song_n", " 1002 ");
  ds.setString("num_word", "");
  EXPECT_THROW(ds.setString("play_channel", "abc"), Error);
  EXPECT_THROW(ds.setString("song_n", "12a"), Error);
  ds.post();
  ds.open();
  EXPECT_EQ(ds.asString("song_n"), "1002");
  EXPECT_TRUE(ds.isNull("num_word"));
  EXPECT_EQ(ds.asInt("play_channel"), 2);
  ds.setQuery(queries::songByCode(1002));  // stored as a number: found by number
  ds.open();
  EXPECT_EQ(ds.recordCount(), 1);
}

TEST_P(DatasetTest, YesNoColumn) {
  venue.setSettings({.greeting = "欢迎", .play_option = true});
  Dataset ds(manager());
  ds.setQuery(queries::settings());
  ds.open();
  ASSERT_EQ(ds.recordCount(), 1);
  EXPECT_TRUE(ds.asBool("play_option"));
  EXPECT_EQ(ds.asString("open_face_wellcome"), "欢迎");
  ds.edit();
  ds.setBool("play_option", false);
  ds.post();
  ds.open();
  EXPECT_FALSE(ds.asBool("play_option"));
}

TEST_P(DatasetTest, AppendedRowsTakeRisingIdsThatAreNeverReused) {
  Dataset ds(manager());
  ds.setQuery(queries::requestQueue());
  ds.open();
  std::vector<std::int64_t> ids;
  for (const char* n : {"1001", "1002", "1003"}) {
    ds.append();
    ds.setString("number", n);
    ds.post();
    EXPECT_EQ(ds.recNo(), ds.recordCount());  // the new row is the last one, and current
    ids.push_back(ds.asInt("ID"));
  }
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);

  ds.last();
  ds.remove();  // removing the highest ID does not free it
  ds.append();
  ds.setString("number", "1004");
  ds.post();
  EXPECT_GT(ds.asInt("ID"), ids[2]);
  EXPECT_EQ(column(ds, "number"), (std::vector<std::string>{"1001", "1002", "1004"}));

  ds.open();  // the file holds the same rows in ID order
  EXPECT_EQ(column(ds, "number"), (std::vector<std::string>{"1001", "1002", "1004"}));
}

TEST_P(DatasetTest, AppendsInBulkLandInOrderAndAFailedRunWritesNothing) {
  venue.addSongs({{.song_n = 1}});
  auto conn = songs();
  Dataset ds(conn);
  ds.setQuery(queries::allSongs());
  ds.open();
  {
    Transaction t(*conn);
    ds.beginAppends();
    for (int code = 10; code < 15; ++code) {
      ds.append();
      ds.setInt("song_n", code);
      if (code != 13) ds.setString("s_name", "歌" + std::to_string(code));  // another statement
      ds.post();
    }
    ds.endAppends();
    t.commit();
  }
  const std::vector<std::string> written = {"1", "10", "11", "12", "13", "14"};
  EXPECT_EQ(ds.recNo(), 6);  // the last one written is current
  EXPECT_EQ(ds.asString("s_name"), "歌14");
  EXPECT_EQ(column(ds, "song_n"), written);
  ds.close();
  ds.open();
  EXPECT_EQ(column(ds, "song_n"), written);
  EXPECT_EQ(column(ds, "s_name")[4], "");

  // A code the library holds already: the run fails whole, with the engine's message.
  {
    Transaction t(*conn);
    EXPECT_THROW(
        {
          ds.beginAppends();
          for (int code : {20, 11}) {
            ds.append();
            ds.setInt("song_n", code);
            ds.post();
          }
          ds.endAppends();
        },
        Error);
  }
  Dataset after(songs());
  after.setQuery(queries::allSongs());
  after.open();
  EXPECT_EQ(column(after, "song_n"), written);
}

TEST_P(DatasetTest, RemoveMakesTheNextRowCurrent) {
  for (const char* n : {"a", "b", "c", "d"}) venue.addQueue(n, n, n);
  Dataset ds(manager());
  ds.setQuery(queries::requestQueue());
  ds.open();
  ds.setRecNo(2);
  ds.remove();  // b
  EXPECT_EQ(ds.asString("number"), "c");
  EXPECT_EQ(ds.recNo(), 2);
  ds.last();
  ds.remove();  // d: the new last row becomes current
  EXPECT_EQ(ds.asString("number"), "c");
  EXPECT_EQ(ds.recordCount(), 2);
  ds.first();
  ds.remove();
  ds.remove();
  EXPECT_TRUE(ds.isEmpty());
  EXPECT_EQ(ds.recNo(), 0);
  ds.open();
  EXPECT_TRUE(ds.isEmpty());
}

TEST_P(DatasetTest, EditWritesThroughAtOnceAndOnEmptyResultStartsANewRow) {
  venue.addStorage("/media/a/");
  Dataset ds(manager());
  ds.setQuery(queries::storageFolders());
  ds.open();
  ds.edit();
  ds.setString("d_path", "/media/b/");
  EXPECT_TRUE(ds.editing());
  EXPECT_EQ(ds.asString("d_path"), "/media/b/");  // pending value reads back
  ds.post();
  EXPECT_FALSE(ds.editing());

  Dataset other(manager());  // another connection sees the posted value
  other.setQuery(queries::storageFolders());
  other.open();
  EXPECT_EQ(other.asString("d_path"), "/media/b/");

  Dataset settings(manager());
  settings.setQuery(queries::settings());
  settings.open();
  ASSERT_TRUE(settings.isEmpty());
  settings.edit();  // nothing to edit: a new row
  settings.setString("closewindows", "");
  settings.setString("vcd_path", "/media/cdrom/");
  settings.post();
  EXPECT_EQ(settings.recordCount(), 1);
  EXPECT_GT(settings.asInt("ID"), 0);
  settings.open();
  EXPECT_EQ(settings.asString("vcd_path"), "/media/cdrom/");
}

TEST_P(DatasetTest, PendingChangesOnMoveCancelAndClose) {
  venue.addSongs({{.song_n = 1, .s_name = "a"}, {.song_n = 2, .s_name = "b"}});
  auto conn = songs();
  Dataset ds(conn);
  ds.setQuery(queries::allSongs());
  ds.open();

  ds.edit();
  ds.setString("s_name", "changed");
  ds.next();  // moving on writes the change
  ds.append();
  ds.last();  // an untouched new row is dropped
  ds.edit();
  ds.setString("s_name", "cancelled");
  ds.cancel();
  ds.append();
  ds.setInt("song_n", 3);
  ds.close();  // a pending append is discarded
  EXPECT_THROW(ds.setString("s_name", "x"), Error);

  ds.open();
  EXPECT_EQ(column(ds, "s_name"), (std::vector<std::string>{"changed", "b"}));
  ds.first();
  EXPECT_THROW(ds.setInt("song_n", 5), Error);  // setters need append() or edit()
}

TEST_P(DatasetTest, SortIsInMemoryAscendingWithNumbersNumerically) {
  venue.addSongs({{.song_n = 10, .dest_d = "10", .s_name = "b"},
                  {.song_n = 9, .dest_d = "9", .s_name = "B"},
                  {.song_n = 100, .dest_d = "1", .s_name = "a"}});
  {
    Dataset w(songs());  // a row with NULLs
    w.setQuery(queries::allSongs());
    w.open();
    w.append();
    w.setInt("song_n", 50);
    w.post();
  }
  Dataset ds(songs());
  ds.setQuery(queries::allSongs());
  ds.open();
  ds.sort("song_n");
  EXPECT_EQ(column(ds, "song_n"), (std::vector<std::string>{"9", "10", "50", "100"}));
  ds.sort("dest_d");  // text in the system's text order, NULL first
  EXPECT_EQ(column(ds, "dest_d"), (std::vector<std::string>{"", "1", "10", "9"}));
  ds.sort("S_NAME");  // letters without case; "a" before "B", and "B" before "b"
  EXPECT_EQ(column(ds, "s_name"), (std::vector<std::string>{"", "a", "B", "b"}));
  EXPECT_THROW(ds.sort("nothing"), Error);

  // Record operations still address the right rows after sorting.
  ds.sort("song_n");
  ds.first();
  ds.remove();  // song 9
  ds.close();
  ds.open();
  EXPECT_EQ(column(ds, "song_n"), (std::vector<std::string>{"10", "100", "50"}));
}

TEST_P(DatasetTest, LongAndAwkwardValuesAreStoredWhole) {
  const std::string longTitle(400, 'x');
  const std::string awkward = "他说\"再见\" it's 100% a_b \\ 'x' ; DROP TABLE song_lib; --";
  venue.addSong({.song_n = 1, .s_name = longTitle, .s_star = awkward});
  Dataset ds(songs());
  ds.setQuery(queries::allSongs());
  ds.open();
  EXPECT_EQ(ds.asString("s_name"), longTitle);
  EXPECT_EQ(ds.asString("s_star"), awkward);
  ds.setQuery(queries::songByTitleAndSinger(longTitle, awkward));
  ds.open();
  EXPECT_EQ(ds.recordCount(), 1);
}

TEST_P(DatasetTest, ErrorsNameTheFileAndCarryTheEngineMessage) {
  const std::string missing = dir.file("sysdata/nothing.db");
  try {
    Connection::open(missing);
    FAIL() << "opened a missing file";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(missing));  // never created
  const std::string noTable = server() ? "does not exist" : "no such table";

  Dataset ds(songs());
  ds.setQuery({"no_table", "", {}});
  try {
    ds.open();
    FAIL() << "opened a missing table";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(noTable), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(ds.connection()->path()), std::string::npos) << e.what();
  }
  ds.setQuery({"song_lib; DROP TABLE song_lib", "", {}});
  EXPECT_THROW(ds.open(), Error);
  ds.setQuery({"song_lib", "song_n = ?", {}});  // placeholder without a value
  EXPECT_THROW(ds.open(), Error);

  // A file that is not a database.
  venue.writeFile("sysdata/junk.db", 4096);
  EXPECT_THROW(Connection::open(dir.file("sysdata/junk.db")), Error);
}

TEST_P(DatasetTest, ConnectionCanBeClosedAndReopened) {
  auto conn = manager();
  Dataset ds(conn);
  ds.setQuery(queries::requestQueue());
  ds.open();
  ds.append();
  ds.setString("number", "1");
  ds.post();
  conn->close();  // the dataset still holds its write statements: they go too
  EXPECT_FALSE(conn->isOpen());
  // The file is really closed (its journal checkpointed and removed), so it may be copied.
  if (!server()) {
    EXPECT_FALSE(std::filesystem::exists(venue.managerPath() + "-wal"));
  }
  EXPECT_THROW(conn->handle(), Error);
  ds.close();
  EXPECT_THROW(ds.open(), Error);
  conn->reopen();
  ds.open();
  ds.append();  // statements are prepared again on the new handle
  ds.setString("number", "2");
  ds.post();
  ds.first();
  ds.remove();
  ds.close();
  ds.open();
  EXPECT_EQ(column(ds, "number"), (std::vector<std::string>{"2"}));
}

}  // namespace

namespace {

// A deferred open reads the result at its first use, and then behaves as open() would have.
TEST_P(DatasetTest, DeferredOpenReadsAtFirstUse) {
  venue.addSong(SongRow{.song_n = 1, .s_name = "甲"});
  venue.close();
  Dataset ds(songs());
  ds.setQuery(queries::allSongs());
  ds.openDeferred();
  EXPECT_TRUE(ds.active());

  Dataset other(songs());
  other.setQuery(queries::allSongs());
  other.open();
  other.append();
  other.setInt("song_n", 2);
  other.post();

  EXPECT_EQ(ds.recNo(), 1);
  EXPECT_EQ(ds.recordCount(), 2);  // read now, so it sees the other writer's row
  EXPECT_EQ(ds.asString("s_name"), "甲");
  ds.next();
  EXPECT_EQ(ds.asInt("song_n"), 2);

  // Replacing the query before any use never reads the deferred one.
  ds.openDeferred();
  ds.setQuery(queries::songByCode(1));
  EXPECT_FALSE(ds.active());
  ds.open();
  EXPECT_EQ(ds.recordCount(), 1);
}

}  // namespace

TEST_P(DatasetTest, TransactionWritesAllOrNothing) {
  venue.addSongs({{.song_n = 1}, {.song_n = 2}});
  auto conn = songs();
  {
    Transaction t(*conn);
    Dataset ds(conn);
    ds.setQuery(queries::allSongs());
    ds.open();
    for (ds.first(); !ds.eof(); ds.next()) {
      ds.edit();
      ds.setInt("song_n", ds.asInt("song_n") + 100);
      ds.post();
    }
    // Another connection still sees the rows as they were: nothing is committed yet.
    Dataset other(songs());
    other.setQuery(queries::allSongs());
    other.open();
    EXPECT_EQ(column(other, "song_n"), (std::vector<std::string>{"1", "2"}));
  }  // not committed: rolled back
  Dataset after(songs());
  after.setQuery(queries::allSongs());
  after.open();
  EXPECT_EQ(column(after, "song_n"), (std::vector<std::string>{"1", "2"}));

  {
    Transaction t(*conn);
    Dataset ds(conn);
    ds.setQuery(queries::allSongs());
    ds.open();
    ds.remove();
    t.commitAndContinue();  // the first deletion lands, the second is rolled back
    ds.remove();
  }
  after.close();
  after.open();
  EXPECT_EQ(column(after, "song_n"), (std::vector<std::string>{"2"}));
}

namespace {

TEST_P(DatasetTest, ClosedDatasetRefusesMovingCountingAndReading) {
  venue.addSongs({{.song_n = 1}});
  Dataset ds(songs());
  ds.setQuery(queries::allSongs());
  EXPECT_THROW(ds.first(), Error);
  EXPECT_THROW(ds.next(), Error);
  EXPECT_THROW(ds.last(), Error);
  EXPECT_THROW(ds.recordCount(), Error);
  EXPECT_THROW(ds.recNo(), Error);
  EXPECT_THROW(ds.asString("song_n"), Error);
  EXPECT_THROW(ds.asInt("song_n"), Error);
  EXPECT_THROW(ds.sort("song_n"), Error);
  EXPECT_TRUE(ds.eof());  // the state of a closed dataset can still be asked
  ds.openDeferred();      // opens on first use: no error
  EXPECT_EQ(ds.recordCount(), 1);
  ds.close();
  EXPECT_THROW(ds.recordCount(), Error);
}

TEST_P(DatasetTest, OpeningAnOpenDatasetKeepsItAsItIs) {
  venue.addSongs({{.song_n = 2}, {.song_n = 1}});
  Dataset ds(songs());
  ds.setQuery(queries::allSongs());
  ds.open();
  ds.sort("song_n");
  ds.last();
  venue.addSong({.song_n = 3});  // written by another program
  ds.open();
  EXPECT_EQ(ds.recordCount(), 2);
  EXPECT_EQ(ds.asInt("song_n"), 2);  // same order, same current row
  ds.close();
  ds.open();
  EXPECT_EQ(ds.recordCount(), 3);
}

TEST_P(DatasetTest, PendingEditsFlag) {
  venue.addSongs({{.song_n = 1}});
  Dataset ds(songs());
  ds.setQuery(queries::allSongs());
  ds.open();
  EXPECT_FALSE(ds.hasPendingEdits());
  ds.edit();
  EXPECT_FALSE(ds.hasPendingEdits());
  ds.setString("s_name", "a");
  EXPECT_TRUE(ds.hasPendingEdits());
  ds.post();
  EXPECT_FALSE(ds.hasPendingEdits());
  ds.append();
  EXPECT_FALSE(ds.hasPendingEdits());
  ds.setInt("song_n", 2);
  EXPECT_TRUE(ds.hasPendingEdits());
  ds.cancel();
  EXPECT_FALSE(ds.hasPendingEdits());
}

// SQLite gives a deleted last row's rowid to the next new row: an edit or delete of a row read
// before must never land on the newcomer, nor on a row another program changed meanwhile.
TEST_P(DatasetTest, RowsChangedOrDeletedElsewhereAreNeverOverwritten) {
  venue.addSongs({{.song_n = 1, .s_name = "a"}, {.song_n = 2, .s_name = "b"}});
  Dataset mine(songs());
  mine.setQuery(queries::allSongs());
  mine.open();
  mine.last();  // song 2, the last rowid

  Dataset other(songs());
  other.setQuery(queries::allSongs());
  other.open();
  other.last();
  other.remove();
  other.append();  // takes song 2's rowid
  other.setInt("song_n", 99);
  other.setString("s_name", "new");
  other.post();

  mine.edit();
  mine.setString("s_name", "edited");
  EXPECT_THROW(mine.post(), Error);
  mine.cancel();
  EXPECT_THROW(mine.remove(), Error);

  // A row changed elsewhere (not deleted) is refused too; an unchanged one is written.
  mine.first();
  other.first();
  other.edit();
  other.setString("s_name", "A");  // only the letter case differs
  other.post();
  mine.edit();
  mine.setString("s_star", "x");
  EXPECT_THROW(mine.post(), Error);
  mine.cancel();

  Dataset check(songs());
  check.setQuery(queries::allSongs());
  check.open();
  EXPECT_EQ(column(check, "s_name"), (std::vector<std::string>{"A", "new"}));
  check.first();
  check.edit();
  check.setString("s_star", "y");
  check.post();
  check.edit();  // its own write is what it read now
  check.setString("s_star", "z");
  EXPECT_NO_THROW(check.post());
}

}  // namespace

namespace {

TEST_P(DatasetTest, RemoveAllDeletesTheSnapshotsRowsOnly) {
  venue.addSongs({{.song_n = 1}, {.song_n = 2}, {.song_n = 3}});
  Dataset ds(songs());
  ds.setQuery(queries::allSongs());
  ds.open();
  venue.addSong({.song_n = 4});  // written elsewhere after the read: not the snapshot's
  std::vector<int> seen;
  ds.removeAll([&](int done) { seen.push_back(done); });
  EXPECT_EQ(ds.recordCount(), 0);
  EXPECT_EQ(seen.back(), 3);
  ds.close();
  ds.open();
  EXPECT_EQ(column(ds, "song_n"), (std::vector<std::string>{"4"}));
  ds.removeAll();  // the whole table: one statement
  ds.close();
  ds.open();
  EXPECT_EQ(ds.recordCount(), 0);
}

KTV_ON_BOTH_STORES(DatasetTest);

}  // namespace
