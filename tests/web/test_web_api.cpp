// The phone API on loopback: the four search kinds and paging, the room PIN and its lock-out,
// the request limits and caps, and bad input of every kind.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/web/web_fixture.h"

namespace ktv::webtest {
namespace {

// Every test starts with five songs in one storage folder, a started server and a signed-in
// session; two songs share a singer, two share a title character and an initial, one has a second
// singer, and one has markup and quotes.
class WebApiTest : public WebTest {
 protected:
  // signIn runs last and leaves a session cookie; tests that must act as a stranger clear it.
  void SetUp() override {
    venue.addStorage(songsFolder());
    addSong(1001, "月亮代表我的心", "邓丽君", "", "YLDBWDX");
    addSong(1002, "甜蜜蜜", "邓丽君", "", "TMM");
    addSong(1003, "朋友 Friends", "周华健", "齐秦", "PY");
    addSong(1004, "<script>alert(\"x\")</script>", "O'Neil", "", "S");
    addSong(1005, "月光", "胡彦斌", "", "YG");
    switchOn();
    start();
    signIn();
  }

  // Codes of a search's songs, in order.
  std::vector<qint64> codes(const Reply& r) {
    std::vector<qint64> out;
    // song_n arrives as a JSON number, so it is read as a double and cut to an integer.
    for (const auto& v : r.json().value("songs").toArray())
      out.push_back(qint64(v.toObject().value("song_n").toDouble()));
    return out;
  }
};

TEST_F(WebApiTest, EachSearchKindFindsItsSongsWithoutPaths) {
  // Codes with leading zeros find the same song, initials ignore case, every title word must
  // match, singer search covers the second singer, and quote, apostrophe and percent match as
  // literal characters.
  struct Case {
    const char* target;
    std::vector<qint64> songs;
  } cases[] = {
      {"/api/songs?by=code&q=1002", {1002}},
      {"/api/songs?by=code&q=0001002", {1002}},
      {"/api/songs?by=initials&q=yl", {1001}},  // letter case does not matter
      {"/api/songs?by=initials&q=Y", {1001, 1005}},
      {"/api/songs?by=title&q=%E6%9C%88", {1001, 1005}},                 // 月
      {"/api/songs?by=title&q=%E6%9C%88+%E5%BF%83", {1001}},             // 月 心: every word
      {"/api/songs?by=title&q=friends", {1003}},
      {"/api/songs?by=singer&q=%E9%82%93%E4%B8%BD%E5%90%9B", {1001, 1002}},  // 邓丽君
      {"/api/songs?by=singer&q=%E9%BD%90%E7%A7%A6", {1003}},             // second singer 齐秦
      {"/api/songs?by=title&q=%22x%22", {1004}},                          // quotes are plain text
      {"/api/songs?by=singer&q=o%27n", {1004}},
      {"/api/songs?by=singer&q=%25", {}},                                 // % is plain text too
      {"/api/songs?by=code&q=999", {}},
  };
  for (const Case& c : cases) {
    const Reply r = get(QString::fromLatin1(c.target));
    ASSERT_EQ(r.status, 200) << c.target << r.body.toStdString();
    EXPECT_EQ(codes(r), c.songs) << c.target;
    // Neither the storage folder path nor the media extension may appear in any reply, so a phone
    // learns no file location.
    EXPECT_FALSE(r.body.contains(songsFolder().c_str())) << c.target;
    EXPECT_FALSE(r.body.contains(".avi")) << c.target;
  }
  const QJsonObject song = get("/api/songs?by=code&q=1001").json().value("songs")[0].toObject();
  EXPECT_EQ(song.value("title").toString(), QStringLiteral("月亮代表我的心"));
  EXPECT_EQ(song.value("singer").toString(), QStringLiteral("邓丽君"));
  EXPECT_EQ(song.value("language").toString(), QStringLiteral("国语"));
  // keys() come sorted, so this pins the exact four fields and no more.
  EXPECT_EQ(song.keys(), (QStringList{"language", "singer", "song_n", "title"}));
}

TEST_F(WebApiTest, MarkupInATitleLeavesAsEscapedJson) {
  const Reply r = get("/api/songs?by=code&q=1004");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.body.contains("<script")) << r.body.toStdString();
  EXPECT_TRUE(r.body.contains("\\u003cscript\\u003e"));
  EXPECT_TRUE(r.header("content-type").startsWith("application/json"));
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.json().value("songs")[0].toObject().value("title").toString(),
            QStringLiteral("<script>alert(\"x\")</script>"));
}

