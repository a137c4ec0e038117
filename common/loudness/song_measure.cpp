/*
 * Links the meter to the loudness table. measureSong looks the file's key up, measures only on a
 * miss, and stores one figure per stream that is not silent, under the key taken before measuring.
 * Both library steps go through a caller-given access function, so a shared connection is held for
 * those statements alone. libraryFiles turns song and storage rows into a list of paths without
 * duplicates.
 */
#include "common/loudness/song_measure.h"

#include <cstdio>
#include <set>

#include "common/loudness/leveling.h"
#include "common/loudness/meter.h"
#include "common/store/store.h"

namespace ktv::loudness {

bool isMeasured(store::Connection& songLib, const std::string& path) {
  // A file whose key cannot be made counts as not measured.
  const std::optional<store::SongFileKey> key = songFileKey(path);
  return key && store::findLoudness(songLib, *key).has_value();
}

SongResult measureSong(store::Connection& songLib, const std::string& path,
                       const std::atomic<bool>* cancel) {
  return measureSong([&songLib](const std::function<void(store::Connection&)>& f) { f(songLib); },
                     path, cancel);
}

SongResult measureSong(const LibraryAccess& withLibrary, const std::string& path,
                       const std::atomic<bool>* cancel) {
  SongResult result;
  // Taken once, before the lookup; a changed size or modification time makes a new key, so an
  // edited file is measured afresh.
  const std::optional<store::SongFileKey> key = songFileKey(path);
  if (!key) {
    result.detail = "no such file";
    return result;
  }
  std::optional<store::LoudnessFigure> stored;
  withLibrary([&](store::Connection& songLib) { stored = store::findLoudness(songLib, *key); });
  if (stored) {
    result.outcome = SongResult::AlreadyMeasured;
    result.figure = stored;
    return result;
  }
  const FileMeasurement m = measureFile(key->path, cancel);
  if (m.cancelled) {
    result.outcome = SongResult::Cancelled;
    return result;
  }
  if (!m.error.empty()) {
    result.detail = m.error;
    return result;
  }
  // The file may have been replaced while it was measured: the figure belongs to the key taken
  // before, and a file that changed since is simply measured again later.
  withLibrary([&](store::Connection& songLib) {
    for (std::size_t i = 0; i < m.streams.size(); ++i) {
      if (!m.streams[i]) continue;
      store::SongFileKey streamKey = *key;
      // Every stream is stored under the same file key with its own index: if stream 1 of three is
      // silent, streams 0 and 2 get rows.
      streamKey.stream = static_cast<int>(i);
      store::storeLoudness(songLib, streamKey, *m.streams[i]);
    }
  });
  // streams is not empty here, because a file without audio returned as an error; a silent first
  // stream makes the song Silent even when later streams were stored.
  result.figure = m.streams.front();
  result.outcome = result.figure ? SongResult::Measured : SongResult::Silent;
  return result;
}

std::string problemLine(const std::string& path, const SongResult& result) {
  switch (result.outcome) {
    case SongResult::Failed:
      return "loudness: cannot measure \"" + path + "\": " + result.detail;
    case SongResult::Silent:
      return "loudness: \"" + path + "\" is silent: no figure stored";
    default:
      return {};
  }
}

std::vector<std::string> libraryFiles(store::Dataset& songs, store::Dataset& storage,
                                      int* withoutFolder) {
  std::vector<std::string> files;
  std::set<std::string> seen;
  int missing = 0;
  // Records are numbered from 1.
  for (int i = 1, n = songs.recordCount(); i <= n; ++i) {
    songs.setRecNo(i);
    std::optional<std::string> path;
    try {
      path = store::songFilePath(songs, storage);
    } catch (const store::Error&) {
      path.reset();  // a storage number that is no number names no folder
    }
    if (!path) {
      ++missing;
      continue;
    }
    // insert reports whether the path is new, so a file keeps its first place only.
    if (seen.insert(*path).second) files.push_back(*path);
  }
  if (withoutFolder) *withoutFolder = missing;
  return files;
}

}  // namespace ktv::loudness
