#include "stage/web/web_requests.h"

#include <QMenu>
#include <QPixmap>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>

#include "stage/web/qr.h"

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

  bridge_ = new QObject(this);
  ServerOptions so;
  so.startFolder = form.dm.startFolder;
  so.address = options.listen;
  so.port = options.port ? *options.port : quint16(settings_.port);
  so.pin = settings_.pin;
  so.sinkContext = bridge_;
  so.sink = this;
  so.clock = options.clock;
  thread_ = new QThread(this);
  thread_->setObjectName(QStringLiteral("phone requests"));
  server_ = new WebServer(std::move(so));
  server_->moveToThread(thread_);
  thread_->start();
  QString error;
  quint16 port = 0;
  WebServer* server = server_;
  QMetaObject::invokeMethod(server_, [server, &error, &port] {
    error = server->start();
    port = server->port();
  }, Qt::BlockingQueuedConnection);
  if (!error.isEmpty()) {
    problem_ = QStringLiteral("手机点歌服务无法启动：") + error;
    std::fprintf(stderr, "stage: %s\n", qUtf8Printable(problem_));
    stop();
    return;
  }
  port_ = port;
  const QString host = options.host.isEmpty() ? webconfig::lanAddress() : options.host;
  address_ = webconfig::pageAddress(host, port_, settings_.pin);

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
}

WebRequests::~WebRequests() { stop(); }

void WebRequests::stop() {
  if (server_) {
    // The server goes on its own thread, then the thread; only then the context of the screen's
    // side, which drops any request the server handed over and nobody can answer now.
    WebServer* server = server_;
    QMetaObject::invokeMethod(server_, [server] { delete server; }, Qt::BlockingQueuedConnection);
    server_ = nullptr;
  }
  if (thread_) {
    thread_->quit();
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
  }
  delete bridge_;
  bridge_ = nullptr;
}

void WebRequests::setHandledHook(std::function<void(const QString&, qint64, qint64)> hook) {
  if (!server_) return;
  WebServer* server = server_;
  QMetaObject::invokeMethod(server_, [server, hook] { server->onHandled = hook; },
                            Qt::BlockingQueuedConnection);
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
  const QImage code = qrImage(address_, 1);
  const int room = qRound(140 * form_.scale);
  const int module = code.isNull() ? 1 : std::max(1, room / code.width());
  picture->setPixmap(QPixmap::fromImage(qrImage(address_, module)));
  auto* text = new QLabel(QStringLiteral("手机扫码点歌\n房间密码：%1")
                              .arg(QString::fromStdString(settings_.pin)), badge);
  text->setObjectName(QString::fromLatin1(name) + QStringLiteral("_pin"));
  text->setAlignment(Qt::AlignCenter);
  text->setFont(look::heiFont(qRound(15 * form_.scale), true));
  layout->addWidget(picture, 1);
  layout->addWidget(text);
  return badge;
}

void WebRequests::N26Click() {
  if (!web_qr_popup) return;
  web_qr_popup->show();
  web_qr_popup->raise();
  Timer_web_qr->start();
}

PhoneOutcome WebRequests::requestSong(std::int64_t song_n) {
  const TForm1::PhoneRequest r = form_.phone_request(song_n);
  PhoneOutcome o;
  o.found = r.found;
  o.queued = r.queued;
  o.title = r.title;
  o.queue_id = r.queue_id;
  return o;
}

}  // namespace ktv::stage::web
