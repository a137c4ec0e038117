/*
 * Runs the server's connections on one Asio thread. accept() passes each socket to take(), which
 * makes room through victim() and connectionToDrop(); readMore(), onBytes() and parse() feed a
 * Beast parser, checkHead() vets each head, and deliver() hands the request over. The connection
 * then stays busy until reply() calls write(). A written answer resumes parse() for pipelined
 * bytes or, if it is the last, calls linger(); stream() instead makes a push connection fed
 * through pushWrite(). One timer per connection carries every deadline through arm()'s rounds, and
 * drop() is the one exit that keeps conns, perAddress and the closed hook in step.
 */
#include "stage/web/connections.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <QtGlobal>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace ktv::stage::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 4096;
// Unparsed bytes a connection may hold: a whole head and body, and one read beyond them.
constexpr std::size_t kBufferLimit = kMaxHeaderBytes + kMaxBodyBytes + kReadChunk;
// The total a lingering or push connection may still send, counted across all its reads, before it
// is dropped.
constexpr std::size_t kLingerBytes = 64 * 1024;
// Unwritten push bytes above this make push() drop the connection.
constexpr std::size_t kMaxPushWaiting = 256 * 1024;

// IPv4 and IPv4-mapped peers count by their whole address, other IPv6 peers by their /64. For
// example, 2001:db8:1:2:a:b:c:d and 2001:db8:1:2::5 both give 2001:db8:1:2::/64.
std::string keyOf(const asio::ip::address& a) {
  if (a.is_v6()) {
    const asio::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type b = v6.to_bytes();
    // Bytes 8 to 15 are the interface identifier; zeroing them leaves the network prefix, so one
    // phone's changing addresses count as one.
    for (std::size_t i = 8; i < b.size(); ++i) b[i] = 0;
    return asio::ip::address_v6(b).to_string() + "/64";
  }
  return a.to_string();
}

}  // namespace

// Parses with an error code, so text that is no address yields an empty key rather than an
// exception.
std::string addressKey(const std::string& ip) {
  boost::system::error_code ec;
  const asio::ip::address a = asio::ip::make_address(ip, ec);
  return ec ? std::string() : keyOf(a);
}

// Works in two passes. The first groups views by address, keeping a count and the idlest push and
// non-push connection of each. The second takes, among addresses with an eligible candidate, the
// highest count, with ties going to the idler candidate. Example: A holds three (one waiting, two
// plain with progress 50 and 100) and B holds one push. A offers its plain one at 50, B offers its
// push, and A wins with 3 against 1.
std::uint64_t connectionToDrop(const std::vector<ConnectionView>& open,
                               const std::string& sameAddress) {
  // The lower rank goes first (leaving 0, plain 1, waiting on the handler 2); within a rank the
  // smaller, older progress goes first.
  auto rank = [](const ConnectionView& c) { return c.leaving ? 0 : c.waiting ? 2 : 1; };
  auto idler = [&](const ConnectionView* a, const ConnectionView* b) {
    // A null b means nothing has been chosen yet, so a wins.
    if (!b) return true;
    if (rank(*a) != rank(*b)) return rank(*a) < rank(*b);
    return a->progress < b->progress;
  };
  struct Address {
    int count = 0;
    const ConnectionView* other = nullptr;  // its idlest connection that is no push connection
    const ConnectionView* push = nullptr;   // its idlest push connection
    // A push connection is offered only as its address's sole connection; an address holding
    // several push connections and nothing else offers none in the first pass.
    const ConnectionView* eligible() const { return other ? other : count == 1 ? push : nullptr; }
  };
  // Keys view the strings inside `open`, which outlives the map.
  std::unordered_map<std::string_view, Address> addresses;
  for (const ConnectionView& c : open) {
    // With sameAddress set only one address competes, so the count test below decides nothing and
    // idleness alone picks.
    if (!sameAddress.empty() && c.address != sameAddress) continue;
    Address& a = addresses[c.address];
    ++a.count;
    const ConnectionView*& best = c.push ? a.push : a.other;
    if (idler(&c, best)) best = &c;
  }
  const ConnectionView* victim = nullptr;
  int most = 0;
  for (const auto& [key, a] : addresses) {
    const ConnectionView* candidate = a.eligible();
    if (!candidate) continue;
    // `most` starts at 0 and every count is at least 1, so the first candidate seen is always
    // taken.
    if (a.count > most || (a.count == most && idler(candidate, victim))) {
      victim = candidate;
      most = a.count;
    }
  }
  if (!victim) {
    // Nothing but push connections, each address holding several: the idlest of the address
    // holding the most.
    for (const auto& [key, a] : addresses) {
      if (!a.push) continue;
      if (a.count > most || (a.count == most && idler(a.push, victim))) {
        victim = a.push;
        most = a.count;
      }
    }
  }
  // Ids start at 1, so 0 names no connection; the callers' loops stop on it.
  return victim ? victim->id : 0;
}

