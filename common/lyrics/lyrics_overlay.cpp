/*
 * Paints the song screen in two layers: a cached picture (the background scaled to cover, with the
 * title and singer) and two lyric rows drawn over it. The timer calls advance, which reads the
 * clock, finds the current line with lineAt, turns the elapsed time into a count of sung pixels,
 * and asks for a repaint of only the rects that changed. paintEvent copies the cached picture
 * under the damaged region, then draws each row's line, splitting the current line's image at the
 * sung width. Each line image is built by textMask, grown and coloured, and cached per line index.
 * ensureLayout must run before art, since art reads rows_ and lyricPixels_.
 */
#include "common/lyrics/lyrics_overlay.h"

#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ktv::lyrics {

const QColor LyricsOverlay::kUnsung{0xFF, 0xFF, 0xFF};
const QColor LyricsOverlay::kSung{0x1E, 0x90, 0xFF};
const QColor LyricsOverlay::kTitle{0xFF, 0xE0, 0x40};

namespace {

const QColor kOutline{0x10, 0x10, 0x30};
const QColor kSungOutline{0x10, 0x10, 0x30};

// The families are tried in order; the size is held at 6 px or more, so fittingFont's shrinking
// never reaches zero.
QFont screenFont(int pixelSize) {
  QFont f;
  f.setFamilies({QStringLiteral("黑体"), QStringLiteral("WenQuanYi Zen Hei"),
                 QStringLiteral("Noto Sans CJK SC")});
  f.setPixelSize(std::max(6, pixelSize));
  f.setBold(true);
  return f;
}

// The largest font up to pixelSize in which the text is no wider than maxWidth.
QFont fittingFont(const QString& text, int pixelSize, double maxWidth) {
  QFont f = screenFont(pixelSize);
  const double w = QFontMetricsF(f).horizontalAdvance(text);
  // Width is taken to scale with pixel size: a 40 px font measuring 1000 px against a 800 px limit
  // becomes floor(40 * 0.8) = 32 px. The w > 0 test keeps empty text from dividing by zero.
  if (w > maxWidth && w > 0) f = screenFont(int(std::floor(pixelSize * maxWidth / w)));
  return f;
}

// One pixel of outline for every 14 px of font, at least one: a 56 px font gets 4.
int outlineWidth(const QFont& f) { return std::max(1, f.pixelSize() / 14); }

// The text's coverage (one byte a pixel), with room for the outline on every side.
QImage textMask(const QString& text, const QFont& font, int margin) {
  const QFontMetricsF fm(font);
  const QSize size(int(std::ceil(fm.horizontalAdvance(text))) + 2 * margin,
                   int(std::ceil(fm.ascent() + fm.descent())) + 2 * margin);
  QImage mask(size.expandedTo(QSize(1, 1)), QImage::Format_Alpha8);
  mask.fill(0);
  if (text.isEmpty()) return mask;
  QPainter p(&mask);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(font);
  p.setPen(Qt::white);
  // The baseline sits at margin + ascent, so the glyph tops start margin pixels down, leaving the
  // outline room above.
  p.drawText(QPointF(margin, margin + fm.ascent()), text);
  return mask;
}

// The mask grown by r pixels every way (a square neighbourhood, in two passes): the outline.
QImage grown(const QImage& mask, int r) {
  // A max filter split into two passes: each pixel first takes the largest value within r along
  // its row, then the largest of those within r along its column, which equals the maximum over
  // the (2r+1)-square. With r = 2, x = 5 reads x 3 to 7; windows are clipped at the edges.
  const int w = mask.width();
  const int h = mask.height();
  QImage across(w, h, QImage::Format_Alpha8);
  std::vector<uchar> line(static_cast<std::size_t>(w));
  for (int y = 0; y < h; ++y) {
    const uchar* in = mask.constScanLine(y);
    uchar* out = across.scanLine(y);
    for (int x = 0; x < w; ++x) {
      uchar m = 0;
      for (int k = std::max(0, x - r), end = std::min(w - 1, x + r); k <= end; ++k)
        m = std::max(m, in[k]);
      out[x] = m;
    }
  }
  QImage result(w, h, QImage::Format_Alpha8);
  for (int y = 0; y < h; ++y) {
    uchar* out = result.scanLine(y);
    // The buffer is reset for each output row and collects the maximum over rows y - r to y + r.
    std::fill(line.begin(), line.end(), uchar(0));
    for (int k = std::max(0, y - r), end = std::min(h - 1, y + r); k <= end; ++k) {
      const uchar* in = across.constScanLine(k);
      for (int x = 0; x < w; ++x) line[std::size_t(x)] = std::max(line[std::size_t(x)], in[x]);
    }
    std::copy(line.begin(), line.end(), out);
  }
  return result;
}

// The text in its colour over its outline's colour, premultiplied.
QImage coloured(const QImage& text, const QImage& outline, const QColor& fill,
                const QColor& edge) {
  QImage image(text.size(), QImage::Format_ARGB32_Premultiplied);
  const int fr = fill.red(), fg = fill.green(), fb = fill.blue();
  const int er = edge.red(), eg = edge.green(), eb = edge.blue();
  for (int y = 0; y < text.height(); ++y) {
    const uchar* t = text.constScanLine(y);
    const uchar* o = outline.constScanLine(y);
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < text.width(); ++x) {
      const int at = t[x];
      // Text alpha 255 hides the outline completely; text 0 over outline 255 gives pure edge; text
      // 128 over outline 255 gives outline 127, so the two still add to 255.
      const int ao = o[x] * (255 - at) / 255;  // the outline shows where the text does not
      if (at + ao == 0) {
        out[x] = 0;
        continue;
      }
      auto mix = [at, ao](int cf, int ce) { return (cf * at + ce * ao) / 255; };
      // mix weights each colour by its alpha over 255, so the channels are already premultiplied
      // as the image format needs: white text at 128 over edge 16 at 127 gives (255*128 + 16*127)
      // / 255 = 135.
      out[x] = qRgba(mix(fr, er), mix(fg, eg), mix(fb, eb), at + ao);
    }
  }
  return image;
}

