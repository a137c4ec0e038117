// The key change's costs and the measurements behind the choice of shifter:
//  - shifter comparison on a generated voice-and-music clip (a sung vowel with vibrato over a
//    chord), 3 semitones up: CPU share of one core, latency (input frames taken in before the
//    output catches up), and quality as the log-spectral distance in dB from an ideal rendering
//    of the same clip 3 semitones up (vowel formants kept), plus the pitch error on a pure tone.
//    Rubber Band (R2 "faster" and R3 "finer" engines, formants kept, real-time mode) by direct
//    calls; SoundTouch through GStreamer's "pitch" element; our "ktvkeyshift" element as built.
//  - CPU share of one core while the engine plays 10 s of a 720x576 MPEG-1 song at key +3 and at
//    key 0 (goal: at most 20 % of one core extra);
//  - key change latency: key set -> the shifted tone reaches the output sink (goal: <= 150 ms).
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <rubberband/RubberBandStretcher.h>
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "common/media/engine.h"
#include "common/media/key_shift.h"
#include "common/mediagen/mediagen.h"
#include "tests/support/temp_dir.h"

using ktv::media::Engine;

namespace {

constexpr int kRate = 44100;
constexpr int kKey = 3;

using ktv::bench::cpuSeconds;

bool spin(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(500);
  }
  return true;
}

// ---- The voice-and-music clip -----------------------------------------------------------------

// A vowel's spectral envelope: three formants (an "a" sung by a man).
double formants(double hz) {
  auto peak = [hz](double centre, double width, double gain) {
    const double d = (hz - centre) / width;
    return gain / (1.0 + d * d);
  };
  return 0.05 + peak(700, 110, 1.0) + peak(1220, 120, 0.6) + peak(2600, 160, 0.25);
}

// Mono samples: a voice at f0 220 Hz (vibrato 5.5 Hz, 1.5 %) whose harmonics follow the vowel's
// envelope, over a chord of three soft saw-like tones; every pitch times `scale`.
std::vector<float> voiceAndMusic(double seconds, double scale) {
  const std::size_t n = std::size_t(seconds * kRate);
  std::vector<float> out(n, 0.0f);
  double voicePhase = 0.0;
  const double chord[] = {130.81, 164.81, 196.0};
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    const double f0 = 220.0 * scale * (1.0 + 0.015 * std::sin(2 * M_PI * 5.5 * t));
    voicePhase += 2 * M_PI * f0 / kRate;
    double v = 0.0;
    for (int h = 1; h * f0 < 5000; ++h) v += formants(h * f0) * std::sin(h * voicePhase);
    double m = 0.0;
    for (double c : chord)
      for (int h = 1; h <= 8; ++h) m += std::sin(2 * M_PI * c * scale * h * t) / (h * 1.5);
    out[i] = float(0.12 * v + 0.05 * m);
  }
  return out;
}

