// Which push channel the phone server speaks: Server-Sent Events over its own connections
// (stage/web/connections.h, as it serves them) beside a WebSocket server on Boost.Beast, both on a
// thread of their own over loopback, with the same message (the room's state, 1 KB):
//  - memory per open connection: the heap in use before and after 200 clients (in a child
//    process, so only the server's side is counted) open one and hear a first message;
//  - broadcast latency: 200 messages 20 ms apart to 50 clients, from the server's sending to
//    each client's reading.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <QHostAddress>

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "bench/web/http_client.h"
#include "stage/web/connections.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ktv::bench::median;
using ktv::bench::percentile;

// Client counts and message count shared by both servers' runs. The memory phase opens 200
// clients, and the latency phase sends 200 broadcasts to each of 50 clients, so 10,000 receptions
// are expected per server.
constexpr int kMemoryClients = 200;
constexpr int kLatencyClients = 50;
constexpr int kMessages = 200;

// Milliseconds on the steady clock, which only gives differences meaning. Client and server share
// one process and clock here, so a sending time written into a message can be subtracted from a
// reading time.
double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// glibc's count of bytes handed out: uordblks for blocks in the arenas plus hblkhd for blocks
// served by mmap. It excludes freed memory still held by the allocator.
std::size_t heapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::uint32_t address(int n) { return 0x7F000000u + 3u * 256u + std::uint32_t(n); }

// A message of about 1 KB, with its sending time in it.
std::string message(double sentMs) {
  // The sending time comes first so Reader can find it by the "{\"sent\":" prefix. Entries are
  // appended until the text reaches 1000 bytes. The trailing comma then becomes the closing
  // bracket of the array.
  std::string m = "{\"sent\":" + std::to_string(sentMs) + ",\"queue\":[";
  while (m.size() < 1000) m += "{\"id\":1,\"title\":\"月亮代表我的心\",\"singer\":\"邓丽君\"},";
  m.back() = ']';
  return m + "}";
}

// The two servers behind one face: listen, then send a message to every open connection.
class PushServer {
 public:
  virtual ~PushServer() = default;
  virtual std::uint16_t port() const = 0;
  // Kept in an atomic because the main thread polls it while the server's own thread sets it.
  virtual int open() = 0;  // connections that took their first message (any thread)
  virtual void broadcast(const std::string& m) = 0;
  // What a client sends to open its channel.
  virtual std::string request() const = 0;
};

