/*
 * Generates the shared test media and records what reaches an audio sink. Clips and broken files
 * are written into one temporary folder for the whole program on first request and cached by file
 * name, so later calls return the same path without writing it again. AudioCapture owns a
 * GStreamer appsink whose new-sample callback appends each buffer's 16-bit samples to a vector
 * under a mutex, while the test thread reads copies through samples() and frameCount(). The WAV
 * readers parse little-endian headers by hand, and crossingsPerSecond and firstFrameWithTone
 * estimate a channel's tone from its zero crossings.
 */
#include "tests/media/media_test_util.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "common/media/engine.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace ktv::test {

namespace {

// A function-local static, so the folder is made on the first call and every clip, broken file and
// mediaPath of the program shares it.
TempDir& mediaDir() {
  static TempDir dir;  // removed at exit
  return dir;
}

// The clip of the kind named prefix + its extension in the shared media folder, made on first use.
const std::string& madeOnce(const char* prefix, ktv::mediagen::Kind kind,
                            const ktv::mediagen::ClipOptions& options) {
  // Keyed by file name only, not by options. Each prefix is always called with the same options,
  // so a second request for the same prefix and kind returns the first path without calling
  // makeClip again.
  static std::map<std::string, std::string> made;
  const std::string name = prefix + std::string(ktv::mediagen::extension(kind));
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const std::string path = mediaDir().file(name);
  ktv::mediagen::makeClip(path, kind, options);
  // emplace returns the new entry. The returned reference stays valid because std::map nodes do
  // not move when later entries are inserted.
  return made.emplace(name, path).first->second;
}

}  // namespace

std::string mediaPath(const std::string& name) { return mediaDir().file(name); }

const std::string& clip(ktv::mediagen::Kind kind) {
  // Only the title is set; length and picture size keep ClipOptions' defaults.
  ktv::mediagen::ClipOptions options;
  options.title = "Clip 歌";
  return madeOnce("clip", kind, options);
}

const std::string& smallClip(ktv::mediagen::Kind kind) {
  ktv::mediagen::ClipOptions options;
  options.seconds = 1.5;
  options.width = 160;
  options.height = 120;
  return madeOnce("small", kind, options);
}

const std::string& longClip(ktv::mediagen::Kind kind) {
  ktv::mediagen::ClipOptions options;
  options.seconds = 4.0;
  return madeOnce("long", kind, options);
}

const std::string& twoStreamClip(ktv::mediagen::Kind kind) {
  ktv::mediagen::ClipOptions options;
  options.seconds = 4.0;
  options.width = 160;
  options.height = 120;
  options.streamHz = {440.0, 660.0};
  return madeOnce("two", kind, options);
}

// Uses its own cache, keyed by the given name alone, so a second call with the same name but
// another kind returns the first file unchanged.
const std::string& brokenFile(ktv::mediagen::Broken kind, const std::string& name) {
  static std::map<std::string, std::string> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const std::string path = mediaDir().file(name);
  ktv::mediagen::makeBroken(path, kind);
  return made.emplace(name, path).first->second;
}

AudioCapture::AudioCapture(bool sync) {
  ktv::media::Engine::initialize();
  sink_ = gst_element_factory_make("appsink", nullptr);
  // Takes the floating reference, so the capture owns the sink and the destructor's unref balances
  // it even after an engine's bin has added and dropped it.
  gst_object_ref_sink(sink_);
  GstCaps* caps = gst_caps_from_string(
      "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, channels=(int)2");
  // The caps hold the sink to 16-bit interleaved stereo, which onSample relies on when it copies
  // two bytes per sample and frameCount halves the count. With sync off, buffers are taken as fast
  // as they arrive rather than at the clock's pace.
  g_object_set(sink_, "caps", caps, "sync", sync ? TRUE : FALSE, "emit-signals", FALSE, nullptr);
  gst_caps_unref(caps);
  GstAppSinkCallbacks callbacks{};
  // A captureless lambda converts to the plain function pointer the callbacks struct needs; it
  // forwards to the static onSample and casts its int back to GstFlowReturn.
  callbacks.new_sample = [](GstAppSink* appsink, gpointer self) -> GstFlowReturn {
    return GstFlowReturn(onSample(appsink, self));
  };
  // this is passed as the callback's user data, so the capture must outlive any pipeline still
  // pushing into the sink.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &callbacks, this, nullptr);
}

AudioCapture::~AudioCapture() {
  gst_object_unref(sink_);
}

int AudioCapture::onSample(void* appsink, void* self) {
  auto* capture = static_cast<AudioCapture*>(self);
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(appsink));
  // No sample to pull: flow goes on with nothing recorded.
  if (!sample) return GST_FLOW_OK;
  if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      std::lock_guard lock(capture->mutex_);
      // n counts whole 16-bit samples, so an odd trailing byte is dropped. Example: a 4096-byte
      // buffer adds 2048 samples, which is 1024 stereo frames.
      const std::size_t n = map.size / 2;
      const std::size_t old = capture->samples_.size();
      capture->samples_.resize(old + n);
      std::memcpy(capture->samples_.data() + old, map.data, n * 2);
      gst_buffer_unmap(buffer, &map);
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Returns a copy taken under the lock, so the caller can read it while the streaming thread keeps
// appending.
std::vector<std::int16_t> AudioCapture::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

