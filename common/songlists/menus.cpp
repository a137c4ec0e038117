// The song menu writer: menu files, list files and group files from a song query.
#include "common/songlists/menus.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/songlists/songlists.h"
#include "common/store/store.h"
#include "common/text/text.h"

namespace ktv::songlists {

namespace {

struct MenuShape {
  const char* menuFile;
  const char* listFile;
  const char* column;
  bool albumZeroOnly;  // the menu body lists only songs whose ok_num reads as 0
};

MenuShape shapeOf(Menu menu) {
  switch (menu) {
    case Menu::ByCode: return {"代号点歌单.txt", "", "song_n", false};
    case Menu::ByWordCount: return {"字数点歌单.txt", kWordCountList, "num_word", true};
    case Menu::BySinger: return {"歌星点歌单.txt", kSingerList, "s_star", true};
    case Menu::ByLanguage: return {"语种点歌单.txt", kLanguageList, "s_lang", true};
    case Menu::ByCategory: return {"类别点歌单.txt", kCategoryList, "ok_bak", false};
  }
  return {"", "", "", false};
}

// The menu's title line: its file name without ".txt".
std::string titleOf(const char* menuFile) {
  std::string t = menuFile;
  return t.substr(0, t.size() - 4);
}

void addLine(std::string& text, const std::string& line) {
  text += line;
  text += "\r\n";
}

void addSongLine(std::string& text, std::initializer_list<const std::string*> fields) {
  bool first = true;
  for (const std::string* f : fields) {
    if (!first) text += "     ";
    text += *f;
    first = false;
  }
  text += "\r\n";
}

// Progress in steps, so that a bar is not redrawn for every song.
class Stepper {
 public:
  Stepper(MenuProgress* p, int maximum) : p_(p) {
    if (p_) {
      p_->setMaximum(maximum);
      p_->setPosition(0);
    }
  }
  void at(int position) {
    if (p_ && (position & 1023) == 0) p_->setPosition(position);
  }
  void done(int position) {
    if (p_) p_->setPosition(position);
  }

