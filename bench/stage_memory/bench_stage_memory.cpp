// The stage's resident memory through a night: 200 short songs played from the queue on the real
// window (shown, offscreen) with real playback (silent sinks), one after the other as the queue
// hands them over. The growth of resident memory (VmRSS) from the end of a warm-up to the last
// song is printed beside its goal: what every song leaves behind adds up over a week of nights.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/bench_support.h"
#include "bench/support/wait_for.h"
#include "common/media/engine.h"
#include "common/mediagen/mediagen.h"
#include "stage/dm.h"
#include "stage/form1.h"
#include "tests/support/stage_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace fs = std::filesystem;

namespace {

using ktv::bench::verdict;
using ktv::bench::waitFor;

int kSongs = 200;  // an argument may ask for fewer (a quick look under a heap profiler)
constexpr int kWarmUp = 20;
constexpr double kGrowthGoalMb = 5.0;

int run(const std::string& start) {
  fs::current_path(start);
  ktv::test::ScriptedDialogs dialogs;
  ktv::test::RecordingPowerOff powerOff;
  powerOff.failWith = "PowerOff failed with code 1";
  ktv::stage::Tdm dm(start);
  ktv::stage::TForm1 form(dm, dialogs, powerOff, QSize(800, 600));
  form.show();
  form.Timer_sj->stop();
  form.Timer_song_queue->stop();  // the bench hands each song over as soon as the last one ends
  if (!dialogs.messages().isEmpty()) {
    std::fprintf(stderr, "bench_stage_memory: %s\n", dialogs.messages().front().toUtf8().constData());
    return 1;
  }
  QElapsedTimer total;
  total.start();
  double warmRss = 0, lastRss = 0;
  for (int i = 1; i <= kSongs; ++i) {
    form.Timer_song_queueTimer();
    if (!form.playing) {
      std::fprintf(stderr, "bench_stage_memory: song %d did not start\n", i);
      return 1;
    }
    if (!waitFor([&] { return !form.playing; }, 30000)) {
      std::fprintf(stderr, "bench_stage_memory: song %d never ended\n", i);
      return 1;
    }
    form.Timer_song_queue->stop();
    waitFor([] { return false; }, 20);  // what the song's end posted is handled
    const double rss = ktv::bench::rss_kb() / 1024.0;
    if (i == kWarmUp) warmRss = rss;
    if (i % 20 == 0) std::printf("  after song %3d: resident %.1f MB\n", i, rss);
    lastRss = rss;
  }
  const double growth = lastRss - warmRss;
  std::printf("stage resident memory growth over %d short songs from the queue after a %d-song "
              "warm-up: %.1f MB (%.1f -> %.1f MB, %.0f s)   goal <= %.0f MB   %s\n",
              kSongs - kWarmUp, kWarmUp, growth, warmRss, lastRss, total.elapsed() / 1000.0,
              kGrowthGoalMb, verdict(growth, kGrowthGoalMb));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ktv::bench::offscreen_environment();
  QApplication app(argc, argv);
  ktv::media::Engine::setSilentSinks(true);
  if (argc > 1) kSongs = std::max(kWarmUp + 1, std::atoi(argv[1]));
  int status = 0;
  try {
    ktv::test::TempDir tmp;
    const std::string start = tmp.path();
    {
      ktv::test::VenueBuilder venue(start);
      venue.addStorage(start + "songs/");
      venue.addSong({.song_n = 1001, .dest_d = "1", .d_path = "clip.mpg", .s_name = "短歌"});
      venue.setSettings({.greeting = "欢迎光临", .play_option = false});
      fs::create_directories(start + "songs");
      ktv::mediagen::ClipOptions clip;
      clip.seconds = 0.6;
      clip.title = "短歌";
      ktv::mediagen::makeClip(start + "songs/clip.mpg", ktv::mediagen::Kind::Mpg, clip);
      for (int i = 0; i < kSongs; ++i) venue.addQueue("1001", "短歌", start + "songs/clip.mpg");
      venue.close();
    }
    ktv::mediagen::makePicture(start + "back.jpg", 800, 600, "Vantor KTV");
    status = run(start);
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_stage_memory: %s\n", e.what());
    status = 1;
  }
  return status;
}
