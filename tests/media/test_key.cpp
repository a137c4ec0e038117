// The key change at the audio output: tones move by semitones at the same tempo, the original
// key passes the samples unchanged, and a change while playing neither drops samples nor clicks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "common/media/engine.h"
#include "tests/media/media_test_util.h"

using ktv::media::Engine;
using ktv::mediagen::Kind;
using ktv::test::waitUntil;

namespace {

double semitones(double hz, int key) { return hz * std::pow(2.0, key / 12.0); }

// The largest step between neighbouring samples of one channel from frame first on.
int largestStep(const std::vector<std::int16_t>& s, std::size_t first, std::size_t last, int channel) {
  int most = 0;
  for (std::size_t i = first + 1; i < last && i * 2 + 1 < s.size(); ++i)
    most = std::max(most, std::abs(s[i * 2 + std::size_t(channel)] - s[(i - 1) * 2 + std::size_t(channel)]));
  return most;
}

TEST(Key, ShiftsToneBySemitonesAtTheSameTempo) {
  ktv::test::AudioOutFile out;
  Engine engine;
  engine.setActive(true);
  EXPECT_EQ(engine.key(), 0) << "a fresh graph plays in the original key";
  int complete = 0, errors = 0;
  QObject::connect(&engine, &Engine::graphComplete, [&complete] { ++complete; });
  QObject::connect(&engine, &Engine::playbackError, [&errors] { ++errors; });
  struct Case {
    Kind kind;
    int key;
  } cases[] = {{Kind::Mpg, 2}, {Kind::Wav, -1}, {Kind::Avi, 6}, {Kind::Dat, -6}};
  for (const Case& c : cases) {
    const std::string& path = ktv::test::clip(c.kind);
    SCOPED_TRACE(testing::Message() << path << " key " << c.key);
    complete = errors = 0;
    engine.setKey(c.key);
    engine.renderFile(QString::fromStdString(path));
    EXPECT_EQ(engine.key(), c.key) << "rendering keeps the key";
    ASSERT_TRUE(engine.run());
    ASSERT_TRUE(waitUntil([&] { return complete > 0 || errors > 0; }));
    ASSERT_EQ(errors, 0);
    const ktv::test::WavFile wav = out.read();
    ASSERT_TRUE(wav.valid);
    EXPECT_NEAR(wav.seconds(), 1.0, 0.06) << "the tempo stays";
    const double expected = semitones(440.0, c.key);
    EXPECT_NEAR(ktv::test::toneHz(wav, 0.2, 0.6, 0), expected, expected * 0.005);
  }
  engine.setKey(9);
  EXPECT_EQ(engine.key(), 6);
  engine.setKey(-9);
  EXPECT_EQ(engine.key(), -6);
  engine.setActive(false);
  engine.setActive(true);
  EXPECT_EQ(engine.key(), 0);
}

TEST(Key, OriginalKeyPassesTheSamplesUnchanged) {
  const std::string& path = ktv::test::clip(Kind::Wav);
  const std::vector<std::int16_t> source = ktv::test::readWavSamples(path);
  ktv::test::AudioCapture capture(false);
  Engine engine;
  engine.setAudioSink(capture.sink());
  engine.setActive(true);
  int complete = 0;
  QObject::connect(&engine, &Engine::graphComplete, [&complete] { ++complete; });
  // Straight at key 0, and at key 0 again after a shifted song in the same graph.
  for (int key : {0, 3, 0}) {
    SCOPED_TRACE(key);
    complete = 0;
    capture.clear();
    engine.setKey(key);  // before rendering: the first sound is already in the key
    engine.renderFile(QString::fromStdString(path));
    ASSERT_TRUE(engine.run());
    ASSERT_TRUE(waitUntil([&] { return complete > 0; }));
    const std::vector<std::int16_t> out = capture.samples();
    ASSERT_EQ(out.size(), source.size());
    if (key == 0) EXPECT_TRUE(out == source);
    else EXPECT_FALSE(out == source);
  }
}

TEST(Key, AChangeWhilePlayingDropsNothingAndDoesNotClick) {
  ktv::test::AudioOutFile out;
  const std::string& path = ktv::test::longClip(Kind::Wav);
  const std::vector<std::int16_t> source = ktv::test::readWavSamples(path);
  Engine engine;
  engine.setActive(true);
  int complete = 0;
  QObject::connect(&engine, &Engine::graphComplete, [&complete] { ++complete; });
  engine.renderFile(QString::fromStdString(path));
  ASSERT_TRUE(engine.run());
  ASSERT_TRUE(waitUntil([&] { return out.read().seconds() > 1.0; }));
  engine.setKey(2);
  ASSERT_TRUE(waitUntil([&] { return out.read().seconds() > 2.0; }));
  engine.setKey(-3);
  ASSERT_TRUE(waitUntil([&] { return out.read().seconds() > 2.8; }));
  engine.setKey(0);
  ASSERT_TRUE(waitUntil([&] { return complete > 0; }));

  const ktv::test::WavFile wav = out.read();
  ASSERT_TRUE(wav.valid);
  ASSERT_EQ(wav.samples.size(), source.size()) << "no sample lost or added";
  EXPECT_NEAR(ktv::test::toneHz(wav, 0.2, 0.7, 0), 440.0, 2.2);
  // Each change is heard within a little more than 150 ms of the point the output had reached.
  EXPECT_NEAR(ktv::test::toneHz(wav, 1.25, 0.6, 0), semitones(440.0, 2), 2.5);
  EXPECT_NEAR(ktv::test::toneHz(wav, 2.25, 0.45, 0), semitones(440.0, -3), 2.0);
  // Back in the original key the samples are the file's own again.
  const std::size_t from = std::size_t(3.3 * wav.rate) * 2;
  EXPECT_TRUE(std::equal(wav.samples.begin() + std::ptrdiff_t(from), wav.samples.end(),
                         source.begin() + std::ptrdiff_t(from)));
  // No click: the sine never steps further between samples than a sine of its level can, with
  // room for the crossfades (a gap or a jump would step by about the whole level).
  int level = 0;
  for (std::size_t i = 0; i < source.size(); i += 2) level = std::max(level, std::abs(int(source[i])));
  const int sineStep = int(level * 2 * M_PI * semitones(440.0, 2) / wav.rate);
  EXPECT_LT(largestStep(wav.samples, 0, wav.samples.size() / 2, 0), sineStep * 2);
}

}  // namespace