namespace {

// One accepted socket and the state its reads, parser, writes and deadline share. Each pending
// Asio handler holds a shared_ptr to it, so it outlives its erasure from conns until those
// handlers have run.
struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  std::uint64_t id = 0;
  std::string address;
  tcp::socket socket;
  asio::steady_timer timer;
  std::uint64_t timerRound = 0;  // a wait of an earlier round finds its round over
  // Its max_size is kBufferLimit; readMore answers 431 once it is full.
  beast::flat_buffer buffer{kBufferLimit};
  // Empty between requests; a new one is made for each request.
  std::optional<http::request_parser<http::string_body>> parser;
  // Makes checkHead run once per request.
  bool headChecked = false;
  std::size_t parsed = 0;  // bytes of the current request the parser has taken
  // Filled by decodeTarget in checkHead and moved into the request by deliver.
  QString path;
  QList<QPair<QString, QString>> query;
  Steady::time_point progress;   // accepted, or its last answer written
  bool requestStarted = false;   // some bytes of a request not yet whole have come
  qint64 requestSinceClock = 0;  // when they began, by the server's clock
  // reading: a read is pending; busy: the handler holds the request; writing: a write is pending;
  // closing: the answer being written is the last; lingering: that answer is out and reads are
  // discarded.
  bool reading = false, busy = false, writing = false, closing = false, lingering = false;
  // Set once, by drop(); every completion handler that finds it set returns at once.
  bool gone = false;
  bool keepAlive = true;  // of the request being answered
  // Bytes discarded while lingering or drained from a push client, compared with kLingerBytes.
  std::size_t lingerBytes = 0;
  // A push connection: what waits to be written, and where what the client sends is dropped.
  bool push = false;
  // Bytes not yet handed to async_write; pushWrite takes all of them at once.
  std::string pending;
  // Scratch space for drainRead; what lands there is never read.
  std::array<char, 64> drain{};
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace

// All of its state is touched only on the io_context's thread. conns, keyed by id and so ordered
// oldest first, and perAddress count the same connections; take() and drop() keep them in step.
struct Connections::Impl {
  Handler handler;
  Failure failure;
  std::function<qint64()> clock;
  // Concurrency hint 1, matching the single thread that runs it.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  std::map<std::uint64_t, ConnPtr> conns;
  std::unordered_map<std::string, int> perAddress;
  // Starts at 1 so that 0, connectionToDrop's answer for none, never names a connection.
  std::uint64_t nextId = 1;
  std::thread thread;
  quint16 port = 0;
  // Set by stop()'s posted task; accept, repeat and drop check it.
  bool stopped = false;
  std::function<void(std::uint64_t)> closedHook;
  // Held by unique_ptr so that repeat()'s reference to each timer stays valid as the vector grows.
  std::vector<std::unique_ptr<asio::steady_timer>> repeating;

