// The demo venue: a library whose every song has its media file, settings the stage can start
// with, list and group files that lead the stage's request lists to real songs, the welcome
// pictures, and no second venue over an existing one.
#include <gtest/gtest.h>

#include <QImageReader>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/lyrics/lrc.h"
#include "common/security/password.h"
#include "common/songlists/songlists.h"
#include "common/store/store.h"
#include "common/text/text.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tools/venue/demo.h"

namespace fs = std::filesystem;
using ktv::store::Connection;
using ktv::store::Dataset;
using ktv::store::Query;

namespace {

// Reads at most n bytes from the start of the file and shrinks the string to what was actually
// read, so a short file gives fewer bytes and one that cannot be opened gives an empty string,
// never trailing zeros.
std::string readBytes(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

using ktv::test::readFile;

// Whether a file's first bytes are those of its kind, by its extension.
bool looksLikeItsKind(const std::string& path) {
  // Sixteen bytes covers every check below; the furthest one reads the four-byte tag at offset 8,
  // ending at byte 11.
  const std::string head = readBytes(path, 16);
  const std::string ext = fs::path(path).extension().string();
  // Anything under 12 bytes is refused before any compare, so the compares at offset 8 never run
  // past the end of head.
  if (head.size() < 12) return false;
  // The expected bytes contain a zero byte, so the string is built with an explicit length of 4; a
  // plain literal would stop at the first zero.
  if (ext == ".mpg") return head.compare(0, 4, std::string("\x00\x00\x01\xba", 4)) == 0;
  // Both RIFF kinds share their first four bytes, and only the form type in bytes 8 to 11 tells a
  // .dat from an .avi.
  if (ext == ".dat") return head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "CDXA") == 0;
  if (ext == ".avi") return head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "AVI ") == 0;
  // An MP3 passes with a leading ID3 tag, or when its first byte is 0xff and the top three bits of
  // the second are all set: ff fb passes, ff 1b does not.
  if (ext == ".mp3")
    return head.compare(0, 3, "ID3") == 0 ||
           (static_cast<unsigned char>(head[0]) == 0xff &&
            (static_cast<unsigned char>(head[1]) & 0xe0) == 0xe0);
  // Any other extension, including an uppercase one such as .MP3, counts as the wrong kind.
  return false;
}

// One song library row as the tests read it; fields carry the library's column names and are
// filled by songs() in declaration order.
struct Song {
  std::int64_t code;
  std::string dest_d, d_path, s_name, s_star, ok_ch, ok_num, ok_bak, first_line, star_2nd, s_lang;
  std::int64_t play_channel, num_word;
};

// One demo venue is built for the whole suite and every test reads it; each test checks status_
// first, so a failed build stops each of them at its first assertion.
class DemoVenue : public ::testing::Test {
 protected:
  // Runs once before any test; the return of venue_demo is kept in status_ so the tests, not the
  // setup, report a failed build.
  static void SetUpTestSuite() {
    dir_ = new ktv::test::TempDir();
    venue_ = dir_->path() + "venue/";
    DemoOptions options;
    options.clipSeconds = 2.0;  // the real demo makes longer clips; the kinds are what matter here
    options.verbose = false;
    status_ = venue_demo(venue_, options);
  }
  // Deleting the temporary folder removes the venue under it; dir_ is nulled so a repeated
  // teardown deletes nothing.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Opens the song library afresh on each call and copies every row of the allSongs query, in the
  // order the query yields them.
  static std::vector<Song> songs() {
    auto con = Connection::open(ktv::store::songLibPath(venue_));
    Dataset d(con);
    d.setQuery(ktv::store::queries::allSongs());
    d.open();
    std::vector<Song> out;
    // isEmpty is checked along with eof, so an empty library gives an empty vector without reading
    // any field.
    for (d.first(); !d.isEmpty() && !d.eof(); d.next()) {
      out.push_back({d.asInt("song_n"), d.asString("dest_d"), d.asString("d_path"),
                     d.asString("s_name"), d.asString("s_star"), d.asString("ok_ch"),
                     d.asString("ok_num"), d.asString("ok_bak"), d.asString("first_line"),
                     d.asString("star_2nd"), d.asString("s_lang"), d.asInt("play_channel"),
                     d.asInt("num_word")});
    }
    return out;
  }

