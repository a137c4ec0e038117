// Store benchmark: prints each figure with its goal beside it.
//
//   bench_store [songs]     (default 200000)
//
// Builds a song library under the system's temporary folder with one raw bulk insert, measures
// the store on it and deletes it again.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "common/store/store.h"
#include "common/text/text.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Titles of 2 to 8 characters drawn from common GB2312 characters, some with ASCII mixed in.
std::vector<std::string> makeTitles(int n) {
  std::mt19937 rng(12345);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string gbk;
    if (i % 10 == 0) gbk += "Love ";
    const int chars = 2 + static_cast<int>(rng() % 7);
    for (int c = 0; c < chars; ++c) {
      gbk.push_back(static_cast<char>(0xB0 + rng() % 0x28));  // level-1 lead bytes B0..D7
      gbk.push_back(static_cast<char>(0xA1 + rng() % 0x5E));
    }
    out.push_back(ktv::text::fromGbk(gbk));
  }
  return out;
}

// Song `code` of the generated library: its title, initials and word count, the rest drawn from
// the code.
void shapeSong(ktv::bench::LibrarySong& s, std::int64_t code, const std::string& title,
               const std::string& initials, int words) {
  static const char* singers[] = {"刘德华", "张学友", "王菲", "周杰伦", "Beyond", "邓丽君"};
  static const char* langs[] = {"国语", "粤语", "英语"};
  static const char* cats[] = {"大众歌曲", "情歌", "老歌", "摇滚"};
  s.song_n = code;
  s.dest_d = code % 2 ? "1" : "2";
  s.d_path = "song" + std::to_string(code) + ".mpg";
  s.s_name = title;
  s.s_star = singers[code % 6];
  s.ok_ch = "1";
  s.ok_num = "0";
  s.ok_bak = cats[code % 4];
  s.first_line = initials;
  s.play_channel = 1;
  s.star_2nd = "";
  s.s_lang = langs[code % 3];
  s.num_word = words;
}

void line(const char* what, double value, const char* unit, const char* goal, bool met) {
  std::printf("  %-52s %12.3f %-8s goal %-12s %s\n", what, value, unit, goal, met ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const int songs = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 200000;
  bool allMet = true;
  int status = 0;

  try {
    const ktv::test::TempDir dir;  // removed with the library when the run ends
    const std::string lib = dir.file("song_hm.db");
    ktv::store::createSongLib(lib);
    const auto titles = makeTitles(songs);
    std::vector<std::string> initials(titles.size());

    // Initials of every title (the librarian's import and the initials tool do this per song).
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < titles.size(); ++i) initials[i] = ktv::text::first_line_of(titles[i]);
    const double initialsNs = msSince(t0) * 1e6 / static_cast<double>(titles.size());

    // The library, with one raw bulk insert.
    t0 = Clock::now();
    ktv::bench::fill_library(lib, songs, {.shape = [&](int i, ktv::bench::LibrarySong& s) {
      const std::string& title = titles[static_cast<std::size_t>(i)];
      shapeSong(s, s.song_n, title, initials[static_cast<std::size_t>(i)],
                ktv::text::num_word(title));
    }});
    const double buildMs = msSince(t0);

    std::printf("store benchmark on %d songs (%s)\n", songs, lib.c_str());
    std::printf("  %-52s %12.3f %-8s\n", "library built (raw bulk insert, one transaction)", buildMs, "ms");

    auto conn = ktv::store::Connection::open(lib);

    // Whole library as a dataset.
    std::vector<double> opens;
    int count = 0;
    for (int r = 0; r < 5; ++r) {
      ktv::store::Dataset ds(conn);
      ds.setQuery(ktv::store::queries::allSongs());
      t0 = Clock::now();
      ds.open();
      opens.push_back(msSince(t0));
      count = ds.recordCount();
    }
    const double openMs = ktv::bench::median(opens);
    line("open \"select * from song_lib\" (median of 5)", openMs, "ms", "<= 300 ms", openMs <= 300);
    if (count != songs) std::printf("  (unexpected record count %d)\n", count);

    // Lookups as the stage does them: close, replace the query, open.
    std::mt19937 rng(7);
    const int lookups = 2000;
    ktv::store::Dataset ds(conn);
    t0 = Clock::now();
    int found = 0;
    for (int i = 0; i < lookups; ++i) {
      ds.setQuery(ktv::store::queries::songByCode(100000 + static_cast<int>(rng() % static_cast<unsigned>(songs))));
      ds.open();
      found += ds.recordCount();
    }
    const double codeMs = msSince(t0) / lookups;
    line("lookup by song_n (open included, mean)", codeMs, "ms", "<= 1 ms", codeMs <= 1);

    t0 = Clock::now();
    for (int i = 0; i < lookups; ++i) {
      ds.setQuery(ktv::store::queries::songByInitials(initials[rng() % initials.size()]));
      ds.open();
      found += ds.recordCount();
    }
    const double initMs = msSince(t0) / lookups;
    line("lookup by first_line (open included, mean)", initMs, "ms", "<= 1 ms", initMs <= 1);
    if (found < 2 * lookups) std::printf("  (lookups found only %d rows)\n", found);

    // Appends, one commit per row: through a dataset, and a raw prepared insert beside it. The
    // titles repeat when the library is smaller than the appends.
    const int appends = 20000;
    auto titleOf = [&](int i) -> const std::string& {
      return titles[std::size_t(i) % titles.size()];
    };
    auto initialsOf = [&](int i) -> const std::string& {
      return initials[std::size_t(i) % initials.size()];
    };
    ds.setQuery(ktv::store::queries::songByCode(-1));
    ds.open();
    t0 = Clock::now();
    for (int i = 0; i < appends; ++i) {
      const std::string& title = titleOf(i);
      ds.append();
      ds.setInt("song_n", 900000 + i);
      ds.setString("dest_d", "1");
      ds.setString("d_path", "new" + std::to_string(i) + ".mpg");
      ds.setString("s_name", title);
      ds.setString("s_star", "刘德华");
      ds.setString("ok_ch", "1");
      ds.setString("ok_num", "0");
      ds.setString("ok_bak", "大众歌曲");
      ds.setString("first_line", initialsOf(i));
      ds.setInt("play_channel", 1);
      ds.setString("star_2nd", "");
      ds.setString("s_lang", "国语");
      ds.setInt("num_word", 3);
      ds.post();
    }
    const double dsRate = appends / (msSince(t0) / 1000.0);
    line("appends through Dataset, one commit per row", dsRate, "rows/s", ">= 30000", dsRate >= 30000);

    ktv::bench::SongInserter raw(conn->handle());
    ktv::bench::LibrarySong song;
    t0 = Clock::now();
    for (int i = 0; i < appends; ++i) {
      shapeSong(song, 800000 + i, titleOf(i), initialsOf(i), 3);
      raw.insert(song);
    }
    const double rawRate = appends / (msSince(t0) / 1000.0);
    line("raw prepared insert, one commit per row (same disk)", rawRate, "rows/s", "(reference)", true);

    line("first_line_of per title", initialsNs, "ns", "(reference)", true);

    allMet = openMs <= 300 && codeMs <= 1 && initMs <= 1 && dsRate >= 30000;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_store: %s\n", e.what());
    status = 1;
  }

  if (status == 0) std::printf("  %s\n", allMet ? "all goals met" : "some goals missed");
  return status;
}
