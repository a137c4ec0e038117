#include "stage/web/web_requests.h"

#include <QAbstractEventDispatcher>
#include <QMenu>
#include <QPixmap>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>

#include "stage/change_watcher.h"
#include "stage/web/qr.h"
#include "stage/web/room_remote.h"

namespace ktv::stage::web {

WebRequests::WebRequests(TForm1& form, WebRequestsOptions options)
    : QObject(&form), form_(form) {
  setObjectName(QStringLiteral("web_requests"));
  try {
    settings_ = webconfig::readWebSettings(*form.dm.ADOCon_manager);
  } catch (const std::exception& e) {
    problem_ = QString::fromUtf8(e.what());
    return;
  }
  if (!settings_.enabled) return;  // the venue has phone requests off: nothing changes

  settingVersion_ = form.dm.ADOCon_manager->dataVersion();
  drawSecrets();
  bridge_ = new QObject(this);
  ServerOptions so;
  so.startFolder = form.dm.startFolder;
  so.address = options.listen;
  so.port = options.port ? *options.port : quint16(settings_.port);
  so.pin = pin_;
  so.roomKey = key_;
  so.sinkContext = bridge_;
  so.sink = this;
  so.clock = options.clock;
  so.remote = settings_.remote;
  if (form.change_watcher) {
    // On a server venue the phone search's copy follows the stage's count of library changes and
    // is read again when the stage is told of one.
    so.libraryVersion = [&dm = form.dm] { return dm.library_changes.load(); };
  }
  // On a server the phone search shares the background work's connection.
  if (form.dm.on_server()) so.background = form.dm.background;
  server_ = new WebServer(std::move(so));
  if (const QString error = server_->start(); !error.isEmpty()) {
    problem_ = QStringLiteral("手机点歌服务无法启动：") + error;
    std::fprintf(stderr, "stage: %s\n", qUtf8Printable(problem_));
    stop();
    return;
  }
  port_ = server_->port();
  if (form.change_watcher)
    connect(form.change_watcher, &ChangeWatcher::libraryChanged, this, [this] {
      if (server_) server_->refreshLibrary();
    });
  host_ = options.host.isEmpty() ? webconfig::lanAddress() : options.host;
  address_ = webconfig::pageAddress(host_, port_, key_);

  // The code on the welcome layer: hidden and shown with it.
  web_qr = makeBadge(form.back, "web_qr");
  const double s = form.scale;
  const int w = qRound(150 * s), h = qRound(190 * s);
  web_qr->setGeometry(form.back->width() - qRound(10 * s) - w, qRound(372 * s), w, h);
  web_qr->show();
  // The same code over a playing song, for 15 s from the menu.
  web_qr_popup = makeBadge(&form, "web_qr_popup");
  web_qr_popup->setGeometry(form.width() - qRound(10 * s) - w, qRound(90 * s), w, h);
  web_qr_popup->hide();
  Timer_web_qr = new QTimer(this);
  Timer_web_qr->setObjectName(QStringLiteral("Timer_web_qr"));
  Timer_web_qr->setSingleShot(true);
  Timer_web_qr->setInterval(15000);
  connect(Timer_web_qr, &QTimer::timeout, this, [this] { web_qr_popup->hide(); });
  N26 = form.suiPopupMenu1->addAction(QStringLiteral("手机点歌二维码"));
  N26->setObjectName(QStringLiteral("N26"));
  connect(N26, &QAction::triggered, this, [this] { N26Click(); });
  Timer_web_setting = new QTimer(this);
  Timer_web_setting->setObjectName(QStringLiteral("Timer_web_setting"));
  Timer_web_setting->setInterval(1000);
  connect(Timer_web_setting, &QTimer::timeout, this, [this] { Timer_web_settingTimer(); });
  Timer_web_setting->start();

  // The room as phones see it: at once, then whenever it changes.
  room_ = roomTitle(form);
  Timer_remote = new QTimer(this);
  Timer_remote->setObjectName(QStringLiteral("Timer_remote"));
  Timer_remote->setInterval(kRemoteIdleMs);
  connect(Timer_remote, &QTimer::timeout, this, [this] { Timer_remoteTimer(); });
  Timer_remote->start();
  // While a page listens, the room is looked at whenever the window's thread has handled its
  // events (a key, a timer, the engine's messages: whatever changes the room comes as one),
  // at most every kRemoteLookMs.
  remoteSoon_ = new QTimer(this);
  remoteSoon_->setSingleShot(true);
  connect(remoteSoon_, &QTimer::timeout, this, [this] { Timer_remoteTimer(); });
  if (QAbstractEventDispatcher* events = QAbstractEventDispatcher::instance(thread()))
    connect(events, &QAbstractEventDispatcher::aboutToBlock, this, [this] { remoteIdle(); });
  Timer_remoteTimer(true);
}

void WebRequests::remoteIdle() {
  if (!server_ || server_->listeners() == 0) return;
  const qint64 since = lastLook_.isValid() ? lastLook_.elapsed() : kRemoteLookMs;
  if (since >= kRemoteLookMs)
    Timer_remoteTimer();
  else if (!remoteSoon_->isActive())
    remoteSoon_->start(int(kRemoteLookMs - since));
}

void WebRequests::Timer_remoteTimer(bool always) {
  if (!server_) return;
  lastLook_.start();
  RoomState now;
  try {
    now = takeRoomState(form_, room_);
  } catch (const std::exception& e) {
    // The queue could not be read again: the phones keep the state they have.
    std::fprintf(stderr, "stage: phone requests: %s\n", e.what());
    return;
  }
  // A position that jumped (a replay) counts as a change; playing on does not.
  if (!always && publishedOnce_ && now.sameBut(published_, 1500)) return;
  published_ = now;
  publishedOnce_ = true;
  server_->publish(std::move(now));
}

RemoteResult WebRequests::control(RemoteAction action) {
  const RemoteResult r = runRemoteAction(form_, action);
  Timer_remoteTimer(true);  // answered once the server holds the state it made
  return r;
}

RemoteResult WebRequests::queueMove(QueueMove move, std::int64_t id, const std::string& address,
                                    bool anyRow) {
  struct Publish {
    WebRequests* self;
    ~Publish() { self->Timer_remoteTimer(true); }
  } publish{this};
  return runQueueMove(form_, move, id, address, anyRow);
}

WebRequests::~WebRequests() { stop(); }

void WebRequests::stop() {
  if (Timer_web_setting) Timer_web_setting->stop();
  if (Timer_remote) Timer_remote->stop();
  if (remoteSoon_) remoteSoon_->stop();
  // The server and its thread go first; only then the context of the screen's side, which drops
  // any request the server handed over and nobody can answer now.
  delete server_;
  server_ = nullptr;
  delete bridge_;
  bridge_ = nullptr;
}

void WebRequests::drawSecrets() {
  key_ = webconfig::newRoomKey();
  const std::string drawn = webconfig::randomPin();
  try {
    pin_ = webconfig::recordRoomSecrets(*form_.dm.ADOCon_manager, drawn, key_);
    // Our own write does not move the version this connection sees.
  } catch (const std::exception& e) {
    // Served all the same; the row shows the old ones until the next renewal. (The error text
    // is the engine's: it never holds a bound value.)
    std::fprintf(stderr, "stage: phone requests: the room's new PIN was not recorded: %s\n", e.what());
    pin_ = settings_.pin_fixed && webconfig::validPin(settings_.pin) ? settings_.pin : drawn;
  }
}

void WebRequests::Timer_web_settingTimer() {
  if (!server_) return;
  if (form_.dm.server_lost()) return;  // read again once the server is back
  webconfig::WebSettings now;
  try {
    const std::int64_t version = form_.dm.ADOCon_manager->dataVersion();
    if (version == settingVersion_) return;
    settingVersion_ = version;
    now = webconfig::readWebSettings(*form_.dm.ADOCon_manager);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stage: phone requests: %s\n", e.what());
    return;
  }
  const bool rotate = now.rotation != settings_.rotation;
  const bool newFixedPin = now.pin_fixed && webconfig::validPin(now.pin) && now.pin != pin_;
  if (now.remote != settings_.remote) server_->setRemote(now.remote);
  settings_ = now;
  if (rotate) {
    drawSecrets();
    address_ = webconfig::pageAddress(host_, port_, key_);
  } else if (newFixedPin) {
    pin_ = now.pin;
  } else {
    return;
  }
  // A renewal logs every phone out: whoever saw the old code or PIN is out of the room's page.
  server_->setSecrets(pin_, key_, rotate);
  for (QWidget* badge : {web_qr, web_qr_popup})
    if (badge) showSecrets(badge);
}

void WebRequests::setHandledHook(std::function<void(const QString&, qint64, qint64)> hook) {
  if (server_) server_->setHandledHook(std::move(hook));
}

WebServer::Stats WebRequests::serverStats(const std::string& address) {
  return server_ ? server_->stats(address) : WebServer::Stats{};
}

QWidget* WebRequests::makeBadge(QWidget* parent, const char* name) {
  auto* badge = new QWidget(parent);
  badge->setObjectName(QString::fromLatin1(name));
  look::setColours(badge, Qt::white, look::kNavy);
  auto* layout = new QVBoxLayout(badge);
  const int margin = qRound(4 * form_.scale);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSpacing(0);
  auto* picture = new QLabel(badge);
  picture->setObjectName(QString::fromLatin1(name) + QStringLiteral("_code"));
  picture->setAlignment(Qt::AlignCenter);
  auto* text = new QLabel(badge);
  text->setObjectName(QString::fromLatin1(name) + QStringLiteral("_pin"));
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignCenter);
  text->setFont(look::heiFont(qRound(15 * form_.scale), true));
  layout->addWidget(picture, 1);
  layout->addWidget(text);
  showSecrets(badge);
  return badge;
}

