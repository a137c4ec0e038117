// A venue of many rooms on one server, each room as a real stage uses the server: 50 rooms
// (--rooms N), each logged in as its own room role (made as `venue join` makes it) with the two
// connections a stage holds:
//  - the window's (with the stage window's timeouts: statements 1 s, locks 500 ms; the other
//    connection has the tools' 10 s and 2 s): LISTENs on the room's queue channel and the
//    library's, and re-reads the room's queue (the whole snapshot, as the stage's queue dataset)
//    on every notification of the room's channel, woken by its socket like the stage's change
//    watcher;
//  - the background one: every 2 s a request by code, as a phone request or a typed code is made:
//    the song looked up by its code, its storage folder found, and the queue row appended
//    through a queue dataset (append, three fields set, post).
// Each room runs two threads (window and requests), as a stage process would. For 60 s
// (--seconds N), against one throwaway server on a Unix socket that flushes its commits to disk
// as a venue's server does:
//   request p99          from the lookup's start to the row posted (goal <= 20 ms);
//   notification p99     from the request's post() being called (its commit, and so the
//                        notification, happen within it) to the end of the window's re-read that
//                        first holds its row: an upper bound (goal <= 100 ms);
//   errors               every failed request or re-read, every row a window never saw (goal 0);
// and at the end every room's queue holds exactly the rows its requests posted, in order.
#include <QCoreApplication>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/throwaway_cluster.h"
#include "bench/support/bench_support.h"
#include "common/store/server_schema.h"
#include "common/store/statement.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using ktv::store::Connection;
using ktv::store::Dataset;

constexpr int kSongs = 20000;
constexpr std::int64_t kFirstCode = 100000;
constexpr int kRequestEveryMs = 2000;
constexpr const char* kDatabase = "ktv_bench_rooms";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * double(samples.size())));
  return samples[std::min(i == 0 ? 0 : i - 1, samples.size() - 1)];
}

// One room: its connections, what it requested and when its window saw each row.
struct Room {
  int number = 0;
  std::string address;  // logging in as the room's role
  std::shared_ptr<Connection> window, background;

  std::mutex m;
  std::vector<std::string> requested;          // codes posted, in order
  std::vector<Clock::time_point> posted;       // when each post() was called
  std::vector<Clock::time_point> seen;         // when the window's re-read first held each row
  std::vector<double> requestMs, postMs;  // whole request; its post() (insert and commit)
  int errors = 0;
  int rereads = 0;
  std::string firstError;

  void fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(m);
    if (errors++ == 0) firstError = why;
  }
};

// The window: woken by its socket, it re-reads the queue on every notification of the room's
// channel (taking in notifications that came during the read before it sleeps again).
void windowLoop(Room& room, const std::atomic<bool>& stop) {
  try {
    Connection& c = *room.window;
    const std::string channel = ktv::store::roomChannel(room.number);
    Dataset queue(room.window);
    queue.setQuery(ktv::store::queries::requestQueue());
    queue.open();
    const int fd = c.socketDescriptor();
    while (!stop.load()) {
      bool changed = false;
      for (const ktv::store::Notification& n : c.pollNotifications())
        changed = changed || n.channel == channel;
      if (!changed) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      queue.close();
      queue.open();
      const int rows = queue.recordCount();
      const Clock::time_point now = Clock::now();
      std::lock_guard<std::mutex> lock(room.m);
      ++room.rereads;
      if (static_cast<int>(room.seen.size()) < rows) room.seen.resize(rows, now);
    }
  } catch (const std::exception& e) {
    room.fail(std::string("window: ") + e.what());
  }
}