// The text, filled and outlined, in an image with room for the outline on every side.
QImage outlinedText(const QString& text, const QFont& font, const QColor& fill,
                    const QColor& outline, int margin) {
  const QImage mask = textMask(text, font, margin);
  // The outline grows by outlineWidth, so callers pass a margin of at least that much to keep it
  // inside the image.
  return coloured(mask, grown(mask, outlineWidth(font)), fill, outline);
}

}  // namespace

LyricsOverlay::LyricsOverlay(QWidget* parent) : QWidget(parent) {
  // paintEvent covers every damaged pixel with the cached picture, which is filled black first, so
  // Qt need not clear the widget.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);  // the video window below keeps the mouse
  tick_.setInterval(20);
  connect(&tick_, &QTimer::timeout, this, [this] { advance(); });
}

void LyricsOverlay::setBackground(const QPixmap& picture) {
  background_ = picture;
  // A null scaled_ has a different size from any non-empty widget, which makes rebuildStatic scale
  // the new picture even when the size is unchanged.
  scaled_ = QPixmap();
  staticDirty_ = true;
  update();
}

void LyricsOverlay::setSong(const QString& title, const QString& singer) {
  title_ = title;
  singer_ = singer;
  staticDirty_ = true;
  update();
}

void LyricsOverlay::setLyrics(std::shared_ptr<const Lyrics> lyrics) {
  lyrics_ = std::move(lyrics);
  // Cached images belong to line indices of the old lyrics.
  arts_.clear();
  current_ = -1;
  fill_ = 0;
  // isHidden follows explicit show and hide calls, so the clock is read even while the window
  // itself is off screen.
  if (lyrics_ && !isHidden()) tick_.start();
  else tick_.stop();
  advance();
  update();
}

// show() and hide() go through here, so the timer runs only while the overlay is not hidden.
void LyricsOverlay::setVisible(bool visible) {
  QWidget::setVisible(visible);
  if (visible && lyrics_) {
    tick_.start();
    advance();
  } else {
    tick_.stop();
  }
}

void LyricsOverlay::setClock(std::function<qint64()> positionMs, std::function<qint64()> durationMs) {
  position_ = std::move(positionMs);
  duration_ = std::move(durationMs);
}

void LyricsOverlay::setTickInterval(int ms) { tick_.setInterval(std::max(1, ms)); }

QString LyricsOverlay::currentText() const {
  if (!lyrics_ || current_ < 0) return {};
  return lyrics_->lines[std::size_t(current_)].text;
}

QString LyricsOverlay::nextText() const {
  if (!lyrics_) return {};
  const std::size_t next = std::size_t(current_ + 1);
  return next < lyrics_->lines.size() ? lyrics_->lines[next].text : QString();
}

QRect LyricsOverlay::rowRect(int row) const { return row == 0 || row == 1 ? rows_[row] : QRect(); }

QRect LyricsOverlay::currentLineRect() const {
  // Rows and cached images are stale until laid out for the current size.
  if (laidOut_ != size()) return {};
  if (current_ < 0) return {};
  const auto it = arts_.find(current_);
  // The current line's image is not built yet; its whole row still covers wherever it will be
  // drawn.
  if (it == arts_.end()) return rows_[rowOf(current_)];
  return QRect(it->second.origin, it->second.unsung.size());
}

