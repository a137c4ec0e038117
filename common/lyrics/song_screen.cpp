#include "common/lyrics/song_screen.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>

#include <cstdio>

#include "common/media/engine.h"
#include "common/media/video_window.h"

namespace ktv::lyrics {

SongScreen::SongScreen(media::Engine* engine, media::VideoWindow* window, QObject* parent)
    : QObject(parent), engine_(engine), window_(window), watchedWindow_(window) {
  overlay_ = new LyricsOverlay(window);
  overlay_->setObjectName(QStringLiteral("song_screen"));
  overlay_->setGeometry(window->rect());
  overlay_->hide();
  overlay_->setClock([this] { return engine_ ? engine_->positionMs() : 0; },
                     [this] { return engine_ ? engine_->durationMs() : -1; });
  window->installEventFilter(this);
  connect(engine, &media::Engine::streamsKnown, this, [this](bool video) { streamsKnown(video); });
  // The overlay goes as soon as its song's file is no longer the engine's (the end of the song,
  // a deleted song, another file).
  watch_.setInterval(50);
  connect(&watch_, &QTimer::timeout, this, [this] { watch(); });
}

SongScreen::~SongScreen() {
  if (window_) window_->removeEventFilter(this);
  delete overlay_.data();
}

void SongScreen::setBackground(const QPixmap& picture) {
  if (overlay_) overlay_->setBackground(picture);
}

void SongScreen::songStarting(const QString& path, const QString& title, const QString& singer) {
  path_ = path;
  title_ = title;
  singer_ = singer;
  lyricsRead_ = false;
  lyrics_.reset();
  watch_.stop();
  if (overlay_) overlay_->hide();
}

bool SongScreen::eventFilter(QObject* watched, QEvent* event) {
  // The type first: a window being destroyed still sends events, and is no VideoWindow then.
  if (event->type() == QEvent::Resize && watched == watchedWindow_ && window_ && overlay_)
    overlay_->setGeometry(window_->rect());
  return QObject::eventFilter(watched, event);
}

void SongScreen::streamsKnown(bool hasVideo) {
  if (!engine_ || !overlay_ || path_.isEmpty() || engine_->currentFile() != path_) return;
  if (hasVideo) {
    // Its words are in its picture.
    overlay_->hide();
    return;
  }
  if (!lyricsRead_) {
    // Read once per song: a replay of the same song shows the same words without a new report.
    lyricsRead_ = true;
    lastFault_.clear();
    const QString file = lyricsFileFor(path_);
    if (!file.isEmpty()) {
      ParseResult read = loadFile(file);
      if (read.ok()) {
        lyrics_ = std::make_shared<const Lyrics>(std::move(read.lyrics));
      } else {
        lastFault_ = read.fault;
        const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        std::fprintf(stderr, "%s: lyrics file \"%s\" not used: %s\n",
                     program.toLocal8Bit().constData(), QFile::encodeName(file).constData(),
                     read.fault.toLocal8Bit().constData());
        std::fflush(stderr);
      }
    }
  }
  QString title = title_;
  QString singer = singer_;
  if (title.isEmpty() && lyrics_) title = lyrics_->title;
  if (singer.isEmpty() && lyrics_) singer = lyrics_->artist;
  if (title.isEmpty()) title = QFileInfo(path_).completeBaseName();
  overlay_->setSong(title, singer);
  overlay_->setLyrics(lyrics_);
  overlay_->setGeometry(window_ ? window_->rect() : overlay_->geometry());
  overlay_->show();
  overlay_->raise();
  watch_.start();
}

void SongScreen::watch() {
  if (engine_ && engine_->currentFile() == path_ && !path_.isEmpty()) return;
  watch_.stop();
  if (overlay_) overlay_->hide();
}

}  // namespace ktv::lyrics
