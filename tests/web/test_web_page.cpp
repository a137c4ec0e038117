// The phone page in headless Chromium (Debian's chromium) on a 390×844 phone screen, driven over
// its DevTools pipe, with a real stage offscreen: a wrong PIN, the PIN typed in, a search, a
// request and its feedback in the row, the song in the queue; the room's code; what plays, the
// controls and the queue's moves as a guest uses them; the remote switched off; "换客". The
// browser talks to 127.0.0.1 only (every other name fails to resolve, no proxy) and keeps all its
// files in the test's temporary folder; every wait is bounded.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/scripted_dialogs.h"
#include "tests/support/wait.h"
#include "tests/web/web_fixture.h"
#include "tools/song_queue/form1.h"
#include "tools/venue/web.h"

namespace ktv::webtest {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

class Chromium {
 public:
  ~Chromium() { stop(); }

  // Starts the browser with its DevTools pipe on fds 3 (commands) and 4 (answers).
  bool start(const std::string& folder) {
    int toBrowser[2], fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) return false;
    const std::string profile = "--user-data-dir=" + folder + "profile";
    std::vector<std::string> args = {
        kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
        "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--disable-extensions", "--disable-default-apps",
        "--no-default-browser-check", "--no-proxy-server", "--disable-dev-shm-usage",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", profile,
        "--remote-debugging-pipe", "about:blank"};
    const std::string home = "HOME=" + folder + "home";
    const std::string config = "XDG_CONFIG_HOME=" + folder + "home/.config";
    const std::string cache = "XDG_CACHE_HOME=" + folder + "home/.cache";
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(toBrowser[0], 3);
      ::dup2(fromBrowser[1], 4);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<std::string> env = {home, config, cache, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(kChromium, argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    out_ = toBrowser[1];
    in_ = fromBrowser[0];
    return true;
  }

  void stop() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    out_ = in_ = -1;
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(100000);
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // One DevTools command; its result, or an empty object when no answer comes within ms.
  QJsonObject call(const QString& method, const QJsonObject& params = {},
                   const QString& session = {}, int ms = 20000) {
    const int id = ++lastId_;
    QJsonObject msg{{"id", id}, {"method", method}, {"params", params}};
    if (!session.isEmpty()) msg.insert("sessionId", session);
    QByteArray bytes = QJsonDocument(msg).toJson(QJsonDocument::Compact);
    bytes.append('\0');
    for (qsizetype sent = 0; sent < bytes.size();) {
      const ssize_t n = ::write(out_, bytes.constData() + sent, size_t(bytes.size() - sent));
      if (n <= 0) return {};
      sent += n;
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char buf[65536];
        const ssize_t n = ::read(in_, buf, sizeof buf);
        if (n <= 0) return {};
        buffer_.append(buf, n);
      }
      qsizetype end;
      while ((end = buffer_.indexOf('\0')) >= 0) {
        const QJsonObject answer = QJsonDocument::fromJson(buffer_.left(end)).object();
        buffer_.remove(0, end + 1);
        if (answer.value("id").toInt() == id) {
          if (answer.contains("error")) lastError_ = answer.value("error").toObject();
          return answer.value("result").toObject();
        }
      }
    }
    return {};
  }

  QJsonObject lastError() const { return lastError_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  int lastId_ = 0;
  QByteArray buffer_;
  QJsonObject lastError_;
};

// A stage with phone requests on and a browser to open its page.
class PageTest : public WebTest {
 protected:
  Chromium browser;
  QString session;

  void TearDown() override {
    browser.stop();
    WebTest::TearDown();
  }

