// Request panels on a 200,000-song library, on Qt's offscreen platform:
//  - bare: one indexed select by song code straight through SQLite (prepared once, stepped to
//    the end), the floor any lookup stands on;
//  - code: Enter on the code panel until the queue row is posted (lookup, storage walk, file
//    check, queue row, flash, library query back on the whole library, caption);
//  - initials: Enter on typed initials (lookup and display), then Enter to queue the song shown;
//  - Enter to the moment the queue row reaches the file (an update hook on the venue database),
//    and the part of a request spent putting the library query back on the whole library.
// Prints the medians beside the goals.
#include <QApplication>
#include <QElapsedTimer>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "common/store/store.h"
#include "stage/dm.h"
#include "stage/form1.h"
#include "tests/support/stage_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace {

using ktv::bench::median;
using ktv::bench::verdict;

constexpr int kSongs = 200000;
constexpr int kFirstCode = 100000;
constexpr int kRequested = 200;  // songs with a file; the requests pick among them
constexpr double kGoalMs = 5.0;
constexpr double kGoalRatio = 10.0;

// Song i has code kFirstCode + i and the unique initials "QT" + its code.
std::string initialsOf(int i) { return "QT" + std::to_string(kFirstCode + i); }

void shapeSong(int i, ktv::bench::LibrarySong& s) {
  ktv::bench::numbered_song(i, s);
  s.ok_bak = "流行歌曲";
  s.first_line = initialsOf(i);
  s.s_lang = "国语";
  s.num_word = 4;
}

void buildVenue(const std::string& start) {
  ktv::test::VenueBuilder venue(start);
  ktv::bench::fill_library(venue.songLibPath(), kSongs,
                           {.first_code = kFirstCode, .shape = shapeSong});
  venue.addStorage(start + "songs/");
  venue.setSettings({.play_option = false});

  // Files for songs spread over the whole library.
  for (int k = 0; k < kRequested; ++k) {
    const int i = k * (kSongs / kRequested);
    venue.writeFile("songs/" + std::to_string(kFirstCode + i) + ".mpg", 1);
  }
  venue.close();
}

int requestedSong(std::mt19937& rng) {
  return std::uniform_int_distribution<int>(0, kRequested - 1)(rng) * (kSongs / kRequested);
}

// Notes the time of the first insert into song_queue after arm().
struct PostWatch {
  QElapsedTimer* clock = nullptr;
  double atMs = -1;
  void arm(QElapsedTimer* c) { clock = c; atMs = -1; }
  static void hook(void* self, int op, const char*, const char* table, sqlite3_int64) {
    auto* w = static_cast<PostWatch*>(self);
    if (op == SQLITE_INSERT && w->clock && w->atMs < 0 && std::string(table) == "song_queue")
      w->atMs = w->clock->nsecsElapsed() / 1e6;
  }
};

