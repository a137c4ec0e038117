// The channel control: the frame kernel, the balancer and dual-channel elements measured at the
// output of real pipelines, the components' life across graphs, and the channel step.
#include <gst/gst.h>
#include <gst/audio/audio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "common/media/engine.h"
#include "stage/balancer/balancer.h"
#include "tests/media/media_test_util.h"

using ktv::media::Engine;
using ktv::mediagen::Kind;
using ktv::stage::acLeft;
using ktv::stage::acRight;
using ktv::stage::acStereo;
using ktv::stage::balance_frames;
using ktv::stage::TAudioChannel;
using ktv::stage::TBalancer;
using ktv::stage::TDecoderControl;
using ktv::test::waitUntil;

namespace {

// Each int is narrowed to uint8_t, so only values from 0 to 255 come through unchanged; the tests
// below pass only such bytes.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(std::uint8_t(v));
  return out;
}

// As the expected bytes show, acLeft copies each frame's second sample over its first and acRight
// copies the first over the second, while acStereo leaves the bytes alone. For example, the first
// frame 0x0111 0x0222 becomes 0x0222 0x0222 under acLeft.
TEST(BalanceFrames, SixteenBitFramesTakeOneSideOnBoth) {
  // L1 R1 L2 R2 (little-endian 16-bit): acLeft gives R1 R1 R2 R2, acRight L1 L1 L2 L2.
  const auto input = bytes({0x11, 0x01, 0x22, 0x02, 0x33, 0x03, 0x44, 0x04});
  struct Case {
    TAudioChannel mode;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {acStereo, input},
      {acLeft, bytes({0x22, 0x02, 0x22, 0x02, 0x44, 0x04, 0x44, 0x04})},
      {acRight, bytes({0x11, 0x01, 0x11, 0x01, 0x33, 0x03, 0x33, 0x03})},
  };
  for (const Case& c : cases) {
    // balance_frames rewrites the buffer in place, so each mode starts from a fresh copy of the
    // input.
    auto data = input;
    balance_frames(data.data(), data.size(), 16, c.mode);
    EXPECT_EQ(data, c.expected) << "mode " << int(c.mode);
  }
}

// For 16 bits: w = 2, so each frame is 4 bytes and length = 37 * 4 + 3 = 151. Bytes 0..147 hold
// whole frames, and the 3 bytes after them are a partial frame that must come out as it went in.
TEST(BalanceFrames, EveryWidthRewritesWholeFramesAndLeavesThePartialOne) {
  for (int bits : {8, 16, 24, 32}) {
    const std::size_t w = std::size_t(bits / 8);
    const std::size_t frames = 37;  // odd, so that word-wise paths meet a tail
    // 2 * w - 1 is the longest tail that is still not a whole frame, one byte short of another
    // frame at every width.
    const std::size_t length = frames * 2 * w + (2 * w - 1);
    std::vector<std::uint8_t> input(length);
    // Bytes are numbered 1, 2, 3 and onward, wrapping past 255, so a copied sample can be told
    // apart from the one it replaced.
    std::iota(input.begin(), input.end(), std::uint8_t(1));
    for (TAudioChannel mode : {acLeft, acRight}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, mode " << int(mode));
      auto data = input;
      balance_frames(data.data(), data.size(), bits, mode);
      for (std::size_t f = 0; f < frames; ++f) {
        const std::uint8_t* frame = data.data() + f * 2 * w;
        // The sample that should fill both halves of frame f: the input's second sample for
        // acLeft, its first for acRight. Both memcmp calls below compare against this same source.
        const std::uint8_t* source = input.data() + f * 2 * w + (mode == acLeft ? w : 0);
        ASSERT_EQ(std::memcmp(frame, source, w), 0) << "frame " << f << " left";
        ASSERT_EQ(std::memcmp(frame + w, source, w), 0) << "frame " << f << " right";
      }
      // The untouched tail starts right after the whole frames, for example at byte 148 of 151 at
      // 16 bits.
      EXPECT_TRUE(std::equal(data.begin() + long(frames * 2 * w), data.end(),
                             input.begin() + long(frames * 2 * w)))
          << "the trailing partial frame is untouched";
    }
  }
}

