// Loudness measurement of MPEG-1 songs (352x288 video, MP2 audio, as on a Video CD) in CPU time
// of one core, beside a bare decode of the same files' audio (demultiplexed and decoded the same
// way, measured by nobody). Goal: the measurement runs at 100x real time or faster.
#include <gst/gst.h>
#include <sys/resource.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "common/loudness/meter.h"
#include "common/media/engine.h"
#include "common/mediagen/mediagen.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr double kSongSeconds = 60.0;
constexpr int kSongs = 3;
// The measurement must run at 100 x real time or faster: 180 s of audio in at most 1.8 s of CPU.
constexpr double kGoal = 100.0;

using ktv::bench::cpuSeconds;

// For autoplug-continue, FALSE stops decoding of that stream: a video stream that is not a system
// stream (systemstream false or absent) is left undecoded, while an MPEG system stream still goes
// on to be demultiplexed.
gboolean audioOnly(GstElement*, GstPad*, GstCaps* caps, gpointer) {
  const char* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  gboolean system = FALSE;
  gst_structure_get_boolean(gst_caps_get_structure(caps, 0), "systemstream", &system);
  return !(g_str_has_prefix(name, "video/") && !system);
}

// Each exposed pad gets a fakesink of its own; sync FALSE lets data run as fast as it decodes,
// async FALSE keeps the sink from holding up the state change.
void toFakesink(GstElement*, GstPad* pad, gpointer pipeline) {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  // The sink is added while the pipeline is already playing, so it must be brought to the
  // pipeline's state by hand.
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
}

// The audio decoded to the end and dropped.
void bareDecode(const std::string& path) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* decode = gst_element_factory_make("uridecodebin", nullptr);
  gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
  g_object_set(decode, "uri", uri, nullptr);
  g_free(uri);
  g_signal_connect(decode, "autoplug-continue", G_CALLBACK(audioOnly), nullptr);
  g_signal_connect(decode, "pad-added", G_CALLBACK(toFakesink), pipeline);
  gst_bin_add(GST_BIN(pipeline), decode);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Waits without a timeout for end of stream or an error, and reports neither, so a failing file
  // counts only the CPU spent until it fails.
  GstMessage* m = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                             GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ktv::media::Engine::initialize();
  ktv::test::TempDir dir;
  std::vector<std::string> songs;
  // Each song gets its own tone and level: 300 Hz at 0 dB, 400 Hz at -4 dB, 500 Hz at -8 dB.
  for (int i = 0; i < kSongs; ++i) {
    const std::string path = dir.file("song" + std::to_string(i) + ".mpg");
    ktv::mediagen::ClipOptions o;
    o.seconds = kSongSeconds;
    o.leftHz = 300.0 + 100.0 * i;
    o.levelDb = -4.0 * i;
    ktv::mediagen::makeClip(path, ktv::mediagen::Kind::Mpg, o);
    songs.push_back(path);
  }
  // 60 s x 3 songs = 180 s of audio.
  const double audioSeconds = kSongSeconds * kSongs;

  // Each twice; the second round counts (files in the page cache, plugins loaded).
  double bareCpu = 0.0, meterCpu = 0.0;
  for (int round = 0; round < 2; ++round) {
    double t0 = cpuSeconds();
    for (const std::string& s : songs) bareDecode(s);
    bareCpu = cpuSeconds() - t0;
    t0 = cpuSeconds();
    for (const std::string& s : songs) {
      const ktv::loudness::FileMeasurement m = ktv::loudness::measureFile(s);
      // A failed measurement or a missing first stream ends the benchmark with exit status 1.
      if (!m.error.empty() || m.streams.empty() || !m.streams[0]) {
        std::fprintf(stderr, "bench_loudness: %s not measured: %s\n", s.c_str(), m.error.c_str());
        return 1;
      }
      // Loudness values are printed only in the counted round.
      if (round == 1)
        std::printf("  %s: %.1f LUFS, %.1f dBTP\n", s.substr(s.rfind('/') + 1).c_str(),
                    m.streams[0]->integratedLufs, m.streams[0]->truePeakDbtp);
    }
    meterCpu = cpuSeconds() - t0;
  }
  // 180 s of audio over 1.5 s of CPU gives 120x real time.
  const double bareSpeed = audioSeconds / bareCpu;
  const double meterSpeed = audioSeconds / meterCpu;
  std::printf("bare audio decode of %d MPEG-1 songs (%.0f s of audio): %.2f s CPU, %.0fx real time\n",
              kSongs, audioSeconds, bareCpu, bareSpeed);
  std::printf("loudness measurement of the same songs: %.2f s CPU, %.0fx real time "
              "(goal >= %.0fx): %s\n",
              meterCpu, meterSpeed, kGoal, meterSpeed >= kGoal ? "ok" : "UNDER GOAL");
  // The exit status stays 0 even under the goal.
  return 0;
}