void LyricsOverlay::ensureLayout() {
  // A size change also clears the cached images, since their fonts and positions depend on the
  // size.
  if (laidOut_ == size()) return;
  laidOut_ = size();
  staticDirty_ = true;
  const int w = width();
  const int h = height();
  // Lyrics are 7.2% of the height, at least 9 px: 1080 px high gives 77 px.
  lyricPixels_ = std::max(9, int(h * 0.072));
  const QFont f = screenFont(lyricPixels_);
  const QFontMetricsF fm(f);
  const int margin = outlineWidth(f) + 1;
  const int rowHeight = int(std::ceil(fm.ascent() + fm.descent())) + 2 * margin;
  // Row 0 starts at 60% of the height, row 1 after a gap of 3%: with h = 1080, row 0 at y = 648
  // and, for a 100 px row, row 1 at 748 + 32 = 780. Fitted fonts only shrink, so every line image
  // fits its row.
  rows_[0] = QRect(0, int(h * 0.60), w, rowHeight);
  rows_[1] = QRect(0, rows_[0].bottom() + 1 + int(h * 0.03), w, rowHeight);
  arts_.clear();
}

void LyricsOverlay::rebuildStatic() {
  const QSize size = this->size();
  // Cleared before the empty check, so an empty widget does not rebuild on every paint.
  staticDirty_ = false;
  if (size.isEmpty()) return;
  if (!background_.isNull() && scaled_.size() != size) {
    // Scaled to cover, cropped evenly on the sides that are too long.
    const QPixmap scaled =
        background_.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // A 1600x900 picture for 1000x800 is scaled by max(1000/1600, 800/900) to about 1422x800, then
    // 211 px are cut from the left.
    scaled_ = scaled.copy((scaled.width() - size.width()) / 2,
                          (scaled.height() - size.height()) / 2, size.width(), size.height());
  }
  static_ = QPixmap(size);
  static_.fill(Qt::black);
  QPainter p(&static_);
  if (!background_.isNull()) p.drawPixmap(0, 0, scaled_);
  const int w = size.width();
  const int h = size.height();
  auto centred = [&](const QString& text, int pixels, const QColor& colour, double centreY) {
    if (text.isEmpty()) return QRect();
    const QFont f = fittingFont(text, pixels, w * 0.92);
    const int margin = outlineWidth(f) + 1;
    const QImage image = outlinedText(text, f, colour, kOutline, margin);
    const QPoint at((w - image.width()) / 2, int(h * centreY) - image.height() / 2);
    p.drawImage(at, image);
    return QRect(at, image.size());
  };
  // Title 9.5% of the height centred at 19%; singer 6% centred at 30%.
  titleRect_ = centred(title_, std::max(10, int(h * 0.095)), kTitle, 0.19);
  singerRect_ = centred(singer_, std::max(8, int(h * 0.06)), kUnsung, 0.30);
}

// Needs lyrics, a line in range and a done layout. Old entries are dropped only on a miss, before
// the new one is added.
const LyricsOverlay::LineArt& LyricsOverlay::art(int line) {
  auto it = arts_.find(line);
  if (it != arts_.end()) return it->second;
  // Only the lines near the current one are kept.
  for (auto k = arts_.begin(); k != arts_.end();)
    k = (k->first < current_ - 1 || k->first > current_ + 2) ? arts_.erase(k) : std::next(k);
  const Line& l = lyrics_->lines[std::size_t(line)];
  const QFont f = fittingFont(l.text, lyricPixels_, width() * 0.90);
  LineArt a;
  a.margin = outlineWidth(f) + 1;
  const QImage mask = textMask(l.text, f, a.margin);
  const QImage edge = grown(mask, outlineWidth(f));
  a.unsung = QPixmap::fromImage(coloured(mask, edge, kUnsung, kOutline));
  a.sung = QPixmap::fromImage(coloured(mask, edge, kSung, kSungOutline));
  const QFontMetricsF fm(f);
  if (l.words.empty()) {
    // wordEdge holds each word's start plus the text's end, one more entry than there are words
    // (two for a line without word times). Measuring whole prefixes keeps the edges where the
    // drawn text places them.
    a.wordEdge = {0.0, fm.horizontalAdvance(l.text)};
  } else {
    QString prefix;
    for (const Word& word : l.words) {
      a.wordEdge.push_back(fm.horizontalAdvance(prefix));
      prefix += word.text;
    }
    a.wordEdge.push_back(fm.horizontalAdvance(prefix));
  }
  const QRect row = rows_[rowOf(line)];
  const int side = int(width() * 0.05);
  // Row 0 lines start 5% from the left, row 1 lines end 5% from the right; max(0, x) keeps a wide
  // line from starting off screen.
  const int x = rowOf(line) == 0 ? side : width() - side - a.unsung.width();
  a.origin = QPoint(std::max(0, x), row.top() + (row.height() - a.unsung.height()) / 2);
  return arts_.emplace(line, std::move(a)).first->second;
}

