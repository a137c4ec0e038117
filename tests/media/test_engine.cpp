// The engine on real pipelines: end of playback for every kind, errors for broken files, the
// volume and balance scales measured at the audio output, the playing rate, and the filter
// components' place in the graph.
#include <gst/gst.h>
#include <gtest/gtest.h>


#include <cmath>
#include <string>
#include <vector>

#include "common/media/engine.h"
#include "tests/media/media_test_util.h"

using ktv::media::Engine;
using ktv::media::FilterComponent;
using ktv::mediagen::Broken;
using ktv::mediagen::Kind;
using ktv::test::waitUntil;

namespace {

// Counts of graphComplete and playbackError signals, with the last error text. Tests reset it with
// outcome = {} before each file, so every check refers only to that file.
struct Outcome {
  int complete = 0;
  int errors = 0;
  QString lastError;
};

// The lambdas keep a reference to outcome, so it must outlive the connections or be disconnected
// first.
void watch(Engine& engine, Outcome& outcome) {
  QObject::connect(&engine, &Engine::graphComplete, [&outcome] { ++outcome.complete; });
  QObject::connect(&engine, &Engine::playbackError, [&outcome](const QString& message) {
    ++outcome.errors;
    outcome.lastError = message;
  });
}

TEST(Engine, PlaysEveryKindToItsEndOnce) {
  const Kind kinds[] = {Kind::Mpg, Kind::Dat, Kind::Avi, Kind::Wmv, Kind::Mp3, Kind::Wav};
  Engine engine;
  engine.setActive(true);
  Outcome outcome;
  watch(engine, outcome);
  for (Kind kind : kinds) {
    const std::string& path = ktv::test::clip(kind);
    SCOPED_TRACE(path);
    // Cleared before each kind; the final check after the loop therefore sees only the last file's
    // completion.
    outcome = {};
    engine.clear();
    engine.renderFile(QString::fromStdString(path));
    ASSERT_TRUE(engine.run());
    EXPECT_EQ(engine.state(), Engine::State::Running);
    ASSERT_TRUE(waitUntil([&] { return outcome.complete > 0 || outcome.errors > 0; }));
    EXPECT_EQ(outcome.errors, 0) << outcome.lastError.toStdString();
    EXPECT_EQ(outcome.complete, 1);
    EXPECT_NEAR(double(engine.durationMs()), 1000.0, 150.0);
  }
  // Nothing more arrives for the files already played.
  waitUntil([] { return false; }, 300);
  // After a 300 ms wait with a predicate that is never true, a late second completion for an
  // earlier file would show up here.
  EXPECT_EQ(outcome.complete, 1);
}

TEST(Engine, BrokenFilesEndWithoutHanging) {
  // Files that cannot be played give an error and no end; a truncated file plays what it has and
  // then either ends or fails, exactly once.
  struct Case {
    const char* name;
    std::string path;
    // A truncated file may play what it has and end normally, so for it only the single report is
    // checked.
    bool mayEnd;
  } cases[] = {
      {"missing", ktv::test::mediaPath("no-such-file.mpg"), false},
      {"empty", ktv::test::brokenFile(Broken::Empty, "empty.mpg"), false},
      {"text named .mpg", ktv::test::brokenFile(Broken::TextAsMpg, "text.mpg"), false},
      {"truncated", ktv::test::brokenFile(Broken::Truncated, "truncated.mpg"), true},
  };
  Engine engine;
  engine.setActive(true);
  Outcome outcome;
  watch(engine, outcome);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outcome = {};
    engine.renderFile(QString::fromStdString(c.path));
    // run's result is not checked because a file that already failed refuses to run.
    engine.run();
    ASSERT_TRUE(waitUntil([&] { return outcome.errors + outcome.complete > 0; }, 30000));
    // The extra 200 ms gives a duplicate report time to arrive before the count is checked against
    // exactly one.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(outcome.errors + outcome.complete, 1);
    if (!c.mayEnd) {
      EXPECT_EQ(outcome.errors, 1);
      // The error message has to name the file it was about.
      EXPECT_TRUE(outcome.lastError.contains(QString::fromStdString(c.path)));
      EXPECT_FALSE(engine.run()) << "a file that failed does not run";
    }
  }
  // The engine still plays a good file afterwards.
  outcome = {};
  engine.renderFile(QString::fromStdString(ktv::test::clip(Kind::Wav)));
  ASSERT_TRUE(engine.run());
  ASSERT_TRUE(waitUntil([&] { return outcome.complete > 0 || outcome.errors > 0; }));
  EXPECT_EQ(outcome.complete, 1);
  EXPECT_EQ(outcome.errors, 0);
}

