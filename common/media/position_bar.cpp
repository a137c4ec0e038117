/*
 * A horizontal slider that follows one engine's position reports and seeks that engine when the
 * user releases a drag or changes the value any other way.
 */
#include "common/media/position_bar.h"

#include <algorithm>

#include "common/media/engine.h"

namespace ktv::media {

PositionBar::PositionBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  setRange(0, 0);
  setFocusPolicy(Qt::NoFocus);
  connect(this, &QSlider::sliderReleased, this, [this] {
    if (engine_) engine_->seekMs(value());
  });
  connect(this, &QSlider::valueChanged, this, [this](int v) {
    // updating_ is set only inside showPosition, so the engine's own reports never turn into
    // seeks; during a drag only the release seeks.
    if (engine_ && !updating_ && !isSliderDown()) engine_->seekMs(v);
  });
}

void PositionBar::setEngine(Engine* engine) {
  disconnect(link_);
  engine_ = engine;
  if (engine_) link_ = connect(engine_, &Engine::positionChanged, this, &PositionBar::showPosition);
}

void PositionBar::showPosition(qint64 positionMs, qint64 durationMs) {
  if (isSliderDown()) return;
  updating_ = true;
  setRange(0, int(std::max<qint64>(0, durationMs)));
  setValue(int(positionMs));
  updating_ = false;
}

}  // namespace ktv::media
