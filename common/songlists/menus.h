// Writing the song list files from the songs of a library query: the five menu files, the four
// list files and the group files, in output/.
//
// One rule for values and groups: a menu's songs are sorted by its column in the system's text
// order (numerically for the word count), the distinct values are listed in the order they are
// first met, and a group holds exactly the songs whose value is the same text, byte for byte
// ("JAY" and "Jay" are two groups with two files); within a group the songs stand in code order. A group file is named by the value as a reader
// gets it back from the list file (after the GBK round trip); a value that cannot name a plain
// file in output/ gets no group file and is reported. Every file is written to a temporary file
// and renamed into place.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace ktv::store {
class Dataset;
}

namespace ktv::songlists {

enum class Menu { ByCode, ByWordCount, BySinger, ByLanguage, ByCategory };

// The five menus in the order "all five" runs them.
inline constexpr Menu kAllMenus[] = {Menu::ByCode, Menu::ByWordCount, Menu::BySinger,
                                     Menu::ByLanguage, Menu::ByCategory};

const char* menuFileName(Menu menu);  // "代号点歌单.txt", ...
const char* listFileName(Menu menu);  // "字数.txt", ...; "" for the menu by code
const char* menuColumn(Menu menu);    // the column the menu sorts and groups by ("song_n", ...)

// Progress of a run over the songs: the maximum (the song count) once, then positions.
class MenuProgress {
 public:
  virtual ~MenuProgress() = default;
  virtual void setMaximum(int maximum) = 0;
  virtual void setPosition(int position) = 0;
};

// A group file named by values of two or more kinds (a category "3" and the word count 3): it
// holds the titles of the kind written last, and the stage's other list shows them too.
struct GroupClash {
  std::string file;                    // the group file's name in output/ ("3.txt")
  std::vector<std::string> listFiles;  // the list files whose lines name it, in menu order
};

// What a run (or several) reports besides its files.
struct MenuReport {
  // Group values that cannot name a file: not a plain file name, or the name of a menu or list
  // file ("歌星名单" would replace the singer list).
  std::vector<std::string> valuesWithoutFile;
  // Group files shared by two kinds: among the menus of this run, or with the list files on disk
  // of the menus it does not write.
  std::vector<GroupClash> clashes;
  int groupFiles = 0;                          // group files written
};

// What the person running the menus is told besides "done": the values that got no group file
// (one a line) and the shared group files (each with the list files naming it); "" when there is
// nothing to tell.
std::string reportNotes(const MenuReport& report);

// A run that could not be done; nothing of it was written. The message is for the person
// running it.
class MenuError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes one menu's files from the open dataset `songs` (a song_lib query) into outputFolder,
// which must exist. Leaves `songs` sorted by the menu's column with its last row current.
// CR, LF, TAB and NUL in a value are written as one space each, in every file.
void writeMenu(store::Dataset& songs, const std::string& outputFolder, Menu menu,
               MenuReport& report, MenuProgress* progress = nullptr);
// Several menus from one reading of the songs (all five: kAllMenus), all or nothing: every file
// of every menu is made (and any value that stops the run found) before any file is replaced.
// Where two menus of the run share a group file, the later one's titles stand in it. Leaves
// `songs` sorted by the last menu's column; after a failure nothing is written and `songs` is
// left unsorted.
void writeMenus(store::Dataset& songs, const std::string& outputFolder,
                const std::vector<Menu>& menus, MenuReport& report,
                MenuProgress* progress = nullptr);

}  // namespace ktv::songlists
