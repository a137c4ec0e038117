// The phones' remote over loopback, in one process with the stage's window (Qt's offscreen
// platform, silent sinks) playing a clip:
//  - push latency: a song requested at the keypad, to the state message received by each of 50
//    connected phones (each from an address of its own), p99 beside the goal of 200 ms (aim 50 ms),
//    and beside the same change seen by 50 phones reading GET /api/state every 5 s (the page's
//    fallback);
//  - control round trip: POST /api/control until its answer, which comes once the stage has
//    applied it, from 10 phones at their 2 controls a second;
//  - memory per open push connection (with its session): the heap in use before and after 200
//    more phones (in a child process) open one, beside the aim of 16 KB;
//  - the stage's frames painted per second and the longest gap between frames, alone and with 50
//    phones connected, in alternating rounds.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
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

constexpr int kPhones = 50;
constexpr int kSongs = 200;
constexpr int kFirstCode = 1000;
constexpr int kChanges = 100;
constexpr double kPushGoalMs = 200, kPushAimMs = 50, kControlGoalMs = 50, kMemoryAimKb = 16;

double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::uint32_t address(int block, int n) { return 0x7F000000u + std::uint32_t(block) * 256u + std::uint32_t(n); }

// Runs the event loop (sleeping while it has nothing to do) until done() or the timeout.
template <typename F>
void spinUntil(F done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < timeoutMs) QTest::qWait(5);
}

// Push connections, each of a phone logged in from an address of its own, read on a thread:
// every state message's arrival time and the number of waiting songs it lists.
class Phones {
 public:
  struct Message {
    double atMs;
    int waiting;
  };
  // n phones from addresses (block, 10 + i); each logs in with the room key and opens its push
  // connection.
  Phones(std::uint16_t port, const std::string& signIn, int n, int block) : messages_(std::size_t(n)) {
    for (int i = 0; i < n; ++i) {
      const std::uint32_t from = address(block, 10 + i);
      Client login(port, from);
      login.send("GET", signIn);
      const int fd = ktv::bench::connectFrom(port, from);
      const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                              login.cookie() + "\r\n\r\n";
      if (fd >= 0) ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
    buffers_.resize(fds_.size());
    reader_ = std::thread([this] { read(); });
  }
  ~Phones() { close(); }
  void close() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
    fds_.clear();
  }
  // Phones that heard at least `count` messages.
  int heard(std::size_t count) {
    std::lock_guard<std::mutex> lock(m_);
    return int(std::count_if(messages_.begin(), messages_.end(),
                             [&](const auto& v) { return v.size() >= count; }));
  }
  std::vector<std::vector<Message>> messages() {
    std::lock_guard<std::mutex> lock(m_);
    return messages_;
  }

