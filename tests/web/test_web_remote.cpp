// The phone as the room's remote, on loopback with a real stage offscreen playing real clips: the
// room's state as a phone sees it, the controls run through the keys' procedures, moving and
// deleting waiting songs (one's own only, unless the venue allows all), the remote switched off,
// the push channel and its rules, and the connection policy under slow connections.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "stage/web/connections.h"
#include "stage/web/room_guard.h"
#include "tests/support/wait.h"
#include "tests/web/web_fixture.h"
#include "tools/venue/web.h"

namespace ktv::webtest {
namespace {

// A push connection (GET /api/events) read as the page's EventSource reads it.
class EventStream {
 public:
  EventStream(quint16 port, const QByteArray& cookie, quint32 source = 0) {
    fd_ = connectFrom(port, source);
    const QByteArray req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" +
                           QByteArray::number(port) + "\r\nCookie: " + cookie +
                           "\r\nAccept: text/event-stream\r\n\r\n";
    if (fd_ >= 0) ::send(fd_, req.constData(), size_t(req.size()), MSG_NOSIGNAL);
  }
  ~EventStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  QByteArray head() const { return head_; }
  bool closed() const { return closed_; }

  // The next message's event name and data (bounded; {} when none came or the stream ended).
  std::pair<QByteArray, QByteArray> next(int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      if (head_.isEmpty()) {
        const qsizetype end = in_.indexOf("\r\n\r\n");
        if (end >= 0) {
          head_ = in_.left(end);
          in_.remove(0, end + 4);
        }
      }
      if (!head_.isEmpty()) {
        const qsizetype end = in_.indexOf("\n\n");
        if (end >= 0) {
          const QByteArray message = in_.left(end);
          in_.remove(0, end + 2);
          QByteArray event, data;
          for (const QByteArray& line : message.split('\n')) {
            if (line.startsWith("event: ")) event = line.mid(7);
            if (line.startsWith("data: ")) data = line.mid(6);
          }
          return {event, data};
        }
      }
      if (closed_ || fd_ < 0) return {};
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) closed_ = true;
        else in_.append(buf, n);
      }
    }
    return {};
  }
  // The next state message that satisfies `holds` (bounded).
  QJsonObject stateWhere(const std::function<bool(const QJsonObject&)>& holds, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      const auto [event, data] = next(int(ms - t.elapsed()));
      if (event.isEmpty()) return {};
      if (event != "state") continue;
      const QJsonObject state = QJsonDocument::fromJson(data).object();
      if (holds(state)) return state;
    }
    return {};
  }
  // Whether the server ends the stream within ms.
  bool endsWithin(int ms) {
    QElapsedTimer t;
    t.start();
    while (!closed_ && t.elapsed() < ms) next(50);
    return closed_;
  }

 private:
  int fd_ = -1;
  QByteArray in_, head_;
  bool closed_ = false;
};

QJsonArray queueOf(const QJsonObject& state) { return state.value("queue").toArray(); }

std::vector<qint64> codesOf(const QJsonObject& state) {
  std::vector<qint64> out;
  for (const auto& v : queueOf(state)) out.push_back(qint64(v.toObject().value("song_n").toDouble()));
  return out;
}

QJsonObject rowOf(const QJsonObject& state, qint64 code) {
  for (const auto& v : queueOf(state))
    if (qint64(v.toObject().value("song_n").toDouble()) == code) return v.toObject();
  return {};
}

class WebRemoteTest : public WebTest {
 protected:
  void SetUp() override {
    venue.addStorage(songsFolder());
    venue.setSettings({.greeting = "欢迎光临"});
    addPlayableSong(1001, "月亮代表我的心", "邓丽君", /*mapped=*/true);
    addPlayableSong(1002, "甜蜜蜜", "邓丽君");
    addPlayableSong(1003, "后来", "刘若英");
    addPlayableSong(1004, "童话", "光良");
    switchOn();
  }
  // A request from the current source, spaced as the limits want.
  void request(std::int64_t code) {
    advance(5000);
    const Reply r = requestSong(code);
    ASSERT_EQ(r.status, 201) << r.body.toStdString();
  }
  // A control, a second after the last so the session's limit never counts.
  Reply act(const char* action) {
    advance(1000);
    return control(action);
  }
  qint64 idOf(qint64 code) {
    return qint64(rowOf(stateWhen([&](const QJsonObject& s) { return !rowOf(s, code).isEmpty(); }),
                        code)
                      .value("id")
                      .toDouble());
  }
};

