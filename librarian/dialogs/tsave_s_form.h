// The song menu dialog "生成点歌菜单文件": writes the menu files, list files and group files in
// output/ from the songs the library window lists (a search in force included).
#pragma once

#include <QDialog>

#include <string>

#include "common/songlists/menus.h"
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

class Tsave_s_form : public QDialog {
  Q_OBJECT
 public:
  // startFolder: the venue folder (output/ below it). songs: the library window's song query.
  // window: the browser is detached for each run and reattached after it.
  Tsave_s_form(const std::string& startFolder, store::Dataset& songs, dialogs::Dialogs& dialogs,
               BrowserHooks window, QWidget* parent = nullptr);

  void BitBtn1Click();      // "按代号点歌单"
  void suiButton6Click();   // "按字数点歌单"
  void BitBtn2Click();      // "按歌星点歌单"
  void suiButton3Click();   // "按语种点歌单"
  void suiButton4Click();   // "按类别点歌单"
  void suiButton5Click();   // "依次生成以上五种"

  QPushButton* suiButton1;
  QPushButton* suiButton6;
  QPushButton* suiButton2;
  QPushButton* suiButton3;
  QPushButton* suiButton4;
  QPushButton* suiButton5;
  QProgressBar* suiProgressBar1;

 private:
  // Runs in the frame (browser detached, bar shown); false when one failed (already shown).
  bool run(const std::vector<songlists::Menu>& menus, songlists::MenuReport& report);
  // Tells the values that got no group file and the group files two kinds share.
  void reportNotes(const songlists::MenuReport& report);

  std::string start_;
  store::Dataset& songs_;
  dialogs::Dialogs& dialogs_;
  BrowserHooks window_;
};

}  // namespace ktv::librarian
