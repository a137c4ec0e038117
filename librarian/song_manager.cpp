// The window: its layout, the tool bar and menus, opening the library, the progress box,
// detaching the browser and closing.
#include "librarian/song_manager.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <memory>

#include "librarian/dialogs/tbackup.h"
#include "librarian/dialogs/tsave_all.h"
#include "librarian/dialogs/tsave_s_form.h"
#include "common/store/song_codes.h"
#include "librarian/import/folder_import.h"

namespace ktv::librarian {

// Builds the whole window before any data is read. It makes the tool bar and menus, the browser on
// the left, and a fixed 308-wide column with the preview over the song editor. Then come the
// status bar with its hidden read-only note, and the progress box. The library itself is opened
// only by the open command.
TSongManager::TSongManager(Tdm& dataModule, dialogs::Dialogs& dlg, QWidget* parent)
    : QMainWindow(parent), dm(dataModule), dialogs(dlg) {
  setObjectName(QStringLiteral("SongManager"));
  setWindowTitle(QString::fromUtf8(kLibrarianTitle));
  setMinimumWidth(130);
  resize(1000, 700);

  // Most commands are made disabled here and are enabled by the open command.
  buildCommands();
  auto* central = new QWidget(this);
  auto* row = new QHBoxLayout(central);
  row->setContentsMargins(2, 2, 2, 2);
  auto* browser = new QWidget(central);
  buildBrowser(browser);
  row->addWidget(browser, 1);
  auto* right = new QWidget(central);
  right->setFixedWidth(308);
  auto* column = new QVBoxLayout(right);
  column->setContentsMargins(0, 0, 0, 0);
  buildPreview(right);
  column->addWidget(preview_group);
  suiPageControl1 = new QTabWidget(right);
  suiPageControl1->setObjectName(QStringLiteral("suiPageControl1"));
  auto* page = new QWidget(suiPageControl1);
  page->setObjectName(QStringLiteral("TabSheet1"));
  buildEditor(page);
  suiPageControl1->addTab(page, QStringLiteral("歌曲属性"));
  column->addWidget(suiPageControl1, 1);
  row->addWidget(right);
  setCentralWidget(central);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  setStatusBar(StatusBar1);
  // The note always sits in the status bar; showReadOnly shows or hides it once the library's
  // login is known.
  read_only_note = new QLabel(QString::fromUtf8(kReadOnlyLibrary), StatusBar1);
  read_only_note->setObjectName(QStringLiteral("read_only_note"));
  StatusBar1->addPermanentWidget(read_only_note);
  read_only_note->hide();

  // The progress box over the window.
  dir_ = new QGroupBox(this);
  dir_->setObjectName(QStringLiteral("dir_"));
  // The box is a child of the window, not of the layouts, so showProgress can place it over the
  // middle of whatever is shown; it and its bar start hidden.
  dir_->setFixedSize(393, 73);
  suiprogressbar1 = new QProgressBar(dir_);
  suiprogressbar1->setObjectName(QStringLiteral("suiprogressbar1"));
  suiprogressbar1->setGeometry(12, 32, 369, 22);
  suiprogressbar1->setMinimum(0);
  suiprogressbar1->hide();
  dir_->hide();

  // Errors that the song data source reports go to the same error box as the window's commands.
  connect(&dm.DataSource_song_lib, &dataui::DataSource::errorOccurred, this,
          [this](const QString& m) { showError(m); });
  // FormCreate disables the channel buttons, so it must run after buildPreview has made them.
  FormCreate();
}

TSongManager::~TSongManager() {
  // closing_ makes FormClose run only once. A window closed by the user has already run it in
  // closeEvent; one destroyed without closing runs it here.
  if (!closing_) FormClose();
}

void TSongManager::FormCreate() {
  // The channel buttons stay off until a song has been opened in the preview, where open_all turns
  // them on.
  channel_L->setEnabled(false);
  channel_R->setEnabled(false);
  channel_all->setEnabled(false);
}

void TSongManager::buildCommands() {
  auto* bar = addToolBar(QStringLiteral("ToolBar1"));
  bar->setObjectName(QStringLiteral("ToolBar1"));
  bar->setMovable(false);
  // Each tool button gets a standard style icon; only open starts enabled, and the rest wait for a
  // library.
  auto tool = [&](QToolButton*& b, const char* name, const QString& hint, QStyle::StandardPixmap icon,
                  bool enabled) {
    b = new QToolButton(bar);
    b->setObjectName(QLatin1String(name));
    b->setToolTip(hint);
    b->setIcon(style()->standardIcon(icon));
    b->setEnabled(enabled);
    bar->addWidget(b);
  };
  tool(ToolButton_open, "ToolButton_open", QStringLiteral("打开歌曲库"), QStyle::SP_DialogOpenButton, true);
  tool(ToolButton_save, "ToolButton_save", QStringLiteral("总体设置"), QStyle::SP_FileDialogDetailedView, false);
  tool(ToolButton_menu, "ToolButton_menu", QStringLiteral("生成点歌菜单"), QStyle::SP_FileDialogListView, false);
  tool(ToolButton_backup, "ToolButton_backup", QStringLiteral("数据备份"), QStyle::SP_DialogSaveButton, false);
  tool(new_, "new_", QStringLiteral("清空并新建歌曲库"), QStyle::SP_TrashIcon, false);

  auto menu = [&](QMenu*& m, const char* name, const QString& title) {
    m = menuBar()->addMenu(title);
    m->setObjectName(QLatin1String(name));
  };
  auto item = [&](QAction*& a, QMenu* m, const char* name, const QString& text, const QKeySequence& key,
                  bool enabled) {
    a = m->addAction(text);
    a->setObjectName(QLatin1String(name));
    a->setShortcut(key);
    a->setEnabled(enabled);
  };
  // Only the open and exit items start enabled; the open command enables M1, D1, J1, N2, V1 and
  // V2.
  menu(O1, "O1", QStringLiteral("(&O)打开数据库"));
  item(P1, O1, "P1", QStringLiteral("(&P)打开数据库"), QKeySequence(Qt::CTRL | Qt::Key_O), true);
  menu(N1, "N1", QStringLiteral("(&N)总体设置"));
  item(M1, N1, "M1", QStringLiteral("(&M)总体设置"), QKeySequence(Qt::CTRL | Qt::Key_M), false);
  item(D1, N1, "D1", QStringLiteral("(&D)生成点歌单"), QKeySequence(Qt::CTRL | Qt::Key_D), false);
  item(V1, N1, "V1", QStringLiteral("测量歌曲音量"), QKeySequence(), false);
  item(V2, N1, "V2", QStringLiteral("检测原唱伴唱音轨"), QKeySequence(), false);
  menu(H1, "H1", QStringLiteral("(&H)数据备份"));
  item(J1, H1, "J1", QStringLiteral("(&J)数据备份"), QKeySequence(Qt::CTRL | Qt::Key_B), false);
  item(N2, H1, "N2", QStringLiteral("(&N)新建歌库"), QKeySequence(Qt::CTRL | Qt::Key_N), false);
  menu(fsda1, "fsda1", QStringLiteral("(&F)退出"));
  item(dasd1, fsda1, "dasd1", QStringLiteral("(&X)退出"), QKeySequence(Qt::CTRL | Qt::Key_X), true);

  connect(ToolButton_open, &QToolButton::clicked, this, [this] { ToolButton_openClick(); });
  connect(P1, &QAction::triggered, this, [this] { ToolButton_openClick(); });
  connect(ToolButton_save, &QToolButton::clicked, this, [this] { ToolButton_saveClick(); });
  connect(M1, &QAction::triggered, this, [this] { ToolButton_saveClick(); });
  connect(ToolButton_menu, &QToolButton::clicked, this, [this] { ToolButton_menuClick(); });
  connect(D1, &QAction::triggered, this, [this] { ToolButton_menuClick(); });
  connect(ToolButton_backup, &QToolButton::clicked, this, [this] { ToolButton_backupClick(); });
  connect(J1, &QAction::triggered, this, [this] { ToolButton_backupClick(); });
  connect(new_, &QToolButton::clicked, this, [this] { new_Click(); });
  connect(N2, &QAction::triggered, this, [this] { new_Click(); });
  connect(dasd1, &QAction::triggered, this, [this] { exit_1Click(); });
  connect(V1, &QAction::triggered, this, [this] { V1Click(); });
  connect(V2, &QAction::triggered, this, [this] { V2Click(); });

  // The grid's context menu; given to the grid when the library is opened.
  suiPopupMenu1 = new QMenu(this);
  suiPopupMenu1->setObjectName(QStringLiteral("suiPopupMenu1"));
  N3 = suiPopupMenu1->addAction(QStringLiteral("当前记录至最后重新生成歌曲代号"));
  N3->setObjectName(QStringLiteral("N3"));
  N4 = suiPopupMenu1->addAction(QStringLiteral("按当前列排序"));
  N4->setObjectName(QStringLiteral("N4"));
  N5 = suiPopupMenu1->addAction(QStringLiteral("当前记录至最后修改目录盘号"));
  N5->setObjectName(QStringLiteral("N5"));
  N6 = suiPopupMenu1->addAction(QStringLiteral("当前记录至最后修改唱片集"));
  N6->setObjectName(QStringLiteral("N6"));
  connect(N3, &QAction::triggered, this, [this] { N3Click(); });
  connect(N4, &QAction::triggered, this, [this] { N4Click(); });
  connect(N5, &QAction::triggered, this, [this] { N5Click(); });
  connect(N6, &QAction::triggered, this, [this] { N6Click(); });
}

// Wraps a command so that a std::exception thrown from it ends in an error box instead of leaving
// the event loop; other exception types are not caught here.
void TSongManager::guarded(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    showError(QString::fromUtf8(e.what()));
  }
}

