/*
 * Builds and drives the stage window for tests. openWindow makes a fresh data module on the venue
 * folder and a window over it, with the fixture's scripted dialogs and recording power-off. The
 * other helpers act on that pair, so openWindow comes first.
 */
#include "tests/support/stage_window.h"

#include <QTimer>

#include "tests/support/wait.h"

namespace ktv::test {

stage::TForm1& StageWindowTest::openWindow(QSize screen) {
  form.reset();
  dm.reset();
  dm = std::make_unique<stage::Tdm>(venue.folder());
  form = std::make_unique<stage::TForm1>(*dm, dialogs, powerOff, screen);
  return *form;
}

void StageWindowTest::readRandomLibrary() {
  dm->start_reading_random_lib();
  // The read runs in the background; the wait pumps events until it ends, and fails the test after
  // waitUntil's timeout.
  ASSERT_TRUE(waitUntil([this] { return !dm->random_lib_reading(); }));
  ASSERT_NE(dm->random_lib(), nullptr);
}

void StageWindowTest::stopTimers() {
  for (QTimer* t : form->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) t->stop();
}

std::vector<StageWindowTest::QueueRow> StageWindowTest::queueRows() const {
  return readQueue(dm->ADOCon_manager);
}

}  // namespace ktv::test
