// The stage's window: building the screen, start-up and close, the welcome layer, the flash strip,
// the inactivity timer and the clock.
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPolygon>
#include <QShowEvent>
#include <QTime>

#include <algorithm>
#include <chrono>
#include <random>

#include "stage/form1.h"

namespace ktv::stage {

namespace look {

QFont heiFont(int pixelSize, bool bold) {
  QFont f;
  f.setFamilies({QStringLiteral("黑体"), QStringLiteral("WenQuanYi Zen Hei"),
                 QStringLiteral("Noto Sans CJK SC")});
  f.setPixelSize(std::max(1, pixelSize));
  f.setBold(bold);
  return f;
}

void setColours(QWidget* w, const QColor& background, const QColor& text) {
  QPalette p = w->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Window, background);
    p.setColor(group, QPalette::Base, background);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Text, text);
  }
  w->setPalette(p);
  w->setAutoFillBackground(true);
}

}  // namespace look

namespace {


// The home picture in the top strip: a small house, drawn once (stretched to its place).
QPixmap homePicture() {
  QPixmap pm(75, 75);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(look::kNavy, 3));
  p.setBrush(look::kSkyBlue);
  p.drawEllipse(3, 3, 69, 69);
  p.setBrush(look::kYellow);
  p.drawPolygon(QPolygon({QPoint(37, 14), QPoint(60, 36), QPoint(14, 36)}));
  p.drawRect(21, 36, 33, 24);
  p.setBrush(look::kNavy);
  p.drawRect(33, 45, 10, 15);
  return pm;
}

QLabel* textOnBack(QWidget* parent, const char* name, const QString& text, QFont font,
                   const QColor& colour, Qt::Alignment align) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setFont(font);
  QPalette p = l->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    p.setColor(group, QPalette::WindowText, colour);
  l->setPalette(p);
  l->setAlignment(align | Qt::AlignTop);
  return l;
}

}  // namespace

TForm1::TForm1(Tdm& dm_, StageDialogs& dialogs_, PowerOff& powerOff, QSize screen, QWidget* parent)
    : QWidget(parent), dm(dm_), dialogs(dialogs_), power_off(powerOff), screen_(screen) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromUtf8(kStageTitle));
  setWindowFlag(Qt::FramelessWindowHint);

  // The three screen widths with a design scale of their own, where the scaled window fits the
  // screen's height; any other screen (a 1024x600 one too) is filled whole, the design scaled
  // by the smaller of width/800 and height/600, so that it fits both ways: by the height on a
  // wide screen (kept in the middle), by the width on one narrower than 4:3 (1280x1024), where
  // nothing may be cut off on the right.
  switch (screen_.width()) {
    case 640: scale = 100.0 / 125.0; break;
    case 800: scale = 1.0; break;
    case 1024: scale = 128.0 / 100.0; break;
    default: fills_screen_ = true; break;
  }
  if (!fills_screen_ && screen_.height() > 0 && screen_.height() < px(600)) fills_screen_ = true;
  if (fills_screen_) {
    scale = 1.0;
    if (screen_.width() > 0 && screen_.height() > 0)
      scale = std::min(screen_.width() / 800.0, screen_.height() / 600.0);
  }
  if (fills_screen_)
    resize(screen_);
  else
    resize(px(800), px(600));

  auto rng = std::make_shared<std::mt19937>(
      static_cast<std::mt19937::result_type>(
          std::chrono::system_clock::now().time_since_epoch().count()));
  random_draw = [rng](int n) {
    return std::uniform_int_distribution<int>(0, std::max(0, n - 1))(*rng);
  };

  // Media: the decoder control joins the graph's components before the balancer.
  FilterGraph1 = new media::Engine(this);
  FilterGraph1->setObjectName(QStringLiteral("FilterGraph1"));
  Filter1 = new TDecoderControl(this);
  Filter1->setObjectName(QStringLiteral("Filter1"));
  Filter1->setFilterGraph(FilterGraph1);
  Balancer = new TBalancer(this);
  Balancer->setObjectName(QStringLiteral("Balancer"));
  Balancer->setFilterGraph(FilterGraph1);

  buildScreen();
  buildRequestPanels();
  buildQueuePanel();
  buildBottomStrip();
  finishStacking();
  FilterGraph1->setVideoWindow(DSVideoWindowEx1);
  buildSongScreen();

  auto makeTimer = [this](QTimer*& t, const char* name, int interval, void (TForm1::*handler)()) {
    t = new QTimer(this);
    t->setObjectName(QString::fromLatin1(name));
    t->setInterval(interval);
    connect(t, &QTimer::timeout, this, [this, handler] { (this->*handler)(); });
  };
  makeTimer(Timer_song_queue, "Timer_song_queue", 1000, &TForm1::Timer_song_queueTimer);
  makeTimer(Timer_sj, "Timer_sj", 8000, &TForm1::Timer_sjTimer);
  makeTimer(Timer_flash, "Timer_flash", 1000, &TForm1::Timer_flashTimer);
  makeTimer(Timer_enter, "Timer_enter", 1000, &TForm1::Timer_enterTimer);
  makeTimer(Timer1, "Timer1", 1000, &TForm1::Timer1Timer);
  makeTimer(Timer_flash_vol, "Timer_flash_vol", 4000, &TForm1::Timer_flash_volTimer);
  Timer_song_queue->start();
  Timer_enter->start();
  Timer1->start();

  buildMenus();
  watch_changes();

  connect(FilterGraph1, &media::Engine::graphComplete, this, [this] { FilterGraph1GraphComplete(); });
  // Queued: a failure reported while a start is still under way is handled after it.
  connect(FilterGraph1, &media::Engine::playbackError, this,
          [this](const QString& message) { FilterGraph1Error(message); }, Qt::QueuedConnection);
  connect(FilterGraph1, &media::Engine::audioStreamsKnown, this,
          [this](int count) { FilterGraph1AudioStreamsKnown(count); });
  DSTrackBar1->setEngine(FilterGraph1);
  connect(DSVideoWindowEx1, &media::VideoWindow::mouseMoved, this,
          [this](int, int y) { DSVideoWindowEx1MouseMove(y); });

  // Key preview: the window sees every key aimed at one of its widgets first.
  qApp->installEventFilter(this);

  FormCreate();
}