// Plays the WAV clip with the given volume and balance into a capture and compares the output
// with the file, frame by frame, against the expected gain of each side.
TEST(Engine, VolumeAndBalanceScaleTheOutput) {
  struct Case {
    int volume, balance;
    // The cases fit a scale of hundredths of a decibel. Volume 8000 is 2000 below full, which is
    // -20 dB, a gain of 0.1. Balance 600 cuts the left by 6 dB, a gain of 10^-0.3 ≈ 0.501.
    double left, right;  // expected linear gains
  } cases[] = {
      {10000, 0, 1.0, 1.0},       {8000, 0, 0.1, 0.1},         {0, 0, 0.0, 0.0},
      {10000, -10000, 1.0, 0.0},  {10000, 10000, 0.0, 1.0},    {10000, -2000, 1.0, 0.1},
      {10000, 600, std::pow(10.0, -0.3), 1.0},
  };
  const std::string& path = ktv::test::clip(Kind::Wav);
  const std::vector<std::int16_t> source = ktv::test::readWavSamples(path);
  // At least 40000 stereo frames, so there is plenty left to compare after the skipped preroll.
  ASSERT_GT(source.size(), 80000u);
  // Without sync the capture takes buffers at decode speed, which keeps the test short.
  ktv::test::AudioCapture capture(false);
  Engine engine;
  engine.setAudioSink(capture.sink());
  engine.setActive(true);
  EXPECT_EQ(engine.volume(), 10000) << "a fresh graph plays at full volume";
  Outcome outcome;
  watch(engine, outcome);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "volume " << c.volume << " balance " << c.balance);
    outcome = {};
    capture.clear();
    engine.renderFile(QString::fromStdString(path));
    EXPECT_EQ(engine.balance(), 0) << "a new file starts centred";
    engine.setVolume(c.volume);
    engine.setBalance(c.balance);
    EXPECT_EQ(engine.volume(), c.volume);
    EXPECT_EQ(engine.balance(), c.balance);
    ASSERT_TRUE(engine.run());
    ASSERT_TRUE(waitUntil([&] { return outcome.complete > 0 || outcome.errors > 0; }));
    const std::vector<std::int16_t> out = capture.samples();
    // The same count as the file shows nothing was dropped or added on the way.
    ASSERT_EQ(out.size(), source.size());
    std::size_t bad = 0;
    // The preroll may carry the file's first buffer (up to ~46 ms) through the bin before the
    // settings made after renderFile reach it: the comparison starts after it.
    constexpr std::size_t kPrerollSamples = 2 * 2048;
    for (std::size_t i = kPrerollSamples; i < out.size(); ++i) {
      const double gain = (i % 2 == 0) ? c.left : c.right;
      // Allows 1.5 LSB of rounding plus 0.2 % of the source sample. Example: a source of 10000 at
      // gain 0.1 must come out within 21.5 of 1000.
      if (std::abs(out[i] - source[i] * gain) > 1.5 + std::abs(source[i]) * 0.002) ++bad;
    }
    EXPECT_EQ(bad, 0u);
  }
  engine.setActive(false);
  // Deactivating and activating again builds a new graph, which must start back at full volume.
  engine.setActive(true);
  EXPECT_EQ(engine.volume(), 10000) << "a fresh graph plays at full volume again";
}

