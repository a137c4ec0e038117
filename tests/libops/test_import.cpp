// The smart folder import on real folder trees and a real library.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/store/store.h"
#include "common/text/text.h"
#include "librarian/import/folder_import.h"
#include "tests/libops/libops_fixture.h"
#include "tests/support/files.h"
#include "tests/support/scripted_dialogs.h"

namespace ktv::test {
namespace {

namespace fs = std::filesystem;
using librarian::hasMediaEnding;
using librarian::ImportProgress;
using librarian::importFolder;

void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

struct Recorder : ImportProgress {
  std::vector<std::pair<std::string, int>> folders;
  std::vector<int> positions;
  std::function<void(int)> onPosition;
  std::function<void(const std::string&)> onFolder;
  void folder(const std::string& path, int maximum) override {
    folders.emplace_back(path, maximum);
    if (onFolder) onFolder(path);
  }
  void position(int p) override {
    positions.push_back(p);
    if (onPosition) onPosition(p);
  }
};

class Import : public LibopsTest {};

// A storage list of n folders, none holding the trees the tests import.
librarian::StorageFolders storageRows(int n) {
  std::vector<std::string> folders;
  for (int i = 0; i < n; ++i) folders.push_back("/nonexistent/storage" + std::to_string(i) + "/");
  return librarian::StorageFolders(folders);
}

TEST(ImportEndings, LastBytesOfTheNameIgnoringAsciiCase) {
  struct Case { const char* name; bool media; };
  const Case cases[] = {
      {"忘情水.mpg", true}, {"A.MPG", true}, {"xmp3", true},   {"form", true},    {"xavi", true},
      {"a.Dat", true},      {"b.wmv", true}, {"c.wav", true},  {"d.asf", true},   {"e.rm", true},
      {"f.RMVB", true},     {"rm", true},    {"mp3", true},    {"readme.txt", false},
      {"cover.jpg", false}, {"x.swf", false}, {"m", false},    {"", false},
      {"a.mpg.bak", false},
      // The endings of songs with their vocal and accompaniment in two streams, and audio files.
      {"a.vob", true},      {"b.MKV", true}, {"c.mp4", true},  {"d.M4A", true},   {"e.ogg", true},
      {"f.wma", true},      {"g.FLAC", true}, {"xflac", true}, {"flac", true},    {"lac", false},
      {"h.webm", false},    {"i.mp4.part", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasMediaEnding(c.name), c.media) << c.name;
}

// D:\歌曲 holding D:\歌曲\流行\歌手\忘情水.mpg, with largest code 120 and three storage rows.
TEST_F(Import, WritesEveryFieldOfTheRecordFromThePath) {
  const std::string file = tmp.file("歌曲/流行/歌手/忘情水.mpg");
  touch(file);
  venue.addSong({.song_n = 120, .s_name = "旧歌"});
  Recorder progress;
  const auto result = importFolder(songs(), storageRows(3), tmp.file("歌曲"), progress);
  EXPECT_EQ(result.records, 1);
  EXPECT_EQ(result.lastCode, 121);

  auto con = store::Connection::open(lib());
  store::Dataset ds(con);
  ds.setQuery(store::queries::allSongs());
  ds.open();
  ASSERT_EQ(ds.recordCount(), 2);
  ds.last();
  const std::string root = text::drive_root(file);
  EXPECT_EQ(ds.asInt("song_n"), 121);
  EXPECT_EQ(ds.asString("d_path"), file.substr(root.size()));
  EXPECT_TRUE(ds.asString("d_path").ends_with("/歌曲/流行/歌手/忘情水.mpg")) << ds.asString("d_path");
  EXPECT_EQ(ds.asString("s_name"), "忘情水");
  EXPECT_EQ(ds.asString("first_line"), "WQS");
  EXPECT_EQ(ds.asInt("num_word"), 3);
  EXPECT_EQ(ds.asString("ok_ch"), "1");
  EXPECT_EQ(ds.asString("ok_num"), "0");
  EXPECT_EQ(ds.asString("ok_bak"), "流行");
  EXPECT_EQ(ds.asInt("play_channel"), 1);
  EXPECT_EQ(ds.asString("dest_d"), "4");
  EXPECT_EQ(ds.asString("s_star"), "歌手");
  EXPECT_EQ(ds.asString("star_2nd"), "");
  EXPECT_FALSE(ds.isNull("star_2nd"));
  EXPECT_EQ(ds.asString("s_lang"), "国");
  // The window's query holds the new row too.
  EXPECT_EQ(songs().recordCount(), 2);

  // Every folder on the way set the caption (with its "/") and its file count as maximum.
  const std::string top = text::withSlash(fs::canonical(tmp.file("歌曲")).string());
  ASSERT_FALSE(progress.folders.empty());
  EXPECT_EQ(progress.folders.front(), std::make_pair(top, 0));
  EXPECT_NE(std::find(progress.folders.begin(), progress.folders.end(),
                      std::make_pair(top + "流行/歌手/", 1)),
            progress.folders.end());
}

// The quick look at each media file's audio streams: two or more give 原唱 1 / 伴唱 2.
TEST_F(Import, FilesWithTwoAudioStreamsGetTheirVocalAndAccompanimentStreams) {
  writeProgramStream(tmp.file("v/歌手/双音轨.vob"), 2);
  writeProgramStream(tmp.file("v/歌手/三音轨.mpg"), 3);
  writeProgramStream(tmp.file("v/歌手/单音轨.mpg"), 1);
  touch(tmp.file("v/歌手/空.mkv"));
  Recorder progress;
  EXPECT_EQ(importFolder(songs(), storageRows(0), tmp.file("v"), progress).records, 4);
  auto con = store::Connection::open(lib());
  store::Dataset ds(con);
  ds.setQuery(store::queries::allSongs());
  ds.open();
  std::map<std::string, std::pair<std::int64_t, std::string>> channels;
  for (int i = 1; i <= ds.recordCount(); ++i) {
    ds.setRecNo(i);
    channels[ds.asString("s_name")] = {ds.asInt("play_channel"), ds.asString("ok_ch")};
  }
  using P = std::pair<std::int64_t, std::string>;
  EXPECT_EQ(channels["双音轨"], P(1, "2"));
  EXPECT_EQ(channels["三音轨"], P(1, "2"));
  EXPECT_EQ(channels["单音轨"], P(1, "1"));
  EXPECT_EQ(channels["空"], P(1, "1"));

  // Only what the walk found as media is looked at.
  std::vector<std::string> probed;
  librarian::ImportOptions options;
  options.audioStreams = [&probed](const std::string& path) {
    probed.push_back(path);
    return 0;
  };
  writeProgramStream(tmp.file("w/notes.txt"), 2);
  touch(tmp.file("w/a.mp3"));
  EXPECT_EQ(importFolder(songs(), storageRows(0), tmp.file("w"), progress, options).records, 1);
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_TRUE(probed[0].ends_with("/w/a.mp3")) << probed[0];
}

TEST_F(Import, MediaFilesOnlySubFoldersWhereTheyAreMetAndCodesInWalkOrder) {
  for (const char* f : {"t/A.MPG", "t/readme.txt", "t/cover.jpg", "t/xmp3", "t/sub/b.mp3",
                        "t/sub/deeper/c.rmvb", "t/texts/only.txt", "t/texts/notes.doc"})
    touch(tmp.file(f));
  Recorder progress;
  const auto result = importFolder(songs(), storageRows(0), tmp.file("t"), progress);
  EXPECT_EQ(result.records, 4);
  EXPECT_EQ(result.lastCode, 4);
  const auto codes = codesIn(lib());
  ASSERT_EQ(codes.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(codes[static_cast<std::size_t>(i)], i + 1);
  // A folder of non-media files still shows its file count.
  const std::string top = text::withSlash(fs::canonical(tmp.file("t")).string());
  EXPECT_NE(std::find(progress.folders.begin(), progress.folders.end(),
                      std::make_pair(top + "texts/", 2)),
            progress.folders.end());
  EXPECT_EQ(progress.folders.front(), std::make_pair(top, 4));
  // Back from a sub-folder, the bar is the parent's again.
  EXPECT_EQ(progress.folders.back().first, top);
  // The titles are the file names without extension; storage number 1 with no storage rows.
  auto con = store::Connection::open(lib());
  store::Dataset ds(con);
  ds.setQuery(store::queries::allSongs());
  ds.open();
  std::vector<std::string> titles;
  for (int i = 0; i < 4; ++i, ds.next()) {
    titles.push_back(ds.asString("s_name"));
    EXPECT_EQ(ds.asString("dest_d"), "1");
  }
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"A", "b", "c", "xmp3"}));
}

TEST_F(Import, ALinkLoopEndsAndALinkedFileIsImported) {
  touch(tmp.file("loop/a.mpg"));
  fs::create_directory_symlink(tmp.file("loop"), tmp.file("loop/again"));
  fs::create_directory_symlink(tmp.path(), tmp.file("loop/up"));
  fs::create_symlink(tmp.file("loop/a.mpg"), tmp.file("loop/link.mp3"));
  fs::create_directory_symlink(tmp.file("loop"), tmp.file("loop/folder.mpg"));
  Recorder progress;
  const auto result = importFolder(songs(), storageRows(1), tmp.file("loop"), progress);
  EXPECT_EQ(result.records, 2);  // a.mpg and the link to it; no folder is entered twice
  EXPECT_EQ(rowsIn(lib(), "song_lib"), 2);
  EXPECT_EQ(progress.folders.size(), 1u);
}

TEST_F(Import, AnUnreadableFolderIsSkippedAndTheWalkGoesOn) {
  if (::geteuid() == 0) GTEST_SKIP() << "every folder is readable for root";
  touch(tmp.file("u/a.mpg"));
  touch(tmp.file("u/locked/b.mpg"));
  touch(tmp.file("u/open/c.mpg"));
  ::chmod(tmp.file("u/locked").c_str(), 0);
  Recorder progress;
  const auto result = importFolder(songs(), storageRows(0), tmp.file("u"), progress);
  ::chmod(tmp.file("u/locked").c_str(), 0755);
  EXPECT_EQ(result.records, 2);
  ASSERT_EQ(result.skippedFolders.size(), 1u);
  EXPECT_NE(result.skippedFolders[0].find("locked"), std::string::npos);
}

// A folder that is gone by the time the walk comes to it cannot be listed: it is skipped like an
// unreadable one (this also runs as root, for whom every folder is readable).
TEST_F(Import, AFolderThatCannotBeListedIsSkippedAndTheWalkGoesOn) {
  touch(tmp.file("g/a.mpg"));
  touch(tmp.file("g/one/b.mpg"));
  touch(tmp.file("g/two/c.mpg"));
  const std::string top = text::withSlash(fs::canonical(tmp.file("g")).string());
  Recorder progress;
  std::string removed;
  progress.onFolder = [&](const std::string& path) {
    if (!removed.empty() || path == top) return;
    removed = path.ends_with("/one/") ? top + "two/" : top + "one/";
    fs::remove_all(removed);
  };
  const auto result = importFolder(songs(), storageRows(0), tmp.file("g"), progress);
  EXPECT_EQ(result.records, 2);
  EXPECT_EQ(result.skippedFolders, std::vector<std::string>{removed});
}

// Another program reading the library sees the records while the import runs.
TEST_F(Import, RecordsAreCommittedWhileTheWalkGoesOn) {
  for (int i = 0; i < 5; ++i) touch(tmp.file("c/s" + std::to_string(i) + ".mpg"));
  Recorder progress;
  std::vector<int> seen;
  progress.onPosition = [&](int p) {
    if (p > 0) seen.push_back(rowsIn(lib(), "song_lib"));
  };
  librarian::ImportOptions options;
  options.commitInterval = std::chrono::milliseconds(0);
  importFolder(songs(), storageRows(0), tmp.file("c"), progress, options);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));

  // With the usual interval, everything is in the file at the end.
  for (int i = 0; i < 3; ++i) touch(tmp.file("d/s" + std::to_string(i) + ".mpg"));
  EXPECT_EQ(importFolder(songs(), storageRows(0), tmp.file("d"), progress).lastCode, 8);
  EXPECT_EQ(rowsIn(lib(), "song_lib"), 8);
}

