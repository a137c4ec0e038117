/*
 * Helpers shared by the benchmarks: process CPU time and memory figures, summary statistics over
 * samples, and two ways of filling the song_lib table. fill_library opens an SQLite file itself
 * and runs every generated row through one SongInserter inside a single transaction.
 * fill_server_library goes through a store::Connection and packs up to 500 rows into each
 * multi-row insert. Both set song_n from first_code plus the row index, then hand the row to the
 * optional shape callback, such as numbered_song or varied_song. One LibrarySong is reused across
 * rows, so a column the shape leaves alone keeps its earlier value.
 */
#include "bench/support/bench_support.h"

#include <sys/resource.h>

#include <sqlite3.h>

#include "common/store/statement.h"
#include "common/store/store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace ktv::bench {

// Adds user and system time, seconds and microseconds separately: 1 s 700000 us plus 0 s 500000 us
// gives 1 + 1.2 = 2.2 s.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

namespace {

// Thirteen placeholders in column order; SongInserter binds by these positions, and
// fill_server_library reuses the text up to "VALUES".
constexpr const char* kInsertSql =
    "INSERT INTO song_lib (song_n, dest_d, d_path, s_name, s_star, ok_ch, ok_num, ok_bak, "
    "first_line, play_channel, star_2nd, s_lang, num_word) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = std::string(sql) + ": " + (err ? err : "sqlite error");
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

// An unset value becomes NULL, not empty text; SQLITE_TRANSIENT makes SQLite copy the bytes.
void bindText(sqlite3_stmt* st, int column, const LibrarySong::Text& value) {
  if (const std::string* text = value.get())
    sqlite3_bind_text(st, column, text->c_str(), int(text->size()), SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(st, column);
}

void bindInt(sqlite3_stmt* st, int column, const ColumnValue<int>& value) {
  if (const int* n = value.get()) sqlite3_bind_int(st, column, *n);
  else sqlite3_bind_null(st, column);
}

}  // namespace

// Prepared once and reused for every insert; the db handle is not owned and must outlive the
// inserter.
SongInserter::SongInserter(sqlite3* db) : db_(db) {
  if (sqlite3_prepare_v2(db_, kInsertSql, -1, &st_, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db_));
}

SongInserter::~SongInserter() { sqlite3_finalize(st_); }

void SongInserter::insert(const LibrarySong& s) {
  sqlite3_bind_int64(st_, 1, s.song_n);
  bindText(st_, 2, s.dest_d);
  bindText(st_, 3, s.d_path);
  bindText(st_, 4, s.s_name);
  bindText(st_, 5, s.s_star);
  bindText(st_, 6, s.ok_ch);
  bindText(st_, 7, s.ok_num);
  bindText(st_, 8, s.ok_bak);
  bindText(st_, 9, s.first_line);
  bindInt(st_, 10, s.play_channel);
  bindText(st_, 11, s.star_2nd);
  bindText(st_, 12, s.s_lang);
  bindInt(st_, 13, s.num_word);
  // Reset on failure as well, so the statement can run again; bindings stay, but each insert
  // rebinds all 13 columns.
  if (sqlite3_step(st_) != SQLITE_DONE) {
    const std::string msg = std::string("insert: ") + sqlite3_errmsg(db_);
    sqlite3_reset(st_);
    throw std::runtime_error(msg);
  }
  sqlite3_reset(st_);
}

// Song 100042 at index 5 gets 100042.mpg, 歌曲100042 and 歌星5; singers repeat every 3000 rows.
void numbered_song(int i, LibrarySong& song) {
  const std::string code = std::to_string(song.song_n);
  song.dest_d = "1";
  song.d_path = code + ".mpg";
  song.s_name = "歌曲" + code;
  song.s_star = "歌星" + std::to_string(i % 3000);
  song.ok_ch = "1";
  song.ok_num = "0";
  song.play_channel = 1;
  song.star_2nd = "";
}

// Index 5 picks category 1, language 2 and num_word 2 + 5 = 7.
void varied_song(int i, LibrarySong& song) {
  static const char* const kCategories[] = {"流行歌曲", "经典老歌", "影视金曲", "中国风"};
  static const char* const kLanguages[] = {"国语", "粤语", "闽南语"};
  numbered_song(i, song);
  song.ok_bak = kCategories[i % 4];
  song.first_line = "GQ" + std::to_string(song.song_n);
  song.s_lang = kLanguages[i % 3];
  song.num_word = 2 + i % 8;
}

void fill_library(const std::string& path, int songs, const LibraryOptions& options) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path);
  }
  try {
    // All inserts share one commit; on failure the handle is closed without COMMIT, so no rows are
    // kept.
    exec(db, "PRAGMA journal_mode=WAL; BEGIN");
    {
      // Scoped so the statement is finalized before COMMIT and close.
      SongInserter inserter(db);
      LibrarySong song;
      for (int i = 0; i < songs; ++i) {
        song.song_n = options.first_code + i;
        if (options.shape) options.shape(i, song);
        inserter.insert(song);
      }
    }
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
}

