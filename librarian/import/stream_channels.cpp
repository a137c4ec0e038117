/*
 * Walks the song rows one by one and keeps only those whose play_channel and ok_ch both read 1.
 * For each, it finds the file through the storage list and counts its audio streams, using the
 * probe from the options or else the media engine's own. A song whose file has two or more streams
 * is edited to 1/2 through the dataset. All edits run inside one transaction that is committed and
 * continued whenever the commit interval has passed, so other writers get turns between batches.
 * On any error, what was posted before it is committed and the error passes on to the caller.
 */
#include "librarian/import/stream_channels.h"

#include <sys/stat.h>

#include <optional>

#include "common/media/stream_probe.h"
#include "common/store/store.h"

namespace ktv::librarian {

namespace {

// True only when the value, with spaces cut from both ends, is exactly "1". So " 1 " counts, while
// "01", "1.0", an empty value or an all-space value do not (find_first_not_of gives npos for the
// last two).
bool isDefault(const std::string& value) {
  const auto first = value.find_first_not_of(' ');
  return first != std::string::npos && value.substr(first, value.find_last_not_of(' ') - first + 1) == "1";
}

// stat follows links, so a link to a regular file counts as a file; a missing path, a folder or a
// FIFO does not.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ChannelFillResult fillStreamChannels(store::Dataset& songs, store::Dataset& storage,
                                     ChannelFillProgress* progress,
                                     const ChannelFillOptions& options,
                                     ChannelFillResult* resultOut) {
  using Clock = std::chrono::steady_clock;
  ChannelFillResult local;
  // Counts go into the caller's result when one is given, so it still tells how far the walk came
  // after a throw.
  ChannelFillResult& result = resultOut ? *resultOut : local;
  const auto probe = options.audioStreams ? options.audioStreams : &media::countAudioStreams;
  if (!songs.active()) songs.open();
  if (!storage.active()) storage.open();
  const int rows = songs.recordCount();
  if (progress) {
    progress->setMaximum(rows);
    progress->setPosition(0);
  }
  // One transaction for the whole walk; commitAndContinue ends a batch and opens the next one in
  // place.
  store::Transaction tx(*songs.connection());
  Clock::time_point lastCommit = Clock::now();
  try {
    for (int row = 1; row <= rows; ++row) {
      songs.setRecNo(row);
      if (progress) progress->setPosition(row);
      // Any other value in either field means the song was set already, so it is left alone and
      // not counted.
      if (!isDefault(songs.asString("play_channel")) || !isDefault(songs.asString("ok_ch"))) continue;
      std::optional<std::string> path;
      try {
        path = store::songFilePath(songs, storage);
      } catch (const store::Error&) {
        path.reset();  // a storage number that is no number: no file to look at
      }
      // An unknown storage number and a file not on disk both count as missing; neither is probed.
      if (!path || !isFile(*path)) {
        ++result.missing;
        continue;
      }
      ++result.looked;
      // Fewer than two streams: counted as looked at, but not filled.
      if (probe(*path) < 2) continue;
      songs.edit();
      try {
        songs.setInt("play_channel", 1);
        songs.setString("ok_ch", "2");
        songs.post();
      } catch (...) {
        songs.cancel();
        throw;
      }
      ++result.filled;
      // The interval runs from the last commit and is checked only after a song was filled; with
      // 200 ms a fast walk commits about five times a second.
      if (Clock::now() - lastCommit >= options.commitInterval) {
        tx.commitAndContinue();
        lastCommit = Clock::now();
      }
    }
  } catch (...) {
    // What was filled before the error stays; when the engine had already undone the open
    // batch, the dataset is read again so it shows the file as it is.
    try {
      tx.commit();
    } catch (...) {
      songs.close();
      songs.open();
    }
    throw;
  }
  // Commits the last batch, however short.
  tx.commit();
  return result;
}

std::string channelFillReport(const ChannelFillResult& result) {
  // For example, filled 3, looked 10, missing 2 gives "已为 3 首歌曲填写原唱伴唱音轨（检测 10 首，2 首找不到文件）"; the
  // missing part appears only when there are any.
  std::string text = "已为 " + std::to_string(result.filled) + " 首歌曲填写原唱伴唱音轨（检测 " +
                     std::to_string(result.looked) + " 首";
  if (result.missing > 0) text += "，" + std::to_string(result.missing) + " 首找不到文件";
  return text + "）";
}

}  // namespace ktv::librarian
