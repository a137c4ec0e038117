// What one lyrics frame costs the GUI thread at 1920x1080: the overlay's tick (reading the clock
// and marking what changed) and the repaint it causes, processed as the event loop would, while
// a song with word times plays. Reported apart: the frames where a line takes over (the new
// line's images are drawn then) and a repaint of the whole screen.
// Goal: a frame during a line costs at most 2 ms (median and 95th percentile).
// Also reported: reading a lyrics file of the largest size taken (1 MB), once at a song's start.
#include <QApplication>
#include <QElapsedTimer>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/support/bench_support.h"
#include "common/lyrics/lrc.h"
#include "common/lyrics/lyrics_overlay.h"

namespace {

QByteArray songLyrics() {
  // 40 lines of ten characters, four seconds each, a word time per character.
  const QString words = QStringLiteral("曾经年少爱追梦一心只想往前飞行遍千山和万水一路走来不能回");
  QByteArray out = "[ti:忘情水]\n[ar:刘德华]\n";
  for (int line = 0; line < 40; ++line) {
    const int start = 1000 + line * 4000;
    auto stamp = [](int ms) {
      return QStringLiteral("%1:%2.%3")
          .arg(ms / 60000, 2, 10, QLatin1Char('0'))
          .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
          .arg(ms / 10 % 100, 2, 10, QLatin1Char('0'));
    };
    QString text = QLatin1Char('[') + stamp(start) + QLatin1Char(']');
    for (int k = 0; k < 10; ++k)
      text += QLatin1Char('<') + stamp(start + k * 350) + QLatin1Char('>') +
              words[(line * 3 + k) % words.size()];
    out += text.toUtf8() + '\n';
  }
  return out;
}

QPixmap picture() {
  QPixmap pm(1024, 768);
  QPainter p(&pm);
  QLinearGradient g(0, 0, 1024, 768);
  g.setColorAt(0, QColor(0x20, 0x30, 0x80));
  g.setColorAt(1, QColor(0x90, 0x20, 0x60));
  p.fillRect(pm.rect(), g);
  return pm;
}

// The overlay, counting its paints (a frame is only measured whole when it painted).
class CountedOverlay : public ktv::lyrics::LyricsOverlay {
 public:
  int paints = 0;
  double lastPaintMs = 0;

 protected:
  void paintEvent(QPaintEvent* e) override {
    ++paints;
    QElapsedTimer t;
    t.start();
    LyricsOverlay::paintEvent(e);
    lastPaintMs = double(t.nsecsElapsed()) / 1e6;
  }
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  ktv::bench::offscreen_environment();
  QApplication app(argc, argv);

  const ktv::lyrics::ParseResult read = ktv::lyrics::parse(songLyrics());
  if (!read.ok()) {
    std::fprintf(stderr, "bench_lyrics_frame: %s\n", qPrintable(read.fault));
    return 1;
  }
  qint64 now = 0;
  CountedOverlay overlay;
  overlay.setTickInterval(1000000);  // the benchmark ticks by hand
  overlay.setClock([&now] { return now; }, [] { return qint64(170000); });
  overlay.resize(1920, 1080);
  overlay.setBackground(picture());
  overlay.setSong(QStringLiteral("忘情水"), QStringLiteral("刘德华"));
  overlay.setLyrics(std::make_shared<const ktv::lyrics::Lyrics>(read.lyrics));
  overlay.show();
  app.processEvents();

  // A frame every 20 ms through the whole song, as the overlay's timer ticks.
  std::vector<double> during;
  std::vector<double> takeOver;
  std::vector<double> takeOverPaint;  // of which in paintEvent
  QElapsedTimer t;
  int painted = 0;
  for (now = 0; now < 165000; now += 20) {
    const int before = overlay.currentLine();
    const int paintsBefore = overlay.paints;
    t.start();
    overlay.advance();
    app.processEvents();
    const double ms = double(t.nsecsElapsed()) / 1e6;
    if (overlay.paints != paintsBefore) ++painted;
    (overlay.currentLine() != before ? takeOver : during).push_back(ms);
    if (overlay.currentLine() != before && overlay.paints != paintsBefore)
      takeOverPaint.push_back(overlay.lastPaintMs);
  }
  std::vector<double> whole;
  for (int i = 0; i < 30; ++i) {
    t.start();
    overlay.repaint();
    whole.push_back(double(t.nsecsElapsed()) / 1e6);
  }

  // The largest lyrics file taken, read as at a song's start.
  QByteArray big;
  for (int line = 0; big.size() < ktv::lyrics::kMaxFileBytes - 200; ++line)
    big += QStringLiteral("[%1:%2.%3]<00:00.10>曾经<00:00.20>年少爱追梦 一心只想往前飞\n")
               .arg(line / 6000 % 100, 2, 10, QLatin1Char('0'))
               .arg(line / 100 % 60, 2, 10, QLatin1Char('0'))
               .arg(line % 100, 2, 10, QLatin1Char('0'))
               .toUtf8();
  std::vector<double> reads;
  std::size_t lines = 0;
  for (int i = 0; i < 5; ++i) {
    t.start();
    lines = ktv::lyrics::parse(big).lyrics.lines.size();
    reads.push_back(double(t.nsecsElapsed()) / 1e6);
  }

  const double median = ktv::bench::median(during);
  const double p95 = percentile(during, 0.95);
  std::printf("lyrics frame at 1920x1080 (goal: <= 2.00 ms of the GUI thread)\n");
  std::printf("  during a line:     median %.3f ms, 95th percentile %.3f ms, max %.3f ms (%zu frames)  %s\n",
              median, p95, percentile(during, 1.0), during.size(),
              ktv::bench::verdict(std::max(median, p95), 2.0));
  const auto over = std::count_if(during.begin(), during.end(), [](double ms) { return ms > 2.0; });
  std::printf("  frames over 2 ms:  %td (once a line the tick draws the line after next; the rest: a busy machine)\n",
              over);
  std::printf("  a line takes over: median %.3f ms (painting %.3f ms), max %.3f ms (%zu frames)\n",
              ktv::bench::median(takeOver), ktv::bench::median(takeOverPaint),
              percentile(takeOver, 1.0), takeOver.size());
  std::printf("  whole screen:      median %.3f ms\n", ktv::bench::median(whole));
  std::printf("  frames that painted: %d of %zu\n", painted, during.size() + takeOver.size());
  std::printf("reading a 1 MB lyrics file (%zu lines): median %.1f ms\n", lines,
              ktv::bench::median(reads));
  return std::max(median, p95) <= 2.0 ? 0 : 1;
}
