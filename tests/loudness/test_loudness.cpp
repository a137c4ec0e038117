// Loudness of real files: generated clips of every format the stage plays measured through the
// real pipeline, the leveling gain, the figures kept per file and stream, and the background
// worker.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/loudness/leveling.h"
#include "common/loudness/loudness_worker.h"
#include "common/loudness/meter.h"
#include "common/loudness/song_measure.h"
#include "common/mediagen/mediagen.h"
#include "common/store/loudness_table.h"
#include "common/store/store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace ktv::test {
namespace {

using mediagen::Kind;

// Clips made once for the whole program: every kind at 0 dB, the WAV also 12 dB lower and silent.
const std::string& clipFor(const std::string& name, Kind kind, double levelDb = 0.0,
                           bool silent = false) {
  static TempDir folder;
  static std::map<std::string, std::string> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const std::string path = folder.file(name + mediagen::extension(kind));
  mediagen::ClipOptions o;
  o.seconds = 2.0;
  o.width = 160;
  o.height = 120;
  o.levelDb = levelDb;
  o.silent = silent;
  mediagen::makeClip(path, kind, o);
  return made.emplace(name, path).first->second;
}

store::LoudnessFigure measured(const std::string& path) {
  const loudness::FileMeasurement m = loudness::measureFile(path);
  EXPECT_TRUE(m.error.empty()) << path << ": " << m.error;
  EXPECT_EQ(m.streams.size(), 1u) << path;
  if (m.streams.empty() || !m.streams[0]) {
    ADD_FAILURE() << path << " measured as silent";
    return {};
  }
  return *m.streams[0];
}

TEST(LoudnessMeter, ALevelDifferenceIsMeasuredAsSuch) {
  const store::LoudnessFigure full = measured(clipFor("full", Kind::Wav));
  const store::LoudnessFigure low = measured(clipFor("low", Kind::Wav, -12.0));
  EXPECT_NEAR(full.integratedLufs - low.integratedLufs, 12.0, 0.2);
  EXPECT_NEAR(full.truePeakDbtp - low.truePeakDbtp, 12.0, 0.2);
  // A 0.5 sine and a 0.4 square: loud, but not near full scale.
  EXPECT_GT(full.integratedLufs, -12.0);
  EXPECT_LT(full.integratedLufs, -4.0);
  EXPECT_GT(full.truePeakDbtp, -7.0);
  EXPECT_LT(full.truePeakDbtp, -2.0);
}

// Every format reads the same sound at (nearly) the same loudness: the lossy codecs change it
// only a little, and a Video CD track's sectors are unwrapped as for playback.
TEST(LoudnessMeter, EveryFormatTheStagePlays) {
  const double reference = measured(clipFor("full", Kind::Wav)).integratedLufs;
  const std::pair<const char*, Kind> kinds[] = {{"mpg", Kind::Mpg}, {"dat", Kind::Dat},
                                                {"avi", Kind::Avi}, {"wmv", Kind::Wmv},
                                                {"mp3", Kind::Mp3}};
  for (const auto& [name, kind] : kinds)
    EXPECT_NEAR(measured(clipFor(name, kind)).integratedLufs, reference, 1.0) << name;
}

TEST(LoudnessMeter, SilentMissingAndBrokenFilesGiveNoFigure) {
  const loudness::FileMeasurement silent = loudness::measureFile(clipFor("silent", Kind::Mpg, 0, true));
  EXPECT_TRUE(silent.error.empty()) << silent.error;
  ASSERT_EQ(silent.streams.size(), 1u);
  EXPECT_FALSE(silent.streams[0].has_value());

  TempDir dir;
  EXPECT_FALSE(loudness::measureFile(dir.file("none.mpg")).error.empty());
  EXPECT_FALSE(loudness::measureFile(dir.path()).error.empty());
  mediagen::makeBroken(dir.file("text.mpg"), mediagen::Broken::TextAsMpg);
  mediagen::makeBroken(dir.file("empty.mpg"), mediagen::Broken::Empty);
  for (const char* name : {"text.mpg", "empty.mpg"}) {
    const loudness::FileMeasurement m = loudness::measureFile(dir.file(name));
    EXPECT_FALSE(m.error.empty()) << name;
    EXPECT_TRUE(m.streams.empty()) << name;
  }
}

TEST(LoudnessMeter, ACancelledMeasurementStopsAndGivesNothing) {
  std::atomic<bool> cancel{true};
  const loudness::FileMeasurement m = loudness::measureFile(clipFor("mpg", Kind::Mpg), &cancel);
  EXPECT_TRUE(m.cancelled);
  EXPECT_TRUE(m.streams.empty());
}

TEST(LoudnessLeveling, GainReachesTheTargetUnlessThePeakForbidsIt) {
  struct Case {
    double integrated, peak, gain;
  };
  const Case cases[] = {
      {-10.0, -0.5, -8.0},   // loud modern song: quieter
      {-18.0, -3.0, 0.0},    // at the target already
      {-30.0, -15.0, 12.0},  // quiet old song: louder
      {-30.0, -6.0, 5.0},    // ... but only until its peak reaches -1 dBTP
      {-25.0, 0.5, -1.5},    // a peak above full scale comes down even below the target's gain
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(loudness::levelingGainDb({c.integrated, c.peak}), c.gain)
        << c.integrated << " " << c.peak;
}

class LoudnessStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store::createSongLib(dir.file("song_hm.db"));
    store::createManager(dir.file("manager.db"));
    lib = store::Connection::open(dir.file("song_hm.db"));
    manager = store::Connection::open(dir.file("manager.db"));
  }
  TempDir dir;
  std::shared_ptr<store::Connection> lib, manager;
};

