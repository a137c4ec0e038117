// Phone requests on the room's screen. When the venue has them on (web_requests in manager.db),
// the stage serves the phone page on the venue's network, shows a QR code of the page's address
// with the room key in it, and the room PIN beside it, on the welcome layer, and offers
// "手机点歌二维码" in its pop-up menu to show the code over a playing song for 15 s. A phone's
// request is queued on the screen's own thread through the stage's one queueing procedure.
//
// The phones' remote: the room's state is taken on the screen's thread (room_remote.h) and
// handed to the server whenever it changed (looked at each time the screen's thread has handled
// its events, at most every 10 ms, while a page listens; every 200 ms otherwise; and at once
// after a phone's request, control or queue move); a phone's control or queue move runs on the
// screen's thread like its key.
//
// The key (and the PIN, unless the venue fixed it) is drawn anew at each start and when
// `venue web DIR rotate` raises the setting's rotation count: the stage looks at the venue
// database's data version every second, like the queue, and on a new count renews both, logs
// every phone out and shows the new code. A fixed PIN changed meanwhile is taken on too.
#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

#include "common/webconfig/web_settings.h"
#include "stage/form1.h"
#include "stage/web/room_state.h"
#include "stage/web/web_server.h"

namespace ktv::stage::web {

struct WebRequestsOptions {
  QHostAddress listen = QHostAddress::Any;  // tests: 127.0.0.1
  std::optional<quint16> port;              // instead of the stored port (tests: 0, any free one)
  QString host;                             // the address in the QR code; "" = the LAN address
  std::function<qint64()> clock;            // milliseconds; tests move time on
};

class WebRequests : public QObject, public RequestSink {
  Q_OBJECT
 public:
  WebRequests(TForm1& form, WebRequestsOptions options = {});
  ~WebRequests() override;

  bool running() const { return server_ != nullptr; }
  quint16 port() const { return port_; }
  QString pageAddress() const { return address_; }  // with the room key
  QString pin() const { return QString::fromStdString(pin_); }
  QString problem() const { return problem_; }      // why the server is not running ("" when off)
  const webconfig::WebSettings& settings() const { return settings_; }

  // On the screen's thread: queues the song like a keypad request.
  PhoneOutcome requestSong(std::int64_t song_n, const std::string& address) override;
  RemoteResult control(RemoteAction action) override;
  RemoteResult queueMove(QueueMove move, std::int64_t id, const std::string& address,
                         bool anyRow) override;
  // Looks at the room and hands its state to the server when it changed (or always).
  void Timer_remoteTimer(bool always = false);
  // "手机点歌二维码": the code over whatever plays, for 15 s.
  void N26Click();

  // Benchmarks watch the server's times (called on the server's thread).
  void setHandledHook(std::function<void(const QString&, qint64, qint64)> hook);
  // Tests look at what the server holds.
  WebServer::Stats serverStats(const std::string& address = {});

  // Every second: a rotation asked for, or a fixed PIN changed, since the setting was last read.
  void Timer_web_settingTimer();

  QWidget* web_qr = nullptr;        // on the welcome layer
  QWidget* web_qr_popup = nullptr;  // over the video
  QAction* N26 = nullptr;
  QTimer* Timer_web_qr = nullptr;
  QTimer* Timer_web_setting = nullptr;
  QTimer* Timer_remote = nullptr;

 private:
  QWidget* makeBadge(QWidget* parent, const char* name);
  void showSecrets(QWidget* badge);
  // New secrets: a key always, a PIN unless fixed; recorded in the setting's row.
  void drawSecrets();
  void stop();

  TForm1& form_;
  webconfig::WebSettings settings_;
  QString address_, problem_, host_;
  std::string pin_, key_;
  quint16 port_ = 0;
  std::int64_t settingVersion_ = -1;
  QString room_;          // the room's name in the page's header
  RoomState published_;   // what the server was last told
  bool publishedOnce_ = false;
  static constexpr qint64 kRemoteLookMs = 10;    // while a page listens
  static constexpr int kRemoteIdleMs = 200;      // Timer_remote's interval
  QElapsedTimer lastLook_;
  QTimer* remoteSoon_ = nullptr;  // a look deferred by kRemoteLookMs
  void remoteIdle();             // the screen's thread is about to wait for events
  WebServer* server_ = nullptr;
  QObject* bridge_ = nullptr;  // the sink's context on the screen's thread
};

}  // namespace ktv::stage::web
