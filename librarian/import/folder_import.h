// The smart folder import: every media file of a folder tree becomes a song record, everything it
// needs read from the file's path (title from the file name, singer from the folder holding it,
// category from the folder above, initials and word count from the title), and where the
// original vocal and the accompaniment are from a quick look at its audio streams.
//
// The walk goes through each folder in the order the file system lists it and imports a
// sub-folder where it is met. A folder reached through a symbolic link is not entered (a link
// loop would never end); a link to a file is imported as a file. A folder that cannot be read is
// skipped and the walk goes on. Records are written in short transactions a fraction of a second
// apart (the write lock is held only while they are written, so another program writing the
// library, a second import included, takes turns with it); an error stops the walk and keeps
// every record written before it. Importing a tree again adds only the files that are new.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/text/text.h"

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
  // Records found since the last write are written (in one short transaction) once this much
  // time has passed.
  std::chrono::milliseconds commitInterval{200};
  // How many audio streams a media file has (read from its headers, never decoded); empty: the
  // media engine's quick probe. A file with two or more gets play_channel 1 and ok_ch 2.
  std::function<int(const std::string&)> audioStreams;
};

struct ImportResult {
  int records = 0;                          // records written
  std::int64_t lastCode = 0;                // the code of the last record written
  int alreadyListed = 0;                    // files the library lists already, skipped
  std::vector<std::string> badNames;        // names that are not UTF-8 (bad bytes as \xHH)
  std::vector<std::string> notRegular;      // media names that are no file (FIFO, socket, ...)
  std::vector<std::string> skippedFolders;  // folders that could not be read
  std::vector<std::string> files;           // the media files that records were written for
};

// The storage folders of the venue (the storage list in its order; storage number i + 1 is
// folders[i]) as the import and the file picker match files against them.
class StorageFolders {
 public:
  explicit StorageFolders(const std::vector<std::string>& folders);
  // The storage number for a file outside every storage folder: the next one to be listed.
  int outsideNumber() const { return static_cast<int>(folders_.size()) + 1; }
  struct Match {
    int number = 0;      // 1-based storage number
    std::string folder;  // the folder as matched, with its trailing "/"
  };
  // The storage folder holding a full path (the deepest when several do); nullopt outside all.
  std::optional<Match> holding(const std::string& path) const;

 private:
  std::vector<std::string> folders_;  // resolved, with a trailing "/"; "" for an unusable row
};

// Where a song's file is, as the library records it: inside a storage folder, that folder's
// storage number with the path below it (singer and category seen from the folder); outside
// every storage folder, the next storage number with the path below the file system's mount
// point. The folder holding the file is resolved (links followed), its own name kept.
struct SongLocation {
  bool inStorageFolder = false;
  std::string dest_d;
  text::SongPathParts parts;
};
SongLocation locateSong(const StorageFolders& storage, const std::string& fullPath);

// Whether text is valid UTF-8; and text with each byte that is not part of valid UTF-8 written
// as \xHH (a backslash written as \\), for a name to be shown.
bool isUtf8(const std::string& text);
std::string escapeBadBytes(const std::string& text);

// Imports the folder tree at `folder` into the library through the open song query `songs`
// (rows are appended to it). A file inside a storage folder gets that folder's storage number and
// the path below it, any other the next storage number and the path below its mount point. A file
// whose storage number and path the library lists already is skipped and counted. Names that are
// not UTF-8, and media names that are no regular file (or link to one), are skipped and listed.
// Each record gets the code after the largest the library holds when it is written (inside the
// write transaction). Throws std::runtime_error (store::Error for the database) when the walk
// stops on an error, also when the library repeats codes; every record written before it is
// committed, and `result` (if given) tells how far it came. A folder that does not exist or is
// not a folder is an error.
ImportResult importFolder(store::Dataset& songs, const StorageFolders& storage,
                          const std::string& folder, ImportProgress& progress,
                          const ImportOptions& options = {}, ImportResult* result = nullptr);

// The lines that tell what an import skipped ("" when it skipped nothing): the count of files
// already listed, each name that is not UTF-8 (with how to mend such names), each file that is
// no regular file, each unreadable folder.
std::string importSkipReport(const ImportResult& result);

// The library window's side of the command: its progress box and its browser.
struct ImportWindow {
  ImportProgress* progress = nullptr;    // the progress box dir_ with its bar
  std::function<void()> showProgress;    // show dir_ and the bar
  std::function<void()> hideProgress;    // clear the caption, hide dir_ and the bar
  std::function<void()> detachBrowser;   // the grid and navigator stop following the query
  std::function<void()> reattachBrowser; // ... and follow it again (showing the new rows)
  // When set, the question has the check box kImportLoudnessCheck, and when it was ticked the
  // files imported are handed here to be measured.
  std::function<void(const std::vector<std::string>&)> measureLoudness;
};

// The import command of the library window (its smart-import button): a folder chooser opening
// at the current folder, the question, then the import with the window's progress box. An error
// is shown in a message box after the window has been given back; so is what the import
// skipped, when it skipped anything.
ImportResult runImportCommand(QWidget* parent, dialogs::Dialogs& dialogs, store::Dataset& songs,
                              const StorageFolders& storage, const ImportWindow& window);

// The check box of the question: measure the loudness of the songs imported.
inline constexpr const char* kImportLoudnessCheck = "导入后测量歌曲音量";

// The question asked before an import.
inline constexpr const char* kImportQuestion =
    "以下操作将您选择的目录以下的所有歌曲文件自动录入歌曲库,您是否要继续？";

}  // namespace ktv::librarian
