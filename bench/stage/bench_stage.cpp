// Stage benchmarks on a 200,000-song library:
//  - start-up: data module, main window, show and first paint, in a fresh process each run, with
//    the process's peak resident memory (VmHWM) after the first paint;
//  - queue tick to first painted video frame, after a warm-up.
// Runs on Qt's offscreen platform with silent sinks; prints the figures beside their goals.
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "bench/support/wait_for.h"
#include "common/media/engine.h"
#include "common/mediagen/mediagen.h"
#include "common/store/store.h"
#include "stage/dm.h"
#include "stage/form1.h"
#include "tests/support/stage_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace fs = std::filesystem;

namespace {

using ktv::bench::median;
using ktv::bench::verdict;
using ktv::bench::waitFor;

constexpr int kSongs = 200000;
constexpr double kStartupGoalMs = 1000.0;
constexpr double kPeakRssGoalMb = 250.0;
constexpr double kTickGoalMs = 100.0;
const QSize kScreen(1024, 768);

void buildVenue(const std::string& start) {
  ktv::test::VenueBuilder venue(start);
  ktv::bench::fill_library(venue.songLibPath(), kSongs, {.shape = ktv::bench::varied_song});
  venue.addStorage(start + "songs/");
  venue.setSettings({.greeting = "欢迎光临 Vantor KTV",
                     .telephone = "0591-8888 6666",
                     .address = "幸福路 88 号",
                     .play_option = false,  // no random play while measuring
                     .vcd_path = start + "vcd/"});
  venue.close();
}

// The bench answers no dialog; a message goes to stderr as it is shown.
class BenchDialogs : public ktv::test::ScriptedDialogs {
 public:
  void showMessage(QWidget* parent, const QString& caption, const QString& text) override {
    std::fprintf(stderr, "bench_stage: message \"%s\": %s\n", caption.toUtf8().constData(),
                 text.toUtf8().constData());
    ScriptedDialogs::showMessage(parent, caption, text);
  }
};

// Notes the first paint of a widget.
class PaintWatch : public QObject {
 public:
  bool painted = false;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted = true;
    return QObject::eventFilter(o, e);
  }
};

// Child mode: one start-up in this fresh process. Prints "startup_ms <t> peak_rss_kb <k>".
int measureStartup(const std::string& start) {
  fs::current_path(start);
  BenchDialogs dialogs;
  ktv::test::RecordingPowerOff powerOff;
  powerOff.failWith = "PowerOff failed with code 1";
  QElapsedTimer t;
  t.start();
  ktv::stage::Tdm dm(start);
  ktv::stage::TForm1 form(dm, dialogs, powerOff, kScreen);
  PaintWatch watch;
  form.installEventFilter(&watch);
  form.show();
  if (!waitFor([&] { return watch.painted; }, 30000)) {
    std::fprintf(stderr, "bench_stage: the window was never painted\n");
    return 1;
  }
  const double ms = t.nsecsElapsed() / 1e6;
  std::printf("startup_ms %.1f peak_rss_kb %ld\n", ms, ktv::bench::peak_rss_kb());
  std::fflush(stdout);
  return 0;
}

