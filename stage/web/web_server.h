// The phone request server: the built-in page and its JSON API (docs/web-api.md) on a small,
// strict HTTP/1.1 server. It lives on a thread of its own (searches and the queue are read there,
// through its own database connections); a request is handed to the room's screen, on the
// screen's thread, by a RequestSink, and answered when the screen has queued it.
//
// Guarding the room: the room PIN opens a session (a cookie); five wrong PINs from one address
// lock that address out for a minute, doubling with every lock-out; one request per address per
// 5 s and 30 per hour, at most 10 of its songs waiting; bounded headers, bodies (4 KB),
// connections and idle time; JSON POSTs only, from the page's own origin; an address in Host
// (no names, so no DNS rebinding); nothing but the built-in routes is served.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "stage/web/http.h"

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace ktv::stage::web {

class SongSearch;

// What the room's screen made of one phone request.
struct PhoneOutcome {
  bool found = false;   // a song has this code
  bool queued = false;  // a queue entry was posted
  QString title;
  std::int64_t queue_id = 0;
  QString failure;  // an error the screen met ("" when none)
};

// Queues a song on the room's screen. Called on the thread of the server's sink context.
class RequestSink {
 public:
  virtual ~RequestSink() = default;
  virtual PhoneOutcome requestSong(std::int64_t song_n) = 0;
};

namespace limits {
inline constexpr int kMaxConnections = 256;
inline constexpr int kMaxConnectionsPerAddress = 32;
inline constexpr int kIdleMs = 15000;          // a connection silent this long is closed
inline constexpr int kRequestMs = 10000;       // a request must arrive whole within this time
inline constexpr qint64 kRequestSpacingMs = 5000;
inline constexpr int kRequestsPerHour = 30;
inline constexpr int kWaitingPerClient = 10;
inline constexpr int kPinFailures = 5;
inline constexpr qint64 kLockMs = 60000;       // doubled with each further lock-out
inline constexpr int kMaxSessions = 4096;
inline constexpr qint64 kSessionMs = 12 * 3600 * 1000LL;
inline constexpr int kMaxQueueShown = 200;
inline constexpr qint64 kMaxWriteBacklog = 1 << 20;
}  // namespace limits

struct ServerOptions {
  std::string startFolder;                    // the venue (its sysdata/ databases)
  QHostAddress address = QHostAddress::Any;   // tests listen on 127.0.0.1 only
  quint16 port = 8080;                        // 0: any free port
  std::string pin;
  QObject* sinkContext = nullptr;             // requestSong runs on this object's thread
  RequestSink* sink = nullptr;
  std::function<qint64()> clock;              // milliseconds; a steady clock when empty
};

class WebServer : public QObject {
  Q_OBJECT
 public:
  explicit WebServer(ServerOptions options);
  ~WebServer() override;

  // On the server's own thread: opens the databases and listens. "" when listening, else why not.
  QString start();
  quint16 port() const { return port_; }

  // Called after every handled request with its route, the server's time and the server thread's
  // processor time in microseconds (benchmarks); runs on the server's thread.
  std::function<void(const QString& route, qint64 micros, qint64 cpuMicros)> onHandled;

 private:
  struct Conn;
  struct Client {
    int pinFailures = 0;
    int lockouts = 0;
    qint64 lockedUntil = 0;
    qint64 lastRequest = -1;
    bool pending = false;
    std::deque<qint64> lastHour;
    std::vector<std::int64_t> queueIds;
    qint64 lastSeen = 0;
  };
  enum class PinCheck { Ok, Wrong, Locked };

  void acceptConnections();
  void readFrom(std::uint64_t id);
  void pump(Conn& c);
  void handle(Conn& c, HttpRequest& r);
  void reply(Conn& c, const HttpResponse& resp, bool keepAlive);
  void drop(std::uint64_t id);
  void finishRequest(std::uint64_t connId, const QString& client, const PhoneOutcome& o);

  HttpResponse page(const HttpRequest& r, Conn& c);
  HttpResponse session(const HttpRequest& r, Conn& c);
  HttpResponse songs(const HttpRequest& r);
  HttpResponse queue(const QString& client);
  // Either an answer now, or nothing (the answer follows when the screen has queued the song).
  std::optional<HttpResponse> request(const HttpRequest& r, Conn& c);

  PinCheck checkPin(Client& cl, const QString& pin, qint64& retryAfterS);
  QByteArray newSession(const QString& client);
  bool hasSession(const HttpRequest& r);
  QString crossSiteProblem(const HttpRequest& r, int& status) const;
  Client& client(const QString& key);
  qint64 now() const;

  ServerOptions opt_;
  QTcpServer* server_ = nullptr;
  quint16 port_ = 0;
  std::unique_ptr<SongSearch> search_;
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  QHash<QString, int> perAddress_;
  std::uint64_t nextId_ = 1;
  std::map<QByteArray, std::pair<qint64, QString>> sessions_;  // token -> (created, client)
  QHash<QString, Client> clients_;
};

}  // namespace ktv::stage::web