TEST_F(WebApiTest, ResultsComeInPagesOfFifty) {
  // 120 songs by one singer: pages of 50 hold 50, 50 and 20, so three pages.
  for (int i = 0; i < 120; ++i) addSong(5000 + i, "星光" + std::to_string(i), "群星");
  const Reply p1 = get("/api/songs?by=singer&q=%E7%BE%A4%E6%98%9F");
  EXPECT_EQ(p1.json().value("total").toInt(), 120);
  EXPECT_EQ(p1.json().value("pages").toInt(), 3);
  EXPECT_EQ(codes(p1).size(), 50u);
  EXPECT_EQ(codes(p1).front(), 5000);
  const Reply p3 = get("/api/songs?by=singer&q=%E7%BE%A4%E6%98%9F&page=3");
  EXPECT_EQ(codes(p3).size(), 20u);
  // Codes run from 5000 in order, so page 3 starts at the 101st song, code 5100.
  EXPECT_EQ(codes(p3).front(), 5100);
  // A page past the last gives an empty result, not an error.
  EXPECT_TRUE(codes(get("/api/songs?by=singer&q=%E7%BE%A4%E6%98%9F&page=4")).empty());
  // Zero, negative, non-numeric, fractional, empty and very large page values are refused even for
  // a search with no hits; page 4 above is accepted while 9999999 is not, so the bound is on the
  // number itself.
  for (const char* page : {"0", "-1", "abc", "1.5", "9999999", ""})
    EXPECT_EQ(get(QStringLiteral("/api/songs?by=singer&q=x&page=") + page).status, 400) << page;
}

TEST_F(WebApiTest, BadSearchesAreRefused) {
  // An unknown kind, no kind, an empty code, a code with letters, a negative code, a ten-digit
  // code, digits among initials, a control character and bytes that are not UTF-8 each get 400.
  const char* targets[] = {
      "/api/songs?by=path&q=1",        "/api/songs?q=1",
      "/api/songs?by=code&q=",         "/api/songs?by=code&q=12a",
      "/api/songs?by=code&q=-5",       "/api/songs?by=code&q=1234567890",
      "/api/songs?by=initials&q=a1",   "/api/songs?by=title&q=%01",
      "/api/songs?by=title&q=%FF%FE",  // not UTF-8
  };
  for (const char* t : targets) EXPECT_EQ(get(QString::fromLatin1(t)).status, 400) << t;
  // Forty characters is the longest title query accepted; forty-one gets 400.
  const QString forty(40, QChar(u'歌'));
  EXPECT_EQ(get("/api/songs?by=title&q=" + QString::fromLatin1(QUrl::toPercentEncoding(forty))).status, 200);
  EXPECT_EQ(get("/api/songs?by=title&q=" + QString::fromLatin1(QUrl::toPercentEncoding(forty + u'歌'))).status, 400);
}

TEST_F(WebApiTest, ThePinOpensASessionAndWrongPinsLockTheAddressOut) {
  // With no cookie, every request below comes from a stranger.
  cookie.clear();
  EXPECT_EQ(get("/api/queue").status, 401);
  EXPECT_EQ(get("/api/songs?by=code&q=1001").status, 401);
  EXPECT_EQ(requestSong(1001).status, 401);
  EXPECT_EQ(get("/api/queue", true).status, 401);
  // A well-formed cookie that no session issued is refused just like no cookie.
  cookie = "ktv_room=00000000000000000000000000000000";
  EXPECT_EQ(get("/api/queue").status, 401);
  cookie.clear();

  // A PIN in the address only fills the page's box: it opens nothing and counts for nothing.
  const Reply wrong = get("/?pin=1111", false);
  EXPECT_EQ(wrong.status, 200);
  EXPECT_TRUE(wrong.header("set-cookie").isEmpty());
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(post("/api/session", "{\"pin\":\"0000\"}", false).status, 403);
  // The fifth wrong PIN locks the address out for a minute: the right PIN is refused too.
  EXPECT_EQ(post("/api/session", "{\"pin\":\"0000\"}", false).status, 429);
  // While locked, even the right PIN gets 429, with the error named locked.
  Reply locked = post("/api/session", "{\"pin\":\"2468\"}", false);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json().value("error").toString(), "locked");
  EXPECT_TRUE(get("/?pin=2468", false).header("set-cookie").isEmpty());
  // After 59 s the lock still holds; one more second completes the minute and lifts it.
  advance(59000);
  EXPECT_EQ(post("/api/session", "{\"pin\":\"2468\"}", false).status, 429);
  advance(1000);
  // Five more wrong ones: two minutes this time.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post("/api/session", "{\"pin\":\"9\"}", false).status, 403);
  EXPECT_EQ(post("/api/session", "{\"pin\":\"9\"}", false).status, 429);
  // The second lock lasts 120 s: at 119 s the right PIN is still refused, at 120 s it opens a
  // session.
  advance(119000);
  EXPECT_EQ(post("/api/session", "{\"pin\":\"2468\"}", false).status, 429);
  advance(1000);
  const Reply ok = post("/api/session", "{\"pin\":\"2468\"}", false);
  ASSERT_EQ(ok.status, 200);
  // Only the name=value part of Set-Cookie is kept; the attributes after the first semicolon are
  // dropped.
  cookie = ok.header("set-cookie").split(';').first();
  EXPECT_EQ(get("/api/queue").status, 200);
}

