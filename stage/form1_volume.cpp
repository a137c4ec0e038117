// The room's volume: 178-unit steps up and down, mute, and the 28-column bar that shows a change.
#include "common/text/text.h"
#include "stage/form1.h"

namespace ktv::stage {

namespace {

// Volume moves in 178-unit steps between step 0 and step 56, read back from the engine each time.
// A change lights the bar through vol_manager, and Timer_flash_vol hides it again after 4 seconds.
constexpr int kStep = 178;
constexpr int kFullStep = 56;

// v / 178 rounded to the nearest whole number, halves to even.
int stepIndex(int v) {
  int q = v / kStep;
  const int twiceRest = 2 * (v % kStep);
  if (twiceRest > kStep || (twiceRest == kStep && q % 2 != 0)) ++q;
  return q;
}

}  // namespace

void TForm1::N14Click() {
  if (!playing) return;
  // The engine's own volume is used, so a press while muted starts again from 0 and sets 178.
  const int v = FilterGraph1->volume();
  const int s = stepIndex(v);
  if (s >= kFullStep) return;
  volume_level = v + kStep;
  FilterGraph1->setVolume(volume_level);
  vol_manager(s + 1);
}

void TForm1::N15Click() {
  if (!playing) return;
  const int v = FilterGraph1->volume();
  const int s = stepIndex(v);
  if (s <= 0) return;
  volume_level = v - kStep;
  FilterGraph1->setVolume(volume_level);
  vol_manager(s - 1);
}

void TForm1::N16Click() {
  if (!playing) return;
  // volume_level is left untouched by muting, so the second press restores it.
  if (FilterGraph1->volume() != 0)
    FilterGraph1->setVolume(0);
  else
    FilterGraph1->setVolume(volume_level);
}

int TForm1::volume_step() const { return stepIndex(volume_level); }

void TForm1::vol_manager(int level) {
  open_vol();
  const int lit = text::half_to_even(level);
  for (int k = 1; k <= 28; ++k) {
    const QColor c = lit >= k ? look::kLime : look::kYellow;
    look::setColours(v[std::size_t(k - 1)], c, c);
  }
  enableTimer(Timer_flash_vol);
}

void TForm1::open_vol() {
  for (QLabel* bar : v) bar->show();
}

void TForm1::disp_vol() {
  for (QLabel* bar : v) {
    bar->hide();
    look::setColours(bar, look::kYellow, look::kYellow);
  }
}

void TForm1::Timer_flash_volTimer() {
  disp_vol();
  Timer_flash_vol->stop();
}

}  // namespace ktv::stage
