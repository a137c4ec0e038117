// 原唱/伴唱 for a library imported before: `librarian channels` and the operation behind it.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/store/store.h"
#include "librarian/dialogs/command_line.h"
#include "librarian/import/stream_channels.h"
#include "tests/libops/libops_fixture.h"
#include "tests/support/files.h"

namespace ktv::test {
namespace {

// Fixture with seven songs covering each case the channel fill has to tell apart: a fillable row,
// an already-filled row, a one-stream file, a missing file, an unknown storage number, a
// non-numeric one, and an empty ok_ch.
class StreamChannels : public LibopsTest {
 protected:
  // One storage folder holding a two-stream and a one-stream file; songs of every case.
  void SetUp() override {
    venue.addStorage(tmp.file("songs/"));
    // The last argument is the number of audio streams written; only the two-stream file can yield
    // a second channel.
    writeProgramStream(tmp.file("songs/双音轨.vob"), 2);
    writeProgramStream(tmp.file("songs/单音轨.mpg"), 1);
    venue.addSongs({
        {.song_n = 1, .d_path = "双音轨.vob", .s_name = "待填"},                       // 1/1: filled
        {.song_n = 2, .d_path = "双音轨.vob", .s_name = "已填", .ok_ch = "1", .play_channel = 2},
        {.song_n = 3, .d_path = "单音轨.mpg", .s_name = "单音轨"},                     // one stream
        {.song_n = 4, .d_path = "没有.vob", .s_name = "文件不在"},                     // missing
        {.song_n = 5, .dest_d = "9", .d_path = "双音轨.vob", .s_name = "无存盘"},      // no folder
        {.song_n = 6, .dest_d = "x", .d_path = "双音轨.vob", .s_name = "坏盘号"},      // no number
        {.song_n = 7, .d_path = "双音轨.vob", .s_name = "空", .ok_ch = ""},            // not 1/1
    });
  }

  // Every row as text, in table order.
  std::vector<std::vector<std::string>> rows() {
    auto con = store::Connection::open(lib());
    store::Dataset ds(con);
    ds.setQuery(store::queries::allSongs());
    ds.open();
    std::vector<std::vector<std::string>> out;
    // Record numbers are 1-based here, so the loop runs from 1 to recordCount inclusive.
    for (int i = 1; i <= ds.recordCount(); ++i) {
      ds.setRecNo(i);
      std::vector<std::string> row;
      for (const std::string& c : ds.columns()) row.push_back(ds.asString(c));
      out.push_back(row);
    }
    return out;
  }
};

TEST_F(StreamChannels, OnlySongsStillAtOneOneWithTwoStreamsAreFilled) {
  auto expected = rows();
  auto con = store::Connection::open(store::managerPath(start()));
  store::Dataset storage(con);
  storage.setQuery(store::queries::storageFolders());
  storage.open();
  struct Bar : librarian::ChannelFillProgress {
    int maximum = -1, last = -1;
    void setMaximum(int m) override { maximum = m; }
    void setPosition(int p) override { last = p; }
  } bar;
  // The test expects: filled counts song 1; looked counts the two 1/1 songs whose file opened (1
  // and 3); missing counts songs 4, 5 and 6, whose file could not be located.
  const librarian::ChannelFillResult r = librarian::fillStreamChannels(songs(), storage, &bar);
  EXPECT_EQ(r.filled, 1);
  EXPECT_EQ(r.looked, 2);
  EXPECT_EQ(r.missing, 3);
  // The bar's maximum and final position are both the total row count of 7, so skipped rows still
  // advance the progress.
  EXPECT_EQ(bar.maximum, 7);
  EXPECT_EQ(bar.last, 7);
  // Song 1 gets 原唱 1 / 伴唱 2; nothing else of any row changes.
  const int okCh = songs().fieldIndex("ok_ch");
  // Row 0 is song 1 because rows() follows table order; only its ok_ch is expected to change.
  expected[0][std::size_t(okCh)] = "2";
  EXPECT_EQ(rows(), expected);
  songs().first();
  EXPECT_EQ(songs().asString("ok_ch"), "2") << "the query shows what it wrote";

  // Run again: nothing left to fill.
  EXPECT_EQ(librarian::fillStreamChannels(songs(), storage).filled, 0);
  // A second run must leave every row unchanged, so filling is idempotent.
  EXPECT_EQ(rows(), expected);
}

TEST_F(StreamChannels, CommandLineFillsTheWholeLibraryAndSaysHowMany) {
  std::ostringstream out, err;
  EXPECT_EQ(librarian::run_command_line({"channels"}, start(), out, err), 0) << err.str();
  EXPECT_NE(out.str().find("已为 1 首歌曲填写原唱伴唱音轨"), std::string::npos) << out.str();
  EXPECT_EQ(rows()[0][std::size_t(songs().fieldIndex("ok_ch"))], "2");
  // An extra argument is a usage error and exits with 2, not 1.
  EXPECT_EQ(librarian::run_command_line({"channels", "extra"}, start(), out, err), 2);
  // The stream is cleared so the help text is searched on its own.
  out.str("");
  EXPECT_EQ(librarian::run_command_line({"--help"}, start(), out, err), 0);
  EXPECT_NE(out.str().find("librarian channels"), std::string::npos);
}

}  // namespace
}  // namespace ktv::test
