// The phone request server: the built-in page and its JSON API (docs/web-api.md). Its
// connections are Boost.Beast's on Asio, on a thread of the server's own (connections.h), where
// searches and the queue are read too, through its own database connections; a request is handed
// to the room's screen, on the screen's thread, by a RequestSink, and answered when the screen
// has queued it.
//
// The room's screen hands the server the room's state (RoomState) whenever it changes; the
// server shows it to each phone, with the phone's own songs marked (GET /api/state), and pushes
// it to every open page (GET /api/events, Server-Sent Events: one push connection per session, a
// keep-alive every 10 s). A phone's controls and queue moves go to the screen like its requests,
// answered once the screen has run them and its state shows them.
//
// Guarding the room: the room key or PIN opens a session (a cookie), under the rules of
// room_guard.h; one request per address per 5 s and 30 per hour, at most 10 of its songs
// waiting; at most 2 controls a second per session and one 切歌 every 3 s for the room; the
// venue's remote mode (off: no controls; on: a phone moves only its own address's songs; all);
// bounded headers, bodies (4 KB), connections and time; JSON POSTs only, from the page's own
// origin (a PIN too); an address in Host (no names, so no DNS rebinding); nothing but the
// built-in routes is served.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "stage/web/connections.h"
#include "stage/web/http.h"
#include "stage/web/room_guard.h"
#include "stage/web/room_state.h"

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
  bool queue_full = false;   // the phone's address has its cap of songs waiting: nothing queued
};

// The room's screen's side. Called on the thread of the server's sink context.
class RequestSink {
 public:
  virtual ~RequestSink() = default;
  // Queues a song for the phone at `address`.
  virtual PhoneOutcome requestSong(std::int64_t song_n, const std::string& address) = 0;
  // A player control, run as its key on the stage runs.
  virtual RemoteResult control(RemoteAction action) = 0;
  // A waiting row to the front or out of the queue, for the phone at `address` (any row when
  // anyRow).
  virtual RemoteResult queueMove(QueueMove move, std::int64_t id, const std::string& address,
                                 bool anyRow) = 0;
};

namespace limits {
inline constexpr int kMaxQueueShown = 200;
inline constexpr std::int64_t kMaxSongCode = 999999;  // codes are whole numbers 1..999999
inline constexpr int kKeepAliveMs = 10000;  // a push connection hears something this often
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
  webconfig::RemoteMode remote = webconfig::RemoteMode::On;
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

  // From any thread: the room as it is now; every open page hears it.
  void publish(RoomState state);
  // From any thread: what phones may do beyond requesting songs from now on.
  void setRemote(webconfig::RemoteMode mode);
  // Open push connections (any thread).
  int listeners() const { return listenerCount_.load(); }

 private:
  struct Listener {
    std::string address, token;
  };
  void handle(std::uint64_t conn, const std::string& address, HttpRequest& r);
  // lastRequest: the address's last request before this one (a refused one does not count).
  void finishRequest(std::uint64_t conn, const std::string& address, const PhoneOutcome& o,
                     qint64 lastRequest);
  void onServer(const std::function<void()>& f);  // runs f on the server's thread and waits

  HttpResponse page(const HttpRequest& r, const std::string& address);
  HttpResponse session(const HttpRequest& r, const std::string& address);
  HttpResponse songs(const HttpRequest& r);
  HttpResponse queue(const std::string& address);
  HttpResponse state(const std::string& address);
  // Either an answer now, or nothing (the answer follows when the screen has queued the song).
  std::optional<HttpResponse> request(const HttpRequest& r, std::uint64_t conn,
                                      const std::string& address);
  // POST /api/control, /api/queue/front and /api/queue/delete: an answer now, or nothing (it
  // follows when the screen has run it).
  std::optional<HttpResponse> remote(const HttpRequest& r, std::uint64_t conn,
                                     const std::string& address);
  void finishRemote(std::uint64_t conn, RemoteResult result, const QString& failure);
  // GET /api/events: the connection becomes this session's push connection (an answer when not).
  std::optional<HttpResponse> events(const HttpRequest& r, std::uint64_t conn,
                                     const std::string& address);
  void pushState(std::uint64_t conn, const Listener& l);
  void broadcast();
  void keepAlive();
  void sessionEnded(const std::string& token);
  QByteArray stateBody(const std::string& address);
  QByteArray sessionToken(const HttpRequest& r) const;
  bool hasSession(const HttpRequest& r);
  qint64 now() const;

  ServerOptions opt_;
  quint16 port_ = 0;
  std::unique_ptr<SongSearch> search_;
  RoomGuard guard_;
  std::function<void(const QString&, qint64, qint64)> onHandled_;
  std::unique_ptr<Connections> conns_;
  // The room as the screen last told it, and the singers of its waiting songs.
  RoomState state_;
  std::vector<QString> singers_;
  std::unique_ptr<SingerCache> singerCache_;
  webconfig::RemoteMode remote_;
  // Push connections by connection, and each session's one.
  std::map<std::uint64_t, Listener> listeners_;
  std::unordered_map<std::string, std::uint64_t> pushOf_;
  std::atomic<int> listenerCount_{0};
};

}  // namespace ktv::stage::web