 private:
  void read() {
    std::vector<pollfd> p;
    for (int fd : fds_) p.push_back({fd, POLLIN, 0});
    char chunk[65536];
    while (!stop_) {
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      const double at = nowMs();
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(p[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) {
          p[i].fd = -1;  // ended
          continue;
        }
        std::string& b = buffers_[i];
        b.append(chunk, std::size_t(n));
        std::size_t end;
        while ((end = b.find("\n\n")) != std::string::npos) {
          const std::string message = b.substr(0, end);
          b.erase(0, end + 2);
          if (message.find("event: state") == std::string::npos) continue;
          int waiting = 0;
          for (std::size_t k = message.find("\"position\":"); k != std::string::npos;
               k = message.find("\"position\":", k + 1))
            ++waiting;
          std::lock_guard<std::mutex> lock(m_);
          messages_[i].push_back({at, waiting});
        }
      }
    }
  }
  std::vector<int> fds_;
  std::vector<std::string> buffers_;
  std::mutex m_;
  std::vector<std::vector<Message>> messages_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The heap in use, all arenas.
std::size_t heapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Phones with push connections in a child process: only the server's side of each connection is
// in this one. The child makes no use of Qt, only of sockets.
class ChildPhones {
 public:
  ChildPhones(std::uint16_t port, const std::string& signIn, int n, int block) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      std::vector<int> fds;
      for (int i = 0; i < n; ++i) {
        const std::uint32_t from = address(block, 10 + i);
        Client login(port, from);
        login.send("GET", signIn);
        const int fd = ktv::bench::connectFrom(port, from);
        const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                                login.cookie() + "\r\n\r\n";
        if (fd >= 0) ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
      }
      // Each heard its first state.
      for (int fd : fds) {
        std::string in;
        char chunk[4096];
        while (in.find("event: state") == std::string::npos) {
          const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
          if (got <= 0) break;
          in.append(chunk, std::size_t(got));
        }
      }
      const char yes = 'r';
      if (::write(ready[1], &yes, 1) != 1) ::_exit(1);
      char any;
      while (::read(stop[0], &any, 1) < 0 && errno == EINTR) {
      }
      for (int fd : fds) ::close(fd);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    ready_ = ready[0];
    stop_ = stop[1];
  }
  ~ChildPhones() { end(); }
  bool ready() {
    pollfd p{ready_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  void end() {
    if (pid_ <= 0) return;
    const char bye = 'x';
    if (::write(stop_, &bye, 1) != 1) ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(ready_);
    ::close(stop_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1, stop_ = -1;
};

struct Frames {
  int frames = 0;
  double seconds = 0, longestGapMs = 0;
  double fps() const { return frames / std::max(0.001, seconds); }
};

// Frames the window paints in `seconds` while the clip plays (started again whenever it ends).
Frames countFrames(ktv::stage::TForm1& form, int seconds) {
  Frames f;
  QElapsedTimer phase, last;
  auto c = QObject::connect(form.DSVideoWindowEx1, &ktv::media::VideoWindow::framePainted, [&] {
    ++f.frames;
    if (last.isValid()) f.longestGapMs = std::max(f.longestGapMs, last.nsecsElapsed() / 1e6);
    last.start();
  });
  phase.start();
  spinUntil([&] { return false; }, seconds * 1000);
  f.seconds = phase.elapsed() / 1000.0;
  QObject::disconnect(c);
  return f;
}

// Requests a song at the keypad, as the room's guests do.
void keypadRequest(ktv::stage::TForm1& form, int code) {
  form.number->setText(QString::number(code));
  form.play_number_ButtonKeyPress(QChar(13));
}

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
    {
      ktv::test::VenueBuilder venue(start);
      venue.addStorage(start + "songs/");
      venue.setSettings({.greeting = "欢迎光临", .play_option = false});
      ktv::mediagen::ClipOptions clip;
      clip.seconds = 30;
      clip.title = "手机遥控";
      ktv::mediagen::makeClip(start + "songs/clip.mpg", ktv::mediagen::Kind::Mpg, clip);
      std::vector<ktv::test::SongRow> songs;
      for (int k = 0; k < kSongs; ++k)
        songs.push_back({.song_n = kFirstCode + k, .d_path = "clip.mpg",
                         .s_name = "歌" + std::to_string(k), .s_star = "歌星" + std::to_string(k % 20)});
      venue.addSongs(songs);
      auto manager = ktv::store::Connection::open(venue.managerPath());
      ktv::webconfig::WebSettings on;
      on.enabled = true;
      on.pin = "2468";
      on.pin_fixed = true;
      ktv::webconfig::writeWebSettings(*manager, on);
      venue.close();
    }
    if (FILE* load = std::fopen("/proc/loadavg", "r")) {
      double one = 0;
      if (std::fscanf(load, "%lf", &one) == 1)
        std::printf("load average of the computer (1 min): %.2f on %u processors\n", one,
                    std::thread::hardware_concurrency());
      std::fclose(load);
    }
    fs::current_path(start);
    ktv::test::ScriptedDialogs dialogs;
    ktv::test::RecordingPowerOff powerOff;
    powerOff.failWith = "PowerOff failed with code 1";
    ktv::stage::Tdm dm(start);
    ktv::stage::TForm1 form(dm, dialogs, powerOff, QSize(1024, 768));
    form.show();
    // Requests wait in the queue (the benchmark counts them); the clip plays by hand, and again
    // whenever it ends.
    form.Timer_song_queue->stop();
    form.Timer_sj->stop();
    const QString clipPath = QString::fromStdString(start + "songs/clip.mpg");
    QTimer keepPlaying;
    QObject::connect(&keepPlaying, &QTimer::timeout, [&] {
      if (form.playing) return;
      form.Timer_song_queue->stop();
      form.PlayFile(clipPath, false);
      form.playing = true;
    });
    keepPlaying.start(100);
    ktv::stage::web::WebRequestsOptions o;
    o.listen = QHostAddress(QStringLiteral("127.0.0.1"));
    o.port = 0;
    ktv::stage::web::WebRequests web(form, o);
    if (!web.running()) throw std::runtime_error(web.problem().toStdString());
    const std::uint16_t port = web.port();
    const QString qr = web.pageAddress();
    const std::string signIn = qr.mid(qr.indexOf(QStringLiteral("/?key="))).toStdString();
    spinUntil([&] { return form.playing && form.FilterGraph1->durationMs() > 0; }, 30000);

    // ---- The stage's frames, alone and with 50 phones connected, in alternating rounds.
    std::vector<Frames> alone, connected;
    for (int round = 0; round < 2; ++round) {
      alone.push_back(countFrames(form, 8));
      Phones phones(port, signIn, kPhones, 1);
      spinUntil([&] { return phones.heard(1) == kPhones; }, 30000);
      connected.push_back(countFrames(form, 8));
    }
    auto fps = [](const std::vector<Frames>& v) {
      int frames = 0;
      double seconds = 0;
      for (const Frames& f : v) frames += f.frames, seconds += f.seconds;
      return frames / std::max(0.001, seconds);
    };
    auto gap = [](const std::vector<Frames>& v) {
      double g = 0;
      for (const Frames& f : v) g = std::max(g, f.longestGapMs);
      return g;
    };
    std::printf("frames painted per second: alone %.1f, with %d phones connected %.1f   goal no "
                "change beyond noise (-5%%)   %s\n",
                fps(alone), kPhones, fps(connected),
                fps(connected) >= fps(alone) * 0.95 ? "ok" : "OVER GOAL");
    std::printf("longest gap between frames: alone %.1f ms, with phones %.1f ms\n", gap(alone),
                gap(connected));
    std::fflush(stdout);

    // ---- Push latency: a keypad request to the state message at each of 50 phones.
    {
      Phones phones(port, signIn, kPhones, 1);
      spinUntil([&] { return phones.heard(1) == kPhones; }, 30000);
      const int before = int(dm.song_queue->recordCount());
      std::vector<double> changedAt;
      QEventLoop loop;
      QTimer tick;
      QObject::connect(&tick, &QTimer::timeout, [&] {
        if (int(changedAt.size()) == kChanges) {
          loop.quit();
          return;
        }
        changedAt.push_back(nowMs());
        keypadRequest(form, kFirstCode + int(changedAt.size()) % kSongs);
      });
      tick.start(150);
      loop.exec();
      spinUntil([&] { return false; }, 1000);  // the last one's messages
      std::vector<double> latency;
      int missed = 0;
      for (const auto& heard : phones.messages()) {
        for (int k = 0; k < kChanges; ++k) {
          const int waiting = before + k + 1;
          const auto it = std::find_if(heard.begin(), heard.end(), [&](const Phones::Message& m) {
            return m.waiting >= std::min(waiting, 200);
          });
          if (it == heard.end() || waiting > 200) {
            missed += waiting <= 200;
            continue;
          }
          latency.push_back(std::max(0.0, it->atMs - changedAt[std::size_t(k)]));
        }
      }
      const double p99 = percentile(latency, 0.99);
      std::printf("push latency, keypad request to the message at each of %d phones (%zu "
                  "messages, %d missed): median %.1f ms, p99 %.1f ms, worst %.1f ms   goal p99 <= "
                  "%.0f ms (aim %.0f)   %s%s\n",
                  kPhones, latency.size(), missed, median(latency), p99, percentile(latency, 1.0),
                  kPushGoalMs, kPushAimMs, verdict(p99, kPushGoalMs),
                  p99 <= kPushAimMs ? " (aim met)" : "");
      if (p99 > kPushGoalMs || missed > 0) status = 1;
      std::fflush(stdout);
      // The queue back to empty for the next phases.
      while (!dm.song_queue->isEmpty()) {
        dm.song_queue->first();
        dm.song_queue->remove();
      }
    }

    // ---- The same change seen by phones reading the state every 5 s (the page's fallback).
    {
      std::atomic<bool> stop{false};
      std::atomic<int> finished{0};
      std::mutex m;
      std::vector<std::pair<double, int>> reads;  // when each answer came, and its waiting songs
      std::vector<double> readMs;
      std::vector<std::thread> pollers;
      const double begin = nowMs();
      for (int i = 0; i < kPhones; ++i) {
        pollers.emplace_back([&, i] {
          ::setpriority(PRIO_PROCESS, pid_t(::gettid()), 19);
          Client c(port, address(2, 10 + i));
          c.send("GET", signIn);
          // Spread over the interval, as phones that opened the page at different moments.
          double next = begin + 5000.0 * i / kPhones;
          while (!stop) {
            if (nowMs() < next) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
              continue;
            }
            next += 5000;
            const double sent = nowMs();
            const Client::Reply r = c.send("GET", "/api/state");
            const double at = nowMs();
            int waiting = 0;
            for (std::size_t k = r.body.find("\"position\":"); k != std::string::npos;
                 k = r.body.find("\"position\":", k + 1))
              ++waiting;
            std::lock_guard<std::mutex> lock(m);
            reads.push_back({at, waiting});
            readMs.push_back(at - sent);
          }
          finished++;
        });
      }
      // Six changes a second apart, then time for every phone's next read.
      std::vector<double> changedAt;
      for (int k = 0; k < 6; ++k) {
        spinUntil([&] { return false; }, 1000);
        changedAt.push_back(nowMs());
        keypadRequest(form, kFirstCode + k);
      }
      spinUntil([&] { return false; }, 6000);
      stop = true;
      spinUntil([&] { return finished == kPhones; }, 30000);
      for (auto& t : pollers) t.join();
      std::vector<double> seen;
      {
        // Each phone's reads in time order: the first read showing change k, per phone.
        std::lock_guard<std::mutex> lock(m);
        std::sort(reads.begin(), reads.end());
        for (int k = 0; k < 6; ++k) {
          int phones = 0;
          for (const auto& [at, waiting] : reads) {
            if (at < changedAt[std::size_t(k)] || waiting < k + 1) continue;
            seen.push_back(at - changedAt[std::size_t(k)]);
            if (++phones == kPhones) break;
          }
        }
      }
      std::printf("the same change read by %d phones polling every 5 s: seen after median %.0f ms, "
                  "p99 %.0f ms (one read: median %.1f ms, p99 %.1f ms)\n",
                  kPhones, median(seen), percentile(seen, 0.99), median(readMs),
                  percentile(readMs, 0.99));
      std::fflush(stdout);
      while (!dm.song_queue->isEmpty()) {
        dm.song_queue->first();
        dm.song_queue->remove();
      }
    }

    // ---- Control round trip: 10 phones at their 2 controls a second, for 15 s.
    {
      constexpr int kControllers = 10;
      std::atomic<bool> stop{false};
      std::atomic<int> finished{0}, refused{0};
      std::mutex m;
      std::vector<double> roundTrip;
      std::vector<std::thread> controllers;
      for (int i = 0; i < kControllers; ++i) {
        controllers.emplace_back([&, i] {
          ::setpriority(PRIO_PROCESS, pid_t(::gettid()), 19);
          Client c(port, address(3, 10 + i));
          c.send("GET", signIn);
          std::this_thread::sleep_for(std::chrono::milliseconds(50 * i));
          for (int k = 0; !stop; ++k) {
            const double sent = nowMs();
            const Client::Reply r = c.send(
                "POST", "/api/control",
                std::string("{\"action\":\"") + (k % 2 ? "volume_up" : "volume_down") + "\"}");
            const double at = nowMs();
            if (r.status == 200) {
              std::lock_guard<std::mutex> lock(m);
              roundTrip.push_back(at - sent);
            } else {
              refused++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(520));
          }
          finished++;
        });
      }
      spinUntil([&] { return false; }, 15000);
      stop = true;
      spinUntil([&] { return finished == kControllers; }, 30000);
      for (auto& t : controllers) t.join();
      const double p99 = percentile(roundTrip, 0.99);
      std::printf("control round trip, POST until applied on the stage (%zu controls from %d "
                  "phones, %d refused): median %.1f ms, p99 %.1f ms   goal p99 <= %.0f ms   %s\n",
                  roundTrip.size(), kControllers, refused.load(), median(roundTrip), p99,
                  kControlGoalMs, verdict(p99, kControlGoalMs));
      if (p99 > kControlGoalMs || refused > 0) status = 1;
      std::fflush(stdout);
    }

    // ---- Memory per open push connection: 200 more phones, in a process of their own so that
    // what is counted is the server's alone.
    {
      constexpr int kMore = 200;
      spinUntil([&] { return false; }, 500);
      const std::size_t heapBefore = heapInUse();
      const long before = ktv::bench::rss_kb();
      ChildPhones more(port, signIn, kMore, 4);
      spinUntil([&] { return more.ready(); }, 60000);
      spinUntil([&] { return false; }, 500);
      const std::size_t heapAfter = heapInUse();
      const long after = ktv::bench::rss_kb();
      const auto stats = web.serverStats();
      const double perKb = double(heapAfter - heapBefore) / 1024.0 / kMore;
      std::printf("memory per open push connection, with its session (%d opened, %d connections "
                  "open): %.1f KB of heap (resident memory %+.1f KB each)   aim <= %.0f KB   %s\n",
                  kMore, stats.connections, perKb, double(after - before) / kMore, kMemoryAimKb,
                  verdict(perKb, kMemoryAimKb));
      std::fflush(stdout);
      more.end();
    }
    std::printf("peak resident memory %ld kB\n", ktv::bench::peak_rss_kb());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_remote: %s\n", e.what());
    return 1;
  }
  return status;
}
