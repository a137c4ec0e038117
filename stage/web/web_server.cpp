/*
 * Serves the phone page and its JSON API on the server's own thread. Connections parses each
 * request and calls handle. handle checks the Host header, then routes by path: RoomGuard holds
 * the PIN, room key, sessions and rate limits, and SongSearch answers searches. Song requests and
 * remote actions are queued to the screen's thread through the sink, and the result is posted back
 * here to finishRequest or finishRemote, which reply later. Room state that the screen publishes
 * is kept in state_ and pushed to every listening event stream. While the thread runs, calls from
 * other threads are posted to it; stats and setHandledHook wait for theirs to finish.
 */
#include "stage/web/web_server.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>

#include "stage/web/page.h"
#include "stage/web/song_search.h"

namespace ktv::stage::web {

namespace {

// The session token's cookie name: sessionCookie writes it and sessionToken reads it back.
const QByteArray kCookie = "ktv_room";

QByteArray jsonBytes(const QJsonObject& o) {
  // Compact output puts no line break inside the text, so the same bytes can also be one "data:"
  // line of an event stream.
  QByteArray body = QJsonDocument(o).toJson(QJsonDocument::Compact);
  // '<', '>' and '&' only ever stand inside strings here: escaped, the text can never be read
  // as markup, whatever a title holds.
  body.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026");
  return body;
}

// A response with this status and object as its body; the content type is HttpResponse's own
// default.
HttpResponse json(int status, const QJsonObject& o) {
  HttpResponse r;
  r.status = status;
  r.body = jsonBytes(o);
  return r;
}

// A wait in milliseconds as whole seconds, at least one.
qint64 seconds(qint64 ms) { return std::max<qint64>(1, (ms + 999) / 1000); }

// The body is {"error": code, "message": message}. A retryAfterS of 0 or more also adds
// "retry_after" to the body and a matching Retry-After header; the default of -1 adds neither.
HttpResponse error(int status, const char* code, const QString& message, qint64 retryAfterS = -1) {
  QJsonObject o{{"error", QString::fromLatin1(code)}, {"message", message}};
  if (retryAfterS >= 0) o.insert("retry_after", double(retryAfterS));
  HttpResponse r = json(status, o);
  if (retryAfterS >= 0) r.headers.append({"Retry-After", QByteArray::number(retryAfterS)});
  return r;
}

// Turns the status Connections reports for a request it could not parse into an error body. Any
// status not listed here is answered as 400 bad_request, not with its own number.
HttpResponse failureFor(int status) {
  switch (status) {
    case 405: return error(405, "method_not_allowed", QStringLiteral("不支持的请求方式"));
    case 411: return error(411, "length_required", QStringLiteral("请求缺少长度"));
    case 413: return error(413, "too_large", QStringLiteral("请求内容太大"));
    case 414: return error(414, "uri_too_long", QStringLiteral("地址太长"));
    case 431: return error(431, "headers_too_large", QStringLiteral("请求头太大"));
    case 501: return error(501, "not_implemented", QStringLiteral("不支持的请求格式"));
    case 408: return error(408, "timeout", QStringLiteral("请求太慢"));
    case 505: return error(505, "version", QStringLiteral("不支持的协议版本"));
    default: return error(400, "bad_request", QStringLiteral("请求格式不对"));
  }
}

// Host must name this computer by address ("localhost" too), so that a page from a name that
// resolves here (DNS rebinding) is refused.
bool validHost(const QByteArray& host) {
  // An empty Host, or one longer than 255 bytes, is refused before any parsing.
  if (host.isEmpty() || host.size() > 255) return false;
  QByteArray name = host;
  // Bracketed IPv6: anything after ']' must be ':' and at least one digit. "[::1]:8080" passes,
  // "[::1]:" fails, and the text inside the brackets must parse as an IPv6 address.
  if (name.startsWith('[')) {
    const qsizetype end = name.indexOf(']');
    if (end < 0) return false;
    const QByteArray rest = name.mid(end + 1);
    if (!rest.isEmpty() && (!rest.startsWith(':') || rest.size() < 2)) return false;
    for (char c : rest.mid(1))
      if (c < '0' || c > '9') return false;
    return QHostAddress(QString::fromLatin1(name.mid(1, end - 1))).protocol() ==
           QAbstractSocket::IPv6Protocol;
  }
  const qsizetype colon = name.lastIndexOf(':');
  if (colon >= 0) {
    const QByteArray port = name.mid(colon + 1);
    if (port.isEmpty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
    name = name.left(colon);
  }
  // "localhost" is accepted in any letter case.
  if (name.toLower() == "localhost") return true;
  const QList<QByteArray> parts = name.split('.');
  if (parts.size() != 4) return false;
  for (const QByteArray& p : parts) {
    if (p.isEmpty() || p.size() > 3) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
    if (p.toInt() > 255) return false;
  }
  return true;
}

// Finds the first trimmed "name=value" pair in the Cookie header and returns its value, or empty
// when there is none. Because "name=" is matched as a prefix, a cookie called "ktv_roomx" does not
// match.
QByteArray cookieValue(const QByteArray& header, const QByteArray& name) {
  for (QByteArray part : header.split(';')) {
    part = part.trimmed();
    if (part.startsWith(name + '=')) return part.mid(name.size() + 1);
  }
  return {};
}

// CPU time the calling thread has used, in microseconds; handle subtracts two readings to give the
// hook a request's CPU cost.
qint64 threadCpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Max-Age 43200 s is 12 hours. HttpOnly keeps the token out of page scripts, and SameSite=Strict
// keeps it off requests that come from other sites.
QByteArray sessionCookie(const QByteArray& token) {
  return kCookie + '=' + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200";
}

// Only the page's own scripts send JSON: a form on another site cannot (a JSON POST from another
// origin needs a CORS pre-flight, which this server never grants).
QString crossSiteProblem(const HttpRequest& r, int& status) {
  // Only the media type before any ';' is compared, so "Application/JSON; charset=utf-8" passes.
  const QByteArray type = r.header("content-type").toLower();
  const QByteArray media = type.split(';').first().trimmed();
  if (media != "application/json") {
    status = 415;
    return QStringLiteral("请求格式不对");
  }
  const QByteArray origin = r.header("origin");
  if (!origin.isEmpty() && origin != "http://" + r.header("host")) {
    status = 403;
    return QStringLiteral("只接受本页面的点歌");
  }
  // When present, Sec-Fetch-Site must be "same-origin" or "none"; "cross-site" and "same-site" are
  // refused.
  const QByteArray site = r.header("sec-fetch-site").toLower();
  if (!site.isEmpty() && site != "same-origin" && site != "none") {
    status = 403;
    return QStringLiteral("只接受本页面的点歌");
  }
  return {};
}

HttpResponse pinRequired() { return error(401, "pin_required", QStringLiteral("请先输入房间密码")); }

// 303 sends the browser on to the location with a GET, and the body is empty.
HttpResponse redirect(const QByteArray& location) {
  HttpResponse r;
  r.status = 303;
  r.contentType = "text/plain; charset=utf-8";
  r.headers.append({"Location", location});
  return r;
}

}  // namespace


namespace {

// The venue's server is out of reach: nothing was read or queued; the phone may try again.
HttpResponse serverLost() {
  // The page is told to try again after 5 seconds.
  return error(503, "server_lost", QStringLiteral("点歌失败：服务器连接中断"), 5);
}

}  // namespace

// The guard is given this server's clock, so it times everything by the tests' clock when one is
// set.
WebServer::WebServer(ServerOptions options)
    : opt_(std::move(options)), guard_([this] { return now(); }), remote_(opt_.remote) {
  guard_.setSecrets(opt_.pin, opt_.roomKey);
  // A session that ends takes its push connection with it.
  guard_.setSessionEndedHook([this](const std::string& token) { sessionEnded(token); });
}

// Connections stops before the other members go, so no handler or posted task runs on a
// half-destroyed server.
WebServer::~WebServer() {
  if (conns_) conns_->stop();
}

// Milliseconds on the steady clock, which never steps with wall time; only differences between two
// readings mean anything.
qint64 WebServer::now() const {
  if (opt_.clock) return opt_.clock();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Returns "" once listening, else the reason. The search runs on the shared background connection
// when one is given, and otherwise opens the venue's databases from the start folder. A failure
// there returns before anything listens.
QString WebServer::start() {
  try {
    search_ = opt_.background ? std::make_unique<SongSearch>(opt_.background)
                              : std::make_unique<SongSearch>(opt_.startFolder);
    if (opt_.libraryVersion) search_->setLibraryVersion(opt_.libraryVersion);
    singerCache_ = std::make_unique<SingerCache>(search_->library());
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  // Connections is given the request handler, a builder for its parse-failure answers (which
  // always close the connection) and the clock.
  conns_ = std::make_unique<Connections>(
      [this](std::uint64_t conn, const std::string& address, HttpRequest& r) {
        handle(conn, address, r);
      },
      [](int status) {
        HttpResponse r = failureFor(status);
        r.close = true;
        return r;
      },
      [this] { return now(); });
  // Dropping conns_ on failure means later calls see no running server and run their work inline.
  if (QString why = conns_->listen(opt_.address, opt_.port); !why.isEmpty()) {
    conns_.reset();
    return why;
  }
  // The bound port, which is the real one when port 0 asked for any free one.
  port_ = conns_->port();
  // Runs when a connection closes. It clears that connection's listener, and clears the session's
  // push entry only when it still names this connection. If a newer stream of the same session has
  // replaced it in events, that entry is kept.
  conns_->setClosedHook([this](std::uint64_t conn) {
    const auto it = listeners_.find(conn);
    if (it == listeners_.end()) return;
    if (auto own = pushOf_.find(it->second.token); own != pushOf_.end() && own->second == conn)
      pushOf_.erase(own);
    listeners_.erase(it);
    listenerCount_ = int(listeners_.size());
  });
  // Pings live streams and closes the streams of ended sessions every kKeepAliveMs.
  conns_->every(limits::kKeepAliveMs, [this] { keepAlive(); });
  // This callback runs on the server's thread as it starts: gettid there names that thread alone.
  conns_->start([this] {
    // The room's screen comes first: on a busy computer the scheduler favours the window's and
    // the media engine's threads over this one (a thread's own nice value on Linux).
    ::setpriority(PRIO_PROCESS, pid_t(::gettid()), 10);
    // The first guest's search need not wait for the library to be read in.
    try {
      // A failed first read is only logged; searches still run and try again.
      search_->refresh();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "phone requests: %s\n", e.what());
    }
  });
  return {};
}

// Called from the screen's thread. Does nothing while the server is not running.
void WebServer::refreshLibrary() {
  if (!conns_ || !conns_->running()) return;
  conns_->post([this] {
    // The singer cache is emptied before the library is read again, so names are looked up afresh.
    if (singerCache_) singerCache_->forget();
    try {
      search_->refresh();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "phone requests: %s\n", e.what());
    }
  });
}

// Singers are looked up on the server's thread through the library's connection, never on the
// caller's thread.
void WebServer::publish(RoomState state) {
  auto apply = [this, s = std::move(state)]() mutable {
    state_ = std::move(s);
    singers_ = singerCache_ ? singerCache_->singersOf(state_.queue) : std::vector<QString>{};
    broadcast();
  };
  // With no server thread running there is nothing to race with, so the state is applied at once
  // on the caller's thread.
  if (conns_ && conns_->running()) conns_->post(std::move(apply));
  else apply();
}

void WebServer::setRemote(webconfig::RemoteMode mode) {
  auto apply = [this, mode] {
    remote_ = mode;
    broadcast();
  };
  if (conns_ && conns_->running()) conns_->post(apply);
  else apply();
}

// Built per address, because the rows that address asked for are marked as its own.
QByteArray WebServer::stateBody(const std::string& address) {
  return jsonBytes(stateJson(state_, singers_, address, remote_, steadyMs(), limits::kMaxQueueShown));
}

// Event-stream framing: an event name, one data line and a blank line that ends the event.
void WebServer::pushState(std::uint64_t conn, const Listener& l) {
  conns_->push(conn, "event: state\ndata: " + stateBody(l.address) + "\n\n");
}

void WebServer::broadcast() {
  if (!conns_) return;
  // The texts differ only in the rows marked as the phone's own: one text for each set of them
  // (every phone that asked for none of the waiting songs hears the same).
  std::unordered_map<std::string, std::string> ownRows;  // address: its rows' positions
  // Key per phone: for a phone with rows 0 and 3 the key is "0,3,". Phones with no waiting rows
  // all share the empty key.
  for (std::size_t i = 0; i < state_.queue.size(); ++i)
    if (!state_.queue[i].phone.empty()) ownRows[state_.queue[i].phone] += std::to_string(i) + ',';
  std::unordered_map<std::string, QByteArray> texts;
  // A copy: a connection that cannot take its message is dropped, and leaves listeners_.
  const std::map<std::uint64_t, Listener> listening = listeners_;
  for (const auto& [conn, l] : listening) {
    const auto own = ownRows.find(l.address);
    const std::string key = own == ownRows.end() ? std::string() : own->second;
    auto it = texts.find(key);
    // The text is built once per key, from the first listener with that key; any listener sharing
    // the key has the same rows marked.
    if (it == texts.end())
      it = texts.emplace(key, "event: state\ndata: " + stateBody(l.address) + "\n\n").first;
    conns_->push(conn, it->second);
  }
}

void WebServer::keepAlive() {
  // Sorted into two lists first, because both pushing and closing may end a connection, and the
  // closed hook then edits listeners_.
  std::vector<std::uint64_t> alive, ended;
  for (const auto& [conn, l] : listeners_) (guard_.sessionAlive(l.token) ? alive : ended).push_back(conn);
  // (Each of these may end a connection, which then leaves listeners_.)
  for (std::uint64_t conn : alive) conns_->push(conn, "event: ping\ndata: {}\n\n");
  for (std::uint64_t conn : ended) conns_->close(conn);
}

// Closing the session's push connection runs the closed hook, which clears listeners_ and pushOf_.
void WebServer::sessionEnded(const std::string& token) {
  const auto it = pushOf_.find(token);
  if (it != pushOf_.end() && conns_) conns_->close(it->second);
}

// Runs f on the server's thread and blocks until it has run, so f may capture the caller's locals
// by reference. Callers must be on another thread, since the wait is for this thread. With no
// thread running, f runs inline.
void WebServer::onServer(const std::function<void()>& f) {
  if (!conns_ || !conns_->running()) {
    f();
    return;
  }
  std::promise<void> done;
  conns_->post([&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// endSessions is true on a rotation: every session ends, and through the session-ended hook every
// push connection closes.
void WebServer::setSecrets(const std::string& pin, const std::string& key, bool endSessions) {
  auto apply = [this, pin, key, endSessions] {
    guard_.setSecrets(pin, key);
    if (endSessions) guard_.endSessions();
  };
  if (conns_ && conns_->running()) conns_->post(apply);
  else apply();
}

void WebServer::setHandledHook(std::function<void(const QString&, qint64, qint64)> hook) {
  // Assigned on the server's thread, the one where handle reads onHandled_.
  onServer([&] { onHandled_ = hook; });
}

// An empty address gives totals, including how many addresses the guard knows; an address gives
// that address's connections and sessions only.
WebServer::Stats WebServer::stats(const std::string& address) {
  Stats s;
  onServer([&] {
    if (address.empty()) {
      s.connections = conns_ ? conns_->count() : 0;
      s.addresses = guard_.addressCount();
      s.sessions = guard_.sessionCount();
    } else {
      s.connections = conns_ ? conns_->countOf(address) : 0;
      s.sessions = guard_.sessionCountOf(address);
    }
  });
  return s;
}

void WebServer::handle(std::uint64_t conn, const std::string& address, HttpRequest& r) {
  QElapsedTimer timer;
  timer.start();
  // Wall time and thread CPU time both start here, so the hook's figures cover the whole route.
  const qint64 cpuStart = threadCpuMicros();
  QString route = r.path;
  std::optional<HttpResponse> resp;
  // Checks the route's one allowed method. On a mismatch it sets a 405 answer with an Allow header
  // naming that method.
  auto only = [&](const char* method) {
    if (r.method == method) return true;
    resp = failureFor(405);
    resp->headers.append({QByteArray("Allow"), QByteArray(method)});
    return false;
  };
  try {
    // Host is checked before any route, and a bad one also closes the connection.
    if (!validHost(r.header("host"))) {
      resp = error(400, "bad_host", QStringLiteral("请用二维码里的地址打开"));
      resp->close = true;
    } else if (r.path == QLatin1String("/")) {
      if (only("GET")) resp = page(r, address);
    } else if (r.path == QLatin1String("/app.js")) {
      if (only("GET")) {
        resp = HttpResponse{200, "text/javascript; charset=utf-8", pageScript(), {}};
      }
    } else if (r.path == QLatin1String("/app.css")) {
      if (only("GET")) resp = HttpResponse{200, "text/css; charset=utf-8", pageStyle(), {}};
    } else if (r.path == QLatin1String("/api/session")) {
      if (only("POST")) resp = session(r, address);
    } else if (r.path == QLatin1String("/api/songs")) {
      // These routes check the session here. The request, remote and events routes check it
      // themselves.
      if (only("GET")) resp = hasSession(r) ? songs(r) : pinRequired();
    } else if (r.path == QLatin1String("/api/queue")) {
      if (only("GET")) resp = hasSession(r) ? queue(address) : pinRequired();
    } else if (r.path == QLatin1String("/api/requests")) {
      if (only("POST")) resp = request(r, conn, address);
    } else if (r.path == QLatin1String("/api/state")) {
      if (only("GET")) resp = hasSession(r) ? state(address) : pinRequired();
    } else if (r.path == QLatin1String("/api/control") ||
               r.path == QLatin1String("/api/queue/front") ||
               r.path == QLatin1String("/api/queue/delete")) {
      if (only("POST")) resp = remote(r, conn, address);
    } else if (r.path == QLatin1String("/api/events")) {
      if (only("GET")) resp = events(r, conn, address);
    } else {
      // Every unknown path is reported to the hook as "other", so the hook never sees arbitrary
      // paths.
      route = QStringLiteral("other");
      resp = error(404, "not_found", QStringLiteral("没有这个页面"));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "phone requests: %s\n", e.what());
    // An exception while the library's server is unreachable gets a retryable 503; any other
    // exception gets a 500.
    if (search_ && search_->serverLost())
      resp = serverLost();
    else
      resp = error(500, "server_error", QStringLiteral("点歌系统出错，请稍后再试"));
  }
  // Timed before the answer leaves: the client may otherwise act on it before the hook has run.
  if (onHandled_) onHandled_(route, timer.nsecsElapsed() / 1000, threadCpuMicros() - cpuStart);
  // resp stays empty when the work was handed to the screen (request, remote) or the connection
  // became a stream (events).
  if (resp) conns_->reply(conn, *resp);  // else the screen answers (finishRequest)
}

HttpResponse WebServer::page(const HttpRequest& r, const std::string& address) {
  // With a key in the address, the answer is always a redirect and never the page.
  if (r.hasParam(QStringLiteral("key"))) {
    // The QR code's address: the right key opens a session and leaves the key out of the address
    // the phone keeps; an old one (the room's secrets were renewed) says so.
    if (!guard_.checkKey(r.param(QStringLiteral("key")))) return redirect("/#key-old");
    HttpResponse resp = redirect("/");
    // A right key counts as the PIN: the session is opened for this address without one.
    resp.headers.append({"Set-Cookie", sessionCookie(guard_.newSession(address))});
    return resp;
  }
  // A PIN in the address only fills the page's PIN box (its script reads it): a GET can come
  // from any site's page, so it never counts as a try.
  HttpResponse resp{200, "text/html; charset=utf-8", pageHtml(), {}};
  // The policy lets the page load scripts, styles and connections from this server only, and lets
  // no other page frame it.
  resp.headers.append(
      {QByteArray("Content-Security-Policy"),
       QByteArray("default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'")});
  return resp;
}

// Exchanges a PIN for a session cookie, after the same cross-site checks as every other POST.
HttpResponse WebServer::session(const HttpRequest& r, const std::string& address) {
  int status = 0;
  if (QString why = crossSiteProblem(r, status); !why.isEmpty())
    return error(status, status == 415 ? "unsupported_media_type" : "cross_site", why);
  QJsonParseError pe{};
  const QJsonDocument doc = QJsonDocument::fromJson(r.body, &pe);
  // The body must be a JSON object whose "pin" is a string; any other shape is a 400 before the
  // guard counts a try.
  if (pe.error != QJsonParseError::NoError || !doc.isObject() || !doc.object().value("pin").isString())
    return error(400, "bad_request", QStringLiteral("请输入4位房间密码"));
  qint64 retry = 0;
  // checkPin fills retry for Locked and Paused; it is passed on as the Retry-After seconds.
  switch (guard_.checkPin(address, doc.object().value("pin").toString(), retry)) {
    case RoomGuard::PinCheck::Ok: {
      HttpResponse resp = json(200, QJsonObject{{"ok", true}});
      resp.headers.append({"Set-Cookie", sessionCookie(guard_.newSession(address))});
      return resp;
    }
    case RoomGuard::PinCheck::Wrong:
      return error(403, "wrong_pin", QStringLiteral("房间密码不对"));
    case RoomGuard::PinCheck::Locked:
      return error(429, "locked", QStringLiteral("密码错误次数太多，请稍后再试"), retry);
    case RoomGuard::PinCheck::Paused:
      return error(429, "pin_paused",
                   QStringLiteral("输错密码的人太多，暂停输入密码，请扫描电视上的二维码进入"), retry);
  }
  // Reached only by a result none of the cases names.
  return error(500, "server_error", QString());
}

QByteArray WebServer::sessionToken(const HttpRequest& r) const {
  return cookieValue(r.header("cookie"), kCookie);
}

bool WebServer::hasSession(const HttpRequest& r) { return guard_.hasSession(sessionToken(r)); }

HttpResponse WebServer::songs(const HttpRequest& r) {
  static const std::pair<const char*, SearchBy> kinds[] = {
      {"code", SearchBy::Code}, {"initials", SearchBy::Initials},
      {"title", SearchBy::Title}, {"singer", SearchBy::Singer}};
  const QString byText = r.param(QStringLiteral("by"));
  std::optional<SearchBy> by;
  // by must match one of the four names exactly; anything else is a 400.
  for (const auto& [name, kind] : kinds)
    if (byText == QLatin1String(name)) by = kind;
  if (!by) return error(400, "bad_by", QStringLiteral("查找方式不对"));
  const QString q = r.param(QStringLiteral("q"));
  // q is validated as sent but searched trimmed, and the trimmed form is echoed back.
  if (QString why = validQuery(*by, q); !why.isEmpty()) return error(400, "bad_query", why);
  int page = 1;
  // A page must be 1 to 6 digits. "007" gives 7, while "0", "" or "2a" become 0 and are refused.
  // With no page parameter, page 1 is searched.
  if (r.hasParam(QStringLiteral("page"))) {
    const QString p = r.param(QStringLiteral("page"));
    bool ok = p.size() <= 6 && !p.isEmpty();
    for (QChar ch : p) ok = ok && ch >= QLatin1Char('0') && ch <= QLatin1Char('9');
    page = ok ? p.toInt() : 0;
    if (page < 1) return error(400, "bad_page", QStringLiteral("页码不对"));
  }
  // A page beyond the last gives an empty list but still reports total and pages.
  const SearchResult res = search_->search(*by, q.trimmed(), page);
  QJsonArray list;
  for (const SongHit& s : res.songs)
    list.append(QJsonObject{{"song_n", double(s.song_n)}, {"title", s.title},
                            {"singer", s.singer}, {"language", s.language}});
  return json(200, QJsonObject{{"by", byText}, {"q", q.trimmed()}, {"page", page},
                               {"pages", res.pages}, {"total", res.total}, {"songs", list}});
}

// mine_waiting counts all of this address's rows, even those beyond the kMaxQueueShown rows
// listed. Positions in the list start at 1.
HttpResponse WebServer::queue(const std::string& address) {
  QJsonArray list;
  int mine = 0, position = 0;
  for (const RoomState::Row& row : state_.queue) {
    const bool isMine = row.phone == address;
    mine += isMine ? 1 : 0;
    if (position < limits::kMaxQueueShown)
      list.append(QJsonObject{{"position", ++position}, {"code", row.number}, {"title", row.title},
                              {"mine", isMine}});
  }
  return json(200, QJsonObject{{"songs", list}, {"mine_waiting", mine},
                               {"mine_limit", limits::kWaitingPerClient}});
}

// The status and content type are HttpResponse's defaults.
HttpResponse WebServer::state(const std::string& address) {
  HttpResponse r;
  r.body = stateBody(address);
  return r;
}

std::optional<HttpResponse> WebServer::events(const HttpRequest& r, std::uint64_t conn,
                                              const std::string& address) {
  if (!hasSession(r)) return pinRequired();
  const std::string token = sessionToken(r).toStdString();
  // One push connection per session: a second one ends the first.
  if (auto old = pushOf_.find(token); old != pushOf_.end()) conns_->close(old->second);
  // Listeners are keyed by connection; the token lets keepAlive end the stream with its session.
  const Listener& l = listeners_[conn] = Listener{address, token};
  pushOf_[token] = conn;
  listenerCount_ = int(listeners_.size());
  // The stream's header goes out first, then the current state, so the page need not wait for the
  // next change.
  conns_->stream(conn, HttpResponse{200, "text/event-stream; charset=utf-8", {}, {}});
  pushState(conn, l);
  return std::nullopt;
}

std::optional<HttpResponse> WebServer::remote(const HttpRequest& r, std::uint64_t conn,
                                              const std::string& address) {
  if (!hasSession(r)) return pinRequired();
  int status = 0;
  if (QString why = crossSiteProblem(r, status); !why.isEmpty())
    return error(status, status == 415 ? "unsupported_media_type" : "cross_site", why);
  // With remote off, nothing in the body is looked at.
  if (remote_ == webconfig::RemoteMode::Off)
    return error(403, "remote_off", QStringLiteral("本房间没有开启手机遥控"));
  QJsonParseError pe{};
  const QJsonDocument doc = QJsonDocument::fromJson(r.body, &pe);
  if (pe.error != QJsonParseError::NoError || !doc.isObject())
    return error(400, "bad_request", QStringLiteral("请求格式不对"));
  const bool isControl = r.path == QLatin1String("/api/control");
  std::optional<RemoteAction> action;
  std::int64_t id = 0;
  if (isControl) {
    action = parseRemoteAction(doc.object().value("action").toString());
    if (!action) return error(400, "bad_action", QStringLiteral("没有这个操作"));
  } else {
    const QJsonValue v = doc.object().value("id");
    const double d = v.toDouble(-1);
    // id must be a whole JSON number from 1 to 2^53, the range a double holds exactly.
    if (!v.isDouble() || d < 1 || d > 9007199254740992.0 || std::floor(d) != d)
      return error(400, "bad_id", QStringLiteral("歌曲编号不对"));
    id = std::int64_t(d);
  }
  qint64 retryMs = 0;
  // A per-session limit on controls. A skip must also pass takeSkip, which is given no session and
  // so limits skips across the guard.
  if (!guard_.takeControl(sessionToken(r), retryMs))
    return error(429, "too_fast", QStringLiteral("操作太快了，请稍等"), seconds(retryMs));
  if (action == RemoteAction::Skip && !guard_.takeSkip(retryMs))
    return error(429, "too_fast", QStringLiteral("刚刚切过歌，请过几秒再切"), seconds(retryMs));
  if (!opt_.sink || !opt_.sinkContext)
    return error(503, "unavailable", QStringLiteral("遥控暂时不可用"));
  // Computed for controls too, where it goes unused because action is set.
  const QueueMove move =
      r.path == QLatin1String("/api/queue/front") ? QueueMove::Front : QueueMove::Delete;
  const bool anyRow = remote_ == webconfig::RemoteMode::All;
  RequestSink* sink = opt_.sink;
  Connections* conns = conns_.get();
  // Queued to the screen's thread, with everything captured by value. The result comes back to the
  // server's thread through conns->post, and finishRemote replies there.
  QMetaObject::invokeMethod(opt_.sinkContext, [this, conns, sink, conn, address, action, move, id,
                                               anyRow] {
    RemoteResult result = RemoteResult::Done;
    QString failure;
    try {
      result = action ? sink->control(*action) : sink->queueMove(move, id, address, anyRow);
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    conns->post([this, conn, result, failure] { finishRemote(conn, result, failure); });
  }, Qt::QueuedConnection);
  return std::nullopt;
}

// An exception text wins over any result; otherwise each RemoteResult maps to one status.
void WebServer::finishRemote(std::uint64_t conn, RemoteResult result, const QString& failure) {
  HttpResponse resp;
  if (!failure.isEmpty()) {
    std::fprintf(stderr, "phone requests: %s\n", qUtf8Printable(failure));
    resp = error(500, "server_error", QStringLiteral("遥控出错，请告诉服务员"));
  } else {
    switch (result) {
      case RemoteResult::Done:
        resp = json(200, QJsonObject{{"ok", true}});
        break;
      case RemoteResult::NotPlaying:
        resp = error(409, "not_playing", QStringLiteral("现在没有在播放的歌曲"));
        break;
      case RemoteResult::Gone:
        resp = error(409, "gone", QStringLiteral("这首歌已经开始播放或已被删除"));
        break;
      case RemoteResult::NotYours:
        resp = error(403, "not_yours", QStringLiteral("只能顶歌或删除自己点的歌"));
        break;
      case RemoteResult::ServerLost:
        resp = error(503, "server_lost", QStringLiteral("操作失败：服务器连接中断"), 5);
        break;
    }
  }
  conns_->reply(conn, resp);
}

std::optional<HttpResponse> WebServer::request(const HttpRequest& r, std::uint64_t conn,
                                               const std::string& address) {
  if (!hasSession(r)) return pinRequired();
  int status = 0;
  if (QString why = crossSiteProblem(r, status); !why.isEmpty())
    return error(status, status == 415 ? "unsupported_media_type" : "cross_site", why);
  QJsonParseError pe{};
  const QJsonDocument doc = QJsonDocument::fromJson(r.body, &pe);
  if (pe.error != QJsonParseError::NoError || !doc.isObject())
    return error(400, "bad_request", QStringLiteral("请求格式不对"));
  const QJsonValue v = doc.object().value("song_n");
  const double d = v.toDouble(-1);
  // song_n must be a whole number from 1 to kMaxSongCode. exists then looks it up on this thread
  // before the screen is asked.
  if (!v.isDouble() || d < 1 || d > double(limits::kMaxSongCode) || std::floor(d) != d)
    return error(400, "bad_song_n", QStringLiteral("歌曲代号应是1到999999的整数"));
  const std::int64_t song_n = std::int64_t(d);
  if (!search_->exists(song_n)) return error(404, "no_such_song", QStringLiteral("没有这首歌"));

  RoomGuard::Client& cl = guard_.client(address);
  const qint64 t = now();
  // Keeps only the last hour: an entry exactly 3600000 ms old is dropped.
  std::erase_if(cl.lastHour, [t](qint64 at) { return t - at >= 3600000; });
  // One request in flight per address; a second gets a 1-second retry until the screen answers.
  if (cl.pending) return error(429, "too_fast", QStringLiteral("上一首还在加入，请稍等"), 1);
  // The wait is rounded up to whole seconds: 2300 ms left gives 3.
  if (cl.lastRequest >= 0 && t - cl.lastRequest < limits::kRequestSpacingMs)
    return error(429, "too_fast", QStringLiteral("点歌太快了，请过几秒再点"),
                 (limits::kRequestSpacingMs - (t - cl.lastRequest) + 999) / 1000);
  // The wait runs until the oldest entry leaves the hour: if it is 3000000 ms old, that is (600000
  // + 999) / 1000 = 600 s.
  if (int(cl.lastHour.size()) >= limits::kRequestsPerHour)
    return error(429, "hourly_limit", QStringLiteral("这一小时点歌太多了，请稍后再点"),
                 (3600000 - (t - cl.lastHour.front()) + 999) / 1000);
  if (!opt_.sink || !opt_.sinkContext)
    return error(503, "unavailable", QStringLiteral("点歌暂时不可用"));
  // The previous time is kept so that a queue_full answer can undo this request's count.
  const qint64 before = cl.lastRequest;
  cl.lastRequest = t;
  cl.lastHour.push_back(t);
  // The request is counted before the screen answers, so any request from this address in the
  // meantime hits pending.
  cl.pending = true;
  RequestSink* sink = opt_.sink;
  Connections* conns = conns_.get();
  // The screen's thread runs the request. Its outcome, including any exception text, is posted
  // back to finishRequest on the server's thread.
  QMetaObject::invokeMethod(opt_.sinkContext, [this, conns, sink, conn, address, song_n, before] {
    PhoneOutcome o;
    try {
      o = sink->requestSong(song_n, address);
    } catch (const std::exception& e) {
      o.failure = QString::fromUtf8(e.what());
    }
    conns->post([this, conn, address, o, before] { finishRequest(conn, address, o, before); });
  }, Qt::QueuedConnection);
  return std::nullopt;
}

void WebServer::finishRequest(std::uint64_t conn, const std::string& address,
                              const PhoneOutcome& o, qint64 lastRequest) {
  RoomGuard::Client& cl = guard_.client(address);
  cl.pending = false;
  HttpResponse resp;
  // pending barred other requests from this address, so the last lastHour entry is the one this
  // request pushed; removing it and restoring lastRequest leaves no trace.
  if (o.queue_full) {
    // Refused before anything was looked up: it counts for nothing.
    cl.lastRequest = lastRequest;
    if (!cl.lastHour.empty()) cl.lastHour.pop_back();
    resp = error(409, "queue_full", QStringLiteral("您已有10首歌在等待，请等唱完再点"));
  } else if (o.server_lost) {
    resp = serverLost();
  } else if (!o.failure.isEmpty()) {
    std::fprintf(stderr, "phone requests: %s\n", qUtf8Printable(o.failure));
    resp = error(500, "server_error", QStringLiteral("点歌系统出错，请告诉服务员"));
  } else if (!o.found) {
    resp = error(404, "no_such_song", QStringLiteral("没有这首歌"));
  } else if (!o.queued) {
    resp = error(409, "no_file", QStringLiteral("这首歌的文件找不到，请告诉服务员"));
  } else {
    // 201 carries the queued song's title for the page to show.
    resp = json(201, QJsonObject{{"queued", true}, {"title", o.title}});
  }
  conns_->reply(conn, resp);
}

}  // namespace ktv::stage::web
