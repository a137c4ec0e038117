// The desktop around the stage: the screen saver is inhibited while the stage runs, where a
// session bus offers it, and released when the stage closes.
#pragma once

#include <cstdint>

namespace ktv::stage {

class ScreenSaverInhibitor {
 public:
  ScreenSaverInhibitor();   // asks org.freedesktop.ScreenSaver to inhibit; quiet when unavailable
  ~ScreenSaverInhibitor();  // releases it
  ScreenSaverInhibitor(const ScreenSaverInhibitor&) = delete;
  ScreenSaverInhibitor& operator=(const ScreenSaverInhibitor&) = delete;
  bool active() const { return cookie_ != 0; }

 private:
  std::uint32_t cookie_ = 0;
  int connection_ = 0;  // number of the inhibitor's own bus connection; 0 when there is none
};

}  // namespace ktv::stage