// 96 bytes is a whole number of frames at every width tried here (48 bits: 8 frames of 12 bytes;
// 64 bits: 6 of 16), so an unchanged buffer shows the width was refused, not that the data was too
// short.
TEST(BalanceFrames, OtherWidthsAndStereoPassUnchanged) {
  std::vector<std::uint8_t> input(96);
  std::iota(input.begin(), input.end(), std::uint8_t(1));
  for (int bits : {0, 4, 12, 20, 48, 64}) {
    for (TAudioChannel mode : {acStereo, acLeft, acRight}) {
      auto data = input;
      balance_frames(data.data(), data.size(), bits, mode);
      EXPECT_EQ(data, input) << bits << " bits, mode " << int(mode);
    }
  }
  // A supported width with acStereo must also leave every byte as it was.
  auto data = input;
  balance_frames(data.data(), data.size(), 16, acStereo);
  EXPECT_EQ(data, input);
  balance_frames(nullptr, 0, 16, acLeft);  // nothing to do, no crash
}

// Pushes one buffer of the given format through an element and returns what comes out.
std::vector<std::uint8_t> throughElement(GstElement* element, const char* format, int channels,
                                         const std::vector<std::uint8_t>& input) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, format, "rate",
                                      G_TYPE_INT, 44100, "channels", G_TYPE_INT, channels,
                                      "layout", G_TYPE_STRING, "interleaved", nullptr);
  // Raw audio with more than two channels needs a channel-mask in its caps; 0 means the channels
  // carry no positions.
  if (channels > 2) gst_caps_set_simple(caps, "channel-mask", GST_TYPE_BITMASK, guint64(0), nullptr);
  // Time format makes the PTS set below a time, which appsrc passes downstream.
  g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
  // Without sync, appsink hands over the sample at once instead of waiting for its timestamp on
  // the clock.
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_caps_unref(caps);
  // The bin takes the element's floating reference, so the pipeline owns it from here, and it is
  // freed with the pipeline at the end. A caller must not reuse an element after passing it in.
  gst_bin_add_many(GST_BIN(pipeline), src, element, sink, nullptr);
  EXPECT_TRUE(gst_element_link_many(src, element, sink, nullptr));
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // The bytes are copied into the buffer, so input stays untouched for the caller's comparison.
  GstBuffer* buffer = gst_buffer_new_memdup(input.data(), input.size());
  GST_BUFFER_PTS(buffer) = 0;
  GstFlowReturn pushed = GST_FLOW_ERROR;
  // The push-buffer signal does not take ownership of the buffer, which is why it is released
  // right after.
  g_signal_emit_by_name(src, "push-buffer", buffer, &pushed);
  EXPECT_EQ(pushed, GST_FLOW_OK);
  gst_buffer_unref(buffer);
  std::vector<std::uint8_t> out;
  GstSample* sample = nullptr;
  // This waits up to 10 s for one sample. On a timeout sample stays null and the function returns
  // an empty vector, so the caller's size check fails instead of the test hanging.
  g_signal_emit_by_name(sink, "try-pull-sample", GstClockTime(10 * GST_SECOND), &sample);
  if (sample) {
    GstMapInfo map;
    GstBuffer* got = gst_sample_get_buffer(sample);
    gst_buffer_map(got, &map, GST_MAP_READ);
    out.assign(map.data, map.data + map.size);
    gst_buffer_unmap(got, &map);
    gst_sample_unref(sample);
  }
  // The pipeline is set to NULL before its last reference is dropped, which takes down the
  // elements inside it.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return out;
}

