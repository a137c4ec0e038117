// The song menu dialog.
#include "librarian/dialogs/tsave_s_form.h"

#include <QGridLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <iterator>
#include <optional>

#include "common/dialogs/dialogs.h"
#include "common/store/store.h"
#include "librarian/dialogs/bar_progress.h"

namespace ktv::librarian {

// Builds six buttons in a three-by-two grid over a hidden progress bar. Each button's handler
// passes a list of menus to run and, if it succeeds, reports notes.
Tsave_s_form::Tsave_s_form(const std::string& startFolder, store::Dataset& songs,
                           dialogs::Dialogs& dialogs, BrowserHooks window, QWidget* parent)
    : QDialog(parent), start_(startFolder), songs_(songs), dialogs_(dialogs), window_(std::move(window)) {
  setObjectName(QStringLiteral("save_s_form"));
  setWindowTitle(QStringLiteral("生成点歌菜单文件"));
  setMinimumWidth(380);

  // Every button is named, owned by the dialog, not auto-default, and at least 150 pixels wide, so
  // the grid columns line up.
  auto make = [this](const char* name, const QString& caption) {
    auto* b = new QPushButton(caption, this);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    b->setMinimumWidth(150);
    return b;
  };
  suiButton1 = make("suiButton1", QStringLiteral("按代号点歌单"));
  suiButton6 = make("suiButton6", QStringLiteral("按字数点歌单"));
  suiButton2 = make("suiButton2", QStringLiteral("按歌星点歌单"));
  suiButton3 = make("suiButton3", QStringLiteral("按语种点歌单"));
  suiButton4 = make("suiButton4", QStringLiteral("按类别点歌单"));
  suiButton5 = make("suiButton5", QStringLiteral("依次生成以上五种"));
  suiProgressBar1 = new QProgressBar(this);
  suiProgressBar1->setObjectName(QStringLiteral("suiProgressBar1"));
  suiProgressBar1->setMinimum(0);
  suiProgressBar1->hide();

  auto* grid = new QGridLayout;
  grid->addWidget(suiButton1, 0, 0);
  grid->addWidget(suiButton6, 0, 1);
  grid->addWidget(suiButton2, 1, 0);
  grid->addWidget(suiButton3, 1, 1);
  grid->addWidget(suiButton4, 2, 0);
  grid->addWidget(suiButton5, 2, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(suiProgressBar1);

  // suiButton1 goes to BitBtn1Click and suiButton2 to BitBtn2Click; the other buttons go to
  // handlers named after them.
  connect(suiButton1, &QPushButton::clicked, this, &Tsave_s_form::BitBtn1Click);
  connect(suiButton6, &QPushButton::clicked, this, &Tsave_s_form::suiButton6Click);
  connect(suiButton2, &QPushButton::clicked, this, &Tsave_s_form::BitBtn2Click);
  connect(suiButton3, &QPushButton::clicked, this, &Tsave_s_form::suiButton3Click);
  connect(suiButton4, &QPushButton::clicked, this, &Tsave_s_form::suiButton4Click);
  connect(suiButton5, &QPushButton::clicked, this, &Tsave_s_form::suiButton5Click);
}

// Detaches the browser and shows the bar while writeMenus writes the chosen menus into the venue's
// output folder and fills report. The browser is reattached and the bar hidden whether or not it
// throws. Only then is any error shown. Returns true only when nothing threw.
bool Tsave_s_form::run(const std::vector<songlists::Menu>& menus, songlists::MenuReport& report) {
  if (window_.detachBrowser) window_.detachBrowser();
  suiProgressBar1->setValue(0);
  suiProgressBar1->show();
  BarProgress<songlists::MenuProgress> progress(suiProgressBar1);
  std::optional<QString> failure;
  try {
    songlists::writeMenus(songs_, store::outputFolder(start_), menus, report, &progress);
  } catch (const std::exception& e) {
    failure = QString::fromStdString(e.what());
  }
  if (window_.reattachBrowser) window_.reattachBrowser();
  suiProgressBar1->hide();
  if (failure) dialogs_.showError(this, windowTitle(), *failure);
  return !failure;
}

// Shows a message only when reportNotes returns text; an empty result shows nothing.
void Tsave_s_form::reportNotes(const songlists::MenuReport& report) {
  const std::string notes = songlists::reportNotes(report);
  if (!notes.empty()) dialogs_.showMessage(this, windowTitle(), QString::fromStdString(notes));
}

void Tsave_s_form::BitBtn1Click() {
  // Each single-menu handler starts a fresh report and passes a one-element list, so its notes
  // cover only that menu.
  songlists::MenuReport report;
  if (run({songlists::Menu::ByCode}, report)) reportNotes(report);
}

void Tsave_s_form::suiButton6Click() {
  songlists::MenuReport report;
  if (run({songlists::Menu::ByWordCount}, report)) reportNotes(report);
}

void Tsave_s_form::BitBtn2Click() {
  songlists::MenuReport report;
  if (run({songlists::Menu::BySinger}, report)) reportNotes(report);
}

void Tsave_s_form::suiButton3Click() {
  songlists::MenuReport report;
  if (run({songlists::Menu::ByLanguage}, report)) reportNotes(report);
}

void Tsave_s_form::suiButton4Click() {
  songlists::MenuReport report;
  if (run({songlists::Menu::ByCategory}, report)) reportNotes(report);
}

// The five from one reading of the songs, in one frame, all or nothing; one message at the end
// for the values that got no group file and the group files two kinds share.
void Tsave_s_form::suiButton5Click() {
  suiButton5->setFocus();
  songlists::MenuReport report;
  // The kAllMenus array is copied into the vector that run takes, keeping its order.
  if (run({std::begin(songlists::kAllMenus), std::end(songlists::kAllMenus)}, report))
    reportNotes(report);
}

}  // namespace ktv::librarian
