// The operator's controls: volume and its bar, the channel cycle, the key map (real key events),
// the pop-up menus and the shutdown command.
#include <QContextMenuEvent>
#include <QSignalSpy>
#include <QTest>

#include "common/security/password.h"
#include "common/songlists/songlists.h"
#include "tests/stage/stage_fixture.h"

namespace ktv::stagetest {
namespace {

using stage::TForm1;

class StageControlsTest : public StageTest {
 protected:
  void SetUp() override {
    writePictures();
    addOneSong();
  }
  // The number of lit columns of the volume bar.
  static int lit(const TForm1& f) {
    int n = 0;
    for (QLabel* bar : f.v)
      if (bar->palette().color(QPalette::Window) == stage::look::kLime) ++n;
    return n;
  }
  // Sends a key to the widget that has the window's focus (the window itself when none).
  void type(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* target = form->focusWidget() ? form->focusWidget() : form.get();
    QTest::keyClick(target, key, mods);
  }
};

TEST_F(StageControlsTest, VolumeStepsFromTheEngineAndShowTheBar) {
  TForm1& f = start();
  f.N15Click();  // not playing: nothing
  EXPECT_EQ(f.FilterGraph1->volume(), 10000);
  EXPECT_TRUE(f.v[0]->isHidden());

  f.playing = true;
  f.N14Click();  // full volume: nothing, no bar
  EXPECT_EQ(f.FilterGraph1->volume(), 10000);
  EXPECT_TRUE(f.v[0]->isHidden());

  f.N15Click();
  EXPECT_EQ(f.FilterGraph1->volume(), 9822);
  EXPECT_EQ(f.volume_level, 9822);
  EXPECT_FALSE(f.v[0]->isHidden());
  EXPECT_FALSE(f.v[27]->isHidden());
  EXPECT_EQ(lit(f), 28);  // level 55
  EXPECT_TRUE(f.Timer_flash_vol->isActive());

  for (int i = 0; i < 55; ++i) f.N15Click();
  EXPECT_EQ(f.FilterGraph1->volume(), 32);
  EXPECT_EQ(lit(f), 0);
  f.Timer_flash_volTimer();
  EXPECT_TRUE(f.v[0]->isHidden());
  EXPECT_FALSE(f.Timer_flash_vol->isActive());
  f.N15Click();  // step 0: nothing, no bar
  EXPECT_EQ(f.FilterGraph1->volume(), 32);
  EXPECT_TRUE(f.v[0]->isHidden());

  // Mute keeps volume_level; up from silence takes one step from 0.
  f.N16Click();
  EXPECT_EQ(f.FilterGraph1->volume(), 0);
  f.N16Click();
  EXPECT_EQ(f.FilterGraph1->volume(), 32);
  f.N16Click();
  f.N15Click();
  EXPECT_EQ(f.FilterGraph1->volume(), 0);
  f.N14Click();
  EXPECT_EQ(f.FilterGraph1->volume(), 178);
  EXPECT_EQ(f.volume_level, 178);
  EXPECT_EQ(lit(f), 0);  // level 1
}

TEST_F(StageControlsTest, VolumeBarLightsHalfTheLevelHalvesToEven) {
  TForm1& f = start();
  for (auto [level, n] : std::initializer_list<std::pair<int, int>>{
           {0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 2}, {7, 4}, {53, 26}, {54, 27}, {55, 28}, {56, 28}}) {
    f.vol_manager(level);
    EXPECT_EQ(lit(f), n) << "level " << level;
  }
  f.Timer_flash_volTimer();
  EXPECT_EQ(lit(f), 0);
  for (QLabel* bar : f.v) EXPECT_TRUE(bar->isHidden());
}

TEST_F(StageControlsTest, EnablingARunningTimerDoesNotRestartIt) {
  TForm1& f = start();
  f.vol_manager(10);
  // A coarse 4 s timer may be rounded by up to 5 % either way (3.8 s .. 4.2 s). A second of
  // waiting leaves at most 3.2 s when the timer runs on, at least 3.8 s after a restart; a
  // timer that has already fired under load (remaining -1) has not been restarted either.
  QTest::qWait(1000);
  f.vol_manager(12);
  EXPECT_LT(f.Timer_flash_vol->remainingTime(), 3500);
}

TEST_F(StageControlsTest, ChannelCycleOnBothRoutes) {
  TForm1& f = start();
  f.current_file = "/songs/a.avi";
  f.N10Click();  // not playing: nothing
  EXPECT_EQ(f.channel_state, 1);

  f.playing = true;
  f.FilterGraph1->setBalance(-10000);
  struct Step { const char* flash; stage::TAudioChannel mode; int state; };
  for (const Step& s : {Step{"卡拉OK左声道", stage::acLeft, 2}, Step{"卡拉OK右声道", stage::acRight, 0},
                        Step{"立体声", stage::acStereo, 1}}) {
    f.N10Click();
    EXPECT_EQ(f.flash_text, s.flash);
    EXPECT_EQ(f.Balancer->AudioChannel(), s.mode);
    EXPECT_EQ(f.channel_state, s.state);
    EXPECT_EQ(f.FilterGraph1->balance(), 0);
    EXPECT_TRUE(f.Timer_flash->isActive());
  }

  // The MPEG route sets the decoder's mode and leaves the balancer and the balance alone.
  f.current_file = "/songs/b.MPG";
  f.FilterGraph1->setBalance(10000);
  ASSERT_TRUE(f.Filter1->present());
  for (auto [text, mode] : std::initializer_list<std::pair<const char*, int>>{
           {"左声道", 1}, {"右声道", 2}, {"立体声", 0}}) {
    f.N10Click();
    EXPECT_EQ(f.flash_text, text);
    EXPECT_EQ(f.Filter1->mode(), mode);
  }
  EXPECT_EQ(f.channel_state, 1);
  EXPECT_EQ(f.Balancer->AudioChannel(), stage::acStereo);
  EXPECT_EQ(f.FilterGraph1->balance(), 10000);
}

TEST_F(StageControlsTest, TypedDigitsAndLettersReachTheCodeAndInitialsTexts) {
  TForm1& f = start();
  f.show();
  f.play_name_panel->show();
  for (Qt::Key k : {Qt::Key_1, Qt::Key_2, Qt::Key_3, Qt::Key_4, Qt::Key_5, Qt::Key_6, Qt::Key_7,
                    Qt::Key_8})
    type(k);
  EXPECT_EQ(f.number->text(), "123456");
  EXPECT_TRUE(f.play_name_panel->isHidden());
  EXPECT_EQ(f.focusWidget(), f.play_number_Button);

  f.number->clear();
  type(Qt::Key_A);
  QTest::keyClick(f.focusWidget(), 'b');
  EXPECT_TRUE(f.play_number_Panel->isHidden());
  EXPECT_FALSE(f.Play_Letter_panel->isHidden());
  EXPECT_EQ(f.focusWidget(), f.letter_button);
  type(Qt::Key_1);
  type(Qt::Key_Backspace);
  EXPECT_EQ(f.number->text(), "");
  EXPECT_EQ(f.letter->text(), "a");

  // Letters keep their case; more than five widen the initials panel, 33 pixels each.
  for (char c : std::string("BcDeF")) QTest::keyClick(&f, c);
  EXPECT_EQ(f.letter->text(), "aBcDeF");
  EXPECT_EQ(f.Play_Letter_panel->width(), 198);

  // While a song is shown, a letter starts new initials.
  f.letter_state = 2;
  type(Qt::Key_Z);
  EXPECT_EQ(f.letter->text(), "z");
  EXPECT_EQ(f.letter_state, 1);
}

TEST_F(StageControlsTest, APanelTidiedAwayTakesNoMoreKeys) {
  TForm1& f = start();
  f.show();
  type(Qt::Key_F7);  // the queue grid is on screen too
  struct Case {
    const char* closer;
    std::function<void()> close;
  };
  for (const Case& c : {Case{"inactivity", [&] { for (int i = 0; i < 17; ++i) f.Timer_enterTimer(); }},
                        Case{"F1", [&] { type(Qt::Key_F1); }}}) {
    SCOPED_TRACE(c.closer);
    f.flash_text.clear();
    type(Qt::Key_9);
    type(Qt::Key_9);
    ASSERT_EQ(f.focusWidget(), f.play_number_Button);
    c.close();
    ASSERT_TRUE(f.play_number_Panel->isHidden());
    type(Qt::Key_Return);  // no request from the hidden panel
    EXPECT_EQ(f.number->text(), "99");
    EXPECT_EQ(f.flash_text, "");
    type(Qt::Key_1);  // a digit brings the panel back with its text
    EXPECT_FALSE(f.play_number_Panel->isHidden());
    EXPECT_EQ(f.number->text(), "991");
    f.number->clear();
  }
  // Inactivity leaves the focus with the window, not with the queue grid.
  for (int i = 0; i < 17; ++i) f.Timer_enterTimer();
  EXPECT_NE(f.focusWidget(), f.song_queue);
}

TEST_F(StageControlsTest, KeyMapRunsTheCommands) {
  venue.setSettings({.closewindows = security::hash_password("1234")});
  TForm1& f = start();
  f.show();
  f.playing = true;
  f.current_file = "/songs/a.avi";
  const Qt::KeyboardModifiers pad = Qt::KeypadModifier;

  type(Qt::Key_Slash, pad);
  EXPECT_EQ(f.channel_state, 2);
  type(Qt::Key_Slash);  // the main keyboard's slash is no channel key
  EXPECT_EQ(f.channel_state, 2);
  type(Qt::Key_Minus, pad);
  EXPECT_EQ(f.FilterGraph1->volume(), 9822);
  type(Qt::Key_Minus);
  EXPECT_EQ(f.FilterGraph1->volume(), 9822);
  type(Qt::Key_Plus, pad);
  EXPECT_EQ(f.FilterGraph1->volume(), 10000);
  type(Qt::Key_End);
  EXPECT_EQ(f.FilterGraph1->volume(), 0);
  type(Qt::Key_Pause);
  EXPECT_EQ(f.P1->text(), "继续(&I)");

  type(Qt::Key_Home);
  EXPECT_TRUE(f.next_song_name->isHidden());
  EXPECT_TRUE(f.Panel2->isHidden());
  type(Qt::Key_Home);
  EXPECT_FALSE(f.next_song_name->isHidden());
  EXPECT_FALSE(f.Panel2->isHidden());

  type(Qt::Key_F7);
  EXPECT_FALSE(f.song_queue_panel->isHidden());
  type(Qt::Key_F7);
  EXPECT_TRUE(f.song_queue_panel->isHidden());

  type(Qt::Key_F2);
  EXPECT_FALSE(f.Play_Letter_panel->isHidden());
  type(Qt::Key_F1);
  EXPECT_FALSE(f.play_number_Panel->isHidden());
  EXPECT_TRUE(f.Play_Letter_panel->isHidden());
  // F3..F6 open the four lists (their files are missing here: the message names the file).
  for (auto [key, panel] : {std::pair{Qt::Key_F3, f.play_name_panel}, std::pair{Qt::Key_F4, f.play_star_Panel},
                            std::pair{Qt::Key_F5, f.play_class_panel}, std::pair{Qt::Key_F6, f.play_lang_panel}}) {
    type(key);
    EXPECT_FALSE(panel->isHidden()) << panel->objectName().toStdString();
  }
  EXPECT_EQ(messages().size(), 4);

  // Delete works only while the queue timer is off; Esc asks for the shutdown password.
  f.Timer_song_queue->start();
  type(Qt::Key_Delete);
  EXPECT_EQ(dialogs.shown.size(), 4u);
  f.Timer_song_queue->stop();
  type(Qt::Key_Delete);
  ASSERT_EQ(dialogs.shown.size(), 5u);
  EXPECT_EQ(dialogs.shown.back().text, "确实要删除当前歌曲吗？");
  type(Qt::Key_Escape);
  ASSERT_EQ(dialogs.shown.size(), 6u);
  EXPECT_EQ(dialogs.shown.back().kind, "password");
  EXPECT_EQ(powerOff.requests, 0);  // a stored hash; the cancelled box typed nothing
}

TEST_F(StageControlsTest, KeysReachTheFocusedControlWithoutClickingIt) {
  TForm1& f = start();
  f.show();
  QSignalSpy clicks(f.play_number_Button, &QPushButton::clicked);
  type(Qt::Key_9);
  type(Qt::Key_9);
  type(Qt::Key_Space);
  type(Qt::Key_Return);  // the code panel's request: code 99 is not in the library
  EXPECT_EQ(clicks.count(), 0);
  EXPECT_EQ(f.flash_text, "当前歌曲代号不存在");
  EXPECT_EQ(f.number->text(), "");

  // The initials panel's browsing keys reach it.
  f.L1Click();
  QTest::keyClick(f.letter_button, Qt::Key_Comma);
  EXPECT_EQ(f.letter_state, 2);
  EXPECT_EQ(f.letter->text(), "第一首");

  // A list keeps its own navigation keys.
  ASSERT_NO_THROW(songlists::writeLines(venue.outputFolder() + songlists::kSingerList,
                                        {"歌手甲", "歌手乙", "歌手丙"}));
  f.N2Click();
  ASSERT_EQ(f.focusWidget(), f.play_star);
  f.play_star->setCurrentRow(0);
  type(Qt::Key_Down);
  EXPECT_EQ(f.play_star->currentRow(), 1);

  // The queue grid: Insert moves the selected entry to the front, Scroll Lock deletes it.
  dm->song_queue->append();
  dm->song_queue->setString("song_name", "甲");
  dm->song_queue->post();
  dm->song_queue->append();
  dm->song_queue->setString("song_name", "乙");
  dm->song_queue->post();
  f.N7Click();
  ASSERT_EQ(f.focusWidget(), f.song_queue);
  f.song_queue->setCurrentCell(0, 0);
  type(Qt::Key_Down);
  EXPECT_EQ(f.song_queue->currentRow(), 1);
  type(Qt::Key_Insert);
  EXPECT_EQ(queueInFile().front().second, "乙");
  f.song_queue->setCurrentCell(1, 0);
  type(Qt::Key_ScrollLock);
  ASSERT_EQ(queueInFile().size(), 1u);
  EXPECT_EQ(queueInFile().front().second, "乙");
}

TEST_F(StageControlsTest, PopupMenusHoldEveryCommandInOrder) {
  TForm1& f = start();
  QStringList seen;
  std::function<void(QMenu*, QString)> walk = [&](QMenu* m, const QString& indent) {
    for (QAction* a : m->actions()) {
      seen << indent + a->objectName() + " " + a->text();
      if (a->menu()) walk(a->menu(), indent + "  ");
    }
  };
  walk(f.suiPopupMenu1, "");
  const QStringList expected = {
      "N1 代号点歌(&C)", "L1 字母字歌(&L)", "N2 歌星点歌(&T)", "N3 语种点歌(&H)", "N4 字数点歌(&Z)",
      "N5 类别点歌(&B)", "N6 显示", "  N7 显示播放列表(&L)", "  N8 显示状态信息(&N)", "N9 声道",
      "  N31 原唱/伴唱(&V)", "  N10 卡拉OK左声道(&/)", "  N11 卡拉OK右声道(&/)", "  N12 立体声(&/)", "  A2 单左声道(&A)",
      "  S1 单右声道(&S)", "N13 音量", "  N14 增加(&+)", "  N15 减少(&-)", "  N16 静音(&o)", "N27 音调",
      "  N28 升调(&U)", "  N29 降调(&D)", "  N30 原调(&R)", "N17 控制",
      "  P1 暂停(&I)", "  N19 删除(&space)", "  N22 重放(&.)", "  A1 快进(&C)", "N25 强制关机(&X)",
      "O1 打开媒体(&O)", "N18 显示控制(&*)"};
  EXPECT_EQ(seen, expected);
  seen.clear();
  walk(f.suiPopupMenu2, "");
  EXPECT_EQ(seen, (QStringList{"N23 删除(&K)", "N24 优先(&Y)"}));

  // The three channel items run the one cycle; N8 toggles the status strip.
  f.playing = true;
  f.current_file = "/x.wav";
  f.N12->trigger();
  EXPECT_EQ(f.channel_state, 2);
  f.N8->trigger();
  EXPECT_TRUE(f.next_song_name->isHidden());

  // A right click anywhere on the screen opens the menu.
  f.show();
  QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 300), f.mapToGlobal(QPoint(5, 300)));
  QCoreApplication::sendEvent(f.capture, &click);
  EXPECT_TRUE(waitUntil([&] { return f.suiPopupMenu1->isVisible(); }, 5000));
  f.suiPopupMenu1->close();
}

