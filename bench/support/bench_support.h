// Helpers the benchmarks share: a song library filled with one raw prepared insert in one
// transaction (a builder writing row by row through the store is far too slow for 200,000
// songs), the offscreen environment, the process's peak resident memory, medians and goal
// verdicts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ktv::store {
class Connection;
}

namespace ktv::bench {

// The processor time this process has used so far (user and system), in seconds.
double cpuSeconds();

// A column's value for the raw insert: NULL until something is assigned.
template <typename T>
class ColumnValue {
 public:
  ColumnValue& operator=(T value) {
    value_.emplace(std::move(value));
    return *this;
  }
  const T* get() const { return value_ ? &*value_ : nullptr; }

 private:
  std::optional<T> value_;
};

// One song_lib row as the raw insert writes it; a column never assigned is stored as NULL.
struct LibrarySong {
  using Text = ColumnValue<std::string>;
  std::int64_t song_n = 0;
  Text dest_d, d_path, s_name, s_star, ok_ch, ok_num, ok_bak, first_line;
  ColumnValue<int> play_channel;
  Text star_2nd, s_lang;
  ColumnValue<int> num_word;
};

// A prepared insert into song_lib on an open database. Each insert() is one step: one commit per
// row unless the caller holds a transaction. Throws std::runtime_error on failure.
class SongInserter {
 public:
  explicit SongInserter(sqlite3* db);
  ~SongInserter();
  SongInserter(const SongInserter&) = delete;
  SongInserter& operator=(const SongInserter&) = delete;

  void insert(const LibrarySong& song);

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

struct LibraryOptions {
  std::int64_t first_code = 100000;  // song i has the code first_code + i
  // Shapes song i, whose song_n is already set. One LibrarySong serves every row in turn, so the
  // shape sets every column it uses on each call.
  std::function<void(int i, LibrarySong& song)> shape;
};

// The columns the numbered libraries of the stage benchmarks share: song i, with the code
// song.song_n, is "歌曲<code>" by "歌星<i % 3000>" in the file "<code>.mpg" of storage 1, on
// channel 1, with no second singer. The benchmark adds category, initials, language and words.
void numbered_song(int i, LibrarySong& song);

// A numbered song with the variety the stage and librarian benchmarks share: four categories and
// three languages in turn along the library, initials "GQ<code>" and 2 to 9 words.
void varied_song(int i, LibrarySong& song);

// Appends `songs` rows to the song library at `path` (created beforehand, e.g. by
// store::createSongLib) in one transaction. Throws std::runtime_error on failure.
void fill_library(const std::string& path, int songs, const LibraryOptions& options);

// The same rows into the song library of a server venue (its schema made), through the store in
// one transaction of many-row inserts. Throws store::Error on failure.
void fill_server_library(store::Connection& server, int songs, const LibraryOptions& options);

// The librarian's eight search modes as its benchmarks run them on a varied library (combo index,
// search text, label).
struct LibrarianSearch {
  int mode;
  const char* text;
  const char* name;
};
inline constexpr LibrarianSearch kLibrarianSearches[] = {
    {0, "", "search 0 所有歌曲"},         {1, "刘", "search 1 按歌星查寻"},
    {2, "4", "search 2 按字数查寻"},       {3, "粤", "search 3 按语种查寻"},
    {4, "经典", "search 4 按类别查寻"},    {5, "1", "search 5 按存盘位置查寻"},
    {6, "80001-80180", "search 6 按代号查寻"}, {7, "1", "search 7 按唱片集查寻"},
};

// Qt's offscreen platform and silent media sinks, unless the environment already names a
// platform or sink setting. Call before the QApplication exists.
void offscreen_environment();

// The process's peak resident memory (VmHWM) in kB, or -1 when it cannot be read.
long peak_rss_kb();
// The process's resident memory now (VmRSS) in kB, or -1 when it cannot be read.
long rss_kb();

// The middle of the sorted samples (the upper middle for an even count); 0 for none.
double median(std::vector<double> samples);

// The sample at fraction p (0..1) of the sorted samples, the nearest rank; 0 for none.
double percentile(std::vector<double> samples, double p);

// "ok" when value is within goal, else "OVER GOAL".
const char* verdict(double value, double goal);

}  // namespace ktv::bench