// Two-channel streams of 1 to 4 bytes per sample must be rewritten. The mono and six-channel cases
// must come out byte for byte as they went in.
TEST(ChannelElements, RewriteTwoChannelStreamsOfTheNegotiatedWidthOnly) {
  struct Case {
    const char* format;
    int channels;
    int width;  // bytes per sample
    bool rewritten;
  } cases[] = {
      {"S16LE", 2, 2, true}, {"S24LE", 2, 3, true}, {"F32LE", 2, 4, true}, {"U8", 2, 1, true},
      {"S16LE", 1, 2, false}, {"S16LE", 6, 2, false}, {"F32LE", 6, 4, false},
  };
  TBalancer balancer;  // registers the elements
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " x" << c.channels);
    // 64 frames of the case's format, for example 3 * 2 * 64 = 384 bytes for S24LE stereo.
    std::vector<std::uint8_t> input(std::size_t(c.width * c.channels * 64));
    std::iota(input.begin(), input.end(), std::uint8_t(3));
    // The balancer with acLeft, and the dual-channel control with mode 2: the same rule.
    GstElement* filter = gst_element_factory_make("ktvbalancerfilter", nullptr);
    // The channel property takes a guint, so the enum is cast to match the varargs setter.
    g_object_set(filter, "channel", guint(acLeft), nullptr);
    GstElement* dual = gst_element_factory_make("ktvdualchannel", nullptr);
    g_object_set(dual, "mode", 2, nullptr);
    // Each element is consumed by the pipeline inside throughElement, so new ones are made for
    // every case.
    for (GstElement* element : {filter, dual}) {
      const auto out = throughElement(element, c.format, c.channels, input);
      ASSERT_EQ(out.size(), input.size());
      if (!c.rewritten) {
        EXPECT_EQ(out, input);
        continue;
      }
      const std::size_t w = std::size_t(c.width);
      // Both halves of every frame must equal the input's second sample, at offset w, for the
      // filter and the dual-channel element alike.
      for (std::size_t f = 0; f < input.size() / (2 * w); ++f) {
        ASSERT_EQ(std::memcmp(out.data() + f * 2 * w, input.data() + f * 2 * w + w, w), 0);
        ASSERT_EQ(std::memcmp(out.data() + f * 2 * w + w, input.data() + f * 2 * w + w, w), 0);
      }
    }
  }
}

// A graph as the stage builds it: the decoder control first, the balancer after it, and a
// capture as the audio sink.
struct StageGraph {
  // Both components are given the engine before it is made active; the component tests show an
  // element joins a graph when that graph becomes active. graphComplete is counted, and the last
  // playbackError text is kept.
  explicit StageGraph(bool sync) : capture(sync) {
    engine.setAudioSink(capture.sink());
    decoder.setFilterGraph(&engine);
    balancer.setFilterGraph(&engine);
    engine.setActive(true);
    QObject::connect(&engine, &Engine::graphComplete, [this] { ++complete; });
    QObject::connect(&engine, &Engine::playbackError, [this](const QString& e) { error = e; });
  }
  // This returns true only if run() succeeds and, once either a completion or an error arrives
  // within waitUntil's wait, exactly one graphComplete came. A second completion, or an error,
  // makes it false.
  bool playToEnd(const std::string& path) {
    complete = 0;
    error.clear();
    capture.clear();
    engine.clear();
    engine.renderFile(QString::fromStdString(path));
    return engine.run() && waitUntil([this] { return complete > 0 || !error.isEmpty(); }) &&
           complete == 1;
  }
  // capture is declared before engine, so it is built first (the constructor hands engine its
  // sink) and destroyed after the engine.
  ktv::test::AudioCapture capture;
  Engine engine;
  TDecoderControl decoder;
  TBalancer balancer;
  int complete = 0;
  QString error;
};

