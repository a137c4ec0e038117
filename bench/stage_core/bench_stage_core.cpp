// The stage window's own work on the GUI thread, on a 200,000-song library:
//  - random play walking the whole library (every file missing: the worst case, a
//    file-existence check per song): the longest the GUI thread is held, and the whole walk;
//  - a key typed through the window's key preview (digits and Backspace);
//  - the queue panel: refreshing a 500-entry grid, and moving an entry to the front of a
//    100-entry queue (one delete and one append written through per entry).
// Runs on Qt's offscreen platform with silent sinks; prints the figures beside their goals.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "common/media/engine.h"
#include "stage/dm.h"
#include "stage/form1.h"
#include "tests/support/stage_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace {

using ktv::bench::median;
using ktv::bench::verdict;

constexpr int kSongs = 200000;
constexpr double kBlockGoalMs = 20.0;   // the longest the walk holds the GUI thread at a time
constexpr double kKeyGoalUs = 1000.0;
constexpr double kGridGoalMs = 50.0;

// Songs whose files are all missing; the other columns stay NULL.
void shapeSong(int, ktv::bench::LibrarySong& s) {
  const std::string code = std::to_string(s.song_n);
  s.dest_d = "1";
  s.d_path = "missing/" + code + ".mpg";
  s.s_name = "歌曲" + code;
  s.ok_num = "0";
  s.first_line = "GQ";
  s.num_word = 4;
}

void addQueueRows(ktv::store::Dataset& q, int n) {
  for (int i = 0; i < n; ++i) {
    q.append();
    q.setString("number", std::to_string(1000 + i));
    q.setString("song_name", "排队歌曲" + std::to_string(i));
    q.setString("song_path", "/nowhere/" + std::to_string(i) + ".mpg");
    q.post();
  }
}

int run() {
  ktv::test::TempDir tmp;
  ktv::test::VenueBuilder venue(tmp.path() + "venue/");
  venue.addStorage(venue.folder() + "songs/");
  venue.writeFile("songs/present.avi");
  venue.setSettings({.greeting = "欢迎", .play_option = true});
  for (const char* name : {"back.jpg", "backbig.jpg", "backsmal.jpg"}) {
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkBlue);
    image.save(QString::fromStdString(venue.folder() + name), "JPG");
  }
  venue.close();
  QElapsedTimer t;
  t.start();
  ktv::bench::fill_library(venue.songLibPath(), kSongs, {.shape = shapeSong});
  std::printf("library of %d songs built in %.0f ms\n", kSongs, t.nsecsElapsed() / 1e6);

  ktv::test::ScriptedDialogs dialogs;
  ktv::test::RecordingPowerOff powerOff;
  ktv::stage::Tdm dm(venue.folder());
  ktv::stage::TForm1 form(dm, dialogs, powerOff, QSize(800, 600));
  for (QTimer* timer : form.findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) timer->stop();
  form.show();

  // Random play: a draw at the first song walks all 200,000 missing files. The walk goes on in
  // slices between other events; the figure is the longest time the GUI thread was held (the
  // tick itself, or one turn of the event loop while the walk goes on), and the whole walk.
  std::vector<double> longest, wholeWalks;
  form.random_draw = [](int) { return 0; };
  // Random play is armed after 15 idle seconds; its library is read in the background from then
  // on, and its first tick comes 8 s later.
  for (int i = 0; i < 15; ++i) form.Timer_song_queueTimer();
  while (!dm.random_lib_ready()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  t.restart();
  form.Timer_sjTimer();
  const double firstTick = t.nsecsElapsed() / 1e6;
  while (form.random_walk_running()) QCoreApplication::processEvents();
  for (int i = 0; i < 3; ++i) {
    QElapsedTimer whole;
    whole.start();
    t.restart();
    form.Timer_sjTimer();
    double worst = t.nsecsElapsed() / 1e6;
    while (form.random_walk_running()) {
      t.restart();
      QCoreApplication::processEvents();
      worst = std::max(worst, t.nsecsElapsed() / 1e6);
    }
    longest.push_back(worst);
    wholeWalks.push_back(whole.nsecsElapsed() / 1e6);
  }
  form.random_slice_ms = 1 << 30;  // for comparison: the same walk in one go
  t.restart();
  form.Timer_sjTimer();
  const double oneGo = t.nsecsElapsed() / 1e6;
  const double block = median(longest);
  const double walk = median(wholeWalks);
  std::printf("random-play tick over %d songs with missing files: GUI thread held at most "
              "%.1f ms at a time   goal <= %.0f ms   %s\n",
              kSongs, block, kBlockGoalMs, verdict(block, kBlockGoalMs));
  std::printf("  (the whole walk in slices between other events: %.1f ms, %.2f us per song; "
              "in one go it would hold the GUI thread %.1f ms; the first tick %.1f ms)\n",
              walk, walk * 1000.0 / kSongs, oneGo, firstTick);

  // Keys through the key preview: digits and Backspace on the window.
  constexpr int kKeys = 2000;
  t.restart();
  for (int i = 0; i < kKeys / 2; ++i) {
    QTest::keyClick(&form, Qt::Key_7);
    QTest::keyClick(&form, Qt::Key_Backspace);
  }
  const double perKey = t.nsecsElapsed() / 1e3 / kKeys;
  QTest::keyClick(&form, Qt::Key_7);
  if (form.number->text() != QStringLiteral("7")) {
    std::fprintf(stderr, "bench_stage_core: typed keys did not reach the code text\n");
    return 1;
  }
  std::printf("key through the key preview (press and release, %d keys): %.1f us per key   "
              "goal <= %.0f us   %s\n",
              kKeys, perKey, kKeyGoalUs, verdict(perKey, kKeyGoalUs));

  // The queue panel.
  addQueueRows(*dm.song_queue, 500);
  std::vector<double> refreshes;
  for (int i = 0; i < 10; ++i) {
    t.restart();
    form.refreshQueueGrid();
    refreshes.push_back(t.nsecsElapsed() / 1e6);
  }
  const double refresh = median(refreshes);
  std::printf("queue grid refresh, 500 entries: median %.2f ms   goal <= %.0f ms   %s\n", refresh,
              kGridGoalMs, verdict(refresh, kGridGoalMs));
  {
    ktv::store::Dataset& q = *dm.song_queue;
    while (!q.isEmpty()) q.remove();
    addQueueRows(q, 100);
    q.last();
    t.restart();
    form.N24Click();
    std::printf("move the last of 100 entries to the front (100 deletes + 100 appends written "
                "through): %.1f ms\n",
                t.nsecsElapsed() / 1e6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ktv::bench::offscreen_environment();
  QApplication app(argc, argv);
  ktv::media::Engine::initialize();
  ktv::media::Engine::setSilentSinks(true);
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_stage_core: %s\n", e.what());
    return 1;
  }
}
