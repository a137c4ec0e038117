// The phone page in headless Chromium (Debian's chromium), driven over its DevTools pipe: a wrong
// PIN, the PIN typed in, a search, a request, and the song in the queue. The browser talks to
// 127.0.0.1 only (every other name fails to resolve, no proxy) and keeps all its files in the
// test's temporary folder; every wait is bounded.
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

#include "tests/web/web_fixture.h"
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

class WebPageTest : public WebTest {
 protected:
  Chromium browser;
  QString session;

  void SetUp() override {
    venue.addStorage(songsFolder());
    addSong(1001, "月亮代表我的心", "邓丽君", "", "YLDBWDX");
    addSong(1002, "甜蜜蜜", "邓丽君", "", "TMM");
    addSong(1003, "<b>粗体</b>歌", "O'Neil & Co", "", "CTG");
    switchOn();
    start();
  }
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
  }
  QString text(const char* id) {
    return js(QStringLiteral("document.getElementById('%1').textContent").arg(QLatin1String(id)))
        .toString();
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

  // Search by words of the title.
  js(QStringLiteral("document.getElementById('by').value = 'title';"
                    "document.getElementById('q').value = '月亮';"
                    "document.getElementById('search').click(); true"));
  ASSERT_TRUE(waitFor("document.querySelectorAll('#results .song').length === 1"));
  EXPECT_EQ(js("document.querySelector('#results .title').textContent").toString(),
            QStringLiteral("月亮代表我的心"));
  EXPECT_TRUE(js("document.querySelector('#results .meta').textContent").toString()
                  .contains(QStringLiteral("邓丽君")));

  // Request it: the stage queues it and the page shows it waiting.
  js("document.querySelector('#results .order').click(); true");
  ASSERT_TRUE(waitFor("document.getElementById('status').textContent.indexOf('已点歌') === 0"))
      << text("status").toStdString();
  EXPECT_EQ(text("status"), QStringLiteral("已点歌：月亮代表我的心"));
  ASSERT_TRUE(waitFor("document.querySelectorAll('#queue li.mine').length === 1"));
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

}  // namespace
}  // namespace ktv::webtest