  QJsonValue js(const QString& expression) {
    const QJsonObject r = browser.call(
        "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session);
    return r.value("result").toObject().value("value");
  }
  // Evaluates a condition until it holds (bounded).
  bool waitFor(const QString& condition, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      if (js(condition).toBool()) return true;
      QElapsedTimer pause;
      pause.start();
      while (pause.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return false;
  }
  void openBrowser() {
    ASSERT_EQ(::access(kChromium, X_OK), 0) << "chromium is missing: run ./ktv setup";
    ASSERT_TRUE(browser.start(tmp.path()));
    const QJsonObject target = browser.call("Target.createTarget", {{"url", "about:blank"}});
    ASSERT_FALSE(target.value("targetId").toString().isEmpty()) << "no answer from chromium";
    session = browser.call("Target.attachToTarget",
                           {{"targetId", target.value("targetId")}, {"flatten", true}})
                  .value("sessionId").toString();
    ASSERT_FALSE(session.isEmpty());
    phoneScreen(390, 844);
  }
  // The page as a phone of this size shows it (CSS pixels, a touch screen).
  void phoneScreen(int width, int height) {
    browser.call("Emulation.setDeviceMetricsOverride",
                 {{"width", width}, {"height", height}, {"deviceScaleFactor", 3}, {"mobile", true}},
                 session);
    browser.call("Emulation.setTouchEmulationEnabled", {{"enabled", true}}, session);
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port()); }
  // Opens the page from the room's QR code: straight in.
  void scanTheCode() {
    browser.call("Page.navigate", {{"url", web->pageAddress()}}, session);
    ASSERT_TRUE(waitFor("document.readyState === 'complete' && "
                        "!document.getElementById('app').hidden"));
  }
  // Clicks the first element matching a CSS selector (as a tap does).
  void tap(const QString& selector) {
    js(QStringLiteral("document.querySelector(%1).click(); true").arg(quoted(selector)));
  }
  static QString quoted(const QString& text) {
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact))
        .mid(1).chopped(1);
  }
  QString text(const char* id) {
    return js(QStringLiteral("document.getElementById('%1').textContent").arg(QLatin1String(id)))
        .toString();
  }
};

class WebPageTest : public PageTest {
 protected:
  void SetUp() override {
    venue.addStorage(songsFolder());
    addSong(1001, "月亮代表我的心", "邓丽君", "", "YLDBWDX");
    addSong(1002, "甜蜜蜜", "邓丽君", "", "TMM");
    addSong(1003, "<b>粗体</b>歌", "O'Neil & Co", "", "CTG");
    switchOn();
    start();
  }
};

TEST_F(WebPageTest, AGuestSearchesRequestsAndSeesTheSongWaiting) {
  ASSERT_EQ(::access(kChromium, X_OK), 0) << "chromium is missing: run ./ktv setup";
  ASSERT_TRUE(browser.start(tmp.path()));
  const QJsonObject target = browser.call("Target.createTarget", {{"url", "about:blank"}});
  ASSERT_FALSE(target.value("targetId").toString().isEmpty()) << "no answer from chromium";
  session = browser.call("Target.attachToTarget",
                         {{"targetId", target.value("targetId")}, {"flatten", true}})
                .value("sessionId").toString();
  ASSERT_FALSE(session.isEmpty());
  const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(port());

  phoneScreen(390, 844);
  // A PIN in the address only fills the box; sent, a wrong one is refused.
  browser.call("Page.navigate", {{"url", base + "?pin=1357"}}, session);
  ASSERT_TRUE(waitFor("document.readyState === 'complete' && "
                      "!document.getElementById('pin-box').hidden"));
  EXPECT_EQ(js("document.getElementById('pin').value").toString(), QStringLiteral("1357"));
  EXPECT_EQ(js("location.href").toString(), base);  // the PIN left the address
  js("document.getElementById('pin-go').click(); true");
  ASSERT_TRUE(waitFor("document.getElementById('pin-message').textContent !== ''"));
  EXPECT_EQ(text("pin-message"), QStringLiteral("房间密码不对"));

  // The guest types the room PIN.
  js("document.getElementById('pin').value = '2468';"
     "document.getElementById('pin-go').click(); true");
  ASSERT_TRUE(waitFor("!document.getElementById('app').hidden"));
  EXPECT_EQ(text("queue-empty"), QStringLiteral("现在没有等待的歌曲"));
  // No pager before a search, nor under a result of one page.
  EXPECT_FALSE(js("document.getElementById('pager').offsetParent !== null").toBool());

  // Search by words of the title.
  js(QStringLiteral("document.getElementById('by').value = 'title';"
                    "document.getElementById('q').value = '月亮';"
                    "document.getElementById('search').click(); true"));
  ASSERT_TRUE(waitFor("document.querySelectorAll('#results .song').length === 1"));
  EXPECT_EQ(js("document.querySelector('#results .title').textContent").toString(),
            QStringLiteral("月亮代表我的心"));
  EXPECT_TRUE(js("document.querySelector('#results .meta').textContent").toString()
                  .contains(QStringLiteral("邓丽君")));
  EXPECT_TRUE(js("document.getElementById('pager').hidden && "
                 "document.getElementById('pager').offsetParent === null").toBool());

  // Request it: the tapped row says so, the stage queues it and the page shows it waiting.
  const QString status = text("status");
  js("document.querySelector('#results .order').click(); true");
  ASSERT_TRUE(waitFor("document.querySelector('#results .order').textContent === '✓ 已点'"));
  EXPECT_EQ(text("status"), status);  // nothing written elsewhere on the page
  ASSERT_TRUE(waitFor("document.querySelectorAll('#queue li.mine').length === 1"));
  EXPECT_EQ(text("mine-next"), QStringLiteral("下一首就是您点的歌"));
  // Too soon for another: the refusal stands under the tapped row, the button back after 2 s.
  js(QStringLiteral("document.getElementById('q').value = '甜蜜';"
                    "document.getElementById('search').click(); true"));
  ASSERT_TRUE(waitFor("document.querySelectorAll('#results .song').length === 1 && "
                      "document.querySelector('#results .title').textContent === '甜蜜蜜'"));
  js("document.querySelector('#results .order').click(); true");
  ASSERT_TRUE(waitFor("document.querySelector('#results .row-msg') !== null"));
  EXPECT_EQ(js("document.querySelector('#results .row-msg').textContent").toString(),
            QStringLiteral("点歌太快了，请过几秒再点"));
  EXPECT_EQ(js("document.querySelector('#results .order').textContent").toString(), QStringLiteral("点歌"));
  EXPECT_TRUE(text("queue").contains(QStringLiteral("月亮代表我的心")));
  const auto rows = queueRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].song_name, "月亮代表我的心");
  EXPECT_EQ(form->flash_text, QStringLiteral("手机点歌：月亮代表我的心"));

  // Markup in a title is shown as text, never made into elements.
  js(QStringLiteral("document.getElementById('by').value = 'singer';"
                    "document.getElementById('q').value = \"o'neil\";"
                    "document.getElementById('search').click(); true"));
  ASSERT_TRUE(waitFor("document.querySelectorAll('#results .song').length === 1 && "
                      "document.querySelector('#results .meta').textContent.indexOf('Neil') > 0"));
  EXPECT_EQ(js("document.querySelector('#results .title').textContent").toString(),
            QStringLiteral("<b>粗体</b>歌"));
  EXPECT_EQ(js("document.querySelectorAll('#results b').length").toInt(-1), 0);
}