TEST(BalancerFilter, EachModeRewritesTheStereoSamplesOfAPlayingFile) {
  const std::string& path = ktv::test::clip(Kind::Wav);
  const auto source = ktv::test::readWavSamples(path);
  // More than 80000 samples means over 40000 stereo frames to compare.
  ASSERT_GT(source.size(), 80000u);
  // sync false lets the file play through as fast as the pipeline can run.
  StageGraph graph(false);
  for (TAudioChannel mode : {acLeft, acRight, acStereo}) {
    SCOPED_TRACE(int(mode));
    graph.balancer.setAudioChannel(mode);
    ASSERT_TRUE(graph.playToEnd(path)) << graph.error.toStdString();
    const auto out = graph.capture.samples();
    ASSERT_EQ(out.size(), source.size());
    std::size_t wrong = 0;
    // Expected output per frame: under acLeft the right sample is on both channels, under acRight
    // the left sample is, and under acStereo the frame is unchanged.
    for (std::size_t f = 0; f < out.size() / 2; ++f) {
      const std::int16_t l = source[2 * f], r = source[2 * f + 1];
      const std::int16_t wantL = mode == acLeft ? r : l;
      const std::int16_t wantR = mode == acRight ? l : r;
      if (out[2 * f] != wantL || out[2 * f + 1] != wantR) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// Frames where both channels carry the same sample, and the tone of each channel.
struct Heard {
  double equalShare, leftHz, rightHz;
};

// from is a frame index. equalShare is the fraction of frames from there on whose two samples are
// equal, and each Hz value halves crossingsPerSecond for that channel, since a tone crosses twice
// a cycle: 880 crossings a second give 440 Hz.
Heard listen(const std::vector<std::int16_t>& out, std::size_t from) {
  Heard h{};
  // When from is at or past the end, frames is 0, so equalShare stays 0 instead of dividing by
  // zero.
  const std::size_t frames = out.size() / 2 > from ? out.size() / 2 - from : 0;
  std::size_t equal = 0;
  for (std::size_t f = from; f < out.size() / 2; ++f)
    if (out[2 * f] == out[2 * f + 1]) ++equal;
  h.equalShare = frames ? double(equal) / double(frames) : 0.0;
  h.leftHz = ktv::test::crossingsPerSecond(out, from, frames, 0) / 2;
  h.rightHz = ktv::test::crossingsPerSecond(out, from, frames, 1) / 2;
  return h;
}

TEST(DecoderControl, DualChannelModesOnAVideoCdTrack) {
  // The clip has a 440 Hz sine on the left and a 660 Hz square on the right.
  const std::string& path = ktv::test::longClip(Kind::Dat);
  struct Case {
    int mode;
    bool equal;
    double leftHz, rightHz;
  } cases[] = {{1, true, 440, 440}, {2, true, 660, 660}, {0, false, 440, 660}};
  // A synced graph plays in real time, which leaves room to change the mode partway through the
  // song.
  StageGraph graph(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    graph.complete = 0;
    graph.capture.clear();
    graph.engine.clear();
    graph.engine.renderFile(QString::fromStdString(path));
    ASSERT_TRUE(graph.engine.run());
    // Set during the song, after the start of streaming (which puts the control back to 0).
    ASSERT_TRUE(waitUntil([&] { return graph.capture.frameCount() > 4410; }));
    ASSERT_TRUE(graph.decoder.present());
    graph.decoder.setMode(c.mode);
    EXPECT_EQ(graph.decoder.mode(), c.mode);
    // Another 2205 frames (0.05 s) are skipped, so audio still in flight from before the mode
    // change is not measured.
    const std::size_t from = graph.capture.frameCount() + 2205;
    // A second of the song is enough to hear it.
    ASSERT_TRUE(waitUntil([&] { return graph.capture.frameCount() > from + 44100; }));
    ASSERT_TRUE(graph.error.isEmpty()) << graph.error.toStdString();
    const auto out = graph.capture.samples();
    // At least 10000 frames after from must be measured.
    ASSERT_GT(out.size() / 2, from + 10000);
    const Heard h = listen(out, from);
    // Modes 1 and 2 put one tone on both channels, so every frame matches. Mode 0 keeps the two
    // different tones, so fewer than 10% of frames may match. Frequencies may be off by up to 30
    // Hz.
    if (c.equal) EXPECT_EQ(h.equalShare, 1.0);
    else EXPECT_LT(h.equalShare, 0.1);
    EXPECT_NEAR(h.leftHz, c.leftHz, 30);
    EXPECT_NEAR(h.rightHz, c.rightHz, 30);
  }
}

TEST(DecoderControl, TheSongStartsChannelStepHoldsAfterTheStartOfStreaming) {
  // The balancer downstream sets the decoder back to both channels when streaming starts; the
  // song start's channel step is applied after that reset, so a .dat song plays the whole way on
  // the chosen channel (the clip: a 440 Hz sine on the left, a 660 Hz square on the right).
  struct Case {
    TAudioChannel balancer;  // left there by an earlier balancer-route song
    int state;               // channel_state at the song start
    int mode;                // the decoder's mode through the song
    double leftHz, rightHz;
  } cases[] = {{acStereo, 2, 1, 440, 440}, {acStereo, 0, 2, 660, 660},
               {acStereo, 1, 0, 440, 660}, {acLeft, 2, 1, 440, 440}};
  StageGraph graph(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    graph.balancer.setAudioChannel(c.balancer);
    graph.engine.clear();
    // On this .dat path, channel_state 2 gives decoder mode 1, 0 gives 2, and 1 gives 0. The
    // balancer keeps whatever it was left at.
    ktv::stage::apply_channel_step("/songs/TRACK.DAT", c.state, graph.balancer, graph.decoder);
    EXPECT_EQ(graph.decoder.mode(), c.mode);
    EXPECT_EQ(graph.balancer.AudioChannel(), c.balancer);
    ASSERT_TRUE(graph.playToEnd(ktv::test::clip(Kind::Dat))) << graph.error.toStdString();
    // The mode is checked again after the song, to show that the reset at the start of streaming
    // did not undo the step.
    EXPECT_EQ(graph.decoder.mode(), c.mode);
    const Heard h = listen(graph.capture.samples(), 2205);
    // Frames are all equal exactly when both channels are expected to carry the same tone.
    EXPECT_EQ(h.equalShare == 1.0, c.leftHz == c.rightHz) << h.equalShare;
    EXPECT_NEAR(h.leftHz, c.leftHz, 30);
    EXPECT_NEAR(h.rightHz, c.rightHz, 30);
  }
  // A balancer-route song's start leaves the decoder on both channels after the reset.
  ktv::stage::apply_channel_step("/songs/song.avi", 2, graph.balancer, graph.decoder);
  // An .avi goes the balancer route, so the decoder's start mode stays 0.
  EXPECT_EQ(graph.decoder.startMode(), 0);
}

TEST(BalancerComponent, KeepsOneFilterAndItsModeAcrossGraphs) {
  Engine first, second;
  TBalancer balancer;
  EXPECT_EQ(balancer.AudioChannel(), acStereo);
  EXPECT_EQ(balancer.filterName(), std::string("Audio Balancer by Orla.Venn"));
  GstElement* element = balancer.filter();
  // filter() returns the same element on every call; one filter serves every graph.
  EXPECT_EQ(balancer.filter(), element);

  balancer.setFilterGraph(&first);
  EXPECT_EQ(balancer.FilterGraph(), &first);
  balancer.setAudioChannel(acRight);
  // Two rounds show the same element joining the "audio-path" bin while the graph is active, and
  // leaving it, back in the NULL state, each time the graph goes inactive.
  for (int round = 0; round < 2; ++round) {
    first.setActive(true);
    EXPECT_STREQ(GST_OBJECT_NAME(GST_OBJECT_PARENT(element)), "audio-path");
    EXPECT_STREQ(GST_OBJECT_NAME(element), "Audio Balancer by Orla.Venn");
    first.setActive(false);
    EXPECT_EQ(GST_OBJECT_PARENT(element), nullptr);
    EXPECT_EQ(GST_STATE(element), GST_STATE_NULL);
  }
  EXPECT_EQ(balancer.AudioChannel(), acRight);
  guint channel = 99;
  g_object_get(element, "channel", &channel, nullptr);
  // The channel is read back from the element itself, so the mode is kept in the filter and not
  // only in the component.
  EXPECT_EQ(channel, guint(acRight)) << "the filter keeps its mode";

  // Moving to another graph leaves the first one.
  balancer.setFilterGraph(&second);
  first.setActive(true);
  EXPECT_EQ(GST_OBJECT_PARENT(element), nullptr);
  first.setActive(false);
  second.setActive(true);
  EXPECT_NE(GST_OBJECT_PARENT(element), nullptr);
  second.setActive(false);

  {
    // shortLived is destroyed at the end of this block; the balancer must then report no graph
    // rather than keep a pointer to the destroyed engine.
    Engine shortLived;
    balancer.setFilterGraph(&shortLived);
  }
  EXPECT_EQ(balancer.FilterGraph(), nullptr) << "a destroyed graph is forgotten";
}

TEST(DecoderControlComponent, ANewElementForEveryGraphStartingAtBoth) {
  Engine engine;
  TDecoderControl decoder;
  decoder.setFilterGraph(&engine);
  EXPECT_FALSE(decoder.present());
  // With the graph inactive there is no element yet, so the mode stays at 0.
  decoder.setMode(2);
  EXPECT_EQ(decoder.mode(), 0) << "nothing to set without a graph";

  engine.setActive(true);
  ASSERT_TRUE(decoder.present());
  EXPECT_EQ(decoder.mode(), 0);
  decoder.setMode(2);
  EXPECT_EQ(decoder.mode(), 2);
  // 7 is outside 0..2, so the element keeps mode 2.
  decoder.setMode(7);
  EXPECT_EQ(decoder.mode(), 2) << "modes other than 0, 1, 2 are ignored";
  engine.setActive(false);
  EXPECT_FALSE(decoder.present());

  // Reactivating builds a new element, which starts at mode 0 whatever the last one held.
  engine.setActive(true);
  ASSERT_TRUE(decoder.present());
  EXPECT_EQ(decoder.mode(), 0) << "a fresh graph starts with both channels";
}

// The table shows the route choice: .dat, .DAT and .MPG paths go the MPEG route, while .mpeg,
// "dat" with no dot, and other extensions go the balancer route. On the balancer route, state 0
// gives acRight, 1 gives acStereo and 2 gives acLeft; on the MPEG route, 0 gives mode 2, 1 gives
// mode 0 and 2 gives mode 1.
TEST(ChannelStep, SetsOnlyTheRouteOfTheFilesKind) {
  struct Case {
    const char* path;
    int state;
    bool mpegRoute;
    int decoderMode;        // expected on the MPEG route
    TAudioChannel balancer; // expected on the balancer route
  } cases[] = {
      {"a/b/song.dat", 0, true, 2, acStereo}, {"song.MPG", 1, true, 0, acStereo},
      {"AVSEQ01.DAT", 2, true, 1, acStereo},  {"song.avi", 0, false, 0, acRight},
      {"song.wmv", 1, false, 0, acStereo},    {"song.mp3", 2, false, 0, acLeft},
      {"song.mpeg", 0, false, 0, acRight},    {"dat", 2, false, 0, acLeft},
  };
  Engine engine;
  TBalancer balancer;
  TDecoderControl decoder;
  balancer.setFilterGraph(&engine);
  decoder.setFilterGraph(&engine);
  engine.setActive(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ktv::stage::is_mpeg_route(QString::fromUtf8(c.path)), c.mpegRoute);
    // Start both routes somewhere the step would not put them, to see which one it touched.
    const int decoderBefore = (c.decoderMode + 1) % 3;
    // Whichever mode is expected (acLeft, acRight or acStereo), this start differs from it.
    const TAudioChannel balancerBefore = c.balancer == acLeft ? acRight : acLeft;
    decoder.setMode(decoderBefore);
    balancer.setAudioChannel(balancerBefore);
    ktv::stage::apply_channel_step(QString::fromUtf8(c.path), c.state, balancer, decoder);
    // The route the step did not touch must still hold its starting value.
    EXPECT_EQ(decoder.mode(), c.mpegRoute ? c.decoderMode : decoderBefore);
    EXPECT_EQ(balancer.AudioChannel(), c.mpegRoute ? balancerBefore : c.balancer);
  }
}

}  // namespace