TEST_F(WebApiTest, RequestsAreSpacedCappedAndCountedPerHour) {
  // Songs 2000 to 2039, one for each k added below.
  auto song = [&](int k) { return 2000 + k; };
  for (int k = 0; k < 40; ++k) addSong(song(k), "歌" + std::to_string(k));
  Reply first = requestSong(song(0));
  ASSERT_EQ(first.status, 201) << first.body.toStdString();
  Reply soon = requestSong(song(1));
  EXPECT_EQ(soon.status, 429);
  // retry-after is in seconds: one guest's requests must be 5 s apart.
  EXPECT_EQ(soon.header("retry-after"), "5");
  // At 4999 ms a request is still refused and at 5000 ms it is accepted, so the spacing is exactly
  // 5000 ms.
  advance(4999);
  EXPECT_EQ(requestSong(song(1)).status, 429);
  advance(1);
  EXPECT_EQ(requestSong(song(1)).status, 201);
  // Ten of this guest's songs waiting: the eleventh waits until one of them has left the queue.
  for (int k = 2; k < 10; ++k) {
    advance(5000);
    ASSERT_EQ(requestSong(song(k)).status, 201) << k;
  }
  advance(5000);
  const Reply full = requestSong(song(10));
  // Spacing was kept, so the eleventh waiting song is refused with 409 and queue_full rather than
  // 429.
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.json().value("error").toString(), "queue_full");
  const auto rows = queueRows();
  ASSERT_EQ(rows.size(), 10u);
  const QJsonObject q = get("/api/queue").json();
  EXPECT_EQ(q.value("mine_waiting").toInt(), 10);
  // Removing one waiting song frees one place for the eleventh.
  removeQueueRow(rows[0].id);
  EXPECT_EQ(requestSong(song(10)).status, 201);
  // Thirty in an hour, however fast the queue drains.
  int accepted = 11;
  // Eleven are accepted so far; the queue is emptied before each request so that only the hourly
  // count can refuse, and the loop ends with thirty accepted.
  while (accepted < 30) {
    for (const auto& row : queueRows()) removeQueueRow(row.id);
    advance(5000);
    ASSERT_EQ(requestSong(song(accepted)).status, 201) << accepted;
    ++accepted;
  }
  for (const auto& row : queueRows()) removeQueueRow(row.id);
  advance(5000);
  // The thirty-first request within the hour is refused with hourly_limit even though the queue is
  // empty.
  const Reply hourly = requestSong(song(30));
  EXPECT_EQ(hourly.status, 429);
  EXPECT_EQ(hourly.json().value("error").toString(), "hourly_limit");
  // 3600000 ms is one hour, after which the count has room again.
  advance(3600000);
  EXPECT_EQ(requestSong(song(30)).status, 201);
}

