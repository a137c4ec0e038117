// The query shapes match the rows the programs expect, with every value bound.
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

// Each test runs once per store, and SetUp gives the song library five rows in which code 2
// appears twice, so lookups can show duplicates coming back in file order.
class QueriesTest : public ktv::test::BothStores {
 protected:
  // Repeated codes are allowed before any row is added, because the fifth row reuses song_n 2.
  void SetUp() override {
    venue.allowRepeatedCodes();
    venue.addSongs({
        {.song_n = 1, .s_name = "忘情水", .s_star = "刘德华", .ok_bak = "流行", .s_lang = "国语"},
        {.song_n = 2, .s_name = "Love", .s_star = "Jay Chou", .ok_num = "1", .ok_bak = "Pop",
         .star_2nd = "50% Off", .s_lang = "英语"},
        {.song_n = 3, .s_name = "say \"hi\"", .s_star = "O'Neil", .ok_num = "10",
         .ok_bak = "a_b", .s_lang = "英语"},
        {.song_n = 4, .dest_d = "10", .s_name = "LOVE", .s_star = "500", .ok_bak = "axb",
         .s_lang = "粤语"},
        {.song_n = 2, .dest_d = "2", .s_name = "二号", .s_star = "back\\slash", .ok_bak = "a\\b"},
    });
  }

  // song_n of every row the query returns, in order.
  std::vector<std::int64_t> codes(const Query& q) {
    // Each call opens a new Dataset on its own songs() connection, so every query reads what the
    // file holds at that moment.
    Dataset ds(songs());
    ds.setQuery(q);
    ds.open();
    std::vector<std::int64_t> out;
    for (ds.first(); !ds.eof(); ds.next()) out.push_back(ds.asInt("song_n"));
    return out;
  }
};

using Codes = std::vector<std::int64_t>;

TEST_P(QueriesTest, EqualityLookupsIgnoreLetterCaseAndTakeRowsInFileOrder) {
  EXPECT_EQ(codes(queries::allSongs()), (Codes{1, 2, 3, 4, 2}));
  // Rows come back in the order they were written, not by code: codeRange(2, 3) below gives 2, 3,
  // 2. The lookup "love" with word count 2 finds both "Love" (song 2) and "LOVE" (song 4).
  EXPECT_EQ(codes(queries::songByCode(2)), (Codes{2, 2}));  // duplicates: first written first
  EXPECT_EQ(codes(queries::songByCode(99)), Codes{});
  EXPECT_EQ(codes(queries::songByInitials("WQS")), Codes{1});
  EXPECT_EQ(codes(queries::songByInitials("wqs")), Codes{1});
  EXPECT_EQ(codes(queries::songByTitleAndWordCount("love", 2)), (Codes{2, 4}));
  EXPECT_EQ(codes(queries::songByTitleAndWordCount("忘情水", 2)), Codes{});
  EXPECT_EQ(codes(queries::songByTitleAndSinger("Love", "JAY CHOU")), Codes{2});
  EXPECT_EQ(codes(queries::songByTitleAndCategory("LOVE", "axb")), Codes{4});
  EXPECT_EQ(codes(queries::songByTitleAndLanguage("忘情水", "国语")), Codes{1});
  EXPECT_EQ(codes(queries::wordCount(3)), Codes{1});
  EXPECT_EQ(codes(queries::codeRange(2, 3)), (Codes{2, 3, 2}));
  // A range whose low bound is above its high bound matches nothing and raises no error.
  EXPECT_EQ(codes(queries::codeRange(5, 1)), Codes{});
}

// The values are bound as parameters, so quotes and SQL fragments inside them are compared as
// plain text and match no row.
TEST_P(QueriesTest, QuotesAndSqlInValuesAreJustText) {
  EXPECT_EQ(codes(queries::songByTitleAndSinger("say \"hi\"", "O'Neil")), Codes{3});
  EXPECT_EQ(codes(queries::songByInitials("\" or \"\"=\"")), Codes{});
  EXPECT_EQ(codes(queries::songByInitials("' OR 1=1 --")), Codes{});
  EXPECT_EQ(codes(queries::songByTitleAndSinger("x\" OR 1=1 OR s_name=\"", "y")), Codes{});
}

// Worked case: albumPrefix("1") matches ok_num "1" (song 2) and "10" (song 3) but not " 7 "-style
// blanks or empty values.
TEST_P(QueriesTest, PrefixSearchesMatchTheirTextLiterally) {
  struct Case {
    Query q;
    Codes want;
  } cases[] = {
      {queries::singerPrefix("jay"), {2}},      // letter case ignored
      {queries::singerPrefix("50%"), {2}},      // second singer; '%' is a plain character
      {queries::singerPrefix("50"), {2, 4}},
      {queries::singerPrefix("O'"), {3}},
      {queries::singerPrefix("back\\"), {2}},
      {queries::singerPrefix(""), {1, 2, 3, 4, 2}},
      {queries::categoryPrefix("a_"), {3}},     // '_' is not a wildcard: "axb" stays out
      {queries::categoryPrefix("a\\"), {2}},
      {queries::categoryPrefix("a"), {3, 4, 2}},
      {queries::languagePrefix("英"), {2, 3}},
      {queries::storagePrefix("1"), {1, 2, 3, 4}},
      {queries::storagePrefix("%"), {}},
      {queries::albumPrefix("1"), {2, 3}},
      {queries::albumPrefix("0"), {1, 4, 2}},
  };
  for (const Case& c : cases) {
    // The first bound value is put in the failure message; std::get throws if that value is not a
    // string.
    const std::string p = std::get<std::string>(c.q.params.front());
    EXPECT_EQ(codes(c.q), c.want) << c.q.where << " with " << p;
  }
}

// Folders are added in the order c, a, b and must come back in that order with strictly rising
// IDs, which shows the order follows ID and not the path text.
TEST_P(QueriesTest, VenueTablesComeInIdOrder) {
  for (const char* f : {"/media/c/", "/media/a/", "/media/b/"}) venue.addStorage(f);
  Dataset ds(manager());
  ds.setQuery(queries::storageFolders());
  ds.open();
  std::vector<std::string> folders;
  std::int64_t lastId = 0;
  for (ds.first(); !ds.eof(); ds.next()) {
    folders.push_back(ds.asString("d_path"));
    EXPECT_GT(ds.asInt("ID"), lastId);
    lastId = ds.asInt("ID");
  }
  EXPECT_EQ(folders, (std::vector<std::string>{"/media/c/", "/media/a/", "/media/b/"}));
}

// Registers QueriesTest so that it runs against both store kinds.
KTV_ON_BOTH_STORES(QueriesTest);

}  // namespace