  void accept();
  void take(tcp::socket s);
  ConnPtr victim(const std::string& address) const;
  void drop(const ConnPtr& c);
  void repeat(asio::steady_timer& t, int ms, std::function<void()> f);
  void pushWrite(const ConnPtr& c);
  void drainRead(const ConnPtr& c);
  void arm(const ConnPtr& c, int ms);
  void onTimer(const ConnPtr& c);
  void readMore(const ConnPtr& c);
  void onBytes(const ConnPtr& c);
  void parse(const ConnPtr& c);
  int checkHead(Conn& c);
  void deliver(const ConnPtr& c);
  void write(const ConnPtr& c, const HttpResponse& r, bool keepAlive);
  // An error answer always ends the connection, because keepAlive is passed as false.
  void fail(const ConnPtr& c, int status) { write(c, failure(status), false); }
  void linger(const ConnPtr& c);
  // The start is stamped with the injected clock, so tests can age a request; onBytes compares
  // against it.
  void startRequest(Conn& c) {
    c.requestStarted = true;
    c.requestSinceClock = clock();
  }
};

// Re-issues itself after each socket, so exactly one accept is pending; operation_aborted arrives
// when stop() closes the acceptor.
void Connections::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
    if (stopped || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or the like: try again shortly rather than spin.
      acceptRetry.expires_after(std::chrono::milliseconds(100));
      acceptRetry.async_wait([this](boost::system::error_code e) {
        if (!e && !stopped) accept();
      });
      return;
    }
    take(std::move(s));
    accept();
  });
}

// A socket whose peer endpoint cannot be read is closed as it goes out of scope here.
void Connections::Impl::take(tcp::socket s) {
  boost::system::error_code ec;
  const tcp::endpoint peer = s.remote_endpoint(ec);
  if (ec) return;
  const std::string key = keyOf(peer.address());
  // Room for the newcomer: this address's idlest first; then, over the total, the idlest of the
  // address holding the most.
  while (perAddress[key] >= limits::kMaxConnectionsPerAddress) {
    const ConnPtr c = victim(key);
    // Nothing eligible ends the loop, and the newcomer is still taken above the cap.
    if (!c) break;
    drop(c);
  }
  while (int(conns.size()) >= limits::kMaxConnections) {
    const ConnPtr c = victim({});
    if (!c) break;
    drop(c);
  }
  auto c = std::make_shared<Conn>(std::move(s));
  c->id = nextId++;
  c->address = key;
  c->progress = Steady::now();
  perAddress[key] += 1;
  conns.emplace(c->id, c);
  // The idle deadline runs until the first byte of a request arrives.
  arm(c, limits::kIdleMs);
  readMore(c);
}

// Filters by address itself so the vector stays small. Closing and lingering map to leaving, busy
// to waiting, and progress to milliseconds since the steady clock's epoch.
ConnPtr Connections::Impl::victim(const std::string& address) const {
  std::vector<ConnectionView> open;
  open.reserve(conns.size());
  for (const auto& [id, c] : conns) {
    if (!address.empty() && c->address != address) continue;
    open.push_back({id, c->address, c->closing || c->lingering, c->busy, c->push,
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        c->progress.time_since_epoch()).count()});
  }
  const auto it = conns.find(connectionToDrop(open, address));
  return it == conns.end() ? nullptr : it->second;
}

void Connections::Impl::drop(const ConnPtr& connection) {
  // A copy: the caller's pointer may be the one in `conns` that the erase below destroys.
  const ConnPtr c = connection;
  // Because of gone, a connection is erased, counted down and reported once only, however many
  // paths drop it.
  if (!c || c->gone) return;
  c->gone = true;
  conns.erase(c->id);
  // An entry reaching zero is erased, so countOf gives 0 and the map does not keep departed
  // addresses.
  if (--perAddress[c->address] <= 0) perAddress.erase(c->address);
  boost::system::error_code ec;
  // Closing makes pending reads and writes complete with an error; their handlers then return on
  // gone.
  c->socket.close(ec);
  c->timer.cancel();
  // Silent during stop(), which drops every connection at once.
  if (closedHook && !stopped) closedHook(c->id);
}