std::vector<float> tone(double seconds, double hz) {
  std::vector<float> out(std::size_t(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = float(0.5 * std::sin(2 * M_PI * hz * double(i) / kRate));
  return out;
}

// ---- Spectra -------------------------------------------------------------------------------

void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2 * M_PI / double(len);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

// Mean log-spectral distance (dB, 0 .. 5 kHz) between two signals over 4096-sample frames,
// skipping the first second (start-up of the shifters).
double spectralDistanceDb(const std::vector<float>& a, const std::vector<float>& b) {
  constexpr std::size_t n = 4096;
  const std::size_t top = std::size_t(5000.0 * n / kRate);
  double sum = 0.0;
  int count = 0;
  for (std::size_t start = kRate; start + n <= std::min(a.size(), b.size()); start += n / 2) {
    std::vector<std::complex<double>> fa(n), fb(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
      fa[i] = a[start + i] * w;
      fb[i] = b[start + i] * w;
    }
    fft(fa);
    fft(fb);
    double frame = 0.0;
    for (std::size_t k = 2; k < top; ++k) {
      const double d = 10 * std::log10((std::norm(fa[k]) + 1e-6) / (std::norm(fb[k]) + 1e-6));
      frame += d * d;
    }
    sum += std::sqrt(frame / double(top - 2));
    ++count;
  }
  return count ? sum / count : 0.0;
}

double toneHz(const std::vector<float>& s, std::size_t from) {
  std::size_t crossings = 0, first = 0, last = 0;
  for (std::size_t i = from + 1; i < s.size(); ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) {
      if (!crossings) first = i;
      last = i;
      ++crossings;
    }
  return crossings > 1 ? double(crossings - 1) / 2.0 * kRate / double(last - first) : 0.0;
}

// ---- The shifters --------------------------------------------------------------------------

struct Run {
  std::vector<float> out;
  double cpuShare = 0;    // of one core, per second of audio
  double latencyMs = 0;   // largest (input - output) frames while streaming
};

Run rubberBand(const std::vector<float>& in, bool finer) {
  using RubberBand::RubberBandStretcher;
  RubberBandStretcher rb(kRate, 1,
                         RubberBandStretcher::OptionProcessRealTime |
                             RubberBandStretcher::OptionFormantPreserved |
                             RubberBandStretcher::OptionPitchHighConsistency |
                             (finer ? RubberBandStretcher::OptionEngineFiner
                                    : RubberBandStretcher::OptionEngineFaster),
                         1.0, std::pow(2.0, kKey / 12.0));
  Run run;
  const double c0 = cpuSeconds();
  std::vector<float> pad(rb.getPreferredStartPad(), 0.0f);
  const float* p = pad.data();
  rb.process(&p, pad.size(), false);
  std::size_t skip = rb.getStartDelay(), inCount = 0, lag = 0;
  std::vector<float> chunk(4096);
  for (std::size_t at = 0; at < in.size(); at += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, in.size() - at);
    const float* src = in.data() + at;
    rb.process(&src, n, false);
    inCount += n;
    while (rb.available() > 0) {
      float* dst = chunk.data();
      const std::size_t got = rb.retrieve(&dst, std::min<std::size_t>(std::size_t(rb.available()), chunk.size()));
      std::size_t from = std::min(got, skip);
      skip -= from;
      run.out.insert(run.out.end(), chunk.begin() + std::ptrdiff_t(from), chunk.begin() + std::ptrdiff_t(got));
    }
    if (inCount > std::size_t(kRate)) lag = std::max(lag, inCount - run.out.size());
  }
  run.cpuShare = (cpuSeconds() - c0) / (double(in.size()) / kRate);
  run.latencyMs = 1000.0 * double(lag) / kRate;
  return run;
}

// Through a GStreamer element: appsrc (mono float, 1024-frame buffers) -> element -> appsink.
Run throughElement(const std::vector<float>& in, const char* description) {
  GError* error = nullptr;
  const std::string launch = std::string(
      "appsrc name=src format=time block=true max-bytes=4096 caps=audio/x-raw,format=F32LE,layout=interleaved,rate=44100,"
      "channels=1 ! ") + description + " ! audioconvert ! audio/x-raw,format=F32LE,channels=1 ! "
      "appsink name=sink sync=false";
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  Run run;
  if (!pipeline) {
    std::printf("  cannot build %s: %s\n", description, error ? error->message : "?");
    g_clear_error(&error);
    return run;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const double c0 = cpuSeconds();
  std::size_t lag = 0, pushed = 0;
  auto pull = [&](GstClockTime timeout) {
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), timeout)) {
      GstBuffer* b = gst_sample_get_buffer(s);
      GstMapInfo map;
      gst_buffer_map(b, &map, GST_MAP_READ);
      const auto* f = reinterpret_cast<const float*>(map.data);
      run.out.insert(run.out.end(), f, f + map.size / sizeof(float));
      gst_buffer_unmap(b, &map);
      gst_sample_unref(s);
      timeout = 0;
    }
  };
  for (std::size_t at = 0; at < in.size(); at += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, in.size() - at);
    GstBuffer* b = gst_buffer_new_allocate(nullptr, n * sizeof(float), nullptr);
    gst_buffer_fill(b, 0, in.data() + at, n * sizeof(float));
    GST_BUFFER_PTS(b) = gst_util_uint64_scale_int(at, GST_SECOND, kRate);
    GST_BUFFER_DURATION(b) = gst_util_uint64_scale_int(n, GST_SECOND, kRate);
    gst_app_src_push_buffer(GST_APP_SRC(src), b);
    pushed += n;
    pull(2 * GST_MSECOND);
    if (pushed > std::size_t(kRate) && pushed > run.out.size()) lag = std::max(lag, pushed - run.out.size());
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  pull(2 * GST_SECOND);
  run.cpuShare = (cpuSeconds() - c0) / (double(in.size()) / kRate);
  run.latencyMs = 1000.0 * double(lag) / kRate;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return run;
}