// The bare select: microseconds per lookup, median of runs of 1000 lookups.
double bareSelectMs(const std::string& start, std::mt19937& rng) {
  sqlite3* db = nullptr;
  const std::string lib = ktv::store::songLibPath(start);
  sqlite3_open_v2(lib.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM song_lib WHERE song_n = ?", -1, &st, nullptr);
  std::vector<double> runs;
  for (int r = 0; r < 15; ++r) {
    QElapsedTimer t;
    t.start();
    constexpr int kLookups = 1000;
    for (int n = 0; n < kLookups; ++n) {
      sqlite3_bind_int(st, 1, kFirstCode + requestedSong(rng));
      while (sqlite3_step(st) == SQLITE_ROW)
        (void)sqlite3_column_text(st, 3);
      sqlite3_reset(st);
    }
    runs.push_back(t.nsecsElapsed() / 1e6 / kLookups);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return median(runs);
}

void report(const char* what, double ms, double bare) {
  const double ratio = bare > 0 ? ms / bare : 0;
  std::printf("%-34s %9.3f ms   goal <= %.1f ms: %-9s  %8.1fx bare (goal <= %.0fx): %s\n", what, ms,
              kGoalMs, verdict(ms, kGoalMs), ratio, kGoalRatio,
              verdict(ratio, kGoalRatio));
}

}  // namespace

int main(int argc, char** argv) {
  ktv::bench::offscreen_environment();
  ::setenv("KTV_POWER_OFF", "refuse", 1);
  QApplication app(argc, argv);

  try {
    ktv::test::TempDir tmp;
    const std::string start = tmp.path();
    QElapsedTimer build;
    build.start();
    buildVenue(start);
    std::printf("venue of %d songs built in %.1f s\n", kSongs, build.elapsed() / 1000.0);

    std::mt19937 rng(42);
    const double bare = bareSelectMs(start, rng);

    ktv::test::ScriptedDialogs dialogs;
    ktv::test::RecordingPowerOff powerOff;
    powerOff.failWith = "the bench never powers off";
    ktv::stage::Tdm dm(start);
    ktv::stage::TForm1 form(dm, dialogs, powerOff, QSize(800, 600));
    for (QTimer* t : form.findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) t->stop();

    PostWatch watch;
    sqlite3_update_hook(dm.ADOCon_manager->handle(), &PostWatch::hook, &watch);

    constexpr int kWarmUp = 3, kRuns = 40;
    std::vector<double> code, initials, restore, codePosted, initialsPosted;
    int queued = 0;
    for (int r = 0; r < kWarmUp + kRuns; ++r) {
      const int i = requestedSong(rng);
      const int before = dm.song_queue->recordCount();
      form.number->setText(QString::number(kFirstCode + i));
      QElapsedTimer t;
      t.start();
      watch.arm(&t);
      form.play_number_ButtonKeyPress(QChar(13));
      const double c = t.nsecsElapsed() / 1e6;
      const double cPosted = watch.atMs;
      queued += dm.song_queue->recordCount() - before;

      form.letter_state = 1;
      form.letter->setText(QString::fromStdString(initialsOf(requestedSong(rng))).toLower());
      t.restart();
      watch.arm(&t);
      form.letter_buttonKeyPress(QChar(13));  // look up and show
      form.letter_buttonKeyPress(QChar(13));  // queue the song shown
      const double n = t.nsecsElapsed() / 1e6;
      const double nPosted = watch.atMs;
      watch.arm(nullptr);
      queued += dm.song_queue->recordCount() - before - 1;

      ktv::store::Dataset& lib = *dm.ADOQuery_song_lib;
      t.restart();
      lib.close();
      lib.setQuery(ktv::store::queries::allSongs());
      lib.open();
      lib.first();
      const double w = t.nsecsElapsed() / 1e6;

      // Keep the queue short, as a room's queue is.
      while (dm.song_queue->recordCount() > 20) {
        dm.song_queue->first();
        dm.song_queue->remove();
      }
      if (r >= kWarmUp) {
        code.push_back(c);
        initials.push_back(n);
        restore.push_back(w);
        codePosted.push_back(cPosted);
        initialsPosted.push_back(nPosted);
      }
    }
    if (queued != 2 * (kWarmUp + kRuns)) {
      std::fprintf(stderr, "bench_requests: %d of %d requests queued\n", queued,
                   2 * (kWarmUp + kRuns));
      return 1;
    }
    std::printf("medians of %d requests each on %d songs\n", kRuns, kSongs);
    std::printf("%-34s %9.4f ms\n", "bare indexed select (SQLite)", bare);
    report("code: Enter -> queue row posted", median(codePosted), bare);
    report("code: Enter -> handler done", median(code), bare);
    report("initials: 2x Enter -> row posted", median(initialsPosted), bare);
    report("initials: 2x Enter -> handler done", median(initials), bare);
    std::printf("%-34s %9.3f ms   (part of each request above)\n",
                "  library query back to all songs", median(restore));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_requests: %s\n", e.what());
    return 1;
  }
  return 0;
}
