// 原唱/伴唱 heard at the room's audio output (KTV_AUDIO_OUT): songs whose record maps the vocal and the
// accompaniment start in the room's choice (伴唱 at start-up), F11 switches it while the song
// plays on, and the choice holds for the next song; records without a mapping, or with one the
// file cannot serve, play by the channel rules.
#include <QFileInfo>

#include "common/media/engine.h"
#include "common/mediagen/mediagen.h"
#include "tests/media/media_test_util.h"
#include "tests/stage/stage_fixture.h"

namespace ktv::stagetest {
namespace {

using stage::TForm1;
using mediagen::Kind;

constexpr int kF11 = 122;
constexpr std::size_t kRate = 44100;

// The tone of each channel over [from, from + frames) of interleaved stereo output.
double tone(const std::vector<std::int16_t>& out, std::size_t from, std::size_t frames, int channel) {
  return test::crossingsPerSecond(out, from, frames, channel) / 2;
}

class StageVocalTest : public StageTest {
 protected:
  void SetUp() override {
    media::Engine::initialize();
    media::Engine::setSilentSinks(true);
    writePictures();
    // Every generated clip lies in one folder: the venue's one storage folder.
    two = test::twoStreamClip(Kind::Mpg);        // stream 1 440 Hz, stream 2 660 Hz
    stereo = test::longClip(Kind::Avi);          // 440 Hz left, 660 Hz right
    videoCd = test::longClip(Kind::Dat);         // the same on a Video CD track
    venue.addStorage(QFileInfo(QString::fromStdString(two)).absolutePath().toStdString() + "/");
    auto name = [](const std::string& path) {
      return QFileInfo(QString::fromStdString(path)).fileName().toStdString();
    };
    venue.addSongs({
        {.song_n = 2001, .d_path = name(two), .s_name = "双音轨", .ok_ch = "2", .play_channel = 1},
        {.song_n = 2002, .d_path = name(stereo), .s_name = "双声道", .ok_ch = "2", .play_channel = 1},
        {.song_n = 2003, .d_path = name(two), .s_name = "未标", .ok_ch = "1", .play_channel = 1},
        {.song_n = 2004, .d_path = name(two), .s_name = "第五轨", .ok_ch = "5", .play_channel = 1},
        {.song_n = 2005, .d_path = name(videoCd), .s_name = "影碟", .ok_ch = "2", .play_channel = 1},
    });
  }

  // The window with the queue running; its sound goes to the audio output file.
  TForm1& startRecording() {
    TForm1& f = start(QSize(800, 600), /*quiet=*/false);
    f.Timer_sj->stop();
    f.show();
    return f;
  }

  // Waits for the song at `path` to start, then for `seconds` of its sound.
  std::size_t waitForSong(TForm1& f, const std::string& path, double seconds) {
    const QString file = QString::fromStdString(path);
    EXPECT_TRUE(waitUntil([&] { return f.playing && f.current_file == file; }, 30000));
    const std::size_t from = capture.frameCount();
    EXPECT_TRUE(waitUntil([&] { return capture.frameCount() > from + std::size_t(seconds * kRate); },
                          30000));
    return from;
  }

