#include "common/songlists/songlists.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text/text.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

using namespace ktv::songlists;
using Lines = std::vector<std::string>;

namespace {

using ktv::test::readFile;

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SongLists, WritesGbkWithCrLfAfterEveryLine) {
  ktv::test::TempDir dir;
  const std::string path = dir.file("代号点歌单.txt");
  const Lines lines = {"代号点歌单", "", "", joinFields({"1001", "忘情水", "WQS"}), "Love你  "};
  writeLines(path, lines);
  const std::string want = ktv::text::toGbk("代号点歌单") + "\r\n\r\n\r\n" +
                           "1001     " + ktv::text::toGbk("忘情水") + "     WQS\r\n" +
                           "Love" + ktv::text::toGbk("你") + "  \r\n";
  EXPECT_EQ(readFile(path), want);
  EXPECT_EQ(readLines(path), lines);

  writeLines(path, {"x"});  // created anew: the longer old content is gone
  EXPECT_EQ(readFile(path), "x\r\n");
  writeLines(path, {});
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(readLines(path), Lines{});
  writeLines(path, {""});  // one empty value (a group of songs with no value)
  EXPECT_EQ(readFile(path), "\r\n");
  EXPECT_EQ(readLines(path), Lines{""});
}

TEST(SongLists, ReadsLinesAsWrittenByOthers) {
  ktv::test::TempDir dir;
  struct Case {
    std::string bytes;
    Lines want;
  } cases[] = {
      {"a\r\nb", {"a", "b"}},               // last line without CR LF
      {"a\r\n\r\n", {"a", ""}},             // trailing empty line kept, no extra one
      {" a \r\n\tb\r\n", {" a ", "\tb"}},   // nothing trimmed
      {"a\nb\n", {"a", "b"}},                // bare LF line ends (edited by hand)
      {"a\nb\r\nc", {"a", "b", "c"}},        // mixed line ends
      {"a\n\n", {"a", ""}},                  // trailing empty line kept, no extra one
      {"a\rb\r\n\r", {"a\rb", "\r"}},       // a CR not before LF is part of the line
      {ktv::text::toGbk("歌星") + "\r\n", {"歌星"}},
  };
  for (const Case& c : cases) {
    spit(dir.file("f.txt"), c.bytes);
    EXPECT_EQ(readLines(dir.file("f.txt")), c.want);
  }
  EXPECT_EQ(readLines(dir.file("missing.txt")), std::nullopt);
  EXPECT_EQ(readLines(dir.path()), std::nullopt);  // a folder cannot be read as a file
}

TEST(SongLists, WriteFailureNamesTheFile) {
  ktv::test::TempDir dir;
  const std::string path = dir.file("no_such_folder/字数.txt");
  try {
    writeLines(path, {"1"});
    FAIL() << "wrote into a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

TEST(SongLists, JoinsWithFiveSpaces) {
  EXPECT_EQ(joinFields({}), "");
  EXPECT_EQ(joinFields({"a"}), "a");
  EXPECT_EQ(joinFields({"1", "", "x"}), "1          x");
}

TEST(SongLists, GroupFilesStayPlainFilesInsideTheOutputFolder) {
  ktv::test::TempDir dir;
  const std::string out = dir.file("output/");
  std::filesystem::create_directory(out);
  std::string longCjk;
  for (int i = 0; i < 85; ++i) longCjk += "歌";
  struct Case {
    std::string value;
    std::optional<std::string> want;
  } cases[] = {
      {"刘德华", out + "刘德华.txt"},
      {"4", out + "4.txt"},
      {"", out + ".txt"},
      {".", out + "..txt"},
      {"..", out + "...txt"},
      {"a b?*\\", out + "a b?*\\.txt"},
      {"AC/DC", std::nullopt},
      {"../../etc/x", std::nullopt},
      {"/abs", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {std::string(251, 'x'), out + std::string(251, 'x') + ".txt"},
      {std::string(252, 'x'), std::nullopt},  // 256 bytes: longer than a name may be
      {longCjk, std::nullopt},  // 85 characters, 255 bytes before ".txt"
      // The menus and the list files keep their names.
      {"代号点歌单", std::nullopt},
      {"类别点歌单", std::nullopt},
      {"歌星名单", std::nullopt},
      {"字数", std::nullopt},
      {"歌星名单 ", out + "歌星名单 .txt"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(groupFilePath(out, c.value), c.want) << c.value.size() << " bytes: " << c.value;
  std::string noSlash = out;
  noSlash.pop_back();
  EXPECT_EQ(groupFilePath(noSlash, "4"), out + "4.txt");

  // A legal name can really be written and read back in place.
  auto p = groupFilePath(out, "");
  ASSERT_TRUE(p);
  writeLines(*p, {"忘情水"});
  EXPECT_TRUE(std::filesystem::exists(out + ".txt"));
}

// A batch replaces its files all together or not at all: a file that cannot be put in place is
// found when it is added, before any file is replaced, and no temporary file is left behind.
TEST(SongLists, ABatchReplacesAllItsFilesOrNone) {
  ktv::test::TempDir dir;
  const std::string a = dir.file("a.txt"), b = dir.file("b.txt"), folder = dir.file("c.txt");
  writeLines(a, {"old a"});
  std::filesystem::create_directory(folder);  // a folder where a file should go
  auto noTemporaries = [&] {
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(".ktv-")) return false;
    return true;
  };
  {
    FileBatch batch;
    batch.add(a, "new a\r\n");
    batch.add(b, "new b\r\n");
    EXPECT_THROW(batch.add(folder, "c\r\n"), std::runtime_error);
  }  // never committed
  EXPECT_EQ(readLines(a), Lines{"old a"});
  EXPECT_FALSE(std::filesystem::exists(b));
  EXPECT_TRUE(noTemporaries());

  FileBatch batch;
  batch.add(b, "first\r\n", 1);
  batch.add(a, "new a\r\n", 0);
  batch.add(b, "second\r\n", 1);  // the same file again: the later content stands
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_EQ(readLines(a), Lines{"old a"});  // nothing in place before commit
  batch.commit();
  EXPECT_EQ(readLines(a), Lines{"new a"});
  EXPECT_EQ(readLines(b), Lines{"second"});
  EXPECT_TRUE(noTemporaries());

  // Lines never break: CR, LF, TAB and NUL inside a line are one space each.
  writeLines(a, {"x\ty", std::string("1\0002", 3), "p\r\nq"});
  EXPECT_EQ(readFile(a), "x y\r\n1 2\r\np  q\r\n");
}

}  // namespace
