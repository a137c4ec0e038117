// Phone requests on a 200,000-song library, over loopback, in one process with the stage's window
// (Qt's offscreen platform, silent sinks):
//  - each search kind (code, initials, title words, singer): the server's own time per search,
//    median and p99, beside the goal of 20 ms;
//  - 50 clients (each from an address of its own in 127.0.0.0/8) searching back to back and
//    requesting a song every 5 s, for 30 s, while the stage plays a song: errors, queue rows
//    written against requests accepted (none lost, none doubled), and the screen's figures (time
//    to the first painted frame of a song started, frames painted per second, the longest gap
//    between frames, a key through the key preview) beside the same figures without the server
//    busy.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "bench/web/http_client.h"
#include "common/media/engine.h"
#include "common/mediagen/mediagen.h"
#include "common/webconfig/web_settings.h"
#include "stage/dm.h"
#include "stage/form1.h"
#include "stage/web/web_requests.h"
#include "tests/support/stage_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace fs = std::filesystem;

namespace {

using ktv::bench::Client;
using ktv::bench::median;
using ktv::bench::percentile;
using ktv::bench::verdict;

constexpr int kSongs = 200000;
constexpr int kFirstCode = 100000;
constexpr int kWithFile = 400;  // songs with a file: the requests pick among them
constexpr double kSearchGoalMs = 20.0;
constexpr int kClients = 50;
constexpr int kLoadSeconds = 30;
constexpr const char* kPin = "2468";

// A pool of common characters for titles.
const char* const kHanzi[] = {"爱", "你", "我", "的", "心", "月", "亮", "天", "风", "雨", "花",
                              "梦", "情", "歌", "夜", "海", "星", "光", "春", "秋", "人", "生",
                              "朋", "友", "家", "路", "走", "来", "去", "时", "间", "想", "念",
                              "红", "蓝", "白", "云", "山", "水", "思"};
const char* const kLetters = "ABCDEFGHJKLMNPQRSTWXYZ";

void shapeSong(int i, ktv::bench::LibrarySong& s) {
  ktv::bench::numbered_song(i, s);
  std::mt19937 rng(static_cast<unsigned>(i));
  const int words = 2 + int(rng() % 7);
  std::string title, initials;
  for (int k = 0; k < words; ++k) {
    title += kHanzi[rng() % std::size(kHanzi)];
    initials += kLetters[rng() % 22];
  }
  s.s_name = title;
  s.first_line = initials;
  s.s_lang = "国语";
  s.ok_bak = "流行歌曲";
  s.num_word = words;
}

std::int64_t codeWithFile(int k) { return kFirstCode + k * (kSongs / kWithFile); }

void buildVenue(const std::string& start) {
  ktv::test::VenueBuilder venue(start);
  ktv::bench::fill_library(venue.songLibPath(), kSongs,
                           {.first_code = kFirstCode, .shape = shapeSong});
  venue.addStorage(start + "songs/");
  venue.setSettings({.play_option = false});
  for (int k = 0; k < kWithFile; ++k)
    venue.writeFile("songs/" + std::to_string(codeWithFile(k)) + ".mpg", 1);
  auto manager = ktv::store::Connection::open(venue.managerPath());
  ktv::webconfig::WebSettings on;
  on.enabled = true;
  on.pin = kPin;
  on.pin_fixed = true;  // the venue's own: kept at every start
  ktv::webconfig::writeWebSettings(*manager, on);
  venue.close();
}

std::string percent(const std::string& s) {
  return QUrl::toPercentEncoding(QString::fromStdString(s)).toStdString();
}

// A search target of one kind, drawn at random.
std::string searchTarget(int kind, std::mt19937& rng) {
  switch (kind) {
    case 0:
      return "/api/songs?by=code&q=" + std::to_string(kFirstCode + int(rng() % kSongs));
    case 1: {
      std::string q(1 + rng() % 3, 'A');
      for (char& c : q) c = kLetters[rng() % 22];
      return "/api/songs?by=initials&q=" + q;
    }
    case 2: {
      std::string q = kHanzi[rng() % std::size(kHanzi)];
      if (rng() % 2) q += std::string(" ") + kHanzi[rng() % std::size(kHanzi)];
      return "/api/songs?by=title&q=" + percent(q) + "&page=" + std::to_string(1 + rng() % 3);
    }
    default:
      return "/api/songs?by=singer&q=" + percent("歌星" + std::to_string(rng() % 3000));
  }
}

// Runs the event loop (sleeping while it has nothing to do) until done() or the timeout.
template <typename F>
void spinUntil(F done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < timeoutMs) QTest::qWait(5);
}

