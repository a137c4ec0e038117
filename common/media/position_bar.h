// The position bar of a media engine: shows the playing position of the engine's file and
// seeks when the user drags it or clicks beside the handle.
#pragma once

#include <QPointer>
#include <QSlider>

namespace ktv::media {

class Engine;

class PositionBar : public QSlider {
  Q_OBJECT
 public:
  explicit PositionBar(QWidget* parent = nullptr);
  void setEngine(Engine* engine);  // nullptr: follows nothing
  Engine* engine() const { return engine_; }

 private:
  void showPosition(qint64 positionMs, qint64 durationMs);
  QPointer<Engine> engine_;
  QMetaObject::Connection link_;
  bool updating_ = false;  // the bar is being moved by the engine
};

}  // namespace ktv::media
