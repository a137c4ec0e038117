// What a window with a media engine shows for a song without a picture: the title picture and
// the lyrics (LyricsOverlay) over its video window, for as long as that song's file is the
// engine's. A song with a video stream keeps its own picture, even with a lyrics file beside it.
//
// The caller tells it of each song it starts (songStarting); the engine tells it, once the file
// is open, whether the file has a picture. A lyrics file that cannot be used is named on standard
// error with its fault, once per song, and the song shows the title picture alone.
#pragma once

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

#include "common/lyrics/lrc.h"
#include "common/lyrics/lyrics_overlay.h"

namespace ktv::media {
class Engine;
class VideoWindow;
}  // namespace ktv::media

namespace ktv::lyrics {

class SongScreen : public QObject {
  Q_OBJECT
 public:
  // The overlay becomes a child of the video window and covers it whole.
  SongScreen(media::Engine* engine, media::VideoWindow* window, QObject* parent = nullptr);
  ~SongScreen() override;

  LyricsOverlay* overlay() const { return overlay_.data(); }
  void setBackground(const QPixmap& picture);

  // A song is being started from path. Title and singer come from the library; where they are
  // empty the lyrics' own [ti:] and [ar:] tags, and then the file's name, stand in.
  void songStarting(const QString& path, const QString& title, const QString& singer);

  // The last fault of a lyrics file, as written to standard error ("" when none).
  QString lastFault() const { return lastFault_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void streamsKnown(bool hasVideo);
  void watch();

  QPointer<media::Engine> engine_;
  QPointer<media::VideoWindow> window_;
  const QObject* watchedWindow_ = nullptr;  // the same window, compared as a plain object
  QPointer<LyricsOverlay> overlay_;
  QTimer watch_;
  QString path_;
  QString title_;
  QString singer_;
  bool lyricsRead_ = false;
  std::shared_ptr<const Lyrics> lyrics_;
  QString lastFault_;
};

}  // namespace ktv::lyrics
