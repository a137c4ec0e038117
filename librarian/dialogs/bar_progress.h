// A dialog's progress bar as the progress a long library job reports to (a merge, the menu
// files): Progress is the job's interface, with setMaximum and setPosition.
#pragma once

#include <QProgressBar>

namespace ktv::librarian {

template <class Progress>
class BarProgress : public Progress {
 public:
  explicit BarProgress(QProgressBar* bar) : bar_(bar) {}
  void setMaximum(int maximum) override { bar_->setMaximum(maximum); }
  void setPosition(int position) override { bar_->setValue(position); }

 private:
  QProgressBar* bar_;
};

}  // namespace ktv::librarian
