// A venue on a PostgreSQL server beside the same venue on files, 200,000 songs each, in one run:
//  - librarian: start to a filled, painted grid (打开歌曲库), each search mode to a painted grid,
//    peak resident memory;
//  - stage: start-up to the first painted window, a request by code (Enter until the queue row is
//    posted), and on the server the time from another program's queue commit to the stage's
//    re-read of its queue (p99), peak resident memory.
// Each program runs in a fresh process of its own (this program again, with --librarian or
// --stage), so each peak memory is its own. The server is a throwaway cluster made for the run
// (tests/support/pg-cluster: a Unix socket in a temporary folder, removed at the end); when none
// can be made the benchmark says so and fails.
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/server/throwaway_cluster.h"
#include "bench/support/bench_support.h"
#include "bench/support/wait_for.h"
#include "common/media/engine.h"
#include "common/mediagen/mediagen.h"
#include "common/store/server_schema.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "librarian/dm.h"
#include "librarian/song_manager.h"
#include "stage/dm.h"
#include "stage/form1.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/stage_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace fs = std::filesystem;

namespace {

using ktv::bench::waitFor;

constexpr int kSongs = 200000;
constexpr int kFirstCode = 100000;
constexpr int kRequested = 50;  // songs whose files exist, requested by code
constexpr const char* kDatabase = "ktv_bench";

// Prints one "key value" line and flushes it at once. runChild in the parent reads these pairs
// back with >>, so a key must hold no spaces and the value is read as a double.
void put(const std::string& key, double value) {
  std::printf("%s %.3f\n", key.c_str(), value);
  std::fflush(stdout);
}

// Spaces the requested songs evenly through the library, kSongs / kRequested = 4000 apart: k = 0
// gives index 0, and k = 49 gives 196000, code 296000. shapeSong marks the same indices playable,
// and main writes a file for each of them.
int requestedIndex(int k) { return k * (kSongs / kRequested); }

// ---- Child: the librarian ------------------------------------------------------------------------

void paint(ktv::librarian::TSongManager& w) {
  // Pending events go first so the grid's model changes reach the view. Only then is the repaint
  // forced, so each figure includes the painting.
  QApplication::processEvents();
  w.DBGrid1->viewport()->repaint();
}

// Runs in a child process started with --librarian. The open figure counts from before the data
// module is built to a painted grid. A grid that does not hold exactly kSongs rows fails the run
// and prints the dialogs' messages.
int librarianFigures(const std::string& start) {
  ktv::test::ScriptedDialogs dialogs;
  QElapsedTimer t;
  t.start();
  ktv::librarian::Tdm dm(start);
  ktv::librarian::TSongManager w(dm, dialogs);
  w.resize(1024, 768);
  w.show();
  w.ToolButton_openClick();
  paint(w);
  put("librarian_open_ms", t.nsecsElapsed() / 1e6);
  if (w.DBGrid1->model()->rowCount() != kSongs) {
    std::fprintf(stderr, "bench_server: the librarian's grid shows %d rows (%s)\n",
                 w.DBGrid1->model()->rowCount(),
                 dialogs.messages().join(" | ").toUtf8().constData());
    return 1;
  }
  for (const ktv::bench::LibrarianSearch& s : ktv::bench::kLibrarianSearches) {
    w.ComboBox_class->setCurrentIndex(s.mode);
    w.edit_contest->setEditText(QString::fromUtf8(s.text));
    // The timer restarts for each search, so each figure covers only that search and its repaint.
    t.restart();
    w.searchClick();
    paint(w);
    put("search_" + std::to_string(s.mode) + "_ms", t.nsecsElapsed() / 1e6);
  }
  // Peak resident size in KB divided by 1024 gives MB. It is read after all searches, so it covers
  // the whole librarian run.
  put("librarian_peak_mb", ktv::bench::peak_rss_kb() / 1024.0);
  w.close();
  return 0;
}

// ---- Child: the stage ----------------------------------------------------------------------------

struct PaintWatch : QObject {
  // Set by the first paint event of the watched object. The event is still passed on, so the
  // window paints as usual.
  bool painted = false;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted = true;
    return QObject::eventFilter(o, e);
  }
};

