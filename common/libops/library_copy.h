// Backup, restore and merge of song libraries: the operations behind the backup dialog and the
// command line.
//
// A backup is SQLite's online backup of the library into a temporary file beside the target,
// renamed into place: consistent while the stage reads, never half-written. A restore first
// checks that the chosen file is a song library (opened read-only: an SQLite database with a
// song_lib table holding the 13 columns) and then replaces every row of the library in one
// transaction, so the stage holding the library open goes on working and sees the old library
// or the new one. A merge reads the other library read-only (no journal files made beside it),
// checks every row first, and appends them in one transaction.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ktv::store {
class Dataset;
}

namespace ktv::libops {

// The system's texts for these operations.
inline constexpr const char* kBackupDone = "数据备份成功!";
inline constexpr const char* kRestoreDone = "数据导入成功!";
inline constexpr const char* kCopyFailed = "歌曲库数据备份失败";
inline constexpr const char* kOverwriteQuestion = "已经有该歌曲库存在，是否要覆盖？";
inline constexpr const char* kRestoreQuestion = "导入后当前歌曲库将被覆盖，是否要继续？";
inline constexpr const char* kMergeQuestion =
    "合并导入后当前歌曲库将被在最后位置追加所选歌曲库,可能歌并代号会发生改变，是否要继续？";

// Any failure of these operations; the message says what went wrong (the engine's or the
// system's words included) and is shown after the system's own text.
class LibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file a backup writes for a chosen path: the chosen name without its extension, plus
// ".db", in the chosen folder (backup.txt -> backup.db, backup -> backup.db).
std::string backupTarget(const std::string& chosenPath);

// Copies the library at libraryPath to target (replacing an existing file). The target may not
// be the library itself.
void backupLibrary(const std::string& libraryPath, const std::string& target);

// Throws LibraryError unless the file is a song library. Opens it read-only and writes nothing
// beside it.
void checkSongLibrary(const std::string& path);

// Replaces the library's songs by those of source (checked first; nothing changes when the check
// or the copy fails). Returns the number of songs now in the library.
int restoreLibrary(const std::string& libraryPath, const std::string& source);

// Progress of a merge: the number of rows to append, then the 0-based row being appended.
class MergeProgress {
 public:
  virtual ~MergeProgress() = default;
  virtual void setMaximum(int maximum) = 0;
  virtual void setPosition(int position) = 0;
};

struct MergeResult {
  int rows = 0;                  // rows appended
  std::int64_t lo = 0, hi = 0;   // the codes treated as taken at the end
};

// Appends every song of the library at `source`, in its table order, to the library of the song
// query `songs` (opened if it is closed). Codes: every code from the library's lowest to its
// highest counts as taken (the whole library's, whatever search the query holds); a merged code
// outside that range is kept and widens it, anything else (taken, or empty) gets the next code
// above the range. Checks the whole source first: a file that is not a song library, or a
// song_n, num_word or play_channel that is not a whole number, is a LibraryError and nothing is
// appended; the rows are appended in one transaction, so an error leaves the library as it was.
// Afterwards the query is read again and sorted by song_n, on its first row.
MergeResult mergeLibrary(store::Dataset& songs, const std::string& source,
                         MergeProgress* progress = nullptr);

}  // namespace ktv::libops