TEST_F(WebPageTest, TheScannedCodeLogsThePhoneInWithoutTyping) {
  ASSERT_NO_FATAL_FAILURE(openBrowser());
  const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(port());
  const QString scanned = web->pageAddress();
  ASSERT_TRUE(scanned.startsWith(base + "?key="));

  // The address in the QR code, as a phone's camera opens it: straight into the page.
  browser.call("Page.navigate", {{"url", scanned}}, session);
  ASSERT_TRUE(waitFor("document.readyState === 'complete' && "
                      "!document.getElementById('app').hidden"));
  EXPECT_TRUE(js("document.getElementById('pin-box').hidden").toBool());
  EXPECT_EQ(js("location.href").toString(), base);  // the key left the address
  ASSERT_TRUE(waitFor("document.getElementById('queue-empty').textContent !== ''"));
  js(QStringLiteral("document.getElementById('by').value = 'title';"
                    "document.getElementById('q').value = '甜蜜';"
                    "document.getElementById('search').click(); true"));
  ASSERT_TRUE(waitFor("document.querySelectorAll('#results .song').length === 1"));

  // The room's code renewed: the old one says so and asks for the PIN, the new one logs in.
  ASSERT_EQ(venue_web(venue.folder(), {"rotate"}), 0);
  web->Timer_web_settingTimer();
  ASSERT_NE(web->pageAddress(), scanned);
  browser.call("Page.navigate", {{"url", scanned}}, session);
  ASSERT_TRUE(waitFor("document.readyState === 'complete' && "
                      "!document.getElementById('pin-box').hidden"));
  EXPECT_TRUE(text("pin-message").startsWith(QStringLiteral("二维码已更换")));
  browser.call("Page.navigate", {{"url", web->pageAddress()}}, session);
  ASSERT_TRUE(waitFor("document.readyState === 'complete' && "
                      "!document.getElementById('app').hidden"));
  EXPECT_EQ(js("location.href").toString(), base);
}