  // Opens its own connection for a single query and returns only how many rows it yields.
  static int countRows(const std::string& db, const Query& q) {
    auto con = Connection::open(db);
    Dataset d(con);
    d.setQuery(q);
    d.open();
    return d.recordCount();
  }

  static ktv::test::TempDir* dir_;
  static std::string venue_;
  // Starts at -1, so a venue that was never built fails the status checks just as a failed build
  // would.
  static int status_;
};

ktv::test::TempDir* DemoVenue::dir_ = nullptr;
std::string DemoVenue::venue_;
int DemoVenue::status_ = -1;

TEST_F(DemoVenue, EverySongHasItsMediaFileAndTheColumnsTheStageReads) {
  ASSERT_EQ(status_, 0);
  const std::vector<Song> all = songs();
  ASSERT_GE(all.size(), 12u);

  auto con = Connection::open(ktv::store::managerPath(venue_));
  Dataset storage(con);
  storage.setQuery(ktv::store::queries::storageFolders());
  storage.open();
  // Exactly one storage folder, so every song's d_path hangs from this one path.
  ASSERT_EQ(storage.recordCount(), 1);
  const std::string folder = storage.asString("d_path");
  EXPECT_EQ(folder, venue_ + "songs/");

  std::set<std::int64_t> codes;
  std::set<std::string> kinds, languages;
  for (const Song& s : all) {
    SCOPED_TRACE(s.s_name);
    // insert reports false in .second for a code already seen, which flags a duplicate code.
    EXPECT_TRUE(codes.insert(s.code).second) << "code " << s.code << " twice";
    EXPECT_EQ(s.dest_d, "1");
    EXPECT_EQ(s.ok_ch, "1");
    EXPECT_EQ(s.ok_num, "0");  // random play takes only these
    EXPECT_EQ(s.play_channel, 1);
    EXPECT_FALSE(s.s_star.empty());
    EXPECT_FALSE(s.ok_bak.empty());
    // first_line and num_word must equal what the text helpers derive from the title, since the
    // stage searches by these derived values.
    EXPECT_EQ(s.first_line, ktv::text::first_line_of(s.s_name));
    EXPECT_EQ(s.num_word, ktv::text::num_word(s.s_name));
    // The full path the request panels build: storage folder followed directly by d_path.
    const std::string file = folder + s.d_path;
    // ASSERT ends the whole test at the first missing file, because the content check that follows
    // would only read nothing.
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_TRUE(looksLikeItsKind(file)) << file;
    kinds.insert(fs::path(file).extension().string());
    languages.insert(s.s_lang);
  }
  // Every extension looksLikeItsKind knows appears at least once, and no other extension does.
  EXPECT_EQ(kinds, (std::set<std::string>{".avi", ".dat", ".mp3", ".mpg"}));
  EXPECT_EQ(languages, (std::set<std::string>{"国语", "粤语", "闽南语"}));
  // The set is ordered, so begin is the smallest code: numbering starts at 1001.
  EXPECT_EQ(*codes.begin(), 1001);
  // A code typed on the stage finds its song.
  EXPECT_EQ(countRows(ktv::store::songLibPath(venue_), ktv::store::queries::songByCode(1001)), 1);
}

TEST_F(DemoVenue, SettingsRowHoldsTheHashedPasswordAndTheWelcomeTexts) {
  ASSERT_EQ(status_, 0);
  auto con = Connection::open(ktv::store::managerPath(venue_));
  Dataset settings(con);
  settings.setQuery(ktv::store::queries::settings());
  settings.open();
  ASSERT_EQ(settings.recordCount(), 1);
  // The closewindows column holds the password; it must not contain the clear digits yet must
  // satisfy check_password.
  const std::string stored = settings.asString("closewindows");
  EXPECT_EQ(stored.find("8888"), std::string::npos) << "the password is stored in clear";
  EXPECT_TRUE(ktv::security::check_password("8888", stored));
  // Empty, shorter, longer and space-led strings must all fail, so only the exact four digits
  // match.
  for (const char* wrong : {"", "888", "88888", " 8888"})
    EXPECT_FALSE(ktv::security::check_password(wrong, stored)) << "'" << wrong << "'";
  EXPECT_EQ(settings.asString("open_face_wellcome"), "欢迎光临 Vantor KTV");
  EXPECT_FALSE(settings.asString("open_face_add").empty());
  EXPECT_FALSE(settings.asString("open_face_telephone").empty());
  EXPECT_TRUE(settings.asBool("play_option"));
  const std::string vcd = settings.asString("vcd_path");
  ASSERT_FALSE(vcd.empty());
  // The drive path is joined directly with a relative file name, so it must end in a slash.
  EXPECT_EQ(vcd.back(), '/');
  EXPECT_FALSE(fs::exists(vcd + "MPEGAV/AVSEQ01.dat"));  // no disc in the drive
  // A new venue starts with an empty request queue.
  EXPECT_EQ(countRows(ktv::store::managerPath(venue_), ktv::store::queries::requestQueue()), 0);
}