TForm1::~TForm1() {
  qApp->removeEventFilter(this);
  for (QTimer* t : {Timer_song_queue, Timer_sj, Timer_flash, Timer_enter, Timer1, Timer_flash_vol})
    if (t) t->stop();
  // The components leave the graph before it goes; the graph goes before its video window.
  delete Balancer;
  Balancer = nullptr;
  delete Filter1;
  Filter1 = nullptr;
  delete FilterGraph1;
  FilterGraph1 = nullptr;
}

int TForm1::px(int designPixels) const { return qRound(designPixels * scale); }

int TForm1::design_width(int designPixels) const {
  return fills_screen_ ? px(designPixels) : designPixels;
}

int TForm1::centre_offset() const {
  return fills_screen_ ? std::max(0, (width() - px(800)) / 2) : 0;
}

QRect TForm1::place(int left, int top, int w, int h, bool rightAnchored) const {
  const int x = (rightAnchored && fills_screen_) ? width() - px(800 - left) : px(left);
  return QRect(x, px(top), px(w), px(h));
}

void TForm1::buildScreen() {
  capture = new QWidget(this);
  capture->setObjectName(QStringLiteral("capture"));
  capture->setGeometry(0, 0, width(), height());
  look::setColours(capture, look::kSilver, Qt::black);

  DSVideoWindowEx1 = new media::VideoWindow(capture);
  DSVideoWindowEx1->setObjectName(QStringLiteral("DSVideoWindowEx1"));
  DSVideoWindowEx1->setGeometry(0, 0, width(), height());
  DSVideoWindowEx1->setKeepAspect(false);
  DSVideoWindowEx1->setPointerHideDelay(1000);
  look::setColours(DSVideoWindowEx1, Qt::black, Qt::white);

  // The welcome layer: a transparent picture panel over the video with the venue's texts.
  back = new QLabel(capture);
  back->setObjectName(QStringLiteral("back"));
  back->setGeometry(0, 0, width(), height());
  back->setAlignment(Qt::AlignCenter);
  back->setAttribute(Qt::WA_TranslucentBackground);

  welcome = textOnBack(back, "welcome", QString(), look::heiFont(px(32), true), look::kRed,
                       Qt::AlignLeft);
  welcome->setGeometry(place(64, 192, 545, 89).translated(centre_offset(), 0));
  add_1 = textOnBack(back, "add_1", QStringLiteral("公司地址："), look::heiFont(px(32), false),
                     look::kNavy, Qt::AlignRight);
  add_1->setGeometry(place(40, 272, 217, 65).translated(centre_offset(), 0));
  add_2 = textOnBack(back, "add_2", QString(), look::heiFont(px(32), true), look::kNavy,
                     Qt::AlignLeft);
  add_2->setGeometry(place(256, 272, 529, 65).translated(centre_offset(), 0));
  phone_1 = textOnBack(back, "phone_1", QStringLiteral("电    话："), look::heiFont(px(32), false),
                       look::kNavy, Qt::AlignRight);
  phone_1->setGeometry(place(40, 336, 217, 57).translated(centre_offset(), 0));
  phone_2 = textOnBack(back, "phone_2", QString(), look::heiFont(px(32), true), look::kNavy,
                       Qt::AlignLeft);
  phone_2->setGeometry(place(256, 336, 369, 57).translated(centre_offset(), 0));

  flat_home = new QLabel(this);
  flat_home->setObjectName(QStringLiteral("flat_home"));
  flat_home->setGeometry(place(268, 0, 75, 75));
  flat_home->setPixmap(homePicture());
  flat_home->setScaledContents(true);
  flat_home->setCursor(Qt::PointingHandCursor);

  auto strip = [this](const char* name) {
    auto* l = new QLabel(this);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(place(534, 0, 265, 41, true));
    l->setFont(look::heiFont(px(27), true));
    l->setAlignment(Qt::AlignCenter);
    // Titles from the library and the queue are shown as they are, never read as markup.
    l->setTextFormat(Qt::PlainText);
    look::setColours(l, look::kSkyBlue, look::kNavy);
    return l;
  };
  next_song_name = strip("next_song_name");
  next_song_name->setText(kWelcomeCaption);
  flash_3 = strip("flash_3");
  flash_3->hide();

  Panel2 = new QLabel(QStringLiteral("0:00:00"), this);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setGeometry(place(712, 576, 89, 27, true));
  QFont clock;
  clock.setFamilies({QStringLiteral("AvantGarde Bk BT"), QStringLiteral("DejaVu Sans")});
  clock.setPixelSize(std::max(1, px(19)));
  clock.setBold(true);
  Panel2->setFont(clock);
  Panel2->setAlignment(Qt::AlignCenter);
  look::setColours(Panel2, Qt::black, look::kLime);
}

