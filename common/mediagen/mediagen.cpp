/*
 * Builds test media by running ffmpeg over lavfi generators: a coloured video source, a stereo
 * sine/square source or one sine per stream, an optional drawtext title, then an encoder and muxer
 * chosen by kind. Each call works in its own QTemporaryDir, which is also ffmpeg's working folder,
 * so the title file is found by its bare name. Video CD tracks are first encoded there as a
 * program stream of 2324-byte packets, then wrapped by hand into RIFF CDXA sectors. makeBroken
 * reuses makeClip for a truncated file, and makePicture reuses the title filter to write a single
 * JPEG frame.
 */
#include "common/mediagen/mediagen.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace ktv::mediagen {

namespace {

// Titles are drawn only when this font file exists, as checked in ffmpegHasDrawtext.
const char* const kFontFile = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// ffmpeg runs in a scratch folder: paths given to it are made absolute first.
QString absolute(const std::string& path) {
  return QFileInfo(QString::fromStdString(path)).absoluteFilePath();
}

// Up to ten significant digits with no trailing zeros, so 440.0 becomes "440" and 0.25 becomes
// "0.25" in filter text.
QString number(double v) { return QString::number(v, 'g', 10); }

// Runs ffmpeg with an argument list (no shell); throws with its message on failure.
void runFfmpeg(const QStringList& arguments, const QString& workingDirectory = {}) {
  QProcess process;
  if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
  process.setProcessChannelMode(QProcess::MergedChannels);
  // Prepended to every call: -y overwrites the target, and -nostdin together with the closed write
  // channel keeps ffmpeg from waiting on input. Only errors are logged, so the merged output read
  // on failure is the message.
  QStringList all{"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  all << arguments;
  process.start(QStringLiteral("ffmpeg"), all);
  // Allows 30 s to start and 300 s to finish; a run that times out is killed and then reported by
  // throwing.
  if (!process.waitForStarted(30000))
    throw std::runtime_error("ffmpeg could not be started: " + process.errorString().toStdString());
  process.closeWriteChannel();
  if (!process.waitForFinished(300000)) {
    process.kill();
    process.waitForFinished(5000);
    throw std::runtime_error("ffmpeg did not finish");
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    throw std::runtime_error("ffmpeg failed (" + std::to_string(process.exitCode()) +
                             "): " + process.readAll().toStdString());
  }
}

// Probes once per process, and the result is cached for later calls. If ffmpeg cannot start or
// finish in time, the result stays false and titles are skipped without error.
bool ffmpegHasDrawtext() {
  static std::once_flag once;
  static bool has = false;
  std::call_once(once, [] {
    QProcess process;
    process.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-nostdin", "-filters"});
    if (process.waitForStarted(30000) && process.waitForFinished(60000))
      has = process.readAllStandardOutput().contains(" drawtext ") && QFile::exists(kFontFile);
  });
  return has;
}

// Sine on the left, square wave on the right.
QString audioSource(const ClipOptions& o) {
  // Decibels to amplitude: -6 dB gives 10^(-0.3), about 0.501, so the sine peaks near 0.25 and the
  // square near 0.2.
  const double gain = o.silent ? 0.0 : std::pow(10.0, o.levelDb / 20.0);
  // Arguments fill %1 to %5 in order; sgn(sin(...)) turns the right channel into a square wave of
  // ±1 scaled by %5.
  return QStringLiteral("aevalsrc=exprs=%4*sin(2*PI*%1*t)|%5*sgn(sin(2*PI*%2*t)):s=44100:d=%3:c=stereo")
      .arg(number(o.leftHz), number(o.rightHz), number(o.seconds), number(0.5 * gain),
           number(0.4 * gain));
}

// One stream: the same sine on both channels.
QString streamSource(double hz, double seconds) {
  // %1 appears on both channels, so the two channels are identical.
  return QStringLiteral("aevalsrc=exprs=0.5*sin(2*PI*%1*t)|0.5*sin(2*PI*%1*t):s=44100:d=%2:c=stereo")
      .arg(number(hz), number(seconds));
}

QString videoSource(const ClipOptions& o) {
  return QStringLiteral("color=c=0x2050C0:s=%1x%2:r=%3:d=%4")
      .arg(o.width)
      .arg(o.height)
      .arg(o.fps)
      .arg(number(o.seconds));
}

// The title is read from a file that ffmpeg finds in its working folder (the scratch folder), so
// that neither the title nor a folder name needs escaping in the filter text.
QStringList titleFilter(const std::string& title, const QTemporaryDir& scratch, int height) {
  if (title.empty() || !ffmpegHasDrawtext()) return {};
  const QString textFile = QStringLiteral("title.txt");
  QFile f(scratch.filePath(textFile));
  if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the title file");
  f.write(title.data(), qint64(title.size()));
  f.close();
  // The font size is a ninth of the height but never under 12: a height of 288 gives 32, and 90
  // gives 12.
  const int size = std::max(12, height / 9);
  return {QStringLiteral("-vf"),
          QStringLiteral("drawtext=fontfile=%1:textfile=%2:fontsize=%3:fontcolor=white:"
                         "x=(w-text_w)/2:y=(h-text_h)/2:expansion=none")
              .arg(QString::fromUtf8(kFontFile), textFile)
              .arg(size)};
}

void putLe32(unsigned char* p, std::uint32_t v) {
  // Little-endian: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Wraps a program stream made of 2324-byte packs into Mode 2 Form 2 sectors inside RIFF "CDXA".
void wrapCdxa(const QString& programStream, const std::string& path) {
  QFile in(programStream);
  if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the program stream");
  const QByteArray ps = in.readAll();
  constexpr int kPayload = 2324, kSector = 2352;
  // Rounds up, so 5000 bytes need 3 sectors, the last carrying 352 bytes; an empty stream gives 0
  // sectors and only the header.
  const std::size_t sectors = (std::size_t(ps.size()) + kPayload - 1) / kPayload;
  const std::size_t dataBytes = sectors * kSector;

  // 44 header bytes: the RIFF header (12), the fmt chunk with its 16-byte body (24) and the data
  // chunk header (8). The vector starts zeroed, so any bytes not written below stay 0.
  std::vector<unsigned char> out(44 + dataBytes, 0);
  unsigned char* h = out.data();
  std::memcpy(h, "RIFF", 4);
  // The RIFF size excludes the 8 bytes of "RIFF" and the size field itself.
  putLe32(h + 4, std::uint32_t(out.size() - 8));
  std::memcpy(h + 8, "CDXA", 4);
  std::memcpy(h + 12, "fmt ", 4);
  putLe32(h + 16, 16);
  // fmt body: user id, group id, attributes (Mode 2 Form 2 XA), "XA", file number, reserved.
  h[28] = 0x15;
  h[29] = 0x55;
  h[30] = 'X';
  h[31] = 'A';
  h[32] = 1;
  std::memcpy(h + 36, "data", 4);
  putLe32(h + 40, std::uint32_t(dataBytes));

  for (std::size_t s = 0; s < sectors; ++s) {
    unsigned char* sector = out.data() + 44 + s * kSector;
    // The 12-byte sector sync: 00, ten FF bytes, 00.
    sector[0] = 0x00;
    std::memset(sector + 1, 0xFF, 10);
    sector[11] = 0x00;
    // Header: address as minutes, seconds, frames (BCD, from 00:02:00) and mode 2.
    const std::size_t lba = s + 150;
    auto bcd = [](std::size_t v) { return static_cast<unsigned char>(((v / 10) << 4) | (v % 10)); };
    sector[12] = bcd(lba / (60 * 75));
    sector[13] = bcd((lba / 75) % 60);
    sector[14] = bcd(lba % 75);
    sector[15] = 2;
    // Subheader, twice: file 1, channel 1, submode Form 2 + real time + video, coding 0.
    const unsigned char sub[4] = {1, 1, 0x62, 0};
    std::memcpy(sector + 16, sub, 4);
    std::memcpy(sector + 20, sub, 4);
    const std::size_t offset = s * kPayload;
    // The last sector may be partial; its remaining payload stays zero from the vector's
    // initialisation.
    const std::size_t n = std::min<std::size_t>(kPayload, std::size_t(ps.size()) - offset);
    std::memcpy(sector + 24, ps.constData() + offset, n);
    // The 4 EDC bytes stay 0: "not computed", allowed for Form 2.
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace

const char* extension(Kind kind) {
  switch (kind) {
    case Kind::Mpg: return ".mpg";
    case Kind::Dat: return ".dat";
    case Kind::Avi: return ".avi";
    case Kind::Wmv: return ".wmv";
    case Kind::Mp3: return ".mp3";
    case Kind::Wav: return ".wav";
    case Kind::Mkv: return ".mkv";
  }
  // Reached only for a value outside the enumerators.
  return ".mpg";
}

void makeClip(const std::string& path, Kind kind, const ClipOptions& options) {
  QTemporaryDir scratch;
  if (!scratch.isValid()) throw std::runtime_error("no temporary folder for ffmpeg");
  const QString target = absolute(path);
  // Mp3 and Wav get no video input, so their audio inputs start at index 0.
  const bool hasVideo = kind != Kind::Mp3 && kind != Kind::Wav;
  const QString programStream = scratch.filePath(QStringLiteral("track.mpg"));  // Kind::Dat only

  // Inputs: the video first (when there is one), then the audio streams.
  QStringList args;
  if (hasVideo) args << "-f" << "lavfi" << "-i" << videoSource(options);
  const int audioInput = hasVideo ? 1 : 0;
  if (options.streamHz.empty()) {
    args << "-f" << "lavfi" << "-i" << audioSource(options);
  } else {
    for (double hz : options.streamHz)
      args << "-f" << "lavfi" << "-i" << streamSource(hz, options.seconds);
  }
  // The stereo sine/square source counts as one stream.
  const int audioStreams = options.streamHz.empty() ? 1 : int(options.streamHz.size());
  if (hasVideo) {
    // titleFilter returns an empty list when there is no title or no drawtext, and the clip is
    // then made without text.
    args << titleFilter(options.title, scratch, options.height);
    args << "-map" << "0:v";
  }
  // For example, video plus streamHz {440, 550, 660} gives -map 0:v -map 1:a -map 2:a -map 3:a.
  for (int i = 0; i < audioStreams; ++i) args << "-map" << QStringLiteral("%1:a").arg(audioInput + i);
  switch (kind) {
    case Kind::Mpg:
      args << "-c:v" << "mpeg1video" << "-b:v" << "1500k" << "-c:a" << "mp2" << "-b:a" << "192k"
           << "-ar" << "44100" << "-f" << "mpeg" << target;
      break;
    case Kind::Dat:
      // The program stream is made in the scratch folder and wrapped into sectors afterwards.
      args << "-c:v" << "mpeg1video" << "-b:v" << "1150k" << "-c:a" << "mp2" << "-b:a" << "224k"
           << "-ar" << "44100" << "-f" << "vcd" << "-packetsize" << "2324"
           << programStream;
      break;
    case Kind::Avi:
      args << "-c:v" << "mpeg4" << "-q:v" << "5" << "-c:a" << "libmp3lame" << "-b:a" << "128k"
           << "-f" << "avi" << target;
      break;
    case Kind::Wmv:
      args << "-c:v" << "wmv2" << "-b:v" << "1000k" << "-c:a" << "wmav2" << "-b:a" << "128k"
           << "-f" << "asf" << target;
      break;
    case Kind::Mp3:
      args << "-c:a" << "libmp3lame" << "-b:a" << "128k" << "-f" << "mp3" << target;
      break;
    case Kind::Wav:
      args << "-c:a" << "pcm_s16le" << "-f" << "wav" << target;
      break;
    case Kind::Mkv:
      args << "-c:v" << "mpeg4" << "-q:v" << "5" << "-c:a" << "mp2" << "-b:a" << "192k"
           << "-ar" << "44100" << "-f" << "matroska" << target;
      break;
  }
  // Run in the scratch folder so that the relative "title.txt" in the drawtext filter resolves.
  runFfmpeg(args, scratch.path());
  if (kind == Kind::Dat) wrapCdxa(programStream, path);
}

void makeBroken(const std::string& path, Broken kind) {
  switch (kind) {
    case Broken::Empty: {
      // Opening with trunc creates the file, or empties an existing one, and leaves zero bytes.
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      if (!file) throw std::runtime_error("cannot write " + path);
      break;
    }
    case Broken::Truncated: {
      // The first pack headers of a program stream and nothing playable after them.
      QTemporaryDir scratch;
      if (!scratch.isValid()) throw std::runtime_error("no temporary folder for ffmpeg");
      const std::string whole = scratch.filePath(QStringLiteral("whole.mpg")).toStdString();
      // Default options: a one-second 352x288 clip with the stereo test tone.
      makeClip(whole, Kind::Mpg, {});
      std::ifstream in(whole, std::ios::binary);
      std::vector<char> head(2048);
      in.read(head.data(), std::streamsize(head.size()));
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      // Writes what was read: up to 2048 bytes, or fewer if the clip is shorter.
      file.write(head.data(), in.gcount());
      if (!file) throw std::runtime_error("cannot write " + path);
      break;
    }
    case Broken::TextAsMpg: {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file << "This is not a video.\r\nJust a few lines of text.\r\n";
      if (!file) throw std::runtime_error("cannot write " + path);
      break;
    }
  }
}

void makePicture(const std::string& path, int width, int height, const std::string& caption) {
  QTemporaryDir scratch;
  if (!scratch.isValid()) throw std::runtime_error("no temporary folder for ffmpeg");
  // The colour source lasts one second; -frames:v 1 keeps only its first frame.
  QStringList args{"-f", "lavfi", "-i",
                   QStringLiteral("color=c=0x203060:s=%1x%2:d=1").arg(width).arg(height)};
  args << titleFilter(caption, scratch, height);
  args << "-frames:v" << "1" << "-q:v" << "3" << "-f" << "image2" << "-c:v" << "mjpeg"
       << absolute(path);
  runFfmpeg(args, scratch.path());
}

}  // namespace ktv::mediagen