void compareShifters() {
  const double scale = std::pow(2.0, kKey / 12.0);
  const std::vector<float> clip = voiceAndMusic(12.0, 1.0);
  const std::vector<float> ideal = voiceAndMusic(12.0, scale);
  const std::vector<float> pure = tone(4.0, 440.0);
  const double targetHz = 440.0 * scale;
  std::printf("shifter comparison, +%d semitones, voice-and-music clip (12 s, 44.1 kHz mono):\n", kKey);
  std::printf("  %-32s %9s %10s %12s %12s\n", "shifter", "CPU/core", "latency", "spectral dB", "pitch err");
  auto report = [&](const char* name, const Run& music, const Run& sine) {
    // The shifters' outputs may lag the input: line them up with the ideal rendering by the
    // delay that fits best (searched in 1 ms steps up to 300 ms).
    double best = 1e9;
    for (int ms = 0; ms <= 300; ++ms) {
      const std::size_t d = std::size_t(ms) * kRate / 1000;
      if (music.out.size() <= d + kRate * 2) break;
      const std::vector<float> aligned(music.out.begin() + std::ptrdiff_t(d), music.out.end());
      best = std::min(best, spectralDistanceDb(aligned, ideal));
      if (ms >= 5) ms += 4;
    }
    const double hz = toneHz(sine.out, std::size_t(kRate));
    std::printf("  %-32s %8.1f%% %8.1fms %12.2f %11.2f%%\n", name, 100 * music.cpuShare, music.latencyMs,
                best, 100 * (hz - targetHz) / targetHz);
  };
  report("Rubber Band R2 (faster)", rubberBand(clip, false), rubberBand(pure, false));
  report("Rubber Band R3 (finer)", rubberBand(clip, true), rubberBand(pure, true));
  const std::string pitch = "pitch pitch=" + std::to_string(scale);
  report("SoundTouch (GStreamer pitch)", throughElement(clip, pitch.c_str()),
         throughElement(pure, pitch.c_str()));
  const std::string ours = "ktvkeyshift key=" + std::to_string(kKey);
  report("ktvkeyshift (Rubber Band R2)", throughElement(clip, ours.c_str()),
         throughElement(pure, ours.c_str()));
  std::printf("  (the unshifted clip is %.2f dB from the ideal rendering; ktvkeyshift reports "
              "%.1f ms of latency at 44.1 kHz)\n", spectralDistanceDb(clip, ideal),
              double(ktv::media::keyShiftLatencyNs(kRate)) / 1e6);
}

// ---- The engine ----------------------------------------------------------------------------

// CPU share of one core while the engine plays the file for its length at the key.
double playingCpu(const std::string& path, int key) {
  Engine engine;
  engine.setActive(true);
  bool done = false;
  QObject::connect(&engine, &Engine::graphComplete, [&done] { done = true; });
  QObject::connect(&engine, &Engine::playbackError, [&done] { done = true; });
  engine.renderFile(QString::fromStdString(path));
  engine.setKey(key);
  spin([] { return false; }, 300);
  QElapsedTimer wall;
  wall.start();
  const double c0 = cpuSeconds();
  engine.run();
  spin([&done] { return done; }, 60000);
  return (cpuSeconds() - c0) / (double(wall.elapsed()) / 1000.0);
}

// An audio sink that notes when each buffer is rendered and the tone it carries.
struct ToneWatch {
  struct Seen {
    qint64 atMs;
    double hz;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  QElapsedTimer clock;
  GstElement* sink = nullptr;

