#include "stage/web/web_server.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <exception>

#include "stage/web/page.h"
#include "stage/web/song_search.h"

namespace ktv::stage::web {

struct WebServer::Conn {
  std::uint64_t id = 0;
  QTcpSocket* socket = nullptr;
  QTimer* timer = nullptr;
  HttpReader reader;
  QString client;
  bool busy = false;     // waiting for the screen to queue a song
  bool closing = false;  // the last answer is on its way; nothing more is read
  bool keepAliveAfter = true;  // of the request the screen is answering
  qint64 partialSince = -1;  // when the first bytes came of a request not yet whole (-1: none)
};

namespace {

const QByteArray kCookie = "ktv_room";

HttpResponse json(int status, const QJsonObject& o) {
  HttpResponse r;
  r.status = status;
  QByteArray body = QJsonDocument(o).toJson(QJsonDocument::Compact);
  // '<', '>' and '&' only ever stand inside strings here: escaped, the text can never be read
  // as markup, whatever a title holds.
  body.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026");
  r.body = body;
  return r;
}

HttpResponse error(int status, const char* code, const QString& message, qint64 retryAfterS = -1) {
  QJsonObject o{{"error", QString::fromLatin1(code)}, {"message", message}};
  if (retryAfterS >= 0) o.insert("retry_after", double(retryAfterS));
  HttpResponse r = json(status, o);
  if (retryAfterS >= 0) r.headers.append({"Retry-After", QByteArray::number(retryAfterS)});
  return r;
}

HttpResponse failureFor(int status) {
  switch (status) {
    case 405: return error(405, "method_not_allowed", QStringLiteral("不支持的请求方式"));
    case 411: return error(411, "length_required", QStringLiteral("请求缺少长度"));
    case 413: return error(413, "too_large", QStringLiteral("请求内容太大"));
    case 414: return error(414, "uri_too_long", QStringLiteral("地址太长"));
    case 431: return error(431, "headers_too_large", QStringLiteral("请求头太大"));
    case 501: return error(501, "not_implemented", QStringLiteral("不支持的请求格式"));
    case 505: return error(505, "version", QStringLiteral("不支持的协议版本"));
    default: return error(400, "bad_request", QStringLiteral("请求格式不对"));
  }
}

// Host must name this computer by address ("localhost" too), so that a page from a name that
// resolves here (DNS rebinding) is refused.
bool validHost(const QByteArray& host) {
  if (host.isEmpty() || host.size() > 255) return false;
  QByteArray name = host;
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

bool sameBytes(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

QByteArray cookieValue(const QByteArray& header, const QByteArray& name) {
  for (QByteArray part : header.split(';')) {
    part = part.trimmed();
    if (part.startsWith(name + '=')) return part.mid(name.size() + 1);
  }
  return {};
}

QString clientKey(const QHostAddress& peer) {
  bool mapped = false;
  const quint32 v4 = peer.toIPv4Address(&mapped);
  return mapped ? QHostAddress(v4).toString() : peer.toString();
}

qint64 threadCpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

HttpResponse redirect(const QByteArray& location) {
  HttpResponse r;
  r.status = 303;
  r.contentType = "text/plain; charset=utf-8";
  r.headers.append({"Location", location});
  return r;
}

}  // namespace

WebServer::WebServer(ServerOptions options) : opt_(std::move(options)) {}

WebServer::~WebServer() {
  for (auto& [id, c] : conns_) {
    c->socket->disconnect(this);
    c->socket->abort();
  }
  conns_.clear();
}

qint64 WebServer::now() const {
  if (opt_.clock) return opt_.clock();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QString WebServer::start() {
  // The room's screen comes first: on a busy computer the scheduler favours the window's and the
  // media engine's threads over this one (a thread's own nice value on Linux).
  ::setpriority(PRIO_PROCESS, pid_t(::gettid()), 10);
  try {
    search_ = std::make_unique<SongSearch>(opt_.startFolder);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  server_ = new QTcpServer(this);
  server_->setMaxPendingConnections(64);
  if (!server_->listen(opt_.address, opt_.port)) return server_->errorString();
  port_ = server_->serverPort();
  connect(server_, &QTcpServer::newConnection, this, [this] { acceptConnections(); });
  // The first guest's search need not wait for the library to be read in.
  QMetaObject::invokeMethod(this, [this] {
    try {
      search_->refresh();
    } catch (const std::exception& e) {
      qWarning("phone requests: %s", e.what());
    }
  }, Qt::QueuedConnection);
  return {};
}

void WebServer::acceptConnections() {
  while (QTcpSocket* s = server_->nextPendingConnection()) {
    const QString key = clientKey(s->peerAddress());
    if (int(conns_.size()) >= limits::kMaxConnections ||
        perAddress_.value(key) >= limits::kMaxConnectionsPerAddress) {
      s->abort();
      s->deleteLater();
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->id = nextId_++;
    c->socket = s;
    c->client = key;
    c->timer = new QTimer(s);
    c->timer->setSingleShot(true);
    c->timer->setInterval(limits::kIdleMs);
    const std::uint64_t id = c->id;
    connect(c->timer, &QTimer::timeout, this, [this, id] { drop(id); });
    connect(s, &QTcpSocket::readyRead, this, [this, id] { readFrom(id); });
    // Queued: a connection is never taken away while one of its requests is being handled.
    connect(s, &QTcpSocket::disconnected, this, [this, id] { drop(id); }, Qt::QueuedConnection);
    c->timer->start();
    perAddress_[key] += 1;
    conns_.emplace(id, std::move(c));
    readFrom(id);
  }
}

void WebServer::drop(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  std::unique_ptr<Conn> c = std::move(it->second);
  conns_.erase(it);
  if (--perAddress_[c->client] <= 0) perAddress_.remove(c->client);
  c->socket->disconnect(this);
  c->socket->abort();
  c->socket->deleteLater();
}

void WebServer::readFrom(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  const QByteArray bytes = c.socket->readAll();
  if (c.closing) return;
  if (!bytes.isEmpty()) c.timer->start();
  c.reader.feed(bytes);
  // A request trickled in a byte at a time does not hold its connection for long either.
  if (!c.reader.partial()) {
    c.partialSince = -1;
  } else if (c.partialSince < 0) {
    c.partialSince = now();
  } else if (!c.busy && now() - c.partialSince > limits::kRequestMs) {
    reply(c, error(408, "timeout", QStringLiteral("请求太慢")), false);
    return;
  }
  pump(c);
}

void WebServer::pump(Conn& c) {
  while (!c.busy && !c.closing) {
    if (c.reader.state() == HttpReader::State::Failed) {
      reply(c, failureFor(c.reader.failure()), false);
      return;
    }
    if (c.reader.state() != HttpReader::State::Ready) return;
    HttpRequest r = c.reader.take();
    handle(c, r);
  }
}

void WebServer::reply(Conn& c, const HttpResponse& resp, bool keepAlive) {
  c.socket->write(serialize(resp, keepAlive));
  if (c.socket->bytesToWrite() > limits::kMaxWriteBacklog) {  // a client that reads nothing
    c.closing = true;
    const std::uint64_t id = c.id;
    QTimer::singleShot(0, this, [this, id] { drop(id); });
    return;
  }
  if (!keepAlive) {
    c.closing = true;
    c.socket->disconnectFromHost();
  }
}

WebServer::Client& WebServer::client(const QString& key) {
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    if (clients_.size() > 8192) {  // forget clients idle for an hour, never a locked one
      const qint64 t = now();
      for (auto i = clients_.begin(); i != clients_.end();) {
        if (i->lockedUntil < t && t - i->lastSeen > 3600000 && !i->pending)
          i = clients_.erase(i);
        else
          ++i;
      }
    }
    it = clients_.insert(key, Client{});
  }
  it->lastSeen = now();
  return *it;
}

void WebServer::handle(Conn& c, HttpRequest& r) {
  QElapsedTimer timer;
  timer.start();
  const qint64 cpuStart = threadCpuMicros();
  QString route = r.path;
  std::optional<HttpResponse> resp;
  auto only = [&](const char* method) {
    if (r.method == method) return true;
    resp = failureFor(405);
    resp->headers.append({QByteArray("Allow"), QByteArray(method)});
    return false;
  };
  try {
    if (!validHost(r.header("host"))) {
      resp = error(400, "bad_host", QStringLiteral("请用二维码里的地址打开"));
    } else if (r.path == QLatin1String("/")) {
      if (only("GET")) resp = page(r, c);
    } else if (r.path == QLatin1String("/app.js")) {
      if (only("GET")) {
        resp = HttpResponse{200, "text/javascript; charset=utf-8", pageScript(), {}};
      }
    } else if (r.path == QLatin1String("/app.css")) {
      if (only("GET")) resp = HttpResponse{200, "text/css; charset=utf-8", pageStyle(), {}};
    } else if (r.path == QLatin1String("/api/session")) {
      if (only("POST")) resp = session(r, c);
    } else if (r.path == QLatin1String("/api/songs")) {
      if (only("GET")) {
        resp = hasSession(r) ? songs(r)
                             : error(401, "pin_required", QStringLiteral("请先输入房间密码"));
      }
    } else if (r.path == QLatin1String("/api/queue")) {
      if (only("GET")) {
        resp = hasSession(r) ? queue(c.client)
                             : error(401, "pin_required", QStringLiteral("请先输入房间密码"));
      }
    } else if (r.path == QLatin1String("/api/requests")) {
      if (only("POST")) resp = request(r, c);
    } else {
      route = QStringLiteral("other");
      resp = error(404, "not_found", QStringLiteral("没有这个页面"));
    }
  } catch (const std::exception& e) {
    qWarning("phone requests: %s", e.what());
    resp = error(500, "server_error", QStringLiteral("点歌系统出错，请稍后再试"));
  }
  if (resp) {
    reply(c, *resp, r.keepAlive);
  } else {
    c.busy = true;  // the screen answers (finishRequest)
    c.keepAliveAfter = r.keepAlive;
  }
  if (onHandled) onHandled(route, timer.nsecsElapsed() / 1000, threadCpuMicros() - cpuStart);
}

HttpResponse WebServer::page(const HttpRequest& r, Conn& c) {
  if (r.query.hasQueryItem(QStringLiteral("pin"))) {
    // The address in the QR code: a right PIN opens a session and leaves the PIN out of the
    // address the phone keeps.
    qint64 retry = 0;
    Client& cl = client(c.client);
    switch (checkPin(cl, r.query.queryItemValue(QStringLiteral("pin")), retry)) {
      case PinCheck::Ok: {
        HttpResponse resp = redirect("/");
        resp.headers.append({"Set-Cookie", kCookie + '=' + newSession(c.client) +
                                               "; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200"});
        return resp;
      }
      case PinCheck::Wrong: return redirect("/#pin-wrong");
      case PinCheck::Locked: return redirect("/#pin-locked");
    }
  }
  HttpResponse resp{200, "text/html; charset=utf-8", pageHtml(), {}};
  resp.headers.append(
      {QByteArray("Content-Security-Policy"),
       QByteArray("default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'")});
  return resp;
}

WebServer::PinCheck WebServer::checkPin(Client& cl, const QString& pin, qint64& retryAfterS) {
  const qint64 t = now();
  if (cl.lockedUntil > t) {
    retryAfterS = (cl.lockedUntil - t + 999) / 1000;
    return PinCheck::Locked;
  }
  if (sameBytes(pin.toUtf8(), QByteArray::fromStdString(opt_.pin))) {
    cl.pinFailures = 0;
    cl.lockouts = 0;
    return PinCheck::Ok;
  }
  if (++cl.pinFailures >= limits::kPinFailures) {
    cl.pinFailures = 0;
    const qint64 lock = limits::kLockMs << std::min(cl.lockouts, 16);
    ++cl.lockouts;
    cl.lockedUntil = t + lock;
    retryAfterS = lock / 1000;
    return PinCheck::Locked;
  }
  return PinCheck::Wrong;
}

QByteArray WebServer::newSession(const QString& clientAddress) {
  const qint64 t = now();
  if (int(sessions_.size()) >= limits::kMaxSessions) {
    // Make room: expired sessions first, then the oldest.
    for (auto it = sessions_.begin(); it != sessions_.end();)
      it = t - it->second.first > limits::kSessionMs ? sessions_.erase(it) : std::next(it);
    while (int(sessions_.size()) >= limits::kMaxSessions) {
      auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
        return a.second.first < b.second.first;
      });
      sessions_.erase(oldest);
    }
  }
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  const QByteArray token =
      QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
  sessions_[token] = {t, clientAddress};
  return token;
}

bool WebServer::hasSession(const HttpRequest& r) {
  const QByteArray token = cookieValue(r.header("cookie"), kCookie);
  if (token.size() != 32) return false;
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return false;
  if (now() - it->second.first > limits::kSessionMs) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

QString WebServer::crossSiteProblem(const HttpRequest& r, int& status) const {
  // Only the page's own scripts send JSON: a form on another site cannot (a JSON POST from
  // another origin needs a CORS pre-flight, which this server never grants).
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
  const QByteArray site = r.header("sec-fetch-site").toLower();
  if (!site.isEmpty() && site != "same-origin" && site != "none") {
    status = 403;
    return QStringLiteral("只接受本页面的点歌");
  }
  return {};
}

HttpResponse WebServer::session(const HttpRequest& r, Conn& c) {
  int status = 0;
  if (QString why = crossSiteProblem(r, status); !why.isEmpty())
    return error(status, status == 415 ? "unsupported_media_type" : "cross_site", why);
  QJsonParseError pe{};
  const QJsonDocument doc = QJsonDocument::fromJson(r.body, &pe);
  if (pe.error != QJsonParseError::NoError || !doc.isObject() || !doc.object().value("pin").isString())
    return error(400, "bad_request", QStringLiteral("请输入4位房间密码"));
  qint64 retry = 0;
  switch (checkPin(client(c.client), doc.object().value("pin").toString(), retry)) {
    case PinCheck::Ok: {
      HttpResponse resp = json(200, QJsonObject{{"ok", true}});
      resp.headers.append({"Set-Cookie", kCookie + '=' + newSession(c.client) +
                                             "; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200"});
      return resp;
    }
    case PinCheck::Wrong:
      return error(403, "wrong_pin", QStringLiteral("房间密码不对"));
    case PinCheck::Locked:
      return error(429, "locked", QStringLiteral("密码错误次数太多，请稍后再试"), retry);
  }
  return error(500, "server_error", QString());
}

HttpResponse WebServer::songs(const HttpRequest& r) {
  static const std::pair<const char*, SearchBy> kinds[] = {
      {"code", SearchBy::Code}, {"initials", SearchBy::Initials},
      {"title", SearchBy::Title}, {"singer", SearchBy::Singer}};
  const QString byText = r.query.queryItemValue(QStringLiteral("by"), QUrl::FullyDecoded);
  std::optional<SearchBy> by;
  for (const auto& [name, kind] : kinds)
    if (byText == QLatin1String(name)) by = kind;
  if (!by) return error(400, "bad_by", QStringLiteral("查找方式不对"));
  const QString q = r.query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
  if (QString why = validQuery(*by, q); !why.isEmpty()) return error(400, "bad_query", why);
  int page = 1;
  if (r.query.hasQueryItem(QStringLiteral("page"))) {
    const QString p = r.query.queryItemValue(QStringLiteral("page"));
    bool ok = p.size() <= 6 && !p.isEmpty();
    for (QChar ch : p) ok = ok && ch >= QLatin1Char('0') && ch <= QLatin1Char('9');
    page = ok ? p.toInt() : 0;
    if (page < 1) return error(400, "bad_page", QStringLiteral("页码不对"));
  }
  const SearchResult res = search_->search(*by, q.trimmed(), page);
  QJsonArray list;
  for (const SongHit& s : res.songs)
    list.append(QJsonObject{{"song_n", double(s.song_n)}, {"title", s.title},
                            {"singer", s.singer}, {"language", s.language}});
  return json(200, QJsonObject{{"by", byText}, {"q", q.trimmed()}, {"page", page},
                               {"pages", res.pages}, {"total", res.total}, {"songs", list}});
}

HttpResponse WebServer::queue(const QString& clientAddress) {
  Client& cl = client(clientAddress);
  const std::vector<QueueItem> items = search_->queue(limits::kMaxQueueShown);
  QJsonArray list;
  int mine = 0, position = 0;
  for (const QueueItem& q : items) {
    const bool isMine =
        std::find(cl.queueIds.begin(), cl.queueIds.end(), q.id) != cl.queueIds.end();
    mine += isMine ? 1 : 0;
    list.append(QJsonObject{{"position", ++position}, {"code", q.code}, {"title", q.title},
                            {"mine", isMine}});
  }
  return json(200, QJsonObject{{"songs", list}, {"mine_waiting", mine},
                               {"mine_limit", limits::kWaitingPerClient}});
}

std::optional<HttpResponse> WebServer::request(const HttpRequest& r, Conn& c) {
  if (!hasSession(r)) return error(401, "pin_required", QStringLiteral("请先输入房间密码"));
  int status = 0;
  if (QString why = crossSiteProblem(r, status); !why.isEmpty())
    return error(status, status == 415 ? "unsupported_media_type" : "cross_site", why);
  QJsonParseError pe{};
  const QJsonDocument doc = QJsonDocument::fromJson(r.body, &pe);
  if (pe.error != QJsonParseError::NoError || !doc.isObject())
    return error(400, "bad_request", QStringLiteral("请求格式不对"));
  const QJsonValue v = doc.object().value("song_n");
  const double d = v.toDouble(-1);
  if (!v.isDouble() || d < 0 || d > 2147483647.0 || std::floor(d) != d)
    return error(400, "bad_song_n", QStringLiteral("歌曲代号不对"));
  const std::int64_t song_n = std::int64_t(d);
  if (!search_->exists(song_n)) return error(404, "no_such_song", QStringLiteral("没有这首歌"));

  Client& cl = client(c.client);
  const qint64 t = now();
  while (!cl.lastHour.empty() && t - cl.lastHour.front() >= 3600000) cl.lastHour.pop_front();
  if (cl.pending) return error(429, "too_fast", QStringLiteral("上一首还在加入，请稍等"), 1);
  if (cl.lastRequest >= 0 && t - cl.lastRequest < limits::kRequestSpacingMs)
    return error(429, "too_fast", QStringLiteral("点歌太快了，请过几秒再点"),
                 (limits::kRequestSpacingMs - (t - cl.lastRequest) + 999) / 1000);
  if (int(cl.lastHour.size()) >= limits::kRequestsPerHour)
    return error(429, "hourly_limit", QStringLiteral("这一小时点歌太多了，请稍后再点"),
                 (3600000 - (t - cl.lastHour.front()) + 999) / 1000);
  // Only entries that still wait count against the cap.
  std::vector<std::int64_t> waiting;
  for (std::int64_t id : cl.queueIds)
    if (search_->stillWaiting({id}) > 0) waiting.push_back(id);
  cl.queueIds = waiting;
  if (int(waiting.size()) >= limits::kWaitingPerClient)
    return error(409, "queue_full", QStringLiteral("您已有10首歌在等待，请等唱完再点"));

  cl.lastRequest = t;
  cl.lastHour.push_back(t);
  cl.pending = true;
  if (!opt_.sink || !opt_.sinkContext) {
    cl.pending = false;
    return error(503, "unavailable", QStringLiteral("点歌暂时不可用"));
  }
  const std::uint64_t id = c.id;
  const QString key = c.client;
  RequestSink* sink = opt_.sink;
  QMetaObject::invokeMethod(opt_.sinkContext, [this, sink, id, key, song_n] {
    PhoneOutcome o;
    try {
      o = sink->requestSong(song_n);
    } catch (const std::exception& e) {
      o.failure = QString::fromUtf8(e.what());
    }
    QMetaObject::invokeMethod(this, [this, id, key, o] { finishRequest(id, key, o); },
                              Qt::QueuedConnection);
  }, Qt::QueuedConnection);
  return std::nullopt;
}

void WebServer::finishRequest(std::uint64_t connId, const QString& clientAddress,
                              const PhoneOutcome& o) {
  Client& cl = client(clientAddress);
  cl.pending = false;
  HttpResponse resp;
  if (!o.failure.isEmpty()) {
    qWarning("phone requests: %s", qUtf8Printable(o.failure));
    resp = error(500, "server_error", QStringLiteral("点歌系统出错，请告诉服务员"));
  } else if (!o.found) {
    resp = error(404, "no_such_song", QStringLiteral("没有这首歌"));
  } else if (!o.queued) {
    resp = error(409, "no_file", QStringLiteral("这首歌的文件找不到，请告诉服务员"));
  } else {
    cl.queueIds.push_back(o.queue_id);
    resp = json(201, QJsonObject{{"queued", true}, {"title", o.title}});
  }
  auto it = conns_.find(connId);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  c.busy = false;
  reply(c, resp, c.keepAliveAfter);
  pump(c);
}

}  // namespace ktv::stage::web
