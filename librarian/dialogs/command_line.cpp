// The librarian's command line.
#include "librarian/dialogs/command_line.h"

#include <sys/stat.h>

#include <exception>
#include <iomanip>
#include <iterator>
#include <memory>
#include <thread>

#include "common/loudness/meter.h"
#include "common/loudness/song_measure.h"
#include "common/songlists/menus.h"
#include "common/store/song_codes.h"
#include "common/store/song_library.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "common/libops/library_copy.h"
#include "librarian/import/folder_import.h"
#include "librarian/import/stream_channels.h"
#include "librarian/read_only.h"

namespace ktv::librarian {

namespace {

// Any failing stat, including a denied one, counts as no file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The whole library, as the window opens it (its codes guarded where they repeat none).
struct OpenLibrary {
  // Members are built in declaration order, so bulk and songs are constructed from a connection
  // that is already open; the code guard is installed before the query is opened.
  explicit OpenLibrary(const std::string& start)
      : connection(store::openLibrary(start)), bulk(*connection), songs(connection) {
    songs.setQuery(store::queries::allSongs());
    songs.setPostCheck(store::checkSongRecord);
    store::guardSongCodes(*connection);
    songs.open();
  }
  // Must stay declared before bulk and songs, because both are initialised from it.
  std::shared_ptr<store::Connection> connection;
  store::LongStatements bulk;  // every command here is the librarian's bulk work
  store::Dataset songs;
};

// Progress on a terminal: a line per folder and a count every thousand records.
class TerminalImportProgress : public ImportProgress {
 public:
  explicit TerminalImportProgress(std::ostream& out) : out_(out) {}
  // The folder count is printed once for each new path; a repeated path prints nothing.
  void folder(const std::string& path, int maximum) override {
    if (path == current_) return;  // back from a sub-folder
    current_ = path;
    out_ << path << " (" << maximum << ")\n";
  }
  void position(int) override {}

