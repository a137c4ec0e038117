// The smart folder import: the walk, the record of a media file, and the window's command.
#include "librarian/import/folder_import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QDir>
#include <QGuiApplication>
#include <QString>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/dialogs/dialogs.h"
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

class Walk {
 public:
  Walk(store::Dataset& songs, int storageRows, std::int64_t& last, ImportProgress& progress,
       const ImportOptions& options, ImportResult& result)
      : songs_(songs),
        dest_(std::to_string(storageRows + 1)),
        last_(last),
        progress_(progress),
        interval_(options.commitInterval),
        probe_(options.audioStreams ? options.audioStreams : &quickAudioStreams),
        result_(result),
        tx_(*songs.connection()),
        lastCommit_(Clock::now()) {}

  void run(const std::string& folder, dev_t device, const std::string& root) {
    walkFolder(folder, device, root);
    tx_.commit();
  }

  // After an error: keeps what was written. Returns false when the engine had already undone
  // the open batch (the caller then re-reads the query).
  bool keepWritten() noexcept {
    try {
      tx_.commit();
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  // One directory entry, as listed.
  struct Entry {
    std::string name;
    unsigned char type;
  };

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
          if (::lstat((folder + name).c_str(), &st) == 0)
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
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
      if (entry.type == DT_LNK) {
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) continue;  // not entered
      }
      writeRecord(path, root, probe_(path));
      ++written;
      progress_.position(written);
    }
  }

  // audioStreams: the file's audio streams; with two or more the first is taken for the
  // original vocal (play_channel 1) and the second for the accompaniment (ok_ch 2).
  void writeRecord(const std::string& path, const std::string& root, int audioStreams) {
    const text::SongPathParts parts = text::song_path_parts(path, root);
    const std::string title = text::file_title(path);
    songs_.append();
    const std::int64_t code = last_ + 1;
    try {
      songs_.setInt("song_n", code);
      songs_.setString("d_path", parts.d_path);
      songs_.setString("s_name", title);
      songs_.setString("first_line", text::first_line_of(title));
      songs_.setInt("num_word", text::num_word(title));
      songs_.setString("ok_ch", audioStreams >= 2 ? "2" : "1");
      songs_.setString("ok_num", "0");
      songs_.setString("ok_bak", parts.category);
      songs_.setInt("play_channel", 1);
      songs_.setString("dest_d", dest_);
      songs_.setString("s_star", parts.singer);
      songs_.setString("star_2nd", "");
      songs_.setString("s_lang", "国");
      songs_.post();
    } catch (...) {
      songs_.cancel();
      throw;
    }
    last_ = code;
    ++result_.records;
    const Clock::time_point now = Clock::now();
    if (now - lastCommit_ >= interval_) {
      tx_.commitAndContinue();
      lastCommit_ = now;
    }
  }

  store::Dataset& songs_;
  const std::string dest_;
  std::int64_t& last_;
  ImportProgress& progress_;
  const std::chrono::milliseconds interval_;
  const std::function<int(const std::string&)> probe_;
  ImportResult& result_;
  store::Transaction tx_;
  Clock::time_point lastCommit_;
};

}  // namespace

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

ImportResult importFolder(store::Dataset& songs, int storageRows, std::int64_t& last_song_n,
                          const std::string& folder, ImportProgress& progress,
                          const ImportOptions& options, ImportResult* resultOut) {
  ImportResult local;
  ImportResult& result = resultOut ? *resultOut : local;
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  struct stat st {};
  if (ec || ::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("找不到文件夹 " + folder);
  if (!songs.active()) songs.open();

  const std::string start = text::withSlash(canonical.string());
  Walk walk(songs, storageRows, last_song_n, progress, options, result);
  try {
    walk.run(start, st.st_dev, text::drive_root(start));
  } catch (...) {
    if (!walk.keepWritten()) {
      // The engine undid the last batch: the query must show the file as it is.
      songs.close();
      songs.open();
    }
    throw;
  }
  return result;
}

int runImportCommand(QWidget* parent, dialogs::Dialogs& dialogs, store::Dataset& songs,
                     int storageRows, std::int64_t& last_song_n, const ImportWindow& window) {
  const std::optional<QString> folder =
      dialogs.chooseFolder(parent, QStringLiteral("智能型自动导入"), QDir::currentPath());
  if (!folder) return 0;
  if (!dialogs.askYesNo(parent, QStringLiteral("确认"), QString::fromUtf8(kImportQuestion)))
    return 0;

  struct NoProgress : ImportProgress {
    void folder(const std::string&, int) override {}
    void position(int) override {}
  } none;
  if (window.detachBrowser) window.detachBrowser();
  if (window.showProgress) window.showProgress();
  ImportResult result;
  std::optional<QString> failure;
  try {
    importFolder(songs, storageRows, last_song_n, folder->toStdString(),
                 window.progress ? *window.progress : none, {}, &result);
  } catch (const std::exception& e) {
    failure = QString::fromStdString(e.what());
  }
  if (window.reattachBrowser) window.reattachBrowser();
  if (window.hideProgress) window.hideProgress();
  if (failure) dialogs.showError(parent, QGuiApplication::applicationDisplayName(), *failure);
  return result.records;
}

}  // namespace ktv::librarian