// The next wait is set only after f returns, so runs never overlap and each interval counts from
// the end of the previous run.
void Connections::Impl::repeat(asio::steady_timer& t, int ms, std::function<void()> f) {
  t.expires_after(std::chrono::milliseconds(ms));
  // t is captured by reference; every() keeps it alive in repeating.
  t.async_wait([this, &t, ms, f = std::move(f)](boost::system::error_code ec) mutable {
    if (ec || stopped) return;
    f();
    repeat(t, ms, std::move(f));
  });
}

// Sends every waiting byte in one write. Bytes pushed meanwhile gather in pending and go when the
// completion calls pushWrite again.
void Connections::Impl::pushWrite(const ConnPtr& c) {
  if (c->gone || c->writing || c->pending.empty()) return;
  // The string lives in the handler's capture until the write completes, because asio::buffer only
  // refers to its memory.
  auto out = std::make_shared<std::string>(std::move(c->pending));
  c->pending.clear();
  c->writing = true;
  // The whole batch must be taken within kWriteMs, or onTimer drops the push connection.
  arm(c, limits::kWriteMs);
  asio::async_write(c->socket, asio::buffer(*out),
                    [this, c, out](boost::system::error_code ec, std::size_t) {
                      c->writing = false;
                      if (c->gone) return;
                      if (ec) {
                        drop(c);
                        return;
                      }
                      c->progress = Steady::now();
                      ++c->timerRound;  // no deadline until the next message
                      c->timer.cancel();
                      pushWrite(c);
                    });
}

void Connections::Impl::drainRead(const ConnPtr& c) {
  // A push connection's client has nothing more to say; what it sends anyway is dropped (within
  // a bound), and its end ends the connection.
  c->socket.async_read_some(asio::buffer(c->drain),
                            [this, c](boost::system::error_code ec, std::size_t n) {
                              if (c->gone) return;
                              c->lingerBytes += n;
                              // The client closing its side arrives as an error (end of file) and
                              // ends the connection too.
                              if (ec || c->lingerBytes > kLingerBytes) {
                                drop(c);
                                return;
                              }
                              drainRead(c);
                            });
}

// Each call opens a new round. expires_after cancels the previous wait, and a wait that fired
// before the re-arm still finds itself superseded: round 3 waking after arm made round 4 returns
// at once.
void Connections::Impl::arm(const ConnPtr& c, int ms) {
  const std::uint64_t round = ++c->timerRound;
  c->timer.expires_after(std::chrono::milliseconds(ms));
  c->timer.async_wait([this, c, round](boost::system::error_code ec) {
    if (ec || c->gone || round != c->timerRound) return;
    onTimer(c);
  });
}

// Reached only for the most recently armed round.
void Connections::Impl::onTimer(const ConnPtr& c) {
  if (c->busy) return;  // the screen answers; no deadline meanwhile
  if (c->push) {
    if (c->writing) drop(c);  // a message not taken in time
    return;
  }
  if (c->writing || c->lingering || c->closing) {
    drop(c);
  } else if (c->requestStarted) {
    // fail writes a 408 with closing set, so the connection then lingers and ends.
    fail(c, 408);
  } else {
    drop(c);  // silent between requests
  }
}

// Keeps at most one read pending. Example: with 1000 bytes of room left it reads at most 1000;
// with none left the request cannot fit, so 431.
void Connections::Impl::readMore(const ConnPtr& c) {
  if (c->reading || c->gone) return;
  const std::size_t room = c->buffer.max_size() - c->buffer.size();
  if (room == 0) {
    fail(c, 431);
    return;
  }
  c->reading = true;
  c->socket.async_read_some(
      c->buffer.prepare(std::min(kReadChunk, room)),
      [this, c](boost::system::error_code ec, std::size_t n) {
        c->reading = false;
        if (c->gone) return;
        if (ec) {
          // The peer went (or closed its side): nothing more can come whole.
          drop(c);
          return;
        }
        c->buffer.commit(n);
        // A lingering connection only counts and discards what arrives, until end of file,
        // kLingerBytes or the linger deadline.
        if (c->lingering) {
          c->lingerBytes += c->buffer.size();
          c->buffer.consume(c->buffer.size());
          if (c->lingerBytes > kLingerBytes) drop(c);
          else readMore(c);
          return;
        }
        onBytes(c);
      });
}

