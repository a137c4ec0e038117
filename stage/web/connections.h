// The phone request server's connections: Boost.Beast reads each request and writes each answer
// over Asio, on a thread of the server's own; what is this project's is the policy a shared
// Wi-Fi needs. "An address" is one IPv4 address or one IPv6 /64 (a phone can take many addresses
// of its network). Each address holds at most 8 connections and all at most 256; a new
// connection is always taken: over an address's cap the idlest connection of that address is
// dropped instead, over the total the idlest of the address holding the most connections (the
// idlest being the one whose last accepted request or answer lies furthest back), so slow or
// silent connections from a few addresses cannot shut phones out. A request must arrive whole
// within 10 s of its first byte (else 408), a connection silent for 15 s between requests is
// closed, an answer must be taken within 15 s. Any fault in a request's framing is answered and
// ends the connection.
//
// A push connection (stream) is an answer that does not end: its head, then messages as they
// come. It keeps no silence deadline (its messages count as activity, each one must be taken
// within 15 s) and is dropped for a newcomer only when its address holds no other connection.
#pragma once

#include <QHostAddress>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Which open connection makes room for a newcomer. Every connection as the policy sees it:
struct ConnectionView {
  std::uint64_t id = 0;
  std::string address;
  bool leaving = false;   // answered for the last time, on its way out
  bool waiting = false;   // its request is with the room's screen
  bool push = false;      // a push connection
  qint64 progress = 0;    // its last accepted request or answer (or its opening), any clock
};
// Over an address's cap (sameAddress: the newcomer's address) its idlest connection; over the
// total, the idlest of the address holding the most connections (among addresses holding as
// many, the one whose idlest is idlest). Idlest: leaving first, waiting last, else the oldest
// progress. A push connection goes only when its address holds no other connection (or nothing
// else is left). 0 when there is no connection.
std::uint64_t connectionToDrop(const std::vector<ConnectionView>& open,
                               const std::string& sameAddress);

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
  // On the server's thread: turns connection id, whose request is being handled, into a push
  // connection: `head` (the answer's status line and headers, without the blank line) goes now,
  // then each push(). Nothing when it is gone.
  void stream(std::uint64_t id, const HttpResponse& head);
  // On the server's thread: a message on push connection id (bytes as they go on the wire).
  // One that cannot take what it is sent (over 256 KB waiting) is dropped.
  void push(std::uint64_t id, const QByteArray& bytes);
  // On the server's thread: ends connection id at once.
  void close(std::uint64_t id);
  // Called on the server's thread whenever a connection ends, for whatever reason.
  void setClosedHook(std::function<void(std::uint64_t id)> hook);
  // Runs f on the server's thread every ms milliseconds, from start() to stop().
  void every(int ms, std::function<void()> f);

  // On the server's thread: connections open, all and of one address.
  int count() const;
  int countOf(const std::string& address) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace ktv::stage::web