// A room whose songs really play, for the remote.
class WebRemotePageTest : public PageTest {
 protected:
  void SetUp() override {
    venue.addStorage(songsFolder());
    venue.setSettings({.greeting = "欢迎光临"});
    addPlayableSong(1001, "月亮代表我的心", "邓丽君", /*mapped=*/true);
    addPlayableSong(1002, "甜蜜蜜", "邓丽君");
    addPlayableSong(1003, "后来", "刘若英");
    switchOn();
  }
  // A song requested from another phone (its own address and session).
  void requestFromAnotherPhone(std::int64_t code) {
    const quint32 was = source;
    const QByteArray mine = cookie;
    source = loopback(7);
    cookie.clear();
    signIn();
    advance(5000);
    EXPECT_EQ(requestSong(code).status, 201);
    source = was;
    cookie = mine;
  }
  // The control bar's button with this label, tapped.
  void tapControl(const QString& label) {
    js(QStringLiteral("Array.from(document.querySelectorAll('#controls button, .panel button'))"
                      ".find(function (b) { return b.textContent === %1; }).click(); true")
           .arg(quoted(label)));
  }
};

TEST_F(WebRemotePageTest, TheGuestsPhoneShowsWhatPlaysAndSteersTheRoom) {
  start();
  ASSERT_NO_FATAL_FAILURE(openBrowser());
  ASSERT_NO_FATAL_FAILURE(scanTheCode());
  ASSERT_TRUE(waitFor("document.getElementById('room').textContent === '欢迎光临'"));
  EXPECT_EQ(text("now-title"), QStringLiteral("没有在播放的歌曲"));

  // A song requested at the keypad shows on the open page by itself, then plays.
  form->number->setText("1001");
  form->play_number_ButtonKeyPress(QChar(13));
  ASSERT_TRUE(waitFor("document.querySelectorAll('#queue li').length === 1"));
  EXPECT_TRUE(text("queue").contains(QStringLiteral("月亮代表我的心")));
  EXPECT_EQ(js("document.querySelectorAll('#queue li.mine').length").toInt(-1), 0);
  form->number->setText("1002");
  form->play_number_ButtonKeyPress(QChar(13));
  ASSERT_NO_FATAL_FAILURE(playNext());
  ASSERT_TRUE(waitFor("document.getElementById('now-title').textContent === '月亮代表我的心'"));
  EXPECT_EQ(text("now-singer"), QStringLiteral("邓丽君"));
  ASSERT_TRUE(waitFor("['0:59', '1:00'].indexOf(document.getElementById('now-duration').textContent) >= 0"));
  EXPECT_TRUE(text("now-state").contains(QStringLiteral("伴唱")));
  ASSERT_TRUE(test::waitUntil([&] { return form->Filter1->mode() == 2; }, 30000));

  // 原唱/伴唱, the volume and the key change what the room hears.
  // The button names both and lights the room's choice; a tap switches it.
  EXPECT_TRUE(js("document.getElementById('v-backing').classList.contains('on')").toBool());
  tap("#c-vocal");
  ASSERT_TRUE(test::waitUntil([&] { return form->guide_vocal && form->Filter1->mode() == 1; }));
  EXPECT_EQ(form->flash_text, QStringLiteral("手机：原唱"));
  ASSERT_TRUE(waitFor("document.getElementById('v-vocal').classList.contains('on') && "
                      "!document.getElementById('v-backing').classList.contains('on')"));
  ASSERT_TRUE(waitFor("!document.getElementById('toast').hidden"));
  advance(1000);
  tapControl(QStringLiteral("音量"));
  ASSERT_TRUE(waitFor("!document.getElementById('panel-volume').hidden"));
  tapControl(QStringLiteral("音量 −"));
  ASSERT_TRUE(test::waitUntil([&] { return form->FilterGraph1->volume() == 10000 - 178; }));
  EXPECT_EQ(form->flash_text, QStringLiteral("手机：音量 −"));
  advance(1000);
  tapControl(QStringLiteral("音调"));
  ASSERT_TRUE(waitFor("!document.getElementById('panel-key').hidden && "
                      "document.getElementById('panel-volume').hidden"));
  tapControl(QStringLiteral("升调"));
  ASSERT_TRUE(test::waitUntil([&] { return form->FilterGraph1->key() == 1; }));
  EXPECT_EQ(form->flash_text, QStringLiteral("手机：音调 +1"));
  ASSERT_TRUE(waitFor("document.getElementById('now-state').textContent.indexOf('音调 +1') >= 0"));

  // 切歌 asks on the phone (not on the room's screen); cancelled, nothing happens.
  advance(1000);
  tapControl(QStringLiteral("切歌"));
  ASSERT_TRUE(waitFor("!document.getElementById('confirm').hidden"));
  EXPECT_EQ(text("confirm-text"), QStringLiteral("确定切歌吗？"));
  tap("#confirm-no");
  EXPECT_TRUE(js("document.getElementById('confirm').hidden").toBool());
  EXPECT_TRUE(form->playing);
  tapControl(QStringLiteral("切歌"));
  tap("#confirm-yes");
  ASSERT_TRUE(test::waitUntil([&] { return !form->playing; }));
  EXPECT_TRUE(dialogs.shown.empty());
  form->Timer_song_queueTimer();  // the queue timer's next tick
  ASSERT_TRUE(form->playing);
  ASSERT_TRUE(waitFor("document.getElementById('now-title').textContent === '甜蜜蜜'"));
  EXPECT_EQ(form->FilterGraph1->key(), 0);  // every song starts in its own key

  // Every tap target is at least 44×44 CSS pixels; the bar sits at the bottom of the screen;
  // nothing is wider than the screen, from 360 to 430 pixels.
  const QString small = js(
      "Array.from(document.querySelectorAll('button, input, select')).filter(function (b) {"
      "  var r = b.getBoundingClientRect(); return r.width > 0 && (r.width < 44 || r.height < 44);"
      "}).map(function (b) { return b.id || b.textContent; }).join(',')").toString();
  EXPECT_TRUE(small.isEmpty()) << small.toStdString();
  EXPECT_EQ(js("Math.round(document.getElementById('controls').getBoundingClientRect().bottom)").toInt(), 844);
  EXPECT_EQ(js("getComputedStyle(document.getElementById('controls')).position").toString(), "fixed");
  EXPECT_TRUE(js("getComputedStyle(document.body).fontFamily").toString()
                  .startsWith(QStringLiteral("\"Noto Sans CJK SC\", \"WenQuanYi Zen Hei\", \"PingFang SC\"")));
  for (int width : {360, 390, 430, 768}) {
    phoneScreen(width, 844);
    EXPECT_TRUE(waitFor(QStringLiteral("document.documentElement.scrollWidth <= %1").arg(width)))
        << width;
  }
}

