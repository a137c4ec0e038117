// The smart folder import: the walk, the record of a media file, and the window's command.
#include "librarian/import/folder_import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QDir>
#include <QGuiApplication>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/dialogs/dialogs.h"
#include "common/store/song_codes.h"
#include "common/store/song_library.h"
#include "common/media/stream_probe.h"
#include "common/store/store.h"
#include "common/text/text.h"

namespace ktv::librarian {

namespace {

using Clock = std::chrono::steady_clock;

bool endsWithNoCase(const std::string& name, const char* ending) {
  const std::size_t n = std::strlen(ending);
  // A name shorter than the ending is compared whole, and so never matches.
  if (name.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = name[name.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ending[i]) return false;
  }
  return true;
}

// The media engine's quick count, without even opening the formats that hold one stream only.
int quickAudioStreams(const std::string& path) {
  for (const char* single : {"mp3", "wav", "flac"})
    if (endsWithNoCase(path, single)) return 1;
  return media::countAudioStreams(path);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A folder with its links resolved where it exists, with a trailing "/".
std::string resolvedFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(folder, ec);
  if (ec) p = std::filesystem::path(folder).lexically_normal();
  return text::withSlash(p.string());
}

// A full path with its folder resolved and its own name kept (a link to a file keeps its name).
std::string resolvedPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return resolvedFolder(path.substr(0, slash + 1)) + path.substr(slash + 1);
}

class Walk {
 public:
  Walk(store::Dataset& songs, const StorageFolders& storage, ImportProgress& progress,
       const ImportOptions& options, ImportResult& result)
      : songs_(songs),
        storage_(storage),
        outside_(std::to_string(storage.outsideNumber())),
        progress_(progress),
        interval_(options.commitInterval),
        probe_(options.audioStreams ? options.audioStreams : &quickAudioStreams),
        result_(result),
        lastWrite_(Clock::now()) {}

  void run(const std::string& folder, dev_t device, const std::string& root) {
    walkFolder(folder, device, root);
    write();
  }

 private:
  // One directory entry, as listed.
  struct Entry {
    std::string name;
    unsigned char type;
  };

  // A record found by the walk, written at the next write.
  struct Found {
    std::string path;  // the media file
    std::string dest_d;
    text::SongPathParts parts;
    std::string title;
    int audioStreams = 0;  // the file's audio streams
  };

  static unsigned char typeOf(mode_t mode) {
    if (S_ISDIR(mode)) return DT_DIR;
    if (S_ISLNK(mode)) return DT_LNK;
    if (S_ISREG(mode)) return DT_REG;
    if (S_ISFIFO(mode)) return DT_FIFO;
    if (S_ISSOCK(mode)) return DT_SOCK;
    if (S_ISCHR(mode)) return DT_CHR;
    if (S_ISBLK(mode)) return DT_BLK;
    return DT_UNKNOWN;
  }

