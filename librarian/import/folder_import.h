// The smart folder import: every media file of a folder tree becomes a song record, everything it
// needs read from the file's path (title from the file name, singer from the folder holding it,
// category from the folder above, initials and word count from the title), and where the
// original vocal and the accompaniment are from a quick look at its audio streams.
//
// The walk goes through each folder in the order the file system lists it and imports a
// sub-folder where it is met. A folder reached through a symbolic link is not entered (a link
// loop would never end); a link to a file is imported as a file. A folder that cannot be read is
// skipped and the walk goes on. Records are committed in batches, so another program reading the
// library sees them grow within a fraction of a second; an error stops the walk and keeps every
// record written before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace ktv::store {
class Dataset;
}
namespace ktv::dialogs {
class Dialogs;
}

namespace ktv::librarian {

// Whether a directory entry's name has a media ending: its last 3 bytes (ASCII case ignored) are
// avi, mpg, dat, wmv, mp3, wav, asf, vob, mkv, mp4, m4a, ogg or wma, its last 2 are rm, or its
// last 4 are rmvb or flac. No "." needed.
bool hasMediaEnding(const std::string& name);

// The progress box of an import: the folder being imported with its file count as the bar's
// maximum, then the bar's position (records written from that folder).
class ImportProgress {
 public:
  virtual ~ImportProgress() = default;
  virtual void folder(const std::string& path, int maximum) = 0;
  virtual void position(int position) = 0;
};

struct ImportOptions {
  // Records written since the last commit are committed once this much time has passed.
  std::chrono::milliseconds commitInterval{200};
  // How many audio streams a media file has (read from its headers, never decoded); empty: the
  // media engine's quick probe. A file with two or more gets play_channel 1 and ok_ch 2.
  std::function<int(const std::string&)> audioStreams;
};

struct ImportResult {
  int records = 0;                          // records written
  std::vector<std::string> skippedFolders;  // folders that could not be read
};

// Imports the folder tree at `folder` into the library through the open song query `songs`
// (rows are appended to it). storageRows is the number of storage folders listed now: new records
// get the storage number storageRows + 1. last_song_n is raised by one for every record, whose
// song_n it becomes. Throws std::runtime_error (store::Error for the database) when the walk
// stops on an error; every record written before it is committed, `result` (if given) and
// last_song_n tell how far it came. A folder that does not exist or is not a folder is an error.
ImportResult importFolder(store::Dataset& songs, int storageRows, std::int64_t& last_song_n,
                          const std::string& folder, ImportProgress& progress,
                          const ImportOptions& options = {}, ImportResult* result = nullptr);

// The library window's side of the command: its progress box and its browser.
struct ImportWindow {
  ImportProgress* progress = nullptr;    // the progress box dir_ with its bar
  std::function<void()> showProgress;    // show dir_ and the bar
  std::function<void()> hideProgress;    // clear the caption, hide dir_ and the bar
  std::function<void()> detachBrowser;   // the grid and navigator stop following the query
  std::function<void()> reattachBrowser; // ... and follow it again (showing the new rows)
};

// The import command of the library window (its smart-import button): a folder chooser opening
// at the current folder, the question, then the import with the window's progress box. An error
// is shown in a message box after the window has been given back. Returns the records written.
int runImportCommand(QWidget* parent, dialogs::Dialogs& dialogs, store::Dataset& songs,
                     int storageRows, std::int64_t& last_song_n, const ImportWindow& window);

// The question asked before an import.
inline constexpr const char* kImportQuestion =
    "以下操作将您选择的目录以下的所有歌曲文件自动录入歌曲库,您是否要继续？";

}  // namespace ktv::librarian
