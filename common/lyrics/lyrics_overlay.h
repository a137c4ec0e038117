// The picture of a song that has none: the venue's welcome picture scaled to cover, the song's
// title and singer in large text in the top third, and, when the song has lyrics, two rows of
// words below the middle: the line being sung (filling in colour from its start to the next
// line's start, word by word where the lyrics have word times) and the line after it. The lines
// alternate between the rows, so a line never jumps when its turn comes.
//
// The words follow a clock (the media engine's position), read by a short timer while the
// overlay is shown: pause, seeks and fast playing need nothing of their own. Only what changed is
// painted again; each line is drawn once into an image and then only copied.
#pragma once

#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/lyrics/lrc.h"

namespace ktv::lyrics {

class LyricsOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit LyricsOverlay(QWidget* parent = nullptr);

  // The colours of the words: not yet sung, and sung.
  static const QColor kUnsung;
  static const QColor kSung;
  static const QColor kTitle;

  void setBackground(const QPixmap& picture);  // null: black
  void setSong(const QString& title, const QString& singer);
  void setLyrics(std::shared_ptr<const Lyrics> lyrics);  // null: the title alone
  const Lyrics* lyrics() const { return lyrics_.get(); }
  // The playing position and the song's length (-1 when unknown), in milliseconds.
  void setClock(std::function<qint64()> positionMs, std::function<qint64()> durationMs);
  // How often the clock is read while shown (default 20 ms).
  void setTickInterval(int ms);

  // Reads the clock and schedules a repaint of what changed. Called by the overlay's timer.
  void advance();

  int currentLine() const { return current_; }  // -1 before the first line or without lyrics
  QString currentText() const;
  QString nextText() const;
  int fillPixels() const { return fill_; }       // how much of the current line is sung
  // Where things are drawn, in the overlay's coordinates.
  QRect titleRect() const { return titleRect_; }
  QRect singerRect() const { return singerRect_; }
  QRect rowRect(int row) const;                  // row 0 (upper, left) or 1 (lower, right)
  QRect currentLineRect() const;                 // empty when no line is current
  int rowOf(int line) const { return line < 0 ? -1 : line % 2; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 public:
  // The clock is read while the overlay is not hidden (whether or not its window is on screen).
  void setVisible(bool visible) override;

 private:
  struct LineArt {
    QPixmap unsung;
    QPixmap sung;
    int margin = 0;               // outline room on each side of the text
    std::vector<double> wordEdge; // x of each word's start in the text, and the text's end
    QPoint origin;                // top left on the overlay
  };
  void rebuildStatic();
  void ensureLayout();  // rows for the current size
  const LineArt& art(int line);
  int computeFill(int line, qint64 position);
  void drawLine(QPainter& p, int line, bool sung);
  int lineShownOn(int row) const;

  QPixmap background_;
  QPixmap scaled_;  // the background scaled to cover the overlay
  QPixmap static_;  // the scaled background with title and singer
  bool staticDirty_ = true;
  QSize laidOut_;   // the size the rows were laid out for
  QString title_;
  QString singer_;
  std::shared_ptr<const Lyrics> lyrics_;
  std::function<qint64()> position_;
  std::function<qint64()> duration_;
  QTimer tick_;

  QRect titleRect_;
  QRect singerRect_;
  QRect rows_[2];
  int lyricPixels_ = 0;
  std::map<int, LineArt> arts_;

  int current_ = -1;
  int fill_ = 0;
};

}  // namespace ktv::lyrics