 private:
  MenuProgress* p_;
};

// How a value sorts as the library's sort orders a column: NULL first, then whole numbers by
// value, then text in the system's text order.
struct SortKey {
  int rank = 0;            // 0 NULL, 1 number, 2 text
  std::int64_t number = 0;
  std::uint32_t text = 0;  // position of the text among the distinct texts of the column
};

bool wholeNumber(const std::string& s, std::int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

// One song as the menus need it, read once.
struct Song {
  std::string code, title, initials, singer, category, language, words;
  SortKey codeKey, wordsKey;
  std::uint32_t singerKey = 0, languageKey = 0, categoryKey = 0;  // text positions
  int album = 0;  // 0: reads as 0, 1: another number, 2: not a number
  std::string albumText;
};

// Gives every distinct text of a column its position in the system's text order.
class TextRanks {
 public:
  std::uint32_t* slot(const std::string& value) { return &ranks_.try_emplace(value, 0).first->second; }
  void rank() {
    std::vector<std::pair<std::string, std::uint32_t*>> keys;
    keys.reserve(ranks_.size());
    for (auto& [value, r] : ranks_) keys.emplace_back(text::text_order_key(value), &r);
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size(); ++i) *keys[i].second = static_cast<std::uint32_t>(i);
  }
  std::uint32_t of(const std::string& value) const { return ranks_.at(value); }

 private:
  std::unordered_map<std::string, std::uint32_t> ranks_;
};

bool keyLess(const SortKey& a, const SortKey& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.rank == 1) return a.number < b.number;
  if (a.rank == 2) return a.text < b.text;
  return false;
}

std::vector<Song> readSongs(store::Dataset& songs, MenuProgress* progress) {
  const int n = songs.recordCount();
  Stepper step(progress, n);
  std::vector<Song> out(static_cast<std::size_t>(n));
  TextRanks singers, languages, categories, otherTexts;
  songs.first();
  for (int i = 0; i < n; ++i) {
    Song& s = out[static_cast<std::size_t>(i)];
    // Every value as the files hold it: a CR, LF, TAB or NUL would break its line.
    auto read = [&songs](const char* column) {
      return text::line_breakers_as_spaces(songs.asString(column));
    };
    s.code = read("song_n");
    s.title = read("s_name");
    s.initials = read("first_line");
    s.singer = read("s_star");
    s.category = read("ok_bak");
    s.language = read("s_lang");
    s.words = read("num_word");
    const bool codeNull = songs.isNull("song_n");
    const bool wordsNull = songs.isNull("num_word");
    for (auto [text, isNull, key] : {std::tuple{&s.code, codeNull, &s.codeKey},
                                     std::tuple{&s.words, wordsNull, &s.wordsKey}}) {
      if (isNull)
        key->rank = 0;
      else if (wholeNumber(*text, key->number))
        key->rank = 1;
      else {
        key->rank = 2;
        otherTexts.slot(*text);
      }
    }
    std::int64_t album = 0;
    if (songs.isNull("ok_num")) {
      s.album = 0;
    } else {
      try {
        album = songs.asInt("ok_num");
        s.album = album == 0 ? 0 : 1;
      } catch (const store::Error&) {
        s.album = 2;
        s.albumText = read("ok_num");
      }
    }
    singers.slot(s.singer);
    languages.slot(s.language);
    categories.slot(s.category);
    step.at(i);
    songs.next();
  }
  singers.rank();
  languages.rank();
  categories.rank();
  otherTexts.rank();
  for (Song& s : out) {
    s.singerKey = singers.of(s.singer);
    s.languageKey = languages.of(s.language);
    s.categoryKey = categories.of(s.category);
    if (s.codeKey.rank == 2) s.codeKey.text = otherTexts.of(s.code);
    if (s.wordsKey.rank == 2) s.wordsKey.text = otherTexts.of(s.words);
  }
  step.done(n);
  return out;
}

// The menu's column of a song: its text and its sort key.
const std::string& valueOf(const Song& s, Menu menu) {
  switch (menu) {
    case Menu::ByCode: return s.code;
    case Menu::ByWordCount: return s.words;
    case Menu::BySinger: return s.singer;
    case Menu::ByLanguage: return s.language;
    case Menu::ByCategory: return s.category;
  }
  return s.code;
}

SortKey keyOf(const Song& s, Menu menu) {
  switch (menu) {
    case Menu::ByCode: return s.codeKey;
    case Menu::ByWordCount: return s.wordsKey;
    case Menu::BySinger: return {2, 0, s.singerKey};
    case Menu::ByLanguage: return {2, 0, s.languageKey};
    case Menu::ByCategory: return {2, 0, s.categoryKey};
  }
  return s.codeKey;
}

// The phases in which a batch of menus is put in place: group files first, then the list files
// that lead to them, then the menus, so a reader that sees a new list line finds its group file.
enum Phase { kGroupFiles = 0, kListFiles = 1, kMenuFiles = 2 };

// Makes one menu's files into the batch; the group files it names are noted in groupPaths.
void writeOne(const std::vector<Song>& all, const std::string& output, Menu menu,
              MenuReport& report, MenuProgress* progress, FileBatch& batch,
              std::vector<std::string>& groupPaths) {
  const MenuShape shape = shapeOf(menu);
  const int n = static_cast<int>(all.size());
  // Sorted by the column; within equal values by code, then in query order.
  struct Entry {
    SortKey key, code;
    std::uint32_t index;
  };
  std::vector<Entry> entries(all.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    entries[i] = {keyOf(all[i], menu), all[i].codeKey, static_cast<std::uint32_t>(i)};
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    if (keyLess(x.key, y.key)) return true;
    if (keyLess(y.key, x.key)) return false;
    if (keyLess(x.code, y.code)) return true;
    if (keyLess(y.code, x.code)) return false;
    return x.index < y.index;
  });
  std::vector<std::uint32_t> order(all.size());
  for (std::size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].index;
  entries.clear();
  entries.shrink_to_fit();
  if (shape.albumZeroOnly) {
    for (std::uint32_t i : order)
      if (all[i].album == 2)
        throw MenuError("歌曲代号 " + all[i].code + " 的唱片集 \"" + all[i].albumText + "\" 不是整数");
  }

  Stepper step(progress, n);
  std::string menuText;
  addLine(menuText, titleOf(shape.menuFile));
  addLine(menuText, "");
  addLine(menuText, "");

  if (menu == Menu::ByCode) {
    for (int i = 0; i < n; ++i) {
      const Song& s = all[order[static_cast<std::size_t>(i)]];
      addSongLine(menuText, {&s.code, &s.title, &s.initials});
      step.at(i);
    }
    batch.add(output + shape.menuFile, text::toGbk(menuText), kMenuFiles);
    step.done(n);
    return;
  }

  // Groups by exact value, in the order their values are first met in the sort.
  struct Group {
    const std::string* value;
    std::string menuLines;
    std::string titles;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (int i = 0; i < n; ++i) {
    const Song& s = all[order[static_cast<std::size_t>(i)]];
    const std::string& value = valueOf(s, menu);
    auto [it, added] = index.try_emplace(value, groups.size());
    if (added) groups.push_back({&value, {}, {}});
    Group& g = groups[it->second];
    if (!shape.albumZeroOnly || s.album == 0)
      addSongLine(g.menuLines, {&s.code, &s.title, &s.singer, &s.initials, &s.category});
    addLine(g.titles, s.title);
    step.at(i);
  }