// An error stops the walk; the records written before it stay, and the counter matches them.
TEST_F(Import, AnErrorStopsTheWalkAndKeepsEveryRecordBeforeIt) {
  for (const char* f : {"e/a.mpg", "e/b.mpg", "e/boom.mpg", "e/c.mpg", "e/d.mpg"}) touch(tmp.file(f));
  execSql(lib(), "CREATE TRIGGER refuse BEFORE INSERT ON song_lib WHEN NEW.s_name = 'boom' "
                 "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  Recorder progress;
  librarian::ImportResult result;
  try {
    importFolder(songs(), storageRows(0), tmp.file("e"), progress, {}, &result);
    FAIL() << "the import went through";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("refused by the test"), std::string::npos) << e.what();
  }
  EXPECT_LT(result.records, 5);
  EXPECT_EQ(rowsIn(lib(), "song_lib"), result.records);
  EXPECT_EQ(songs().recordCount(), result.records);
  EXPECT_EQ(result.lastCode, result.records);
}

TEST_F(Import, AFolderThatDoesNotExistIsAnError) {
  Recorder progress;
  EXPECT_THROW(importFolder(songs(), storageRows(0), tmp.file("missing"), progress), std::runtime_error);
  touch(tmp.file("plain.mpg"));
  EXPECT_THROW(importFolder(songs(), storageRows(0), tmp.file("plain.mpg"), progress), std::runtime_error);
  EXPECT_EQ(rowsIn(lib(), "song_lib"), 0);
}

