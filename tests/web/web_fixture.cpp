#include "tests/web/web_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

#include <filesystem>

#include "common/mediagen/mediagen.h"
#include "common/webconfig/web_settings.h"
#include "tests/support/wait.h"

namespace ktv::webtest {

QJsonObject Reply::json() const { return QJsonDocument::fromJson(body).object(); }

// Header names are stored lowercased by `exchange`, so lookups must use lowercase names; an absent
// header gives an empty array.
QByteArray Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? QByteArray() : it->second;
}

// A `source` of 0 leaves the local address to the kernel; any other value is in host byte order
// and becomes the bound local address. On any failure the socket is closed and -1 returned.
int connectFrom(quint16 port, quint32 source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source != 0) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(source);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sending and reading are interleaved, so a peer that answers and closes before the whole request
// is written is still heard. `closed` turns true when `recv` returns 0 or an error. Pipelined
// answers all end up in the result.
QByteArray converse(quint16 port, const QByteArray& bytes, bool& closed, int ms, quint32 source) {
  closed = false;
  QByteArray in;
  const int fd = connectFrom(port, source);
  if (fd < 0) return in;
  qsizetype sent = 0;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms && !closed) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
      if (n > 0) sent += n;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) closed = true;
      else in.append(buf, n);
    }
  }
  ::close(fd);
  return in;
}

Reply exchange(quint16 port, const QByteArray& bytes, int ms, quint32 source) {
  Reply out;
  const int fd = connectFrom(port, source);
  if (fd < 0) return out;
  qsizetype sent = 0;
  QElapsedTimer t;
  t.start();
  QByteArray in;
  qsizetype need = -1;  // bytes of the whole answer, once its head is in
  bool closed = false;
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
      if (n > 0) sent += n;
      else if (n < 0 && errno != EAGAIN) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) closed = true;
      else in.append(buf, n);
    }
    // The head is parsed only once, when the blank line after the headers is in. The status is the
    // second word of the first line, and header names are lowercased with trimmed values.
    if (need < 0) {
      const qsizetype end = in.indexOf("\r\n\r\n");
      if (end >= 0) {
        const QList<QByteArray> lines = in.left(end).split('\n');
        out.status = lines[0].split(' ').value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
          const QByteArray l = lines[i].trimmed();
          const qsizetype c = l.indexOf(':');
          if (c > 0) out.headers[l.left(c).toLower().toStdString()] = l.mid(c + 1).trimmed();
        }
        // The whole answer ends after the head, the four-byte separator and Content-Length, taken
        // as 0 when absent. For example, a separator at 100 and a length of 20 give a `need` of
        // 124.
        need = end + 4 + out.header("content-length").toLongLong();
      }
    }
    if (need >= 0 && in.size() >= need) {
      // `need` minus the length is the offset just past the separator, so the body starts there.
      out.body = in.mid(need - out.header("content-length").toLongLong());
      break;
    }
    if (closed) {
      if (need < 0) out.status = 0;
      break;
    }
  }
  // A status of 0 marks an answer that never completed: a timeout, a refused connection, or a
  // close before the head or body was whole.
  if (need < 0 || in.size() < need) out.status = 0;
  ::close(fd);
  return out;
}

void WebTest::addSong(std::int64_t code, const std::string& title, const std::string& singer,
                      const std::string& star2, const std::string& initials) {
  const std::string name = std::to_string(code) + ".avi";
  venue.writeFile(songsFolder() + name);
  test::SongRow row{.song_n = code, .dest_d = "1", .d_path = name, .s_name = title, .s_star = singer};
  row.star_2nd = star2;
  // With empty initials, the row keeps the `first_line` that `SongRow` starts with.
  if (!initials.empty()) row.first_line = initials;
  venue.addSong(row);
}

namespace {

const std::string& playableClip() {
  // Both statics are built on first use, so the one-minute 160x120 MPG is generated once per
  // process and copied for each playable song.
  static test::TempDir folder;  // one clip for the whole run, removed at exit
  static const std::string path = [] {
    const std::string p = folder.file("minute.mpg");
    mediagen::ClipOptions o;
    o.seconds = 60;
    o.width = 160;
    o.height = 120;
    mediagen::makeClip(p, mediagen::Kind::Mpg, o);
    return p;
  }();
  return path;
}

}  // namespace