// The first bytes of a request start its deadline. Later bytes are checked against the injected
// clock, so a request aged past kRequestMs is refused before the steady timer fires. Example:
// begun at 1000, bytes at 11001 give 10001 > 10000, so 408.
void Connections::Impl::onBytes(const ConnPtr& c) {
  if (c->closing || c->writing || c->busy) return;  // kept for later (bounded by the buffer)
  if (!c->requestStarted) {
    startRequest(*c);
    arm(c, limits::kRequestMs);
  } else if (clock() - c->requestSinceClock > limits::kRequestMs) {
    // Trickled in: a request does not hold its connection for long either.
    fail(c, 408);
    return;
  }
  parse(c);
}

// Loops so that requests already buffered one after another are handled in turn. It stops while
// the connection is busy, writing, closing or gone, and write's completion calls it again.
void Connections::Impl::parse(const ConnPtr& c) {
  while (!c->gone && !c->busy && !c->writing && !c->closing) {
    if (!c->parser && c->buffer.size() == 0) {
      // Between requests: silent for kIdleMs and it is closed.
      c->requestStarted = false;
      arm(c, limits::kIdleMs);
      readMore(c);
      return;
    }
    if (!c->requestStarted) {
      startRequest(*c);  // bytes sent ahead with the last request
      arm(c, limits::kRequestMs);
    }
    // A fresh parser for each request; Beast itself enforces the header and body limits.
    if (!c->parser) {
      c->parser.emplace();
      c->parser->header_limit(kMaxHeaderBytes);
      c->parser->body_limit(kMaxBodyBytes);
      c->headChecked = false;
      c->parsed = 0;
    }
    http::request_parser<http::string_body>& p = *c->parser;
    const std::string_view data(static_cast<const char*>(c->buffer.data().data()),
                                c->buffer.size());
    // The request line, while the parser has taken none of it: it must end within 2 KB.
    std::string firstLine;
    if (c->parsed == 0) {
      // Checked on the raw bytes before Beast sees them; with no CRLF yet, it fails only once the
      // data already exceeds kMaxRequestLine.
      const std::size_t lineEnd = data.find("\r\n");
      if ((lineEnd == std::string_view::npos && data.size() > std::size_t(kMaxRequestLine)) ||
          (lineEnd != std::string_view::npos && lineEnd > std::size_t(kMaxRequestLine))) {
        fail(c, 414);
        return;
      }
      // Kept for the 505 test below; without a CRLF it holds all the data.
      firstLine = std::string(data.substr(0, lineEnd));
    }
    boost::system::error_code ec;
    // put may take only part of the buffer, for example stopping at the end of the head; the rest
    // stays for the next pass.
    const std::size_t used = p.put(c->buffer.data(), ec);
    c->buffer.consume(used);
    c->parsed += used;
    // need_more only asks for more bytes; any other error is answered and ends the connection.
    if (ec && ec != http::error::need_more) {
      int status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      // A version this server does not speak, rather than a malformed line.
      const std::size_t v = firstLine.rfind(" HTTP/");
      // Example: a first line ending " HTTP/2.0" has 9 characters from v, is neither 1.1 nor 1.0,
      // and reads digit, dot, digit, so 400 becomes 505. When the parser had already taken bytes,
      // firstLine is empty and 400 stays.
      if (status == 400 && v != std::string::npos && firstLine.size() == v + 9 &&
          firstLine.compare(v + 1, 8, "HTTP/1.1") != 0 && firstLine.compare(v + 1, 8, "HTTP/1.0") != 0 &&
          std::isdigit(static_cast<unsigned char>(firstLine[v + 6])) && firstLine[v + 7] == '.' &&
          std::isdigit(static_cast<unsigned char>(firstLine[v + 8])))
        status = 505;
      fail(c, status);
      return;
    }
    // The head is vetted once, as soon as it is whole and before any body is read on.
    if (p.is_header_done() && !c->headChecked) {
      if (const int status = checkHead(*c)) {
        fail(c, status);
        return;
      }
      c->headChecked = true;
    }
    // deliver leaves the connection busy, or already writing if the handler replied at once, so
    // continue ends the loop until that answer is written.
    if (p.is_done()) {
      deliver(c);
      continue;
    }
    // Otherwise the parser took bytes and more remain, such as a body after its head, and the loop
    // feeds them.
    if (ec == http::error::need_more || c->buffer.size() == 0 || used == 0) {
      readMore(c);
      return;
    }
  }
}

