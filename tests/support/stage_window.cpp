#include "tests/support/stage_window.h"

#include <QTimer>

#include "common/store/store.h"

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
  store::Dataset ds(dm->ADOCon_manager);
  ds.setQuery(store::queries::requestQueue());
  ds.open();
  std::vector<QueueRow> out;
  for (int i = 1; i <= ds.recordCount(); ++i) {
    ds.setRecNo(i);
    out.push_back({ds.asInt("ID"), ds.asString("number"), ds.asString("song_name"),
                   ds.asString("song_path")});
  }
  return out;
}

}  // namespace ktv::test
