// The phone request server's connections: Boost.Beast reads each request and writes each answer
// over Asio, on a thread of the server's own; what is this project's is the policy a shared
// Wi-Fi needs. "An address" is one IPv4 address or one IPv6 /64 (a phone can take many addresses
// of its network). Each address holds at most 8 connections and all at most 256; a new
// connection is always taken: over a cap, the idlest connection (of that address first) is
// dropped instead, the one whose last accepted request or answer lies furthest back, so slow or
// silent connections cannot shut phones out. A request must arrive whole within 10 s of its first
// byte (else 408), a connection silent for 15 s between requests is closed, an answer must be
// taken within 15 s. Any fault in a request's framing is answered and ends the connection.
#pragma once

#include <QHostAddress>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "stage/web/http.h"

namespace ktv::stage::web {

namespace limits {
inline constexpr int kMaxConnections = 256;
inline constexpr int kMaxConnectionsPerAddress = 8;
inline constexpr int kIdleMs = 15000;     // a connection silent this long between requests is closed
inline constexpr int kRequestMs = 10000;  // a request must arrive whole within this time
inline constexpr int kWriteMs = 15000;    // an answer must be taken within this time
inline constexpr int kLingerMs = 2000;    // after a last answer: what the client still sends is read
}  // namespace limits

// The address a connection counts against: "a.b.c.d" for IPv4 (an IPv4-mapped IPv6 address
// too), the network's "xxxx:xxxx:xxxx:xxxx::/64" for IPv6; "" when ip is not an address.
std::string addressKey(const std::string& ip);

class Connections {
 public:
  // A whole request arrived on connection `id` from `address`; runs on the server's thread.
  // The request is answered with reply(), at once or later.
  using Handler = std::function<void(std::uint64_t id, const std::string& address, HttpRequest&)>;
  // The answer to a request refused for its framing (400, 405, 408, 411, 413, 414, 431, 501, 505).
  using Failure = std::function<HttpResponse(int status)>;
  // clock: milliseconds, may be moved on by tests (a request older than kRequestMs by it is
  // refused when its next bytes come); the deadlines themselves run on the steady clock.
  Connections(Handler handler, Failure failure, std::function<qint64()> clock);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Binds and listens (on the caller's thread, before start). "" when listening, else why not.
  QString listen(const QHostAddress& address, quint16 port);
  quint16 port() const;
  // Starts the server's thread; first runs onThread there.
  void start(std::function<void()> onThread);
  // Ends every connection and the thread (waits for it). Called once, from outside the thread.
  void stop();
  bool running() const;

  // Runs f on the server's thread, later.
  void post(std::function<void()> f);
  // On the server's thread: the answer to connection id's request (nothing when it is gone); the
  // connection stays open when the request asked so and the answer does not close it.
  void reply(std::uint64_t id, const HttpResponse& response);
  // On the server's thread: connections open, all and of one address.
  int count() const;
  int countOf(const std::string& address) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace ktv::stage::web
