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
};

}  // namespace ktv::stage
