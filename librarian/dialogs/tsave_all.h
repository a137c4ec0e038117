// The venue settings dialog: the storage folders in storage-number order, the idle screen's
// greeting, telephone and address, the shutdown password, random play and the VCD drive. The
// librarian opens it as "总体设置"; netconfig runs it as its window.
//
// The password box is masked and starts empty: left empty, the stored password stays; a typed
// password is stored as the salted hash the stage checks; "清除关机密码" removes it. The stored
// hash is never shown. "确定" saves everything, the phone request group included, in one
// transaction. A dialog whose values could not be loaded shows the error and closes: it never
// saves what it did not load.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace ktv::store {
class Connection;
}
namespace ktv::dialogs {
class Dialogs;
}

namespace ktv::webconfig {
class WebSettingsGroup;
}

namespace ktv::librarian {

class Tsave_all : public QDialog {
  Q_OBJECT
 public:
  // manager: an open connection to the venue database. Loads the stored values at once.
  Tsave_all(std::shared_ptr<store::Connection> manager, const QString& caption,
            dialogs::Dialogs& dialogs, QWidget* parent = nullptr);

  // The handlers of the buttons.
  void FormCreate();          // load the stored values (also "复位")
  void BitBtn_addClick();     // "添加"
  void BitBtn_delClick();     // "删除"
  void BitBtn_upClick();      // "上升"
  void BitBtn_downClick();    // "下降"
  void BitBtnOKClick();       // "确定": save; the dialog stays open
  void BitBtn_cancelClick();  // "复位"
  void BitBtn1Click();        // "取消": close without saving

  // The storage folders as the list holds them.
  const QStringList& folders() const { return folders_; }
  // The stored values could not be read (the dialog closes and saves nothing).
  bool loadFailed() const { return load_failed_; }

  QListWidget* view_all;
  QLineEdit* welcome;
  QLineEdit* telephone;
  QLineEdit* add;
  QLineEdit* Edit_pass;
  QCheckBox* clear_pass;  // "清除关机密码"
  QCheckBox* play_1;
  QCheckBox* loudness_1;  // "音量均衡"
  QLineEdit* vcd_path;
  QPushButton* BitBtn_add;
  QPushButton* BitBtn_del;
  QPushButton* BitBtn_up;
  QPushButton* BitBtn_down;
  QPushButton* BitBtnOK;
  QPushButton* BitBtn_cancel;
  QPushButton* BitBtn1;
  webconfig::WebSettingsGroup* web_group;  // "手机点歌"

 private:
  // The phone request setting belongs to the folder's own room (none in the office's folder on a
  // server).
  bool roomsPhoneRequests() const;
  void showFolders(int selected);
  void swapRows(int a, int b);

  std::shared_ptr<store::Connection> manager_;
  dialogs::Dialogs& dialogs_;
  QStringList folders_;
  bool load_failed_ = false;
};

}  // namespace ktv::librarian
