// A room's return after its server went away: a stage window on a room of a throwaway cluster
// (tests/support/pg-cluster), the server stopped (pg_ctl stop -m fast) and started again; timed
// from the server accepting connections again to the room taking a request by code again (its
// connection made again, its datasets read again, the request's queue row posted). Several
// rounds; the median and the slowest are printed beside the goal (5 s).
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "bench/support/wait_for.h"
#include "common/media/engine.h"
#include "common/store/server_schema.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "stage/dm.h"
#include "stage/form1.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/stage_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 5;

using ktv::bench::waitFor;

bool script(const char* command, const std::string& dir) {
  return QProcess::execute(QStringLiteral(KTV_PG_CLUSTER),
                           {QString::fromLatin1(command), QString::fromStdString(dir)}) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  ktv::bench::offscreen_environment();
  ::setenv("KTV_POWER_OFF", "refuse", 1);
  QApplication app(argc, argv);
  ktv::media::Engine::initialize();
  ktv::test::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);  // the server's own user must reach the cluster's folder
  const std::string cluster = tmp.path() + "pg";
  if (!script("start", cluster)) {
    std::fprintf(stderr, "bench_outage: no PostgreSQL server could be made (pg-cluster start)\n");
    return 1;
  }
  int status = 1;
  try {
    const std::string server = "host=" + cluster + " port=5432 user=postgres dbname=postgres";
    {
      auto c = ktv::store::Connection::openServer({server, 0, "ktv bench"}, false);
      ktv::store::createServerSchema(*c, false);
      ktv::store::createRoomSchema(*c, 1, "包房 1");
    }
    const std::string folder = tmp.path() + "room1/";
    fs::create_directories(folder + "sysdata");
    ktv::store::writeServerConf(folder, {server, 1, "包房 1"});
    {
      ktv::test::VenueBuilder venue(folder, {server, 1, "ktv bench"});
      venue.addStorage(folder + "songs/");
      venue.writeFile("songs/one.mpg");
      venue.addSong({.song_n = 1001, .dest_d = "1", .d_path = "one.mpg", .s_name = "第一首"});
    }
    ktv::test::ScriptedDialogs dialogs;
    ktv::test::RecordingPowerOff powerOff;
    ktv::stage::Tdm dm(folder);
    ktv::stage::TForm1 form(dm, dialogs, powerOff, QSize(800, 600));
    form.Timer_song_queue->stop();  // the queued rows stay: the request is what is timed
    form.Timer_sj->stop();

    std::vector<double> back;
    for (int round = 0; round < kRounds; ++round) {
      if (!script("halt", cluster)) throw std::runtime_error("pg-cluster halt failed");
      if (!waitFor([&] { return form.server_lost(); }, 60000))
        throw std::runtime_error("the stage did not notice the server going away");
      if (!script("resume", cluster)) throw std::runtime_error("pg-cluster resume failed");
      QElapsedTimer t;
      t.start();
      // A request every 50 ms until one is queued.
      const bool taken = waitFor(
          [&] {
            if (form.server_lost()) return false;
            const int before = dm.song_queue->recordCount();
            form.number->setText(QStringLiteral("1001"));
            form.play_number_ButtonKeyPress(QChar(13));
            return dm.song_queue->recordCount() == before + 1;
          },
          60000);
      if (!taken) throw std::runtime_error("the room took no request within 60 s of the return");
      back.push_back(t.nsecsElapsed() / 1e6);
      std::printf("round %d: %.0f ms\n", round + 1, back.back());
    }
    const double median = ktv::bench::median(back);
    const double slowest = *std::max_element(back.begin(), back.end());
    std::printf("outage_return_to_request_ms median %.0f, slowest %.0f (goal <= 5000) %s\n", median,
                slowest, slowest <= 5000 ? "ok" : "OVER GOAL");
    status = slowest <= 5000 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_outage: %s\n", e.what());
  }
  script("stop", cluster);
  return status;
}
