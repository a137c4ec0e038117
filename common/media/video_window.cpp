/*
 * Keeps the newest frame under a mutex so that a streaming thread can hand frames over while the
 * GUI thread paints them. presentFrame stores the image and posts at most one queued repaint.
 * paintEvent copies the frame, pixel aspect and serial under the lock, draws the frame stretched
 * or letterboxed, and emits framePainted once per new serial. A registry of live windows lets
 * deliverFrame refuse windows already destroyed. Mouse movement shows the pointer again and
 * restarts its hide timer.
 */
#include "common/media/video_window.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "common/media/frame_delivery.h"

namespace ktv::media {

namespace {
// Windows that exist; a streaming thread delivers only to these.
std::mutex g_windowsMutex;
// Inserted by the constructor and erased first thing in the destructor; deliverFrame holds the
// same lock while it calls presentFrame, so a destructor waits for a delivery already under way.
std::unordered_set<VideoWindow*> g_windows;
}  // namespace

struct VideoWindow::Impl {
  mutable std::mutex mutex;
  QImage frame;             // guarded by mutex
  double pixelAspect = 1.0; // guarded by mutex
  // Raised by every present and clear; paintEvent compares it with paintedSerial so that a repaint
  // for a resize, with no new frame, emits nothing.
  quint64 frameSerial = 0;  // guarded by mutex
  // Read and written only in paintEvent on the GUI thread, so it needs no lock.
  quint64 paintedSerial = 0;
  // Set by the delivering thread and cleared by the queued lambda on the GUI thread.
  std::atomic<bool> updatePending{false};
  bool keepAspect = false;
  int hideDelay = 0;
  bool pointerHidden = false;
  QTimer hideTimer;
};

VideoWindow::VideoWindow(QWidget* parent) : QWidget(parent), d_(new Impl) {
  setAutoFillBackground(false);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  d_->hideTimer.setSingleShot(true);
  connect(&d_->hideTimer, &QTimer::timeout, this, [this] {
    d_->pointerHidden = true;
    setCursor(Qt::BlankCursor);
  });
  std::lock_guard lock(g_windowsMutex);
  g_windows.insert(this);
}

VideoWindow::~VideoWindow() {
  {
    std::lock_guard lock(g_windowsMutex);
    g_windows.erase(this);
  }
  delete d_;
}

void VideoWindow::setKeepAspect(bool keep) {
  d_->keepAspect = keep;
  update();
}

bool VideoWindow::keepAspect() const { return d_->keepAspect; }

void VideoWindow::setPointerHideDelay(int ms) {
  // A negative delay counts as 0, which stops the timer and restores a hidden pointer; a positive
  // delay starts the countdown at once.
  d_->hideDelay = ms < 0 ? 0 : ms;
  if (d_->hideDelay == 0) {
    d_->hideTimer.stop();
    if (d_->pointerHidden) {
      d_->pointerHidden = false;
      unsetCursor();
    }
  } else {
    d_->hideTimer.start(d_->hideDelay);
  }
}

QImage VideoWindow::currentFrame() const {
  std::lock_guard lock(d_->mutex);
  return d_->frame;
}

void VideoWindow::clearFrame() {
  {
    std::lock_guard lock(d_->mutex);
    d_->frame = QImage();
    ++d_->frameSerial;
  }
  update();
}

void VideoWindow::presentFrame(const QImage& frame, double pixelAspect) {
  {
    std::lock_guard lock(d_->mutex);
    d_->frame = frame;
    // A non-positive aspect falls back to 1.0, so the aspect computed in paintEvent is never zero.
    d_->pixelAspect = pixelAspect > 0 ? pixelAspect : 1.0;
    ++d_->frameSerial;
  }
  // One pending repaint at a time: frames that arrive before it runs simply replace the image.
  if (!d_->updatePending.exchange(true)) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          // Cleared before update() so that a frame arriving after this point posts a new repaint
          // instead of being dropped.
          d_->updatePending = false;
          update();
        },
        Qt::QueuedConnection);
  }
}

void VideoWindow::paintEvent(QPaintEvent*) {
  QImage frame;
  double par = 1.0;
  quint64 serial = 0;
  {
    std::lock_guard lock(d_->mutex);
    frame = d_->frame;
    par = d_->pixelAspect;
    serial = d_->frameSerial;
  }
  QPainter painter(this);
  const QRect area = rect();
  if (frame.isNull()) {
    painter.fillRect(area, Qt::black);
  } else {
    QRect target = area;
    if (d_->keepAspect) {
      // Example: a 352x288 frame with pixel aspect 1 in an 800x600 area gives an aspect of about
      // 1.222 and h=655, which is too tall. So h=600 and w=733, and the picture is placed at x=33,
      // with bars 33 and 34 pixels wide.
      const double frameAspect = frame.width() * par / frame.height();
      int w = area.width();
      int h = int(w / frameAspect + 0.5);
      if (h > area.height()) {
        h = area.height();
        w = int(h * frameAspect + 0.5);
      }
      target = QRect(area.x() + (area.width() - w) / 2, area.y() + (area.height() - h) / 2, w, h);
      // Black bars only where the picture does not cover.
      painter.fillRect(QRect(area.left(), area.top(), area.width(), target.top() - area.top()), Qt::black);
      painter.fillRect(QRect(area.left(), target.bottom() + 1, area.width(), area.bottom() - target.bottom()), Qt::black);
      painter.fillRect(QRect(area.left(), target.top(), target.left() - area.left(), target.height()), Qt::black);
      painter.fillRect(QRect(target.right() + 1, target.top(), area.right() - target.right(), target.height()), Qt::black);
    }
    painter.drawImage(target, frame);
  }
  painter.end();
  // A cleared frame also advances the serial, but it is recorded here without emitting
  // framePainted.
  if (serial != d_->paintedSerial) {
    d_->paintedSerial = serial;
    if (!frame.isNull()) emit framePainted();
  }
}

void VideoWindow::mouseMoveEvent(QMouseEvent* e) {
  if (d_->pointerHidden) {
    d_->pointerHidden = false;
    unsetCursor();
  }
  if (d_->hideDelay > 0) d_->hideTimer.start(d_->hideDelay);
  const QPoint p = e->position().toPoint();
  emit mouseMoved(p.x(), p.y());
  QWidget::mouseMoveEvent(e);
}

// Returns false for a window that is no longer registered.
bool deliverFrame(VideoWindow* window, const QImage& frame, double pixelAspect) {
  std::lock_guard lock(g_windowsMutex);
  if (!g_windows.count(window)) return false;
  window->presentFrame(frame, pixelAspect);
  return true;
}

}  // namespace ktv::media