// Each list file holds the distinct values of its column in ascending order, and every title of
// a group file is found by the lookup the stage's request list makes with that value.
TEST_F(DemoVenue, ListAndGroupFilesLeadTheRequestListsToRealSongs) {
  ASSERT_EQ(status_, 0);
  const std::vector<Song> all = songs();
  // One list file: its name, whether its lines compare as numbers, how a song yields its value,
  // and the query the stage makes with a title and that value.
  struct Column {
    const char* listFile;
    bool numeric;
    std::function<std::string(const Song&)> value;
    std::function<Query(const std::string& title, const std::string& value)> lookup;
  };
  const Column columns[] = {
      {ktv::songlists::kWordCountList, true,
       [](const Song& s) { return std::to_string(s.num_word); },
       [](const std::string& t, const std::string& v) {
         // List lines are text, so the word count is parsed back to a number before the lookup.
         return ktv::store::queries::songByTitleAndWordCount(t, std::stoll(v));
       }},
      {ktv::songlists::kSingerList, false, [](const Song& s) { return s.s_star; },
       ktv::store::queries::songByTitleAndSinger},
      {ktv::songlists::kLanguageList, false, [](const Song& s) { return s.s_lang; },
       ktv::store::queries::songByTitleAndLanguage},
      {ktv::songlists::kCategoryList, false, [](const Song& s) { return s.ok_bak; },
       ktv::store::queries::songByTitleAndCategory},
  };
  const std::string output = ktv::store::outputFolder(venue_);
  const std::string lib = ktv::store::songLibPath(venue_);
  for (const Column& c : columns) {
    SCOPED_TRACE(c.listFile);
    const auto lines = ktv::songlists::readLines(output + c.listFile);
    ASSERT_TRUE(lines.has_value());
    // A multimap keeps every title of a value, including two songs with the same title and value.
    std::multimap<std::string, std::string> titlesByValue;
    std::set<std::string> values;
    for (const Song& s : all) {
      titlesByValue.emplace(c.value(s), s.s_name);
      values.insert(c.value(s));
    }
    // Comparing as sets checks content only; the size check next catches a value listed twice,
    // which the set would hide.
    EXPECT_EQ(std::set<std::string>(lines->begin(), lines->end()), values);
    EXPECT_EQ(lines->size(), values.size()) << "a value is listed twice";
    // Each neighbouring pair must strictly increase, which also rules out repeats; word counts
    // compare as numbers, so 10 comes after 9 rather than before 2.
    for (size_t i = 1; i < lines->size(); ++i) {
      const std::string& a = (*lines)[i - 1];
      const std::string& b = (*lines)[i];
      EXPECT_TRUE(c.numeric ? std::stoll(a) < std::stoll(b) : ktv::text::text_less(a, b))
          << a << " before " << b;
    }
    for (const std::string& v : *lines) {
      // groupFilePath gives nothing when no group file can be named for the value.
      const auto path = ktv::songlists::groupFilePath(output, v);
      ASSERT_TRUE(path.has_value()) << v;
      const auto group = ktv::songlists::readLines(*path);
      ASSERT_TRUE(group.has_value()) << *path;
      std::multiset<std::string> expected;
      auto [from, to] = titlesByValue.equal_range(v);
      for (auto it = from; it != to; ++it) expected.insert(it->second);
      // Multisets compare titles together with their counts, in any order.
      EXPECT_EQ(std::multiset<std::string>(group->begin(), group->end()), expected) << v;
      for (const std::string& title : *group)
        EXPECT_GE(countRows(lib, c.lookup(title, v)), 1) << title << " / " << v;
    }
  }
  // The files are GBK on disk, as every reader expects.
  const std::string raw = readFile(output + ktv::songlists::kLanguageList);
  // The search is for the GBK bytes followed by CRLF, so both the encoding and the Windows line
  // end are checked.
  EXPECT_NE(raw.find(ktv::text::toGbk("国语") + "\r\n"), std::string::npos);
}

