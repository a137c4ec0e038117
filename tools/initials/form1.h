// The initials fill tool: a song library's table in an editable grid, and "开始转换", which
// rewrites the initials column (first_line) of every song from its title.
#pragma once

#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "common/dataedit/edit_grid.h"
#include "common/dataui/datasource.h"
#include "common/dataui/navigator.h"
#include "common/dialogs/dialogs.h"
#include "common/store/store.h"

namespace ktv::initials {

inline constexpr const char* kTitle = "自动添加歌名首字母";
inline constexpr const char* kConfirmCaption = "确认";
inline constexpr const char* kConfirmText =
    "该操作将会给数据库的First_line字段自动填入歌名的汉字的首字母,是否要继续?";
inline constexpr const char* kNoLibraryText = "还没有打开歌库: 请先用\"打开数据库\"选择一个歌库文件。";

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // The window, 800 x 600 and centred when shown; no library is open until it first becomes
  // active (FormActivate) or one is chosen.
  TForm1(const std::string& startFolder, dialogs::Dialogs& dialogs, QWidget* parent = nullptr);
  ~TForm1() override;

  // The window first became active: the default library (sysdata/song_hm.db below the start
  // folder) is opened when the file exists.
  void FormActivate();
  // "开始转换": asks, then rewrites first_line of every record in one run.
  void Button1Click();
  // "打开数据库": the library file chooser; the chosen library replaces the open one.
  void Button2Click();

  // The open library's file ("" when none is open).
  const std::string& libraryPath() const { return libraryPath_; }

  std::unique_ptr<store::Dataset> ADOTable1;  // song_lib of the open library; null when none
  dataui::DataSource* DataSource1 = nullptr;
  dataui::Navigator* DBNavigator1 = nullptr;
  dataedit::EditGrid* DBGrid1 = nullptr;
  QPushButton* Button1 = nullptr;  // 开始转换
  QPushButton* Button2 = nullptr;  // 打开数据库

 protected:
  bool event(QEvent* e) override;

 private:
  // Closes the open library, then opens the one at path; an error is shown and leaves no library
  // open.
  void openLibrary(const std::string& path);
  // Shows the table `open` gives, or the error it throws.
  void openTable(const std::function<std::unique_ptr<store::Dataset>()>& open);
  void closeLibrary();
  void showError(const QString& message);

  std::string startFolder_;
  std::string libraryPath_;
  dialogs::Dialogs& dialogs_;
  bool activated_ = false;
};

}  // namespace ktv::initials
