// Stand-ins for the stage's dialogs and power-off in tests: scripted answers, recorded calls.
// No test may ever reach the real power-off.
#pragma once

#include <stdexcept>
#include <string>

#include "stage/services.h"
#include "tests/support/scripted_dialogs.h"

namespace ktv::test {

class RecordingPowerOff : public ktv::stage::PowerOff {
 public:
  int requests = 0;
  std::string failWith;  // when not empty, the request fails with this message
  void powerOff() override {
    ++requests;
    if (!failWith.empty()) throw std::runtime_error(failWith);
  }
};

}  // namespace ktv::test
