// Measuring songs and keeping their figures: one file at a time (skipped when its figure is
// stored already, so an interrupted run goes on where it stopped), and the files of a whole
// library. A file that is missing, unreadable or silent gets no figure and one line for the
// staff (standard error).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/store/loudness_table.h"

namespace ktv::store {
class Connection;
class Dataset;
}  // namespace ktv::store

namespace ktv::loudness {

struct SongResult {
  enum Outcome { Measured, AlreadyMeasured, Failed, Silent, Cancelled };
  Outcome outcome = Failed;
  std::optional<store::LoudnessFigure> figure;  // the first stream's, when there is one
  std::string detail;                           // why it failed
};

// Measures the file at path unless the figure of its first audio stream is stored for the file
// as it is now, and stores the figure of every audio stream that is not silent.
SongResult measureSong(store::Connection& songLib, const std::string& path,
                       const std::atomic<bool>* cancel = nullptr);
// The same on a library reached through `withLibrary`, which runs what it is given on the
// library's connection: called for the stored figure's lookup and again for storing the new
// one, never while the file is measured (a shared connection is held for the statements only).
using LibraryAccess = std::function<void(const std::function<void(store::Connection&)>&)>;
SongResult measureSong(const LibraryAccess& withLibrary, const std::string& path,
                       const std::atomic<bool>* cancel = nullptr);

// The staff's line for a result that gives no figure ("" for the others).
std::string problemLine(const std::string& path, const SongResult& result);

// The song files of a library: storage folder + d_path of every song whose storage number names
// a storage folder, each file once, in library order. `withoutFolder` (if given) counts the
// songs left out.
std::vector<std::string> libraryFiles(store::Dataset& songs, store::Dataset& storage,
                                      int* withoutFolder = nullptr);

// True when the figure of the file's first audio stream is stored for the file as it is now.
bool isMeasured(store::Connection& songLib, const std::string& path);

}  // namespace ktv::loudness
