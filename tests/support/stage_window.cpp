#include "tests/support/stage_window.h"

#include <QTimer>

namespace ktv::test {

stage::TForm1& StageWindowTest::openWindow(QSize screen) {
  form.reset();
  dm.reset();
  dm = std::make_unique<stage::Tdm>(venue.folder());
  form = std::make_unique<stage::TForm1>(*dm, dialogs, powerOff, screen);
  return *form;
}

void StageWindowTest::stopTimers() {
  for (QTimer* t : form->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) t->stop();
}

std::vector<StageWindowTest::QueueRow> StageWindowTest::queueRows() const {
  return readQueue(dm->ADOCon_manager);
}

}  // namespace ktv::test
