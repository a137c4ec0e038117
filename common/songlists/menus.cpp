// The song menu writer: menu files, list files and group files from a song query.
#include "common/songlists/menus.h"

#include <sys/stat.h>

#include <optional>
#include <unordered_map>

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
    if (p_ && (position & 255) == 0) p_->setPosition(position);
  }
  void done(int position) {
    if (p_) p_->setPosition(position);
  }

 private:
  MenuProgress* p_;
};

// Whether a song's album reads as the number 0 (NULL reads as 0). Other text is an error that
// names the song.
bool albumIsZero(const store::Dataset& songs) {
  try {
    return songs.asInt("ok_num") == 0;
  } catch (const store::Error&) {
    throw MenuError("歌曲代号 " + songs.asString("song_n") + " 的唱片集 \"" +
                    songs.asString("ok_num") + "\" 不是整数");
  }
}

}  // namespace

const char* menuFileName(Menu menu) { return shapeOf(menu).menuFile; }
const char* listFileName(Menu menu) { return shapeOf(menu).listFile; }
const char* menuColumn(Menu menu) { return shapeOf(menu).column; }

void writeMenu(store::Dataset& songs, const std::string& outputFolder, Menu menu,
               MenuReport& report, MenuProgress* progress) {
  const std::string output = text::withSlash(outputFolder);
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw MenuError("输出目录 " + output + " 不存在，请先建立该目录");
  if (!songs.active()) throw MenuError("歌曲库没有打开");

  const MenuShape shape = shapeOf(menu);
  // Within a group the songs stand in code order (the sort keeps the order of equal values).
  if (menu != Menu::ByCode) songs.sort("song_n");
  songs.sort(shape.column);
  const int n = songs.recordCount();
  Stepper step(progress, n);
  songs.first();

  std::string menuText;
  addLine(menuText, titleOf(shape.menuFile));
  addLine(menuText, "");
  addLine(menuText, "");

  if (menu == Menu::ByCode) {
    for (int i = 0; i < n; ++i) {
      const std::string code = songs.asString("song_n");
      const std::string title = songs.asString("s_name");
      const std::string initials = songs.asString("first_line");
      addSongLine(menuText, {&code, &title, &initials});
      step.at(i);
      songs.next();
    }
    replaceFile(output + shape.menuFile, text::toGbk(menuText));
    step.done(n);
    return;
  }

  // Groups by exact value, in the order their values are first met in the sort.
  struct Group {
    std::string value;
    std::string menuLines;
    std::string titles;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (int i = 0; i < n; ++i) {
    std::string value = songs.asString(shape.column);
    auto [it, added] = index.try_emplace(value, groups.size());
    if (added) groups.push_back({std::move(value), {}, {}});
    Group& g = groups[it->second];
    const std::string title = songs.asString("s_name");
    if (!shape.albumZeroOnly || albumIsZero(songs)) {
      const std::string code = songs.asString("song_n");
      const std::string singer = songs.asString("s_star");
      const std::string initials = songs.asString("first_line");
      const std::string category = songs.asString("ok_bak");
      addSongLine(g.menuLines, {&code, &title, &singer, &initials, &category});
    }
    addLine(g.titles, title);
    step.at(i);
    songs.next();
  }

  // Group files first, then the list file that leads to them, then the menu: a reader that
  // sees a new list line finds its group file in place.
  std::string listText;
  std::vector<std::pair<std::string, std::string>> files;  // path, titles (in list order)
  std::unordered_map<std::string, std::size_t> fileIndex;
  for (const Group& g : groups) {
    const std::string gbkValue = text::toGbk(g.value);
    listText += gbkValue;
    listText += "\r\n";
    addLine(menuText, g.value);
    menuText += g.menuLines;
    // The name a reader forms from the list line it reads back.
    const std::optional<std::string> path = groupFilePath(output, text::fromGbk(gbkValue));
    if (!path) {
      report.valuesWithoutFile.push_back(g.value);
      continue;
    }
    // Two values that read back alike share one file, which then holds both groups.
    auto [it, added] = fileIndex.try_emplace(*path, files.size());
    if (added)
      files.emplace_back(*path, g.titles);
    else
      files[it->second].second += g.titles;
  }
  for (const auto& [path, titles] : files) replaceFile(path, text::toGbk(titles));
  report.groupFiles += static_cast<int>(files.size());
  replaceFile(output + shape.listFile, listText);
  replaceFile(output + shape.menuFile, text::toGbk(menuText));
  step.done(n);
}

}  // namespace ktv::songlists
