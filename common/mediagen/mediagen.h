// Generates short media clips for tests, benchmarks and the demo venue (with Debian's ffmpeg).
// Every clip's left and right channels differ: a sine on the left, a square wave on the right.
#pragma once

#include <string>
#include <vector>

namespace ktv::mediagen {

enum class Kind {
  Mpg,   // MPEG-1 program stream, MPEG-1 video, MP2 audio
  Dat,   // Video CD track: RIFF "CDXA" of 2352-byte Mode 2 Form 2 sectors carrying an MPEG PS
  Avi,
  Wmv,
  Mp3,
  Wav,   // 16-bit stereo PCM
  Mkv,   // Matroska, MPEG-4 video, MP2 audio
};

// The file-name extension of a kind, with its dot (".mpg", ".dat", ...).
const char* extension(Kind kind);

struct ClipOptions {
  double seconds = 1.0;
  int width = 352;               // video kinds
  int height = 288;
  int fps = 25;
  std::string title;             // drawn into the picture when not empty (UTF-8)
  double leftHz = 440.0;         // sine on the left channel
  double rightHz = 660.0;        // square wave on the right channel
  double levelDb = 0.0;          // both channels raised (or lowered) by this much; the sine's
                                 // peak is 0.5 and the square's 0.4 at 0 dB
  bool silent = false;           // digital silence on both channels instead
  // When not empty: one audio stream per entry instead, each a sine of that frequency on both
  // channels, in this order (the kinds that carry several streams: Mpg, Avi, Wmv, Mkv).
  std::vector<double> streamHz;
};

// Writes a clip to path. Throws std::runtime_error with ffmpeg's message on failure.
void makeClip(const std::string& path, Kind kind, const ClipOptions& options = {});

enum class Broken { Empty, Truncated, TextAsMpg };
// Writes a broken file: zero bytes, a truncated .mpg, or a text file (whatever the name).
void makeBroken(const std::string& path, Broken kind);

// Writes a JPEG picture of the given size with a caption (welcome pictures of the demo venue).
void makePicture(const std::string& path, int width, int height, const std::string& caption);

}  // namespace ktv::mediagen
