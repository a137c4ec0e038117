// Librarian benchmarks on a 200,000-song library, on real widgets (offscreen), each figure beside
// its goal:
//  - start to a filled, painted grid after "打开歌曲库" (window made, shown, library opened, grid
//    painted);
//  - each search mode to a painted grid;
//  - sorting by a text column;
//  - renumbering every row (N3) and clearing every row;
//  - the process's peak resident memory with the library open.
#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <ctime>
#include <string>

#include "bench/support/bench_support.h"
#include "common/media/engine.h"
#include "common/store/store.h"
#include "librarian/dm.h"
#include "librarian/song_manager.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace {

using ktv::bench::verdict;

// Also the row count the grid is checked against and the numerator of the renumbering rate.
constexpr int kSongs = 200000;

// Varied songs with ok_num cycling through "0", "1" and "2".
void shapeSong(int i, ktv::bench::LibrarySong& s) {
  ktv::bench::varied_song(i, s);
  s.ok_num = std::to_string(i % 3);
}

// Pending events are processed first so the grid sees its new model state, then repaint() paints
// at once, so every timing includes the painting.
void paint(ktv::librarian::TSongManager& w) {
  QApplication::processEvents();
  w.DBGrid1->viewport()->repaint();
}

// CPU seconds of the whole process: printed beside the wall-clock figures, which a machine busy
// with other work stretches.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}
// Set just before each timed step; figure() subtracts it, so the printed CPU covers the step up to
// the print.
double cpuMark = 0;

void figure(const char* what, double value, const char* unit, const char* goalText, bool met,
            bool& allMet) {
  const double cpu = cpuSeconds() - cpuMark;
  std::printf("  %-52s %10.1f %-6s goal %-12s %-9s (cpu %.0f ms)\n", what, value, unit, goalText,
              met ? "ok" : "OVER GOAL", cpu * 1000);
  allMet = allMet && met;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the QApplication is constructed.
  ktv::bench::offscreen_environment();
  QApplication app(argc, argv);
  ktv::media::Engine::initialize();
  bool allMet = true;
  try {
    ktv::test::TempDir dir;
    {
      ktv::test::VenueBuilder venue(dir.path());
      ktv::bench::fill_library(venue.songLibPath(), kSongs, {.first_code = 1, .shape = shapeSong});
      venue.addStorage(dir.path() + "songs/");
    }
    std::printf("librarian benchmark on %d songs\n", kSongs);

    ktv::test::ScriptedDialogs dialogs;
    QElapsedTimer t;
    // The timer starts before Tdm and the window are made, so the first figure includes creating
    // and showing them.
    t.start();
    cpuMark = cpuSeconds();
    ktv::librarian::Tdm dm(dir.path());
    ktv::librarian::TSongManager w(dm, dialogs);
    w.resize(1024, 768);
    w.show();
    w.ToolButton_openClick();
    paint(w);
    const double openMs = t.nsecsElapsed() / 1e6;
    figure("start to a filled, painted grid (打开歌曲库)", openMs, "ms", "<= 1000 ms",
           openMs <= 1000, allMet);
    if (w.DBGrid1->model()->rowCount() != kSongs) std::printf("  (grid shows %d rows)\n", w.DBGrid1->model()->rowCount());

    for (const ktv::bench::LibrarianSearch& s : ktv::bench::kLibrarianSearches) {
      w.ComboBox_class->setCurrentIndex(s.mode);
      w.edit_contest->setEditText(QString::fromUtf8(s.text));
      t.restart();
      cpuMark = cpuSeconds();
      w.searchClick();
      paint(w);
      const double ms = t.nsecsElapsed() / 1e6;
      char label[96];
      std::snprintf(label, sizeof label, "%s (%d rows)", s.name, w.DBGrid1->model()->rowCount());
      figure(label, ms, "ms", "<= 200 ms", ms <= 200, allMet);
    }

    // Mode 0 with a fresh search brings the grid back to the whole library before the memory
    // reading and the sort.
    w.ComboBox_class->setCurrentIndex(0);
    w.searchClick();
    paint(w);
    const double peakMb = ktv::bench::peak_rss_kb() / 1024.0;
    w.DBGrid1->selectColumn(1);  // 歌名名称
    t.restart();
    cpuMark = cpuSeconds();
    w.N4Click();
    paint(w);
    const double sortMs = t.nsecsElapsed() / 1e6;
    figure("sort by a text column (歌名名称)", sortMs, "ms", "<= 300 ms", sortMs <= 300, allMet);

    // The scripted dialogs are given the text "100000" to return while N3Click runs.
    w.ADOQuery_song_lib()->first();
    dialogs.texts = {QStringLiteral("100000")};
    t.restart();
    cpuMark = cpuSeconds();
    w.N3Click();
    paint(w);
    const double n3s = t.nsecsElapsed() / 1e9;
    // The rate assumes every row was renumbered: 1.6 s gives 200000 / 1.6 = 125000 rows/s.
    const double rate = kSongs / n3s;
    figure("N3 renumbering every row", rate, "rows/s", ">= 100000", rate >= 100000, allMet);
    if (!dialogs.messages().contains(QStringLiteral("修改成功！")))
      std::printf("  (renumbering reported: %s)\n", dialogs.messages().join(" | ").toUtf8().constData());

    dialogs.shown.clear();
    // Two scripted yes/no answers for new_Click, used in order.
    dialogs.yesNoAnswers = {true, false};
    t.restart();
    cpuMark = cpuSeconds();
    w.new_Click();
    paint(w);
    const double clearMs = t.nsecsElapsed() / 1e6;
    figure("clearing every row (新建歌库, no copy)", clearMs, "ms", "<= 1000 ms", clearMs <= 1000,
           allMet);
    if (w.ADOQuery_song_lib()->recordCount() != 0) std::printf("  (rows left after clearing)\n");

    // A peak reading, so it can never be below peakMb.
    const double endMb = ktv::bench::peak_rss_kb() / 1024.0;
    // Reset so the two memory lines show almost no CPU of their own.
    cpuMark = cpuSeconds();
    figure("peak memory with the library open", peakMb, "MB", "<= 300 MB", peakMb <= 300, allMet);
    figure("peak memory after renumbering and clearing", endMb, "MB", "<= 300 MB", endMb <= 300,
           allMet);
    w.close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_librarian: %s\n", e.what());
    return 1;
  }
  std::printf("  %s\n", allMet ? "all goals met" : "some goals missed");
  // Unlike the librarian operations benchmark, a missed goal also gives exit status 1.
  return allMet ? 0 : 1;
}