TEST_F(WebRemoteTest, TheStateNamesTheRoomWhatPlaysAndTheWaitingSongsWithoutPaths) {
  start();
  signIn();
  request(1001);
  request(1002);
  ASSERT_NO_FATAL_FAILURE(playNext());
  const QJsonObject s = stateWhen([](const QJsonObject& o) {
    return o.value("playing").toObject().value("duration_ms").toDouble() > 0 &&
           queueOf(o).size() == 1;
  });
  EXPECT_EQ(s.value("room").toString(), QStringLiteral("欢迎光临"));
  EXPECT_EQ(s.value("remote").toString(), "on");
  const QJsonObject p = s.value("playing").toObject();
  EXPECT_EQ(p.value("song_n").toInt(), 1001);
  EXPECT_EQ(p.value("title").toString(), QStringLiteral("月亮代表我的心"));
  EXPECT_EQ(p.value("singer").toString(), QStringLiteral("邓丽君"));
  EXPECT_GT(p.value("duration_ms").toDouble(), 50000);
  EXPECT_GE(p.value("position_ms").toDouble(), 0);
  EXPECT_FALSE(p.value("paused").toBool());
  EXPECT_EQ(p.value("vocal").toString(), QStringLiteral("伴唱"));  // the record maps them
  EXPECT_EQ(p.value("key").toInt(), 0);
  EXPECT_EQ(p.value("volume").toObject().value("step").toInt(), 56);
  EXPECT_EQ(p.value("volume").toObject().value("lit").toInt(), 28);
  EXPECT_FALSE(p.value("muted").toBool());
  const QJsonObject row = queueOf(s)[0].toObject();
  EXPECT_GT(row.value("id").toDouble(), 0);
  EXPECT_EQ(row.value("position").toInt(), 1);
  EXPECT_EQ(row.value("song_n").toInt(), 1002);
  EXPECT_EQ(row.value("title").toString(), QStringLiteral("甜蜜蜜"));
  EXPECT_EQ(row.value("singer").toString(), QStringLiteral("邓丽君"));
  EXPECT_TRUE(row.value("mine").toBool());
  const QByteArray body = get("/api/state").body;
  EXPECT_FALSE(body.contains(".mpg"));
  EXPECT_FALSE(body.contains(QByteArray::fromStdString(songsFolder())));

  // Another phone sees the same room; the song is not its own. Without a session: nothing.
  source = loopback(9);
  const QByteArray mine = cookie;
  signIn();
  EXPECT_FALSE(queueOf(get("/api/state").json())[0].toObject().value("mine").toBool());
  cookie.clear();
  EXPECT_EQ(get("/api/state").status, 401);
  source = 0;
  cookie = mine;

  // A song without a 原唱/伴唱 choice has none; nothing playing is null.
  form->delete_current_song();
  ASSERT_NO_FATAL_FAILURE(playNext());
  EXPECT_TRUE(stateWhen([](const QJsonObject& o) {
                return o.value("playing").toObject().value("song_n").toInt() == 1002;
              }).value("playing").toObject().value("vocal").isNull());
  form->delete_current_song();
  EXPECT_TRUE(stateWhen([](const QJsonObject& o) { return o.value("playing").isNull(); })
                  .value("playing").isNull());
}