// Nearest rank: 200 samples give ceil(198) - 1 = index 197, and one sample gives index 0. The
// empty case returns before the subtraction, which would wrap below zero.
double percentile99(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto i = static_cast<std::size_t>(std::ceil(0.99 * double(samples.size()))) - 1;
  return samples[std::min(i, samples.size() - 1)];
}

int stageFigures(const std::string& start) {
  fs::current_path(start);
  ktv::test::ScriptedDialogs dialogs;
  ktv::test::RecordingPowerOff powerOff;
  // A power-off the stage asks for fails with this message.
  powerOff.failWith = "the bench never powers off";
  QElapsedTimer t;
  t.start();
  ktv::stage::Tdm dm(start);
  ktv::stage::TForm1 form(dm, dialogs, powerOff, QSize(800, 600));
  PaintWatch watch;
  form.installEventFilter(&watch);
  form.show();
  // Start-up is timed to the first paint event, waiting at most 30000 ms.
  if (!waitFor([&] { return watch.painted; }, 30000)) {
    std::fprintf(stderr, "bench_server: the stage window was never painted\n");
    return 1;
  }
  put("stage_startup_ms", t.nsecsElapsed() / 1e6);
  // Any dialog message during start-up counts as a failed start, and the first one is printed.
  if (!dialogs.messages().isEmpty()) {
    std::fprintf(stderr, "bench_server: stage: %s\n", dialogs.messages().front().toUtf8().constData());
    return 1;
  }
  // The handlers are driven here; only the server's notifications act by themselves.
  for (QTimer* timer : form.findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) timer->stop();

  // Requests by code: Enter until the queue row is posted (the handler posts it before it returns).
  std::mt19937 rng(42);
  std::vector<double> code;
  // Three warm-up requests are discarded, and the median is taken over the 40 measured ones.
  constexpr int kWarmUp = 3, kRuns = 40;
  for (int r = 0; r < kWarmUp + kRuns; ++r) {
    // A seeded generator (42) picks one of the 50 requested songs, the same sequence on every run.
    // Code kFirstCode + i is the one whose .mpg file main wrote.
    const int i = requestedIndex(std::uniform_int_distribution<int>(0, kRequested - 1)(rng));
    const int before = dm.song_queue->recordCount();
    form.number->setText(QString::number(kFirstCode + i));
    t.restart();
    // QChar(13) is the Enter key. The handler posts the queue row before it returns, so the timer
    // covers the whole request.
    form.play_number_ButtonKeyPress(QChar(13));
    const double ms = t.nsecsElapsed() / 1e6;
    if (dm.song_queue->recordCount() != before + 1) {
      std::fprintf(stderr, "bench_server: a request by code was not queued\n");
      return 1;
    }
    if (r >= kWarmUp) code.push_back(ms);
    // Trims the queue to 10 rows from its front, so it does not grow over the 43 requests.
    while (dm.song_queue->recordCount() > 10) {
      dm.song_queue->first();
      dm.song_queue->remove();
    }
  }
  put("code_enter_ms", ktv::bench::median(code));

  // Another program appends a row to the room's queue and deletes it again: from its commit to the
  // stage's queue read anew.
  if (form.change_watcher) {
    // Runs only when the stage has a change watcher. Otherwise no notify_p99_ms line is printed,
    // and main shows "(1 s check)" in the files column. A second connection as the venue's manager
    // stands for another program.
    auto other = ktv::store::openManager(start);
    ktv::store::Dataset q(other);
    q.setQuery(ktv::store::queries::requestQueue());
    std::vector<double> reread;
    int missed = 0;
    for (int r = 0; r < 200; ++r) {
      // Even runs append and odd runs delete, 100 of each over 200 runs, so the queue ends at its
      // starting size.
      const bool append = r % 2 == 0;
      // Reopening gives the current count, including the stage's own rows, from which the count
      // the stage should show after its re-read is derived.
      q.close();
      q.open();
      const int expected = append ? q.recordCount() + 1 : q.recordCount() - 1;
      if (append) {
        q.append();
        q.setString("number", "1");
        q.setString("song_name", "另一个程序");
        q.setString("song_path", "/nowhere.mpg");
        q.post();
      } else {
        q.last();
        q.remove();
      }
      // The timer starts once post() or remove() has returned, that is after the commit.
      t.restart();
      // A change not seen within 5000 ms counts as missed, yet its time of about 5 s still goes
      // into the samples and raises the p99.
      if (!waitFor([&] { return dm.song_queue->recordCount() == expected; }, 5000)) ++missed;
      reread.push_back(t.nsecsElapsed() / 1e6);
    }
    put("notify_p99_ms", percentile99(reread));
    if (missed) std::fprintf(stderr, "bench_server: %d changes were not read within 5 s\n", missed);
  }
  put("stage_peak_mb", ktv::bench::peak_rss_kb() / 1024.0);
  form.close();
  return 0;
}

