// A song without video on the stage: the welcome picture with its title and singer, and its
// lyrics from the lyrics file beside it, drawn where they belong at 1024x768 and 1920x1080, in
// step with the playing position (its time, a pause, a seek on the position bar), under the
// panels and strips; without a lyrics file, with a broken one, and a video song with one.
#include <QFile>
#include <QImage>
#include <QTest>

#include <algorithm>

#include <filesystem>

#include "common/lyrics/song_screen.h"
#include "common/media/engine.h"
#include "common/mediagen/mediagen.h"
#include "tests/stage/stage_fixture.h"

namespace ktv::stagetest {
namespace {

using lyrics::LyricsOverlay;
using stage::TForm1;

const char* const kLyrics =
    "[ti:歌词里的标题]\n[ar:歌词里的歌手]\n"
    "[00:00.30]第一句歌词在这里\n[00:02.00]第二句歌词\n[00:03.50]第三句歌词\n"
    "[00:05.00]最后一句\n";

// One song of 7 s for the whole binary.
const std::string& song() {
  static test::TempDir folder;
  static const std::string path = [] {
    const std::string p = folder.file("song.mp3");
    mediagen::ClipOptions o;
    o.seconds = 7;
    mediagen::makeClip(p, mediagen::Kind::Mp3, o);
    return p;
  }();
  return path;
}

const std::string& videoSong() {
  static test::TempDir folder;
  static const std::string path = [] {
    const std::string p = folder.file("video.mpg");
    mediagen::ClipOptions o;
    o.seconds = 3;
    o.width = 160;
    o.height = 120;
    mediagen::makeClip(p, mediagen::Kind::Mpg, o);
    return p;
  }();
  return path;
}

const QColor kPicture{0x50, 0x50, 0x50};

bool near(QRgb a, const QColor& b, int tolerance = 40) {
  return std::abs(qRed(a) - b.red()) <= tolerance && std::abs(qGreen(a) - b.green()) <= tolerance &&
         std::abs(qBlue(a) - b.blue()) <= tolerance;
}

// Pixels of a colour inside a rectangle of the image.
int count(const QImage& image, const QRect& r, const QColor& colour, int tolerance = 40) {
  int n = 0;
  const QRect area = r.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (near(image.pixel(x, y), colour, tolerance)) ++n;
  return n;
}

class StageLyricsTest : public StageTest, public ::testing::WithParamInterface<QSize> {
 protected:
  void SetUp() override {
    media::Engine::initialize();
    media::Engine::setSilentSinks(true);
    for (const char* name : {"backsmal.jpg", "back.jpg", "backbig.jpg"}) {
      QImage image(64, 48, QImage::Format_RGB32);
      image.fill(kPicture);
      ASSERT_TRUE(image.save(QString::fromStdString(venue.folder() + name), "JPG"));
    }
    venue.addStorage(venue.folder() + "songs/");
    std::filesystem::create_directories(venue.folder() + "songs");
  }

  // A song of the library with its file (and its lyrics file when lrc is given), queued.
  std::string addSong(const std::string& file, const std::string& source, const char* lrc,
                      const char* lrcName = nullptr) {
    const std::string path = venue.folder() + "songs/" + file;
    std::filesystem::copy_file(source, path);
    if (lrc) {
      std::string name = lrcName ? lrcName : file.substr(0, file.rfind('.')) + ".lrc";
      QFile f(QString::fromStdString(venue.folder() + "songs/" + name));
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(lrc);
    }
    venue.addSong({.song_n = 1004, .d_path = file, .s_name = "朋友", .s_star = "周华健"});
    venue.addQueue("1004", "朋友", path);
    return path;
  }

  TForm1& play(QSize screen) {
    // Not shown: a full-screen window would take the offscreen screen's own size.
    TForm1& f = start(screen);
    f.Timer_song_queueTimer();
    EXPECT_TRUE(f.playing);
    EXPECT_TRUE(waitUntil([&] { return !f.song_screen->overlay()->isHidden(); }));
    return f;
  }