class SseServer : public PushServer {
 public:
  // Each request, whatever its path, is answered as an event stream. It gets the first message at
  // once, and its id is recorded for later broadcasts. open_ mirrors the number of recorded ids.
  SseServer()
      : conns_([this](std::uint64_t id, const std::string&, ktv::stage::web::HttpRequest&) {
                 conns_.stream(id, {200, "text/event-stream; charset=utf-8", {}, {}});
                 conns_.push(id, QByteArray::fromStdString("event: state\ndata: " + message(nowMs()) + "\n\n"));
                 ids_.push_back(id);
                 open_ = int(ids_.size());
               },
               [](int status) { return ktv::stage::web::HttpResponse{status, "text/plain", {}, {}, true}; },
               [] { return qint64(nowMs()); }) {
    // Dropping a closed connection's id keeps broadcast from pushing to ended streams.
    conns_.setClosedHook([this](std::uint64_t id) { std::erase(ids_, id); });
    // Port 0 lets the system choose a free port, which port() reads back.
    conns_.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    conns_.start({});
  }
  ~SseServer() override { conns_.stop(); }
  std::uint16_t port() const override { return conns_.port(); }
  int open() override { return open_; }
  void broadcast(const std::string& m) override {
    // The message is framed as one SSE event before posting. The loop over ids_ then runs inside
    // the posted task rather than on the caller's thread, and every connection gets the same
    // bytes.
    conns_.post([this, bytes = QByteArray::fromStdString("event: state\ndata: " + m + "\n\n")] {
      for (std::uint64_t id : ids_) conns_.push(id, bytes);
    });
  }
  std::string request() const override {
    return "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }

 private:
  ktv::stage::web::Connections conns_;
  std::vector<std::uint64_t> ids_;
  std::atomic<int> open_{0};
};

class WebSocketServer : public PushServer {
 public:
  // The first accept is queued before the thread calls run(), so the io_context has work and run()
  // does not return at once.
  WebSocketServer() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~WebSocketServer() override {
    // Closing is posted to the io thread because only that thread touches the acceptor and
    // sessions_. stop() ends run(), and join waits for it.
    asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& s : sessions_) s->ws.next_layer().close(ec);
      ioc_.stop();
    });
    thread_.join();
  }
  std::uint16_t port() const override { return acceptor_.local_endpoint().port(); }
  int open() override { return open_; }
  void broadcast(const std::string& m) override {
    // One shared string serves every session's queue. Each pending write's handler holds a
    // reference, so the text outlives all writes.
    asio::post(ioc_, [this, text = std::make_shared<std::string>(m)] {
      for (auto& s : sessions_) send(s, text);
    });
  }
  std::string request() const override {
    return "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }

 private:
  // Beast allows one outstanding async_write per stream, so messages wait in a queue. writing says
  // whether a write chain is running.
  struct Session {
    explicit Session(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer in;
    std::deque<std::shared_ptr<std::string>> waiting;
    bool writing = false;
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto session = std::make_shared<Session>(std::move(s));
      session->ws.text(true);
      // Only a completed handshake registers the session. It then queues the first message and
      // starts reading, so that a close by the client is noticed.
      session->ws.async_accept([this, session](boost::system::error_code e) {
        if (e) return;
        sessions_.push_back(session);
        send(session, std::make_shared<std::string>(message(nowMs())));
        open_ = int(sessions_.size());
        read(session);
      });
      // Re-arming right away lets the next client be accepted while this handshake is in progress.
      accept();
    });
  }
  // Incoming frames are discarded. The read exists to learn of a closed or failed connection,
  // which removes the session from broadcasts.
  void read(const std::shared_ptr<Session>& s) {
    s->ws.async_read(s->in, [this, s](boost::system::error_code ec, std::size_t) {
      if (ec) {
        std::erase(sessions_, s);
        return;
      }
      s->in.clear();
      read(s);
    });
  }
  // Queues the text. A write chain is started only if none is running; otherwise the running chain
  // will reach this entry.
  void send(const std::shared_ptr<Session>& s, std::shared_ptr<std::string> text) {
    s->waiting.push_back(std::move(text));
    if (s->writing) return;
    s->writing = true;
    write(s);
  }
  // The front entry stays queued until its write completes, then it is popped and the next one is
  // written. On error the chain stops and any entries left stay queued.
  void write(const std::shared_ptr<Session>& s) {
    auto text = s->waiting.front();
    s->ws.async_write(asio::buffer(*text), [this, s, text](boost::system::error_code ec, std::size_t) {
      s->waiting.pop_front();
      if (ec || s->waiting.empty()) {
        s->writing = false;
        return;
      }
      write(s);
    });
  }
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  std::vector<std::shared_ptr<Session>> sessions_;
  std::atomic<int> open_{0};
  std::thread thread_;
};

// Reads what a client's connection says: the messages' sending times, as received (SSE: the
// "data:" lines; WebSocket: the server's unmasked text frames, after its 101 answer).
class Reader {
 public:
  explicit Reader(bool webSocket) : ws_(webSocket) {}
  // Takes in bytes; returns the sending times of the messages they complete.
  std::vector<double> take(const char* bytes, std::size_t n) {
    in_.append(bytes, n);
    std::vector<double> sent;
    // The HTTP response head (the SSE headers, or the 101 answer) is skipped once. Bytes after its
    // blank line are kept as message data.
    if (!headDone_) {
      const std::size_t end = in_.find("\r\n\r\n");
      if (end == std::string::npos) return sent;
      in_.erase(0, end + 4);
      headDone_ = true;
    }
    for (;;) {
      std::string text;
      if (ws_) {
        // The server's frames are unmasked. The low 7 bits of the second byte give the length. The
        // value 126 means a 16-bit length follows in bytes 2 and 3, so a message of over 1000
        // bytes has its payload starting at offset 4.
        if (in_.size() < 2) break;
        std::size_t length = std::uint8_t(in_[1]) & 0x7F, at = 2;
        if (length == 126) {
          if (in_.size() < 4) break;
          length = std::size_t(std::uint8_t(in_[2])) << 8 | std::uint8_t(in_[3]);
          at = 4;
        }
        if (in_.size() < at + length) break;
        text = in_.substr(at, length);
        in_.erase(0, at + length);
      } else {
        // An SSE event ends at a blank line. Its text holds the "event:" and "data:" lines.
        const std::size_t end = in_.find("\n\n");
        if (end == std::string::npos) break;
        text = in_.substr(0, end);
        in_.erase(0, end + 2);
      }
      // The prefix "{\"sent\":" is 8 characters. stod reads the number after it and stops at the
      // following comma.
      const std::size_t k = text.find("{\"sent\":");
      if (k != std::string::npos) sent.push_back(std::stod(text.substr(k + 8)));
    }
    return sent;
  }

 private:
  bool ws_;
  bool headDone_ = false;
  std::string in_;
};