void TForm1::buildBottomStrip() {
  DSTrackBar1 = new media::PositionBar(this);
  DSTrackBar1->setObjectName(QStringLiteral("DSTrackBar1"));
  if (fills_screen_)
    DSTrackBar1->setGeometry(0, px(568), width(), px(33));
  else
    DSTrackBar1->setGeometry(place(0, 568, 800, 33));
  DSTrackBar1->hide();

  // The volume bar: 28 columns sharing their bottom edge, each 4 pixels higher than the last.
  const int bottom = px(521);
  for (int k = 1; k <= 28; ++k) {
    auto* bar = new QLabel(this);
    bar->setObjectName(QStringLiteral("v%1").arg(k));
    const int h = px(10 + 4 * (k - 1));
    bar->setGeometry(centre_offset() + px(279 + 8 * (k - 1)), bottom - h, std::max(1, px(3)), h);
    bar->setCursor(Qt::PointingHandCursor);
    look::setColours(bar, look::kYellow, look::kYellow);
    bar->hide();
    v[std::size_t(k - 1)] = bar;
  }
}

void TForm1::finishStacking() {
  // Later elements of the screen lie above earlier ones.
  const std::initializer_list<QWidget*> order = {
      capture,         flat_home,        next_song_name,   flash_3,         Panel2,
      play_number_Panel, Play_Letter_panel, play_name_panel, play_star_Panel, play_class_panel,
      play_lang_panel, song_queue_panel, DSTrackBar1};
  for (QWidget* w : order)
    if (w) w->raise();
  for (QLabel* bar : v) bar->raise();
}

bool TForm1::loadBackPicture(const QString& fileName) {
  // The box speaks the staff's language and names the file, with the reason it could not be used.
  const QString path = QString::fromStdString(dm.startFolder) + fileName;
  QFile file(path);
  const QFileInfo info(path);
  if (!info.exists() || info.isDir() || !file.open(QIODevice::ReadOnly)) {
    QString reason = QStringLiteral("无法读取该文件");
    if (!info.exists()) reason = QStringLiteral("文件不存在");
    else if (info.isDir()) reason = QStringLiteral("这是一个文件夹,不是图片文件");
    else if (!info.isReadable()) reason = QStringLiteral("没有读取该文件的权限");
    dialogs.showMessage(this, QString::fromUtf8(kStageTitle),
                        QStringLiteral("无法打开欢迎图片文件 \"%1\": %2").arg(path, reason));
    return false;
  }
  QImageReader reader(&file);
  const QImage image = reader.read();
  if (image.isNull()) {
    dialogs.showMessage(this, QString::fromUtf8(kStageTitle),
                        QStringLiteral("无法读取欢迎图片文件 \"%1\": 文件已损坏或不是可用的图片格式")
                            .arg(path));
    return false;
  }
  back_source_ = QPixmap::fromImage(image);
  show_back_picture();
  back_picture = path;
  return true;
}

