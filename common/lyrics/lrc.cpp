/*
 * Reads LRC lyrics. loadFile reads a regular file of bounded size. parse decodes it as UTF-8,
 * falling back to GBK, and walks it line by line, collecting header tags and making one timed line
 * per time stamp, with word times taken from <mm:ss.xx> marks. The lines are stable-sorted by
 * start and shifted by the offset tag; lineAt and lineEndMs answer playback queries on that sorted
 * list. lyricsFileFor finds the .lrc file beside a media file.
 */
#include "common/lyrics/lrc.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "common/text/text.h"

namespace ktv::lyrics {

namespace {

bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// "mm:ss", "mm:ss.x", "mm:ss.xx", "mm:ss.xxx" (':' may stand for '.'): milliseconds, or nullopt.
std::optional<qint64> parseTime(QStringView s) {
  qsizetype i = 0;
  qint64 minutes = 0;
  int digits = 0;
  // At most five minute digits, which keeps the sum far from overflow.
  while (i < s.size() && isDigit(s[i]) && digits < 5) {
    minutes = minutes * 10 + s[i].digitValue();
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= s.size() || s[i] != QLatin1Char(':')) return std::nullopt;
  ++i;
  int seconds = 0;
  digits = 0;
  while (i < s.size() && isDigit(s[i]) && digits < 2) {
    seconds = seconds * 10 + s[i].digitValue();
    ++i;
    ++digits;
  }
  // "3:7" is 3 min 7 s; more than 59 seconds is rejected.
  if (digits == 0 || seconds > 59) return std::nullopt;
  qint64 ms = 0;
  if (i < s.size()) {
    if (s[i] != QLatin1Char('.') && s[i] != QLatin1Char(':')) return std::nullopt;
    ++i;
    digits = 0;
    int fraction = 0;
    while (i < s.size() && isDigit(s[i]) && digits < 3) {
      fraction = fraction * 10 + s[i].digitValue();
      ++i;
      ++digits;
    }
    // Text after the fraction makes the whole stamp invalid.
    if (digits == 0 || i != s.size()) return std::nullopt;
    // The fraction scales with its digit count: ".5" is 500 ms, ".05" 50, ".005" 5, so "01:02.34"
    // gives 62340.
    ms = digits == 1 ? fraction * 100 : digits == 2 ? fraction * 10 : fraction;
  }
  return (minutes * 60 + seconds) * 1000 + ms;
}

// A bracket's content that claims to be a time: it starts with a digit and has a ':'.
bool looksLikeTime(QStringView s) {
  return !s.isEmpty() && isDigit(s[0]) && s.contains(QLatin1Char(':'));
}

// "name:value" with a name of letters: the tag's name (lower case), or "" when it is not one.
QString tagName(QStringView s) {
  const qsizetype colon = s.indexOf(QLatin1Char(':'));
  // A colon at index 0 means an empty name.
  if (colon <= 0) return {};
  for (qsizetype i = 0; i < colon; ++i) {
    const QChar c = s[i];
    if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
          (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))))
      return {};
  }
  return s.left(colon).toString().toLower();
}

std::optional<qint64> parseOffset(QStringView s) {
  const QString t = s.trimmed().toString();
  if (t.isEmpty()) return std::nullopt;
  qsizetype i = 0;
  if (t[0] == QLatin1Char('+') || t[0] == QLatin1Char('-')) i = 1;
  // At most nine digits after the sign, well inside qint64.
  if (i == t.size() || t.size() - i > 9) return std::nullopt;
  for (qsizetype k = i; k < t.size(); ++k)
    if (!isDigit(t[k])) return std::nullopt;
  bool ok = false;
  const qint64 v = t.toLongLong(&ok);
  return ok ? std::optional<qint64>(v) : std::nullopt;
}

// Splits a line's text at its word times. Text before the first word time is a word of its own
// that starts with the line.
std::vector<Word> splitWords(QStringView text, qint64 lineStart, QString& plain) {
  std::vector<Word> words;
  QString current;
  qint64 currentStart = lineStart;
  bool sawTime = false;
  qsizetype i = 0;
  while (i < text.size()) {
    if (text[i] == QLatin1Char('<')) {
      const qsizetype close = text.indexOf(QLatin1Char('>'), i + 1);
      if (close > i) {
        if (const auto t = parseTime(text.mid(i + 1, close - i - 1))) {
          // Text before the first mark becomes a word only if not empty; later marks always close
          // the previous word, even when it is empty.
          if (sawTime || !current.isEmpty()) words.push_back({currentStart, current});
          current.clear();
          currentStart = *t;
          sawTime = true;
          i = close + 1;
          continue;
        }
      }
    }
    current.append(text[i]);
    ++i;
  }
  // A line without word marks gives no words, only its text.
  if (!sawTime) {
    plain = current;
    return {};
  }
  // The last word runs to the end of the text; then leading blanks are cut from the first words
  // until one keeps text, and trailing blanks likewise from the last.
  words.push_back({currentStart, current});
  // Blanks before the first letter and after the last are not sung.
  for (Word& w : words) {
    qsizetype k = 0;
    while (k < w.text.size() && w.text[k].isSpace()) ++k;
    w.text.remove(0, k);
    if (!w.text.isEmpty()) break;
  }
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    qsizetype k = it->text.size();
    while (k > 0 && it->text[k - 1].isSpace()) --k;
    it->text.truncate(k);
    if (!it->text.isEmpty()) break;
  }
  // The plain text is the words joined after trimming.
  plain.clear();
  for (const Word& w : words) plain += w.text;
  return words;
}

