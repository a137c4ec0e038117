// Loudness leveling on the stage, on real pipelines with generated tones: measured songs play at
// one loudness, unmeasured ones as they are, and a song played whole gets measured for next time.
#include <cmath>
#include <functional>
#include <filesystem>
#include <map>

#include "common/loudness/leveling.h"
#include "common/loudness/meter.h"
#include "common/loudness/song_measure.h"
#include "common/media/engine.h"
#include "common/mediagen/mediagen.h"
#include "common/store/loudness_table.h"
#include "tests/media/media_test_util.h"
#include "tests/stage/stage_fixture.h"

namespace ktv::stagetest {
namespace {

using stage::TForm1;
namespace fs = std::filesystem;

// Tone clips made once for the whole binary, at a level in dB.
const std::string& tone(const char* name, double levelDb) {
  static test::TempDir folder;
  static std::map<std::string, std::string> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const std::string p = folder.file(std::string(name) + ".mpg");
  mediagen::ClipOptions o;
  o.seconds = 2.0;
  o.width = 160;
  o.height = 120;
  o.levelDb = levelDb;
  mediagen::makeClip(p, mediagen::Kind::Mpg, o);
  return made.emplace(name, p).first->second;
}

// Level in dB (full scale) of what reached the output.
double rmsDb(const std::vector<std::int16_t>& samples) {
  double sum = 0.0;
  for (std::int16_t s : samples) sum += double(s) * s;
  return 10.0 * std::log10(sum / double(std::max<std::size_t>(1, samples.size())) / (32768.0 * 32768.0));
}

class StageLoudnessTest : public StageTest {
 protected:
  void SetUp() override {
    media::Engine::initialize();
    media::Engine::setSilentSinks(true);
    writePictures();
    songs = venue.folder() + "songs/";
    fs::create_directories(songs);
  }
  std::string song(const char* name, const std::string& clip) {
    const std::string path = songs + name;
    fs::copy_file(clip, path, fs::copy_options::overwrite_existing);
    return path;
  }
  bool measured(const std::string& path) {
    auto lib = store::Connection::open(venue.songLibPath());
    return loudness::isMeasured(*lib, path);
  }
  std::optional<store::LoudnessFigure> measure(const std::string& path) {
    auto lib = store::Connection::open(venue.songLibPath());
    return loudness::measureSong(*lib, path).figure;
  }
  // The window with its output captured; timers stopped, the test starts the songs.
  TForm1& startCaptured() {
    TForm1& f = start(QSize(800, 600), /*quiet=*/true);
    f.FilterGraph1->setActive(false);
    f.FilterGraph1->setAudioSink(capture.sink());
    f.FilterGraph1->setActive(true);
    return f;
  }
  // Starts a song as the queue does and returns the level of its first second at the output.
  double playedLevel(TForm1& f, const std::string& path) {
    f.PlayFile(QString::fromStdString(path), false);
    f.playing = true;
    capture.clear();
    EXPECT_TRUE(test::waitUntil([&] { return capture.frameCount() > 44100; }, 30000));
    std::vector<std::int16_t> s = capture.samples();
    s.resize(std::min<std::size_t>(s.size(), 2 * 44100));
    return rmsDb(s);
  }
  std::string songs;
  test::AudioCapture capture;
};

TEST_F(StageLoudnessTest, SongsTwelveDecibelsApartPlayAtOneLoudness) {
  const std::string loud = song("loud.mpg", tone("loud", -4.0));
  const std::string quiet = song("quiet.mpg", tone("quiet", -16.0));
  const std::string unmeasured = song("unmeasured.mpg", tone("quiet", -16.0));
  const auto loudFigure = measure(loud);
  const auto quietFigure = measure(quiet);
  ASSERT_TRUE(loudFigure && quietFigure);
  ASSERT_NEAR(loudFigure->integratedLufs - quietFigure->integratedLufs, 12.0, 0.5);

  // What the room hears, measured at the output.
  test::AudioOutFile out;
  TForm1& f = start(QSize(800, 600), /*quiet=*/true);
  auto playedLoudness = [&](const std::string& path, const std::function<void()>& meanwhile) {
    f.PlayFile(QString::fromStdString(path), false);
    f.playing = true;
    if (meanwhile) meanwhile();
    EXPECT_TRUE(test::waitUntil([&] { return !f.playing; }, 30000));
    const loudness::FileMeasurement m = loudness::measureFile(out.path());
    EXPECT_TRUE(m.error.empty() && !m.streams.empty() && m.streams[0]) << m.error;
    return m.streams.empty() || !m.streams[0] ? 0.0 : m.streams[0]->integratedLufs;
  };
  const double loudPlayed = playedLoudness(loud, {});
  EXPECT_LT(f.FilterGraph1->loudnessGain(), -6.0);  // a loud song comes down
  const double quietPlayed = playedLoudness(quiet, {});
  EXPECT_GT(f.FilterGraph1->loudnessGain(), 0.0);   // a quiet one goes up
  EXPECT_NEAR(loudPlayed, quietPlayed, 1.0);
  EXPECT_NEAR(loudPlayed, loudness::kTargetLufs, 1.0);

  // A song without a figure plays as it is.
  EXPECT_NEAR(playedLoudness(unmeasured, {}), quietFigure->integratedLufs, 1.0);
  EXPECT_EQ(f.FilterGraph1->loudnessGain(), 0.0);

  // The volume keys work on top of it: one step down is 1.78 dB quieter.
  const double stepDown = playedLoudness(quiet, [&] { f.N15Click(); });
  EXPECT_NEAR(stepDown - quietPlayed, -1.78, 0.3);
}

TEST_F(StageLoudnessTest, LevelingOffInTheSettingsPlaysEverySongAsItIs) {
  const std::string loud = song("loud.mpg", tone("loud", -4.0));
  ASSERT_TRUE(measure(loud));
  {
    auto manager = store::Connection::open(venue.managerPath());
    store::writeLoudnessLeveling(*manager, false);
  }
  TForm1& f = start(QSize(800, 600), /*quiet=*/true);
  EXPECT_FALSE(f.dm.loudness_leveling);
  f.PlayFile(QString::fromStdString(loud), false);
  f.playing = true;
  EXPECT_EQ(f.FilterGraph1->loudnessGain(), 0.0);
}

TEST_F(StageLoudnessTest, ASongPlayedWholeIsMeasuredForNextTimeAndAReplacedOneAgain) {
  const std::string path = song("one.mpg", tone("loud", -4.0));
  TForm1& f = start(QSize(800, 600), /*quiet=*/true);

  // Fast-forwarded: not played at normal speed, so not measured.
  f.PlayFile(QString::fromStdString(path), false);
  f.playing = true;
  EXPECT_EQ(f.FilterGraph1->loudnessGain(), 0.0);
  f.A1Click();
  ASSERT_TRUE(test::waitUntil([&] { return !f.playing; }, 30000));
  EXPECT_EQ(f.loudness_worker, nullptr);

  // Played from start to end: measured in the background once it ends.
  f.PlayFile(QString::fromStdString(path), false);
  f.playing = true;
  ASSERT_TRUE(test::waitUntil([&] { return !f.playing; }, 30000));
  ASSERT_TRUE(test::waitUntil([&] { return measured(path); }, 60000));

  f.PlayFile(QString::fromStdString(path), false);
  f.playing = true;
  EXPECT_LT(f.FilterGraph1->loudnessGain(), -6.0);
  // Replay keeps the song's leveling.
  f.N22Click();
  EXPECT_LT(f.FilterGraph1->loudnessGain(), -6.0);
  dialogs.yesNoAnswers.push_back(true);
  f.N19Click();
  EXPECT_FALSE(f.playing);

  // Another file at the same path plays as it is until it too has been played whole.
  song("one.mpg", tone("quiet", -16.0));
  f.PlayFile(QString::fromStdString(path), false);
  f.playing = true;
  EXPECT_EQ(f.FilterGraph1->loudnessGain(), 0.0);
  ASSERT_TRUE(test::waitUntil([&] { return !f.playing; }, 30000));
  ASSERT_TRUE(test::waitUntil([&] { return measured(path); }, 60000));
  f.PlayFile(QString::fromStdString(path), false);
  f.playing = true;
  EXPECT_GT(f.FilterGraph1->loudnessGain(), 0.0);
}

TEST_F(StageLoudnessTest, MissingAndSilentFilesPlayAsTheyAreAndGetNoFigure) {
  mediagen::ClipOptions o;
  o.seconds = 1.0;
  o.width = 160;
  o.height = 120;
  o.silent = true;
  const std::string silent = songs + "silent.mpg";
  mediagen::makeClip(silent, mediagen::Kind::Mpg, o);
  TForm1& f = start(QSize(800, 600), /*quiet=*/true);
  testing::internal::CaptureStderr();
  f.PlayFile(QString::fromStdString(silent), false);
  f.playing = true;
  EXPECT_EQ(f.FilterGraph1->loudnessGain(), 0.0);
  ASSERT_TRUE(test::waitUntil([&] { return !f.playing; }, 30000));
  ASSERT_NE(f.loudness_worker, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return !f.loudness_worker->busy(); }, 60000));
  EXPECT_FALSE(measured(silent));

  f.PlayFile(QString::fromStdString(songs + "gone.mpg"), false);
  f.playing = true;
  EXPECT_EQ(f.FilterGraph1->loudnessGain(), 0.0);
  ASSERT_TRUE(test::waitUntil([&] { return !f.playing; }, 30000));  // the engine's error
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("silent.mpg\" is silent"), std::string::npos) << log;
  EXPECT_EQ(log.find("loudness: cannot measure"), std::string::npos) << log;
}

}  // namespace
}  // namespace ktv::stagetest