TEST_F(StageControlsTest, PositionBarFollowsTheMouseInTheBottomStrip) {
  TForm1& f = start();
  f.DSVideoWindowEx1MouseMove(568);
  EXPECT_FALSE(f.DSTrackBar1->isHidden());
  EXPECT_EQ(f.N18->text(), "隐藏控制(&*)");
  f.idle_counter = 9;
  f.DSVideoWindowEx1MouseMove(590);
  EXPECT_EQ(f.idle_counter, 0);
  f.DSVideoWindowEx1MouseMove(567);
  EXPECT_TRUE(f.DSTrackBar1->isHidden());
  EXPECT_EQ(f.N18->text(), "显示控制(&*)");
}

class StageShutdownTest : public StageControlsTest {};

TEST_F(StageShutdownTest, PasswordQueueQuestionAndPowerOff) {
  struct Case {
    std::string stored;                 // plain password ("" for none)
    std::optional<QString> typed;       // nullopt: cancelled
    bool yes;                           // answer to the queue question
    bool powersOff;
  };
  for (const Case& c : {Case{"8888", QString("8888"), true, true},
                        Case{"8888", QString("888"), true, false},
                        Case{" pw ", QString("pw"), false, false},
                        Case{" pw ", QString(" pw "), false, true},
                        Case{"", std::nullopt, false, false},  // cancel never switches off
                        Case{"", std::nullopt, true, false},
                        Case{"", QString(""), true, true},  // no password: Enter is enough
                        Case{"", QString(""), false, true},
                        Case{"Abc", std::nullopt, true, false}}) {
    SCOPED_TRACE(c.stored + " / " + (c.typed ? c.typed->toStdString() : "(cancel)"));
    form.reset();
    dm.reset();
    venue.setSettings({.closewindows = c.stored.empty() ? "" : security::hash_password(c.stored)});
    TForm1& f = start();
    dm->song_queue->append();
    dm->song_queue->setString("song_name", "甲");
    dm->song_queue->post();
    dialogs.shown.clear();
    dialogs.passwords = {c.typed};
    dialogs.yesNoAnswers = {c.yes};
    const int before = powerOff.requests;
    f.N25Click();

    ASSERT_GE(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, "password");
    EXPECT_EQ(dialogs.shown[0].caption, "关机");
    EXPECT_EQ(dialogs.shown[0].text, "请输入关机密码");
    EXPECT_EQ(powerOff.requests - before, c.powersOff ? 1 : 0);
    if (!c.powersOff) {
      EXPECT_EQ(dialogs.shown.size(), 1u);  // a wrong password ends silently
      EXPECT_TRUE(f.windowState() & Qt::WindowFullScreen);
      continue;
    }
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1].caption, "确认");
    EXPECT_EQ(dialogs.shown[1].text, "是否要删除当前点末播放歌曲吗？");
    EXPECT_EQ(queueInFile().empty(), c.yes);
    EXPECT_FALSE(f.windowState() & Qt::WindowFullScreen);  // the desktop is back
  }
}

TEST_F(StageShutdownTest, FailedPowerOffIsShownAndTheStageRuns) {
  venue.setSettings({.closewindows = ""});
  TForm1& f = start();
  powerOff.failWith = "PowerOff failed with code 5";
  dialogs.passwords = {QString()};
  f.N25Click();
  EXPECT_EQ(powerOff.requests, 1);
  ASSERT_EQ(messages().size(), 1);
  EXPECT_EQ(messages()[0], "PowerOff failed with code 5");
  EXPECT_FALSE(f.windowState() & Qt::WindowFullScreen);
}

}  // namespace
}  // namespace ktv::stagetest
