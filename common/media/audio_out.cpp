/*
 * Writes a pipeline's 16-bit stereo audio into a WAV file. makeWavSink builds an appsink whose
 * callback pulls each sample, reads its rate from the caps and passes the bytes to a shared
 * WavWriter. The writer keeps one descriptor under a mutex: restart() opens or empties the file
 * and writes an empty header. Each append() then writes its frames after the samples already
 * stored and rewrites the header, so both size fields stay current. Until restart() has opened the
 * file, append() does nothing.
 */
#include "common/media/audio_out.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace ktv::media {

namespace {

// RIFF header (12) plus fmt chunk (24) plus data chunk header (8); samples start at this offset.
constexpr std::size_t kHeaderBytes = 44;
// The RIFF sizes are 32-bit: samples past what they can count are dropped.
constexpr std::size_t kMaxDataBytes = std::numeric_limits<std::uint32_t>::max() - kHeaderBytes;

// Low byte first, so 44100 (0xAC44) is stored as 0x44, 0xAC.
void putLe16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void putLe32(unsigned char* p, std::uint32_t v) {
  putLe16(p, v);
  putLe16(p + 2, v >> 16);
}

// Writes at an explicit offset without moving the file position, retrying on EINTR and after short
// writes. A zero-byte write counts as failure, and errno is left for the caller's message.
bool pwriteAll(int fd, const void* data, std::size_t length, std::size_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

struct SinkData {
  std::shared_ptr<WavWriter> writer;
};

// Runs on the streaming thread. A sample with no buffer or no positive rate is skipped, and the
// flow result is always OK, so a failed write never stops the pipeline.
GstFlowReturn onSample(GstAppSink* sink, gpointer user) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  int rate = 0;
  if (GstCaps* caps = gst_sample_get_caps(sample)) {
    if (const GstStructure* s = gst_caps_get_structure(caps, 0)) gst_structure_get_int(s, "rate", &rate);
  }
  GstMapInfo map;
  if (buffer && rate > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    static_cast<SinkData*>(user)->writer->append(map.data, map.size, rate);
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace

QString audioOutPath() { return qEnvironmentVariable("KTV_AUDIO_OUT"); }

WavWriter::WavWriter(std::string path) : path_(std::move(path)) {}

WavWriter::~WavWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool WavWriter::writeHeader() {
  unsigned char h[kHeaderBytes];
  std::memcpy(h, "RIFF", 4);
  // Counts every byte after the first eight. For example, one second at 44100 Hz gives 176400 data
  // bytes and a RIFF size of 176436.
  putLe32(h + 4, static_cast<std::uint32_t>(36 + dataBytes_));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  putLe32(h + 16, 16);                                  // fmt chunk size
  putLe16(h + 20, 1);                                   // PCM
  putLe16(h + 22, 2);                                   // stereo
  putLe32(h + 24, static_cast<std::uint32_t>(rate_));
  putLe32(h + 28, static_cast<std::uint32_t>(rate_) * 4);  // bytes per second
  putLe16(h + 32, 4);                                   // bytes per frame
  putLe16(h + 34, 16);                                  // bits per sample
  std::memcpy(h + 36, "data", 4);
  putLe32(h + 40, static_cast<std::uint32_t>(dataBytes_));
  return pwriteAll(fd_, h, sizeof h, 0);
}

bool WavWriter::restart() {
  std::lock_guard lock(mutex_);
  // The file is opened once and kept open; instead of O_TRUNC, ftruncate empties it on each
  // restart.
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  dataBytes_ = 0;
  rate_ = 44100;
  const bool ok = fd_ >= 0 && ::ftruncate(fd_, 0) == 0 && writeHeader();
  // A failure is printed only when the writer first enters the failed state; a success clears that
  // state, so a later failure is printed again.
  if (!ok && !failed_) {
    failed_ = true;
    std::fprintf(stderr, "KTV_AUDIO_OUT: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
  }
  if (ok) failed_ = false;
  return ok;
}

void WavWriter::append(const void* frames, std::size_t bytes, int rate) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0 || failed_) return;
  // Keeps whole 4-byte frames only (1026 becomes 1024). Once the 32-bit limit is reached, the cap
  // makes bytes zero.
  bytes -= bytes % 4;
  bytes = std::min(bytes, kMaxDataBytes - dataBytes_);
  if (bytes == 0) return;
  // A stream's rate stays for the whole file; the first block decides it.
  if (dataBytes_ == 0) rate_ = rate;
  if (!pwriteAll(fd_, frames, bytes, kHeaderBytes + dataBytes_)) {
    failed_ = true;
    std::fprintf(stderr, "KTV_AUDIO_OUT: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
    return;
  }
  dataBytes_ += bytes;
  // Its result is ignored; the samples already written stay counted.
  writeHeader();
}

std::size_t WavWriter::dataBytes() const {
  std::lock_guard lock(mutex_);
  return dataBytes_;
}

GstElement* makeWavSink(const std::shared_ptr<WavWriter>& writer, const char* name) {
  GstElement* sink = gst_element_factory_make("appsink", name);
  GstCaps* caps = gst_caps_from_string(
      "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, channels=(int)2");
  // In step with the clock, as a sound card takes the samples; nothing is held back.
  g_object_set(sink, "caps", caps, "sync", TRUE, "emit-signals", FALSE, "max-buffers", 1u,
               "enable-last-sample", FALSE, nullptr);
  gst_caps_unref(caps);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onSample;
  // The callback data holds its own reference to the writer, so the writer outlives any callback;
  // the destroy function frees it with the sink.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new SinkData{writer},
                             [](gpointer data) { delete static_cast<SinkData*>(data); });
  return sink;
}

}  // namespace ktv::media