void TForm1::show_back_picture() {
  // Filled without stretching: scaled to cover the window and cropped evenly on the sides that
  // are too long (a 4:3 picture on a 16:9 screen loses a band at the top and the bottom).
  if (back_source_.isNull()) return;
  const QSize target = back->size();
  const QPixmap scaled = back_source_.scaled(target, Qt::KeepAspectRatioByExpanding,
                                             Qt::SmoothTransformation);
  back->setPixmap(scaled.copy((scaled.width() - target.width()) / 2,
                              (scaled.height() - target.height()) / 2, target.width(),
                              target.height()));
}

void TForm1::FormCreate() {
  playing = false;
  idle_seconds = 0;
  channel_state = 1;
  letter_state = 1;
  play_number_Panel->show();
  list_level = 0;

  store::Dataset& settings = *dm.password;
  add_2->setText(QString::fromStdString(settings.asString("open_face_add")));
  phone_2->setText(QString::fromStdString(settings.asString("open_face_telephone")));
  welcome->setText(QString::fromStdString(settings.asString("open_face_wellcome")));

  queue_version_ = dm.ADOCon_manager->dataVersion();  // the queue as read at start-up

  FilterGraph1->setActive(true);
  volume_level = 10000;
  FilterGraph1->setVolume(10000);

  SetTaskBarVisible(false);

  // The welcome picture for the screen: the big one wherever the window fills a screen of its
  // own size.
  QString picture = QStringLiteral("backbig.jpg");
  if (!fills_screen_ && screen_.width() == 640) picture = QStringLiteral("backsmal.jpg");
  if (!fills_screen_ && screen_.width() == 800) picture = QStringLiteral("back.jpg");
  if (!loadBackPicture(picture)) return;  // the empty-library check is not made then

  if (dm.ADOQuery_song_lib->isEmpty()) {
    dialogs.showMessage(
        this, QString::fromUtf8(kStageTitle),
        QStringLiteral("当前歌曲库中没有歌曲记录,请用卡拉OK节目管理器来进行歌曲记录录入."));
    Timer_song_queue->stop();
    Timer_sj->stop();
  }
}

void TForm1::FormShow() { play_number_Button->setFocus(); }

void TForm1::FormClose() {
  FilterGraph1->clear();
  FilterGraph1->stop();
  FilterGraph1->setActive(false);
  SetTaskBarVisible(true);
}

void TForm1::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!e->spontaneous()) FormShow();
}

void TForm1::closeEvent(QCloseEvent* e) {
  closing_ = true;
  FormClose();
  e->accept();
}

void TForm1::open_disp() {
  for (QLabel* w : {back, add_1, add_2, phone_1, phone_2, welcome}) w->show();
  back->raise();
}

void TForm1::close_disp() {
  for (QLabel* w : {back, add_1, add_2, phone_1, phone_2, welcome}) w->hide();
}

void TForm1::SetTaskBarVisible(bool visible) {
  // The room's screen belongs to the stage: full-screen and above every other window while it
  // runs, an ordinary window again when it lets the desktop back.
  const bool wasShown = isVisible() && !closing_;
  if (!visible) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setWindowState(windowState() | Qt::WindowFullScreen);
  } else {
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    setWindowState(windowState() & ~Qt::WindowFullScreen);
  }
  if (wasShown) show();
}

void TForm1::flash(const QString& text) {
  flash_text = text;
  enableTimer(Timer_flash);
}

void TForm1::enableTimer(QTimer* t) {
  if (!t->isActive()) t->start();
}

void TForm1::Timer_flashTimer() {
  flash_3->show();
  flash_3->raise();
  if (flash_count > 6) {
    flash_count = 0;
    Timer_flash->stop();
    flash_3->hide();
    unplayable_flash_ = false;
  } else if (!flash_3->text().isEmpty()) {
    flash_3->clear();
  } else {
    flash_3->setText(flash_text);
  }
  ++flash_count;
}

void TForm1::Timer_enterTimer() {
  if (idle_counter > 15) {
    // The focus leaves with the panels and goes to the window, not on to another control.
    if (QWidget* w = focusWidget();
        w && (play_number_Panel->isAncestorOf(w) || Play_Letter_panel->isAncestorOf(w)))
      setFocus();
    play_number_Panel->hide();
    Play_Letter_panel->hide();
    letter_state = 1;
    DSTrackBar1->hide();
    N18->setText(kShowControl);
  } else {
    ++idle_counter;
  }
}

void TForm1::Timer1Timer() {
  Panel2->setText(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")));
  follow_queue_table();  // the queue timer rests while a request plays
}

}  // namespace ktv::stage