// The window's command: chooser, question, then the import with the window's progress box; an
// error is shown after the window is given back.
TEST_F(Import, TheWindowCommandAsksFirstAndGivesTheWindowBack) {
  touch(tmp.file("w/one.mpg"));
  touch(tmp.file("w/boom.mpg"));
  ScriptedDialogs dialogs;
  std::vector<std::string> calls;
  Recorder progress;
  librarian::ImportWindow window;
  window.progress = &progress;
  window.showProgress = [&] { calls.push_back("show"); };
  window.hideProgress = [&] { calls.push_back("hide"); };
  window.detachBrowser = [&] { calls.push_back("detach"); };
  window.reattachBrowser = [&] { calls.push_back("reattach"); };
  venue.addSong({.song_n = 7});

  // Cancelled chooser, then No: nothing happens.
  EXPECT_EQ(librarian::runImportCommand(nullptr, dialogs, songs(), storageRows(0), window).records, 0);
  dialogs.folders.push_back(QString::fromStdString(tmp.file("w")));
  dialogs.yesNoAnswers.push_back(false);
  EXPECT_EQ(librarian::runImportCommand(nullptr, dialogs, songs(), storageRows(0), window).records, 0);
  EXPECT_TRUE(calls.empty());
  ASSERT_EQ(dialogs.shown.size(), 3u);
  EXPECT_EQ(dialogs.shown[2].caption, QStringLiteral("确认"));
  EXPECT_EQ(dialogs.shown[2].text, QString::fromUtf8(librarian::kImportQuestion));

  dialogs.folders.push_back(QString::fromStdString(tmp.file("w")));
  dialogs.yesNoAnswers.push_back(true);
  EXPECT_EQ(librarian::runImportCommand(nullptr, dialogs, songs(), storageRows(0), window).lastCode, 9);
  EXPECT_EQ(calls, (std::vector<std::string>{"detach", "show", "reattach", "hide"}));
  EXPECT_TRUE(dialogs.messages().isEmpty());

  // An error: the message comes after the window is back.
  execSql(lib(), "CREATE TRIGGER refuse BEFORE INSERT ON song_lib WHEN NEW.s_name = 'boom' "
                 "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  calls.clear();
  dialogs.folders.push_back(QString::fromStdString(tmp.file("w")));
  dialogs.yesNoAnswers.push_back(true);
  touch(tmp.file("w/sub/boom.mpg"));  // new: the files imported above are skipped
  const auto r = librarian::runImportCommand(nullptr, dialogs, songs(), storageRows(0), window);
  EXPECT_EQ(calls, (std::vector<std::string>{"detach", "show", "reattach", "hide"}));
  ASSERT_EQ(dialogs.messages().size(), 1);
  EXPECT_TRUE(dialogs.messages()[0].contains(QStringLiteral("refused by the test")));
  EXPECT_TRUE(dialogs.messages()[0].contains(QStringLiteral("已有 2 首，跳过")));  // what it skipped
  EXPECT_EQ(rowsIn(lib(), "song_lib"), 3 + r.records);
}

}  // namespace
}  // namespace ktv::test
