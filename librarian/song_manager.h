// The librarian's main window: the library browser with its search, the record editor with its
// navigators, bulk edits and clearing, the preview player, and the commands of the tool bar and
// the main menu.
#pragma once

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolButton>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/dataui/data_grid.h"
#include "common/dataui/field_boxes.h"
#include "common/dataui/navigator.h"
#include "common/dialogs/dialogs.h"
#include "common/loudness/loudness_worker.h"
#include "common/lyrics/song_screen.h"
#include "common/media/engine.h"
#include "common/media/position_bar.h"
#include "common/media/video_window.h"
#include "librarian/dialogs/browser_hooks.h"
#include "librarian/dm.h"
#include "librarian/import/folder_import.h"

namespace ktv::librarian {

inline constexpr const char* kLibrarianTitle = "卡拉OK节目管理器";

class TSongManager : public QMainWindow {
  Q_OBJECT
 public:
  TSongManager(Tdm& dm, dialogs::Dialogs& dialogs, QWidget* parent = nullptr);
  ~TSongManager() override;

  Tdm& dm;
  dialogs::Dialogs& dialogs;

  // The largest song code when the library was opened, then the code issued last by this window.
  // New codes are taken from the library itself as they are written, never from this copy.
  std::int64_t last_song_n = 0;
  const std::string& startFolder() const { return dm.startFolder; }
  store::Dataset* ADOQuery_song_lib() const { return dm.ADOQuery_song_lib.get(); }  // null until opened
  store::Dataset* ADOQuery_manager() const { return dm.ADOQuery_manager.get(); }

  // ---- Tool bar, menus ------------------------------------------------------------------------
  QToolButton *ToolButton_open = nullptr, *ToolButton_save = nullptr, *ToolButton_menu = nullptr,
              *ToolButton_backup = nullptr, *new_ = nullptr;
  QMenu *O1 = nullptr, *N1 = nullptr, *H1 = nullptr, *fsda1 = nullptr;
  QAction *P1 = nullptr, *M1 = nullptr, *D1 = nullptr, *J1 = nullptr, *N2 = nullptr,
          *dasd1 = nullptr;
  QAction* V1 = nullptr;  // "测量歌曲音量"
  QAction* V2 = nullptr;  // "检测原唱伴唱音轨"
  QMenu* suiPopupMenu1 = nullptr;
  QAction *N3 = nullptr, *N4 = nullptr, *N5 = nullptr, *N6 = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  // In the status bar while the login may only read the library (kReadOnlyLibrary).
  QLabel* read_only_note = nullptr;

  // ---- Browser --------------------------------------------------------------------------------
  QComboBox* ComboBox_class = nullptr;
  QComboBox* edit_contest = nullptr;
  QPushButton* search = nullptr;
  dataui::DataGrid* DBGrid1 = nullptr;

  // ---- Progress box shared by long operations ---------------------------------------------------
  QGroupBox* dir_ = nullptr;
  QProgressBar* suiprogressbar1 = nullptr;

  // ---- Record editor --------------------------------------------------------------------------
  QTabWidget* suiPageControl1 = nullptr;
  dataui::DataComboBox *suiDBComboBox1 = nullptr, *num_word = nullptr, *s_name = nullptr,
                       *suiDBComboBox4 = nullptr, *suiDBComboBox5 = nullptr,
                       *suiDBComboBox6 = nullptr, *suiDBComboBox7 = nullptr,
                       *suiDBComboBox8 = nullptr, *suiDBComboBox9 = nullptr, *d_path = nullptr,
                       *suiDBComboBox11 = nullptr, *suiDBComboBox12 = nullptr,
                       *suiDBComboBox13 = nullptr;
  QToolButton* d_path_h = nullptr;
  dataui::Navigator* suiDBNavigator1 = nullptr;
  dataui::Navigator* suiDBNavigator2 = nullptr;  // the smart import's one button

