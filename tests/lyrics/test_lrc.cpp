// The LRC reader on a table of files: tags, several time tags on a line, offsets, word times,
// GBK and UTF-8 (with and without BOM), line ends, broken lines and empty files; then reading
// from disk (size limit, special files) and finding a song's lyrics file by its name.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/lyrics/lrc.h"
#include "common/text/text.h"
#include "tests/support/temp_dir.h"

namespace ktv::lyrics {
namespace {

QByteArray utf8(const char* s) { return QByteArray(s); }
QByteArray gbk(const char* s) { return QByteArray::fromStdString(text::toGbk(s)); }

struct Expected {
  qint64 start;
  const char* text;
};

struct Case {
  const char* name;
  QByteArray bytes;
  std::vector<Expected> lines;  // empty with a fault
  const char* fault = "";       // a part of the fault; "" when the file is good
};

std::vector<Case> cases() {
  return {
      {"tags", utf8("[ti:朋友]\n[ar:周华健]\n[al:专辑]\n[by:someone]\n[re:a program]\n"
                    "[00:01.00]这些年 一个人"),
       {{1000, "这些年 一个人"}}},
      {"fraction forms", utf8("[00:01]a\n[00:02.5]b\n[00:03.25]c\n[00:04.125]d\n[01:02:03]e\n"
                              "[100:00.00]f"),
       {{1000, "a"}, {2500, "b"}, {3250, "c"}, {4125, "d"}, {62030, "e"}, {6000000, "f"}}},
      {"several stamps, sorted", utf8("[00:30.50][00:10.00]副歌\n[00:20.00]主歌"),
       {{10000, "副歌"}, {20000, "主歌"}, {30500, "副歌"}}},
      {"positive offset shows words earlier", utf8("[offset:+500]\n[00:02.00]a\n[00:00.20]b"),
       {{0, "b"}, {1500, "a"}}},
      {"negative offset, given after the lines", utf8("[00:02.00]a\n[offset:-300]"),
       {{2300, "a"}}},
      {"untimed and bracketed text lines are not shown",
       utf8("just a note\n[Chorus]\n[00:01.00][Chorus] la la\n  [00:02.00]  b  "),
       {{1000, "[Chorus] la la"}, {2000, "b"}}},
      {"empty timed line stays (a pause in the words)", utf8("[00:01.00]a\n[00:03.00]\n"),
       {{1000, "a"}, {3000, ""}}},
      {"CR LF and CR line ends", utf8("[00:01.00]a\r\n[00:02.00]b\r[00:03.00]c\r\n"),
       {{1000, "a"}, {2000, "b"}, {3000, "c"}}},
      {"UTF-8 with BOM", utf8("\xEF\xBB\xBF[ti:歌]\n[00:01.00]我的歌"), {{1000, "我的歌"}}},
      {"GBK", gbk("[ti:忘情水]\n[ar:刘德华]\n[00:01.00]曾经年少爱追梦\n[00:04.00]一心只想往前飞"),
       {{1000, "曾经年少爱追梦"}, {4000, "一心只想往前飞"}}},
      {"literal angle brackets are text", utf8("[00:01.00]I <3 you <b>"),
       {{1000, "I <3 you <b>"}}},
      {"empty file", QByteArray(), {}, "empty"},
      {"blanks only", utf8(" \n\r\n\t"), {}, "empty"},
      {"BOM only", utf8("\xEF\xBB\xBF"), {}, "empty"},
      {"tags but no time", utf8("[ti:a]\n[ar:b]\nwords"), {}, "no time tags"},
      {"broken time", utf8("[00:01.00]a\n[00:6x.00]b"), {}, "line 2: broken tag \"[00:6x.00]\""},
      {"seconds past 59", utf8("[00:75.00]a"), {}, "line 1: broken tag"},
      {"unclosed bracket", utf8("[00:01.00]a\n\n[00:02.00"), {}, "line 3: broken tag \"[00:02.00\""},
      {"fraction of four digits", utf8("[00:01.0000]a"), {}, "broken tag"},
      {"offset that is no number", utf8("[offset:soon]\n[00:01.00]a"), {}, "line 1: broken tag"},
  };
}

TEST(Lrc, TableOfFiles) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const ParseResult r = parse(c.bytes);
    if (*c.fault) {
      EXPECT_FALSE(r.ok());
      EXPECT_TRUE(r.fault.contains(QString::fromUtf8(c.fault))) << r.fault.toStdString();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.fault.toStdString();
    ASSERT_EQ(r.lyrics.lines.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(r.lyrics.lines[i].startMs, c.lines[i].start) << i;
      EXPECT_EQ(r.lyrics.lines[i].text, QString::fromUtf8(c.lines[i].text)) << i;
    }
  }
}

TEST(Lrc, TagsAndEncodingAreReported) {
  const ParseResult u = parse(utf8("\xEF\xBB\xBF[ti:朋友]\n[ar:周华健]\n[al:专辑]\n[00:01.00]x"));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u.lyrics.title, "朋友");  // the BOM does not hide the first tag
  EXPECT_EQ(u.lyrics.artist, "周华健");
  EXPECT_EQ(u.lyrics.album, "专辑");
  EXPECT_FALSE(u.lyrics.gbk);

