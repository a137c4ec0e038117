// KTV_AUDIO_OUT: what the engine would play goes to a WAV file, in real time, and the file is a
// valid WAV after every song, whether the song ended or was stopped.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <string>

#include "common/media/engine.h"
#include "tests/media/media_test_util.h"

using ktv::media::Engine;
using ktv::mediagen::Kind;
using ktv::test::waitUntil;

namespace {

TEST(AudioOut, EachKindPlaysItsTonesInRealTimeIntoTheFile) {
  ktv::test::AudioOutFile out;
  Engine engine;
  engine.setActive(true);
  int complete = 0, errors = 0;
  QObject::connect(&engine, &Engine::graphComplete, [&complete] { ++complete; });
  QObject::connect(&engine, &Engine::playbackError, [&errors] { ++errors; });
  for (Kind kind : {Kind::Mpg, Kind::Dat, Kind::Wav}) {
    const std::string& path = ktv::test::clip(kind);
    SCOPED_TRACE(path);
    complete = errors = 0;
    engine.renderFile(QString::fromStdString(path));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(engine.run());
    ASSERT_TRUE(waitUntil([&] { return complete > 0 || errors > 0; }));
    ASSERT_EQ(errors, 0);
    // Played at the pace of the clock, not as fast as it decodes (a generous lower bound).
    EXPECT_GE(clock.elapsed(), 700);

    const ktv::test::WavFile wav = out.read();
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_TRUE(wav.rate == 44100 || wav.rate == 48000) << wav.rate;
    // This song only, whole: the file starts afresh for every rendered file.
    EXPECT_NEAR(wav.seconds(), 1.0, 0.1);
    EXPECT_NEAR(ktv::test::toneHz(wav, 0.2, 0.6, 0), 440.0, 440.0 * 0.005);
    EXPECT_NEAR(ktv::test::toneHz(wav, 0.2, 0.6, 1), 660.0, 660.0 * 0.005);
  }
}

TEST(AudioOut, AStoppedOrClearedSongLeavesAValidFile) {
  ktv::test::AudioOutFile out;
  Engine engine;
  engine.setActive(true);
  const QString path = QString::fromStdString(ktv::test::longClip(Kind::Mpg));

  engine.renderFile(path);
  ktv::test::WavFile wav = out.read();
  EXPECT_TRUE(wav.valid) << "a rendered file starts with an empty WAV";
  EXPECT_TRUE(wav.samples.empty());
  ASSERT_TRUE(engine.run());
  ASSERT_TRUE(waitUntil([&] { return out.read().seconds() > 0.5; }));
  engine.stop();
  wav = out.read();
  ASSERT_TRUE(wav.valid);
  EXPECT_GT(wav.seconds(), 0.5);
  EXPECT_LT(wav.seconds(), 3.9);
  EXPECT_NEAR(ktv::test::toneHz(wav, 0.1, 0.4, 0), 440.0, 440.0 * 0.005);

  // Cleared while playing, and the graph taken down: still valid.
  engine.renderFile(path);
  ASSERT_TRUE(engine.run());
  ASSERT_TRUE(waitUntil([&] { return out.read().seconds() > 0.3; }));
  engine.clear();
  engine.setActive(false);
  wav = out.read();
  ASSERT_TRUE(wav.valid);
  EXPECT_GT(wav.seconds(), 0.3);
  EXPECT_LT(wav.seconds(), 3.9);
}

}  // namespace