TEST_F(WebRemoteTest, EachControlRunsItsKeysProcedureAndAnswersOnceApplied) {
  start();
  signIn();
  request(1001);
  request(1002);
  ASSERT_NO_FATAL_FAILURE(playNext());
  ASSERT_TRUE(test::waitUntil([&] { return form->Filter1->mode() == 2; }, 30000))
      << "伴唱: the right channel on both speakers";
  auto playing = [&] { return get("/api/state").json().value("playing").toObject(); };

  struct Case {
    const char* action;
    std::function<bool()> engine;  // the stage's state once answered
    const char* flash;
    std::function<bool(const QJsonObject&)> shown;
  } cases[] = {
      {"volume_down", [&] { return form->FilterGraph1->volume() == 10000 - 178; }, "手机：音量 −",
       [](const QJsonObject& p) { return p.value("volume").toObject().value("step").toInt() == 55; }},
      {"volume_up", [&] { return form->FilterGraph1->volume() == 10000; }, "手机：音量 +",
       [](const QJsonObject& p) { return p.value("volume").toObject().value("step").toInt() == 56; }},
      {"mute", [&] { return form->FilterGraph1->volume() == 0; }, "手机：静音",
       [](const QJsonObject& p) { return p.value("muted").toBool(); }},
      {"mute", [&] { return form->FilterGraph1->volume() == 10000; }, "手机：取消静音",
       [](const QJsonObject& p) { return !p.value("muted").toBool(); }},
      {"key_up", [&] { return form->FilterGraph1->key() == 1; }, "手机：音调 +1",
       [](const QJsonObject& p) { return p.value("key").toInt() == 1; }},
      {"key_up", [&] { return form->FilterGraph1->key() == 2; }, "手机：音调 +2",
       [](const QJsonObject& p) { return p.value("key").toInt() == 2; }},
      {"key_down", [&] { return form->FilterGraph1->key() == 1; }, "手机：音调 +1",
       [](const QJsonObject& p) { return p.value("key").toInt() == 1; }},
      {"key_reset", [&] { return form->FilterGraph1->key() == 0; }, "手机：原调",
       [](const QJsonObject& p) { return p.value("key").toInt() == 0; }},
      {"vocal", [&] { return form->guide_vocal && form->Filter1->mode() == 1; }, "手机：原唱",
       [](const QJsonObject& p) { return p.value("vocal").toString() == QStringLiteral("原唱"); }},
      {"vocal", [&] { return !form->guide_vocal && form->Filter1->mode() == 2; }, "手机：伴唱",
       [](const QJsonObject& p) { return p.value("vocal").toString() == QStringLiteral("伴唱"); }},
      {"pause", [&] { return form->paused(); }, "手机：暂停",
       [](const QJsonObject& p) { return p.value("paused").toBool(); }},
      // A second 暂停 (another guest's, sent at the same moment) never resumes.
      {"pause", [&] { return form->paused(); }, "手机：暂停",
       [](const QJsonObject& p) { return p.value("paused").toBool(); }},
      {"resume", [&] { return !form->paused(); }, "手机：继续",
       [](const QJsonObject& p) { return !p.value("paused").toBool(); }},
      {"replay", [&] { return form->playing && form->FilterGraph1->key() == 0; }, "手机：重唱",
       [](const QJsonObject& p) { return p.value("song_n").toInt() == 1001; }},
  };
  for (const Case& c : cases) {
    const Reply r = act(c.action);
    ASSERT_EQ(r.status, 200) << c.action << " " << r.body.toStdString();
    EXPECT_TRUE(r.json().value("ok").toBool()) << c.action;
    EXPECT_TRUE(c.engine()) << c.action;
    EXPECT_EQ(form->flash_text, QString::fromUtf8(c.flash)) << c.action;
    // Answered once applied: the state read right after shows it.
    EXPECT_TRUE(c.shown(playing())) << c.action;
  }

  // 切歌 with no question on the room's screen: the next song starts.
  ASSERT_EQ(act("skip").status, 200);
  EXPECT_FALSE(form->playing);
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_EQ(form->flash_text, QStringLiteral("手机：切歌"));
  ASSERT_NO_FATAL_FAILURE(playNext());
  EXPECT_EQ(form->now_playing.song_n, 1002);

  // Limits: 切歌 once every 3 s for the room, whoever sends it; two controls a second a session.
  advance(1000);
  Reply soon = control("skip");
  EXPECT_EQ(soon.status, 429);
  EXPECT_EQ(soon.json().value("error").toString(), "too_fast");
  EXPECT_EQ(soon.header("retry-after"), "2");
  EXPECT_TRUE(form->playing);
  advance(2000);
  EXPECT_EQ(control("volume_down").status, 200);
  EXPECT_EQ(control("volume_up").status, 200);
  Reply third = control("volume_down");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.header("retry-after"), "1");

  // Nothing plays: the player's controls say so; a word that is no control is refused.
  ASSERT_EQ(act("skip").status, 200);
  EXPECT_FALSE(form->playing);
  const Reply idle = act("volume_up");
  EXPECT_EQ(idle.status, 409);
  EXPECT_EQ(idle.json().value("error").toString(), "not_playing");
  for (const QByteArray& body : {QByteArray("{\"action\":\"dance\"}"), QByteArray("{\"action\":1}"),
                                 QByteArray("[]")}) {
    advance(1000);
    const Reply bad = post("/api/control", body);
    EXPECT_EQ(bad.status, 400) << body.toStdString();
  }
  // Same-origin only, with a session only.
  advance(1000);
  EXPECT_EQ(post("/api/control", "{\"action\":\"mute\"}", true, "application/json",
                 "Origin: http://evil.example\r\n").status, 403);
  EXPECT_EQ(post("/api/control", "{\"action\":\"mute\"}", false).status, 401);
}