  const ParseResult g = parse(gbk("[ti:忘情水]\n[ar:刘德华]\n[offset:250]\n[00:01.00]x"));
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g.lyrics.gbk);
  EXPECT_EQ(g.lyrics.title, "忘情水");
  EXPECT_EQ(g.lyrics.artist, "刘德华");
  EXPECT_EQ(g.lyrics.offsetMs, 250);
  EXPECT_EQ(g.lyrics.lines.at(0).startMs, 750);
}

TEST(Lrc, WordTimes) {
  // Absolute word times, text before the first one, a closing time that only ends the last word,
  // and the same line sung again later: its word times move with it. The offset moves all.
  const ParseResult r = parse(utf8("[offset:100]\n"
                                   "[00:01.00][00:11.00]我<00:01.50>的 <00:02.00>歌<00:02.60>\n"
                                   "[00:05.00] <00:05.20>Hello <00:05.80>world "));
  ASSERT_TRUE(r.ok()) << r.fault.toStdString();
  ASSERT_EQ(r.lyrics.lines.size(), 3u);
  const Line& first = r.lyrics.lines[0];
  EXPECT_EQ(first.text, "我的 歌");
  struct W {
    qint64 start;
    const char* text;
  };
  auto expectWords = [](const Line& l, std::vector<W> want) {
    ASSERT_EQ(l.words.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(l.words[i].startMs, want[i].start) << i;
      EXPECT_EQ(l.words[i].text, QString::fromUtf8(want[i].text)) << i;
    }
  };
  expectWords(first, {{900, "我"}, {1400, "的 "}, {1900, "歌"}, {2500, ""}});
  EXPECT_EQ(r.lyrics.lines[1].startMs, 4900);
  expectWords(r.lyrics.lines[1], {{4900, ""}, {5100, "Hello "}, {5700, "world"}});
  EXPECT_EQ(r.lyrics.lines[1].text, "Hello world");
  EXPECT_EQ(r.lyrics.lines[2].startMs, 10900);
  expectWords(r.lyrics.lines[2], {{10900, "我"}, {11400, "的 "}, {11900, "歌"}, {12500, ""}});
}

TEST(Lrc, LineAtAPositionAndWhenItEnds) {
  const ParseResult r = parse(utf8("[00:01.00]a\n[00:03.00]b\n[00:03.00]c\n[00:06.00]d"));
  ASSERT_TRUE(r.ok());
  const Lyrics& l = r.lyrics;
  EXPECT_EQ(l.lineAt(0), -1);
  EXPECT_EQ(l.lineAt(999), -1);
  EXPECT_EQ(l.lineAt(1000), 0);
  EXPECT_EQ(l.lineAt(2999), 0);
  EXPECT_EQ(l.lineAt(3000), 2);  // of two lines at one time the later one in the file is shown
  EXPECT_EQ(l.lineAt(60000), 3);
  EXPECT_EQ(l.lineEndMs(0, -1), 3000);
  EXPECT_EQ(l.lineEndMs(1, -1), 6000);
  EXPECT_EQ(l.lineEndMs(3, 9000), 9000);  // the last line lasts to the song's end
  EXPECT_EQ(l.lineEndMs(3, -1), 11000);   // or five seconds when the length is unknown
}