TEST(Engine, RateIsSetByASeekAndANewFileStartsAtNormalSpeed) {
  Engine engine;
  engine.setActive(true);
  Outcome outcome;
  watch(engine, outcome);
  for (Kind kind : {Kind::Mpg, Kind::Dat, Kind::Avi}) {
    SCOPED_TRACE(ktv::test::clip(kind));
    outcome = {};
    engine.clear();
    engine.renderFile(QString::fromStdString(ktv::test::clip(kind)));
    ASSERT_TRUE(engine.run());
    EXPECT_TRUE(engine.hasRateControl());
    EXPECT_EQ(engine.rate(), 1.0);
    // Waits for playback to be under way, so the rate change applies to a running stream.
    ASSERT_TRUE(waitUntil([&] { return engine.positionMs() > 100; }));
    engine.setRate(2.0);
    EXPECT_EQ(engine.rate(), 2.0);
    ASSERT_TRUE(waitUntil([&] { return outcome.complete > 0 || outcome.errors > 0; }));
    EXPECT_EQ(outcome.errors, 0) << outcome.lastError.toStdString();
    EXPECT_EQ(outcome.complete, 1);
    // Stopping a graph that played fast must not hang.
    engine.stop();
  }
  // Loading a new file resets the rate to 1.0 even though the previous graph ran at 2.0.
  engine.renderFile(QString::fromStdString(ktv::test::clip(Kind::Mpg)));
  EXPECT_EQ(engine.rate(), 1.0);
  engine.clear();
}

TEST(Engine, PositionIsReportedAndSeekingJumpsToTheEnd) {
  Engine engine;
  engine.setActive(true);
  Outcome outcome;
  watch(engine, outcome);
  qint64 lastPosition = -1, lastDuration = -1;
  QObject::connect(&engine, &Engine::positionChanged, [&](qint64 position, qint64 duration) {
    lastPosition = position;
    lastDuration = duration;
  });
  engine.renderFile(QString::fromStdString(ktv::test::longClip(Kind::Mpg)));
  ASSERT_TRUE(engine.run());
  ASSERT_TRUE(waitUntil([&] { return lastPosition > 0; }));
  EXPECT_NEAR(double(lastDuration), 4000.0, 200.0);
  // Seeks while paused, then waits up to 10 s for the position to reach the new spot before
  // playing on.
  engine.pause();
  EXPECT_EQ(engine.state(), Engine::State::Paused);
  engine.seekMs(3500);
  ASSERT_TRUE(waitUntil([&] { return engine.positionMs() >= 3400; }, 10000));
  ASSERT_TRUE(engine.run());
  ASSERT_TRUE(waitUntil([&] { return outcome.complete > 0 || outcome.errors > 0; }, 10000));
  EXPECT_EQ(outcome.complete, 1);
  EXPECT_EQ(outcome.errors, 0);
}

TEST(Engine, ClearingAPlayingFileDropsItsEnd) {
  Engine engine;
  engine.setActive(true);
  Outcome outcome;
  watch(engine, outcome);
  const QString first = QString::fromStdString(ktv::test::longClip(Kind::Mpg));
  const QString second = QString::fromStdString(ktv::test::clip(Kind::Wav));
  engine.renderFile(first);
  ASSERT_TRUE(engine.run());
  ASSERT_TRUE(waitUntil([&] { return engine.positionMs() > 50; }));
  // Cleared while playing: the first file must never report graphComplete.
  engine.clear();
  EXPECT_EQ(engine.state(), Engine::State::Stopped);
  EXPECT_FALSE(engine.run()) << "nothing is rendered after clear";
  engine.renderFile(second);
  EXPECT_EQ(engine.currentFile(), second);
  ASSERT_TRUE(engine.run());
  ASSERT_TRUE(waitUntil([&] { return outcome.complete > 0; }));
  // A late end from the first file would raise the count above one during this wait.
  waitUntil([] { return false; }, 300);
  EXPECT_EQ(outcome.complete, 1);
  EXPECT_EQ(outcome.errors, 0);
}