std::size_t AudioCapture::frameCount() const {
  std::lock_guard lock(mutex_);
  return samples_.size() / 2;
}

void AudioCapture::clear() {
  std::lock_guard lock(mutex_);
  samples_.clear();
}

std::vector<std::int16_t> readWavSamples(const std::string& path) {
  const std::string bytes = readFile(path);
  std::vector<std::int16_t> out;
  // Skips the 12-byte RIFF header and walks the chunks. Each chunk has a 4-byte id and a 4-byte
  // size, and the size is copied straight with memcpy, so it is read in host byte order.
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
      // Clamped to the bytes present, so a declared size beyond the file reads only what exists.
      // Example: a declared size of 100000 with 5000 bytes left gives 2500 samples.
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - pos - 8) / 2;
      out.resize(n);
      std::memcpy(out.data(), bytes.data() + pos + 8, n * 2);
      return out;
    }
    // Chunks are padded to an even length. Example: a chunk of size 3 advances pos by 8 + 3 + 1 =
    // 12.
    pos += 8 + size + (size & 1);
  }
  return out;
}

WavFile readWav(const std::string& path) {
  WavFile wav;
  const std::string bytes = readFile(path);
  // Shorter than the canonical header: the result stays invalid, with rate and channels at 0 and
  // no samples.
  if (bytes.size() < 44) return wav;
  // Assembles n bytes from the highest down, so the value is little-endian whatever the host's
  // byte order.
  auto le = [&bytes](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + std::size_t(i)]);
    return v;
  };
  wav.channels = int(le(22, 2));
  wav.rate = int(le(24, 4));
  const std::size_t dataBytes = le(40, 4);
  // Valid needs the canonical layout: format 1 (PCM), 16 bits per sample, and RIFF and data sizes
  // matching the file's actual length. A header whose sizes were not updated after writing fails
  // here.
  wav.valid = bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 8, "WAVEfmt ") == 0 &&
              bytes.compare(36, 4, "data") == 0 && le(20, 2) == 1 && le(34, 2) == 16 &&
              le(4, 4) == bytes.size() - 8 && dataBytes == bytes.size() - 44 && wav.rate > 0;
  // Samples are read even from an invalid file, limited to the bytes actually present.
  const std::size_t n = std::min(dataBytes, bytes.size() - 44) / 2;
  wav.samples.resize(n);
  if (n > 0) std::memcpy(wav.samples.data(), bytes.data() + 44, n * 2);
  return wav;
}

// dir_ is declared before path_, so the folder exists by the time path_ is taken from it.
AudioOutFile::AudioOutFile() : path_(dir_.file("out.wav")) {
  qputenv("KTV_AUDIO_OUT", QByteArray::fromStdString(path_));
}

AudioOutFile::~AudioOutFile() { qunsetenv("KTV_AUDIO_OUT"); }

double crossingsPerSecond(const std::vector<std::int16_t>& samples, std::size_t firstFrame,
                          std::size_t frames, int channel, int rate) {
  std::size_t crossings = 0;
  // Clamped to the frames present, so a window running past the end only counts what exists.
  const std::size_t last = std::min(samples.size() / 2, firstFrame + frames);
  int previous = 0;
  for (std::size_t i = firstFrame; i < last; ++i) {
    const int v = samples[i * 2 + std::size_t(channel)];
    // Hysteresis, so that noise around zero does not count.
    const int sign = v > 300 ? 1 : (v < -300 ? -1 : 0);
    if (sign != 0) {
      // Only sign changes between readings outside the dead band count. A sine gives two crossings
      // per period, so 440 Hz over one second yields about 880; callers halve the result.
      if (previous != 0 && sign != previous) ++crossings;
      previous = sign;
    }
  }
  const std::size_t used = last > firstFrame ? last - firstFrame : 0;
  // An empty range gives 0 rather than dividing by zero.
  return used ? double(crossings) * rate / double(used) : 0.0;
}

std::size_t firstFrameWithTone(const std::vector<std::int16_t>& samples, std::size_t from,
                               int channel, double hz, int rate) {
  const std::size_t frames = samples.size() / 2;
  // At 44100 Hz the window is 882 frames and the step is 44 frames.
  const std::size_t window = std::size_t(rate / 50);  // 20 ms
  const std::size_t step = std::size_t(rate / 1000);  // 1 ms
  for (std::size_t at = from; at + window <= frames; at += step) {
    // Crossings counted over a window give the tone to within a crossing or two.
    const double measured = crossingsPerSecond(samples, at, window, channel, rate) / 2;
    // The tolerance is 5 % plus 50 Hz, so a 440 Hz search accepts 368 to 512 Hz. If no window
    // matches, the function returns the total frame count.
    if (std::abs(measured - hz) <= hz * 0.05 + 50) return at;
  }
  return frames;
}

}  // namespace ktv::test