TEST_F(WebApiTest, BadRequestsAreRefusedAndQueueNothing) {
  // Negative, string, fractional and out-of-range codes, null, a missing field, an array, form
  // text and broken JSON each get 400; a well-formed code with no song gets 404.
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {"{\"song_n\":-1}", 400},         {"{\"song_n\":\"1001\"}", 400},
      {"{\"song_n\":1001.5}", 400},     {"{\"song_n\":1e20}", 400},
      {"{\"song_n\":null}", 400},       {"{}", 400},
      {"[1001]", 400},                  {"song_n=1001", 400},
      {"{\"song_n\":1001", 400},        {"{\"song_n\":999999}", 404},
      {"{\"song_n\":\"<script>\"}", 400},
  };
  for (const Case& c : cases) {
    const Reply r = post("/api/requests", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body.toStdString();
  }
  // A form from another site, or a script of another origin.
  EXPECT_EQ(post("/api/requests", "{\"song_n\":1001}", true, "text/plain").status, 415);
  EXPECT_EQ(post("/api/requests", "{\"song_n\":1001}", true, "application/x-www-form-urlencoded").status, 415);
  // An Origin of another site, or a cross-site fetch mark, gets 403 even with the right type and a
  // session.
  EXPECT_EQ(post("/api/requests", "{\"song_n\":1001}", true, "application/json",
                 "Origin: http://evil.example\r\n").status, 403);
  EXPECT_EQ(post("/api/requests", "{\"song_n\":1001}", true, "application/json",
                 "Sec-Fetch-Site: cross-site\r\n").status, 403);
  // Over 4 KB.
  EXPECT_EQ(post("/api/requests", "{\"song_n\":1001,\"x\":\"" + QByteArray(5000, 'a') + "\"}").status, 413);
  // None of the refused requests queued anything.
  EXPECT_TRUE(queueRows().empty());
  // Still nothing used up: a good request goes through at once.
  EXPECT_EQ(requestSong(1001).status, 201);
}

TEST_F(WebApiTest, OnlyTheBuiltInRoutesAreServed) {
  // Raw requests go through exchange so malformed lines, methods and headers reach the server
  // exactly as written.
  const QByteArray host = "Host: 127.0.0.1\r\n";
  // Unknown paths get 404, known paths with the wrong method 405, a foreign or missing Host 400,
  // another HTTP version 505, a POST with no length 411, a chunked body 501, a long target 414 and
  // an oversized header 431.
  struct Case {
    QByteArray request;
    int status;
  } cases[] = {
      {"GET /../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404},
      {"GET /sysdata/manager.db HTTP/1.1\r\n" + host + "\r\n", 404},
      {"GET /index.html HTTP/1.1\r\n" + host + "\r\n", 404},
      {"PUT /api/requests HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
      {"DELETE /api/queue HTTP/1.1\r\n" + host + "\r\n", 405},
      {"GET /api/requests HTTP/1.1\r\n" + host + "\r\n", 405},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 400},  // a name rebound to this address
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"GARBAGE\r\n\r\n", 400},
      {"POST /api/session HTTP/1.1\r\n" + host + "\r\n", 411},
      {"POST /api/session HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 501},
      {"GET /?" + QByteArray(3000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"GET / HTTP/1.1\r\n" + host + "X-Big: " + QByteArray(9000, 'b') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases)
    EXPECT_EQ(exchange(port(), c.request).status, c.status) << c.request.left(60).toStdString();
  const Reply page = get("/");
  EXPECT_EQ(page.status, 200);
  // The policy forbids every source by default, and the page and script name no outside address.
  EXPECT_TRUE(page.header("content-security-policy").contains("default-src 'none'"));
  EXPECT_FALSE(page.body.contains("http://"));  // nothing loaded from elsewhere
  EXPECT_FALSE(page.body.contains("https://"));
  EXPECT_FALSE(get("/app.js").body.contains("http"));
}

TEST_F(WebApiTest, ASilentConnectionDoesNotHoldAnotherUp) {
  // A client that sends half a request and stops; another is answered all the same.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Eight bytes of a request line, then silence.
  ASSERT_GT(::send(fd, "GET / HT", 8, 0), 0);
  // Another client is answered while the first connection is still open and incomplete.
  EXPECT_EQ(get("/api/queue").status, 200);
  // Trickling on does not keep it: a request must arrive whole within 10 s.
  advance(10001);
  ASSERT_GT(::send(fd, "T", 1, 0), 0);
  const Reply late = exchange(port(), "GET /api/queue HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Sent without the session cookie, so 401 shows the server answered.
  EXPECT_EQ(late.status, 401);  // the server goes on answering others
  char answer[512] = {};
  QElapsedTimer t;
  t.start();
  ssize_t n = 0;
  // Polls in 10 ms steps for up to 10 s of real time, running Qt events meanwhile so the server's
  // work can proceed.
  while (n <= 0 && t.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    pollfd p{fd, POLLIN, 0};
    // At most 511 bytes are read, so answer stays zero-terminated for the string check.
    if (::poll(&p, 1, 10) > 0) n = ::recv(fd, answer, sizeof answer - 1, 0);
  }
  // The stalled client is sent a 408 reply.
  EXPECT_TRUE(std::string(answer).starts_with("HTTP/1.1 408")) << answer;
  ::close(fd);
}

}  // namespace
}  // namespace ktv::webtest