TEST(Engine, AFilePlayedLeavesNothingBehind) {
  // Every element made for a file goes once the next file is loaded: a night of songs must not
  // keep every song's decoding chain.
  Engine engine;
  engine.setActive(true);
  Outcome outcome;
  watch(engine, outcome);
  engine.renderFile(QString::fromStdString(ktv::test::clip(Kind::Mpg)));
  ASSERT_TRUE(engine.run());
  ASSERT_TRUE(waitUntil([&] { return outcome.complete > 0; }));
  // A weak reference becomes null once the element is finalised, without keeping it alive itself.
  GWeakRef source;
  g_weak_ref_init(&source, nullptr);
  for (GstElement* e : engine.filters())
    if (std::string(GST_OBJECT_NAME(e)) == "source") g_weak_ref_set(&source, e);
  // g_weak_ref_get returns a strong reference or null; that reference is dropped straight away.
  auto* found = static_cast<GObject*>(g_weak_ref_get(&source));
  ASSERT_NE(found, nullptr) << "the file's source element";
  g_object_unref(found);

  engine.clear();
  engine.renderFile(QString::fromStdString(ktv::test::clip(Kind::Wav)));
  ASSERT_TRUE(engine.run());
  // The count is not reset, so more than one completion means the second file has also ended.
  ASSERT_TRUE(waitUntil([&] { return outcome.complete > 1; }));
  engine.clear();
  // Messages of the first file may still be on their way to the GUI thread; once they are
  // handled nothing may hold its elements any more.
  const bool gone = waitUntil([&] {
    auto* left = static_cast<GObject*>(g_weak_ref_get(&source));
    if (!left) return true;
    g_object_unref(left);
    return false;
  });
  EXPECT_TRUE(gone) << "the first file's source element is still alive";
  // A GWeakRef initialised with g_weak_ref_init has to be cleared before it goes out of scope.
  g_weak_ref_clear(&source);
}

TEST(Engine, AStalledFileIsReportedInsteadOfWaitingForever) {
  // An audio sink that takes one buffer and then never lets the stream go on.
  GstElement* stuck = gst_element_factory_make("appsink", nullptr);
  // Holds a single buffer, never drops, and no one pulls from it, so the stream blocks once it is
  // full.
  g_object_set(stuck, "max-buffers", 1u, "drop", FALSE, "sync", FALSE, nullptr);
  Engine engine;
  engine.setAudioSink(stuck);
  // 1.5 s without progress is reported as a playback error instead of waiting forever.
  engine.setStallTimeout(1500);
  engine.setActive(true);
  Outcome outcome;
  watch(engine, outcome);
  engine.renderFile(QString::fromStdString(ktv::test::clip(Kind::Wav)));
  ASSERT_TRUE(engine.run());
  ASSERT_TRUE(waitUntil([&] { return outcome.errors > 0 || outcome.complete > 0; }, 30000));
  EXPECT_EQ(outcome.errors, 1);
  EXPECT_EQ(outcome.complete, 0);
  // The stall report says it was about progress, unlike the end or error of a broken file.
  EXPECT_TRUE(outcome.lastError.contains("progress"));
}

// A component with an identity element that records what the engine tells it.
class RecordingComponent : public FilterComponent {
 public:
  explicit RecordingComponent(std::string name) : name_(std::move(name)) {
    element_ = gst_element_factory_make("identity", nullptr);
    // Sinks the floating reference, so the component keeps the same element through every graph it
    // joins and leaves.
    gst_object_ref_sink(element_);
  }
  ~RecordingComponent() override { gst_object_unref(element_); }
  GstElement* filter() override { return element_; }
  std::string filterName() const override { return name_; }
  void notify(Notify what) override { log.push_back(what); }
  GstElement* element() const { return element_; }
  std::vector<Notify> log;

 private:
  std::string name_;
  GstElement* element_;
};