// The requests: every 2 s from `first` on, a code looked up and its row appended.
void requestLoop(Room& room, Clock::time_point first, Clock::time_point end, int rooms) {
  try {
    Dataset song(room.background), storage(room.background), queue(room.background);
    storage.setQuery(ktv::store::queries::storageFolders());
    storage.open();
    queue.setQuery(ktv::store::queries::requestQueue());
    queue.open();
    // A stage has looked songs up before its first request (its start-up reads the library).
    song.setQuery(ktv::store::queries::songByCode(kFirstCode));
    song.open();
    int k = 0;
    for (Clock::time_point next = first; next < end;
         next += std::chrono::milliseconds(kRequestEveryMs), ++k) {
      std::this_thread::sleep_until(next);
      const std::int64_t code = kFirstCode + (room.number * 7919 + k * rooms) % kSongs;
      const Clock::time_point t0 = Clock::now();
      Clock::time_point posting;
      try {
        song.close();
        song.setQuery(ktv::store::queries::songByCode(code));
        song.open();
        if (song.recordCount() != 1) throw ktv::store::Error("code " + std::to_string(code) + " not found");
        const std::optional<std::string> path = ktv::store::songFilePath(song, storage);
        if (!path) throw ktv::store::Error("no storage folder for " + std::to_string(code));
        queue.append();
        try {
          queue.setString("number", std::to_string(code));
          queue.setString("song_name", song.asString("s_name"));
          queue.setString("song_path", *path);
          posting = Clock::now();
          queue.post();
        } catch (...) {
          queue.cancel();
          throw;
        }
      } catch (const std::exception& e) {
        room.fail(std::string("request: ") + e.what());
        continue;
      }
      const Clock::time_point t1 = Clock::now();
      std::lock_guard<std::mutex> lock(room.m);
      room.requested.push_back(std::to_string(code));
      room.posted.push_back(posting);
      room.requestMs.push_back(ms(t1 - t0));
      room.postMs.push_back(ms(t1 - posting));
    }
  } catch (const std::exception& e) {
    room.fail(std::string("requests: ") + e.what());
  }
}