TEST(Lrc, Utf8Validation) {
  EXPECT_TRUE(isValidUtf8("abc \xE4\xBD\xA0\xF0\x9F\x8E\xA4", 11));
  EXPECT_FALSE(isValidUtf8("\xC0\x80", 2));          // overlong
  EXPECT_FALSE(isValidUtf8("\xE0\x80\x80", 3));      // overlong
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80", 3));      // surrogate
  EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80", 4));  // past U+10FFFF
  EXPECT_FALSE(isValidUtf8("\xE4\xBD", 2));          // cut short
  EXPECT_FALSE(isValidUtf8("\xC4\xE3", 2));          // GBK "你"
}

void writeBytes(const std::string& path, const QByteArray& bytes) {
  QFile f(QString::fromStdString(path));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

TEST(Lrc, ReadingFiles) {
  test::TempDir dir;
  const std::string good = dir.file("good.lrc");
  writeBytes(good, gbk("[00:01.00]曾经年少爱追梦"));
  const ParseResult r = loadFile(QString::fromStdString(good));
  ASSERT_TRUE(r.ok()) << r.fault.toStdString();
  EXPECT_EQ(r.lyrics.lines.at(0).text, "曾经年少爱追梦");

  // 1 MB is allowed; one byte more is not (and is not read).
  QByteArray big = utf8("[00:01.00]a\n");
  big += QByteArray(int(kMaxFileBytes) - big.size(), ' ');
  writeBytes(dir.file("limit.lrc"), big);
  EXPECT_TRUE(loadFile(QString::fromStdString(dir.file("limit.lrc"))).ok());
  writeBytes(dir.file("big.lrc"), big + " ");
  const ParseResult tooBig = loadFile(QString::fromStdString(dir.file("big.lrc")));
  EXPECT_TRUE(tooBig.fault.contains("larger than 1 MB")) << tooBig.fault.toStdString();

  // Not there, a folder, a pipe nobody writes to (must not block): faults, at once.
  EXPECT_TRUE(loadFile(QString::fromStdString(dir.file("none.lrc"))).fault.contains("cannot be read"));
  ASSERT_EQ(::mkdir(dir.file("folder.lrc").c_str(), 0755), 0);
  EXPECT_TRUE(loadFile(QString::fromStdString(dir.file("folder.lrc"))).fault.contains("not a regular file"));
  ASSERT_EQ(::mkfifo(dir.file("pipe.lrc").c_str(), 0644), 0);
  EXPECT_TRUE(loadFile(QString::fromStdString(dir.file("pipe.lrc"))).fault.contains("not a regular file"));
}

TEST(Lrc, FindingASongsLyricsFile) {
  test::TempDir dir;
  const QString folder = QString::fromStdString(dir.path());
  writeBytes(dir.file("朋友.LRC"), "x");
  writeBytes(dir.file("a.b.Lrc"), "x");
  writeBytes(dir.file("plain.lrc"), "x");
  EXPECT_EQ(lyricsFileFor(folder + "朋友.mp3"), folder + "朋友.LRC");
  EXPECT_EQ(lyricsFileFor(folder + "a.b.wav"), folder + "a.b.Lrc");
  EXPECT_EQ(lyricsFileFor(folder + "plain.MP3"), folder + "plain.lrc");
  EXPECT_EQ(lyricsFileFor(folder + "Plain.mp3"), "");  // the name itself keeps its case
  EXPECT_EQ(lyricsFileFor(folder + "other.mp3"), "");
}

}  // namespace
}  // namespace ktv::lyrics
