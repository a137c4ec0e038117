// Real playback on the stage: a short generated clip played from the queue to its end (silent
// sinks), the operator's commands on the playing graph, and files the engine cannot play.
#include "common/media/engine.h"
#include "common/mediagen/mediagen.h"
#include "tests/media/media_test_util.h"
#include "tests/stage/stage_fixture.h"

namespace ktv::stagetest {
namespace {

using stage::TForm1;

class StagePlaybackTest : public StageTest {
 protected:
  void SetUp() override {
    media::Engine::initialize();
    media::Engine::setSilentSinks(true);
    writePictures();
    addOneSong();
    ASSERT_FALSE(test::smallClip().empty());
  }
};

TEST_F(StagePlaybackTest, QueuedClipPlaysToItsEndUnderTheRoomsSettings) {
  venue.addQueue("7", "短片", test::smallClip());
  TForm1& f = start(QSize(800, 600), /*quiet=*/false);
  f.Timer_sj->stop();
  f.show();

  ASSERT_TRUE(waitUntil([&] { return f.playing; }));
  EXPECT_EQ(f.current_file, QString::fromStdString(test::smallClip()));
  EXPECT_TRUE(f.back->isHidden());
  EXPECT_FALSE(f.Panel2->isHidden());
  EXPECT_EQ(f.next_song_name->text(), "没有下一首歌曲");
  EXPECT_TRUE(queueInFile().empty());

  // Volume down, left channel on the decoder route, then replay: the fresh graph keeps both.
  f.N15Click();
  f.N10Click();
  EXPECT_EQ(f.flash_text, "左声道");
  f.N22Click();
  EXPECT_EQ(f.FilterGraph1->volume(), 9822);
  ASSERT_TRUE(f.Filter1->present());
  EXPECT_EQ(f.Filter1->mode(), 1);

  // One speaker: the run command is accepted while the clip plays.
  f.A2Click();
  EXPECT_EQ(f.flash_text, "单左声道");
  EXPECT_EQ(f.FilterGraph1->balance(), -10000);
  EXPECT_EQ(f.Balancer->AudioChannel(), stage::acStereo);

  // Fast forward toggles between double and normal speed.
  f.A1Click();
  EXPECT_EQ(f.A1->text(), "正常(&C)");
  EXPECT_EQ(f.FilterGraph1->rate(), 2.0);
  f.A1Click();
  EXPECT_EQ(f.A1->text(), "快进(&C)");
  EXPECT_EQ(f.FilterGraph1->rate(), 1.0);

  ASSERT_TRUE(waitUntil([&] { return !f.playing; }, 30000));
  EXPECT_FALSE(f.back->isHidden());
  EXPECT_TRUE(f.Panel2->isHidden());
  EXPECT_EQ(f.next_song_name->text(), "欢 迎 点 歌");
  EXPECT_TRUE(f.Timer_song_queue->isActive());
  EXPECT_EQ(f.volume_level, 9822);
}

TEST_F(StagePlaybackTest, FilesTheEngineCannotPlayDoNotHangTheQueue) {
  const std::string broken = tmp.file("broken.mpg");
  mediagen::makeBroken(broken, mediagen::Broken::TextAsMpg);
  venue.addQueue("1", "不存在", tmp.file("missing.avi"));
  venue.addQueue("2", "坏文件", broken);
  venue.addQueue("3", "短片", test::smallClip());
  TForm1& f = start(QSize(800, 600), /*quiet=*/false);
  f.Timer_sj->stop();
  f.Timer_flash->setInterval(100);  // each message blinks through quickly
  f.show();

  ASSERT_TRUE(waitUntil([&] { return f.playing && f.current_file == QString::fromStdString(test::smallClip()); },
                        30000));
  EXPECT_EQ(f.flash_text, "歌曲文件无法播放");
  EXPECT_TRUE(queueInFile().empty());
  ASSERT_TRUE(waitUntil([&] { return !f.playing; }, 30000));
  EXPECT_FALSE(f.back->isHidden());
}

TEST_F(StagePlaybackTest, UnplayableFileIsSaidOnTheWelcomeScreenAndLogged) {
  const std::string missing = tmp.file("missing.avi");
  venue.addQueue("1", "不存在", missing);
  venue.addQueue("3", "短片", test::smallClip());
  TForm1& f = start(QSize(800, 600), /*quiet=*/false);
  f.Timer_sj->stop();
  f.Timer_flash->setInterval(200);
  testing::internal::CaptureStderr();
  f.show();

  // Said at once, on the welcome layer, before the next song starts.
  ASSERT_TRUE(waitUntil([&] { return !f.flash_3->isHidden(); }, 30000));
  EXPECT_EQ(f.flash_3->text(), "歌曲文件无法播放");
  EXPECT_FALSE(f.playing);
  EXPECT_FALSE(f.back->isHidden());
  EXPECT_EQ(queueInFile().size(), 1u);

  // The next song starts only once the message is over, and nothing flashes over its caption.
  ASSERT_TRUE(waitUntil([&] { return f.playing; }, 30000));
  EXPECT_FALSE(f.Timer_flash->isActive());
  EXPECT_TRUE(f.flash_3->isHidden());
  EXPECT_EQ(f.next_song_name->text(), "没有下一首歌曲");
  const std::string log = testing::internal::GetCapturedStderr();

  // One line for the staff: the file and the engine's reason.
  EXPECT_NE(log.find("stage: unplayable song file \"" + missing + "\": "), std::string::npos) << log;
  EXPECT_NE(log.find("no such file"), std::string::npos) << log;
  ASSERT_TRUE(waitUntil([&] { return !f.playing; }, 30000));
}

TEST_F(StagePlaybackTest, ChannelKeyHoldsForTheNextVideoCdSong) {
  // Video CD songs with a 440 Hz sine on the left and a 660 Hz square on the right.
  const std::string dat = ktv::test::clip(mediagen::Kind::Dat);
  venue.addQueue("1", "第一首", dat);
  venue.addQueue("2", "第二首", ktv::test::longClip(mediagen::Kind::Dat));
  TForm1& f = start(QSize(800, 600), /*quiet=*/false);
  f.Timer_sj->stop();
  ktv::test::AudioCapture capture;
  f.FilterGraph1->setActive(false);
  f.FilterGraph1->setAudioSink(capture.sink());
  f.FilterGraph1->setActive(true);
  f.show();

  ASSERT_TRUE(waitUntil([&] { return f.playing; }, 30000));
  f.N10Click();  // the channel key: the left channel on both speakers
  EXPECT_EQ(f.flash_text, "左声道");
  EXPECT_EQ(f.channel_state, 2);

  // The next song starts on the chosen channel and keeps it, as heard at the output.
  ASSERT_TRUE(waitUntil([&] { return f.playing && queueInFile().empty(); }, 30000));
  capture.clear();
  ASSERT_TRUE(waitUntil([&] { return capture.frameCount() > 44100; }, 30000));
  const auto out = capture.samples();
  const std::size_t frames = out.size() / 2;
  std::size_t equal = 0;
  for (std::size_t i = 0; i < frames; ++i)
    if (out[2 * i] == out[2 * i + 1]) ++equal;
  EXPECT_EQ(equal, frames);
  EXPECT_NEAR(ktv::test::crossingsPerSecond(out, 0, frames, 0) / 2, 440, 30);
  EXPECT_NEAR(ktv::test::crossingsPerSecond(out, 0, frames, 1) / 2, 440, 30);
  EXPECT_EQ(f.Filter1->mode(), 1);
}

}  // namespace
}  // namespace ktv::stagetest