// ---- The run -------------------------------------------------------------------------------------

void shapeSong(int i, ktv::bench::LibrarySong& s) {
  ktv::bench::varied_song(i, s);
  // ok_num cycles "0", "1", "2" with i % 3.
  s.ok_num = std::to_string(i % 3);
  // The requested songs are playable; random play would pass over the others.
  if (i % (kSongs / kRequested) == 0) s.ok_num = "0";
}

// The storage folder of the songs and the welcome pictures.
void finishVenue(const std::string& folder, ktv::store::Connection& manager, const std::string& songs) {
  // The shared_ptr gets a deleter that does nothing, so the Dataset uses the caller's connection
  // without owning it. The connection must outlive storage.
  ktv::store::Dataset storage(std::shared_ptr<ktv::store::Connection>(&manager, [](auto*) {}));
  storage.setQuery(ktv::store::queries::storageFolders());
  storage.open();
  // A single storage folder row, pointing at the folder that holds the requested songs' files.
  storage.append();
  storage.setString("d_path", songs);
  storage.post();
  storage.close();
  fs::create_directories(folder + "output");
  for (const char* name : {"backsmal.jpg", "back.jpg", "backbig.jpg"})
    ktv::mediagen::makePicture(folder + name, 80, 60, "KTV");
}

// Starts this same program with the mode and the venue folder, passing the child's stderr through
// and allowing it 600000 ms. On failure ok is cleared, but whatever figures the child printed are
// still parsed. Parsing stops at the first line that is not a key and a number.
std::map<std::string, double> runChild(const char* mode, const std::string& venue, bool& ok) {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(mode), QString::fromStdString(venue)});
  std::map<std::string, double> out;
  if (!child.waitForFinished(600000) || child.exitStatus() != QProcess::NormalExit ||
      child.exitCode() != 0) {
    std::fprintf(stderr, "bench_server: %s on %s failed\n", mode, venue.c_str());
    ok = false;
  }
  std::istringstream lines(child.readAllStandardOutput().toStdString());
  std::string key;
  double value = 0;
  while (lines >> key >> value) out[key] = value;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The mode check comes before the cluster is made, so child processes never make a cluster or a
  // venue of their own.
  ktv::bench::offscreen_environment();
  ::setenv("KTV_POWER_OFF", "refuse", 1);
  QApplication app(argc, argv);
  ktv::media::Engine::initialize();
  try {
    if (argc == 3 && std::string(argv[1]) == "--librarian") return librarianFigures(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--stage") return stageFigures(argv[2]);

    ktv::bench::ThrowawayCluster cluster;
    ktv::test::TempDir tmp;
    const std::string songs = tmp.path() + "songs/";
    fs::create_directories(songs);
    // Only the kRequested songs get a file, each named after its code with one byte of content.
    for (int k = 0; k < kRequested; ++k)
      std::ofstream(songs + std::to_string(kFirstCode + requestedIndex(k)) + ".mpg") << "x";
    const ktv::bench::LibraryOptions shape{.first_code = kFirstCode, .shape = shapeSong};

    QElapsedTimer build;
    build.start();
    const std::string fileVenue = tmp.path() + "files/";
    {
      // The builder is scoped so that it is gone before finishVenue opens the venue's manager
      // store.
      ktv::test::VenueBuilder venue(fileVenue);
      ktv::bench::fill_library(venue.songLibPath(), kSongs, shape);
    }
    // The connection that open() returns lives until the end of this full expression. That covers
    // finishVenue's non-owning use of it.
    finishVenue(fileVenue, *ktv::store::Connection::open(ktv::store::managerPath(fileVenue)), songs);
    const double fileBuild = build.elapsed() / 1000.0;

    build.restart();
    const std::string serverVenue = tmp.path() + "server/";
    {
      // This connection goes to the cluster's default database, made only to create kDatabase, and
      // it closes at the end of the scope.
      auto maintenance = ktv::store::Connection::openServer({cluster.conninfo(), 0, "ktv bench"}, false);
      ktv::store::createServerDatabase(*maintenance, kDatabase);
    }
    const std::string server = cluster.conninfo() + " dbname=" + kDatabase;
    {
      auto c = ktv::store::Connection::openServer({server, 0, "ktv bench"}, false);
      ktv::store::createServerSchema(*c, false);
      // Room 1's schema matches the room written into the venue's server configuration below.
      ktv::store::createRoomSchema(*c, 1, "包房 1");
      ktv::bench::fill_server_library(*c, kSongs, shape);
    }
    fs::create_directories(serverVenue + "sysdata");
    ktv::store::writeServerConf(serverVenue, {server, 1, "包房 1"});
    finishVenue(serverVenue, *ktv::store::openManager(serverVenue), songs);
    const double serverBuild = build.elapsed() / 1000.0;
    std::printf("server benchmark: %d songs; venue on files built in %.1f s, on the server in %.1f s\n",
                kSongs, fileBuild, serverBuild);

    bool ok = true;
    std::map<std::string, double> file, srv;
    // Both venues run the librarian first, then the stage. The keys differ by mode, so merge never
    // drops a figure within a venue's map.
    for (const char* mode : {"--librarian", "--stage"}) {
      file.merge(runChild(mode, fileVenue, ok));
      srv.merge(runChild(mode, serverVenue, ok));
    }

    struct Row {
      std::string key, what, unit;
      double goal;
    };
    std::vector<Row> rows{{"librarian_open_ms", "librarian: open to a painted grid", "ms", 1000}};
    for (const ktv::bench::LibrarianSearch& s : ktv::bench::kLibrarianSearches)
      rows.push_back({"search_" + std::to_string(s.mode) + "_ms", std::string("librarian: ") + s.name,
                      "ms", 300});
    rows.push_back({"librarian_peak_mb", "librarian: peak memory", "MB", 300});
    rows.push_back({"stage_startup_ms", "stage: start-up to a painted window", "ms", 1500});
    rows.push_back({"code_enter_ms", "stage: request by code, Enter -> queue row", "ms", 5});
    rows.push_back({"notify_p99_ms", "stage: queue commit -> queue re-read, p99", "ms", 100});
    rows.push_back({"stage_peak_mb", "stage: peak memory", "MB", 300});

    std::printf("  %12s %12s   %-11s %-9s\n", "files", "server", "goal", "server");
    for (const Row& r : rows) {
      auto f = file.find(r.key);
      auto s = srv.find(r.key);
      // The files column shows "-" when it has no figure, and the server column shows "missing".
      char fileText[32] = "-", serverText[32] = "missing";
      if (f != file.end()) std::snprintf(fileText, sizeof fileText, "%.1f %s", f->second, r.unit.c_str());
      if (r.key == "notify_p99_ms" && f == file.end())
        std::snprintf(fileText, sizeof fileText, "(1 s check)");
      if (s != srv.end()) std::snprintf(serverText, sizeof serverText, "%.1f %s", s->second, r.unit.c_str());
      char goal[24];
      std::snprintf(goal, sizeof goal, "<= %.0f %s", r.goal, r.unit.c_str());
      // Only the server's figure is judged against the goal, and a missing one fails it. The files
      // figure stands beside it for comparison.
      const bool met = s != srv.end() && s->second <= r.goal;
      ok = ok && met;
      // The label last: its Chinese text would upset the columns.
      std::printf("  %12s %12s   %-11s %-9s %s\n", fileText, serverText, goal,
                  s == srv.end() ? "MISSING" : met ? "ok" : "OVER GOAL", r.what.c_str());
    }
    std::printf("  %s\n", ok ? "all goals met" : "some goals missed");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_server: %s\n", e.what());
    return 1;
  }
}
