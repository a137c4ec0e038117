// The preview player: plays the current song letterboxed, with a position bar and the three
// channel buttons.
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPixmap>
#include <QVBoxLayout>

#include "common/media/song_channels.h"
#include "librarian/song_manager.h"

namespace ktv::librarian {

void TSongManager::buildPreview(QWidget* parent) {
  preview_group = new QGroupBox(QStringLiteral("歌曲显示器"), parent);
  preview_group->setObjectName(QStringLiteral("preview_group"));
  preview_group->setFixedWidth(308);
  auto* column = new QVBoxLayout(preview_group);
  column->setContentsMargins(3, 3, 3, 3);
  column->setSpacing(2);
  DSVideoWindowEx21 = new media::VideoWindow(preview_group);
  DSVideoWindowEx21->setObjectName(QStringLiteral("DSVideoWindowEx21"));
  DSVideoWindowEx21->setFixedSize(302, 233);
  DSVideoWindowEx21->setKeepAspect(true);
  DSVideoWindowEx21->setPointerHideDelay(0);
  column->addWidget(DSVideoWindowEx21, 0, Qt::AlignHCenter);
  DSTrackBar1 = new media::PositionBar(preview_group);
  DSTrackBar1->setObjectName(QStringLiteral("DSTrackBar1"));
  column->addWidget(DSTrackBar1);
  auto* buttons = new QHBoxLayout;
  auto button = [&](QPushButton*& b, const char* name, const QString& caption) {
    b = new QPushButton(caption, preview_group);
    b->setObjectName(QLatin1String(name));
    buttons->addWidget(b);
  };
  button(suiButton1, "suiButton1", QStringLiteral("打开"));
  button(channel_all, "channel_all", QStringLiteral("立体声"));
  button(channel_R, "channel_R", QStringLiteral("右声道"));
  button(channel_L, "channel_L", QStringLiteral("左声道"));
  column->addLayout(buttons);

  FilterGraph1 = new media::Engine(this);
  FilterGraph1->setVideoWindow(DSVideoWindowEx21);
  DSTrackBar1->setEngine(FilterGraph1);
  song_screen = new lyrics::SongScreen(FilterGraph1, DSVideoWindowEx21, this);

  connect(suiButton1, &QPushButton::clicked, this, [this] { open_sClick(); });
  connect(channel_all, &QPushButton::clicked, this, [this] { channel_allClick(); });
  connect(channel_R, &QPushButton::clicked, this, [this] { channel_RClick(); });
  connect(channel_L, &QPushButton::clicked, this, [this] { channel_LClick(); });
}

void TSongManager::open_sClick() {
  guarded([this] {
    store::Dataset* lib = dm.ADOQuery_song_lib.get();
    if (!lib || !lib->active()) return;
    store::Dataset& storage = *dm.ADOQuery_manager;
    if (!storage.active()) storage.open();
    const std::optional<std::string> path = store::songFilePath(*lib, storage);
    const QString title = QString::fromUtf8(kLibrarianTitle);
    if (!path) {
      dialogs.showMessage(this, title, QStringLiteral("目标盘号不对"));
      return;
    }
    const QString p = QString::fromStdString(*path);
    if (!QFileInfo(p).isFile()) {
      dialogs.showMessage(this, title, QStringLiteral("没找到文件：") + p);
      return;
    }
    PlayFile(p);
    // A song with its accompaniment in a stream of its own plays that stream, as the room starts
    // it; the channel buttons then work on it. A number the file does not have plays the first.
    const media::SongChannels channels =
        media::song_channels_from(lib->asString("play_channel"), lib->asString("ok_ch"));
    if (channels.mapped() && channels.accompaniment >= 1)
      FilterGraph1->setAudioStream(channels.accompaniment - 1);
    open_all();
    storage.first();
  });
}

void TSongManager::PlayFile(const QString& path) {
  // A song without video shows the venue's welcome picture with its title and lyrics, as on the
  // stage: the small picture, which suits the small window (the larger ones where it is missing).
  if (!preview_picture_loaded_) {
    preview_picture_loaded_ = true;
    for (const char* name : {"backsmal.jpg", "back.jpg", "backbig.jpg"}) {
      QPixmap picture;
      if (picture.load(QString::fromStdString(startFolder()) + QLatin1String(name))) {
        song_screen->setBackground(picture);
        break;
      }
    }
  }
  QString title;
  QString singer;
  try {
    store::Dataset* lib = dm.ADOQuery_song_lib.get();
    if (lib && lib->active() && !lib->isEmpty() && dm.ADOQuery_manager->active()) {
      const std::optional<std::string> file = store::songFilePath(*lib, *dm.ADOQuery_manager);
      if (file && QString::fromStdString(*file) == path) {
        title = QString::fromStdString(lib->asString("s_name"));
        singer = QString::fromStdString(lib->asString("s_star"));
      }
      dm.ADOQuery_manager->first();
    }
  } catch (const std::exception&) {
    // The picture does without what the library could not say.
  }
  if (title.isEmpty()) title = QFileInfo(path).completeBaseName();
  song_screen->songStarting(path, title, singer);
  FilterGraph1->clear();
  if (!FilterGraph1->isActive()) FilterGraph1->setActive(true);
  FilterGraph1->renderFile(path);
  FilterGraph1->run();
}

void TSongManager::open_all() {
  channel_L->setEnabled(true);
  channel_R->setEnabled(true);
  channel_all->setEnabled(true);
}

// The left button silences the left channel (the right one is heard), the right button the right.
void TSongManager::channel_LClick() { FilterGraph1->setBalance(10000); }
void TSongManager::channel_RClick() { FilterGraph1->setBalance(-10000); }
void TSongManager::channel_allClick() { FilterGraph1->setBalance(0); }

}  // namespace ktv::librarian
