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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/store/store.h"
#include "stage/dm.h"
#include "stage/form1.h"

namespace fs = std::filesystem;

namespace {

// The bench answers no dialog and never powers anything off.
class QuietDialogs : public ktv::stage::StageDialogs {
 public:
  int shown = 0;
  bool askYesNo(QWidget*, const QString&, const QString&) override { ++shown; return false; }
  void showMessage(QWidget*, const QString&, const QString&) override { ++shown; }
  std::optional<QString> askPassword(QWidget*, const QString&, const QString&) override {
    ++shown;
    return std::nullopt;
  }
  std::optional<QString> openFile(QWidget*, const QString&, const QStringList&, int) override {
    ++shown;
    return std::nullopt;
  }
};

class NoPowerOff : public ktv::stage::PowerOff {
 public:
  void powerOff() override { throw std::runtime_error("the bench never powers off"); }
};

constexpr int kSongs = 200000;
constexpr int kFirstCode = 100000;
constexpr int kRequested = 200;  // songs with a file; the requests pick among them
constexpr double kGoalMs = 5.0;
constexpr double kGoalRatio = 10.0;

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "sqlite error";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

// Song i has code kFirstCode + i and the unique initials "QT" + its code.
std::string initialsOf(int i) { return "QT" + std::to_string(kFirstCode + i); }

void buildVenue(const std::string& start) {
  fs::create_directories(start + "sysdata");
  fs::create_directories(start + "output");
  fs::create_directories(start + "songs");
  const std::string lib = ktv::store::songLibPath(start);
  ktv::store::createSongLib(lib);
  sqlite3* db = nullptr;
  if (sqlite3_open(lib.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + lib);
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO song_lib (song_n, dest_d, d_path, s_name, s_star, ok_ch, ok_num, "
                     "ok_bak, first_line, play_channel, star_2nd, s_lang, num_word) "
                     "VALUES (?, '1', ?, ?, ?, '1', '0', '流行歌曲', ?, 1, '', '国语', 4)",
                     -1, &st, nullptr);
  for (int i = 0; i < kSongs; ++i) {
    const std::string code = std::to_string(kFirstCode + i);
    const std::string file = code + ".mpg";
    const std::string title = "歌曲" + code;
    const std::string singer = "歌星" + std::to_string(i % 3000);
    const std::string initials = initialsOf(i);
    sqlite3_bind_int(st, 1, kFirstCode + i);
    sqlite3_bind_text(st, 2, file.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, singer.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, initials.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  sqlite3_close(db);

  const std::string manager = ktv::store::managerPath(start);
  ktv::store::createManager(manager);
  auto con = ktv::store::Connection::open(manager);
  ktv::store::Dataset storage(con);
  storage.setQuery(ktv::store::queries::storageFolders());
  storage.open();
  storage.append();
  storage.setString("d_path", start + "songs/");
  storage.post();
  ktv::store::Dataset settings(con);
  settings.setQuery(ktv::store::queries::settings());
  settings.open();
  settings.append();
  settings.setBool("play_option", false);
  settings.post();

  // Files for songs spread over the whole library.
  for (int k = 0; k < kRequested; ++k) {
    const int i = k * (kSongs / kRequested);
    std::ofstream(start + "songs/" + std::to_string(kFirstCode + i) + ".mpg") << "x";
  }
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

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
              kGoalMs, ms <= kGoalMs ? "ok" : "OVER GOAL", ratio, kGoalRatio,
              ratio <= kGoalRatio ? "ok" : "OVER GOAL");
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("KTV_SILENT_SINKS", "1", 0);
  ::setenv("KTV_POWER_OFF", "refuse", 1);
  QApplication app(argc, argv);

  const fs::path base = fs::temp_directory_path() / ("bench_requests_" + std::to_string(::getpid()));
  const std::string start = base.string() + "/";
  struct Cleanup { fs::path p; ~Cleanup() { std::error_code ec; fs::remove_all(p, ec); } } cleanup{base};
  try {
    QElapsedTimer build;
    build.start();
    buildVenue(start);
    std::printf("venue of %d songs built in %.1f s\n", kSongs, build.elapsed() / 1000.0);

    std::mt19937 rng(42);
    const double bare = bareSelectMs(start, rng);

    QuietDialogs dialogs;
    NoPowerOff powerOff;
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