  std::string two, stereo, videoCd;
  // KTV_AUDIO_OUT: the room's sound, the song that plays from its start, as it is heard.
  struct Output {
    test::AudioOutFile file;
    std::vector<std::int16_t> samples() const { return file.read().samples; }
    std::size_t frameCount() const { return samples().size() / 2; }
  } capture;
};

TEST_F(StageVocalTest, RoomStartsInAccompanimentAndF11SwitchesWhileTheSongPlaysOn) {
  venue.addQueue("2001", "双音轨", two);
  venue.addQueue("2002", "双声道", stereo);
  TForm1& f = startRecording();

  // The two-stream song starts on its accompaniment stream (within the switch time).
  ASSERT_TRUE(waitUntil([&] { return f.playing; }, 30000));
  ASSERT_TRUE(waitUntil([&] { return capture.frameCount() > kRate / 2; }, 30000));
  EXPECT_FALSE(f.guide_vocal);
  {
    const auto out = capture.samples();
    EXPECT_LT(test::firstFrameWithTone(out, 0, 0, 660), kRate / 10);
    EXPECT_NEAR(tone(out, kRate / 10, kRate / 3, 0), 660, 30);
    EXPECT_NEAR(tone(out, kRate / 10, kRate / 3, 1), 660, 30);
  }

  // F11: the original vocal within 100 ms; the song is not started again, its picture goes on.
  int frames = 0;
  QObject::connect(f.DSVideoWindowEx1, &media::VideoWindow::framePainted, [&] { ++frames; });
  const qint64 position = f.FilterGraph1->positionMs();
  const std::size_t switchedAt = capture.frameCount();
  f.FormKeyDown(kF11, false);
  EXPECT_TRUE(f.guide_vocal);
  EXPECT_EQ(f.flash_text, "原唱");
  ASSERT_TRUE(waitUntil([&] { return capture.frameCount() > switchedAt + kRate / 2; }, 30000));
  {
    const auto out = capture.samples();
    const std::size_t heard = test::firstFrameWithTone(out, switchedAt, 0, 440);
    EXPECT_LT(heard, switchedAt + kRate / 10)
        << "440 Hz after " << (double(heard) - double(switchedAt)) * 1000 / kRate << " ms";
    EXPECT_NEAR(tone(out, switchedAt + kRate / 10, kRate / 3, 0), 440, 30);
    EXPECT_NEAR(tone(out, switchedAt + kRate / 10, kRate / 3, 1), 440, 30);
  }
  EXPECT_GT(f.FilterGraph1->positionMs(), position);
  EXPECT_EQ(f.current_file, QString::fromStdString(two));
  EXPECT_GT(frames, 0);
  EXPECT_EQ(queueInFile().size(), 1u) << "the next song still waits";

  // The next song, a stereo file with the vocal on the left, starts in the room's choice: the
  // left channel on both speakers.
  std::size_t from = waitForSong(f, stereo, 0.6);
  {
    const auto out = capture.samples();
    EXPECT_NEAR(tone(out, from + kRate / 10, kRate / 2, 0), 440, 30);
    EXPECT_NEAR(tone(out, from + kRate / 10, kRate / 2, 1), 440, 30);
  }
  // F11 again: 伴唱, the right channel on both speakers.
  from = capture.frameCount();
  f.N31->trigger();
  EXPECT_FALSE(f.guide_vocal);
  EXPECT_EQ(f.flash_text, "伴唱");
  ASSERT_TRUE(waitUntil([&] { return capture.frameCount() > from + kRate / 2; }, 30000));
  {
    const auto out = capture.samples();
    EXPECT_NEAR(tone(out, from + kRate / 10, kRate / 3, 0), 660, 30);
    EXPECT_NEAR(tone(out, from + kRate / 10, kRate / 3, 1), 660, 30);
  }
  EXPECT_EQ(f.channel_state, 1) << "the room's choice does not touch the channel rules' state";
  ASSERT_TRUE(waitUntil([&] { return !f.playing; }, 30000));
}

TEST_F(StageVocalTest, SongsWithoutAFittingMappingPlayByTheChannelRules) {
  venue.addQueue("2003", "未标", two);
  venue.addQueue("2004", "第五轨", two);
  testing::internal::CaptureStderr();
  TForm1& f = startRecording();

  // 1/1: the first stream, as today.
  ASSERT_TRUE(waitUntil([&] { return f.playing; }, 30000));
  ASSERT_TRUE(waitUntil([&] { return capture.frameCount() > kRate / 2; }, 30000));
  EXPECT_EQ(f.FilterGraph1->audioStream(), 0);
  {
    const auto out = capture.samples();
    EXPECT_NEAR(tone(out, 0, kRate / 2, 0), 440, 30);
  }
  // The room's key changes nothing on it but the room's choice.
  f.FormKeyDown(kF11, false);
  EXPECT_TRUE(f.guide_vocal);
  EXPECT_EQ(f.FilterGraph1->audioStream(), 0);

  // 1/5 on a file with two streams: as today, and one line says why.
  ASSERT_TRUE(waitUntil([&] { return f.playing && queueInFile().empty(); }, 30000));
  const std::size_t from = capture.frameCount();
  ASSERT_TRUE(waitUntil([&] { return capture.frameCount() > from + kRate / 2; }, 30000));
  EXPECT_EQ(f.FilterGraph1->audioStream(), 0);
  {
    const auto out = capture.samples();
    EXPECT_NEAR(tone(out, out.size() / 2 - kRate / 3, kRate / 3, 0), 440, 30);
  }
  ASSERT_TRUE(waitUntil([&] { return !f.playing; }, 30000));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("\"" + two + "\": play_channel 1 / ok_ch 5 do not fit the file's 2 audio"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("play_channel 1 / ok_ch 1"), std::string::npos) << log;
}

TEST_F(StageVocalTest, VideoCdSongPlaysItsAccompanimentChannelThroughTheDecoderRoute) {
  venue.addQueue("2005", "影碟", videoCd);
  TForm1& f = startRecording();
  const std::size_t from = waitForSong(f, videoCd, 0.6);
  {
    const auto out = capture.samples();
    EXPECT_NEAR(tone(out, from, kRate / 2, 0), 660, 30);
    EXPECT_NEAR(tone(out, from, kRate / 2, 1), 660, 30);
  }
  EXPECT_EQ(f.Filter1->mode(), 2);
  EXPECT_EQ(f.channel_state, 1);
  ASSERT_TRUE(waitUntil([&] { return !f.playing; }, 30000));
}

}  // namespace
}  // namespace ktv::stagetest