TEST_F(LoudnessStore, AFigureIsStoredOnceAndAReplacedFileIsMeasuredAgain) {
  const std::string song = dir.file("song.mpg");
  std::filesystem::copy_file(clipFor("mpg", Kind::Mpg), song);
  EXPECT_FALSE(loudness::isMeasured(*lib, song));  // no table yet: nothing found, nothing made

  const loudness::SongResult first = loudness::measureSong(*lib, song);
  ASSERT_EQ(first.outcome, loudness::SongResult::Measured) << first.detail;
  EXPECT_TRUE(loudness::isMeasured(*lib, song));
  const loudness::SongResult again = loudness::measureSong(*lib, song);
  EXPECT_EQ(again.outcome, loudness::SongResult::AlreadyMeasured);
  EXPECT_DOUBLE_EQ(again.figure->integratedLufs, first.figure->integratedLufs);

  // Another file at the same path: its own figure, the old one gone.
  std::filesystem::remove(song);
  std::filesystem::copy_file(clipFor("low", Kind::Wav, -12.0), song);
  EXPECT_FALSE(loudness::isMeasured(*lib, song));
  const loudness::SongResult replaced = loudness::measureSong(*lib, song);
  ASSERT_EQ(replaced.outcome, loudness::SongResult::Measured);
  EXPECT_LT(replaced.figure->integratedLufs, first.figure->integratedLufs - 10.0);

  // The figure is found under the file's real path, however it is named.
  std::filesystem::create_symlink(song, dir.file("link.mpg"));
  EXPECT_TRUE(loudness::isMeasured(*lib, dir.file("link.mpg")));
  EXPECT_TRUE(loudness::isMeasured(*lib, dir.path() + "./song.mpg"));
}

TEST_F(LoudnessStore, FiguresPerStreamAndNoFigureForSilenceOrMissingFiles) {
  const std::optional<store::SongFileKey> key = loudness::songFileKey(clipFor("mpg", Kind::Mpg));
  ASSERT_TRUE(key);
  store::SongFileKey second = *key;
  second.stream = 1;
  store::storeLoudness(*lib, *key, {-14.0, -1.0});
  store::storeLoudness(*lib, second, {-20.0, -4.0});
  EXPECT_DOUBLE_EQ(store::findLoudness(*lib, *key)->integratedLufs, -14.0);
  EXPECT_DOUBLE_EQ(store::findLoudness(*lib, second)->integratedLufs, -20.0);
  store::SongFileKey older = *key;
  older.mtimeNs -= 1;
  EXPECT_FALSE(store::findLoudness(*lib, older));

  const loudness::SongResult silent = loudness::measureSong(*lib, clipFor("silent", Kind::Mpg, 0, true));
  EXPECT_EQ(silent.outcome, loudness::SongResult::Silent);
  EXPECT_FALSE(loudness::isMeasured(*lib, clipFor("silent", Kind::Mpg, 0, true)));
  EXPECT_NE(loudness::problemLine("x.mpg", silent).find("x.mpg"), std::string::npos);
  const loudness::SongResult missing = loudness::measureSong(*lib, dir.file("gone.mpg"));
  EXPECT_EQ(missing.outcome, loudness::SongResult::Failed);
  EXPECT_NE(loudness::problemLine("gone.mpg", missing).find("gone.mpg"), std::string::npos);
}

TEST_F(LoudnessStore, TheSwitchIsOnUntilTheVenueTurnsItOff) {
  EXPECT_TRUE(store::readLoudnessLeveling(*manager));
  store::writeLoudnessLeveling(*manager, false);
  EXPECT_FALSE(store::readLoudnessLeveling(*manager));
  store::writeLoudnessLeveling(*manager, true);
  EXPECT_TRUE(store::readLoudnessLeveling(*manager));
}

TEST_F(LoudnessStore, TheWorkerMeasuresInTheBackgroundAndReportsEachFile) {
  loudness::LoudnessWorker worker(dir.file("song_hm.db"));
  QSignalSpy done(&worker, &loudness::LoudnessWorker::fileDone);
  QSignalSpy idle(&worker, &loudness::LoudnessWorker::idle);
  const std::string song = clipFor("wmv", Kind::Wmv);
  worker.enqueue({song, dir.file("gone.mpg")});
  ASSERT_TRUE(waitUntil([&] { return idle.count() > 0 && done.count() == 2; }, 60000));
  EXPECT_TRUE(done.at(0).at(1).toBool());
  EXPECT_TRUE(done.at(0).at(2).toString().isEmpty());
  EXPECT_FALSE(done.at(1).at(1).toBool());
  EXPECT_TRUE(done.at(1).at(2).toString().contains(QStringLiteral("gone.mpg")));
  EXPECT_TRUE(loudness::isMeasured(*lib, song));
  EXPECT_EQ(worker.done(), 2);
  EXPECT_FALSE(worker.busy());
}

TEST_F(LoudnessStore, DestroyingABusyWorkerStopsIt) {
  auto worker = std::make_unique<loudness::LoudnessWorker>(dir.file("song_hm.db"));
  worker->enqueue({clipFor("mpg", Kind::Mpg), clipFor("dat", Kind::Dat), clipFor("avi", Kind::Avi)});
  worker.reset();  // joins at once, whatever it was doing
  SUCCEED();
}

}  // namespace
}  // namespace ktv::test
