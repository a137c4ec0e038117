// The link between one dataset and the widgets that show it.
//
// A DataSource observes its Dataset and passes every change on as a Qt signal, so that a grid,
// a navigator and edit boxes bound to it follow moves, edits, appends, deletes and re-reads
// without anyone refreshing them by hand. Long runs that move through many rows switch the
// signals off with disableControls() and back on with enableControls(), which then announces
// one reset.
#pragma once

#include <QObject>
#include <QString>

#include "common/store/store.h"

namespace ktv::dataui {

class DataSource : public QObject, public store::DatasetObserver {
  Q_OBJECT
 public:
  explicit DataSource(store::Dataset* dataset = nullptr, QObject* parent = nullptr);
  ~DataSource() override;

  void setDataset(store::Dataset* dataset);  // announces a reset
  store::Dataset* dataset() const { return dataset_; }
  bool isActive() const;  // a dataset is set and open (or opening on first use)

  // Nested: signals resume when every disableControls() has its enableControls(). Bound
  // widgets show nothing meanwhile (one reset at each end).
  void disableControls();
  void enableControls();
  bool controlsDisabled() const { return disabled_ > 0; }

  // Runs f on the dataset; a store::Error it raises is reported through errorOccurred and
  // false returned. For widgets acting on a user's click or typing.
  template <class F>
  bool guarded(F&& f) {
    try {
      f(*dataset_);
      return true;
    } catch (const store::Error& e) {
      emit errorOccurred(QString::fromStdString(e.what()));
      return false;
    }
  }

 signals:
  void reset();                 // opened, closed, sorted, re-read or a different dataset
  void moved(int row);          // another row is current (0-based; -1 none)
  void rowWritten(int row);
  void rowAdded(int row);
  void rowRemoved(int row);
  void editStateChanged();      // editing began or ended, or a pending field was set
  // A widget bound to this source failed to carry out what the user asked (the message of the
  // store's error). The window shows it.
  void errorOccurred(const QString& message);

 private:
  void datasetChanged(Change change, int row) override;
  store::Dataset* dataset_ = nullptr;
  int disabled_ = 0;
};

}  // namespace ktv::dataui