  void walkFolder(const std::string& folder, dev_t device, const std::string& root) {
    // The folder is listed once: its entries in the file system's order, and its file count for
    // the bar (every entry but a plain sub-folder, as count_files counts).
    std::vector<Entry> entries;
    {
      std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
      if (!dir) {
        result_.skippedFolders.push_back(folder);
        return;
      }
      while (dirent* entry = ::readdir(dir.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::lstat((folder + name).c_str(), &st) == 0) type = typeOf(st.st_mode);
        }
        entries.push_back({name, type});
      }
    }
    int maximum = 0;
    for (const Entry& e : entries)
      if (e.type != DT_DIR) ++maximum;
    progress_.folder(folder, maximum);
    progress_.position(0);
    int written = 0;
    for (const Entry& entry : entries) {
      const std::string path = folder + entry.name;
      if (entry.type == DT_DIR) {
        // Another file system mounted below: its files are relative to its own mount point.
        dev_t subDevice = device;
        std::string subRoot = root;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && st.st_dev != device) {
          subDevice = st.st_dev;
          subRoot = text::drive_root(path);
        }
        walkFolder(path + "/", subDevice, subRoot);
        // Back in this folder: its caption and bar again.
        progress_.folder(folder, maximum);
        progress_.position(written);
        continue;
      }
      if (!hasMediaEnding(entry.name)) continue;
      if (entry.type != DT_REG) {
        // Only files are songs: a link is followed to see what it names.
        struct stat target {};
        const bool exists = ::stat(path.c_str(), &target) == 0;
        if (exists && S_ISDIR(target.st_mode)) continue;  // a linked folder is not entered
        if (!exists || !S_ISREG(target.st_mode)) {
          result_.notRegular.push_back(escapeBadBytes(path));
          continue;
        }
      }
      if (!find(path, root)) continue;
      if (Clock::now() - lastWrite_ >= interval_) write();
      ++written;
      progress_.position(written);
    }
  }

  // Takes the record of a media file; false when its name cannot be stored.
  bool find(const std::string& path, const std::string& root) {
    Found f;
    f.path = path;
    if (const auto match = storage_.holding(path)) {
      f.dest_d = std::to_string(match->number);
      f.parts = text::song_path_parts(path, match->folder);
    } else {
      f.dest_d = outside_;
      f.parts = text::song_path_parts(path, root);
    }
    if (!isUtf8(f.parts.d_path)) {
      result_.badNames.push_back(escapeBadBytes(path));
      return false;
    }
    // A CR, LF or TAB in a file or folder name is no part of the name a guest looks for.
    f.parts.singer = text::without_line_breakers(std::move(f.parts.singer));
    f.parts.category = text::without_line_breakers(std::move(f.parts.category));
    f.title = text::without_line_breakers(text::file_title(path));
    f.audioStreams = probe_(path);
    found_.push_back(std::move(f));
    return true;
  }

  // Writes the records found since the last write in one transaction: the write lock is held
  // only now, and each code is the one after the largest the library holds at this moment.
  void write() {
    lastWrite_ = Clock::now();
    if (found_.empty()) return;
    store::Connection& library = *songs_.connection();
    store::Transaction tx(library);
    int inThisWrite = 0;
    std::vector<std::string> written;
    std::int64_t lastCode = result_.lastCode;
    try {
      if (!checked_) {
        store::requireUniqueCodes(library);
        lookup_ = std::make_unique<store::SongFileLookup>(library);
        checked_ = true;
      }
      // The first code follows the largest the library holds now, with the write lock held;
      // nobody else writes until the commit, so the next ones follow it.
      std::vector<std::pair<std::string, std::string>> files;
      files.reserve(found_.size());
      for (const Found& f : found_) files.emplace_back(f.dest_d, f.parts.d_path);
      const std::vector<bool> listed = lookup_->listed(files);
      std::optional<std::int64_t> code;
      songs_.beginAppends();  // on a server, many records a round trip
      for (std::size_t i = 0; i < found_.size(); ++i) {
        const Found& f = found_[i];
        if (listed[i]) {
          ++result_.alreadyListed;
          continue;
        }
        code = code ? store::codeAfter(*code) : store::nextSongCode(library);
        writeRecord(f, *code);
        lastCode = *code;
        ++inThisWrite;
        written.push_back(f.path);
      }
      songs_.endAppends();
      found_.clear();
      tx.commit();
    } catch (...) {
      found_.clear();
      try {
        songs_.endAppends();  // the records held before the error
      } catch (...) {
      }
      // Keep what this write wrote before the error (a refused row undoes only itself).
      bool kept = false;
      try {
        tx.commit();
        kept = true;
      } catch (...) {
      }
      if (kept) {
        result_.records += inThisWrite;
        result_.files.insert(result_.files.end(), written.begin(), written.end());
        result_.lastCode = lastCode;
      } else {
        failedWrite_ = true;
      }
      throw;
    }
    result_.records += inThisWrite;
    result_.files.insert(result_.files.end(), written.begin(), written.end());
    result_.lastCode = lastCode;
  }

  void writeRecord(const Found& f, std::int64_t code) {
    songs_.append();
    try {
      songs_.setInt("song_n", code);
      songs_.setString("d_path", f.parts.d_path);
      songs_.setString("s_name", f.title);
      songs_.setString("first_line", text::first_line_of(f.title));
      songs_.setInt("num_word", text::num_word(f.title));
      // With two or more audio streams the first is taken for the original vocal (play_channel
      // 1) and the second for the accompaniment (ok_ch 2).
      songs_.setString("ok_ch", f.audioStreams >= 2 ? "2" : "1");
      songs_.setString("ok_num", "0");
      songs_.setString("ok_bak", f.parts.category);
      songs_.setInt("play_channel", 1);
      songs_.setString("dest_d", f.dest_d);
      songs_.setString("s_star", f.parts.singer);
      songs_.setString("star_2nd", "");
      songs_.setString("s_lang", "国");
      songs_.post();
    } catch (...) {
      songs_.cancel();
      throw;
    }
  }

 public:
  // True when the engine undid a whole write after an error (the query holds rows it wrote).
  bool failedWrite() const { return failedWrite_; }

 private:
  store::Dataset& songs_;
  const StorageFolders& storage_;
  const std::string outside_;
  ImportProgress& progress_;
  const std::chrono::milliseconds interval_;
  const std::function<int(const std::string&)> probe_;
  ImportResult& result_;
  Clock::time_point lastWrite_;
  std::vector<Found> found_;
  bool checked_ = false;
  bool failedWrite_ = false;
  std::unique_ptr<store::SongFileLookup> lookup_;
};

}  // namespace

