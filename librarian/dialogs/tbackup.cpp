// The backup dialog.
#include "librarian/dialogs/tbackup.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <optional>

#include "common/dialogs/dialogs.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "librarian/read_only.h"
#include "librarian/dialogs/bar_progress.h"
#include "common/libops/library_copy.h"

namespace ktv::librarian {

namespace {

const QStringList kLibraryFilter = {QStringLiteral("*.db|*.db")};

}  // namespace

// Keeps a copy of the venue folder and references to the song query and the dialog service, so
// both must outlive the dialog. It builds three buttons over a progress bar, and each button is
// wired to its handler.
Tbackup::Tbackup(const std::string& startFolder, store::Dataset& songs, dialogs::Dialogs& dialogs,
                 BrowserHooks window, QWidget* parent)
    : QDialog(parent), start_(startFolder), songs_(songs), dialogs_(dialogs), window_(std::move(window)) {
  setObjectName(QStringLiteral("backup"));
  setWindowTitle(QStringLiteral("数据备份"));
  // The size is fixed, so the progress bar appearing during a merge does not resize the window.
  setFixedSize(456, 121);

  BitBtn_saveas = new QPushButton(QStringLiteral("数据备份"), this);
  BitBtn_saveas->setObjectName(QStringLiteral("BitBtn_saveas"));
  BitBtn_open = new QPushButton(QStringLiteral("导入"), this);
  BitBtn_open->setObjectName(QStringLiteral("BitBtn_open"));
  suiButton1 = new QPushButton(QStringLiteral("合并导入"), this);
  suiButton1->setObjectName(QStringLiteral("suiButton1"));
  suiProgressBar1 = new QProgressBar(this);
  suiProgressBar1->setObjectName(QStringLiteral("suiProgressBar1"));
  suiProgressBar1->setMinimum(0);
  // The bar stays hidden until a merge runs, and the merge hides it again when it ends.
  suiProgressBar1->hide();

  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {BitBtn_saveas, BitBtn_open, suiButton1}) {
    // Not auto-default, so pressing Enter does not click whichever of the three buttons has focus.
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(buttons);
  layout->addWidget(suiProgressBar1);

  connect(BitBtn_saveas, &QPushButton::clicked, this, &Tbackup::BitBtn_saveasClick);
  connect(BitBtn_open, &QPushButton::clicked, this, &Tbackup::BitBtn_openClick);
  connect(suiButton1, &QPushButton::clicked, this, &Tbackup::suiButton1Click);
}

// Puts the fixed heading and the exception text on two lines of one error box, titled like the
// dialog.
void Tbackup::failed(const QString& system, const std::exception& e) {
  dialogs_.showError(this, windowTitle(), system + QStringLiteral("\n") + QString::fromStdString(e.what()));
}

// Returns true in two cases: the write check itself threw (its text is shown) or the login may
// only read. In both cases a message has already been shown, so callers just return.
bool Tbackup::refusedReadOnly() {
  bool writable = false;
  try {
    writable = store::mayWriteLibrary(*songs_.connection());
  } catch (const std::exception& e) {
    dialogs_.showError(this, windowTitle(), QString::fromStdString(e.what()));
    return true;
  }
  if (!writable) dialogs_.showError(this, windowTitle(), QString::fromUtf8(kReadOnlyLibrary));
  return !writable;
}

// A backup only reads the library, so no read-only check comes first. The steps are: choose a
// name, derive the target, confirm an overwrite, copy, report, and reopen.
void Tbackup::BitBtn_saveasClick() {
  const QString sysdata = QString::fromStdString(start_) + QStringLiteral("sysdata");
  const std::optional<QString> chosen =
      dialogs_.saveFile(this, sysdata, kLibraryFilter, 1, QStringLiteral("数据备份为"));
  if (!chosen) return;
  std::string target;
  try {
    // Deriving the target can throw, and that is reported like a failed copy, before any file is
    // touched.
    target = libops::backupTarget(chosen->toStdString());
  } catch (const std::exception& e) {
    failed(QString::fromUtf8(libops::kCopyFailed), e);
    return;
  }
  // The overwrite question is asked about the derived target, not the chosen name. Answering no
  // abandons the backup without copying.
  if (QFileInfo::exists(QString::fromStdString(target)) &&
      !dialogs_.askYesNo(this, QStringLiteral("确认"), QString::fromUtf8(libops::kOverwriteQuestion)))
    return;
  try {
    libops::backupVenueLibrary(start_, target);
  } catch (const std::exception& e) {
    failed(QString::fromUtf8(libops::kCopyFailed), e);
    return;
  }
  dialogs_.showMessage(this, windowTitle(), QString::fromUtf8(libops::kBackupDone));
  // The hook is optional, so an empty one is skipped.
  if (window_.openLibrary) window_.openLibrary();
}

void Tbackup::BitBtn_openClick() {
  // The write check comes before the file chooser, so a read-only login is stopped before choosing
  // anything.
  if (refusedReadOnly()) return;
  const QString sysdata = QString::fromStdString(start_) + QStringLiteral("sysdata");
  const std::optional<QString> chosen =
      dialogs_.openFile(this, sysdata, kLibraryFilter, 1, QStringLiteral("数据从该位置导入"));
  if (!chosen) return;
  if (!dialogs_.askYesNo(this, QStringLiteral("确认"), QString::fromUtf8(libops::kRestoreQuestion))) return;
  // Repeated codes a restored library holds are listed when the window opens it again.
  try {
    libops::restoreVenueLibrary(start_, chosen->toStdString());
  } catch (const std::exception& e) {
    failed(QString::fromUtf8(libops::kRestoreFailed), e);
    return;
  }
  dialogs_.showMessage(this, windowTitle(), QString::fromUtf8(libops::kRestoreDone));
  // The window's query still holds the old rows: it is read again.
  songs_.close();
  if (window_.openLibrary) window_.openLibrary();
}

// Merging writes into the open song query, so the browser is detached first and reattached after,
// whether the merge succeeds or throws.
void Tbackup::suiButton1Click() {
  if (refusedReadOnly()) return;
  const QString sysdata = QString::fromStdString(start_) + QStringLiteral("sysdata");
  const std::optional<QString> chosen =
      dialogs_.openFile(this, sysdata, kLibraryFilter, 1, QStringLiteral("数据从该位置合并导入"));
  if (!chosen) return;
  if (!dialogs_.askYesNo(this, QStringLiteral("确认"), QString::fromUtf8(libops::kMergeQuestion))) return;
  if (window_.detachBrowser) window_.detachBrowser();
  suiProgressBar1->setValue(0);
  suiProgressBar1->show();
  // The progress adapter lives on the stack for exactly the duration of the merge call, which
  // receives its address.
  BarProgress<libops::MergeProgress> progress(suiProgressBar1);
  std::optional<QString> failure;
  try {
    libops::mergeLibrary(songs_, chosen->toStdString(), &progress);
  } catch (const std::exception& e) {
    // The error is only recorded here. It is shown after the browser is reattached and the bar
    // hidden, so the window is whole again behind the error box.
    failure = QString::fromStdString(e.what());
  }
  if (window_.reattachBrowser) window_.reattachBrowser();
  suiProgressBar1->hide();
  if (failure) dialogs_.showError(this, windowTitle(), *failure);
}

}  // namespace ktv::librarian