void TSongManager::showError(const QString& message) {
  dialogs.showError(this, QString::fromUtf8(kLibrarianTitle), message);
}

// The guard for commands that would write. When the login may only read, it says so and returns
// true, and the caller returns.
bool TSongManager::refusedReadOnly() {
  if (!dm.readOnly) return false;
  showError(QString::fromUtf8(kReadOnlyLibrary));
  return true;
}

// Shows the note and marks the title to match dm.readOnly; it is called on each opening, after
// connectSongLib.
void TSongManager::showReadOnly() {
  read_only_note->setVisible(dm.readOnly);
  const QString title = QString::fromUtf8(kLibrarianTitle);
  setWindowTitle(dm.readOnly ? title + QStringLiteral("（只读）") : title);
}

// ---- Opening the library -------------------------------------------------------------------------

void TSongManager::ToolButton_openClick() {
  // Each opening runs the same steps: connect, then open the song query, the storage list and the
  // password table, then enable the commands and read the largest code.
  guarded([this] {
    // The file dialogs move the current folder; the venue's files lie below the start folder.
    QDir::setCurrent(QString::fromStdString(dm.startFolder));
    dm.connectSongLib();
    showReadOnly();
    store::Dataset& lib = *dm.ADOQuery_song_lib;
    lib.open();  // an open query (a search in force) stays as it is
    if (!dm.ADOCon_manager->isOpen()) dm.ADOCon_manager->reopen();
    dm.ADOQuery_manager->open();
    dm.password->open();

    // The grid, the class box and the settings, menu, backup and new commands come alive only once
    // the library is open.
    for (QWidget* w : std::initializer_list<QWidget*>{DBGrid1, ToolButton_menu, ToolButton_save,
                                                      ComboBox_class, ToolButton_backup, new_})
      w->setEnabled(true);
    for (QAction* a : {M1, D1, J1, N2, V1, V2}) a->setEnabled(true);
    DBGrid1->setContextMenuPolicy(Qt::CustomContextMenu);

    // The largest code the library holds; new codes are taken from the library when written.
    last_song_n = store::largestSongCode(*dm.ADOCon_song_lib);
    lib.first();
    suiDBNavigator2->setButtonEnabled(dataui::Navigator::Button::Refresh, true);
    // Codes that the library repeats are reported as a message on each opening; the library opens
    // all the same.
    if (!dm.repeatedCodes.empty())
      dialogs.showMessage(this, QString::fromUtf8(kLibrarianTitle),
                          QString::fromStdString(store::repeatedCodesMessage(dm.repeatedCodes)));
  });
}