// A linear search through the current graph's filter elements.
bool inGraph(const Engine& engine, GstElement* element) {
  for (GstElement* e : engine.filters())
    if (e == element) return true;
  return false;
}

TEST(Engine, FilterComponentsJoinEveryGraphInTheirOrder) {
  using N = FilterComponent::Notify;
  RecordingComponent first("first filter"), second("second filter");
  Engine engine;
  engine.addFilterComponent(&first);
  engine.addFilterComponent(&second);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    first.log.clear();
    engine.setActive(true);
    // Activating builds a graph and tells each component Adding, then Added.
    EXPECT_EQ(first.log, (std::vector<N>{N::Adding, N::Added}));
    ASSERT_TRUE(inGraph(engine, first.element()));
    ASSERT_TRUE(inGraph(engine, second.element()));
    // filterName() becomes the element's object name.
    EXPECT_STREQ(GST_OBJECT_NAME(first.element()), "first filter");
    // first feeds second in the audio path.
    GstPad* src = gst_element_get_static_pad(first.element(), "src");
    GstPad* peer = gst_pad_get_peer(src);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(GST_ELEMENT(GST_OBJECT_PARENT(peer)), second.element());
    gst_object_unref(peer);
    gst_object_unref(src);

    Outcome outcome;
    watch(engine, outcome);
    engine.renderFile(QString::fromStdString(ktv::test::clip(Kind::Wav)));
    ASSERT_TRUE(engine.run());
    ASSERT_TRUE(waitUntil([&] { return outcome.complete > 0 || outcome.errors > 0; }));
    EXPECT_EQ(outcome.complete, 1);
    engine.clear();
    // clear drops only the file; the component stays in the graph.
    EXPECT_TRUE(inGraph(engine, first.element())) << "clear keeps the components";

    first.log.clear();
    engine.setActive(false);
    // Deactivating tells Removing, then Removed, and unparents the element, so it is free to join
    // the next graph.
    EXPECT_EQ(first.log, (std::vector<N>{N::Removing, N::Removed}));
    EXPECT_EQ(GST_OBJECT_PARENT(first.element()), nullptr);
    EXPECT_TRUE(engine.filters().empty());
    // outcome is local to the round and the lambdas keep a reference to it; without disconnecting,
    // the next round's signals would write into a dead object.
    QObject::disconnect(&engine, nullptr, nullptr, nullptr);
  }
  // Once removed, a component is left out of graphs built afterwards, while the others still join.
  engine.removeFilterComponent(&first);
  engine.setActive(true);
  EXPECT_FALSE(inGraph(engine, first.element()));
  EXPECT_TRUE(inGraph(engine, second.element()));
}

TEST(Engine, SaysOnceForEachFileWhetherItHasVideo) {
  Engine engine;
  engine.setActive(true);
  std::vector<bool> told;
  QObject::connect(&engine, &Engine::streamsKnown, [&](bool video) { told.push_back(video); });
  for (Kind kind : {Kind::Mpg, Kind::Dat, Kind::Avi, Kind::Wmv, Kind::Mp3, Kind::Wav}) {
    const std::string& path = ktv::test::clip(kind);
    SCOPED_TRACE(path);
    told.clear();
    engine.clear();
    engine.renderFile(QString::fromStdString(path));
    // Before run, whether the file has video is not reported yet.
    EXPECT_FALSE(engine.hasVideo());
    ASSERT_TRUE(engine.run());
    ASSERT_TRUE(waitUntil([&] { return !told.empty(); }));
    // Only the MP3 and WAV clips have no video stream.
    const bool video = kind != Kind::Mp3 && kind != Kind::Wav;
    EXPECT_EQ(told, std::vector<bool>{video});
    EXPECT_EQ(engine.hasVideo(), video);
    // streamsKnown must not fire again for the same file after a seek.
    engine.seekMs(300);  // a seek opens nothing anew
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(told.size(), 1u);
  }
}

}  // namespace