  // ---- Preview ----------------------------------------------------------------------------------
  QGroupBox* preview_group = nullptr;
  media::VideoWindow* DSVideoWindowEx21 = nullptr;
  media::PositionBar* DSTrackBar1 = nullptr;
  QPushButton *suiButton1 = nullptr, *channel_all = nullptr, *channel_R = nullptr,
              *channel_L = nullptr;
  media::Engine* FilterGraph1 = nullptr;
  // The title picture and lyrics of a song without video, over DSVideoWindowEx21.
  lyrics::SongScreen* song_screen = nullptr;

  // ---- Commands -------------------------------------------------------------------------------
  // Every handler shows an error that stops it in the error box and gives the window back.
  void ToolButton_openClick();
  void ToolButton_saveClick();    // venue settings dialog
  void ToolButton_menuClick();    // song menu dialog
  void ToolButton_backupClick();  // backup dialog
  void suiDBNavigator2Click();    // smart import
  // Loudness: every song of the library not yet measured, in the background with the progress
  // box; the window stays in use meanwhile.
  void V1Click();
  void measureLoudness(const std::vector<std::string>& files);
  loudness::LoudnessWorker* loudness_worker = nullptr;  // made at the first measurement
  void V2Click();                 // 原唱/伴唱 of songs imported before, from their audio streams
  void exit_1Click();
  void FormClose();

  // Browser.
  void searchClick();
  void ComboBox_classSelect(int index);
  void N4Click();
  // Value lists: each fills its box's list (and returns it, for the search's suggestions).
  QStringList suiDBComboBox11DropDown();
  QStringList suiDBComboBox13DropDown();
  QStringList suiDBComboBox12DropDown();
  QStringList suiDBComboBox7DropDown();
  QStringList suiDBComboBox9DropDown();
  QStringList num_wordDropDown();
  // Long operations: the grid and the record navigator stop following the song query (and the
  // editor boxes with them) until reattached.
  void detachBrowser();
  void reattachBrowser();
  // Shows the progress box with a caption and the bar at 0 of `maximum`; hideProgress hides both.
  void showProgress(const QString& caption, int maximum);
  void hideProgress();

  // Editor.
  void suiDBNavigator1Click(dataui::Navigator::Button button);
  void suiDBComboBox1DblClick();
  void suiDBComboBox4DropDown();
  void d_path_hClick();
  void N3Click();
  void N5Click();
  void N6Click();
  void new_Click();

  // Preview.
  void open_sClick();
  void PlayFile(const QString& path);
  void open_all();
  void channel_LClick();
  void channel_RClick();
  void channel_allClick();

  // Runs f; an error it raises is shown in the error box (the application's standard handler).
  void guarded(const std::function<void()>& f);
  // Shows a freshly made dialog modally ("窗体创建错误" when an error escapes it).
  void runDialog(const std::function<std::unique_ptr<QDialog>()>& make);
  // What the backup and song menu dialogs ask of this window.
  BrowserHooks browserHooks();
  // The venue's storage folders, as the storage query lists them now.
  StorageFolders storageFolders();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  bool preview_picture_loaded_ = false;  // the song screen's picture has been looked for
  void buildCommands();
  void buildBrowser(QWidget* parent);
  void buildEditor(QWidget* page);
  void buildPreview(QWidget* parent);
  void FormCreate();
  void showError(const QString& message);
  // True, having said so, when the login may only read the library: commands that write it stop.
  bool refusedReadOnly();
  // The window's notice and caption follow dm.readOnly.
  void showReadOnly();
  // Fills a box's list from a list file in output/; the message when the file is missing.
  QStringList fillFromListFile(QComboBox* box, const char* file, const QString& missing);
  static QStringList numberList(QComboBox* box, int last);
  // The bulk edit of one field from the current record to the last.
  void bulkEdit(const QString& caption, const QString& prompt, const QString& progress,
                const char* field, bool renumber);
  void failedSearch(const QString& message);
  bool closing_ = false;
};

}  // namespace ktv::librarian