 private:
  std::ostream& out_;
  std::string current_;
};

class TerminalProgress : public songlists::MenuProgress, public libops::MergeProgress,
                         public ChannelFillProgress {
 public:
  explicit TerminalProgress(std::ostream& out) : out_(out) {}
  // A new maximum resets shown_, so the next setPosition always prints.
  void setMaximum(int maximum) override {
    maximum_ = maximum;
    shown_ = -1;
  }
  void setPosition(int position) override {
    // The product is taken in 64 bits so that large positions cannot overflow; a maximum of 0
    // reads as 100%. For example, with a maximum of 2000, position 256 gives 12% and position 512
    // gives 25%.
    const int percent = maximum_ > 0 ? static_cast<int>(100LL * position / maximum_) : 100;
    // A line is printed only when the tens digit changes, so 12% then 19% prints once. The shown_
    // >= 0 test is needed because -1 / 10 is 0 in C++, which would otherwise swallow a first value
    // from 0 to 9.
    if (percent / 10 == shown_ / 10 && shown_ >= 0) return;
    shown_ = percent;
    out_ << "  " << percent << "%\n";
  }

 private:
  std::ostream& out_;
  int maximum_ = 0;
  int shown_ = -1;
};

// Measures the files that have no figure yet, a line for each one measured; the staff's line on
// `err` for a file that gives none. A run that was stopped goes on where it stopped: every figure
// is stored as soon as it is measured.
void measureFilesHere(store::Connection& library, const std::vector<std::string>& files,
                      std::ostream& out, std::ostream& err) {
  // This lowers the priority of the calling thread, which is why measureFiles runs this on a
  // thread of its own.
  loudness::lowerThisThreadsPriority();
  const std::size_t n = files.size();
  out << "测量歌曲音量: " << n << " 个歌曲文件\n";
  int measured = 0, earlier = 0, failed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const loudness::SongResult r = loudness::measureSong(library, files[i]);
    switch (r.outcome) {
      case loudness::SongResult::Measured:
        ++measured;
        // Figures print with one decimal, then defaultfloat restores out's float format for later
        // output.
        out << "[" << (i + 1) << "/" << n << "] " << files[i] << ": " << std::fixed
            << std::setprecision(1) << r.figure->integratedLufs << " LUFS, "
            << r.figure->truePeakDbtp << " dBTP\n"
            << std::defaultfloat;
        break;
      case loudness::SongResult::AlreadyMeasured:
        ++earlier;
        break;
      // Any outcome other than the two above counts as failed.
      default:
        ++failed;
        err << loudness::problemLine(files[i], r) << "\n";
        break;
    }
    // Flushing after each file makes the progress visible while long measurements run, for example
    // over a remote shell.
    out.flush();
  }
  out << "已测量 " << measured << " 首，此前已测量 " << earlier << " 首，无法测量 " << failed
      << " 首\n";
}

// On a thread of its own, whose low priority it keeps to itself.
void measureFiles(store::Connection& library, const std::vector<std::string>& files,
                  std::ostream& out, std::ostream& err) {
  // An exception leaving a thread's function would terminate the program, so it is caught on the
  // worker thread and rethrown here once the thread has ended.
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      measureFilesHere(library, files, out, err);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // join blocks until the worker has finished, so the references the lambda captured stay valid
  // for as long as it uses them.
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

int runLoudness(const std::string& start, std::ostream& out, std::ostream& err) {
  OpenLibrary lib(start);
  auto manager = store::openManager(start);
  store::Dataset storage(manager);
  storage.setQuery(store::queries::storageFolders());
  storage.open();
  int withoutFolder = 0;
  // Songs whose target disk has no storage folder are counted in withoutFolder and left out of
  // files.
  const std::vector<std::string> files = loudness::libraryFiles(lib.songs, storage, &withoutFolder);
  if (withoutFolder > 0) out << withoutFolder << " 首歌曲的目标盘没有存盘位置，不测量\n";
  measureFiles(*lib.connection, files, out, err);
  return 0;
}

// Imports folder as new songs, reports what was skipped and how many were added, then measures
// only the newly imported files when asked; an import or measuring error gives status 1 but still
// prints the reports.
int runImport(const std::string& start, const std::string& folder, bool measure,
              std::ostream& out, std::ostream& err) {
  OpenLibrary lib(start);
  auto manager = store::openManager(start);
  store::Dataset storage(manager);
  storage.setQuery(store::queries::storageFolders());
  storage.open();
  std::vector<std::string> folders;
  // i counts the rows while next() moves the dataset, so each storage row adds its d_path once.
  for (int i = 0; i < storage.recordCount(); ++i, storage.next())
    folders.push_back(storage.asString("d_path"));
  TerminalImportProgress progress(out);
  ImportResult result;
  int status = 0;
  try {
    importFolder(lib.songs, StorageFolders(folders), folder, progress, {}, &result);
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    status = 1;
  }
  // What was skipped, one name a line (bad bytes escaped).
  err << importSkipReport(result);
  out << "已录入 " << result.records << " 首歌曲";
  if (result.records > 0) out << "，歌曲代号到 " << result.lastCode;
  if (result.alreadyListed > 0) out << "；已有 " << result.alreadyListed << " 首，跳过";
  out << "\n";
  // Nothing is measured when the import added no files.
  if (measure && !result.files.empty()) {
    try {
      measureFiles(*lib.connection, result.files, out, err);
    } catch (const std::exception& e) {
      err << e.what() << "\n";
      status = 1;
    }
  }
  return status;
}

int runChannels(const std::string& start, std::ostream& out, std::ostream& err) {
  OpenLibrary lib(start);
  auto manager = store::openManager(start);
  store::Dataset storage(manager);
  storage.setQuery(store::queries::storageFolders());
  storage.open();
  TerminalProgress progress(out);
  ChannelFillResult result;
  int status = 0;
  try {
    fillStreamChannels(lib.songs, storage, &progress, {}, &result);
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    status = 1;
  }
  out << channelFillReport(result) << "\n";
  return status;
}

// Writes all menus, list files and group files into the output folder; on an error it returns 1
// before any report is printed.
int runMenus(const std::string& start, std::ostream& out, std::ostream& err) {
  OpenLibrary lib(start);
  songlists::MenuReport report;
  TerminalProgress progress(out);
  try {
    songlists::writeMenus(lib.songs, store::outputFolder(start),
                          {std::begin(songlists::kAllMenus), std::end(songlists::kAllMenus)},
                          report, &progress);
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
  // The notes are printed only when the report has any.
  if (const std::string notes = songlists::reportNotes(report); !notes.empty()) out << notes << "\n";
  out << "已生成点歌菜单、名单文件和 " << report.groupFiles << " 个分组文件\n";
  return 0;
}

// A login that may only read the library (a room's own role on a server): the commands that
// write it stop before they begin, saying so.
bool refusedReadOnly(const std::string& start, std::ostream& err) {
  // A venue on files has no logins (and a restore may be what mends its library file).
  if (store::venueStoreKind(start) != store::StoreKind::Server) return false;
  if (store::mayWriteLibrary(*store::openLibrary(start))) return false;
  err << kReadOnlyLibrary << "\n";
  return true;
}

}  // namespace

std::string command_line_usage() {
  return "usage: librarian                    open the library window\n"
         "       librarian import DIR         import every media file below DIR as new songs\n"
         "                                    (--loudness: then measure their loudness)\n"
         "       librarian loudness           measure the loudness of every song not yet\n"
         "                                    measured (at low priority; stop and run again\n"
         "                                    to go on)\n"
         "       librarian menus              write the song menus, list files and group files\n"
         "                                    of the whole library into output/\n"
         "       librarian channels           songs still at 原唱 1 / 伴唱 1 whose file has two\n"
         "                                    or more audio streams get 原唱 1 / 伴唱 2\n"
         "       librarian backup FILE        back the library up into FILE (named .db)\n"
         "       librarian restore FILE       replace the library by the library FILE (--yes)\n"
         "       librarian merge FILE         append the songs of the library FILE\n"
         "       librarian --help             this text\n"
         "Run in the venue folder. --yes answers the question of a restore, or of a backup\n"
         "over an existing file; without it they stop with the question.\n";
}

// Options may stand anywhere, but an unknown dash word is an error only before the first command
// word; after it, a word such as "-x" counts as a path argument.
int run_command_line(const std::vector<std::string>& args, const std::string& startFolder,
                     std::ostream& out, std::ostream& err) {
  bool yes = false, help = false, loudness = false;
  std::vector<std::string> words;
  for (const std::string& a : args) {
    if (a == "--yes" || a == "-y")
      yes = true;
    else if (a == "--help" || a == "-h")
      help = true;
    else if (a == "--loudness")
      loudness = true;
    else if (a.size() > 1 && a[0] == '-' && words.empty()) {
      // Bad usage exits with 2 after printing the usage text.
      err << "librarian: unknown option " << a << "\n" << command_line_usage();
      return 2;
    } else
      words.push_back(a);
  }
  // --help wins over every other word, even bad ones.
  if (help) {
    out << command_line_usage();
    return 0;
  }
  const std::string command = words.empty() ? std::string() : words[0];
  const bool takesPath = command == "import" || command == "backup" || command == "restore" ||
                         command == "merge";
  const bool alone = command == "menus" || command == "loudness" || command == "channels";
  // menus, loudness and channels must stand alone, the four path commands need exactly one path,
  // and --loudness is accepted only with import; an empty command or an extra word, as in "menus
  // x", exits with 2.
  if ((!(alone && words.size() == 1) && !(takesPath && words.size() == 2)) ||
      (loudness && command != "import")) {
    err << command_line_usage();
    return 2;
  }
  try {
    // Only these four commands are checked against a read-only login before they run.
    const bool writes = command == "import" || command == "channels" || command == "restore" ||
                        command == "merge";
    if (writes && refusedReadOnly(startFolder, err)) return 1;
    if (command == "import") return runImport(startFolder, words[1], loudness, out, err);
    if (command == "menus") return runMenus(startFolder, out, err);
    if (command == "loudness") return runLoudness(startFolder, out, err);
    if (command == "channels") return runChannels(startFolder, out, err);
    if (command == "backup") {
      try {
        // The existence test is made on the .db name that backupTarget derives, not on the path as
        // typed.
        const std::string target = libops::backupTarget(words[1]);
        if (exists(target) && !yes) {
          err << libops::kOverwriteQuestion << " (" << target << ")\n"
              << "librarian: add --yes to replace it\n";
          return 1;
        }
        libops::backupVenueLibrary(startFolder, target);
        out << libops::kBackupDone << " " << target << "\n";
      } catch (const std::exception& e) {
        err << libops::kCopyFailed << "\n" << e.what() << "\n";
        return 1;
      }
      return 0;
    }
    if (command == "restore") {
      // Without --yes a restore stops with the question text and exit status 1.
      if (!yes) {
        err << libops::kRestoreQuestion << "\nlibrarian: add --yes to restore " << words[1] << "\n";
        return 1;
      }
      try {
        const libops::RestoreResult r = libops::restoreVenueLibrary(startFolder, words[1]);
        out << libops::kRestoreDone << " " << r.rows << "\n";
        // Repeated codes after a restore are reported on err, but the exit status stays 0.
        if (!r.repeated.empty()) err << store::repeatedCodesMessage(r.repeated) << "\n";
      } catch (const std::exception& e) {
        err << libops::kRestoreFailed << "\n" << e.what() << "\n";
        return 1;
      }
      return 0;
    }
    // merge
    OpenLibrary lib(startFolder);
    TerminalProgress progress(out);
    const libops::MergeResult r = libops::mergeLibrary(lib.songs, words[1], &progress);
    out << "已合并导入 " << r.rows << " 首歌曲\n";
    return 0;
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
}

}  // namespace ktv::librarian