TEST_F(WebRemoteTest, APhoneMovesAndDeletesOnlyItsOwnSongsAndKeepsThemAcrossAnothersMove) {
  start();
  signIn();
  const QByteArray phoneA = cookie;
  request(1001);
  request(1002);
  source = loopback(2);
  signIn();
  const QByteArray phoneB = cookie;
  request(1003);
  request(1004);
  auto asA = [&] { source = 0; cookie = phoneA; };
  auto asB = [&] { source = loopback(2); cookie = phoneB; };
  auto mineOf = [](const QJsonObject& s) {
    std::map<qint64, bool> m;
    for (const auto& v : queueOf(s))
      m[qint64(v.toObject().value("song_n").toDouble())] = v.toObject().value("mine").toBool();
    return m;
  };

  // The operator's choice on the queue panel stays on its song, whatever phones do.
  form->N7Click();
  form->song_queue->setCurrentCell(2, 0);
  ASSERT_EQ(dm->song_queue->asString("number"), "1003");

  asA();
  ASSERT_EQ(queueMove("front", idOf(1002)).status, 200);
  EXPECT_EQ(form->flash_text, QStringLiteral("手机：顶歌"));
  QJsonObject s = get("/api/state").json();
  EXPECT_EQ(codesOf(s), (std::vector<qint64>{1002, 1001, 1003, 1004}));
  EXPECT_EQ(dm->song_queue->asString("number"), "1003");

  // Another phone's 顶歌 writes every row again under new IDs: A's songs are still A's.
  asB();
  advance(1000);
  ASSERT_EQ(queueMove("front", idOf(1004)).status, 200);
  asA();
  s = get("/api/state").json();
  EXPECT_EQ(codesOf(s), (std::vector<qint64>{1004, 1002, 1001, 1003}));
  EXPECT_EQ(mineOf(s), (std::map<qint64, bool>{{1001, true}, {1002, true}, {1003, false}, {1004, false}}));
  EXPECT_EQ(dm->song_queue->asString("number"), "1003");

  // B can neither delete nor move A's songs; A deletes its own, once.
  asB();
  advance(1000);
  const Reply refused = queueMove("delete", idOf(1001));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json().value("error").toString(), "not_yours");
  advance(1000);
  EXPECT_EQ(queueMove("front", idOf(1002)).status, 403);
  EXPECT_EQ(queueRows().size(), 4u);
  asA();
  const qint64 gone = idOf(1001);
  advance(1000);
  ASSERT_EQ(queueMove("delete", gone).status, 200);
  EXPECT_EQ(form->flash_text, QStringLiteral("手机：删除"));
  EXPECT_EQ(codesOf(get("/api/state").json()), (std::vector<qint64>{1004, 1002, 1003}));
  advance(1000);
  const Reply again = queueMove("delete", gone);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json().value("error").toString(), "gone");
  // A row that started playing is gone too.
  const qint64 head = idOf(1004);
  ASSERT_NO_FATAL_FAILURE(playNext());
  asB();
  advance(1000);
  EXPECT_EQ(queueMove("delete", head).status, 409);
  for (const QByteArray& body : {QByteArray("{\"id\":0}"), QByteArray("{\"id\":\"7\"}"),
                                 QByteArray("{\"id\":1.5}"), QByteArray("{}")}) {
    advance(1000);
    EXPECT_EQ(post("/api/queue/delete", body).status, 400) << body.toStdString();
  }

  // A venue that lets every guest manage every song.
  ASSERT_EQ(venue_web(venue.folder(), {"remote", "all"}), 0);
  web->Timer_web_settingTimer();
  EXPECT_EQ(stateWhen([](const QJsonObject& o) { return o.value("remote") == "all"; })
                .value("remote").toString(), "all");
  advance(1000);
  EXPECT_EQ(queueMove("delete", idOf(1002)).status, 200);
  EXPECT_EQ(codesOf(get("/api/state").json()), (std::vector<qint64>{1003}));
}