// Clients that open their channel and wait for a first message, in a process of their own.
void openInChild(PushServer& server, bool webSocket, int n, const std::function<void()>& measure) {
  // The ready pipe tells the parent that every client has heard its first message. The stop pipe
  // holds the clients open until measure() has run.
  int ready[2], stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    std::vector<int> fds;
    const std::string req = server.request();
    for (int i = 0; i < n; ++i) {
      const int fd = ktv::bench::connectFrom(server.port(), address(10 + i % 200));
      if (fd >= 0) ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    for (int fd : fds) {
      Reader r(webSocket);
      char chunk[4096];
      for (bool heard = false; !heard;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        // A failed or closed connection ends the wait for that client only, so the child still
        // reports ready.
        if (got <= 0) break;
        heard = !r.take(chunk, std::size_t(got)).empty();
      }
    }
    const char yes = 'r';
    // _exit skips the atexit handlers and static destructors of the forked copy of the parent.
    if (::write(ready[1], &yes, 1) != 1) ::_exit(1);
    char any;
    // Blocks until the parent writes a byte or closes, retrying reads that a signal interrupted.
    while (::read(stop[0], &any, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  char any;
  while (::read(ready[0], &any, 1) < 0 && errno == EINTR) {
  }
  // Gives the server time to settle after the last first message, before the heap is sampled.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  measure();
  const char bye = 'x';
  // If the stop byte cannot be written, the child is killed instead, so waitpid cannot hang.
  if (::write(stop[1], &bye, 1) != 1) ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], stop[0], stop[1]}) ::close(fd);
}

struct Figures {
  double perConnectionKb = 0;
  std::vector<double> latency;
  int missed = 0;
};

// Each phase builds a fresh server. The first sits in its own block, so it is destroyed before the
// latency phase starts.
Figures measure(bool webSocket) {
  Figures f;
  {
    std::unique_ptr<PushServer> server;
    if (webSocket) server = std::make_unique<WebSocketServer>();
    else server = std::make_unique<SseServer>();
    // Sampled after the server is built, so its idle allocations are excluded. For example,
    // 2,048,000 more bytes over 200 clients is 10 KB per connection.
    const std::size_t before = heapInUse();
    openInChild(*server, webSocket, kMemoryClients, [&] {
      f.perConnectionKb = double(heapInUse() - before) / 1024.0 / kMemoryClients;
    });
  }
  std::unique_ptr<PushServer> server;
  if (webSocket) server = std::make_unique<WebSocketServer>();
  else server = std::make_unique<SseServer>();
  std::vector<int> fds;
  std::vector<Reader> readers;
  const std::string req = server->request();
  for (int i = 0; i < kLatencyClients; ++i) {
    const int fd = ktv::bench::connectFrom(server->port(), address(10 + i));
    if (fd >= 0) ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
    readers.emplace_back(webSocket);
  }
  std::atomic<bool> stop{false};
  std::mutex m;
  // One thread polls every client, with a 20 ms timeout, and stamps all data ready in one poll
  // with the same arrival time. The mutex guards latency against the main thread's clear().
  std::thread reader([&] {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    char chunk[65536];
    while (!stop) {
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      const double at = nowMs();
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(p[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) {
          // A negative descriptor is ignored by poll, so an ended connection drops out.
          p[i].fd = -1;
          continue;
        }
        for (double sent : readers[i].take(chunk, std::size_t(n))) {
          std::lock_guard<std::mutex> lock(m);
          f.latency.push_back(at - sent);
        }
      }
    }
  });
  // Waits up to 200 × 20 ms = 4 s for all 50 clients to open.
  for (int i = 0; i < 200 && server->open() < kLatencyClients; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Lets the first messages arrive so they can be cleared. Only broadcasts then count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> lock(m);
    f.latency.clear();  // the first messages
  }
  for (int k = 0; k < kMessages; ++k) {
    server->broadcast(message(nowMs()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Leaves 500 ms for the last broadcasts to be read before the reader stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  reader.join();
  for (int fd : fds) ::close(fd);
  // Expected 50 × 200 = 10,000 receptions less those read. Anything lost, or still in flight at
  // the stop, counts as missed.
  f.missed = kLatencyClients * kMessages - int(f.latency.size());
  return f;
}

}  // namespace

int main() {
  try {
    // Two rounds, each running both servers in turn.
    for (int round = 0; round < 2; ++round) {
      // Alternating runs: this computer's speed varies.
      for (bool webSocket : {false, true}) {
        const Figures f = measure(webSocket);
        std::printf("%-21s memory per open connection %.1f KB of heap; broadcast of %d 1 KB "
                    "messages to %d clients: median %.2f ms, p99 %.2f ms, missed %d\n",
                    webSocket ? "WebSocket (Beast):" : "Server-Sent Events:", f.perConnectionKb,
                    kMessages, kLatencyClients, median(f.latency), percentile(f.latency, 0.99),
                    f.missed);
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_push_channel: %s\n", e.what());
    return 1;
  }
  return 0;
}