TEST_F(WebRemotePageTest, AGuestMovesOwnSongsToTheFrontAndCannotDeleteAnothers) {
  start();
  ASSERT_NO_FATAL_FAILURE(openBrowser());
  ASSERT_NO_FATAL_FAILURE(scanTheCode());
  requestFromAnotherPhone(1003);
  // The guest's own request, from the page.
  js(QStringLiteral("document.getElementById('q').value = '月亮';"
                    "document.getElementById('search').click(); true"));
  ASSERT_TRUE(waitFor("document.querySelectorAll('#results .order').length === 1"));
  tap("#results .order");
  ASSERT_TRUE(waitFor("document.querySelectorAll('#queue li').length === 2 && "
                      "document.querySelector('#queue li:nth-child(2)').classList.contains('mine')"));
  EXPECT_EQ(text("mine-next"), QStringLiteral("您点的下一首歌前面还有 1 首"));
  // Only one's own rows have the buttons.
  EXPECT_TRUE(js("document.querySelector('#queue li:nth-child(1) button') === null").toBool());
  tap("#queue li.mine .front");
  ASSERT_TRUE(waitFor("document.querySelector('#queue li:nth-child(1)').classList.contains('mine')"));
  EXPECT_EQ(queueRows().front().number, "1001");
  EXPECT_EQ(form->flash_text, QStringLiteral("手机：顶歌"));
  EXPECT_EQ(text("mine-next"), QStringLiteral("下一首就是您点的歌"));

  // Another's song cannot be deleted, whatever the page is made to send.
  advance(1000);
  const std::int64_t theirs = queueRows().back().id;  // written again by the 顶歌: a new ID
  ASSERT_EQ(queueRows().back().number, "1003");
  const QJsonValue refused = browser.call(
      "Runtime.evaluate",
      {{"expression", QStringLiteral("fetch('/api/queue/delete', {method: 'POST', headers: "
                                     "{'Content-Type': 'application/json'}, body: JSON.stringify({id: %1})})"
                                     ".then(function (r) { return r.json().then(function (d) { "
                                     "return r.status + ' ' + d.error; }); })")
                          .arg(qlonglong(theirs))},
       {"awaitPromise", true}, {"returnByValue", true}},
      session).value("result").toObject().value("value");
  EXPECT_EQ(refused.toString(), "403 not_yours");
  EXPECT_EQ(queueRows().size(), 2u);
  // One's own goes, and the page shows it gone.
  advance(1000);
  tap("#queue li.mine .delete");
  ASSERT_TRUE(waitFor("document.querySelectorAll('#queue li').length === 1"));
  EXPECT_EQ(queueRows().front().number, "1003");
  EXPECT_TRUE(js("document.getElementById('mine-next').hidden").toBool());
}

