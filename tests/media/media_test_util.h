// Helpers of the playback tests: generated clips (made once per test program, on first use)
// and an audio sink that records what reaches it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/mediagen/mediagen.h"
#include "tests/support/wait.h"

typedef struct _GstElement GstElement;

namespace ktv::test {

// The path of a ~1 s clip of the kind (sine left at 440 Hz, square right at 660 Hz).
const std::string& clip(ktv::mediagen::Kind kind);
// The same, 4 s long: for tests that act while the clip still plays.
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

// Reads the 16-bit interleaved samples of a canonical WAV file.
std::vector<std::int16_t> readWavSamples(const std::string& path);

// The first frame from `from` on where one channel carries a tone of about hz (within 5 %) for
// the next 20 ms and on; the sample count when it is not found.
std::size_t firstFrameWithTone(const std::vector<std::int16_t>& samples, std::size_t from,
                               int channel, double hz, int rate = 44100);

// Zero crossings per second of one channel (0 left, 1 right) of interleaved stereo frames.
double crossingsPerSecond(const std::vector<std::int16_t>& samples, std::size_t firstFrame,
                          std::size_t frames, int channel, int rate = 44100);

}  // namespace ktv::test
