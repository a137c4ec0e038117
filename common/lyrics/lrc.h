// Lyrics files in the LRC format, found beside a media file (same name, ending ".lrc" in any
// letter case) and read into timed lines.
//
// What is read: lines "[mm:ss.xx]text" (".x", ".xx", ".xxx" or no fraction; ':' also separates the
// fraction), several time tags before one text, the tags [ti:], [ar:], [al:], [by:] and
// [offset:±ms] (a positive offset shows the words earlier), any other "[name:value]" tag
// (ignored), and word times "<mm:ss.xx>" inside the text (enhanced LRC). A line without a time
// tag is not shown. The bytes are UTF-8 (a BOM is allowed) when they are valid UTF-8, GBK
// otherwise.
//
// A file is refused whole, with one fault naming what is wrong, when it is empty, holds no time
// tag, has a tag that is broken (an unclosed bracket, a time that is not a time, an offset that
// is not a number), is larger than kMaxFileBytes, or cannot be read.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace ktv::lyrics {

inline constexpr qint64 kMaxFileBytes = 1024 * 1024;

struct Word {
  qint64 startMs = 0;
  QString text;  // empty for a time that only ends the word before it
};

struct Line {
  qint64 startMs = 0;
  QString text;
  std::vector<Word> words;  // empty when the line has no word times
};

struct Lyrics {
  QString title;   // [ti:]
  QString artist;  // [ar:]
  QString album;   // [al:]
  qint64 offsetMs = 0;  // [offset:], already applied to every time below
  bool gbk = false;     // the bytes were read as GBK
  std::vector<Line> lines;  // in time order (lines with equal times keep file order)

  // The line sung at a position: the last line that has started, -1 before the first.
  int lineAt(qint64 positionMs) const;
  // When line i stops being current: the next line's start; the song's end (durationMs, when
  // known and later) for the last line, else five seconds after its start.
  qint64 lineEndMs(int i, qint64 durationMs) const;
};

struct ParseResult {
  Lyrics lyrics;
  QString fault;  // empty when the file can be used
  bool ok() const { return fault.isEmpty(); }
};

// Reads lyrics from a file's bytes.
ParseResult parse(const QByteArray& bytes);

// Reads a lyrics file (never blocks on a special file; refuses more than kMaxFileBytes).
ParseResult loadFile(const QString& path);

// The lyrics file of a media file: its name with the ending replaced by ".lrc" in any letter
// case, in the same folder; "" when there is none.
QString lyricsFileFor(const QString& mediaPath);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(const char* data, qsizetype size);

}  // namespace ktv::lyrics
