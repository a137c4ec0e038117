// The phone page on a shared Wi-Fi, probed on loopback as a guest in the next room would, from
// many addresses of 127.0.0.0/8: the room key, the room-wide PIN limit, sessions and per-address
// entries under their bounds, a PIN in a GET that counts for nothing, framing faults that end the
// connection, slow connections that cannot shut phones out, and song codes out of range.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/webconfig/web_settings.h"
#include "stage/web/connections.h"
#include "stage/web/room_guard.h"
#include "tests/web/web_fixture.h"
#include "tools/venue/web.h"

namespace ktv::webtest {
namespace {

class WebWifiTest : public WebTest {
 protected:
  void SetUp() override {
    venue.addStorage(songsFolder());
    addSong(1001, "月亮代表我的心", "邓丽君");
    addSong(1002, "甜蜜蜜", "邓丽君");
    switchOn();
    start();
  }
  Reply pinFrom(quint32 from, const char* pin) {
    source = from;
    const Reply r = post("/api/session", QByteArray("{\"pin\":\"") + pin + "\"}", false);
    source = 0;
    return r;
  }
  static std::string key(quint32 n) { return "127.0.0." + std::to_string(n); }
  // Until the server holds at least n connections (bounded).
  void waitAccepted(int n) {
    QElapsedTimer t;
    t.start();
    while (web->serverStats().connections < n && t.elapsed() < 20000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_GE(web->serverStats().connections, n);
  }
};

TEST(WebAddresses, AnAddressIsOneIPv4AddressOrOneIPv6Network) {
  struct Case {
    const char* ip;
    const char* key;
  } cases[] = {
      {"127.0.0.5", "127.0.0.5"},
      {"::ffff:192.168.1.9", "192.168.1.9"},  // IPv4 through an IPv6 socket
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},  // the same phone's other address
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1", "fe80::/64"},
      {"not an address", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stage::web::addressKey(c.ip), c.key) << c.ip;
}

TEST_F(WebWifiTest, TheQrCodesKeyLogsInAndARotationRenewsEverything) {
  signIn();
  EXPECT_EQ(get("/api/queue").status, 200);
  const QByteArray first = cookie;
  // A wrong key opens nothing and counts as no wrong PIN.
  for (int i = 0; i < 12; ++i) {
    const Reply wrong = get("/?key=AAAAAAAAAAAAAAAAAAAAAA", false);
    EXPECT_EQ(wrong.status, 303);
    EXPECT_EQ(wrong.header("location"), "/#key-old");
    EXPECT_TRUE(wrong.header("set-cookie").isEmpty());
  }
  EXPECT_EQ(pinFrom(loopback(1), kPin).status, 200);

  // The venue's fixed PIN stays; the key changes, the old code and sessions end.
  const QString oldTarget = keyTarget();
  ASSERT_EQ(venue_web(venue.folder(), {"rotate"}), 0);
  web->Timer_web_settingTimer();  // the stage's look at the database, each second
  EXPECT_NE(keyTarget(), oldTarget);
  EXPECT_EQ(web->pin(), QStringLiteral("2468"));
  EXPECT_EQ(get(oldTarget, false).header("location"), "/#key-old");
  EXPECT_EQ(get("/api/queue").status, 401);
  signIn();
  EXPECT_NE(cookie, first);
  EXPECT_EQ(get("/api/queue").status, 200);
  // The row records the PIN served and only a hash of the key.
  auto manager = store::Connection::open(venue.managerPath());
  webconfig::WebSettings s = webconfig::readWebSettings(*manager);
  const std::string newKey = keyTarget().mid(6).toStdString();
  EXPECT_EQ(s.room_key_hash, webconfig::roomKeyHash(newKey));
  EXPECT_EQ(s.pin, "2468");

  // A PIN left to the stage is drawn anew at a rotation; the screen shows the new ones.
  s.pin_fixed = false;
  webconfig::writeWebSettings(*manager, s);
  ASSERT_EQ(venue_web(venue.folder(), {"rotate"}), 0);
  web->Timer_web_settingTimer();
  const QString pin = web->pin();
  EXPECT_TRUE(webconfig::validPin(pin.toStdString()));
  EXPECT_EQ(webconfig::readWebSettings(*manager).pin, pin.toStdString());
  auto* label = form->back->findChild<QLabel*>("web_qr_pin");
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->text().endsWith(pin));
  if (pin != QLatin1String(kPin)) {
    EXPECT_EQ(pinFrom(loopback(2), kPin).status, 403);
  }
  EXPECT_EQ(pinFrom(loopback(3), pin.toLatin1().constData()).status, 200);
  signIn();
  // A PIN the venue fixes meanwhile is taken on without a rotation.
  s = webconfig::readWebSettings(*manager);
  s.pin = "1357";
  s.pin_fixed = true;
  webconfig::writeWebSettings(*manager, s);
  web->Timer_web_settingTimer();
  EXPECT_EQ(web->pin(), QStringLiteral("1357"));
  EXPECT_EQ(pinFrom(loopback(4), "1357").status, 200);
  EXPECT_EQ(get("/api/queue").status, 200);  // no rotation: sessions stay
}

TEST_F(WebWifiTest, WrongPinsFromManyAddressesPausePinLoginsForTheWholeRoom) {
  signIn();  // a phone already in
  // Nine addresses, one wrong PIN each: no address is near its own lock-out.
  for (quint32 n = 10; n < 19; ++n) EXPECT_EQ(pinFrom(loopback(n), "0000").status, 403) << n;
  // The tenth within the minute pauses PIN logins for everyone, the right PIN too.
  Reply paused = pinFrom(loopback(19), "0001");
  EXPECT_EQ(paused.status, 429);
  EXPECT_EQ(paused.json().value("error").toString(), "pin_paused");
  EXPECT_EQ(paused.header("retry-after"), "60");
  EXPECT_EQ(pinFrom(loopback(40), kPin).status, 429);
  // Sessions open keep working, and the QR code still logs phones in.
  EXPECT_EQ(get("/api/queue").status, 200);
  source = loopback(41);
  signIn();
  source = 0;
  advance(60000);
  EXPECT_EQ(pinFrom(loopback(40), kPin).status, 200);
  // Ten more wrong ones in a minute: two minutes this time.
  for (quint32 n = 50; n < 59; ++n) EXPECT_EQ(pinFrom(loopback(n), "0000").status, 403) << n;
  paused = pinFrom(loopback(59), "0000");
  EXPECT_EQ(paused.status, 429);
  EXPECT_EQ(paused.header("retry-after"), "120");
  advance(119000);
  EXPECT_EQ(pinFrom(loopback(60), kPin).status, 429);
  advance(1000);
  EXPECT_EQ(pinFrom(loopback(60), kPin).status, 200);
  // Nine wrong ones spread over more than a minute do not pause anything.
  for (quint32 n = 70; n < 85; ++n) {
    EXPECT_EQ(pinFrom(loopback(n), "0000").status, 403) << n;
    advance(7000);
  }
}

TEST_F(WebWifiTest, APinInAGetNeitherLogsInNorCounts) {
  // An image tag on any site's page can send this; it must not lock the guest out.
  for (int i = 0; i < 20; ++i) {
    const Reply r = get("/?pin=0000", false);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.header("set-cookie").isEmpty());
  }
  const Reply right = get("/?pin=2468", false);
  EXPECT_EQ(right.status, 200);
  EXPECT_TRUE(right.header("set-cookie").isEmpty());
  EXPECT_EQ(pinFrom(0, kPin).status, 200);
  // The PIN comes only from the page's own POST.
  source = 0;
  EXPECT_EQ(post("/api/session", "{\"pin\":\"2468\"}", false, "application/json",
                 "Origin: http://evil.example\r\n").status, 403);
  EXPECT_EQ(post("/api/session", "pin=2468", false, "application/x-www-form-urlencoded").status, 415);
}

TEST_F(WebWifiTest, OneAddressLosesOnlyItsOwnSessions) {
  signIn();  // another guest
  std::vector<QByteArray> mine;
  for (int i = 0; i < 70; ++i) {
    const Reply r = pinFrom(loopback(7), kPin);
    ASSERT_EQ(r.status, 200) << i;
    mine.push_back(r.header("set-cookie").split(';').first());
  }
  EXPECT_EQ(web->serverStats(key(7)).sessions, 64);
  EXPECT_EQ(get("/api/queue").status, 200);  // the other guest stays in
  const QByteArray other = cookie;
  cookie = mine.front();  // the address's least recently used went first
  EXPECT_EQ(get("/api/queue").status, 401);
  cookie = mine.back();
  EXPECT_EQ(get("/api/queue").status, 200);
  cookie = mine[10];  // used now, so the next login from there drops another one
  EXPECT_EQ(get("/api/queue").status, 200);
  EXPECT_EQ(pinFrom(loopback(7), kPin).status, 200);
  EXPECT_EQ(get("/api/queue").status, 200);
  cookie = other;
  EXPECT_EQ(get("/api/queue").status, 200);
}

TEST(WebRoomGuard, TheSessionCapNeverEndsTheSessionsOfAFewAddresses) {
  qint64 t = 1000000;
  stage::web::RoomGuard guard([&] { return t; });
  guard.setSecrets("2468", "key");
  const QByteArray guest = guard.newSession("10.0.0.1");
  // 65 other addresses at their own bound: 4,160 logins against a cap of 4,096.
  for (int a = 0; a < 65; ++a)
    for (int i = 0; i < stage::web::limits::kMaxSessionsPerAddress; ++i) {
      ++t;
      guard.newSession("10.1.0." + std::to_string(a));
    }
  EXPECT_EQ(guard.sessionCount(), stage::web::limits::kMaxSessions);
  EXPECT_TRUE(guard.hasSession(guest));
  EXPECT_EQ(guard.sessionCountOf("10.0.0.1"), 1);
  // Sessions last 12 hours.
  t += stage::web::limits::kSessionMs + 1;
  EXPECT_FALSE(guard.hasSession(guest));
}

TEST(WebRoomGuard, PerAddressEntriesAreBounded) {
  qint64 t = 1000000;
  stage::web::RoomGuard guard([&] { return t; });
  guard.setSecrets("2468", "key");
  for (int i = 0; i < stage::web::limits::kMaxAddresses + 500; ++i) {
    guard.client("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                 std::to_string(i % 256)).lastRequest = t;
    ++t;
  }
  EXPECT_LE(guard.addressCount(), stage::web::limits::kMaxAddresses);
}

TEST_F(WebWifiTest, WrongPinAddressesAreForgottenAfterTheirWindow) {
  for (int round = 0; round < 3; ++round) {
    for (quint32 n = 0; n < 9; ++n)
      EXPECT_EQ(pinFrom(loopback(100 + 10 * quint32(round) + n), "0000").status, 403);
    EXPECT_EQ(web->serverStats().addresses, 9);
    advance(stage::web::limits::kPinMemoryMs + 1);
  }
  // Each batch went with its window; an address locked out is kept while its wrong PINs count.
  for (int i = 0; i < 5; ++i) pinFrom(loopback(200), "0000");
  EXPECT_EQ(pinFrom(loopback(200), kPin).status, 429);
  advance(stage::web::limits::kSweepMs);
  EXPECT_EQ(pinFrom(loopback(201), "0000").status, 403);
  EXPECT_EQ(web->serverStats().addresses, 2);
  advance(stage::web::limits::kPinMemoryMs + 1);
  EXPECT_EQ(pinFrom(loopback(202), "0000").status, 403);
  EXPECT_EQ(web->serverStats().addresses, 1);
}

TEST_F(WebWifiTest, AFramingFaultIsAnsweredAndEndsTheConnection) {
  const QByteArray host = "Host: 127.0.0.1\r\n";
  const QByteArray next = "GET /app.css HTTP/1.1\r\n" + host + "\r\n";  // must never be read
  struct Case {
    QByteArray request;
    int status;
  } cases[] = {
      {"POST /api/session HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n{}",
       400},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 400},
      {"GET /%G1 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /api/songs?by=title&q=%4 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /api/songs?by=title&q=a%zz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /%00 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Bad Header: x\r\n\r\n", 400},
      {"POST /api/session HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n", 413},
      {"POST /api/session HTTP/1.1\r\n" + host + "\r\n", 411},
      {"POST /api/session HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"GET / HTTP/3.0\r\n" + host + "\r\n", 505},
      {"GET /?" + QByteArray(3000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
  };
  for (const Case& c : cases) {
    bool closed = false;
    const QByteArray said = converse(port(), c.request + next, closed);
    EXPECT_TRUE(said.startsWith("HTTP/1.1 " + QByteArray::number(c.status) + ' '))
        << c.request.left(70).toStdString() << " -> " << said.left(40).toStdString();
    EXPECT_TRUE(said.contains("Connection: close")) << c.request.left(70).toStdString();
    EXPECT_EQ(said.count("HTTP/1.1 "), 1) << c.request.left(70).toStdString();
    EXPECT_TRUE(closed) << c.request.left(70).toStdString();
  }
  // A whole request on the same connection is answered and the connection kept.
  bool closed = false;
  const QByteArray two = converse(port(), "GET /app.css HTTP/1.1\r\n" + host + "\r\n" + next, closed, 3000);
  EXPECT_EQ(two.count("HTTP/1.1 200 "), 2);
  EXPECT_FALSE(closed);
}

TEST_F(WebWifiTest, SlowConnectionsCannotShutPhonesOut) {
  // Half a request each, never finished.
  const QByteArray partial = "GET /api/queue HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<int> slow;
  auto open = [&](quint32 from) {
    const int fd = connectFrom(port(), from);
    if (fd >= 0) {
      ::send(fd, partial.constData(), size_t(partial.size()), MSG_NOSIGNAL);
      slow.push_back(fd);
    }
  };
  signIn();
  // Ten addresses with 32 slow connections each: each keeps at most 8.
  for (quint32 a = 0; a < 10; ++a)
    for (int i = 0; i < 32; ++i) open(loopback(20 + a));
  waitAccepted(80);
  EXPECT_EQ(get("/api/queue").status, 200);
  for (quint32 a = 0; a < 10; ++a)
    EXPECT_LE(web->serverStats(key(20 + a)).connections, 8);
  // Forty more addresses with 8 each: past the total of 256, the idlest go, and a phone
  // (from an address of its own, or the one signed in) is served all the same.
  for (quint32 a = 0; a < 40; ++a)
    for (int i = 0; i < 8; ++i) open(loopback(40 + a));
  waitAccepted(256);
  EXPECT_LE(web->serverStats().connections, 256);
  EXPECT_EQ(get("/api/queue").status, 200);
  source = loopback(150);
  EXPECT_EQ(get("/").status, 200);
  source = 0;
  // A request must arrive whole within 10 s of its first byte: the newest slow ones hear 408.
  const int last = slow.back();
  char answer[512] = {};
  QElapsedTimer t;
  t.start();
  ssize_t n = 0;
  while (n <= 0 && t.elapsed() < 30000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    pollfd p{last, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) n = ::recv(last, answer, sizeof answer - 1, 0);
  }
  EXPECT_TRUE(std::string(answer).starts_with("HTTP/1.1 408")) << answer;
  EXPECT_GE(t.elapsed(), 5000);
  for (int fd : slow) ::close(fd);
}

TEST_F(WebWifiTest, SongCodesAreWholeNumbersFrom1To999999) {
  signIn();
  struct Case {
    QByteArray body;
    int status;
  } cases[] = {
      {"{\"song_n\":0}", 400},       {"{\"song_n\":-1}", 400},     {"{\"song_n\":1000000}", 400},
      {"{\"song_n\":2147483647}", 400}, {"{\"song_n\":\"\"}", 400}, {"{\"song_n\":\"abc\"}", 400},
      {"{\"song_n\":12.5}", 400},    {"{\"song_n\":true}", 400},   {"{\"song_n\":999999}", 404},
  };
  for (const Case& c : cases) {
    const Reply r = post("/api/requests", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.toStdString();
    if (c.status == 400) {
      EXPECT_EQ(r.json().value("error").toString(), "bad_song_n") << c.body.toStdString();
      EXPECT_EQ(r.json().value("message").toString(), QStringLiteral("歌曲代号应是1到999999的整数"));
    }
  }
  for (const char* q : {"0", "000", "1000000", "999999999", "", "abc", "-5"}) {
    const Reply r = get(QStringLiteral("/api/songs?by=code&q=") + QLatin1String(q));
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_FALSE(r.json().value("message").toString().isEmpty()) << q;
  }
  EXPECT_EQ(get("/api/songs?by=code&q=999999").status, 200);
  EXPECT_EQ(get("/api/songs?by=code&q=0001001").status, 200);
  EXPECT_EQ(requestSong(1001).status, 201);
}

}  // namespace
}  // namespace ktv::webtest