void WebRequests::showSecrets(QWidget* badge) {
  auto* picture = badge->findChild<QLabel*>(badge->objectName() + QStringLiteral("_code"));
  auto* text = badge->findChild<QLabel*>(badge->objectName() + QStringLiteral("_pin"));
  const QImage code = qrImage(address_, 1);
  const int room = qRound(140 * form_.scale);
  const int module = code.isNull() ? 1 : std::max(1, room / code.width());
  picture->setPixmap(QPixmap::fromImage(qrImage(address_, module)));
  text->setText(QStringLiteral("手机扫码点歌\n房间密码：%1").arg(QString::fromStdString(pin_)));
}

void WebRequests::N26Click() {
  if (!web_qr_popup) return;
  web_qr_popup->show();
  web_qr_popup->raise();
  Timer_web_qr->start();
}

PhoneOutcome WebRequests::requestSong(std::int64_t song_n, const std::string& address) {
  // Only its songs that still wait count against the cap: the queue as it stands now.
  if (waitingFor(form_, address) >= limits::kWaitingPerClient) {
    PhoneOutcome full;
    full.queue_full = true;
    return full;
  }
  const TForm1::PhoneRequest r = form_.phone_request(song_n, address);
  // The phone's song counts against its cap from the next request on.
  Timer_remoteTimer(true);
  PhoneOutcome o;
  o.found = r.found;
  o.queued = r.queued;
  o.title = r.title;
  o.queue_id = r.queue_id;
  o.server_lost = r.server_lost;
  return o;
}

}  // namespace ktv::stage::web