TEST_F(WebRemoteTest, RemoteOffLeavesRequestsAndRefusesEveryControl) {
  ASSERT_EQ(venue_web(venue.folder(), {"remote", "off"}), 0);
  start();
  signIn();
  request(1001);
  request(1002);
  ASSERT_NO_FATAL_FAILURE(playNext());
  EXPECT_EQ(get("/api/state").json().value("remote").toString(), "off");
  for (const Reply& r : {act("skip"), act("volume_up"), queueMove("front", idOf(1002))}) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json().value("error").toString(), "remote_off");
  }
  EXPECT_TRUE(form->playing);
  EXPECT_EQ(form->FilterGraph1->volume(), 10000);
  // Switched on while the stage runs: taken on at its look each second.
  ASSERT_EQ(venue_web(venue.folder(), {"remote", "on"}), 0);
  web->Timer_web_settingTimer();
  EXPECT_EQ(act("volume_down").status, 200);
}

TEST_F(WebRemoteTest, ThePushChannelCarriesEveryChangeOnePerSessionWhileTheSessionLasts) {
  start();
  signIn();
  EventStream events(port(), cookie);
  const auto [first, data] = events.next();
  EXPECT_TRUE(events.head().startsWith("HTTP/1.1 200"));
  EXPECT_TRUE(events.head().contains("Content-Type: text/event-stream"));
  EXPECT_TRUE(events.head().contains("X-Frame-Options: DENY"));
  ASSERT_EQ(first, "state");
  EXPECT_EQ(QJsonDocument::fromJson(data).object().value("room").toString(), QStringLiteral("欢迎光临"));

  // A song requested at the keypad reaches the open page by itself; so does one starting.
  form->number->setText("1003");
  form->play_number_ButtonKeyPress(QChar(13));
  QJsonObject s = events.stateWhere([](const QJsonObject& o) { return codesOf(o) == std::vector<qint64>{1003}; });
  ASSERT_FALSE(s.isEmpty());
  EXPECT_FALSE(rowOf(s, 1003).value("mine").toBool());
  ASSERT_NO_FATAL_FAILURE(playNext());
  s = events.stateWhere([](const QJsonObject& o) { return o.value("playing").isObject(); });
  EXPECT_EQ(s.value("playing").toObject().value("song_n").toInt(), 1003);
  // A change at the keypad too.
  form->N15Click();
  s = events.stateWhere([](const QJsonObject& o) {
    return o.value("playing").toObject().value("volume").toObject().value("step").toInt() == 55;
  });
  EXPECT_FALSE(s.isEmpty());
  EXPECT_FALSE(events.closed());
  EXPECT_EQ(web->serverStats().connections, 1);

  // A second push connection of the same session ends the first; another session's stays.
  source = loopback(3);
  const QByteArray mine = cookie;
  signIn();
  EventStream other(port(), cookie, loopback(3));
  EXPECT_EQ(other.next().first, "state");
  source = 0;
  cookie = mine;
  EventStream second(port(), cookie);
  EXPECT_EQ(second.next().first, "state");
  EXPECT_TRUE(events.endsWithin(10000));
  EXPECT_FALSE(second.closed());

  // The room's secrets renewed: every phone is logged out, and its push connection ends.
  ASSERT_EQ(venue_web(venue.folder(), {"rotate"}), 0);
  web->Timer_web_settingTimer();
  EXPECT_TRUE(second.endsWithin(10000));
  EXPECT_TRUE(other.endsWithin(10000));
  EXPECT_EQ(get("/api/state").status, 401);
  EventStream refused(port(), cookie);
  refused.next();
  EXPECT_TRUE(refused.head().startsWith("HTTP/1.1 401"));
}