// ---- Dialogs and the import: wired in by their own parts ------------------------------------------

// Every opening makes a fresh dialog, so it always starts from the stored data. An error that
// escapes while it is shown ends that dialog with the system's own message.
void TSongManager::runDialog(const std::function<std::unique_ptr<QDialog>()>& make) {
  try {
    // The dialog lives only for this exec and is destroyed when the block ends, also when exec
    // throws.
    std::unique_ptr<QDialog> dialog = make();
    dialog->exec();
  } catch (const std::exception&) {
    dialogs.showError(this, QStringLiteral("产生严重例外错误"), QStringLiteral("窗体创建错误"));
  }
}

BrowserHooks TSongManager::browserHooks() {
  // The hooks handed to the dialogs: open the library again, and detach and reattach the browser
  // around their work.
  return BrowserHooks{[this] { ToolButton_openClick(); }, [this] { detachBrowser(); },
                      [this] { reattachBrowser(); }};
}

void TSongManager::ToolButton_saveClick() {
  if (refusedReadOnly()) return;
  runDialog([this] {
    if (!dm.ADOCon_manager->isOpen()) dm.ADOCon_manager->reopen();
    auto dialog = std::make_unique<Tsave_all>(dm.ADOCon_manager, QStringLiteral("总体设置"),
                                              dialogs, this);
    // The storage list the window walks is read again after the dialog saved it.
    connect(dialog.get(), &QDialog::finished, this, [this] {
      // Only a query already open is refreshed; a closed one reads the new list when it is next
      // opened.
      if (dm.ADOQuery_manager->active()) {
        dm.ADOQuery_manager->close();
        dm.ADOQuery_manager->open();
      }
    });
    return dialog;
  });
}

