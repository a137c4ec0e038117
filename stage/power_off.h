// The power-off behind the stage's shutdown command.
#pragma once

#include <QObject>

#include <memory>

#include "stage/services.h"

namespace ktv::stage {

// systemd-logind's PowerOff over the system D-Bus. Failure: std::runtime_error
// "<call> failed with code <code>".
std::unique_ptr<PowerOff> make_logind_power_off();

// Says what the power-off would do (a line on standard output) and then quits the application
// instead: for the demo venue.
std::unique_ptr<PowerOff> make_reporting_power_off();

// Chosen by the environment for main(): KTV_POWER_OFF=report gives the reporting one,
// KTV_POWER_OFF=refuse one that always fails; otherwise the real logind power-off.
std::unique_ptr<PowerOff> make_power_off_from_environment();

}  // namespace ktv::stage
