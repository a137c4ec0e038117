/*
 * Bridges a store dataset's observer callbacks to Qt signals. Every change comes through
 * datasetChanged() and is re-emitted unless controls are disabled. disabled_ counts nested disable
 * calls, and reset is emitted only when the count leaves or reaches zero.
 */
#include "common/dataui/datasource.h"

namespace ktv::dataui {

DataSource::DataSource(store::Dataset* dataset, QObject* parent) : QObject(parent) {
  setDataset(dataset);
}

DataSource::~DataSource() {
  // Unregisters so the dataset never calls back a destroyed object.
  if (dataset_) dataset_->removeObserver(this);
}

void DataSource::setDataset(store::Dataset* dataset) {
  if (dataset_) dataset_->removeObserver(this);
  dataset_ = dataset;
  if (dataset_) dataset_->addObserver(this);
  if (!disabled_) emit reset();
}

bool DataSource::isActive() const { return dataset_ && dataset_->active(); }

// Widgets show nothing while the controls are off; they are told so once at the start.
void DataSource::disableControls() {
  // Only the outermost disable emits reset, which makes bound widgets blank.
  if (disabled_++ == 0) emit reset();
}

void DataSource::enableControls() {
  if (disabled_ == 0) return;
  // Only the last matching enable emits reset, which makes widgets re-read everything.
  if (--disabled_ == 0) emit reset();
}

void DataSource::datasetChanged(Change change, int row) {
  // Changes during a disabled run are dropped; the closing reset covers them.
  if (disabled_) return;
  switch (change) {
    case Change::Reset: emit reset(); break;
    case Change::Moved: emit moved(row); break;
    case Change::RowWritten: emit rowWritten(row); break;
    case Change::RowAdded: emit rowAdded(row); break;
    case Change::RowRemoved: emit rowRemoved(row); break;
    case Change::EditState: emit editStateChanged(); break;
  }
}

}  // namespace ktv::dataui
