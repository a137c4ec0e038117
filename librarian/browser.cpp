// The browser: the search bar, the grid, the value lists and sorting.
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "common/songlists/songlists.h"
#include "librarian/song_manager.h"

namespace ktv::librarian {

namespace {

// A whole number typed into the search (blanks around it allowed).
std::optional<std::int64_t> wholeNumber(const QString& text) {
  // Trimming first lets " 42 " read as 42, while "42a", "4.5", empty text or a number beyond the
  // 64-bit range all give nullopt.
  bool ok = false;
  const qlonglong n = text.trimmed().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

// Emptying a box's list leaves the text it shows as it was.
void clearList(QComboBox* box) {
  // The shown text is saved before clear() and put back afterwards, so a value the user typed
  // survives when the box's item list is rebuilt.
  const QString keep = box->currentText();
  box->clear();
  box->setEditText(keep);
}

}  // namespace

// Builds a row of mode box, value box and search button above the song grid, all in one
// margin-free column on parent, and connects their signals to searchClick, ComboBox_classSelect
// and the grid's context menu.
void TSongManager::buildBrowser(QWidget* parent) {
  auto* column = new QVBoxLayout(parent);
  column->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  ComboBox_class = new QComboBox(parent);
  ComboBox_class->setObjectName(QStringLiteral("ComboBox_class"));
  ComboBox_class->setEditable(true);
  // NoInsert keeps typed text out of the items, so in searchClick a mode typed by hand that
  // matches no item gets index -1 from findText and falls to the all-songs default.
  ComboBox_class->setInsertPolicy(QComboBox::NoInsert);
  // The item order fixes the mode numbers 0 to 7 that the switches in searchClick and
  // ComboBox_classSelect test; inserting or reordering an item here shifts both switches.
  ComboBox_class->addItems({QStringLiteral("所有歌曲"), QStringLiteral("按歌星查寻"),
                            QStringLiteral("按字数查寻"), QStringLiteral("按语种查寻"),
                            QStringLiteral("按类别查寻"), QStringLiteral("按存盘位置查寻"),
                            QStringLiteral("按代号查寻"), QStringLiteral("按唱片集查寻")});
  ComboBox_class->setCurrentIndex(0);
  ComboBox_class->setMinimumWidth(140);
  edit_contest = new QComboBox(parent);
  edit_contest->setObjectName(QStringLiteral("edit_contest"));
  edit_contest->setEditable(true);
  // Typed search values are never added as items, so the list holds only what ComboBox_classSelect
  // put there.
  edit_contest->setInsertPolicy(QComboBox::NoInsert);
  edit_contest->setMinimumWidth(200);
  search = new QPushButton(QStringLiteral("查寻"), parent);
  search->setObjectName(QStringLiteral("search"));
  bar->addWidget(ComboBox_class);
  bar->addWidget(edit_contest, 1);
  bar->addWidget(search);
  bar->addStretch(1);
  column->addLayout(bar);

  // Each entry binds a grid column to a field of the song query, with its header and width; the
  // grid shows the query through dm.DataSource_song_lib.
  DBGrid1 = new dataui::DataGrid({{"song_n", QStringLiteral("歌曲代号"), 50},
                                  {"s_name", QStringLiteral("歌名名称"), 150},
                                  {"num_word", QStringLiteral("歌名字数"), 50},
                                  {"s_star", QStringLiteral("歌星"), -1},
                                  {"ok_ch", QStringLiteral("OK声道"), 64},
                                  {"play_channel", QStringLiteral("播放声道"), -1},
                                  {"dest_d", QStringLiteral("目标盘"), 64},
                                  {"d_path", QStringLiteral("存盘路径"), 100},
                                  {"s_lang", QStringLiteral("语种"), 64},
                                  {"ok_bak", QStringLiteral("歌曲类别"), 50},
                                  {"first_line", QStringLiteral("歌曲第一句"), 150},
                                  {"star_2nd", QStringLiteral("第二歌星"), 50},
                                  {"ok_num", QStringLiteral("唱片集"), 50}},
                                 parent);
  DBGrid1->setObjectName(QStringLiteral("DBGrid1"));
  DBGrid1->setDataSource(&dm.DataSource_song_lib);
  DBGrid1->setEnabled(false);  // until the library is opened or searched
  column->addWidget(DBGrid1, 1);

  // Clicking the button and pressing Enter in the value box run the same search.
  connect(search, &QPushButton::clicked, this, [this] { searchClick(); });
  connect(edit_contest->lineEdit(), &QLineEdit::returnPressed, this, [this] { searchClick(); });
  // activated fires only on a user's choice, so the programmatic setCurrentIndex(0) above does not
  // refill the value list.
  connect(ComboBox_class, &QComboBox::activated, this, [this](int i) { ComboBox_classSelect(i); });
  // A right click first makes the clicked row current, so the bulk edits in the menu, which start
  // at the current record, start from the row under the mouse; a click below the rows keeps the
  // current row.
  connect(DBGrid1, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
    const QModelIndex idx = DBGrid1->indexAt(p);
    if (idx.isValid()) DBGrid1->setCurrentIndex(idx);
    suiPopupMenu1->popup(DBGrid1->viewport()->mapToGlobal(p));
  });
}

// ---- Searching ---------------------------------------------------------------------------------

void TSongManager::failedSearch(const QString& message) {
  // The song query stays closed: the grid and the editor show nothing until the next search or
  // opening.
  dialogs.showMessage(this, QString::fromUtf8(kLibrarianTitle), message);
}

// Closes the song query, builds a new query from the mode and the value text, then opens it and
// enables the grid; a bad value leaves the query closed on the all-songs query and shows a message
// instead.
void TSongManager::searchClick() {
  guarded([this] {
    // connectSongLib comes first so that ADOQuery_song_lib can be dereferenced on the next line.
    dm.connectSongLib();
    store::Dataset& lib = *dm.ADOQuery_song_lib;
    lib.close();
    // A typed mode that is not one of the list's items counts as no item: all songs.
    const int mode = ComboBox_class->findText(ComboBox_class->currentText(), Qt::MatchExactly);
    const QString t = edit_contest->currentText();
    const std::string text = t.toStdString();
    store::Query q = store::queries::allSongs();
    switch (mode) {
      case 1:
        // An empty value in singer mode lists every song that has a singer instead of matching an
        // empty prefix.
        q = text.empty() ? store::queries::withSinger() : store::queries::singerPrefix(text);
        break;
      case 2: {
        // Word counts must be integers: " 4 " searches for 4, while "四" or "4.5" stops with the
        // message.
        const auto n = wholeNumber(t);
        if (!n) {
          lib.setQuery(q);  // closed until the next search or opening
          failedSearch(QStringLiteral("按字数查寻需要一个整数，“%1”不是整数").arg(t));
          return;
        }
        q = store::queries::wordCount(*n);
        break;
      }
      case 3: q = store::queries::languagePrefix(text); break;
      case 4: q = store::queries::categoryPrefix(text); break;
      case 5: q = store::queries::storagePrefix(text); break;
      case 6: {
        // The range splits at the first dash: "80001-80180" gives 80001 and 80180; "80001-" or
        // "-5-10" leave one side empty, so the search stops with the message.
        const int dash = t.indexOf(QLatin1Char('-'));
        const auto low = dash < 0 ? std::nullopt : wholeNumber(t.left(dash));
        const auto high = dash < 0 ? std::nullopt : wholeNumber(t.mid(dash + 1));
        if (!low || !high) {
          // q is still the all-songs query here, so the dataset is left closed on it.
          lib.setQuery(q);
          failedSearch(QStringLiteral("按代号查寻需要“起始代号-结束代号”，如 80001-80180；“%1”不是这样的范围").arg(t));
          return;
        }
        q = store::queries::codeRange(*low, *high);
        break;
      }
      case 7: q = store::queries::albumPrefix(text); break;
      default: break;
    }
    lib.setQuery(std::move(q));
    lib.open();
    DBGrid1->setEnabled(true);
  });
}

// Empties the value box, then fills it with the values that fit the chosen mode and shows the
// first one; mode 0 searches at once instead. The DropDown helpers also refill their own combo
// boxes as they go.
void TSongManager::ComboBox_classSelect(int index) {
  guarded([this, index] {
    clearList(edit_contest);
    QStringList list;
    switch (index) {
      // Returns straight after the search, so the value list stays empty for all songs.
      case 0: searchClick(); return;
      case 1: list = suiDBComboBox11DropDown(); break;
      case 2: list = num_wordDropDown(); break;
      case 3: list = suiDBComboBox12DropDown(); break;
      case 4: list = suiDBComboBox7DropDown(); break;
      case 5:
      // The storage and album modes share the numbers 1 to 8 from suiDBComboBox9.
      case 7: list = suiDBComboBox9DropDown(); break;
      case 6: list = {QStringLiteral("80001-80180")}; break;
      default: return;
    }
    edit_contest->addItems(list);
    // When the list is empty, for example after a missing list file, the text from before stays in
    // the box.
    if (!list.isEmpty()) edit_contest->setEditText(list.first());
  });
}

// ---- Value lists ---------------------------------------------------------------------------------

QStringList TSongManager::fillFromListFile(QComboBox* box, const char* file, const QString& missing) {
  // The list file is read from the output folder under the start folder; when it cannot be read,
  // the box is left with no items, the given message is shown and an empty list is returned.
  clearList(box);
  const std::string path = store::outputFolder(dm.startFolder) + file;
  const auto lines = songlists::readLines(path);
  if (!lines) {
    dialogs.showMessage(this, QString::fromUtf8(kLibrarianTitle), missing);
    return {};
  }
  QStringList out;
  out.reserve(static_cast<int>(lines->size()));
  // Each line becomes one item, in file order.
  for (const std::string& l : *lines) out << QString::fromStdString(l);
  const QString keep = box->currentText();
  box->addItems(out);
  box->setEditText(keep);
  return out;
}

// Lists "1" up to last as text, so 8 gives eight items; a last below 1 gives none.
QStringList TSongManager::numberList(QComboBox* box, int last) {
  clearList(box);
  QStringList out;
  for (int i = 1; i <= last; ++i) out << QString::number(i);
  const QString keep = box->currentText();
  box->addItems(out);
  box->setEditText(keep);
  return out;
}

QStringList TSongManager::suiDBComboBox11DropDown() {
  return fillFromListFile(suiDBComboBox11, songlists::kSingerList,
                          QStringLiteral("打开歌星名单文件出错,请先用生成点歌菜单中的生成歌星点歌菜单按钮"));
}

// Reads the same singer list file as suiDBComboBox11DropDown but fills a different box.
QStringList TSongManager::suiDBComboBox13DropDown() {
  return fillFromListFile(suiDBComboBox13, songlists::kSingerList,
                          QStringLiteral("打开歌星名单文件出错,请先用生成点歌菜单中的生成歌星点歌菜单按钮"));
}

QStringList TSongManager::suiDBComboBox12DropDown() {
  return fillFromListFile(suiDBComboBox12, songlists::kLanguageList,
                          QStringLiteral("打开语种名单文件出错,请先用生成点歌菜单中的生成语种点歌菜单按钮"));
}

QStringList TSongManager::suiDBComboBox7DropDown() {
  return fillFromListFile(suiDBComboBox7, songlists::kCategoryList,
                          QStringLiteral("打开类别名单文件出错,请先用生成点歌菜单中的生成类别点歌菜单按钮"));
}

QStringList TSongManager::suiDBComboBox9DropDown() { return numberList(suiDBComboBox9, 8); }

QStringList TSongManager::num_wordDropDown() { return numberList(num_word, 12); }

// ---- Sorting -------------------------------------------------------------------------------------

void TSongManager::N4Click() {
  // With no song query there is nothing to sort.
  guarded([this] {
    if (!dm.ADOQuery_song_lib) return;
    std::string field = DBGrid1->selectedField();
    // With no column selected, the rows sort by song code.
    if (field.empty()) field = "song_n";
    dm.ADOQuery_song_lib->sort(field);
    // After sorting, the first row becomes current.
    dm.ADOQuery_song_lib->first();
  });
}

}  // namespace ktv::librarian