  std::string listText;
  std::vector<std::pair<std::string, std::string>> files;  // path, titles (in list order)
  std::unordered_map<std::string, std::size_t> fileIndex;
  for (const Group& g : groups) {
    addLine(listText, *g.value);
    addLine(menuText, *g.value);
    menuText += g.menuLines;
    // The name a reader forms from the list line it reads back.
    const std::optional<std::string> path = groupFilePath(output, text::fromGbk(text::toGbk(*g.value)));
    if (!path) {  // not a plain file name, or the name of a menu or list file
      report.valuesWithoutFile.push_back(*g.value);
      continue;
    }
    // Two values that read back alike share one file, which then holds both groups.
    auto [it, added] = fileIndex.try_emplace(*path, files.size());
    if (added)
      files.emplace_back(*path, g.titles);
    else
      files[it->second].second += g.titles;
  }
  for (const auto& [path, titles] : files) {
    batch.add(path, text::toGbk(titles), kGroupFiles);
    groupPaths.push_back(path);
  }
  batch.add(output + shape.listFile, text::toGbk(listText), kListFiles);
  batch.add(output + shape.menuFile, text::toGbk(menuText), kMenuFiles);
  step.done(n);
}

// The group files that two kinds share: among the menus of the run (written[i] the group files
// of menus[i]), or with the list files on disk of the grouped menus the run does not write.
std::vector<GroupClash> findClashes(const std::string& output, const std::vector<Menu>& menus,
                                    const std::vector<std::vector<std::string>>& written) {
  std::unordered_map<std::string, std::vector<Menu>> owners;  // group file -> kinds naming it
  for (std::size_t i = 0; i < menus.size(); ++i)
    for (const std::string& path : written[i]) {
      auto& kinds = owners[path];
      if (std::find(kinds.begin(), kinds.end(), menus[i]) == kinds.end()) kinds.push_back(menus[i]);
    }
  for (Menu other : kAllMenus) {
    if (other == Menu::ByCode || std::find(menus.begin(), menus.end(), other) != menus.end())
      continue;
    const auto lines = readLines(output + shapeOf(other).listFile);
    if (!lines) continue;
    for (const std::string& line : *lines) {
      const std::optional<std::string> path = groupFilePath(output, line);
      if (!path) continue;
      auto it = owners.find(*path);
      if (it == owners.end()) continue;  // a file this run does not write
      if (std::find(it->second.begin(), it->second.end(), other) == it->second.end())
        it->second.push_back(other);
    }
  }
  std::vector<GroupClash> out;
  for (auto& [path, kinds] : owners) {
    if (kinds.size() < 2) continue;
    GroupClash c;
    c.file = path.substr(output.size());
    for (Menu m : kAllMenus)
      if (std::find(kinds.begin(), kinds.end(), m) != kinds.end()) c.listFiles.push_back(shapeOf(m).listFile);
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const GroupClash& a, const GroupClash& b) {
    return text::text_less(a.file, b.file);
  });
  return out;
}

}  // namespace

std::string reportNotes(const MenuReport& report) {
  std::string out;
  if (!report.valuesWithoutFile.empty()) {
    out += "以下名称不能用作文件名，或与点歌单、名单文件同名，没有生成分组文件：";
    for (const std::string& v : report.valuesWithoutFile) out += "\n" + v;
  }
  if (!report.clashes.empty()) {
    if (!out.empty()) out += "\n\n";
    out += "以下分组文件同时属于几种名单，只保留最后生成的内容：";
    for (const GroupClash& c : report.clashes) {
      out += "\n" + c.file + "：";
      for (std::size_t i = 0; i < c.listFiles.size(); ++i) out += (i ? "、" : "") + c.listFiles[i];
    }
  }
  return out;
}

const char* menuFileName(Menu menu) { return shapeOf(menu).menuFile; }
const char* listFileName(Menu menu) { return shapeOf(menu).listFile; }
const char* menuColumn(Menu menu) { return shapeOf(menu).column; }

void writeMenus(store::Dataset& songs, const std::string& outputFolder,
                const std::vector<Menu>& menus, MenuReport& report, MenuProgress* progress) {
  const std::string output = text::withSlash(outputFolder);
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw MenuError("输出目录 " + output + " 不存在，请先建立该目录");
  if (!songs.active()) throw MenuError("歌曲库没有打开");
  if (menus.empty()) return;

  const std::vector<Song> all = readSongs(songs, progress);
  // Every file of every menu first; nothing is replaced until all of them are made.
  FileBatch batch;
  MenuReport found;
  std::vector<std::vector<std::string>> groupPaths(menus.size());
  for (std::size_t i = 0; i < menus.size(); ++i)
    writeOne(all, output, menus[i], found, progress, batch, groupPaths[i]);
  found.clashes = findClashes(output, menus, groupPaths);
  std::unordered_set<std::string> groupFiles;
  for (const auto& paths : groupPaths) groupFiles.insert(paths.begin(), paths.end());
  batch.commit();
  report.valuesWithoutFile.insert(report.valuesWithoutFile.end(), found.valuesWithoutFile.begin(),
                                  found.valuesWithoutFile.end());
  report.clashes.insert(report.clashes.end(), found.clashes.begin(), found.clashes.end());
  report.groupFiles += static_cast<int>(groupFiles.size());
  // The window's query as the last run leaves it: sorted by its column, on its last row.
  const Menu last = menus.back();
  songs.sort(shapeOf(last).column);
  songs.last();
}

void writeMenu(store::Dataset& songs, const std::string& outputFolder, Menu menu,
               MenuReport& report, MenuProgress* progress) {
  writeMenus(songs, outputFolder, {menu}, report, progress);
}

}  // namespace ktv::songlists
