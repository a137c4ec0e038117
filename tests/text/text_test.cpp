#include "common/text/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

using namespace ktv::text;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

}  // namespace

TEST(Gbk, ConvertsBothWaysAndCountsBytes) {
  EXPECT_EQ(toGbk("忘情水"), bytes({0xCD, 0xFC, 0xC7, 0xE9, 0xCB, 0xAE}));
  EXPECT_EQ(fromGbk(bytes({0xCD, 0xFC, 0xC7, 0xE9, 0xCB, 0xAE})), "忘情水");
  for (const std::string s : {"", "abc", "月亮代表我的心", "Love你 K歌之王 (live)", "２００２年"}) {
    EXPECT_EQ(fromGbk(toGbk(s)), s) << s;
  }
  EXPECT_EQ(gbkLength("K歌之王"), 7);
  EXPECT_EQ(gbkLength(""), 0);
}

TEST(Gbk, UnconvertibleTextBecomesQuestionMarksAndNothingIsLost) {
  // A character GBK cannot hold is one '?'; the text after it is kept.
  EXPECT_EQ(toGbk("a😀b"), "a?b");
  EXPECT_EQ(toGbk("忘😀😀水"), bytes({0xCD, 0xFC, '?', '?', 0xCB, 0xAE}));
  // Bytes that are not valid UTF-8 are replaced one by one as well.
  EXPECT_EQ(toGbk("x\xFFy"), "x?y");
  EXPECT_EQ(toGbk("x\xE5\x90y"), "x?y");  // a cut-off character takes nothing after it
  // Bad GBK bytes read as U+FFFD each; a truncated pair at the end too.
  EXPECT_EQ(fromGbk(bytes({'a', 0xFF, 'b'})), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(fromGbk(bytes({0xCD, 0xFC, 0xC7})), "忘\xEF\xBF\xBD");
}

TEST(Initials, GbkInitialOfBytePairs) {
  struct Case {
    unsigned char a, b;
    char want;
  } cases[] = {
      {0xB0, 0xA1, 'A'}, {0xB0, 0xA2, 'A'}, {0xD2, 0xBB, 'Y'}, {0xD7, 0xF9, 'Z'},
      {0xD7, 0xFA, 0},   {0xD8, 0xA1, 0},   {0xDF, 0xB9, 0},   {0xB0, 0xA0, 0},
      {'a', 'b', 0},     {0xB1, 0x00, 'B'}, {0xB1, 0x40, 'B'}, {0xB0, 0xC4, 'A'},
      {0xB0, 0xC5, 'B'}, {0xC5, 0xB6, 'O'}, {0xCB, 0xFA, 'T'}, {0xCD, 0xDA, 'W'},
      {0xD4, 0xD0, 'Y'}, {0xD4, 0xD1, 'Z'}, {0xA1, 0xA1, 0},   {0x81, 0x40, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gbk_initial(c.a, c.b), c.want) << std::hex << int(c.a) << " " << int(c.b);
}

TEST(Initials, TitlesInFixedTwoByteSteps) {
  struct Case {
    std::string title;
    std::string want;
  } cases[] = {
      {"", ""},
      {"月亮代表我的心", "YLDBWDX"},
      {"忘情水", "WQS"},
      {"好", "H"},
      {"2002年的第一场雪", std::string("\0\0NDDYCX", 8)},
      {"Love你", std::string("\0\0N", 3)},
      {"ab啊", std::string("\0A", 2)},
      {"a啊", std::string("\0\0", 2)},
      {"abc", std::string("\0\0", 2)},
      {"K歌之王", std::string(4, '\0')},
      {"abcde", std::string(2, '\0')},    // 5 bytes: the fifth is dropped
      {"abcdefg", std::string(4, '\0')},  // 7 bytes: the seventh is paired with 0
      {"啊a", std::string("A\0", 2)},     // 3 bytes: lead pair, then 'a' with 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_initials(toGbk(c.title)), c.want) << c.title;
    std::string stored = c.want;
    for (char& ch : stored)
      if (ch == 0) ch = kNoInitial;
    EXPECT_EQ(first_line_of(c.title), stored) << c.title;
  }
  // A single GBK lead byte at the end reads 0 as its partner and falls into a range.
  EXPECT_EQ(get_initials(bytes({'a', 'b', 0xB1})), std::string("\0B", 2));
}

TEST(WordCount, HalvesRoundToEven) {
  struct Case {
    int twice, want;
  } halves[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 2}, {7, 4}, {9, 4}, {11, 6}, {16, 8}};
  for (const Case& c : halves) EXPECT_EQ(half_to_even(c.twice), c.want) << c.twice;
  EXPECT_EQ(num_word("忘情水"), 3);
  EXPECT_EQ(num_word("abc"), 2);
  EXPECT_EQ(num_word("a"), 0);
  EXPECT_EQ(num_word("K歌之王"), 4);
  EXPECT_EQ(num_word("2002年的第一场雪"), 8);
}

TEST(Paths, FileTitle) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/media/流行/歌手/忘情水.mpg", "忘情水"},
      {"/a/A.B.mpg", "A.B"},
      {"/a/readme", "readme"},
      {"/a/.mpg", ""},
      {"忘情水.mpg", "忘情水"},
      {"/a.b/c", "c"},
      {"/a/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(file_title(c.path), c.want) << c.path;
}

TEST(Paths, SeparatorsAndFolderLevels) {
  EXPECT_EQ(count_backslashes("/歌手/忘情水.mpg"), 2);
  EXPECT_EQ(count_backslashes("//srv/x"), 3);
  EXPECT_EQ(count_backslashes("abc"), 0);
  struct Case {
    std::string path;
    int level;
    std::string want;
  } cases[] = {
      {"/流行/歌手/忘情水.mpg", 1, "歌手"},
      {"/流行/歌手/忘情水.mpg", 2, "流行"},
      {"/X/流行/歌手/忘情水.mpg", 2, "流行"},
      {"/media/流行/歌手/忘情水.mpg", 1, "歌手"},
      {"/歌手/忘情水.mpg", 1, "歌手"},
      {"/歌手/忘情水.mpg", 2, ""},
      {"/忘情水.mpg", 1, ""},
      {"/忘情水.mpg", 2, ""},
      {"忘情水.mpg", 1, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_folder(c.path, c.level), c.want) << c.path << " level " << c.level;
}

TEST(Paths, CountFilesSkipsSubfoldersOnly) {
  ktv::test::TempDir dir;
  for (const char* name : {"a.mpg", "b.dat", "readme.txt", ".hidden"})
    std::ofstream(dir.file(name)) << "x";
  std::filesystem::create_directory(dir.file("sub"));
  std::ofstream(dir.file("sub/inner.mpg")) << "x";
  EXPECT_EQ(count_files(dir.path()), 4);
  std::string noSlash = dir.path();
  noSlash.pop_back();
  EXPECT_EQ(count_files(noSlash), 4);
  EXPECT_EQ(count_files(dir.file("sub")), 1);
  EXPECT_EQ(count_files(dir.file("missing")), 0);
  EXPECT_EQ(count_files(dir.file("a.mpg")), 0);  // a file is not a folder
}

TEST(Paths, DriveRootIsTheMountPointHoldingThePath) {
  EXPECT_EQ(drive_root("/"), "/");
  EXPECT_EQ(drive_root("/proc/self/status"), "/proc/");

  ktv::test::TempDir dir;
  const std::string file = dir.file("歌手/忘情水.mpg");  // need not exist
  const std::string root = drive_root(file);
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.back(), '/');
  const std::string canonical = std::filesystem::canonical(dir.path()).string() + "/";
  EXPECT_EQ(canonical.compare(0, root.size(), root), 0) << root << " vs " << canonical;
  struct stat a {}, b {};
  ASSERT_EQ(::stat(root.c_str(), &a), 0);
  ASSERT_EQ(::stat(dir.path().c_str(), &b), 0);
  EXPECT_EQ(a.st_dev, b.st_dev);
}

TEST(TextOrder, PinyinOfFirstCharacterLettersWithoutCaseAndAFixedTieOrder) {
  // Chinese by GBK bytes (pinyin of the first character), ASCII letters without case; values
  // equal but for case stay side by side in one fixed order.
  std::vector<std::string> v = {"周杰伦", "jay", "阿杜", "JAY", "Beyond", "Jay", "张学友", "a", ""};
  std::stable_sort(v.begin(), v.end(), text_less);
  const std::vector<std::string> expected = {"", "a", "Beyond", "JAY", "Jay", "jay",
                                             "阿杜", "张学友", "周杰伦"};
  EXPECT_EQ(v, expected);
  // A text comes before its continuations, whatever the case.
  EXPECT_TRUE(text_less("Ab", "abc"));
  EXPECT_TRUE(text_less("ab", "ABC"));
  // The trail byte of a two-byte character is not folded as a letter:
  // 乤 is 81 61 ("a"), 丳 is 81 50 ("P").
  EXPECT_TRUE(text_less("丳", "乤"));
  EXPECT_FALSE(text_less("x", "x"));
}

TEST(SongPathParts, SingerAndCategoryStopAtTheMountPoint) {
  const std::string root = drive_root("/");
  ASSERT_EQ(root, "/");
  struct Case {
    std::string path, d_path, singer, category;
  } cases[] = {
      {"/歌曲/流行/歌手/忘情水.mpg", "歌曲/流行/歌手/忘情水.mpg", "歌手", "流行"},
      {"/歌手/忘情水.mpg", "歌手/忘情水.mpg", "歌手", ""},
      {"/忘情水.mpg", "忘情水.mpg", "", ""},
  };
  for (const auto& c : cases) {
    const SongPathParts p = song_path_parts(c.path);
    EXPECT_EQ(p.d_path, c.d_path) << c.path;
    EXPECT_EQ(p.singer, c.singer) << c.path;
    EXPECT_EQ(p.category, c.category) << c.path;
  }
}