// What the room's screen shows while a phase runs.
struct ScreenFigures {
  std::vector<double> firstFrameMs, keyUs, gapsMs;
  int frames = 0;
  double seconds = 0;
};

// Plays the clip (started again every 2.5 s, timing its first painted frame) and types a key
// every 100 ms, for `seconds`, while `busy` runs elsewhere.
ScreenFigures watchScreen(ktv::stage::TForm1& form, const QString& clip, int seconds) {
  ScreenFigures f;
  QElapsedTimer phase, sinceStart, lastFrame;
  bool waitingFirst = false;
  auto c = QObject::connect(form.DSVideoWindowEx1, &ktv::media::VideoWindow::framePainted, [&] {
    ++f.frames;
    if (waitingFirst) {
      f.firstFrameMs.push_back(sinceStart.nsecsElapsed() / 1e6);
      waitingFirst = false;
    } else if (lastFrame.isValid()) {
      f.gapsMs.push_back(lastFrame.nsecsElapsed() / 1e6);
    }
    lastFrame.start();
  });
  auto startClip = [&] {
    lastFrame.invalidate();
    form.DSVideoWindowEx1->clearFrame();
    sinceStart.start();
    waitingFirst = true;
    form.PlayFile(clip, false);
  };
  auto typeKey = [&] {
    QElapsedTimer k;
    k.start();
    QTest::keyClick(&form, Qt::Key_7);
    QTest::keyClick(&form, Qt::Key_Backspace);
    f.keyUs.push_back(k.nsecsElapsed() / 2e3);
  };
  QEventLoop loop;
  QTimer restart, key, end;
  QObject::connect(&restart, &QTimer::timeout, startClip);
  QObject::connect(&key, &QTimer::timeout, typeKey);
  QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
  restart.start(2500);
  key.start(100);
  end.setSingleShot(true);
  end.start(seconds * 1000);
  phase.start();
  startClip();
  loop.exec();
  f.seconds = phase.elapsed() / 1000.0;
  QObject::disconnect(c);
  form.FilterGraph1->clear();
  return f;
}

// Counts the rows the stage's venue connection inserts into song_queue.
struct InsertCount {
  std::atomic<int> rows{0};
  static void hook(void* self, int op, const char*, const char* table, sqlite3_int64) {
    if (op == SQLITE_INSERT && std::string(table) == "song_queue")
      static_cast<InsertCount*>(self)->rows++;
  }
};

}  // namespace

