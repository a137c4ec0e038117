// The video window: video pixels under translucent child widgets in a grab, the picture's
// placement (stretched, or aspect kept with the pixel aspect), and the pointer hiding.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>

#include "common/media/engine.h"
#include "common/media/video_window.h"
#include "tests/media/media_test_util.h"

using ktv::media::Engine;
using ktv::media::VideoWindow;
using ktv::test::waitUntil;

namespace {

TEST(VideoWindow, GrabShowsTheVideoUnderATranslucentOverlay) {
  VideoWindow window;
  window.resize(320, 240);
  QLabel overlay(&window);
  overlay.setGeometry(0, 0, 100, 240);
  overlay.setStyleSheet("background-color: rgba(255, 0, 0, 128);");
  window.show();
  int painted = 0;
  QObject::connect(&window, &VideoWindow::framePainted, [&] { ++painted; });

  Engine engine;
  engine.setVideoWindow(&window);
  engine.setActive(true);
  engine.renderFile(QString::fromStdString(ktv::test::clip(ktv::mediagen::Kind::Mpg)));
  ASSERT_TRUE(engine.run());
  ASSERT_TRUE(waitUntil([&] { return painted > 0; }));
  EXPECT_FALSE(window.currentFrame().isNull());

  const QImage shot = window.grab().toImage();
  // The clip is a blue picture (0x2050C0) with a title in its middle.
  const QColor video = shot.pixelColor(300, 10);
  EXPECT_GT(video.blue(), 150);
  EXPECT_LT(video.red(), 90);
  // Under the half-transparent red label both the label and the video show.
  const QColor mixed = shot.pixelColor(20, 10);
  EXPECT_GT(mixed.red(), 110);
  EXPECT_GT(mixed.blue(), 50);

  engine.clear();
  EXPECT_TRUE(window.currentFrame().isNull()) << "clear returns the window to black";
  const QImage cleared = window.grab().toImage();
  EXPECT_EQ(cleared.pixelColor(300, 10), QColor(Qt::black));
}

TEST(VideoWindow, PlacesThePictureStretchedOrWithItsAspect) {
  struct Case {
    bool keep;
    double pixelAspect;
    QSize window;
    QPoint white, black;  // a point inside the picture; a point outside it (or none)
  } cases[] = {
      {false, 2.0, {400, 400}, {200, 20}, {-1, -1}},    // stretched: the whole window
      {true, 2.0, {400, 400}, {200, 200}, {200, 50}},   // 200x100 pixels twice as wide: 400x200
      {true, 1.0, {400, 200}, {200, 100}, {50, 100}},   // square in a wide window: 200x200
      {true, 16.0 / 15.0, {320, 320}, {160, 160}, {160, 3}},  // 320x300
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "keep " << c.keep << " par " << c.pixelAspect);
    VideoWindow window;
    window.resize(c.window);
    window.setKeepAspect(c.keep);
    EXPECT_EQ(window.keepAspect(), c.keep);
    window.show();
    int painted = 0;
    QObject::connect(&window, &VideoWindow::framePainted, [&] { ++painted; });
    QImage frame(c.pixelAspect == 2.0 ? QSize(200, 100) : QSize(200, 200), QImage::Format_RGB32);
    frame.fill(Qt::white);
    window.presentFrame(frame, c.pixelAspect);
    ASSERT_TRUE(waitUntil([&] { return painted > 0; }, 5000));
    const QImage shot = window.grab().toImage();
    EXPECT_EQ(shot.pixelColor(c.white), QColor(Qt::white));
    if (c.black.x() >= 0) {
      EXPECT_EQ(shot.pixelColor(c.black), QColor(Qt::black));
    }
  }
}

TEST(VideoWindow, HidesThePointerUntilItMoves) {
  VideoWindow window;
  window.resize(200, 200);
  window.show();
  QPoint moved(-1, -1);
  QObject::connect(&window, &VideoWindow::mouseMoved, [&](int x, int y) { moved = {x, y}; });
  window.setPointerHideDelay(100);
  ASSERT_TRUE(waitUntil([&] { return window.cursor().shape() == Qt::BlankCursor; }, 5000));

  QMouseEvent move(QEvent::MouseMove, QPointF(30, 40), window.mapToGlobal(QPointF(30, 40)),
                   Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &move);
  EXPECT_EQ(moved, QPoint(30, 40));
  EXPECT_NE(window.cursor().shape(), Qt::BlankCursor);
  ASSERT_TRUE(waitUntil([&] { return window.cursor().shape() == Qt::BlankCursor; }, 5000));

  window.setPointerHideDelay(0);  // never hides
  EXPECT_NE(window.cursor().shape(), Qt::BlankCursor);
}

}  // namespace