int queueTickToFrame(const std::string& start) {
  fs::current_path(start);
  const std::string clip = start + "songs/clip.mpg";
  BenchDialogs dialogs;
  ktv::test::RecordingPowerOff powerOff;
  powerOff.failWith = "PowerOff failed with code 1";
  ktv::stage::Tdm dm(start);
  ktv::stage::TForm1 form(dm, dialogs, powerOff, kScreen);
  form.show();
  // The bench drives the queue itself.
  form.Timer_song_queue->stop();
  form.Timer_sj->stop();
  waitFor([] { return false; }, 300);

  std::vector<double> samples;
  constexpr int kWarmUp = 2, kRuns = 10;
  for (int i = 0; i < kWarmUp + kRuns; ++i) {
    form.FilterGraph1->clear();
    form.DSVideoWindowEx1->clearFrame();
    waitFor([] { return false; }, 150);  // let frames of the previous run drain

    ktv::store::Dataset& queue = *dm.song_queue;
    queue.append();
    queue.setString("number", "100000");
    queue.setString("song_name", "歌曲100000");
    queue.setString("song_path", clip);
    queue.post();

    bool painted = false;
    auto c = QObject::connect(form.DSVideoWindowEx1, &ktv::media::VideoWindow::framePainted,
                              [&] { painted = true; });
    QElapsedTimer t;
    t.start();
    form.Timer_song_queueTimer();
    const bool ok = waitFor([&] { return painted; }, 10000);
    const double ms = t.nsecsElapsed() / 1e6;
    QObject::disconnect(c);
    if (!ok) {
      std::fprintf(stderr, "bench_stage: no frame painted within 10 s (run %d)\n", i + 1);
      return 1;
    }
    if (i >= kWarmUp) samples.push_back(ms);
  }
  form.FilterGraph1->clear();
  const double med = median(samples);
  const double worst = *std::max_element(samples.begin(), samples.end());
  const double best = *std::min_element(samples.begin(), samples.end());
  std::printf("queue tick to first painted frame (%d runs after %d warm-up): median %.1f ms, "
              "best %.1f ms, worst %.1f ms   goal <= %.0f ms   %s\n",
              kRuns, kWarmUp, med, best, worst, kTickGoalMs, verdict(med, kTickGoalMs));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ktv::bench::offscreen_environment();
  QApplication app(argc, argv);
  ktv::media::Engine::setSilentSinks(true);

  if (argc == 3 && std::string(argv[1]) == "--startup") return measureStartup(argv[2]);

  int status = 0;
  try {
    // A venue of the bench's own under the temporary folder, removed at the end.
    ktv::test::TempDir tmp;
    const std::string start = tmp.path();
    fs::create_directories(start + "songs");
    QElapsedTimer t;
    t.start();
    buildVenue(start);
    std::printf("library of %d songs built in %.0f ms\n", kSongs, t.nsecsElapsed() / 1e6);
    ktv::mediagen::makePicture(start + "backbig.jpg", 1024, 768, "Vantor KTV");
    ktv::mediagen::ClipOptions clip;
    clip.seconds = 4.0;
    clip.title = "歌曲100000";
    ktv::mediagen::makeClip(start + "songs/clip.mpg", ktv::mediagen::Kind::Mpg, clip);

    // Start-up, each run in a fresh process: the first run meets cold caches of this process
    // image, the later ones show the steady figure.
    std::vector<double> startups;
    std::vector<double> rss;
    for (int run = 0; run < 4; ++run) {
      QProcess child;
      child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      child.start(QCoreApplication::applicationFilePath(),
                  {"--startup", QString::fromStdString(start)});
      if (!child.waitForFinished(120000) || child.exitCode() != 0) {
        std::fprintf(stderr, "bench_stage: start-up run %d failed\n", run + 1);
        status = 1;
        break;
      }
      double ms = 0;
      long kb = 0;
      if (std::sscanf(child.readAllStandardOutput().constData(), "startup_ms %lf peak_rss_kb %ld",
                      &ms, &kb) != 2) {
        std::fprintf(stderr, "bench_stage: start-up run %d printed no figures\n", run + 1);
        status = 1;
        break;
      }
      startups.push_back(ms);
      rss.push_back(kb / 1024.0);
    }
    if (!startups.empty()) {
      const double first = startups.front();
      const double steady = median({startups.begin() + (startups.size() > 1 ? 1 : 0),
                                    startups.end()});
      const double peak = *std::max_element(rss.begin(), rss.end());
      std::printf("stage start-up to first painted window, %d songs (Tdm + TForm1 + show + paint): "
                  "first run %.1f ms, steady %.1f ms   goal <= %.0f ms   %s\n",
                  kSongs, first, steady, kStartupGoalMs, verdict(first, kStartupGoalMs));
      std::printf("stage peak resident memory after start-up (VmHWM): %.1f MB   goal <= %.0f MB   "
                  "%s\n",
                  peak, kPeakRssGoalMb, verdict(peak, kPeakRssGoalMb));
    }
    if (status == 0) status = queueTickToFrame(start);
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);  // out of the venue before it goes
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_stage: %s\n", e.what());
    status = 1;
  }
  return status;
}