int main(int argc, char** argv) {
  ktv::bench::offscreen_environment();
  QApplication app(argc, argv);
  ktv::media::Engine::setSilentSinks(true);
  int status = 0;
  try {
    ktv::test::TempDir tmp;
    const std::string start = tmp.path();
    fs::create_directories(start + "songs");
    QElapsedTimer t;
    t.start();
    buildVenue(start);
    std::printf("library of %d songs built in %.0f ms\n", kSongs, t.nsecsElapsed() / 1e6);
    // Server times are wall-clock times of a thread that yields to the screen's threads: on a
    // computer busy with other work they include that work's turns (the processor time does not).
    if (FILE* load = std::fopen("/proc/loadavg", "r")) {
      double one = 0;
      if (std::fscanf(load, "%lf", &one) == 1)
        std::printf("load average of the computer (1 min): %.2f on %u processors\n", one,
                    std::thread::hardware_concurrency());
      std::fclose(load);
    }
    ktv::mediagen::ClipOptions clipOptions;
    clipOptions.seconds = 6.0;
    clipOptions.title = "手机点歌";
    const std::string clipPath = start + "songs/clip.mpg";
    ktv::mediagen::makeClip(clipPath, ktv::mediagen::Kind::Mpg, clipOptions);
    const QString clip = QString::fromStdString(clipPath);
    fs::current_path(start);

    ktv::test::ScriptedDialogs dialogs;
    ktv::test::RecordingPowerOff powerOff;
    powerOff.failWith = "PowerOff failed with code 1";
    ktv::stage::Tdm dm(start);
    ktv::stage::TForm1 form(dm, dialogs, powerOff, QSize(1024, 768));
    form.show();
    // Requests pile up in the queue (the bench counts them); the clip is started by hand.
    form.Timer_song_queue->stop();
    form.Timer_sj->stop();
    ktv::stage::web::WebRequestsOptions o;
    o.listen = QHostAddress(QStringLiteral("127.0.0.1"));
    o.port = 0;
    ktv::stage::web::WebRequests web(form, o);
    if (!web.running()) throw std::runtime_error(web.problem().toStdString());
    const quint16 port = web.port();
    // The QR code's address: the room key logs each client in.
    const QString qr = web.pageAddress();
    const std::string signIn = qr.mid(qr.indexOf(QStringLiteral("/?key="))).toStdString();
    std::mutex m;
    std::vector<double> serverMs, cpuMs;
    web.setHandledHook([&](const QString& route, qint64 us, qint64 cpuUs) {
      if (route != QLatin1String("/api/songs")) return;
      std::lock_guard<std::mutex> lock(m);
      serverMs.push_back(us / 1000.0);
      cpuMs.push_back(cpuUs / 1000.0);
    });
    InsertCount inserts;
    sqlite3_update_hook(dm.ADOCon_manager->handle(), &InsertCount::hook, &inserts);

    // ---- Each search kind, one client, after one search that reads the library in.
    {
      std::atomic<bool> done{false};
      double indexMs = 0;
      std::vector<std::vector<double>> kinds(4), kindsCpu(4);
      std::thread client([&] {
        Client c(port, 0x7F000002);
        c.send("GET", signIn);
        QElapsedTimer first;
        first.start();
        c.send("GET", "/api/songs?by=title&q=" + percent("爱"));
        indexMs = first.nsecsElapsed() / 1e6;
        std::mt19937 rng(7);
        for (int kind = 0; kind < 4; ++kind) {
          { std::lock_guard<std::mutex> lock(m); serverMs.clear(); cpuMs.clear(); }
          for (int i = 0; i < 300; ++i) {
            const auto r = c.send("GET", searchTarget(kind, rng));
            if (r.status != 200) std::fprintf(stderr, "search answered %d\n", r.status);
          }
          std::lock_guard<std::mutex> lock(m);
          kinds[std::size_t(kind)] = serverMs;
          kindsCpu[std::size_t(kind)] = cpuMs;
        }
        done = true;
      });
      spinUntil([&] { return done.load(); }, 300000);
      client.join();
      std::printf("first search after start-up (the server reads the library in as it starts): %.0f ms\n", indexMs);
      const char* names[] = {"code", "initials", "title words", "singer"};
      for (int k = 0; k < 4; ++k) {
        const auto& v = kinds[std::size_t(k)];
        const double p99 = percentile(v, 0.99);
        const auto& cpu = kindsCpu[std::size_t(k)];
        std::printf("search by %-11s (%zu searches): server median %.2f ms, p99 %.2f ms   goal p99 <= "
                    "%.0f ms   %s   (server thread's processor time: median %.2f ms, p99 %.2f ms)\n",
                    names[k], v.size(), median(v), p99, kSearchGoalMs, verdict(p99, kSearchGoalMs),
                    median(cpu), percentile(cpu, 0.99));
        if (p99 > kSearchGoalMs) status = 1;
      }
      std::fflush(stdout);
    }

    // ---- The screen alone, then with 50 clients at once.
    const ScreenFigures quiet = watchScreen(form, clip, 15);
    std::atomic<bool> stop{false};
    std::atomic<int> searches{0}, accepted{0}, errors{0}, refused{0}, finished{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        // The clients stand in for phones elsewhere on the network: they take this computer's
        // time only when nothing else wants it.
        ::setpriority(PRIO_PROCESS, pid_t(::gettid()), 19);
        Client c(port, 0x7F000000u + 10u + std::uint32_t(i));
        std::mt19937 rng(std::uint32_t(100 + i));
        if (c.send("GET", signIn).status != 303) errors++;
        QElapsedTimer since;
        since.start();
        qint64 nextRequest = 200 + 100 * i;  // spread over the first 5 s
        while (!stop) {
          if (since.elapsed() >= nextRequest) {
            const std::int64_t code = codeWithFile(int(rng() % kWithFile));
            const auto r = c.send("POST", "/api/requests", "{\"song_n\":" + std::to_string(code) + "}");
            if (r.status == 201) accepted++;
            else { errors++; std::fprintf(stderr, "request answered %d %s\n", r.status, r.body.c_str()); }
            nextRequest += 6000;  // a guest who keeps to the 5 s spacing, with room for delays
            continue;
          }
          const auto r = c.send("GET", searchTarget(int(rng() % 4), rng));
          if (r.status == 200) searches++;
          else if (r.status == 429) refused++;
          else { errors++; std::fprintf(stderr, "search answered %d\n", r.status); }
          if (rng() % 8 == 0) {
            if (c.send("GET", "/api/queue").status != 200) errors++;
          }
        }
        finished++;
      });
    }
    { std::lock_guard<std::mutex> lock(m); serverMs.clear(); }
    const ScreenFigures busy = watchScreen(form, clip, kLoadSeconds);
    stop = true;
    // Clients may wait on the screen's thread: keep it turning while they finish.
    spinUntil([&] { return finished == kClients; }, 60000);
    for (auto& th : clients) th.join();
    std::vector<double> loadServer;
    { std::lock_guard<std::mutex> lock(m); loadServer = serverMs; }
    const int rowsInFile = int(dm.song_queue->recordCount());
    std::printf("%d clients for %d s: %d searches, %d requests queued, %d errors   goal 0 errors   %s\n",
                kClients, kLoadSeconds, searches.load(), accepted.load(), errors.load(),
                errors == 0 ? "ok" : "OVER GOAL");
    std::printf("search server time under load: median %.2f ms, p99 %.2f ms\n", median(loadServer),
                percentile(loadServer, 0.99));
    std::printf("queue rows written %d, rows in the queue %d, requests accepted %d   goal all equal   %s\n",
                inserts.rows.load(), rowsInFile, accepted.load(),
                inserts.rows == accepted && rowsInFile == accepted ? "ok" : "OVER GOAL");
    if (errors != 0 || inserts.rows != accepted || rowsInFile != accepted) status = 1;

    auto fps = [](const ScreenFigures& f) { return f.frames / std::max(0.001, f.seconds); };
    auto worst = [](const std::vector<double>& v) {
      return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    };
    std::printf("first painted frame of a started song: quiet median %.1f ms, busy median %.1f ms "
                "(worst %.1f)   goal as quiet (+20%%)   %s\n",
                median(quiet.firstFrameMs), median(busy.firstFrameMs), worst(busy.firstFrameMs),
                verdict(median(busy.firstFrameMs), median(quiet.firstFrameMs) * 1.2 + 5));
    std::printf("frames painted per second: quiet %.1f, busy %.1f   goal as quiet (-5%%)   %s\n",
                fps(quiet), fps(busy), fps(busy) >= fps(quiet) * 0.95 ? "ok" : "OVER GOAL");
    std::printf("longest gap between frames: quiet %.1f ms, busy %.1f ms (p99 %.1f / %.1f ms)\n",
                worst(quiet.gapsMs), worst(busy.gapsMs), percentile(quiet.gapsMs, 0.99),
                percentile(busy.gapsMs, 0.99));
    std::printf("key through the key preview: quiet median %.0f us p99 %.0f us, busy median %.0f us "
                "p99 %.0f us   goal as quiet (+1 ms)   %s\n",
                median(quiet.keyUs), percentile(quiet.keyUs, 0.99), median(busy.keyUs),
                percentile(busy.keyUs, 0.99),
                verdict(percentile(busy.keyUs, 0.99), percentile(quiet.keyUs, 0.99) + 1000));
    std::printf("peak resident memory %ld kB\n", ktv::bench::peak_rss_kb());
    sqlite3_update_hook(dm.ADOCon_manager->handle(), nullptr, nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_web: %s\n", e.what());
    return 1;
  }
  return status;
}