TEST_F(WebRemoteTest, APageThatStopsReadingIsDroppedAndTheOthersHearOn) {
  start();
  signIn();
  // A long queue makes every message long.
  for (int i = 0; i < 150; ++i)
    form->append_queue_entry("1002", "甜蜜蜜 " + std::to_string(i), songsFolder() + "1002.mpg");
  ASSERT_NO_FATAL_FAILURE(playNext());
  EventStream reading(port(), cookie);
  ASSERT_EQ(reading.next().first, "state");
  // Another phone's page that takes nothing in.
  source = loopback(4);
  signIn();
  source = 0;
  auto stalledOpen = [&] { return web->serverStats("127.0.0.4").connections; };
  ASSERT_TRUE(test::waitUntil([&] { return stalledOpen() == 0; }));  // the sign-in's has gone
  const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 2048;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(loopback(4));
  to.sin_addr.s_addr = htonl(loopback(1));
  to.sin_port = htons(port());
  ASSERT_EQ(::bind(stalled, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const QByteArray req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n";
  ::send(stalled, req.constData(), size_t(req.size()), MSG_NOSIGNAL);
  ASSERT_TRUE(test::waitUntil([&] { return stalledOpen() == 1; }));
  // The room changes again and again: the stalled page's messages pile up until it is dropped.
  for (int i = 0; i < 2000 && stalledOpen() == 1; ++i) {
    i % 2 ? form->N14Click() : form->N15Click();
    web->Timer_remoteTimer();
    reading.next(1);
  }
  EXPECT_EQ(stalledOpen(), 0);
  ::close(stalled);
  // The page that reads hears on, the room's state as it stands.
  form->N15Click();
  web->Timer_remoteTimer();
  EXPECT_FALSE(reading.stateWhere([&](const QJsonObject& o) {
    return o.value("playing").toObject().value("volume").toObject().value("step").toInt() == 55;
  }).isEmpty());
  EXPECT_FALSE(reading.closed());
  EXPECT_EQ(get("/api/state").status, 200);
}

TEST(WebConnectionPolicy, TheConnectionDroppedForANewcomer) {
  using stage::web::ConnectionView;
  using stage::web::connectionToDrop;
  // id, address, leaving, waiting, push, progress
  const std::vector<ConnectionView> open = {
      {1, "10.0.0.1", false, false, false, 50},  // a phone, mid-request
      {2, "10.0.0.1", false, false, true, 10},   // its push connection
      {3, "10.0.0.9", false, false, false, 40},  // a slow client's three
      {4, "10.0.0.9", false, false, false, 30},
      {5, "10.0.0.9", false, true, false, 5},    // waiting for the screen
      {6, "10.0.0.7", false, false, true, 1},    // a phone that only listens
  };
  struct Case {
    const char* what;
    std::vector<ConnectionView> open;
    std::string sameAddress;
    std::uint64_t dropped;
  } cases[] = {
      {"over the total: the idlest of the address holding most, never its waiting one", open, "", 4},
      {"over an address's cap: its idlest that is no push connection", open, "10.0.0.1", 1},
      {"a leaving connection goes first",
       {{1, "a", false, false, false, 1}, {2, "a", true, false, false, 9}, {3, "b", false, false, false, 5}},
       "", 2},
      {"addresses holding as many: the idlest of them",
       {{1, "a", false, false, false, 7}, {2, "b", false, false, false, 3}}, "", 2},
      {"a push connection alone at its address may go",
       {{1, "a", false, false, true, 1}, {2, "b", false, false, true, 2}}, "", 1},
      {"nothing but push connections, two to an address: the idlest of them all",
       {{1, "a", false, false, true, 4}, {2, "a", false, false, true, 2}, {3, "b", false, false, true, 1},
        {4, "b", false, false, true, 9}},
       "", 3},
      {"the address holding most has only push connections besides others' single ones",
       {{1, "a", false, false, true, 1}, {2, "a", false, false, true, 2}, {3, "b", false, false, false, 9}},
       "", 3},
      {"nothing open", {}, "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(connectionToDrop(c.open, c.sameAddress), c.dropped) << c.what;
}

TEST(WebRoomGuard, ThePinPausesDoublingIsForgottenAfterAnHourWithoutOne) {
  qint64 t = 1000000;
  stage::web::RoomGuard guard([&] { return t; });
  guard.setSecrets("2468", "key");
  int round = 0;
  // Ten wrong PINs from ten fresh addresses: the room pauses; returns the pause, now over.
  auto pauseNow = [&] {
    ++round;
    qint64 retry = 0;
    stage::web::RoomGuard::PinCheck r{};
    for (int i = 0; i < 10; ++i)
      r = guard.checkPin("10." + std::to_string(round) + ".0." + std::to_string(i), "0000", retry);
    EXPECT_EQ(r, stage::web::RoomGuard::PinCheck::Paused);
    t += retry * 1000;
    return retry;
  };
  // Pauses close together double, up to 64 minutes.
  std::vector<qint64> close;
  for (int i = 0; i < 8; ++i) {
    close.push_back(pauseNow());
    t += 60000;
  }
  EXPECT_EQ(close, (std::vector<qint64>{60, 120, 240, 480, 960, 1920, 3840, 3840}));
  // An hour without one: the next is a minute again, and doubles from there.
  t += stage::web::limits::kRoomPauseMemoryMs;
  EXPECT_EQ(pauseNow(), 60);
  EXPECT_EQ(pauseNow(), 120);
}

// Slow connections from many addresses, each opened again the moment it is dropped, while phones
// on a weak Wi-Fi connect and send their request 150 ms later: every phone is answered.
class WebSlowlorisTest : public WebTest {
 protected:
  void SetUp() override {
    venue.addStorage(songsFolder());
    switchOn();
    start();
  }
};

TEST_F(WebSlowlorisTest, EveryPhoneIsAnsweredWhileSlowAddressesHoldEveryConnectionTheyCan) {
  const QByteArray partial = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const QByteArray whole = "GET /app.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct Case {
    int slowAddresses;
    int phones;
  } cases[] = {{32, 24}, {50, 24}};
  for (const Case& c : cases) {
    struct Slow {
      quint32 source;
      int fd;
    };
    std::vector<Slow> slow;
    auto open = [&](quint32 from) {
      const int fd = connectFrom(port(), from);
      if (fd >= 0) ::send(fd, partial.constData(), size_t(partial.size()), MSG_NOSIGNAL);
      return fd;
    };
    for (int a = 0; a < c.slowAddresses; ++a)
      for (int i = 0; i < stage::web::limits::kMaxConnectionsPerAddress; ++i)
        slow.push_back({loopback(20 + quint32(a)), open(loopback(20 + quint32(a)))});
    // Each slow connection the server drops is opened again at once.
    auto keepSlowOnesOpen = [&] {
      for (Slow& s : slow) {
        pollfd p{s.fd, POLLIN, 0};
        if (s.fd >= 0 && ::poll(&p, 1, 0) <= 0) continue;
        char buf[512];
        if (s.fd >= 0 && ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
        if (s.fd >= 0) ::close(s.fd);
        s.fd = open(s.source);
      }
    };
    struct Phone {
      int fd = -1;
      QElapsedTimer since;
      bool sent = false, answered = false, closedEarly = false;
    };
    std::vector<Phone> phones(std::size_t(c.phones));
    for (std::size_t i = 0; i < phones.size(); ++i) {
      keepSlowOnesOpen();
      phones[i].fd = connectFrom(port(), loopback(200 + quint32(i)));
      phones[i].since.start();
    }
    QElapsedTimer t;
    t.start();
    auto pending = [&] {
      int n = 0;
      for (const Phone& p : phones) n += !p.answered && !p.closedEarly;
      return n;
    };
    while (pending() > 0 && t.elapsed() < 30000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      keepSlowOnesOpen();
      for (Phone& p : phones) {
        if (p.answered || p.closedEarly) continue;
        if (!p.sent && p.since.elapsed() >= 150) {
          ::send(p.fd, whole.constData(), size_t(whole.size()), MSG_NOSIGNAL);
          p.sent = true;
        }
        pollfd pf{p.fd, POLLIN, 0};
        if (::poll(&pf, 1, 0) <= 0) continue;
        char buf[64] = {};
        const ssize_t n = ::recv(p.fd, buf, sizeof buf - 1, MSG_DONTWAIT);
        if (n > 0 && std::string(buf).starts_with("HTTP/1.1 200")) p.answered = true;
        else if (n <= 0) p.closedEarly = true;
      }
    }
    int answered = 0;
    for (const Phone& p : phones) answered += p.answered;
    EXPECT_EQ(answered, c.phones) << c.slowAddresses << " slow addresses";
    EXPECT_LE(web->serverStats().connections, stage::web::limits::kMaxConnections);
    for (Phone& p : phones) ::close(p.fd);
    for (Slow& s : slow)
      if (s.fd >= 0) ::close(s.fd);
    test::waitUntil([&] { return web->serverStats().connections == 0; }, 10000);
  }
}

}  // namespace
}  // namespace ktv::webtest
