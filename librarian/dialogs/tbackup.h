// The backup dialog "数据备份": back up the library to a chosen file, replace it by a chosen
// library ("导入"), or append a chosen library's songs to it ("合并导入").
#pragma once

#include <QDialog>

#include <string>

#include "librarian/dialogs/browser_hooks.h"

class QProgressBar;
class QPushButton;

namespace ktv::store {
class Dataset;
}
namespace ktv::dialogs {
class Dialogs;
}

namespace ktv::librarian {

class Tbackup : public QDialog {
  Q_OBJECT
 public:
  // startFolder: the venue folder (sysdata/ below it). songs: the library window's song query,
  // which a merge appends to. window: openLibrary runs after a backup or restore; a merge
  // detaches the browser while it runs and reattaches it at the end.
  Tbackup(const std::string& startFolder, store::Dataset& songs, dialogs::Dialogs& dialogs,
          BrowserHooks window, QWidget* parent = nullptr);

  void BitBtn_saveasClick();  // "数据备份"
  void BitBtn_openClick();    // "导入"
  void suiButton1Click();     // "合并导入"

  QPushButton* BitBtn_saveas;
  QPushButton* BitBtn_open;
  QPushButton* suiButton1;
  QProgressBar* suiProgressBar1;

 private:
  void failed(const QString& system, const std::exception& e);
  // True, having said so, when the login may only read the library (restore and merge write it).
  bool refusedReadOnly();

  std::string start_;
  store::Dataset& songs_;
  dialogs::Dialogs& dialogs_;
  BrowserHooks window_;
};

}  // namespace ktv::librarian