TEST_F(WebRemotePageTest, RemoteOffHidesTheControlsAndChangingGuestsLogsThePhoneOut) {
  ASSERT_EQ(venue_web(venue.folder(), {"remote", "off"}), 0);
  start();
  ASSERT_NO_FATAL_FAILURE(openBrowser());
  ASSERT_NO_FATAL_FAILURE(scanTheCode());
  ASSERT_TRUE(waitFor("document.getElementById('room').textContent === '欢迎光临'"));
  EXPECT_TRUE(js("document.getElementById('controls').hidden").toBool());
  const QJsonValue status = browser.call(
      "Runtime.evaluate",
      {{"expression", "fetch('/api/control', {method: 'POST', headers: {'Content-Type': "
                      "'application/json'}, body: '{\"action\":\"mute\"}'}).then(function (r) {"
                      " return r.json().then(function (d) { return r.status + ' ' + d.error; }); })"},
       {"awaitPromise", true}, {"returnByValue", true}},
      session).value("result").toObject().value("value");
  EXPECT_EQ(status.toString(), "403 remote_off");
  // Switched on at the venue: the open page shows the controls by itself.
  ASSERT_EQ(venue_web(venue.folder(), {"remote", "on"}), 0);
  web->Timer_web_settingTimer();
  ASSERT_TRUE(waitFor("!document.getElementById('controls').hidden"));

  // The front desk changes guests: the phone is logged out and the queue emptied.
  form->number->setText("1002");
  form->play_number_ButtonKeyPress(QChar(13));
  ASSERT_TRUE(waitFor("document.querySelectorAll('#queue li').length === 1"));
  test::ScriptedDialogs desk;
  desk.yesNoAnswers = {true};
  song_queue::TForm1 queueViewer(venue.folder(), desk);
  ASSERT_TRUE(queueViewer.new_guestsClick());
  EXPECT_TRUE(desk.shown.front().text.contains(QStringLiteral("房间密码是固定的")));
  web->Timer_web_settingTimer();  // the stage's look each second
  ASSERT_TRUE(waitFor("!document.getElementById('pin-box').hidden"));
  EXPECT_TRUE(js("document.getElementById('app').hidden && document.getElementById('controls').hidden")
                  .toBool());
  EXPECT_TRUE(queueRows().empty());
}

}  // namespace
}  // namespace ktv::webtest
