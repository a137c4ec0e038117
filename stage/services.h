// What the stage asks of the world outside its window: dialogs and the power-off. Tests replace
// both with stand-ins; the real ones are made only in main().
#pragma once

#include "common/dialogs/dialogs.h"

namespace ktv::stage {

// The stage's dialogs are the shared ones (common/dialogs).
using StageDialogs = ktv::dialogs::Dialogs;
using QtStageDialogs = ktv::dialogs::QtDialogs;

// Switches the computer off. Throws std::runtime_error("<call> failed with code <code>") when the
// request fails; on success the system ends every program.
class PowerOff {
 public:
  virtual ~PowerOff() = default;
  virtual void powerOff() = 0;
};

}  // namespace ktv::stage