  ToneWatch() {
    clock.start();
    sink = gst_element_factory_make("appsink", nullptr);
    GstCaps* caps = gst_caps_from_string("audio/x-raw,format=F32LE,layout=interleaved,channels=2,rate=44100");
    g_object_set(sink, "caps", caps, "sync", TRUE, nullptr);
    gst_caps_unref(caps);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* s, gpointer self) -> GstFlowReturn {
      auto* w = static_cast<ToneWatch*>(self);
      GstSample* sample = gst_app_sink_pull_sample(s);
      GstMapInfo map;
      GstBuffer* b = gst_sample_get_buffer(sample);
      gst_buffer_map(b, &map, GST_MAP_READ);
      const auto* f = reinterpret_cast<const float*>(map.data);
      const std::size_t frames = map.size / 8;
      std::size_t crossings = 0, first = 0, last = 0;
      for (std::size_t i = 1; i < frames; ++i)
        if ((f[2 * i - 2] < 0) != (f[2 * i] < 0)) {
          if (!crossings) first = i;
          last = i;
          ++crossings;
        }
      const double hz = crossings > 2 ? double(crossings - 1) / 2.0 * kRate / double(last - first) : 0.0;
      gst_buffer_unmap(b, &map);
      gst_sample_unref(sample);
      std::lock_guard lock(w->mutex);
      w->seen.push_back({w->clock.elapsed(), hz});
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
  }
};

// Milliseconds from each key change to the first rendered buffer in the new key.
std::vector<double> keyChangeLatencies(const std::string& path) {
  ToneWatch watch;
  Engine engine;
  engine.setAudioSink(watch.sink);
  engine.setActive(true);
  engine.renderFile(QString::fromStdString(path));
  engine.run();
  spin([] { return false; }, 1500);
  std::vector<double> out;
  const int keys[] = {3, 0, 3, -3, 0, -3, 3, 0, 3, -3, 0, -3};
  for (int key : keys) {
    const double want = 440.0 * std::pow(2.0, key / 12.0);
    std::size_t from;
    {
      std::lock_guard lock(watch.mutex);
      from = watch.seen.size();
    }
    const qint64 at = watch.clock.elapsed();
    engine.setKey(key);
    double latency = -1;
    spin([&] {
      std::lock_guard lock(watch.mutex);
      for (std::size_t i = from; i < watch.seen.size(); ++i)
        if (std::abs(watch.seen[i].hz - want) < want * 0.02) {
          latency = double(watch.seen[i].atMs - at);
          return true;
        }
      return false;
    }, 3000);
    out.push_back(latency);
    spin([] { return false; }, 700);
  }
  engine.setActive(false);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  ktv::bench::offscreen_environment();
  QApplication app(argc, argv);
  Engine::initialize();
  ktv::test::TempDir dir;

  compareShifters();

  const std::string pal = dir.file("pal.mpg");
  ktv::mediagen::ClipOptions o;
  o.seconds = 10.0;
  o.width = 720;
  o.height = 576;
  ktv::mediagen::makeClip(pal, ktv::mediagen::Kind::Mpg, o);
  const double at0 = playingCpu(pal, 0);
  const double at3 = playingCpu(pal, kKey);
  const double extra = 100.0 * (at3 - at0);
  std::printf("playing 10 s of 720x576 MPEG-1: key 0 %.1f%% of one core, key +%d %.1f%%, extra %.1f%% "
              "(goal <= 20%%) %s\n", 100 * at0, kKey, 100 * at3, extra, ktv::bench::verdict(extra, 20.0));

  // MPEG-1 audio comes in 26 ms frames: fine enough steps to time a change.
  const std::string song = dir.file("tone.mpg");
  o.seconds = 14.0;
  o.width = 160;
  o.height = 120;
  ktv::mediagen::makeClip(song, ktv::mediagen::Kind::Mpg, o);
  const std::vector<double> latencies = keyChangeLatencies(song);
  double worst = 0;
  std::printf("key change -> shifted tone at the output sink, ms:");
  for (double l : latencies) {
    std::printf(" %.0f", l);
    worst = l < 0 ? 1e9 : std::max(worst, l);
  }
  std::printf("\nkey change latency: median %.0f ms, worst %.0f ms (goal <= 150 ms) %s\n",
              ktv::bench::median(latencies), worst, ktv::bench::verdict(worst, 150.0));
  return 0;
}