// Returns sung pixels of text width, outline margin not counted. Without word times the line fills
// evenly: start 10000, end 14000, position 12000 fills half the text width.
int LyricsOverlay::computeFill(int line, qint64 position) {
  const Line& l = lyrics_->lines[std::size_t(line)];
  const LineArt& a = art(line);
  const qint64 end = lyrics_->lineEndMs(line, duration_ ? duration_() : -1);
  auto fraction = [position](qint64 from, qint64 to) {
    // A zero or negative span fills all at once when reached.
    if (to <= from) return position >= from ? 1.0 : 0.0;
    return std::clamp(double(position - from) / double(to - from), 0.0, 1.0);
  };
  if (l.words.empty()) return int(std::lround(fraction(l.startMs, end) * a.wordEdge.back()));
  // The last word that has begun fills from its start to the next word's (or the line's end).
  std::size_t k = 0;
  while (k + 1 < l.words.size() && l.words[k + 1].startMs <= position) ++k;
  // With words at 1000, 1500 and 2200 and position 1800, k is 1 and x lies 300/700 of the way from
  // edge 1 to edge 2. Here the line has begun but its first word has not.
  if (l.words[k].startMs > position) return 0;
  const qint64 wordEnd = k + 1 < l.words.size() ? l.words[k + 1].startMs : end;
  const double x = a.wordEdge[k] + fraction(l.words[k].startMs, wordEnd) *
                                       (a.wordEdge[k + 1] - a.wordEdge[k]);
  return int(std::lround(x));
}

void LyricsOverlay::advance() {
  if (!lyrics_ || !position_ || lyrics_->lines.empty()) return;
  ensureLayout();
  // Rows are empty when the widget has no width.
  if (rows_[0].isEmpty()) return;
  const qint64 position = position_();
  const int line = lyrics_->lineAt(position);
  if (line != current_) {
    current_ = line;
    fill_ = line >= 0 ? computeFill(line, position) : 0;
    // A new current line changes both rows: the old line leaves, the next line appears. This tick
    // does not build ahead.
    update(rows_[0]);
    update(rows_[1]);
    return;
  }
  const int fill = line >= 0 ? computeFill(line, position) : 0;
  if (fill != fill_) {
    fill_ = fill;
    update(currentLineRect());
  }
  // The line after next is drawn ahead, so that the tick where a line takes over only copies.
  const int ahead = current_ + 2;
  if (ahead < int(lyrics_->lines.size()) && !arts_.count(ahead)) art(ahead);
}

// Rows alternate by parity, so current and current + 1 never share a row and each row shows at
// most one line.
int LyricsOverlay::lineShownOn(int row) const {
  // The current line keeps its row; the other row shows the line after it (before the first
  // line: the first line, on its own row).
  if (!lyrics_) return -1;
  const int n = int(lyrics_->lines.size());
  const int current = current_;
  const int candidates[2] = {current, current + 1};
  for (int line : candidates)
    if (line >= 0 && line < n && rowOf(line) == row) return line;
  return -1;
}

void LyricsOverlay::paintEvent(QPaintEvent* e) {
  ensureLayout();
  if (staticDirty_ || static_.size() != size()) rebuildStatic();
  QPainter p(this);
  // Restores the background under every damaged rect before text is drawn over it.
  for (const QRect& r : e->region()) p.drawPixmap(r, static_, r);
  if (!lyrics_) return;
  for (int row = 0; row < 2; ++row) {
    // A fill change damages only the current line, so the other row is skipped.
    if (!e->region().intersects(rows_[row])) continue;
    const int line = lineShownOn(row);
    if (line < 0) continue;
    const LineArt& a = art(line);
    if (line != current_) {
      p.drawPixmap(a.origin, a.unsung);
      continue;
    }
    // The text starts margin pixels into the image: margin 6 and fill 120 split at 126. At zero
    // fill nothing is sung, not even the left outline; at the text's end the whole image is sung,
    // including the right outline.
    int split = std::clamp(a.margin + fill_, 0, a.unsung.width());
    if (fill_ <= 0) split = 0;
    if (fill_ >= int(a.wordEdge.back())) split = a.unsung.width();
    const int h = a.unsung.height();
    if (split > 0) p.drawPixmap(QRect(a.origin, QSize(split, h)), a.sung, QRect(0, 0, split, h));
    if (split < a.unsung.width())
      p.drawPixmap(QRect(a.origin + QPoint(split, 0), QSize(a.unsung.width() - split, h)), a.unsung,
                   QRect(split, 0, a.unsung.width() - split, h));
  }
}

}  // namespace ktv::lyrics