void fill_server_library(store::Connection& server, int songs, const LibraryOptions& options) {
  constexpr int kColumns = 13, kRowsPerInsert = 500;
  // strstr points at the V of VALUES; +6 ends head just after the word.
  const std::string head(kInsertSql, std::strstr(kInsertSql, "VALUES") + 6);
  auto statementFor = [&](int rows) {
    std::string sql = head;
    for (int r = 0; r < rows; ++r) {
      if (r) sql += ",";
      sql += " (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    }
    return std::make_unique<store::Statement>(server, sql, "song_lib");
  };
  auto text = [](store::Statement& st, int i, const LibrarySong::Text& v) {
    if (const std::string* t = v.get()) st.bind(i, *t);
    else st.bindNull(i);
  };
  auto whole = [](store::Statement& st, int i, const ColumnValue<int>& v) {
    if (const int* n = v.get()) st.bind(i, *n);
    else st.bindNull(i);
  };
  store::Transaction tx(server);
  std::unique_ptr<store::Statement> full = statementFor(kRowsPerInsert);
  LibrarySong song;
  // 1200 songs give two batches of 500 through the shared statement and a last one of 200 through
  // a statement built for 200 rows.
  for (int first = 0; first < songs; first += kRowsPerInsert) {
    const int rows = std::min(kRowsPerInsert, songs - first);
    std::unique_ptr<store::Statement> partial = rows == kRowsPerInsert ? nullptr : statementFor(rows);
    store::Statement& st = partial ? *partial : *full;
    for (int r = 0; r < rows; ++r) {
      const int i = first + r;
      song.song_n = options.first_code + i;
      if (options.shape) options.shape(i, song);
      // Row r's parameters start at r*13+1, so row 2's song_n is parameter 27.
      const int b = r * kColumns;
      st.bind(b + 1, song.song_n);
      text(st, b + 2, song.dest_d);
      text(st, b + 3, song.d_path);
      text(st, b + 4, song.s_name);
      text(st, b + 5, song.s_star);
      text(st, b + 6, song.ok_ch);
      text(st, b + 7, song.ok_num);
      text(st, b + 8, song.ok_bak);
      text(st, b + 9, song.first_line);
      whole(st, b + 10, song.play_channel);
      text(st, b + 11, song.star_2nd);
      text(st, b + 12, song.s_lang);
      whole(st, b + 13, song.num_word);
    }
    st.step();
    st.reset();
  }
  tx.commit();
}

// The last argument 0 keeps any value already set in the environment.
void offscreen_environment() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("KTV_SILENT_SINKS", "1", 0);
}

namespace {

// Returns the number after the first line starting with field, or -1 if none matches or the file
// can't be read.
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}

}  // namespace

long peak_rss_kb() { return status_kb("VmHWM:"); }

long rss_kb() { return status_kb("VmRSS:"); }

// For an even count this takes the upper middle: {1,2,3,4} gives 3; empty gives 0.
double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Index is p*(n-1) rounded half up and capped at the last: p 0.95 over 11 samples gives 9.5+0.5,
// index 10.
double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, std::size_t(p * double(samples.size() - 1) + 0.5))];
}

// A value equal to the goal counts as ok.
const char* verdict(double value, double goal) { return value <= goal ? "ok" : "OVER GOAL"; }

}  // namespace ktv::bench
