// The library window's "测量歌曲音量": every song not yet measured, in the background with the
// progress box, the window in use meanwhile; and the import's check box measuring what came in.
#include <QApplication>

#include <filesystem>

#include "common/loudness/song_measure.h"
#include "common/mediagen/mediagen.h"
#include "tests/librarian/librarian_fixture.h"
#include "tests/support/wait.h"

namespace ktv::test {
namespace {

namespace fs = std::filesystem;

const std::string& tone() {
  static TempDir folder;
  static const std::string path = [] {
    const std::string p = folder.file("tone.mpg");
    mediagen::ClipOptions o;
    o.seconds = 1.0;
    o.width = 160;
    o.height = 120;
    mediagen::makeClip(p, mediagen::Kind::Mpg, o);
    return p;
  }();
  return path;
}

class LoudnessMenu : public LibrarianTest {
 protected:
  bool measured(const std::string& path) {
    auto lib = store::Connection::open(venue.songLibPath());
    return loudness::isMeasured(*lib, path);
  }
};

TEST_F(LoudnessMenu, MeasuresEverySongInTheBackgroundWithTheProgressBox) {
  const std::string songs = dir.file("songs/");
  fs::create_directories(songs);
  for (const char* name : {"a.mpg", "b.mpg", "c.mpg"}) fs::copy_file(tone(), songs + name);
  venue.addStorage(songs);
  venue.addSongs({{.song_n = 1, .d_path = "a.mpg", .s_name = "一"},
                  {.song_n = 2, .d_path = "b.mpg", .s_name = "二"},
                  {.song_n = 3, .d_path = "c.mpg", .s_name = "三"},
                  {.song_n = 4, .d_path = "gone.mpg", .s_name = "四"}});
  librarian::TSongManager& w = window(false);
  EXPECT_FALSE(w.V1->isEnabled());  // until the library is open
  w.ToolButton_openClick();
  ASSERT_TRUE(w.V1->isEnabled());
  EXPECT_EQ(w.V1->text(), QStringLiteral("测量歌曲音量"));
  w.show();

  w.V1->trigger();
  // The window is given back at once: the box shows while the songs are measured.
  EXPECT_FALSE(w.dir_->isHidden());
  EXPECT_EQ(w.suiprogressbar1->maximum(), 4);
  ASSERT_TRUE(waitUntil([&] { return w.dir_->isHidden(); }, 120000));
  for (const char* name : {"a.mpg", "b.mpg", "c.mpg"}) EXPECT_TRUE(measured(songs + name)) << name;
  EXPECT_TRUE(w.StatusBar1->currentMessage().contains(QStringLiteral("4")));
  EXPECT_TRUE(dialogs.messages().isEmpty());

  // The smart import's check box measures what it imported.
  fs::create_directories(dir.file("new/流行/歌手"));
  fs::copy_file(tone(), dir.file("new/流行/歌手/新歌.mpg"));
  dialogs.folders.push_back(QString::fromStdString(dir.file("new")));
  dialogs.yesNoAnswers.push_back(true);
  dialogs.checkAnswers.push_back(true);
  w.suiDBNavigator2Click();
  ASSERT_TRUE(waitUntil([&] { return measured(dir.file("new/流行/歌手/新歌.mpg")); }, 120000));
  ASSERT_TRUE(waitUntil([&] { return w.dir_->isHidden(); }, 120000));
}

}  // namespace
}  // namespace ktv::test
