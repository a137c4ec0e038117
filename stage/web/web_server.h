// The phone request server: the built-in page and its JSON API (docs/web-api.md). Its
// connections are Boost.Beast's on Asio, on a thread of the server's own (connections.h), where
// searches and the queue are read too, through its own database connections; a request is handed
// to the room's screen, on the screen's thread, by a RequestSink, and answered when the screen
// has queued it.
//
// Guarding the room: the room key or PIN opens a session (a cookie), under the rules of
// room_guard.h; one request per address per 5 s and 30 per hour, at most 10 of its songs
// waiting; bounded headers, bodies (4 KB), connections and time; JSON POSTs only, from the page's
// own origin (a PIN too); an address in Host (no names, so no DNS rebinding); nothing but the
// built-in routes is served.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "stage/web/connections.h"
#include "stage/web/http.h"
#include "stage/web/room_guard.h"

namespace ktv::store {
class ConnectionLease;
}

namespace ktv::stage::web {

class SongSearch;

// What the room's screen made of one phone request.
struct PhoneOutcome {
  bool found = false;   // a song has this code
  bool queued = false;  // a queue entry was posted
  QString title;
  std::int64_t queue_id = 0;
  QString failure;  // an error the screen met ("" when none)
  bool server_lost = false;  // the venue's server is out of reach: nothing was queued
};

// Queues a song on the room's screen. Called on the thread of the server's sink context.
class RequestSink {
 public:
  virtual ~RequestSink() = default;
  virtual PhoneOutcome requestSong(std::int64_t song_n) = 0;
};

namespace limits {
inline constexpr int kMaxQueueShown = 200;
inline constexpr std::int64_t kMaxSongCode = 999999;  // codes are whole numbers 1..999999
}  // namespace limits

struct ServerOptions {
  std::string startFolder;                    // the venue (its sysdata/ databases)
  QHostAddress address = QHostAddress::Any;   // tests listen on 127.0.0.1 only
  quint16 port = 8080;                        // 0: any free port
  std::string pin;
  std::string roomKey;
  QObject* sinkContext = nullptr;             // requestSong runs on this object's thread
  RequestSink* sink = nullptr;
  std::function<qint64()> clock;              // milliseconds; a steady clock when empty
  // The library's version the phone search's copy follows (see SongSearch::setLibraryVersion);
  // empty: every change the search's own connection is told of. Called on the server's thread.
  std::function<std::int64_t()> libraryVersion;
  // On a server venue: the connection the room's background work shares, which the phone search
  // takes in turn. Empty: the search opens connections of its own to the venue's databases.
  std::shared_ptr<store::ConnectionLease> background;
};

class WebServer {
 public:
  explicit WebServer(ServerOptions options);
  ~WebServer();  // stops the server's thread
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Opens the databases, listens and starts the server's thread. "" when serving, else why not.
  QString start();
  quint16 port() const { return port_; }

  // From any thread. New secrets from now on; endSessions logs every phone out.
  void setSecrets(const std::string& pin, const std::string& key, bool endSessions);
  // Called after every handled request with its route, the server's time and the server thread's
  // processor time in microseconds (benchmarks); runs on the server's thread. Waits until set.
  void setHandledHook(std::function<void(const QString& route, qint64 micros, qint64 cpuMicros)> hook);

  struct Stats {
    int connections = 0, addresses = 0, sessions = 0;
  };
  // What the server holds now, and of one address (see addressKey); waits for the server.
  Stats stats(const std::string& address = {});
  // From any thread: the library changed; the search's copy is read again on the server's
  // thread, not in a guest's search.
  void refreshLibrary();

 private:
  void handle(std::uint64_t conn, const std::string& address, HttpRequest& r);
  void finishRequest(std::uint64_t conn, const std::string& address, const PhoneOutcome& o);
  void onServer(const std::function<void()>& f);  // runs f on the server's thread and waits

  HttpResponse page(const HttpRequest& r, const std::string& address);
  HttpResponse session(const HttpRequest& r, const std::string& address);
  HttpResponse songs(const HttpRequest& r);
  HttpResponse queue(const std::string& address);
  // Either an answer now, or nothing (the answer follows when the screen has queued the song).
  std::optional<HttpResponse> request(const HttpRequest& r, std::uint64_t conn,
                                      const std::string& address);
  bool hasSession(const HttpRequest& r);
  qint64 now() const;

  ServerOptions opt_;
  quint16 port_ = 0;
  std::unique_ptr<SongSearch> search_;
  RoomGuard guard_;
  std::function<void(const QString&, qint64, qint64)> onHandled_;
  std::unique_ptr<Connections> conns_;
};

}  // namespace ktv::stage::web
