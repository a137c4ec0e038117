// A widget that paints the newest decoded video frame. Child widgets drawn over it stay visible
// (and translucent where they are), and QWidget::grab() shows the video pixels.
#pragma once

#include <QImage>
#include <QWidget>

namespace ktv::media {

class VideoWindow : public QWidget {
  Q_OBJECT
 public:
  explicit VideoWindow(QWidget* parent = nullptr);
  ~VideoWindow() override;

  void setKeepAspect(bool keep);        // librarian preview: aspect kept (pixel aspect included)
  bool keepAspect() const;
  void setPointerHideDelay(int ms);     // stage: 1000; 0 never hides
  QImage currentFrame() const;          // the newest frame, null when none
  void clearFrame();                    // back to the background colour

 signals:
  void mouseMoved(int x, int y);
  void framePainted();                  // after a new frame has been painted

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;

 public:
  // Called by the engine (from any thread) with a new frame; painting happens on the GUI thread.
  void presentFrame(const QImage& frame, double pixelAspect);

 private:
  struct Impl;
  Impl* d_;
};

}  // namespace ktv::media
