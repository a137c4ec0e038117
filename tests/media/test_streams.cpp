// Audio streams: the quick count from a file's headers, and the engine playing the stream it is
// told to, chosen before anything is heard and switched while the file plays.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/media/engine.h"
#include "common/media/stream_probe.h"
#include "tests/media/media_test_util.h"
#include "tests/support/temp_dir.h"

using ktv::media::Engine;
using ktv::mediagen::Broken;
using ktv::mediagen::Kind;
using ktv::test::waitUntil;

namespace {

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A DVD-like program stream: MPEG-2 pack headers, a video packet, private stream 1 packets of
// AC-3 streams 0x80 and 0x81 (twice each) and of subpicture 0x20, then MPEG audio 0xC0.
std::vector<unsigned char> dvdProgramStream(bool withMpegAudio) {
  std::vector<unsigned char> out;
  auto pack = [&] {
    const unsigned char header[] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
    out.insert(out.end(), std::begin(header), std::end(header));
  };
  auto pes = [&](unsigned char id, int sub, std::size_t payload) {
    // MPEG-2 PES header without time stamps, then the substream number (private stream 1).
    std::vector<unsigned char> body = {0x81, 0x00, 0x00};
    if (sub >= 0) body.push_back(static_cast<unsigned char>(sub));
    body.resize(body.size() + payload, 0x00);  // zeros: start codes cannot hide in them here
    const std::size_t length = body.size();
    const unsigned char head[] = {0, 0, 1, id, static_cast<unsigned char>(length >> 8),
                                  static_cast<unsigned char>(length & 0xFF)};
    out.insert(out.end(), std::begin(head), std::end(head));
    out.insert(out.end(), body.begin(), body.end());
  };
  for (int round = 0; round < 2; ++round) {
    pack();
    pes(0xE0, -1, 500);
    pes(0xBD, 0x80, 300);
    pes(0xBD, 0x20, 100);
    pack();
    pes(0xBD, 0x81, 300);
    if (withMpegAudio) pes(0xC0, -1, 200);
  }
  const unsigned char end[] = {0, 0, 1, 0xB9};
  out.insert(out.end(), std::begin(end), std::end(end));
  return out;
}

TEST(StreamProbe, CountsTheAudioStreamsOfEveryKindOfFile) {
  ktv::test::TempDir dir;
  writeBytes(dir.file("dvd.vob"), dvdProgramStream(false));
  writeBytes(dir.file("dvd3.vob"), dvdProgramStream(true));
  struct Case {
    std::string path;
    int streams;
  } cases[] = {
      {ktv::test::twoStreamClip(Kind::Mpg), 2},
      {ktv::test::twoStreamClip(Kind::Mkv), 2},
      {ktv::test::twoStreamClip(Kind::Avi), 2},
      {dir.file("dvd.vob"), 2},
      {dir.file("dvd3.vob"), 3},
      {ktv::test::clip(Kind::Mpg), 1},
      {ktv::test::clip(Kind::Dat), 1},  // a Video CD track: its sectors carry one program stream
      {ktv::test::clip(Kind::Avi), 1},
      {ktv::test::clip(Kind::Wmv), 1},
      {ktv::test::clip(Kind::Mp3), 1},
      {ktv::test::clip(Kind::Wav), 1},
      {ktv::test::brokenFile(Broken::Empty, "empty.mpg"), 0},
      {ktv::test::brokenFile(Broken::TextAsMpg, "text.mkv"), 0},
      {ktv::test::brokenFile(Broken::Truncated, "cut.mpg"), 0},
      {dir.file("missing.mkv"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ktv::media::countAudioStreams(c.path), c.streams);
  }
}

// The two-stream clip: stream 1 at 440 Hz, stream 2 at 660 Hz.
TEST(Engine, PlaysTheChosenAudioStreamFromTheStartAndSwitchesWithoutARestart) {
  const std::string& path = ktv::test::twoStreamClip(Kind::Mpg);
  ktv::test::AudioCapture capture;
  Engine engine;
  engine.setAudioSink(capture.sink());
  engine.setActive(true);
  int complete = 0, errors = 0, announced = 0, known = -2;
  QObject::connect(&engine, &Engine::graphComplete, [&] { ++complete; });
  QObject::connect(&engine, &Engine::playbackError, [&](const QString&) { ++errors; });
  QObject::connect(&engine, &Engine::audioStreamsKnown, [&](int count) {
    ++announced;
    known = count;
    // Chosen while the file is held, before anything is heard.
    EXPECT_EQ(capture.frameCount(), 0u);
    EXPECT_TRUE(engine.setAudioStream(1));
  });

  engine.renderFile(QString::fromStdString(path));
  EXPECT_EQ(engine.audioStreamCount(), -1);
  engine.awaitAudioStreams();
  ASSERT_TRUE(engine.run());
  ASSERT_TRUE(waitUntil([&] { return capture.frameCount() > 44100; }, 30000));
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(known, 2);
  EXPECT_EQ(engine.audioStreamCount(), 2);
  EXPECT_EQ(engine.audioStream(), 1);
  EXPECT_FALSE(engine.setAudioStream(2)) << "the file has no third stream";
  EXPECT_EQ(engine.audioStream(), 1);
  {
    const auto out = capture.samples();
    // At most what the output queue held of the first stream is heard first.
    EXPECT_LT(ktv::test::firstFrameWithTone(out, 0, 0, 660), 4410u);
    EXPECT_NEAR(ktv::test::crossingsPerSecond(out, 4410, out.size() / 2 - 4410, 0) / 2, 660, 30);
  }

  // Switched while it plays: the first stream within 100 ms, the file playing on.
  const qint64 before = engine.positionMs();
  const std::size_t switchedAt = capture.frameCount();
  ASSERT_TRUE(engine.setAudioStream(0));
  ASSERT_TRUE(waitUntil([&] { return capture.frameCount() > switchedAt + 22050; }, 30000));
  const auto out = capture.samples();
  const std::size_t heard = ktv::test::firstFrameWithTone(out, switchedAt, 0, 440);
  EXPECT_LT(heard, switchedAt + 4410) << "440 Hz heard " << (double(heard) - double(switchedAt)) / 44.1
                                      << " ms after the switch";
  EXPECT_NEAR(ktv::test::crossingsPerSecond(out, switchedAt + 4410, 13230, 1) / 2, 440, 30);
  EXPECT_GT(engine.positionMs(), before);
  EXPECT_EQ(complete, 0);
  ASSERT_TRUE(waitUntil([&] { return complete > 0 || errors > 0; }, 30000));
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(complete, 1);
  EXPECT_EQ(announced, 1);
}

TEST(Engine, ANewFileStartsOnItsFirstStreamAndAStreamItLacksIsRefused) {
  ktv::test::AudioCapture capture(false);
  Engine engine;
  engine.setAudioSink(capture.sink());
  engine.setActive(true);
  int complete = 0, known = -2;
  QObject::connect(&engine, &Engine::graphComplete, [&] { ++complete; });
  QObject::connect(&engine, &Engine::audioStreamsKnown, [&](int count) { known = count; });

  // Chosen before the streams are known, a stream the file lacks falls back to the first.
  engine.renderFile(QString::fromStdString(ktv::test::twoStreamClip(Kind::Mpg)));
  EXPECT_TRUE(engine.setAudioStream(4));
  ASSERT_TRUE(engine.run());
  ASSERT_TRUE(waitUntil([&] { return complete > 0; }, 30000));
  EXPECT_EQ(known, 2);
  EXPECT_EQ(engine.audioStream(), 0);
  auto out = capture.samples();
  EXPECT_NEAR(ktv::test::crossingsPerSecond(out, 0, out.size() / 2, 0) / 2, 440, 30);

  // A one-stream file: its one stream, and no other.
  complete = 0;
  capture.clear();
  engine.renderFile(QString::fromStdString(ktv::test::clip(Kind::Wav)));
  EXPECT_EQ(engine.audioStream(), 0);
  ASSERT_TRUE(engine.run());
  ASSERT_TRUE(waitUntil([&] { return complete > 0; }, 30000));
  EXPECT_EQ(known, 1);
  EXPECT_FALSE(engine.setAudioStream(1));
  out = capture.samples();
  EXPECT_NEAR(ktv::test::crossingsPerSecond(out, 0, out.size() / 2, 0) / 2, 440, 30);
}

}  // namespace
