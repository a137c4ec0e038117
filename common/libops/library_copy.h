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
#include <vector>

#include "common/store/song_codes.h"

namespace ktv::store {
class Connection;
class Dataset;
}

namespace ktv::libops {

// The system's texts for these operations.
inline constexpr const char* kBackupDone = "数据备份成功!";
inline constexpr const char* kRestoreDone = "数据导入成功!";
inline constexpr const char* kCopyFailed = "歌曲库数据备份失败";
inline constexpr const char* kRestoreFailed = "歌曲库数据导入失败";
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
// ".db", in the chosen folder (backup.txt -> backup.db, backup -> backup.db). An empty name, a
// folder (also one named with a trailing "/") and a device are refused with a LibraryError.
std::string backupTarget(const std::string& chosenPath);

// Copies the library at libraryPath to target (replacing an existing file), through a temporary
// file beside it that passes SQLite's quick_check before it is renamed into place, with the
// usual file mode (0666 less the umask). Refused, with the target left as it is: the library
// itself, any of venueFiles (the venue database), a file that some program holds open, an
// existing file that is not a song library or not a plain file, a name without a file name.
void backupLibrary(const std::string& libraryPath, const std::string& target,
                   const std::vector<std::string>& venueFiles = {});

// The same for a library on a connection. A file library is copied as above. A server's library
// is read in one statement (a consistent copy while others write) into a new SQLite library file
// with the same refusals, temporary file, check and rename; its rows keep their order.
void backupLibrary(store::Connection& library, const std::string& target,
                   const std::vector<std::string>& venueFiles = {});
// The library of the venue in startFolder (its file, or its server), the venue's database file
// refused as a target.
void backupVenueLibrary(const std::string& startFolder, const std::string& target);

// Throws LibraryError unless the file is a song library. Opens it read-only and writes nothing
// beside it.
void checkSongLibrary(const std::string& path);

struct RestoreResult {
  int rows = 0;                                 // songs now in the library
  std::vector<store::RepeatedCode> repeated;    // codes the restored library repeats
};

// Replaces the library's songs by those of source. The source is checked first: a song library
// whose every code is a song code (1..999,999; not empty, not text) and whose every album
// (ok_num) is empty or a whole number; the first offending rows are named. Nothing changes when
// the check or the copy fails. Repeated codes do not stop it (backups made before codes were
// guarded may hold them): they are returned, and the library stays unguarded until they are
// fixed.
RestoreResult restoreLibrary(const std::string& libraryPath, const std::string& source);

// The same for a library on a connection: a file library as above; a server's library in one
// transaction on the server, the source read through SQLite, read-only, with the same checks.
// A source that repeats codes is refused there (a server's codes are unique by its schema).
RestoreResult restoreLibrary(store::Connection& library, const std::string& source);
// The library of the venue in startFolder (its file, or its server).
RestoreResult restoreVenueLibrary(const std::string& startFolder, const std::string& source);
// A server library's songs replaced by those of source (checked as restoreLibrary checks it),
// inside the caller's transaction on the server, codes kept, rows in the source's order.
RestoreResult replaceSongs(store::Connection& library, const std::string& source);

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
// query `songs` (opened if it is closed). Codes, taken inside the merge's write transaction:
// every code from the library's lowest to its highest counts as taken (the whole library's,
// whatever search the query holds); a merged code outside that range (and outside the Video CD's
// 90001-90020) is kept and widens it, anything else gets the next code above the range. Checks
// the whole source first: a file that is not a song library, a code that is not a song code
// (empty, 0, negative, over 999,999, text), an album (ok_num) that is neither empty nor a whole
// number, or a num_word or play_channel that is not a whole number, is a LibraryError naming the
// row, and nothing is appended. A library that repeats codes is refused (store::Error). The rows
// are appended in one transaction (on a file or a server), so an error leaves the library as it
// was; the codes are taken under the lock of song_codes.h. Afterwards the
// query is read again and sorted by song_n, on its first row.
MergeResult mergeLibrary(store::Dataset& songs, const std::string& source,
                         MergeProgress* progress = nullptr);

}  // namespace ktv::libops