void WebTest::addPlayableSong(std::int64_t code, const std::string& title,
                              const std::string& singer, bool mapped) {
  const std::string name = std::to_string(code) + ".mpg";
  // Directories are created because the songs folder may not exist yet; `overwrite_existing` lets
  // the same code be added again.
  std::filesystem::create_directories(songsFolder());
  std::filesystem::copy_file(playableClip(), songsFolder() + name,
                             std::filesystem::copy_options::overwrite_existing);
  test::SongRow row{.song_n = code, .dest_d = "1", .d_path = name, .s_name = title, .s_star = singer};
  if (mapped) {
    row.play_channel = 1;
    row.ok_ch = "2";
  }
  venue.addSong(row);
}

void WebTest::playNext() {
  form->Timer_song_queueTimer();
  ASSERT_TRUE(form->playing);
  // Playing is not enough: the wait lasts until the filter graph reports a duration, giving up
  // after 30 s.
  ASSERT_TRUE(test::waitUntil([&] { return form->FilterGraph1->durationMs() > 0; }, 30000));
}

QJsonObject WebTest::stateWhen(const std::function<bool(const QJsonObject&)>& holds) {
  QJsonObject last;
  // The result of `waitUntil` is ignored, so when the condition never holds, the last state read
  // is returned anyway.
  test::waitUntil([&] {
    const Reply r = get("/api/state");
    last = r.json();
    return r.status == 200 && holds(last);
  });
  return last;
}

void WebTest::switchOn() {
  auto manager = store::Connection::open(venue.managerPath());
  webconfig::WebSettings on;
  on.enabled = true;
  on.pin = kPin;
  on.pin_fixed = true;  // the venue's own: kept at every start
  webconfig::writeWebSettings(*manager, on);
}

void WebTest::start(bool expectRunning) {
  openWindow(QSize(800, 600));
  stopTimers();
  dialogs.shown.clear();
  stage::web::WebRequestsOptions o;
  // Port 0 lets the OS choose a free port. Reading time through `clock` means `advance()` moves
  // the server's time without waiting.
  o.listen = QHostAddress::LocalHost;
  o.port = 0;
  o.host = QStringLiteral("127.0.0.1");
  auto c = clock;
  o.clock = [c] { return c->load(); };
  web = std::make_unique<stage::web::WebRequests>(*form, o);
  if (expectRunning) {
    ASSERT_TRUE(web->running()) << web->problem().toStdString();
  }
}

Reply WebTest::get(const QString& target, bool withCookie) {
  QByteArray req = "GET " + target.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                   QByteArray::number(port()) + "\r\n";
  // The cookie is sent only after `signIn` has set one and the caller asks for it.
  if (withCookie && !cookie.isEmpty()) req += "Cookie: " + cookie + "\r\n";
  // `Connection: close` makes the server end the connection after its answer, which `exchange`
  // also treats as the end.
  req += "Connection: close\r\n\r\n";
  return exchange(port(), req, 10000, source);
}

Reply WebTest::post(const QString& target, const QByteArray& body, bool withCookie,
                    const QByteArray& contentType, const QByteArray& extra) {
  QByteArray req = "POST " + target.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                   QByteArray::number(port()) + "\r\n";
  if (withCookie && !cookie.isEmpty()) req += "Cookie: " + cookie + "\r\n";
  if (!contentType.isEmpty()) req += "Content-Type: " + contentType + "\r\n";
  // `extra` is appended unchanged, so each header line in it must carry its own CRLF.
  req += extra;
  req += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
  req += body;
  return exchange(port(), req, 10000, source);
}

QString WebTest::keyTarget() const {
  const QString address = web->pageAddress();
  // Only the path and query from `/?key=` onward are kept, so the target can be sent to the
  // loopback port the tests use.
  return address.mid(address.indexOf(QStringLiteral("/?key=")));
}

void WebTest::signIn() {
  const Reply r = get(keyTarget(), false);
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/");  // the key leaves the address the phone keeps
  const QByteArray set = r.header("set-cookie");
  ASSERT_TRUE(set.startsWith("ktv_room=")) << set.toStdString();
  EXPECT_TRUE(set.contains("HttpOnly"));
  EXPECT_TRUE(set.contains("SameSite=Strict"));
  // Only `name=value` is kept; the attributes checked above are dropped.
  cookie = set.split(';').first();
}

void WebTest::removeQueueRow(std::int64_t id) {
  auto manager = store::Connection::open(venue.managerPath());
  sqlite3_stmt* st = nullptr;
  // The row is removed straight from the manager database, without passing through the stage.
  sqlite3_prepare_v2(manager->handle(), "DELETE FROM song_queue WHERE ID = ?", -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, id);
  sqlite3_step(st);
  sqlite3_finalize(st);
}

void WebTest::TearDown() {
  web.reset();  // the server stops before the window goes
  form.reset();
  dm.reset();
}

}  // namespace ktv::webtest