TEST_F(DemoVenue, AudioOnlySongsHaveLyricsHalfInGbkHalfInUtf8) {
  ASSERT_EQ(status_, 0);
  int audioOnly = 0;
  int gbk = 0;
  int withWordTimes = 0;
  for (const Song& s : songs()) {
    // The media path is built from the venue's songs folder, the storage folder the first test
    // confirms.
    const QString media = QString::fromStdString(venue_ + "songs/" + s.d_path);
    const QString lrc = ktv::lyrics::lyricsFileFor(media);
    // Only .mp3 songs must have a lyrics file; every other kind must have none.
    if (!QString::fromStdString(s.d_path).endsWith(".mp3")) {
      EXPECT_EQ(lrc, "") << s.d_path;
      continue;
    }
    ++audioOnly;
    ASSERT_NE(lrc, "") << s.d_path;
    const ktv::lyrics::ParseResult r = ktv::lyrics::loadFile(lrc);
    ASSERT_TRUE(r.ok()) << s.d_path << ": " << r.fault.toStdString();
    EXPECT_EQ(r.lyrics.title.toStdString(), s.s_name);
    EXPECT_EQ(r.lyrics.artist.toStdString(), s.s_star);
    EXPECT_GE(r.lyrics.lines.size(), 4u);
    // Every line within the clip.
    EXPECT_LE(r.lyrics.lines.back().startMs, 2000) << s.d_path;
    if (r.lyrics.gbk) ++gbk;
    // Per-word times on the first line mark a file with word timings.
    if (!r.lyrics.lines.front().words.empty()) ++withWordTimes;
  }
  EXPECT_GE(audioOnly, 4);
  // Exactly half the audio-only songs are GBK: with 4 of them, 2 must be; an odd count can never
  // pass.
  EXPECT_EQ(gbk * 2, audioOnly);
  EXPECT_GE(withWordTimes, 1);
}

TEST_F(DemoVenue, WelcomePicturesForTheThreeScreenWidths) {
  ASSERT_EQ(status_, 0);
  struct Case { const char* name; int width, height; };
  for (const Case c : {Case{"backsmal.jpg", 640, 480}, Case{"back.jpg", 800, 600},
                       Case{"backbig.jpg", 1024, 768}}) {
    QImageReader reader(QString::fromStdString(venue_ + c.name));
    EXPECT_EQ(reader.format(), "jpeg") << c.name;
    EXPECT_EQ(reader.size(), QSize(c.width, c.height)) << c.name;
  }
}

TEST_F(DemoVenue, RefusesToMakeAVenueOverAnExistingOne) {
  ASSERT_EQ(status_, 0);
  const std::string lib = ktv::store::songLibPath(venue_);
  // The library's bytes and the first clip's write time are kept to show that the refused second
  // run changed neither.
  const std::string before = readFile(lib);
  const auto firstClip = fs::directory_iterator(venue_ + "songs/")->path();
  const auto clipTime = fs::last_write_time(firstClip);
  DemoOptions options;
  // Different options, so a second run that went ahead would make shorter clips and alter the
  // files.
  options.clipSeconds = 1.0;
  options.verbose = false;
  EXPECT_NE(venue_demo(venue_, options), 0);
  EXPECT_EQ(readFile(lib), before);
  EXPECT_EQ(fs::last_write_time(firstClip), clipTime);

  // A folder holding only one of the two databases is a venue too.
  ktv::test::TempDir other;
  // Only the manager database is made, inside sysdata; there is no song library.
  fs::create_directories(other.path() + "sysdata");
  ktv::store::createManager(ktv::store::managerPath(other.path()));
  EXPECT_NE(venue_demo(other.path(), options), 0);
  // The refusal leaves nothing behind: neither a song library nor a songs folder.
  EXPECT_FALSE(fs::exists(ktv::store::songLibPath(other.path())));
  EXPECT_FALSE(fs::exists(other.path() + "songs"));
}

}  // namespace
