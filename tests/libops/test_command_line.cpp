// The librarian's command line in a real venue folder.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "librarian/dialogs/command_line.h"
#include "common/libops/library_copy.h"
#include "tests/libops/libops_fixture.h"

namespace ktv::test {
namespace {

namespace fs = std::filesystem;
using Codes = std::vector<std::optional<std::int64_t>>;

// Runs the command line against the fixture's venue folder; run clears both streams first, so each
// check reads only the last call's output.
class CommandLine : public LibopsTest {
 protected:
  int run(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    // Exit codes seen in these tests: 0 on success, 1 when the operation fails or needs --yes, 2
    // on bad usage.
    return librarian::run_command_line(args, start(), out, err);
  }
  std::ostringstream out, err;
};

TEST_F(CommandLine, HelpAndBadUsage) {
  EXPECT_EQ(run({"--help"}), 0);
  for (const char* word : {"import DIR", "menus", "backup FILE", "restore FILE", "merge FILE", "--yes"})
    EXPECT_NE(out.str().find(word), std::string::npos) << word;
  // An unknown command, a missing argument, an extra argument and an unknown option all give 2.
  EXPECT_EQ(run({"frobnicate"}), 2);
  EXPECT_EQ(run({"import"}), 2);
  EXPECT_EQ(run({"menus", "extra"}), 2);
  EXPECT_EQ(run({"--bogus", "menus"}), 2);
  EXPECT_FALSE(err.str().empty());
}

TEST_F(CommandLine, ImportAndMenusDoTheButtonsWork) {
  venue.addSong({.song_n = 41, .s_name = "老歌"});
  venue.addStorage("/media/a/");
  fs::create_directories(tmp.file("new/流行/王菲"));
  std::ofstream(tmp.file("new/流行/王菲/红豆.mpg")) << "x";
  // With 41 already in the library, the one imported file gets code 42, and the output names the
  // count.
  EXPECT_EQ(run({"import", tmp.file("new")}), 0) << err.str();
  EXPECT_EQ(codesIn(lib()), (Codes{41, 42}));
  EXPECT_NE(out.str().find("1"), std::string::npos);

  EXPECT_EQ(run({"menus"}), 0) << err.str();
  // One menu file per singer folder name, plus the category list, land in the output folder.
  EXPECT_TRUE(fs::exists(venue.outputFolder() + "王菲.txt"));
  EXPECT_TRUE(fs::exists(venue.outputFolder() + "类别点歌单.txt"));

  EXPECT_EQ(run({"import", tmp.file("missing")}), 1);
  EXPECT_FALSE(err.str().empty());
  fs::remove_all(venue.outputFolder());
  // With the output folder gone, menus fails with 1 and names it in err.
  EXPECT_EQ(run({"menus"}), 1);
  EXPECT_NE(err.str().find("output"), std::string::npos) << err.str();
}

TEST_F(CommandLine, BackupAndRestoreNeedYesWhereTheButtonsAsk) {
  venue.addSong({.song_n = 1});
  EXPECT_EQ(run({"backup", tmp.file("copy.txt")}), 0) << err.str();
  EXPECT_NE(out.str().find(libops::kBackupDone), std::string::npos);
  EXPECT_EQ(codesIn(tmp.file("copy.db")), (Codes{1}));

  venue.addSong({.song_n = 2});
  // An existing target is left unchanged without --yes; --yes works before or after the file name.
  EXPECT_EQ(run({"backup", tmp.file("copy")}), 1);
  EXPECT_NE(err.str().find(libops::kOverwriteQuestion), std::string::npos);
  EXPECT_EQ(codesIn(tmp.file("copy.db")), (Codes{1}));
  EXPECT_EQ(run({"backup", "--yes", tmp.file("copy")}), 0);
  EXPECT_EQ(codesIn(tmp.file("copy.db")), (Codes{1, 2}));

  makeLibrary(tmp.file("other.db"), {7});
  EXPECT_EQ(run({"restore", tmp.file("other.db")}), 1);
  EXPECT_NE(err.str().find(libops::kRestoreQuestion), std::string::npos);
  EXPECT_EQ(codesIn(lib()), (Codes{1, 2}));
  EXPECT_EQ(run({"restore", tmp.file("other.db"), "--yes"}), 0) << err.str();
  EXPECT_NE(out.str().find(libops::kRestoreDone), std::string::npos);
  EXPECT_EQ(codesIn(lib()), (Codes{7}));

  std::ofstream(tmp.file("notes.txt")) << "notes";
  // A file that is not a library fails with 1 and leaves the library as it was.
  EXPECT_EQ(run({"restore", "--yes", tmp.file("notes.txt")}), 1);
  EXPECT_NE(err.str().find(libops::kRestoreFailed), std::string::npos);
  EXPECT_EQ(codesIn(lib()), (Codes{7}));
}

TEST_F(CommandLine, MergeAppendsWithoutAQuestion) {
  venue.addSong({.song_n = 10});
  makeLibrary(tmp.file("more.db"), {10, 20});
  EXPECT_EQ(run({"merge", tmp.file("more.db")}), 0) << err.str();
  // The incoming 10 clashes with the library's 10 and comes in as 11, while 20 keeps its code.
  EXPECT_EQ(codesIn(lib()), (Codes{10, 11, 20}));
  std::ofstream(tmp.file("bad.db")) << "bad";
  EXPECT_EQ(run({"merge", tmp.file("bad.db")}), 1);
  // A file that is not a library fails the merge and adds no rows.
  EXPECT_EQ(codesIn(lib()).size(), 3u);
}

}  // namespace
}  // namespace ktv::test