// What the server refuses in a head that Beast took: 0 when the request may be read on.
int Connections::Impl::checkHead(Conn& c) {
  const http::request_parser<http::string_body>::value_type& m = c.parser->get();
  if (m.version() != 10 && m.version() != 11) return 505;
  if (m.method() != http::verb::get && m.method() != http::verb::post) return 405;
  // Estimates the request line: the method, the target, two spaces and "HTTP/1.x" make the 10.
  if (m.method_string().size() + m.target().size() + 10 > std::size_t(kMaxRequestLine)) return 414;
  int fields = 0;
  // Counts every field; a repeated name counts each time.
  for (auto it = m.begin(); it != m.end(); ++it) ++fields;
  if (fields > kMaxHeaders) return 431;
  // One Host: two could name two different sites to two readers of the request.
  if (m.count(http::field::host) > 1) return 400;
  // Any Transfer-Encoding, chunked included, is refused, so a body comes only with Content-Length.
  if (m.count(http::field::transfer_encoding) > 0) return 501;
  const auto length = c.parser->content_length();
  if (length && *length > std::uint64_t(kMaxBodyBytes)) return 413;
  // A POST must state its length; a GET may omit it.
  if (!length && m.method() == http::verb::post) return 411;
  // Fills c.path and c.query, which deliver moves into the request.
  if (!decodeTarget(std::string_view(m.target().data(), m.target().size()), c.path, c.query))
    return 400;
  return 0;
}

// Leaves the connection busy with no deadline until reply() or stream() takes it over.
void Connections::Impl::deliver(const ConnPtr& c) {
  http::request<http::string_body> m = c->parser->release();
  // Reset so that parse's next pass builds a new parser for any bytes buffered after this request.
  c->parser.reset();
  c->requestStarted = false;
  HttpRequest r;
  r.method = QByteArray(m.method_string().data(), qsizetype(m.method_string().size()));
  r.path = std::move(c->path);
  r.query = std::move(c->query);
  for (const auto& f : m) {
    std::string name(f.name_string().data(), f.name_string().size());
    // Names are lowercased to match HttpRequest::header; a name sent twice keeps its last value.
    for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    r.headers[name] = QByteArray(f.value().data(), qsizetype(f.value().size()));
  }
  r.body = QByteArray(m.body().data(), qsizetype(m.body().size()));
  r.keepAlive = m.keep_alive();
  // Kept for reply(), which decides from it whether the connection stays open.
  c->keepAlive = r.keepAlive;
  c->busy = true;
  ++c->timerRound;  // no deadline while the request is handled
  c->timer.cancel();
  handler(c->id, c->address, r);
}

namespace {

// The status, the headers every answer carries and the answer's own.
template <class Fields>
void setHead(http::header<false, Fields>& m, const HttpResponse& r) {
  // Every answer states HTTP/1.1, whatever the request's version.
  m.version(11);
  m.result(static_cast<unsigned>(r.status));
  m.set(http::field::content_type, r.contentType.toStdString());
  m.set(http::field::cache_control, "no-store");
  m.set("X-Content-Type-Options", "nosniff");
  m.set("X-Frame-Options", "DENY");
  m.set("Referrer-Policy", "no-referrer");
  // insert, not set: the answer's own headers are added, and a name may appear more than once.
  for (const auto& [name, value] : r.headers)
    m.insert(beast::string_view(name.constData(), std::size_t(name.size())), value.toStdString());
}

}  // namespace