int usage() {
  std::fprintf(stderr, "usage: bench_rooms [--rooms N] [--seconds N]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int rooms = 50, seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--rooms" || a == "--seconds") && i + 1 < argc) {
      const int v = std::atoi(argv[++i]);
      if (v < 1 || v > (a == "--rooms" ? 999 : 3600)) return usage();
      (a == "--rooms" ? rooms : seconds) = v;
    } else {
      return usage();
    }
  }
  try {
    // Commits flushed to disk, as on a venue's server.
    ktv::bench::ThrowawayCluster cluster(2 * rooms + 20, true);
    {
      auto maintenance = Connection::openServer({cluster.conninfo(), 0, "ktv bench"}, false);
      ktv::store::createServerDatabase(*maintenance, kDatabase);
    }
    const std::string server = cluster.conninfo() + " dbname=" + kDatabase;
    auto admin = Connection::openServer({server, 0, "ktv bench"}, false);
    ktv::store::createServerSchema(*admin, false);
    const ktv::bench::LibraryOptions shape{.first_code = kFirstCode,
                                           .shape = ktv::bench::numbered_song};
    ktv::bench::fill_server_library(*admin, kSongs, shape);
    {
      ktv::store::Statement storage(*admin, "INSERT INTO venue.save_path (d_path) VALUES (?)", "bench");
      storage.bind(1, std::string("/srv/ktv/songs/"));
      storage.step();
    }

    std::vector<std::unique_ptr<Room>> all;
    for (int n = 1; n <= rooms; ++n) {
      auto room = std::make_unique<Room>();
      room->number = n;
      const std::string role =
          ktv::store::createRoomWithRole(*admin, n, "包房 " + std::to_string(n));
      room->address = ktv::store::addressWithUser(server, role);
      // The window's connection listens, as the stage's does; the other one does not.
      ktv::store::ServerAddress window(room->address, n, "ktv stage");
      window.channels = ktv::store::roomChannels(n);
      window.timeouts = ktv::store::kStageWindowTimeouts;  // as the stage's window sets them
      room->window = Connection::openServer(window);
      room->background = Connection::openServer({room->address, n, "ktv stage web"});
      // Honest roles: the login is the room's, and it may not write the library.
      ktv::store::Statement who(*room->window, "SELECT current_user", "bench");
      if (!who.step() || who.textAt(0) != role || ktv::store::mayWriteLibrary(*room->window))
        throw std::runtime_error("room " + std::to_string(n) + " is not logged in as its own role");
      all.push_back(std::move(room));
    }
    std::printf("bench_rooms: %d rooms, each its own role with 2 connections; %d songs; a request "
                "every %d ms per room for %d s\n",
                rooms, kSongs, kRequestEveryMs, seconds);
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::vector<std::thread> windows, requesters;
    for (auto& r : all) windows.emplace_back(windowLoop, std::ref(*r), std::cref(stop));
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(500);
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    for (std::size_t i = 0; i < all.size(); ++i) {
      // The rooms' requests spread over the 2 s.
      const auto offset = std::chrono::milliseconds(kRequestEveryMs * static_cast<int>(i) / rooms);
      requesters.emplace_back(requestLoop, std::ref(*all[i]), start + offset, end, rooms);
    }
    for (std::thread& t : requesters) t.join();
    // The windows get up to 5 s to see the last rows.
    const Clock::time_point grace = Clock::now() + std::chrono::seconds(5);
    auto allSeen = [&] {
      for (auto& r : all) {
        std::lock_guard<std::mutex> lock(r->m);
        if (r->seen.size() < r->posted.size()) return false;
      }
      return true;
    };
    while (!allSeen() && Clock::now() < grace) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (std::thread& t : windows) t.join();

    // Every request queued exactly once, in order: the rooms' queues as the server holds them.
    std::vector<double> requestMs, notifyMs, firstMs, laterMs, postMs;
    int errors = 0, unseen = 0, wrongQueues = 0, requests = 0, rereads = 0;
    for (auto& r : all) {
      errors += r->errors;
      if (r->errors > 0) std::fprintf(stderr, "room %d: %d errors, first: %s\n", r->number, r->errors, r->firstError.c_str());
      requests += static_cast<int>(r->requested.size());
      rereads += r->rereads;
      requestMs.insert(requestMs.end(), r->requestMs.begin(), r->requestMs.end());
      postMs.insert(postMs.end(), r->postMs.begin(), r->postMs.end());
      for (std::size_t i = 0; i < r->requestMs.size(); ++i)
        (i == 0 ? firstMs : laterMs).push_back(r->requestMs[i]);
      for (std::size_t i = 0; i < r->posted.size(); ++i) {
        if (i >= r->seen.size()) {
          ++unseen;
          continue;
        }
        notifyMs.push_back(std::max(0.0, ms(r->seen[i] - r->posted[i])));
      }
      ktv::store::Statement q(*admin,
                              "SELECT number FROM room_" + std::to_string(r->number) +
                                  ".song_queue ORDER BY row_order",
                              "bench");
      std::vector<std::string> held;
      while (q.step()) held.push_back(q.textAt(0));
      if (held != r->requested) {
        ++wrongQueues;
        std::fprintf(stderr, "room %d: %zu rows queued for %zu requests\n", r->number, held.size(),
                     r->requested.size());
      }
    }
    errors += unseen + wrongQueues;
    const double requestP99 = percentile(requestMs, 0.99), notifyP99 = percentile(notifyMs, 0.99);
    std::printf("  requests posted %d, queue re-reads %d\n", requests, rereads);
    std::printf("  request (lookup by code -> row posted): p50 %.1f ms, p99 %.1f ms, max %.1f ms"
                "   goal p99 <= 20 ms: %s\n",
                percentile(requestMs, 0.5), requestP99, percentile(requestMs, 1.0),
                ktv::bench::verdict(requestP99, 20));
    std::printf("    of which each room's first request (a connection's first insert): p50 %.1f ms, "
                "max %.1f ms; the others: p99 %.1f ms\n",
                percentile(firstMs, 0.5), percentile(firstMs, 1.0), percentile(laterMs, 0.99));
    std::printf("    of which the post (insert and durable commit): p50 %.1f ms, p99 %.1f ms\n",
                percentile(postMs, 0.5), percentile(postMs, 0.99));
    std::printf("  notification -> queue re-read: p50 %.1f ms, p99 %.1f ms, max %.1f ms"
                "   goal p99 <= 100 ms: %s\n",
                percentile(notifyMs, 0.5), notifyP99, percentile(notifyMs, 1.0),
                ktv::bench::verdict(notifyP99, 100));
    std::printf("  errors %d (rows never seen by their window %d, queues not as requested %d)"
                "   goal 0: %s\n",
                errors, unseen, wrongQueues, errors == 0 ? "ok" : "OVER GOAL");
    std::printf("  every request queued exactly once: %s\n", wrongQueues == 0 ? "yes" : "NO");
    const bool ok = requests > 0 && requestP99 <= 20 && notifyP99 <= 100 && errors == 0;
    std::printf("  %s\n", ok ? "all goals met" : "some goals missed");
    all.clear();
    admin.reset();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_rooms: %s\n", e.what());
    return 1;
  }
}