  LyricsOverlay& overlay() { return *form->song_screen->overlay(); }
};

TEST_P(StageLyricsTest, TitleAndLyricsFollowThePlayingPosition) {
  const QSize screen = GetParam();
  addSong("朋友.mp3", song(), kLyrics, "朋友.LRC");
  TForm1& f = play(screen);
  LyricsOverlay& o = overlay();
  ASSERT_EQ(f.size(), screen);
  EXPECT_EQ(o.geometry(), f.DSVideoWindowEx1->rect());
  EXPECT_EQ(o.mapTo(&f, QPoint(0, 0)), QPoint(0, 0));
  EXPECT_EQ(o.size(), screen);
  ASSERT_NE(o.lyrics(), nullptr);
  EXPECT_TRUE(f.back->isHidden());  // no greeting or QR code over the song

  // The title and singer of the library (not the lyrics' own tags), in the top third.
  ASSERT_TRUE(waitUntil([&] { return o.currentLine() == 0 && o.fillPixels() > 0; }));
  QImage shot = f.grab().toImage();
  const QRect title = o.titleRect();
  const QRect singer = o.singerRect();
  EXPECT_LT(title.bottom(), screen.height() / 3);
  EXPECT_LT(singer.bottom(), screen.height() / 3 + screen.height() / 20);
  EXPECT_LT(title.bottom(), singer.top() + 2);
  EXPECT_GT(title.height(), screen.height() / 16);  // large: readable across the room
  EXPECT_GT(count(shot, title, LyricsOverlay::kTitle), title.height() * 4);
  EXPECT_GT(count(shot, singer, LyricsOverlay::kUnsung), singer.height() * 2);
  // "朋友" is narrower than the lyrics' own "歌词里的标题" would be.
  EXPECT_LT(title.width(), screen.width() / 2);

  // The current line below the middle, the picture around it, the line after it below.
  const QRect line = o.currentLineRect();
  EXPECT_GT(line.top(), screen.height() / 2);
  EXPECT_LT(line.bottom(), screen.height() * 9 / 10);
  EXPECT_GT(count(shot, line, LyricsOverlay::kUnsung) + count(shot, line, LyricsOverlay::kSung),
            line.height() * 4);
  EXPECT_GT(count(shot, QRect(0, screen.height() / 2, screen.width() / 20, 10), kPicture), 0);
  EXPECT_GT(count(shot, o.rowRect(1), LyricsOverlay::kUnsung), o.rowRect(1).height() * 4);
  EXPECT_EQ(o.currentText(), "第一句歌词在这里");
  EXPECT_EQ(o.nextText(), "第二句歌词");

  // The sung part grows in its colour from the left, up to where the position has come.
  ASSERT_TRUE(waitUntil([&] { return o.fillPixels() > line.width() / 3; }));
  shot = f.grab().toImage();
  const int sung = o.fillPixels();  // as painted: nothing ran between the two
  EXPECT_GT(count(shot, QRect(line.left(), line.top(), sung - 4, line.height()),
                  LyricsOverlay::kSung, 30),
            line.height());
  EXPECT_EQ(count(shot, line.adjusted(sung + 12, 0, 0, 0), LyricsOverlay::kSung, 30), 0);

  // The panels and strips stay on top: the next-song caption and the clock.
  EXPECT_TRUE(near(shot.pixel(f.next_song_name->geometry().topLeft() + QPoint(2, 2)),
                   stage::look::kSkyBlue, 8));
  EXPECT_TRUE(near(shot.pixel(f.Panel2->geometry().topLeft() + QPoint(1, 1)), Qt::black, 8));

  // The next line takes over at its time, as the engine plays it.
  ASSERT_TRUE(waitUntil([&] { return o.currentLine() == 1; }));
  const qint64 at = f.FilterGraph1->positionMs();
  EXPECT_GE(at, 2000 - 60);
  EXPECT_LT(at, 2000 + 1500);
  EXPECT_EQ(o.currentText(), "第二句歌词");
  EXPECT_EQ(o.nextText(), "第三句歌词");

  // Paused: the words stand still.
  ASSERT_TRUE(waitUntil([&] { return f.DSTrackBar1->maximum() > 4000; }));
  f.P1Click();
  QTest::qWait(150);
  const int standing = o.fillPixels();
  QTest::qWait(500);
  EXPECT_EQ(o.currentLine(), 1);
  EXPECT_NEAR(o.fillPixels(), standing, 2);

  // Back on the position bar: the first line again; forward: the third.
  f.DSTrackBar1->setValue(400);
  ASSERT_TRUE(waitUntil([&] { return o.currentLine() == 0; }, 10000));
  EXPECT_NEAR(double(f.FilterGraph1->positionMs()), 400.0, 50.0);
  f.DSTrackBar1->setValue(4200);
  ASSERT_TRUE(waitUntil([&] { return o.currentLine() == 2; }, 10000));
  EXPECT_EQ(o.currentText(), "第三句歌词");
  f.P1Click();
  ASSERT_TRUE(waitUntil([&] { return o.currentLine() == 3; }, 10000));
  EXPECT_GE(f.FilterGraph1->positionMs(), 5000 - 60);

  // The song ends: the picture goes with it, the welcome layer comes back.
  f.FilterGraph1GraphComplete();
  EXPECT_TRUE(waitUntil([&] { return o.isHidden(); }));
  EXPECT_FALSE(f.back->isHidden());
}

INSTANTIATE_TEST_SUITE_P(Screens, StageLyricsTest,
                         ::testing::Values(QSize(1024, 768), QSize(1920, 1080)),
                         [](const ::testing::TestParamInfo<QSize>& screen) {
                           return std::to_string(screen.param.width()) + "x" +
                                  std::to_string(screen.param.height());
                         });

using StageSongScreenTest = StageLyricsTest;

TEST_F(StageSongScreenTest, WithoutLyricsTheTitlePictureAlone) {
  addSong("朋友.mp3", song(), nullptr);
  TForm1& f = play(QSize(1024, 768));
  LyricsOverlay& o = overlay();
  EXPECT_EQ(o.lyrics(), nullptr);
  EXPECT_EQ(o.currentLine(), -1);
  const QImage shot = f.grab().toImage();
  EXPECT_GT(count(shot, o.titleRect(), LyricsOverlay::kTitle), 0);
  for (int row = 0; row < 2; ++row)
    EXPECT_EQ(count(shot, o.rowRect(row).adjusted(0, 0, -200, 0), LyricsOverlay::kUnsung, 20), 0);
  EXPECT_EQ(f.song_screen->lastFault(), "");
}

TEST_F(StageSongScreenTest, BrokenLyricsAreNamedOnceAndTheTitleStays) {
  const std::string path = addSong("朋友.mp3", song(), "[00:01.00]好的一句\n[00:0x.00]坏的一句\n");
  testing::internal::CaptureStderr();
  TForm1& f = play(QSize(1024, 768));
  // The replay opens the file again: nothing is reported twice.
  f.N22Click();
  ASSERT_TRUE(waitUntil([&] { return !f.song_screen->overlay()->isHidden(); }));
  const std::string log = testing::internal::GetCapturedStderr();
  LyricsOverlay& o = overlay();
  EXPECT_EQ(o.lyrics(), nullptr);
  const QImage shot = f.grab().toImage();
  EXPECT_GT(count(shot, o.titleRect(), LyricsOverlay::kTitle), 0);
  const std::string lrc = path.substr(0, path.rfind('.')) + ".lrc";
  const std::string expected =
      ": lyrics file \"" + lrc + "\" not used: line 2: broken tag \"[00:0x.00]\"\n";
  ASSERT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_EQ(log.find(expected, log.find(expected) + 1), std::string::npos) << log;
}

TEST_F(StageSongScreenTest, AVideoSongKeepsItsOwnPictureEvenWithLyrics) {
  addSong("朋友.mpg", videoSong(), kLyrics);
  TForm1& f = start(QSize(1024, 768));
  bool told = false;
  QObject::connect(f.FilterGraph1, &media::Engine::streamsKnown, [&](bool) { told = true; });
  f.Timer_song_queueTimer();
  ASSERT_TRUE(waitUntil([&] { return told && !f.DSVideoWindowEx1->currentFrame().isNull(); }));
  EXPECT_TRUE(f.FilterGraph1->hasVideo());
  QTest::qWait(200);
  EXPECT_TRUE(f.song_screen->overlay()->isHidden());
}

}  // namespace
}  // namespace ktv::stagetest
