// Song codes: the next code, the unique index and renumbering through a momentary clash.
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/store/song_codes.h"
#include "common/store/store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/store_fixture.h"
#include "tests/support/venue_builder.h"

using namespace ktv::store;
using ktv::test::SongRow;

namespace {

using Codes = std::vector<std::int64_t>;

// Adds library helpers to either fixture base; `venue` must be brought in from Base, since names
// in a dependent base are not found by unqualified lookup.
template <class Base>
class SongCodesOn : public Base {
 protected:
  using Base::venue;
  // Each code becomes one row whose song name is 歌 followed by the code, e.g. 7 gives 歌7; rows are
  // added in the order given.
  void add(const Codes& codes) {
    std::vector<SongRow> rows;
    for (std::int64_t c : codes) rows.push_back({.song_n = c, .s_name = "歌" + std::to_string(c)});
    venue.addSongs(rows);
  }
  std::shared_ptr<Connection> library() { return this->songs(); }
  // Codes of all songs, in the order queries::allSongs returns them.
  Codes stored() {
    Dataset ds(library());
    ds.setQuery(queries::allSongs());
    ds.open();
    Codes out;
    for (ds.first(); !ds.eof(); ds.next()) out.push_back(ds.asInt("song_n"));
    if (ds.recordCount() == 0) out.clear();
    return out;
  }
};

using SongCodes = SongCodesOn<ktv::test::BothStores>;
using SongCodesFile = SongCodesOn<ktv::test::FileStore>;

// Each case pairs a code with the code codeAfter must give, or none when it must throw: after
// 90000 comes 90021, and 999999 and above have no successor.
TEST(CodeAfter, StepsOverTheVideoCdsCodesAndStopsPastTheKeypadsSixDigits) {
  struct Case { std::int64_t code; std::optional<std::int64_t> next; };
  const Case cases[] = {
      {0, 1},          {-7, 1},         {5, 6},           {89999, 90000},
      {90000, 90021},  {90010, 90021},  {90020, 90021},   {999998, 999999},
      {999999, {}},    {1000000, {}},   {std::numeric_limits<std::int64_t>::max(), {}},
  };
  for (const Case& c : cases) {
    if (c.next) {
      EXPECT_EQ(codeAfter(c.code), *c.next) << c.code;
    } else {
      EXPECT_THROW(codeAfter(c.code), Error) << c.code;
    }
  }
  EXPECT_TRUE(isIssuableCode(1));
  EXPECT_TRUE(isIssuableCode(999999));
  // Zero and negatives, seven digits, and the codes 90001 and 90020 that codeAfter steps over are
  // all refused.
  for (std::int64_t bad : {0LL, -1LL, 1000000LL, 90001LL, 90020LL}) EXPECT_FALSE(isIssuableCode(bad)) << bad;
}

// The next code follows the largest code the library holds now, wherever its row stands and
// whatever was issued before; a library past the keypad's six digits gets no new code.
TEST_P(SongCodes, TheNextCodeIsTakenFromTheLibraryAsItIsNow) {
  struct Case { Codes library; std::optional<std::int64_t> next; };
  // Each case is a library and the code nextSongCode must give; {11, 12, 10} gives 13 from the
  // largest code, not from the last row.
  const Case cases[] = {
      {{}, 1},
      {{11, 12, 10}, 13},  // the last row is not the largest code
      {{3, 90000}, 90021},
      {{5, 999999}, {}},
      {{5, std::numeric_limits<std::int64_t>::max()}, {}},  // merged before codes were checked
  };
  // Each case gets a fresh folder and venue, so libraries never mix between cases.
  for (const Case& c : cases) {
    ktv::test::TempDir d;
    ktv::test::VenueUnderTest v(GetParam(), d.path());
    std::vector<SongRow> rows;
    for (std::int64_t code : c.library) rows.push_back({.song_n = code});
    v.builder().addSongs(rows);
    auto con = v.songs();
    if (c.next) {
      EXPECT_EQ(nextSongCode(*con), *c.next);
    } else {
      EXPECT_THROW(nextSongCode(*con), Error);
    }
  }
}

// A new library is guarded; one made before (repeating codes) is guarded once they are fixed.
TEST_F(SongCodesFile, TheUniqueIndexGuardsALibraryThatRepeatsNoCode) {
  // A library of codes 1 and 2 starts guarded, so appending a second 2 fails at post.
  add({1, 2});
  auto con = library();
  EXPECT_TRUE(songCodesGuarded(*con));
  {
    Dataset ds(con);
    ds.setQuery(queries::allSongs());
    ds.open();
    ds.append();
    ds.setInt("song_n", 2);
    EXPECT_THROW(ds.post(), Error);
    ds.cancel();
  }
  // With repeats allowed, the library holds 1, 2, 2, 2, 7; guardSongCodes reports code 2 three
  // times and leaves the library unguarded.
  venue.allowRepeatedCodes();
  add({2, 2, 7});
  EXPECT_FALSE(songCodesGuarded(*con));
  const std::vector<RepeatedCode> repeated = guardSongCodes(*con);
  EXPECT_EQ(repeated, (std::vector<RepeatedCode>{{2, 3}}));
  EXPECT_FALSE(songCodesGuarded(*con));
  EXPECT_THROW(requireUniqueCodes(*con), Error);
  const std::string message = repeatedCodesMessage(repeated);
  EXPECT_NE(message.find("2（3 首）"), std::string::npos) << message;

  // Moving each row that holds 2 to its rowid + 100 gives three distinct codes, since rowids
  // differ, so the next guard finds no repeats.
  ASSERT_EQ(sqlite3_exec(con->handle(), "UPDATE song_lib SET song_n = rowid + 100 WHERE song_n = 2",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_TRUE(guardSongCodes(*con).empty());
  EXPECT_TRUE(songCodesGuarded(*con));
  EXPECT_NO_THROW(requireUniqueCodes(*con));
}

// What counts is the result: a renumbering whose result is unique is written even through a
// momentary clash; one whose result repeats a code, or runs past 999,999, writes nothing.
TEST_P(SongCodes, RenumberingWritesAUniqueResultOrNothing) {
  // fromRow and count choose rows in allSongs order, and first is the code the first chosen row
  // gets.
  struct Case {
    const char* name;
    Codes library;
    int fromRow, count;
    std::int64_t first;
    std::optional<Codes> result;  // nullopt: refused
    const char* named = nullptr;  // the code the refusal names
  };
  // ShiftUpByOne succeeds although rows 0 and 1 both hold 2 for a moment;
  // OntoTheCodeTheFirstRowKeeps gives rows 1 to 3 the codes 2, 3 and 4, repeating row 0's 2, so it
  // is refused naming 2.
  const Case cases[] = {
      {"ShiftUpByOne", {1, 2, 3, 4}, 0, 4, 2, Codes{2, 3, 4, 5}},
      {"OntoTheCodeTheFirstRowKeeps", {2, 3, 4, 5}, 1, 3, 2, std::nullopt, "2"},
      {"ShiftDownAll", {2, 3, 4, 5}, 0, 4, 1, Codes{1, 2, 3, 4}},
      {"IntoAnotherSongsCode", {1, 2, 3, 4, 5}, 2, 3, 1, std::nullopt, "1"},
      {"ReverseOrderFromOne", {3, 2, 1}, 0, 3, 1, Codes{1, 2, 3}},
      {"OverTheVideoCdsCodes", {1, 2, 3}, 0, 3, 89999, Codes{89999, 90000, 90021}},
      {"PastTheLastCode", {1, 2, 3}, 1, 2, 999999, std::nullopt, "999999"},
      {"StartingOnAVideoCdCode", {1, 2}, 0, 2, 90005, std::nullopt, "90005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ktv::test::TempDir d;
    ktv::test::VenueUnderTest v(GetParam(), d.path());
    std::vector<SongRow> rows;
    for (std::int64_t code : c.library) rows.push_back({.song_n = code});
    v.builder().addSongs(rows);
    auto con = v.songs();
    Dataset ds(con);
    ds.setQuery(queries::allSongs());
    ds.open();
    const bool refused = !c.result;
    // Commit runs only when renumberSongs returns; a throw skips it, and the check below then
    // expects the original codes.
    try {
      Transaction tx(*con);
      renumberSongs(ds, c.fromRow, c.count, c.first);
      tx.commit();
      EXPECT_FALSE(refused) << "renumbered";
    } catch (const Error& e) {
      EXPECT_TRUE(refused) << e.what();
      if (c.named) {
        EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
      }
    }
    // A new dataset reads the codes as they stand after the attempt.
    Dataset check(con);
    check.setQuery(queries::allSongs());
    check.open();
    Codes now;
    for (check.first(); !check.eof(); check.next()) now.push_back(check.asInt("song_n"));
    EXPECT_EQ(now, refused ? c.library : *c.result);
  }
}

KTV_ON_BOTH_STORES(SongCodes);

}  // namespace
