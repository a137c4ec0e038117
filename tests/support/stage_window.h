// A stage window on a real venue in a temporary folder, with scripted dialogs and a recording
// power-off: the common ground of the stage's window tests.
#pragma once

#include <gtest/gtest.h>

#include <QSize>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stage/dm.h"
#include "stage/form1.h"
#include "tests/support/stage_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace ktv::test {

class StageWindowTest : public ::testing::Test {
 protected:
  TempDir tmp;
  VenueBuilder venue{tmp.path() + "venue/"};
  ScriptedDialogs dialogs;
  RecordingPowerOff powerOff;
  std::unique_ptr<stage::Tdm> dm;
  std::unique_ptr<stage::TForm1> form;

  // Opens the data module and the window on a screen of the given size. A window already open
  // closes first, before the data module it uses.
  stage::TForm1& openWindow(QSize screen);
  // Has random play's copy of the library read now (it is read in the background and a tick
  // never waits for it), so the next tick of Timer_sj walks the library as it stands.
  void readRandomLibrary();
  // Stops every timer of the window, so a test drives the handlers itself.
  void stopTimers();

  using QueueRow = test::QueueRow;
  // The queue as the file holds it, in queue order.
  std::vector<QueueRow> queueRows() const;
  // Texts of the message boxes shown so far.
  QStringList messages() const { return dialogs.messages(); }
};

}  // namespace ktv::test