QString decode(const QByteArray& bytes, bool& gbk) {
  QByteArray b = bytes;
  gbk = false;
  // With a UTF-8 byte-order mark the rest is taken as UTF-8 without validation.
  if (b.startsWith("\xEF\xBB\xBF")) return QString::fromUtf8(b.constData() + 3, b.size() - 3);
  if (isValidUtf8(b.constData(), b.size())) return QString::fromUtf8(b);
  gbk = true;
  return QString::fromStdString(text::fromGbk(std::string(b.constData(), std::size_t(b.size()))));
}

QString brokenTag(int lineNumber, QStringView tag) {
  QString shown = tag.left(40).toString();
  if (tag.size() > 40) shown += QStringLiteral("…");
  return QStringLiteral("line %1: broken tag \"%2\"").arg(lineNumber).arg(shown);
}

}  // namespace

bool isValidUtf8(const char* data, qsizetype size) {
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  qsizetype i = 0;
  while (i < size) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n = 0;
    unsigned int cp = 0;
    // Lead bytes 0xC2–0xDF start 2-byte forms, 0xE0–0xEF 3-byte and 0xF0–0xF4 4-byte; 0x80–0xC1
    // and bytes above 0xF4 never lead.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Enough bytes must remain for all continuation bytes.
    if (size - i - 1 < n) return false;
    for (int k = 1; k <= n; ++k) {
      const unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong 3- and 4-byte forms, code points above U+10FFFF and surrogates: E0 80 80
    // decodes to 0 and fails.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

int Lyrics::lineAt(qint64 positionMs) const {
  // The last line whose start is not after the position.
  auto it = std::upper_bound(lines.begin(), lines.end(), positionMs,
                             [](qint64 p, const Line& l) { return p < l.startMs; });
  // -1 when the position is before the first line; with starts 0, 5000 and 9000, position 6000
  // gives index 1.
  return int(it - lines.begin()) - 1;
}

// Equal starts are skipped, so a line ends at the next later start; the last line ends at the
// duration, or 5 s after its start when the duration is not later.
qint64 Lyrics::lineEndMs(int i, qint64 durationMs) const {
  if (i < 0 || i >= int(lines.size())) return 0;
  const qint64 start = lines[std::size_t(i)].startMs;
  for (std::size_t k = std::size_t(i) + 1; k < lines.size(); ++k)
    if (lines[k].startMs > start) return lines[k].startMs;
  if (durationMs > start) return durationMs;
  return start + 5000;
}

ParseResult parse(const QByteArray& bytes) {
  ParseResult result;
  Lyrics& out = result.lyrics;
  const QString text = decode(bytes, out.gbk);
  if (text.trimmed().isEmpty()) {
    result.fault = QStringLiteral("the file is empty");
    return result;
  }

  struct Timed {
    qint64 start;
    QString text;
    std::vector<Word> words;
    int order;
  };
  std::vector<Timed> timed;
  std::optional<qint64> offset;
  int lineNumber = 0;
  int order = 0;
  qsizetype pos = 0;
  // <= so a final line without a line ending is still read; an empty final piece adds nothing,
  // since it has no stamps.
  while (pos <= text.size()) {
    // One line, whatever its end: LF, CR LF or CR.
    qsizetype end = pos;
    while (end < text.size() && text[end] != QLatin1Char('\n') && text[end] != QLatin1Char('\r'))
      ++end;
    const QStringView line = QStringView(text).mid(pos, end - pos);
    ++lineNumber;
    // CR LF counts as one line ending.
    if (end < text.size() && text[end] == QLatin1Char('\r') && end + 1 < text.size() &&
        text[end + 1] == QLatin1Char('\n'))
      ++end;
    pos = end + 1;

    std::vector<qint64> stamps;
    qsizetype i = 0;
    while (i < line.size() && line[i].isSpace()) ++i;
    // Brackets are read only at the start of a line; several stamps may share one text.
    while (i < line.size() && line[i] == QLatin1Char('[')) {
      const qsizetype close = line.indexOf(QLatin1Char(']'), i + 1);
      if (close < 0) {
        result.fault = brokenTag(lineNumber, line.mid(i));
        return result;
      }
      const QStringView content = line.mid(i + 1, close - i - 1);
      if (const auto t = parseTime(content)) {
        stamps.push_back(*t);
      } else if (looksLikeTime(content)) {
        result.fault = brokenTag(lineNumber, line.mid(i, close - i + 1));
        return result;
      } else if (const QString name = tagName(content); !name.isEmpty() && stamps.empty()) {
        const QStringView value = content.mid(name.size() + 1);
        if (name == QLatin1String("ti")) out.title = value.trimmed().toString();
        else if (name == QLatin1String("ar")) out.artist = value.trimmed().toString();
        else if (name == QLatin1String("al")) out.album = value.trimmed().toString();
        else if (name == QLatin1String("offset")) {
          // A later offset tag replaces an earlier one.
          offset = parseOffset(value);
          if (!offset) {
            result.fault = brokenTag(lineNumber, line.mid(i, close - i + 1));
            return result;
          }
        }
        // [by:] and tags of other programs say nothing the screen shows.
      } else {
        break;  // "[Chorus]" and the like: the text begins here
      }
      i = close + 1;
    }
    if (stamps.empty()) continue;  // an untimed line is not shown
    QString plain;
    const QStringView rest = line.mid(i);
    std::vector<Word> words = splitWords(rest, stamps.front(), plain);
    plain = plain.trimmed();
    for (qint64 stamp : stamps) {
      // A line sung again at another time: its word times move with it.
      std::vector<Word> shifted = words;
      // With stamps [00:10] and [01:10], a word at 00:12 starts at 01:12 in the second copy.
      for (Word& w : shifted) w.startMs += stamp - stamps.front();
      timed.push_back({stamp, plain, std::move(shifted), order++});
    }
  }
  if (timed.empty()) {
    result.fault = QStringLiteral("no time tags");
    return result;
  }
  // Stable, so lines with equal starts keep their file order.
  std::stable_sort(timed.begin(), timed.end(),
                   [](const Timed& a, const Timed& b) { return a.start < b.start; });
  out.offsetMs = offset.value_or(0);
  out.lines.reserve(timed.size());
  // A positive offset moves lines earlier: with offset 500, a stamp at 10000 becomes 9500; no
  // start drops below zero.
  auto shift = [&out](qint64 t) { return std::max<qint64>(0, t - out.offsetMs); };
  for (Timed& t : timed) {
    Line l;
    l.startMs = shift(t.start);
    l.text = std::move(t.text);
    l.words = std::move(t.words);
    // A word never starts before its line.
    for (Word& w : l.words) w.startMs = std::max(l.startMs, shift(w.startMs));
    out.lines.push_back(std::move(l));
  }
  return result;
}

ParseResult loadFile(const QString& path) {
  ParseResult result;
  const QByteArray local = QFile::encodeName(path);
  // Non-blocking: a pipe or device under a lyrics name must not hold the screen up.
  const int fd = ::open(local.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    result.fault = QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    result.fault = QStringLiteral("cannot be read: not a regular file");
    return result;
  }
  // Checked before reading; the buffer holds one byte past the limit so that a file grown since
  // fstat is caught.
  if (st.st_size > kMaxFileBytes) {
    ::close(fd);
    result.fault = QStringLiteral("larger than 1 MB (%1 bytes)").arg(qint64(st.st_size));
    return result;
  }
  QByteArray bytes;
  bytes.resize(qsizetype(kMaxFileBytes) + 1);
  qsizetype got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, std::size_t(bytes.size() - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      result.fault = QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(err)));
      return result;
    }
    if (n == 0) break;
    got += n;
  }
  ::close(fd);
  if (got > kMaxFileBytes) {  // it grew since it was measured
    result.fault = QStringLiteral("larger than 1 MB");
    return result;
  }
  bytes.truncate(got);
  return parse(bytes);
}

QString lyricsFileFor(const QString& mediaPath) {
  const QFileInfo media(mediaPath);
  const QString name = media.fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // A name that starts with a dot, or has none, keeps its whole name as the base.
  const QString base = dot > 0 ? name.left(dot) : name;
  const QString folder = media.path() + QLatin1Char('/');
  // Every letter case of ".lrc", the usual ones first.
  static const char* const kEndings[] = {".lrc", ".LRC", ".Lrc", ".lRc", ".lrC",
                                         ".LRc", ".LrC", ".lRC"};
  for (const char* ending : kEndings) {
    const QString candidate = folder + base + QLatin1String(ending);
    // The first spelling that exists is the one returned.
    if (QFileInfo::exists(candidate)) return candidate;
  }
  return {};
}

}  // namespace ktv::lyrics
