/*
 * Builds the initials tool's window, where a navigator and an editable grid share one DataSource
 * over a song_lib dataset that the form owns in ADOTable1. The first activation opens the venue's
 * library, or the first show when no activation ever comes. That is the server's library when the
 * start folder names one; otherwise it is the default library file, and only if that file exists.
 * The open button swaps in another file. Every open goes through openTable, which closes the
 * current library first, so a failed open leaves none. The convert button asks, checks that a
 * table is open, and runs fill_first_line with the grid's controls disabled and a wait cursor,
 * restoring both afterwards.
 */
#include "tools/initials/form1.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

#include "common/app/app.h"
#include "common/dataedit/navigator_hints.h"
#include "common/store/venue_store.h"
#include "common/text/text.h"
#include "tools/initials/fill.h"
#include "tools/initials/library_file.h"

namespace ktv::initials {

namespace {

using dataui::Navigator;

// The columns of a song record, each titled by its name.
std::vector<dataedit::GridColumn> songColumns() {
  std::vector<dataedit::GridColumn> cols;
  // Each column is named and titled by the same field name, so the grid shows raw field names as
  // headers.
  for (const char* name : {"song_n", "dest_d", "d_path", "s_name", "s_star", "ok_ch", "ok_num",
                           "ok_bak", "first_line", "play_channel", "star_2nd", "s_lang",
                           "num_word"})
    cols.push_back({name, QString::fromLatin1(name), -1});
  return cols;
}

std::vector<Navigator::ButtonSpec> navigatorButtons() {
  using B = Navigator::Button;
  return dataedit::hintedButtons(
      {B::First, B::Prior, B::Next, B::Last, B::Edit, B::Post, B::Cancel, B::Refresh});
}

}  // namespace

TForm1::TForm1(const std::string& startFolder, dialogs::Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), startFolder_(text::withSlash(startFolder)), dialogs_(dialogs) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromUtf8(kTitle));
  resize(800, 600);
  app::centreOnScreen(*this);

  // The data source starts with no dataset; openTable hands it one later, and the navigator and
  // grid follow whatever it holds.
  DataSource1 = new dataui::DataSource(nullptr, this);
  DataSource1->setObjectName(QStringLiteral("DataSource1"));

  DBNavigator1 = new Navigator(navigatorButtons(), this);
  DBNavigator1->setObjectName(QStringLiteral("DBNavigator1"));
  Button1 = new QPushButton(QStringLiteral("开始转换"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button2 = new QPushButton(QStringLiteral("打开数据库"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  DBGrid1 = new dataedit::EditGrid(songColumns(), {}, this);
  DBGrid1->setObjectName(QStringLiteral("DBGrid1"));

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(6, 6, 6, 6);
  bar->addWidget(DBNavigator1, 1);
  bar->addSpacing(12);
  bar->addWidget(Button2);
  bar->addWidget(Button1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addLayout(bar);
  layout->addWidget(DBGrid1, 1);

  DBNavigator1->setDataSource(DataSource1);
  DBGrid1->setDataSource(DataSource1);
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  // Errors from edits made through the grid or navigator arrive here as messages and are shown in
  // a dialog titled with the window's caption.
  connect(DataSource1, &dataui::DataSource::errorOccurred, this,
          [this](const QString& message) { showError(message); });
}

// The data source drops the dataset before the dataset is destroyed.
TForm1::~TForm1() { closeLibrary(); }

// The base class handles the event first; the activation hook runs at most once, because both a
// WindowActivate and the zero-delay timer from Show may arrive, and FormActivate checks activated_
// again.
bool TForm1::event(QEvent* e) {
  const bool result = QWidget::event(e);
  if (!activated_) {
    if (e->type() == QEvent::WindowActivate) {
      FormActivate();
    } else if (e->type() == QEvent::Show) {
      // A desktop without a window manager never activates the window: it counts as active once
      // it is on the screen.
      QTimer::singleShot(0, this, [this] { FormActivate(); });
    }
  }
  return result;
}

void TForm1::FormActivate() {
  if (activated_) return;
  activated_ = true;
  // A server venue opens the server's library; for a file venue, a missing default file just
  // leaves the grid empty, with no error shown.
  if (store::venueStoreKind(startFolder_) == store::StoreKind::Server) {
    openTable([this] { return open_venue_song_table(startFolder_); });
    return;
  }
  const std::string path = default_library(startFolder_);
  if (std::filesystem::exists(path)) openLibrary(path);
}

void TForm1::Button2Click() {
  const std::optional<QString> chosen = dialogs_.openFile(
      this, QString::fromStdString(startFolder_),
      {QStringLiteral("数据库文件(SQLite歌库文件)|*.db")}, 1);
  // Cancelling the chooser keeps the current library open.
  if (!chosen) return;
  openLibrary(chosen->toStdString());
}

void TForm1::Button1Click() {
  // The confirmation comes before the check, so with nothing open the user is asked first and only
  // then told to open a library.
  if (!dialogs_.askYesNo(this, QString::fromUtf8(kConfirmCaption), QString::fromUtf8(kConfirmText)))
    return;
  if (!ADOTable1 || !ADOTable1->active()) {
    showError(QString::fromUtf8(kNoLibraryText));
    return;
  }
  // The grid shows nothing while the run moves through the records, and the new values after.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Controls are disabled so the grid does not follow the dataset while fill_first_line posts it,
  // closes it and reopens it.
  DataSource1->disableControls();
  try {
    fill_first_line(*ADOTable1);
  } catch (const std::exception& e) {
    DataSource1->enableControls();
    QApplication::restoreOverrideCursor();
    showError(QString::fromUtf8(e.what()));
    return;
  }
  // On either path, the controls and the cursor are restored before anything else is shown.
  DataSource1->enableControls();
  QApplication::restoreOverrideCursor();
}

void TForm1::openLibrary(const std::string& path) {
  // The lambda borrows path; openTable calls it before this function returns.
  openTable([&path] { return open_song_table(path); });
}

void TForm1::openTable(const std::function<std::unique_ptr<store::Dataset>()>& open) {
  // The old library is released before the new one opens, so after a failed open no library
  // remains and libraryPath_ stays empty.
  closeLibrary();
  try {
    ADOTable1 = open();
  } catch (const std::exception& e) {
    ADOTable1.reset();
    showError(QString::fromUtf8(e.what()));
    return;
  }
  // libraryPath_ takes the path the new connection reports.
  libraryPath_ = ADOTable1->connection()->path();
  DataSource1->setDataset(ADOTable1.get());
}

void TForm1::closeLibrary() {
  // The data source lets go of the dataset before the reset destroys it.
  if (DataSource1) DataSource1->setDataset(nullptr);
  ADOTable1.reset();
  libraryPath_.clear();
}

// Every error dialog is titled with the window's caption.
void TForm1::showError(const QString& message) { dialogs_.showError(this, windowTitle(), message); }

}  // namespace ktv::initials