// One answer at a time: a call while writing, or after drop, does nothing.
void Connections::Impl::write(const ConnPtr& c, const HttpResponse& r, bool keepAlive) {
  if (c->gone || c->writing) return;
  auto m = std::make_shared<http::response<http::string_body>>();
  setHead(m->base(), r);
  // An answer's close flag ends even a keep-alive request's connection.
  keepAlive = keepAlive && !r.close;
  m->set(http::field::connection, keepAlive ? "keep-alive" : "close");
  m->body().assign(r.body.constData(), std::size_t(r.body.size()));
  // Sets Content-Length from the body.
  m->prepare_payload();
  c->writing = true;
  c->closing = !keepAlive;
  // The answer must be taken within kWriteMs, or onTimer drops the connection.
  arm(c, limits::kWriteMs);
  http::async_write(c->socket, *m, [this, c, m](boost::system::error_code ec, std::size_t) {
    c->writing = false;
    if (c->gone) return;
    if (ec) {
      drop(c);
      return;
    }
    // A just-answered connection has recent progress and so ranks among the last that victim()
    // picks.
    c->progress = Steady::now();
    if (c->closing) {
      linger(c);
      return;
    }
    // Keep-alive: parse handles bytes buffered meanwhile or, with none, arms the idle deadline and
    // reads.
    parse(c);
  });
}

void Connections::Impl::linger(const ConnPtr& c) {
  // Closing at once with unread bytes would reset the connection, and the client could lose
  // the answer: its side is shut for sending, and what it still sends is read and dropped.
  c->lingering = true;
  // The rest of the request state and any buffered bytes are discarded; they will not be answered.
  c->parser.reset();
  c->buffer.consume(c->buffer.size());
  boost::system::error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  // After kLingerMs onTimer drops it, even if the client is still sending.
  arm(c, limits::kLingerMs);
  readMore(c);
}

// Only stores the callbacks; nothing happens until listen() and start().
Connections::Connections(Handler handler, Failure failure, std::function<qint64()> clock)
    : d(std::make_unique<Impl>()) {
  d->handler = std::move(handler);
  d->failure = std::move(failure);
  d->clock = std::move(clock);
}

Connections::~Connections() { stop(); }

QString Connections::listen(const QHostAddress& address, quint16 port) {
  boost::system::error_code ec;
  // Each attempt first closes any acceptor left open by a failed earlier attempt. With v6_only
  // off, one IPv6 socket also takes IPv4 peers as mapped addresses, which keyOf turns back into
  // IPv4.
  auto open = [&](const asio::ip::address& a, bool dualStack) {
    ec.clear();
    if (d->acceptor.is_open()) d->acceptor.close(ec);
    const tcp::endpoint at(a, port);
    d->acceptor.open(at.protocol(), ec);
    // reuse_address lets the port be bound again soon after a previous listener closed.
    if (!ec) d->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && a.is_v6()) d->acceptor.set_option(asio::ip::v6_only(!dualStack), ec);
    if (!ec) d->acceptor.bind(at, ec);
    if (!ec) d->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  bool ok;
  if (address == QHostAddress(QHostAddress::Any)) {
    // Both families where the computer has IPv6, else IPv4 alone.
    ok = open(asio::ip::address_v6::any(), true) || open(asio::ip::address_v4::any(), false);
  } else {
    // A specific address binds its one family only.
    const asio::ip::address a = asio::ip::make_address(address.toString().toStdString(), ec);
    ok = !ec && open(a, false);
  }
  if (!ok) return QString::fromStdString(ec.message());
  // Read back from the socket, so a requested port 0 yields the port the system chose.
  d->port = d->acceptor.local_endpoint(ec).port();
  return {};
}

quint16 Connections::port() const { return d->port; }

void Connections::setClosedHook(std::function<void(std::uint64_t)> hook) {
  d->closedHook = std::move(hook);
}