StorageFolders::StorageFolders(const std::vector<std::string>& folders) {
  for (const std::string& f : folders) folders_.push_back(f.empty() ? std::string() : resolvedFolder(f));
}

std::optional<StorageFolders::Match> StorageFolders::holding(const std::string& path) const {
  std::optional<Match> best;
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    const std::string& f = folders_[i];
    if (f.empty() || path.size() <= f.size() || path.compare(0, f.size(), f) != 0) continue;
    if (!best || f.size() > best->folder.size()) best = Match{static_cast<int>(i) + 1, f};
  }
  return best;
}

SongLocation locateSong(const StorageFolders& storage, const std::string& fullPath) {
  const std::string path = resolvedPath(fullPath);
  SongLocation where;
  if (const auto match = storage.holding(path)) {
    where.inStorageFolder = true;
    where.dest_d = std::to_string(match->number);
    where.parts = text::song_path_parts(path, match->folder);
  } else {
    where.dest_d = std::to_string(storage.outsideNumber());
    where.parts = text::song_path_parts(path);
  }
  return where;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8Sequence(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned min;
  unsigned cp;
  if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool isUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8Sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string escapeBadBytes(const std::string& text) {
  std::string out;
  char hex[8];
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8Sequence(text, i);
    if (n == 0) {
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[i]));
      out += hex;
      ++i;
    } else if (text[i] == '\\') {
      out += "\\\\";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string importSkipReport(const ImportResult& r) {
  std::string out;
  if (r.alreadyListed > 0) out += "已有 " + std::to_string(r.alreadyListed) + " 首，跳过\n";
  if (!r.badNames.empty()) {
    out += "文件名不是 UTF-8 编码，已跳过 " + std::to_string(r.badNames.size()) +
           " 个文件（请用 UTF-8 文件名挂载该磁盘，例如 mount -o iocharset=utf8 或 utf8，"
           "或用 convmv -f gbk -t utf8 转换文件名后再导入）：\n";
    for (const std::string& n : r.badNames) out += n + "\n";
  }
  if (!r.notRegular.empty()) {
    out += "不是普通文件（管道、套接字、设备或失效的链接），已跳过：\n";
    for (const std::string& n : r.notRegular) out += n + "\n";
  }
  if (!r.skippedFolders.empty()) {
    out += "不能读取的文件夹，已跳过：\n";
    for (const std::string& f : r.skippedFolders) out += escapeBadBytes(f) + "\n";
  }
  return out;
}

bool hasMediaEnding(const std::string& name) {
  // The Video CD and MPEG era's endings, and those that songs with their vocal and their
  // accompaniment in two audio streams (and audio-only songs) come in since.
  static constexpr const char* kEndings[] = {"avi", "mpg", "dat", "wmv", "mp3", "wav", "asf",
                                             "rm",  "rmvb", "vob", "mkv", "mp4", "m4a", "ogg",
                                             "wma", "flac"};
  for (const char* e : kEndings)
    if (endsWithNoCase(name, e)) return true;
  return false;
}

ImportResult importFolder(store::Dataset& songs, const StorageFolders& storage,
                          const std::string& folder, ImportProgress& progress,
                          const ImportOptions& options, ImportResult* resultOut) {
  ImportResult local;
  ImportResult& result = resultOut ? *resultOut : local;
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  struct stat st {};
  if (ec || ::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("找不到文件夹 " + folder);
  const store::LongStatements bulk(*songs.connection());
  if (!songs.active()) songs.open();

  const std::string start = text::withSlash(canonical.string());
  Walk walk(songs, storage, progress, options, result);
  try {
    walk.run(start, st.st_dev, text::drive_root(start));
  } catch (...) {
    if (walk.failedWrite()) {
      // The engine undid the last write: the query must show the file as it is.
      songs.close();
      songs.open();
    }
    throw;
  }
  return result;
}

ImportResult runImportCommand(QWidget* parent, dialogs::Dialogs& dialogs, store::Dataset& songs,
                              const StorageFolders& storage, const ImportWindow& window) {
  const std::optional<QString> folder =
      dialogs.chooseFolder(parent, QStringLiteral("智能型自动导入"), QDir::currentPath());
  if (!folder) return {};
  bool measure = false;
  if (window.measureLoudness) {
    if (!dialogs.askYesNoWithCheck(parent, QStringLiteral("确认"), QString::fromUtf8(kImportQuestion),
                                   QString::fromUtf8(kImportLoudnessCheck), &measure))
      return {};
  } else if (!dialogs.askYesNo(parent, QStringLiteral("确认"), QString::fromUtf8(kImportQuestion))) {
    return {};
  }

  struct NoProgress : ImportProgress {
    void folder(const std::string&, int) override {}
    void position(int) override {}
  } none;
  if (window.detachBrowser) window.detachBrowser();
  if (window.showProgress) window.showProgress();
  ImportResult result;
  std::optional<QString> failure;
  try {
    importFolder(songs, storage, folder->toStdString(), window.progress ? *window.progress : none,
                 {}, &result);
  } catch (const std::exception& e) {
    failure = QString::fromStdString(e.what());
  }
  if (window.reattachBrowser) window.reattachBrowser();
  if (window.hideProgress) window.hideProgress();
  const std::string skipped = importSkipReport(result);
  const QString title = QGuiApplication::applicationDisplayName();
  if (failure) {
    QString message = *failure;
    if (!skipped.empty()) message += QStringLiteral("\n") + QString::fromStdString(skipped);
    dialogs.showError(parent, title, message);
  } else if (!skipped.empty()) {
    dialogs.showMessage(parent, title,
                        QStringLiteral("已录入 %1 首歌曲\n").arg(result.records) +
                            QString::fromStdString(skipped));
  }
  // What was imported is measured, also when the walk stopped on an error.
  if (measure && !result.files.empty()) window.measureLoudness(result.files);
  return result;
}

}  // namespace ktv::librarian