void TSongManager::ToolButton_menuClick() {
  // The song query exists only after the library has been opened once; before that the command
  // does nothing.
  if (!dm.ADOQuery_song_lib) return;
  runDialog([this] {
    return std::make_unique<Tsave_s_form>(dm.startFolder, *dm.ADOQuery_song_lib, dialogs,
                                          browserHooks(), this);
  });
}

void TSongManager::ToolButton_backupClick() {
  if (!dm.ADOQuery_song_lib) return;
  runDialog([this] {
    return std::make_unique<Tbackup>(dm.startFolder, *dm.ADOQuery_song_lib, dialogs,
                                     browserHooks(), this);
  });
}

// The import progress shown in the window's progress box.
namespace {
// Feeds import progress into the window's box. Each folder retitles the box and restarts the bar
// at that folder's file count, and each position moves the bar.
class ProgressBox : public ImportProgress {
 public:
  explicit ProgressBox(TSongManager& w) : w_(w) {}
  void folder(const std::string& path, int maximum) override {
    w_.dir_->setTitle(QString::fromStdString(path));
    // A negative count is held at 0, so the bar's range stays valid.
    w_.suiprogressbar1->setMaximum(std::max(0, maximum));
    w_.suiprogressbar1->setValue(0);
    // The import runs on this thread, so this lets the box repaint between folders. User input
    // stays queued, so no command can start in the middle.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }
  void position(int position) override {
    // QProgressBar ignores a value above its maximum, so the value is clamped and the bar shows
    // full instead.
    w_.suiprogressbar1->setValue(std::min(position, w_.suiprogressbar1->maximum()));
  }

 private:
  TSongManager& w_;
};
}  // namespace

void TSongManager::suiDBNavigator2Click() {
  // The smart import behind the navigator's button: it is refused when read-only, and otherwise
  // runs runImportCommand with the window's progress box and browser hooks.
  if (refusedReadOnly()) return;
  guarded([this] {
    if (!dm.ADOQuery_song_lib) return;  // the library was never opened
    // Records are appended to the song query; a query closed by a failed search runs again.
    if (!dm.ADOQuery_song_lib->active()) dm.ADOQuery_song_lib->open();
    // The box lives on this stack frame and runImportCommand returns before it goes, so
    // window.progress never points at a dead object.
    ProgressBox progress(*this);
    ImportWindow window;
    window.progress = &progress;
    // Shown with no caption and a 0 maximum; each folder then sets both through ProgressBox.
    window.showProgress = [this] { showProgress(QString(), 0); };
    window.hideProgress = [this] { hideProgress(); };
    window.detachBrowser = [this] { detachBrowser(); };
    window.reattachBrowser = [this] { reattachBrowser(); };
    window.measureLoudness = [this](const std::vector<std::string>& files) { measureLoudness(files); };
    const ImportResult result =
        runImportCommand(this, dialogs, *dm.ADOQuery_song_lib, storageFolders(), window);
    // When nothing was written, lastCode is 0, so the window's last code is kept.
    if (result.records > 0) last_song_n = result.lastCode;
  });
}

// Reads d_path in the storage list's row order, so row i becomes storage number i + 1, as
// StorageFolders expects.
StorageFolders TSongManager::storageFolders() {
  std::vector<std::string> folders;
  store::Dataset& storage = *dm.ADOQuery_manager;
  if (!storage.active()) storage.open();
  for (storage.first(); !storage.eof(); storage.next()) folders.push_back(storage.asString("d_path"));
  if (storage.recordCount() == 0) folders.clear();
  return StorageFolders(folders);
}

// ---- Progress box, detaching -------------------------------------------------------------------

void TSongManager::detachBrowser() {
  // The grid and navigator lose their source, so rows added or changed during a run are not drawn
  // one by one.
  DBGrid1->setDataSource(nullptr);
  suiDBNavigator1->setDataSource(nullptr);
  // The editor boxes stop following too, so a run over many rows redraws nothing.
  dm.DataSource_song_lib.disableControls();
}

void TSongManager::reattachBrowser() {
  // Controls are enabled again before the grid and navigator take the source back.
  dm.DataSource_song_lib.enableControls();
  DBGrid1->setDataSource(&dm.DataSource_song_lib);
  suiDBNavigator1->setDataSource(&dm.DataSource_song_lib);
}

void TSongManager::showProgress(const QString& caption, int maximum) {
  dir_->setTitle(caption);
  // Centres the box in the window as it is sized now; for a 1000 by 700 window it lands at (303,
  // 313).
  dir_->move((width() - dir_->width()) / 2, (height() - dir_->height()) / 2);
  dir_->raise();
  dir_->show();
  suiprogressbar1->setMaximum(std::max(0, maximum));
  suiprogressbar1->setValue(0);
  suiprogressbar1->show();
  // Draws the box at once, before the caller's work holds the event loop.
  dir_->repaint();
}

void TSongManager::hideProgress() {
  suiprogressbar1->hide();
  // Leaves the box without a title, ready for the next caption.
  dir_->setTitle(QString());
  dir_->hide();
}

// ---- Closing -----------------------------------------------------------------------------------

void TSongManager::exit_1Click() { close(); }

void TSongManager::closeEvent(QCloseEvent* e) {
  FormClose();
  QMainWindow::closeEvent(e);
}

void TSongManager::FormClose() {
  // Runs once, from closeEvent or the destructor. The loudness worker goes first, then the song
  // query and its connection. The player is cleared, stopped and made inactive last.
  if (closing_) return;
  closing_ = true;
  delete loudness_worker;  // stops the file being measured
  loudness_worker = nullptr;
  // Each library object is checked, since the library may never have been opened.
  if (dm.ADOQuery_song_lib) dm.ADOQuery_song_lib->close();
  if (dm.ADOCon_song_lib) dm.ADOCon_song_lib->close();
  FilterGraph1->clear();
  FilterGraph1->stop();
  FilterGraph1->setActive(false);
  DSVideoWindowEx21->clearFrame();
}

}  // namespace ktv::librarian
