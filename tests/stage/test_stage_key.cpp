// The song's key on the stage: F9, F8, F10 and the 音调 menu step within -6 .. +6 and flash the
// key; each song starts in its original key and a replay keeps the chosen one; heard at the
// KTV_AUDIO_OUT file together with the channel choice.
#include <QTest>

#include <cmath>

#include "common/media/engine.h"
#include "common/mediagen/mediagen.h"
#include "tests/media/media_test_util.h"
#include "tests/stage/stage_fixture.h"

namespace ktv::stagetest {
namespace {

using stage::TForm1;

class StageKeyTest : public StageTest {
 protected:
  void SetUp() override {
    media::Engine::initialize();
    media::Engine::setSilentSinks(true);
    writePictures();
    addOneSong();
  }
  void type(Qt::Key key) {
    QWidget* target = form->focusWidget() ? form->focusWidget() : form.get();
    QTest::keyClick(target, key);
  }
};

TEST_F(StageKeyTest, KeysAndMenuStepTheKeyWithinRangeAndFlashIt) {
  TForm1& f = start();
  f.show();
  type(Qt::Key_F9);  // no song: nothing
  EXPECT_EQ(f.key_level, 0);
  EXPECT_FALSE(f.Timer_flash->isActive());

  f.playing = true;
  f.current_file = "/songs/a.mpg";
  struct Step {
    Qt::Key key;
    int level;
    const char* flash;
  } steps[] = {
      {Qt::Key_F9, 1, "音调 +1"}, {Qt::Key_F9, 2, "音调 +2"}, {Qt::Key_F8, 1, "音调 +1"},
      {Qt::Key_F10, 0, "原调"},   {Qt::Key_F8, -1, "音调 -1"}, {Qt::Key_F9, 0, "原调"},
  };
  for (const Step& s : steps) {
    type(s.key);
    EXPECT_EQ(f.key_level, s.level);
    EXPECT_EQ(f.FilterGraph1->key(), s.level);
    EXPECT_EQ(f.flash_text, s.flash);
    EXPECT_TRUE(f.Timer_flash->isActive());
  }

  // The ends of the range: a key past them does nothing, not even a flash.
  for (int i = 0; i < 6; ++i) type(Qt::Key_F9);
  EXPECT_EQ(f.key_level, 6);
  EXPECT_EQ(f.flash_text, "音调 +6");
  f.flash_text.clear();
  type(Qt::Key_F9);
  EXPECT_EQ(f.key_level, 6);
  EXPECT_EQ(f.flash_text, "");
  f.N30->trigger();
  EXPECT_EQ(f.flash_text, "原调");
  for (int i = 0; i < 7; ++i) f.N29->trigger();
  EXPECT_EQ(f.key_level, -6);
  EXPECT_EQ(f.FilterGraph1->key(), -6);
  EXPECT_EQ(f.flash_text, "音调 -6");
  f.N28->trigger();
  EXPECT_EQ(f.key_level, -5);
  EXPECT_EQ(f.flash_text, "音调 -5");

  // The menu's 音调 submenu sits right after 音量.
  const QList<QAction*> top = f.suiPopupMenu1->actions();
  int volumeAt = -1;
  for (int i = 0; i < top.size(); ++i)
    if (top[i]->objectName() == "N13") volumeAt = i;
  ASSERT_GE(volumeAt, 0);
  ASSERT_LT(volumeAt + 1, top.size());
  QAction* keyMenu = top[volumeAt + 1];
  EXPECT_EQ(keyMenu->objectName(), "N27");
  EXPECT_EQ(keyMenu->text(), "音调");
  ASSERT_NE(keyMenu->menu(), nullptr);
  QStringList items;
  for (QAction* a : keyMenu->menu()->actions()) items << a->objectName() + " " + a->text();
  EXPECT_EQ(items, (QStringList{"N28 升调(&U)", "N29 降调(&D)", "N30 原调(&R)"}));
}

TEST_F(StageKeyTest, TheRoomHearsTheKeyOnTheChosenChannelAndTheNextSongInTheOriginalKey) {
  // An MPEG-1 song: a 440 Hz sine on the left, a 660 Hz square on the right.
  static test::TempDir folder;
  const std::string song = folder.file("song.mpg");
  mediagen::ClipOptions o;
  o.seconds = 2.5;
  o.width = 160;
  o.height = 120;
  mediagen::makeClip(song, mediagen::Kind::Mpg, o);
  test::AudioOutFile out;
  venue.addQueue("7", "短片", song);
  TForm1& f = start(QSize(800, 600), /*quiet=*/false);
  f.Timer_sj->stop();
  f.show();

  ASSERT_TRUE(waitUntil([&] { return f.playing; }, 30000));
  // Once the song streams (its start sets the decoder's channels afresh): the left channel on
  // both speakers.
  ASSERT_TRUE(waitUntil([&] { return out.read().seconds() > 0.3; }, 30000));
  f.N10Click();
  type(Qt::Key_F9);
  type(Qt::Key_F9);
  EXPECT_EQ(f.flash_text, "音调 +2");
  ASSERT_TRUE(waitUntil([&] { return !f.playing; }, 30000));
  test::WavFile wav = out.read();
  ASSERT_TRUE(wav.valid);
  const double shifted = 440.0 * std::pow(2.0, 2 / 12.0);  // 493.9 Hz
  EXPECT_NEAR(test::toneHz(wav, 1.0, 1.3, 0), shifted, shifted * 0.005);
  EXPECT_NEAR(test::toneHz(wav, 1.0, 1.3, 1), shifted, shifted * 0.005) << "the channel choice holds";

  // A replay keeps the key the guest chose.
  f.playing = true;
  f.N22Click();
  EXPECT_EQ(f.FilterGraph1->key(), 2);
  ASSERT_TRUE(waitUntil([&] { return out.read().seconds() > 2.3; }, 30000));
  wav = out.read();
  EXPECT_NEAR(test::toneHz(wav, 0.5, 1.5, 0), shifted, shifted * 0.005);

  // The next song starts in its original key.
  ASSERT_TRUE(waitUntil([&] { return !f.playing; }, 30000));
  f.PlayFile(QString::fromStdString(song), false);
  f.playing = true;
  EXPECT_EQ(f.key_level, 0);
  EXPECT_EQ(f.FilterGraph1->key(), 0);
  ASSERT_TRUE(waitUntil([&] { return out.read().seconds() > 2.0; }, 30000));
  wav = out.read();
  EXPECT_NEAR(test::toneHz(wav, 0.3, 1.5, 0), 440.0, 440.0 * 0.005);
  EXPECT_NEAR(test::toneHz(wav, 0.3, 1.5, 1), 440.0, 440.0 * 0.005);
}

}  // namespace
}  // namespace ktv::stagetest
