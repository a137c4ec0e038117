// Request from the four lists: word count, singer, category and language. The first level lists
// the names of a list file in output/, the second the titles of the chosen name's group file;
// choosing a title queues the song with that title and name.
#include <QListWidgetItem>

#include <algorithm>
#include <numeric>
#include <optional>

#include "common/songlists/songlists.h"
#include "common/text/text.h"
#include "stage/form1.h"

namespace ktv::stage {

namespace {

enum { kWordCount = 1, kSinger = 2, kCategory = 3, kLanguage = 4 };

QListWidgetItem* selectedEntry(QListWidget* list) {
  QListWidgetItem* item = list->currentItem();
  return item && item->isSelected() ? item : nullptr;
}

}  // namespace

TForm1::RequestList TForm1::request_list(int which) const {
  switch (which) {
    case kWordCount:
      return {play_name_panel, play_name_had, play_name, songlists::kWordCountList, 1, 11, false};
    case kSinger:
      return {play_star_Panel, play_star_had, play_star, songlists::kSingerList, 2, 21, true};
    case kCategory:
      return {play_class_panel, play_class_had, play_class, songlists::kCategoryList, 3, 31, true};
    default:
      return {play_lang_panel, play_lang_had, play_lang, songlists::kLanguageList, 4, 41, true};
  }
}

void TForm1::fill_request_list(QListWidget* list, const std::vector<std::string>& lines,
                               bool sorted) {
  // Sorted lists follow the system's text order: Chinese names by the pinyin of their first
  // characters, as the guests know it from the printed menus, Latin names without regard to case.
  std::vector<size_t> order(lines.size());
  std::iota(order.begin(), order.end(), size_t{0});
  if (sorted) {
    std::vector<std::string> keys;
    keys.reserve(lines.size());
    for (const auto& l : lines) keys.push_back(text::text_order_key(l));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  }
  list->setUpdatesEnabled(false);
  list->clear();
  const int rowHeight = std::max(1, list->font().pixelSize());  // one row per font height
  for (size_t i : order) {
    auto* item = new QListWidgetItem(QString::fromStdString(lines[i]));
    item->setSizeHint(QSize(0, rowHeight));
    list->addItem(item);
  }
  list->setCurrentIndex(QModelIndex());  // nothing current, nothing selected
  list->setUpdatesEnabled(true);
}

void TForm1::report_missing_list_file(const std::string& path) {
  dialogs.showMessage(this, QString::fromUtf8(kStageTitle),
                      QStringLiteral("打开") + QString::fromStdString(path) +
                          QStringLiteral("文件出错,请先用生成点歌菜单功能"));
}

void TForm1::open_request_list(int which) {
  const RequestList r = request_list(which);
  hide_request_panels_except(r.panel);
  if (!r.panel->isHidden()) {
    r.panel->hide();
    return;
  }
  r.panel->show();
  r.list->clear();
  load_request_first_level(r);
}

bool TForm1::load_request_first_level(const RequestList& r) {
  const std::string path = store::outputFolder(dm.startFolder) + r.file;
  const auto lines = songlists::readLines(path);
  if (!lines) {
    report_missing_list_file(path);
    return false;
  }
  fill_request_list(r.list, *lines, r.sortedFirst);
  list_level = r.first;
  r.list->setFocus();
  r.list->setCurrentIndex(QModelIndex());
  return true;
}

void TForm1::N4Click() { open_request_list(kWordCount); }
void TForm1::N2Click() { open_request_list(kSinger); }
void TForm1::N5Click() { open_request_list(kCategory); }
void TForm1::N3Click() { open_request_list(kLanguage); }

void TForm1::request_list_key(int which, QChar ch) {
  idle_counter = 0;
  const RequestList r = request_list(which);
  if (ch == QChar(27)) {
    // Back to the first level, whatever the level; a missing file leaves the list as it was.
    load_request_first_level(r);
    return;
  }
  if (ch == QChar(13)) request_list_choose(which);
}

void TForm1::set_word_count_widths(int position) {
  int panelWidth = 190;
  int listWidth = 230;
  static constexpr int kListWidths[] = {260, 290, 310, 340, 370, 400, 430, 460, 490};
  if (position >= 7 && position <= 15) {
    panelWidth = 220 + 30 * (position - 7);
    listWidth = kListWidths[position - 7];
  }
  panelWidth = design_width(panelWidth);
  listWidth = design_width(listWidth);
  play_name_panel->resize(panelWidth, play_name_panel->height());
  play_name_had->resize(panelWidth, play_name_had->height());  // the header spans the panel
  play_name->resize(listWidth, play_name->height());
}

void TForm1::request_list_choose(int which) {
  const RequestList r = request_list(which);
  if (list_level != r.first && list_level != r.second) return;
  QListWidgetItem* item = selectedEntry(r.list);
  if (!item) return;

  if (list_level == r.second) {
    request_list_choose_title(r, item->text());
    return;
  }

  // First level: the chosen name's titles from its group file.
  if (which == kWordCount) set_word_count_widths(r.list->row(item));
  list_choice = item->text();
  const std::string out = store::outputFolder(dm.startFolder);
  const std::string value = list_choice.toStdString();
  const std::optional<std::string> path = songlists::groupFilePath(out, value);
  // A name that cannot be a file name has no group file: it is reported as a missing one.
  const auto lines = path ? songlists::readLines(*path) : std::nullopt;
  if (!lines) {
    report_missing_list_file(path ? *path : out + value + ".txt");
    return;
  }
  fill_request_list(r.list, *lines, true);
  list_level = r.second;
}

void TForm1::request_list_choose_title(const RequestList& r, const QString& title) {
  const std::string t = title.toStdString();
  const std::string choice = list_choice.toStdString();
  store::Query query;
  switch (r.first) {
    case kWordCount: {
      bool whole = false;
      const qlonglong count = list_choice.trimmed().toLongLong(&whole);
      if (!whole) {
        // A word-count line that is not a whole number names no word count.
        dialogs.showMessage(this, QString::fromUtf8(kStageTitle),
                            QStringLiteral("“%1”不是有效的字数").arg(list_choice));
        return;
      }
      query = store::queries::songByTitleAndWordCount(t, count);
      break;
    }
    case kSinger: query = store::queries::songByTitleAndSinger(t, choice); break;
    case kCategory: query = store::queries::songByTitleAndCategory(t, choice); break;
    default: query = store::queries::songByTitleAndLanguage(t, choice); break;
  }
  look_up(std::move(query));
  if (dm.ADOQuery_song_lib->asString("s_name").empty()) {
    flash(QStringLiteral("当前歌曲名不存在"));
    restore_library_query();
    return;
  }
  queue_library_song(QString());
  // The second level stays, so further titles of the same name can be queued.
}

void TForm1::play_nameKeyPress(QChar ch) { request_list_key(kWordCount, ch); }
void TForm1::play_starKeyPress(QChar ch) { request_list_key(kSinger, ch); }
void TForm1::play_classKeyPress(QChar ch) { request_list_key(kCategory, ch); }
void TForm1::play_langKeyPress(QChar ch) { request_list_key(kLanguage, ch); }
void TForm1::play_nameDblClick() { request_list_choose(kWordCount); }
void TForm1::play_starDblClick() { request_list_choose(kSinger); }
void TForm1::play_classDblClick() { request_list_choose(kCategory); }
void TForm1::play_langDblClick() { request_list_choose(kLanguage); }

}  // namespace ktv::stage
