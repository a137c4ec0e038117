// The stage window's start-up, screen sizes, welcome layer, flash strip, inactivity and clock.
#include <QImage>
#include <QRegularExpression>
#include <QTest>

#include "tests/stage/stage_fixture.h"
#include "tools/venue/init.h"

namespace ktv::stagetest {
namespace {

using stage::TForm1;

TEST(StageDataModule, MissingDatabaseStopsTheStartWithTheFileNamed) {
  test::TempDir empty;
  try {
    stage::Tdm dm(empty.path());
    FAIL() << "a venue without databases opened";
  } catch (const store::Error& e) {
    EXPECT_NE(std::string(e.what()).find("song_hm.db"), std::string::npos) << e.what();
  }
}

TEST_F(StageTest, StartUpShowsTheVenueAndArmsItsTimers) {
  writePictures();
  addOneSong();
  venue.setSettings({.greeting = "欢迎光临", .telephone = "0755-1234", .address = "深圳路 8 号"});
  TForm1& f = start(QSize(800, 600), /*quiet=*/false);

  EXPECT_TRUE(messages().isEmpty()) << messages().join("; ").toStdString();
  EXPECT_EQ(f.welcome->text(), "欢迎光临");
  EXPECT_EQ(f.add_2->text(), "深圳路 8 号");
  EXPECT_EQ(f.phone_2->text(), "0755-1234");
  EXPECT_EQ(f.add_1->text(), "公司地址：");
  EXPECT_EQ(f.phone_1->text(), "电    话：");
  EXPECT_EQ(f.next_song_name->text(), "欢 迎 点 歌");
  EXPECT_EQ(f.Panel2->text(), "0:00:00");
  EXPECT_EQ(f.windowTitle(), "Vantor卡拉OK点歌系统屏幕");
  EXPECT_FALSE(f.back->pixmap().isNull());
  for (QWidget* w : std::initializer_list<QWidget*>{f.back, f.welcome, f.add_2, f.phone_2,
                                                     f.play_number_Panel, f.next_song_name, f.Panel2})
    EXPECT_FALSE(w->isHidden()) << w->objectName().toStdString();
  for (QWidget* w : std::initializer_list<QWidget*>{f.flash_3, f.Play_Letter_panel, f.song_queue_panel,
                                                     f.DSTrackBar1, f.v[0], f.v[27], f.play_name_panel})
    EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();

  struct TimerRow { QTimer* timer; const char* name; int interval; bool running; };
  for (const TimerRow& t : {TimerRow{f.Timer_song_queue, "Timer_song_queue", 1000, true},
                            TimerRow{f.Timer_sj, "Timer_sj", 8000, false},
                            TimerRow{f.Timer_flash, "Timer_flash", 1000, false},
                            TimerRow{f.Timer_enter, "Timer_enter", 1000, true},
                            TimerRow{f.Timer1, "Timer1", 1000, true},
                            TimerRow{f.Timer_flash_vol, "Timer_flash_vol", 4000, false}}) {
    EXPECT_EQ(t.timer->objectName(), t.name);
    EXPECT_EQ(t.timer->interval(), t.interval) << t.name;
    EXPECT_EQ(t.timer->isActive(), t.running) << t.name;
  }
  EXPECT_FALSE(f.playing);
  EXPECT_EQ(f.channel_state, 1);
  EXPECT_EQ(f.volume_level, 10000);
  EXPECT_EQ(f.FilterGraph1->volume(), 10000);
  EXPECT_EQ(f.letter_state, 1);
  EXPECT_EQ(f.list_level, 0);
  // The room's screen: full-screen above everything while the stage runs.
  EXPECT_TRUE(f.windowState() & Qt::WindowFullScreen);
  EXPECT_TRUE(f.windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST_F(StageTest, EmptyLibraryIsAnsweredByTheMessageAndTheQueueTimersStayOff) {
  writePictures();
  TForm1& f = start(QSize(800, 600), /*quiet=*/false);
  ASSERT_EQ(messages().size(), 1);
  EXPECT_EQ(messages()[0], "当前歌曲库中没有歌曲记录,请用卡拉OK节目管理器来进行歌曲记录录入.");
  EXPECT_FALSE(f.Timer_song_queue->isActive());
  EXPECT_FALSE(f.Timer_sj->isActive());
  EXPECT_TRUE(f.Timer_enter->isActive());
  EXPECT_TRUE(f.Timer1->isActive());
}

TEST_F(StageTest, MissingPictureIsReportedAndTheLibraryCheckIsSkipped) {
  // Empty library and no picture: only the file error shows, and the queue timer keeps running.
  TForm1& f = start(QSize(800, 600), /*quiet=*/false);
  ASSERT_EQ(messages().size(), 1) << messages().join("; ").toStdString();
  EXPECT_EQ(messages()[0], QStringLiteral("无法打开欢迎图片文件 \"%1\": 文件不存在")
                              .arg(QString::fromStdString(venue.folder() + "back.jpg")));
  EXPECT_TRUE(f.back->pixmap().isNull());
  EXPECT_TRUE(f.Timer_song_queue->isActive());

  // A picture that is no picture is named too.
  form.reset();
  venue.writeFile("back.jpg");
  start();
  ASSERT_EQ(messages().size(), 2) << messages().join("; ").toStdString();
  EXPECT_EQ(messages()[1],
            QStringLiteral("无法读取欢迎图片文件 \"%1\": 文件已损坏或不是可用的图片格式")
                .arg(QString::fromStdString(venue.folder() + "back.jpg")));
}

TEST_F(StageTest, FreshVenueOpensOnItsWelcomePicture) {
  // A venue just made by `venue init` (into the builder's folder, its databases replaced).
  venue.close();
  for (const std::string& db : {venue.songLibPath(), venue.managerPath()})
    store::removeDatabase(db);
  venue::initVenue(venue.folder());
  for (QSize screen : {QSize(640, 480), QSize(800, 600), QSize(1024, 768), QSize(1920, 1080)}) {
    dialogs.shown.clear();
    TForm1& f = start(screen);
    EXPECT_FALSE(f.back->pixmap().isNull()) << screen.width();
    // Only the empty-library notice: no picture error.
    ASSERT_EQ(messages().size(), 1) << messages().join("; ").toStdString();
    EXPECT_TRUE(messages()[0].startsWith(QStringLiteral("当前歌曲库中没有歌曲记录")));
  }
}

TEST_F(StageTest, ScreenSizesScaleTheDesignOrFillTheScreen) {
  writePictures();
  addOneSong();
  struct Case {
    QSize screen;
    QSize window;
    const char* picture;
    double scale;
  };
  for (const Case& c : {Case{{640, 480}, {640, 480}, "backsmal.jpg", 0.8},
                        Case{{800, 600}, {800, 600}, "back.jpg", 1.0},
                        Case{{1024, 768}, {1024, 768}, "backbig.jpg", 1.28},
                        // Narrower than 4:3: scaled by the width, nothing cut off on the right.
                        Case{{1280, 1024}, {1280, 1024}, "backbig.jpg", 1.6},
                        Case{{1600, 1280}, {1600, 1280}, "backbig.jpg", 2.0},
                        Case{{1080, 1920}, {1080, 1920}, "backbig.jpg", 1080 / 800.0},
                        // A listed width on a screen too short for its design scale.
                        Case{{1024, 600}, {1024, 600}, "backbig.jpg", 1.0},
                        Case{{1920, 1080}, {1920, 1080}, "backbig.jpg", 1.8}}) {
    SCOPED_TRACE(testing::Message() << c.screen.width() << 'x' << c.screen.height());
    form.reset();
    dm.reset();
    TForm1& f = start(c.screen);
    auto px = [&](int d) { return qRound(d * c.scale); };
    const int W = c.window.width();
    // A screen filled by its height keeps the welcome texts and the volume bar in its middle.
    const bool listed = c.screen == QSize(640, 480) || c.screen == QSize(800, 600) ||
                        c.screen == QSize(1024, 768);
    const int mid = listed ? 0 : std::max(0, (W - px(800)) / 2);
    EXPECT_EQ(f.size(), c.window);
    EXPECT_TRUE(f.back_picture.endsWith(c.picture)) << f.back_picture.toStdString();
    // The video and the welcome layer fill the window.
    EXPECT_EQ(f.capture->geometry(), QRect(QPoint(0, 0), c.window));
    EXPECT_EQ(f.DSVideoWindowEx1->size(), c.window);
    EXPECT_EQ(f.back->size(), c.window);
    // Elements at their scaled design places, fonts scaled too.
    EXPECT_EQ(f.welcome->geometry(), QRect(mid + px(64), px(192), px(545), px(89)));
    EXPECT_EQ(f.add_2->geometry(), QRect(mid + px(256), px(272), px(529), px(65)));
    EXPECT_EQ(f.flat_home->geometry(), QRect(px(268), 0, px(75), px(75)));
    EXPECT_EQ(f.welcome->font().pixelSize(), px(32));
    EXPECT_EQ(f.next_song_name->font().pixelSize(), px(27));
    // The caption, the clock and the queue panel keep their distance to the right edge.
    EXPECT_NEAR(W - (f.next_song_name->x() + f.next_song_name->width()), px(1), 1);
    EXPECT_NEAR(W - (f.song_queue_panel->x() + f.song_queue_panel->width()), px(30), 1);
    EXPECT_NEAR(W - (f.Panel2->x() + f.Panel2->width()), px(-1), 1);
    EXPECT_EQ(f.flash_3->geometry(), f.next_song_name->geometry());
    // The volume bar: the first and last columns share the bottom edge.
    EXPECT_EQ(f.v[0]->geometry(),
              QRect(mid + px(279), px(521) - px(10), std::max(1, px(3)), px(10)));
    EXPECT_EQ(f.v[27]->geometry().bottom(), f.v[0]->geometry().bottom());
    EXPECT_EQ(f.v[27]->x(), mid + px(495));
    // The design fits the screen both ways: nothing reaches past its right or bottom edge.
    EXPECT_LE(mid + px(800), W);
    EXPECT_LE(px(600), c.window.height());
    for (QWidget* w : {static_cast<QWidget*>(f.add_2), static_cast<QWidget*>(f.welcome),
                       static_cast<QWidget*>(f.next_song_name), f.song_queue_panel,
                       f.play_number_Panel})
      EXPECT_LT(w->geometry().right(), W) << w->objectName().toStdString();
  }
}

TEST_F(StageTest, WelcomePictureKeepsItsAspectOnAWideScreen) {
  // A 4:3 picture with a centred red square on blue.
  QImage picture(400, 300, QImage::Format_RGB32);
  picture.fill(Qt::blue);
  for (int y = 100; y < 200; ++y)
    for (int x = 150; x < 250; ++x) picture.setPixel(x, y, qRgb(255, 0, 0));
  ASSERT_TRUE(picture.save(QString::fromStdString(venue.folder() + "backbig.jpg"), "JPG", 100));
  addOneSong();
  for (QSize screen : {QSize(1920, 1080), QSize(1366, 768)}) {
    SCOPED_TRACE(screen.width());
    TForm1& f = start(screen);
    const QImage shown = f.back->pixmap().toImage();
    ASSERT_EQ(shown.size(), screen);  // the window is covered
    // The square stays square: as wide as it is high, in the middle.
    auto red = [](QRgb c) { return qRed(c) > 200 && qBlue(c) < 80; };
    int across = 0, down = 0;
    for (int x = 0; x < shown.width(); ++x) across += red(shown.pixel(x, shown.height() / 2));
    for (int y = 0; y < shown.height(); ++y) down += red(shown.pixel(shown.width() / 2, y));
    EXPECT_NEAR(across, down, 4);
  }
}

TEST_F(StageTest, DesignSizeGeometryOfTheVolumeBarAndThePositionBar) {
  writePictures();
  addOneSong();
  TForm1& f = start();
  for (int k = 1; k <= 28; ++k) {
    EXPECT_EQ(f.v[std::size_t(k - 1)]->objectName(), QStringLiteral("v%1").arg(k));
    EXPECT_EQ(f.v[std::size_t(k - 1)]->geometry(),
              QRect(279 + 8 * (k - 1), 511 - 4 * (k - 1), 3, 10 + 4 * (k - 1)));
  }
  EXPECT_EQ(f.DSTrackBar1->geometry(), QRect(0, 568, 800, 33));
  EXPECT_EQ(f.song_queue_panel->geometry(), QRect(620, 90, 150, 471));
  EXPECT_EQ(f.Panel2->geometry(), QRect(712, 576, 89, 27));
}

TEST_F(StageTest, ClosingGivesTheDesktopBack) {
  writePictures();
  addOneSong();
  TForm1& f = start();
  f.show();
  ASSERT_TRUE(f.windowState() & Qt::WindowFullScreen);
  f.close();
  EXPECT_FALSE(f.windowState() & Qt::WindowFullScreen);
  EXPECT_FALSE(f.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(f.FilterGraph1->isActive());
}

// One character per tick: the text shown, '_' for an empty strip, '-' for a hidden strip.
std::string blink(TForm1& f, int ticks, const std::function<void(int)>& beforeTick = {}) {
  std::string out;
  for (int i = 1; i <= ticks; ++i) {
    if (beforeTick) beforeTick(i);
    f.Timer_flashTimer();
    if (f.flash_3->isHidden())
      out += '-';
    else if (f.flash_3->text().isEmpty())
      out += '_';
    else
      out += f.flash_3->text().toStdString();
  }
  return out;
}

TEST_F(StageTest, FlashStripBlinksItsExactSequence) {
  writePictures();
  addOneSong();
  TForm1& f = start();
  f.flash("A");
  EXPECT_TRUE(f.Timer_flash->isActive());
  EXPECT_EQ(blink(f, 8), "A_A_A_A-");
  EXPECT_FALSE(f.Timer_flash->isActive());
  // Every later sequence starts at 1 with the old text still in the strip.
  f.flash("B");
  EXPECT_EQ(blink(f, 7), "_B_B_B-");
  // A new text during a sequence shows at its next showing tick and does not lengthen it.
  f.flash("B");
  EXPECT_EQ(blink(f, 7, [&](int tick) { if (tick == 3) f.flash("C"); }), "_B_C_C-");
  EXPECT_FALSE(f.Timer_flash->isActive());
}

TEST_F(StageTest, InactivityHidesTheEntryPanelsOnTheSeventeenthTick) {
  writePictures();
  addOneSong();
  TForm1& f = start();
  f.play_star_Panel->show();
  f.Play_Letter_panel->show();
  f.letter_state = 2;
  f.N18Click();  // shows the position bar
  ASSERT_FALSE(f.DSTrackBar1->isHidden());
  ASSERT_EQ(f.N18->text(), "隐藏控制(&*)");

  for (int i = 0; i < 10; ++i) f.Timer_enterTimer();
  QTest::keyClick(&f, Qt::Key_Up);  // any key starts the count again
  EXPECT_EQ(f.idle_counter, 0);
  for (int i = 0; i < 16; ++i) f.Timer_enterTimer();
  EXPECT_FALSE(f.play_number_Panel->isHidden());
  EXPECT_FALSE(f.DSTrackBar1->isHidden());
  f.Timer_enterTimer();
  EXPECT_TRUE(f.play_number_Panel->isHidden());
  EXPECT_TRUE(f.Play_Letter_panel->isHidden());
  EXPECT_TRUE(f.DSTrackBar1->isHidden());
  EXPECT_EQ(f.letter_state, 1);
  EXPECT_EQ(f.N18->text(), "显示控制(&*)");
  EXPECT_FALSE(f.play_star_Panel->isHidden());  // list panels stay
}

TEST_F(StageTest, ClockShowsTheTimeOfDay) {
  writePictures();
  addOneSong();
  TForm1& f = start();
  f.Timer1Timer();
  EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$").match(f.Panel2->text()).hasMatch())
      << f.Panel2->text().toStdString();
}

}  // namespace
}  // namespace ktv::stagetest