// Each call gets its own timer; the first run comes ms after the call, and stop() cancels it.
void Connections::every(int ms, std::function<void()> f) {
  d->repeating.push_back(std::make_unique<asio::steady_timer>(d->ioc));
  d->repeat(*d->repeating.back(), ms, std::move(f));
}

// Only a connection whose request the handler still holds can become a push connection. busy goes
// false, so a later reply() for it does nothing.
void Connections::stream(std::uint64_t id, const HttpResponse& head) {
  auto it = d->conns.find(id);
  if (it == d->conns.end()) return;
  const ConnPtr c = it->second;
  if (!c->busy || c->gone) return;
  c->busy = false;
  c->push = true;
  // The request's memory goes: a push connection holds little more than its socket.
  c->buffer.clear();
  c->buffer.shrink_to_fit();
  http::response_header<> h;
  setHead(h, head);
  // The stream has no length: it ends when the connection does.
  h.set(http::field::connection, "close");
  // Beast's operator<< serializes the head, which becomes the first pending bytes.
  std::ostringstream text;
  text << h;
  c->pending = text.str();
  ++c->timerRound;
  c->timer.cancel();
  d->pushWrite(c);
  // No read is pending while busy, so drainRead becomes the socket's only reader.
  d->drainRead(c);
}

// A client that does not take earlier messages makes pending grow: for example, 200 KB waiting
// plus a 60 KB message passes 256 KB and the connection is dropped.
void Connections::push(std::uint64_t id, const QByteArray& bytes) {
  auto it = d->conns.find(id);
  if (it == d->conns.end()) return;
  const ConnPtr c = it->second;
  if (!c->push || c->gone) return;
  c->pending.append(bytes.constData(), std::size_t(bytes.size()));
  if (c->pending.size() > kMaxPushWaiting) {
    d->drop(c);
    return;
  }
  d->pushWrite(c);
}

// An unknown id does nothing; drop also runs the closed hook.
void Connections::close(std::uint64_t id) {
  auto it = d->conns.find(id);
  if (it != d->conns.end()) d->drop(it->second);
}

// The first accept is queued before the thread starts, so run() has work and does not return at
// once.
void Connections::start(std::function<void()> onThread) {
  d->accept();
  d->thread = std::thread([this, onThread = std::move(onThread)] {
    if (onThread) onThread();
    // An exception thrown by a handler leaves run(); it is logged and run() resumes, and the
    // thread ends only when run() returns normally after stop().
    for (;;) {
      try {
        d->ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "phone requests: %s\n", e.what());
      }
    }
  });
}

// True from start() until stop() has joined the thread.
bool Connections::running() const { return d->thread.joinable(); }

// Does nothing if start() never ran.
void Connections::stop() {
  if (!d->thread.joinable()) return;
  // The teardown is posted so that it runs on the server's thread, like every other change to
  // conns. drop erases each connection, so taking begin() repeatedly empties the map; ioc.stop()
  // then ends run() and join returns.
  asio::post(d->ioc, [this] {
    d->stopped = true;
    boost::system::error_code ec;
    d->acceptor.close(ec);
    d->acceptRetry.cancel();
    for (auto& t : d->repeating) t->cancel();
    while (!d->conns.empty()) d->drop(d->conns.begin()->second);
    d->ioc.stop();
  });
  d->thread.join();
}

void Connections::post(std::function<void()> f) { asio::post(d->ioc, std::move(f)); }

// Ignored for an unknown id or one no longer awaiting an answer, for example after stream() or an
// earlier reply().
void Connections::reply(std::uint64_t id, const HttpResponse& response) {
  auto it = d->conns.find(id);
  if (it == d->conns.end()) return;
  const ConnPtr c = it->second;
  if (!c->busy) return;
  c->busy = false;
  d->write(c, response, c->keepAlive);
}

int Connections::count() const { return int(d->conns.size()); }

// address must be in keyOf's form, as addressKey gives it; 0 when it holds no connection.
int Connections::countOf(const std::string& address) const {
  auto it = d->perAddress.find(address);
  return it == d->perAddress.end() ? 0 : it->second;
}

}  // namespace ktv::stage::web
