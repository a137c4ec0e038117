// The venue settings dialog.
#include "librarian/dialogs/tsave_all.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <optional>

#include "common/dialogs/dialogs.h"
#include "common/store/store.h"
#include "common/webconfig/web_settings.h"
#include "common/webconfig/web_settings_group.h"
#include "common/libops/venue_settings.h"

namespace ktv::librarian {

namespace {

// Makes a named push button owned by parent. It is not auto-default, so Enter never clicks it.
QPushButton* button(QWidget* parent, const char* name, const QString& caption) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setAutoDefault(false);
  return b;
}

// Makes a named line edit owned by parent.
QLineEdit* edit(QWidget* parent, const char* name) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromLatin1(name));
  return e;
}

}  // namespace

// Builds every group: storage folders on the left across three grid rows; greeting, password and
// the small options on the right; phone requests on row 3 and the buttons on row 4, each spanning
// both columns. It ends by loading the stored values.
Tsave_all::Tsave_all(std::shared_ptr<store::Connection> manager, const QString& caption,
                     dialogs::Dialogs& dialogs, QWidget* parent)
    : QDialog(parent), manager_(std::move(manager)), dialogs_(dialogs) {
  setObjectName(QStringLiteral("save_all"));
  setWindowTitle(caption);

  auto* storageBox = new QGroupBox(QStringLiteral("存盘位置设定"), this);
  view_all = new QListWidget(storageBox);
  view_all->setObjectName(QStringLiteral("view_all"));
  BitBtn_add = button(storageBox, "BitBtn_add", QStringLiteral("添加"));
  BitBtn_del = button(storageBox, "BitBtn_del", QStringLiteral("删除"));
  BitBtn_up = button(storageBox, "BitBtn_up", QStringLiteral("上升"));
  BitBtn_down = button(storageBox, "BitBtn_down", QStringLiteral("下降"));
  auto* storageButtons = new QVBoxLayout;
  for (QPushButton* b : {BitBtn_add, BitBtn_del, BitBtn_up, BitBtn_down}) storageButtons->addWidget(b);
  storageButtons->addStretch();
  auto* storageLayout = new QHBoxLayout(storageBox);
  storageLayout->addWidget(view_all, 1);
  storageLayout->addLayout(storageButtons);

  auto* faceBox = new QGroupBox(QStringLiteral("开机界面设定"), this);
  welcome = edit(faceBox, "welcome");
  telephone = edit(faceBox, "telephone");
  add = edit(faceBox, "add");
  auto* faceLayout = new QFormLayout(faceBox);
  faceLayout->addRow(QStringLiteral("欢迎词"), welcome);
  faceLayout->addRow(QStringLiteral("电  话"), telephone);
  faceLayout->addRow(QStringLiteral("地  址"), add);

  auto* passBox = new QGroupBox(QStringLiteral("关机密码设定"), this);
  Edit_pass = edit(passBox, "Edit_pass");
  Edit_pass->setEchoMode(QLineEdit::Password);
  Edit_pass->setPlaceholderText(QStringLiteral("不填则保留原密码"));
  clear_pass = new QCheckBox(QStringLiteral("清除关机密码"), passBox);
  clear_pass->setObjectName(QStringLiteral("clear_pass"));
  auto* passLayout = new QVBoxLayout(passBox);
  passLayout->addWidget(Edit_pass);
  passLayout->addWidget(clear_pass);
  // Checking the box empties and disables the password box, so a typed password and a clear never
  // reach a save together. Unchecking re-enables the box, still empty.
  connect(clear_pass, &QCheckBox::toggled, this, [this](bool on) {
    if (on) Edit_pass->clear();
    Edit_pass->setEnabled(!on);
  });

  auto* playBox = new QGroupBox(QStringLiteral("随机播放设定"), this);
  play_1 = new QCheckBox(QStringLiteral("随机播放"), playBox);
  play_1->setObjectName(QStringLiteral("play_1"));
  (new QVBoxLayout(playBox))->addWidget(play_1);

  // Loudness leveling: the stage plays every measured song at one common loudness.
  auto* loudnessBox = new QGroupBox(QStringLiteral("音量均衡设定"), this);
  loudness_1 = new QCheckBox(QStringLiteral("音量均衡"), loudnessBox);
  loudness_1->setObjectName(QStringLiteral("loudness_1"));
  (new QVBoxLayout(loudnessBox))->addWidget(loudness_1);

  auto* vcdBox = new QGroupBox(QStringLiteral("VCD光驱盘符设定"), this);
  vcd_path = edit(vcdBox, "vcd_path");
  (new QVBoxLayout(vcdBox))->addWidget(vcd_path);

  BitBtnOK = button(this, "BitBtnOK", QStringLiteral("确定"));
  BitBtn_cancel = button(this, "BitBtn_cancel", QStringLiteral("复位"));
  BitBtn1 = button(this, "BitBtn1", QStringLiteral("取消"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  for (QPushButton* b : {BitBtnOK, BitBtn_cancel, BitBtn1}) buttons->addWidget(b);

  auto* grid = new QGridLayout(this);
  grid->addWidget(storageBox, 0, 0, 3, 1);
  grid->addWidget(faceBox, 0, 1);
  grid->addWidget(passBox, 1, 1);
  auto* small = new QHBoxLayout;
  small->addWidget(playBox);
  small->addWidget(loudnessBox);
  small->addWidget(vcdBox);
  grid->addLayout(small, 2, 1);
  // Phone requests: whether the stage serves the request page, on which port, the room PIN.
  web_group = new webconfig::WebSettingsGroup(this);
  grid->addWidget(web_group, 3, 0, 1, 2);
  // They are a room's own: the office's folder on a server is no room and has none.
  if (!roomsPhoneRequests()) web_group->hide();
  grid->addLayout(buttons, 4, 0, 1, 2);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  // The size is only a starting size; unlike the backup dialog, this one can be resized.
  resize(640, 520);

  connect(BitBtn_add, &QPushButton::clicked, this, &Tsave_all::BitBtn_addClick);
  connect(BitBtn_del, &QPushButton::clicked, this, &Tsave_all::BitBtn_delClick);
  connect(BitBtn_up, &QPushButton::clicked, this, &Tsave_all::BitBtn_upClick);
  connect(BitBtn_down, &QPushButton::clicked, this, &Tsave_all::BitBtn_downClick);
  connect(BitBtnOK, &QPushButton::clicked, this, &Tsave_all::BitBtnOKClick);
  connect(BitBtn_cancel, &QPushButton::clicked, this, &Tsave_all::BitBtn_cancelClick);
  connect(BitBtn1, &QPushButton::clicked, this, &Tsave_all::BitBtn1Click);

  // Runs last because it fills the widgets created above. If it fails during construction, the
  // queued reject closes the dialog once it is shown.
  FormCreate();
}

// True for a file store, or for a server store with a room number above zero. For example, a
// server connection with room 0 gives false.
bool Tsave_all::roomsPhoneRequests() const {
  return manager_->kind() == store::StoreKind::File || manager_->room() > 0;
}

// Reads the settings and the web settings into locals first. The widgets are touched only after
// both reads succeed, so a failed read leaves them unchanged. Reset calls this too, which throws
// away unsaved edits.
void Tsave_all::FormCreate() {
  libops::VenueSettings s;
  webconfig::WebSettings web;
  try {
    s = libops::loadSettings(manager_);
    // Outside a room, web stays default-constructed and loads the hidden group with those
    // defaults.
    if (roomsPhoneRequests()) web = webconfig::readWebSettings(*manager_);
  } catch (const std::exception& e) {
    // Nothing of what could not be read is shown, and nothing can be saved over it.
    load_failed_ = true;
    BitBtnOK->setEnabled(false);
    dialogs_.showError(this, windowTitle(), QString::fromStdString(e.what()));
    // Closed at once, or as soon as it is shown when it is still being made.
    QMetaObject::invokeMethod(this, [this] { reject(); }, Qt::QueuedConnection);
    return;
  }
  // Any earlier list and any password state are cleared, so a reset starts from what is stored.
  folders_.clear();
  view_all->clear();
  Edit_pass->clear();
  clear_pass->setChecked(false);
  welcome->setText(QString::fromStdString(s.greeting));
  telephone->setText(QString::fromStdString(s.telephone));
  add->setText(QString::fromStdString(s.address));
  vcd_path->setText(QString::fromStdString(s.vcd_path));
  play_1->setChecked(s.play_option);
  web_group->load(web);
  loudness_1->setChecked(s.loudness_leveling);
  for (const std::string& f : s.folders) folders_ << QString::fromStdString(f);
  // Passing -1 leaves no row selected.
  showFolders(-1);
}

// Rebuilds the visible list from folders_, numbering from 1 with four spaces before each path. For
// example, the second folder shows as "2    D:/songs". A selection out of range leaves no row
// current.
void Tsave_all::showFolders(int selected) {
  view_all->clear();
  for (int i = 0; i < folders_.size(); ++i)
    view_all->addItem(QStringLiteral("%1    %2").arg(i + 1).arg(folders_[i]));
  if (selected >= 0 && selected < folders_.size()) view_all->setCurrentRow(selected);
}

void Tsave_all::BitBtn_addClick() {
  // The chooser starts in the process's current directory. Cancelling, or returning an empty name,
  // adds nothing.
  const std::optional<QString> chosen =
      dialogs_.chooseFolder(this, QStringLiteral("添加"), QDir::currentPath());
  if (!chosen || chosen->isEmpty()) return;
  const QString folder = *chosen;
  const QFileInfo info(folder);
  // An existing path that is a file is refused; only folders are listed.
  if (info.exists() && !info.isDir()) {
    dialogs_.showError(this, windowTitle(), QStringLiteral("%1 不是文件夹").arg(folder));
    return;
  }
  // A typed folder that does not exist yet is made on request.
  if (!info.exists()) {
    if (!dialogs_.askYesNo(this, QStringLiteral("确认"),
                           QStringLiteral("文件夹 %1 不存在，是否创建？").arg(folder)))
      return;
    // mkpath also creates any missing parent folders, and it fails only if the path cannot be
    // made.
    if (!QDir().mkpath(folder)) {
      dialogs_.showError(this, windowTitle(), QStringLiteral("无法创建文件夹 %1").arg(folder));
      return;
    }
  }
  // Appended last, so the folder takes the next storage number. Nothing stops a folder that is
  // already listed from being added again.
  folders_ << folder;
  // The row that was current before the add stays selected.
  showFolders(view_all->currentRow());
}

// Removing a row renumbers every folder below it, and the selection is cleared.
void Tsave_all::BitBtn_delClick() {
  const int row = view_all->currentRow();
  if (row < 0 || row >= folders_.size()) return;
  folders_.removeAt(row);
  showFolders(-1);
}

// Swaps only the stored list; callers redraw it with showFolders.
void Tsave_all::swapRows(int a, int b) {
  folders_.swapItemsAt(a, b);
}

// The selection stays at its position, so it then marks the folder just moved past.
void Tsave_all::BitBtn_upClick() {
  const int row = view_all->currentRow();
  // Row 0 cannot move up, and -1 means no row is selected.
  if (row <= 0 || row >= folders_.size()) return;
  swapRows(row - 1, row);
  showFolders(row);
}

void Tsave_all::BitBtn_downClick() {
  const int row = view_all->currentRow();
  // The last row cannot move down. For example, with three folders, row 2 gives 3 >= 3 and
  // returns.
  if (row < 0 || row + 1 >= folders_.size()) return;
  swapRows(row, row + 1);
  showFolders(row);
}

void Tsave_all::BitBtnOKClick() {
  if (load_failed_) return;  // never saves over values it could not read
  // A phone request setting that cannot be stored stops the save before anything is written.
  const QString webProblem = roomsPhoneRequests() ? web_group->problem() : QString();
  if (!webProblem.isEmpty()) {
    dialogs_.showError(this, windowTitle(), webProblem);
    return;
  }
  libops::VenueSettings s;
  for (const QString& f : folders_) s.folders.push_back(f.toStdString());
  s.greeting = welcome->text().toStdString();
  s.telephone = telephone->text().toStdString();
  s.address = add->text().toStdString();
  s.play_option = play_1->isChecked();
  s.loudness_leveling = loudness_1->isChecked();
  s.vcd_path = vcd_path->text().toStdString();
  // Clear wins; otherwise a non-empty box means Set, and an empty box keeps the stored password.
  // The box text is passed along in every case, and is empty whenever the choice is Clear.
  libops::PasswordChange change = libops::PasswordChange::Keep;
  if (clear_pass->isChecked())
    change = libops::PasswordChange::Clear;
  else if (!Edit_pass->text().isEmpty())
    change = libops::PasswordChange::Set;
  try {
    const webconfig::WebSettings web = web_group->settings();
    // The web settings are stored only for a room; elsewhere a null pointer is passed. If the save
    // throws, the widgets keep the user's edits.
    libops::saveSettings(manager_, s, change, Edit_pass->text().toStdString(),
                         roomsPhoneRequests() ? &web : nullptr);
  } catch (const std::exception& e) {
    dialogs_.showError(this, windowTitle(), QString::fromStdString(e.what()));
    return;
  }
  // Saved: the list shows the folders as stored, and the password box is empty again.
  for (QString& f : folders_) f = QString::fromStdString(libops::storedFolder(f.toStdString()));
  showFolders(view_all->currentRow());
  Edit_pass->clear();
  clear_pass->setChecked(false);
}

// Reset reloads from the store, discarding edits and a typed password.
void Tsave_all::BitBtn_cancelClick() { FormCreate(); }

// Closes without saving; edits since the last "确定" are lost.
void Tsave_all::BitBtn1Click() { reject(); }

}  // namespace ktv::librarian
