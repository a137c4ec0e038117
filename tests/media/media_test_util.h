// Helpers of the playback tests: generated clips (made once per test program, on first use)
// and an audio sink that records what reaches it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/mediagen/mediagen.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

typedef struct _GstElement GstElement;

namespace ktv::test {

// The path of a ~1 s clip of the kind (sine left at 440 Hz, square right at 660 Hz).
const std::string& clip(ktv::mediagen::Kind kind);
// A small 1.5 s clip (160×120) of the kind: for the window tests that only need a song to play.
const std::string& smallClip(ktv::mediagen::Kind kind = ktv::mediagen::Kind::Mpg);
// A ~1 s clip, 4 s long: for tests that act while the clip still plays.
const std::string& longClip(ktv::mediagen::Kind kind);
// A 4 s clip with two audio streams: stream 1 a 440 Hz sine (the "vocal"), stream 2 a 660 Hz
// sine (the "accompaniment"), each on both channels. Kinds: Mpg, Avi, Wmv, Mkv.
const std::string& twoStreamClip(ktv::mediagen::Kind kind);
// The path of a broken file of the kind, named name (e.g. "text.mpg").
const std::string& brokenFile(ktv::mediagen::Broken kind, const std::string& name);
// A path in the shared media folder (nothing is created).
std::string mediaPath(const std::string& name);

// An appsink taking 16-bit interleaved stereo and keeping every sample it receives.
class AudioCapture {
 public:
  explicit AudioCapture(bool sync = true);
  ~AudioCapture();
  GstElement* sink() const { return sink_; }  // give to Engine::setAudioSink
  std::vector<std::int16_t> samples() const;  // interleaved L R L R ...
  std::size_t frameCount() const;
  void clear();

 private:
  static int onSample(void* appsink, void* self);
  GstElement* sink_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::int16_t> samples_;
};

// The first frame from `from` on where one channel carries a tone of about hz (within 5 %) for
// the next 20 ms and on; the sample count when it is not found.
std::size_t firstFrameWithTone(const std::vector<std::int16_t>& samples, std::size_t from,
                               int channel, double hz, int rate = 44100);

// Zero crossings per second of one channel (0 left, 1 right) of interleaved stereo frames.
double crossingsPerSecond(const std::vector<std::int16_t>& samples, std::size_t firstFrame,
                          std::size_t frames, int channel, int rate = 44100);

// Reads the 16-bit interleaved samples of a canonical WAV file.
std::vector<std::int16_t> readWavSamples(const std::string& path);

// A canonical 44-byte-header WAV file as written to KTV_AUDIO_OUT. valid: the RIFF and data
// sizes agree with the file's length and the format is 16-bit PCM.
struct WavFile {
  bool valid = false;
  int rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;  // interleaved
  double seconds() const {
    return rate > 0 && channels > 0 ? double(samples.size()) / channels / rate : 0.0;
  }
};
WavFile readWav(const std::string& path);

// Sets KTV_AUDIO_OUT to a file in a temporary folder of its own for as long as it lives, so that
// graphs activated meanwhile write what they play there.
class AudioOutFile {
 public:
  AudioOutFile();
  ~AudioOutFile();
  AudioOutFile(const AudioOutFile&) = delete;
  AudioOutFile& operator=(const AudioOutFile&) = delete;
  const std::string& path() const { return path_; }
  WavFile read() const { return readWav(path_); }

 private:
  TempDir dir_;
  std::string path_;
};

// The frequency of a tone on one channel of interleaved stereo frames, from its zero crossings.
inline double toneHz(const WavFile& wav, double fromSeconds, double seconds, int channel) {
  return crossingsPerSecond(wav.samples, std::size_t(fromSeconds * wav.rate),
                            std::size_t(seconds * wav.rate), channel, wav.rate) / 2.0;
}

}  // namespace ktv::test
