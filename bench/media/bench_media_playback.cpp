// Playback costs of the engine and its video window beside a bare playbin in the same run:
//  - render + run until the first frame is painted, against a bare playbin's first video buffer
//    at a fakesink (goal: at most 1.5x the bare figure);
//  - CPU share of one core while the window plays 10 s of 720x576 MPEG-1 and of 1080p30, against
//    a bare playbin decoding the same file into an appsink (goal: at most 1.3x).
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QEventLoop>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "common/media/engine.h"
#include "common/media/video_window.h"
#include "common/mediagen/mediagen.h"
#include "tests/support/temp_dir.h"

using ktv::media::Engine;
using ktv::media::VideoWindow;

namespace {

using ktv::bench::median;

using ktv::bench::cpuSeconds;

// Polls done, letting Qt handle events for up to 5 ms and then sleeping 200 µs on each pass. It
// returns false once more than ms milliseconds have passed. Callers ignore the result, so a frame
// that never arrives is timed at about the full timeout.
bool spin(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
  return true;
}

std::string uriOf(const std::string& path) {
  // gst_filename_to_uri returns a newly allocated string, which is copied into a std::string
  // before g_free releases it.
  gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
  std::string s = uri;
  g_free(uri);
  return s;
}

// Runs on a GStreamer streaming thread while spin reads the flag on the main thread, hence the
// atomic. Returning GST_PAD_PROBE_REMOVE detaches the probe, so only the first buffer sets it.
GstPadProbeReturn markFirst(GstPad*, GstPadProbeInfo*, gpointer flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
  return GST_PAD_PROBE_REMOVE;
}

// Milliseconds from PLAYING to the first video buffer at a bare playbin's fakesink.
double bareFirstFrameMs(const std::string& path) {
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  GstElement* video = gst_element_factory_make("fakesink", nullptr);
  GstElement* audio = gst_element_factory_make("fakesink", nullptr);
  g_object_set(video, "sync", TRUE, nullptr);
  g_object_set(audio, "sync", TRUE, nullptr);
  g_object_set(playbin, "video-sink", video, "audio-sink", audio, "uri", uriOf(path).c_str(), nullptr);
  std::atomic<bool> first{false};
  GstPad* pad = gst_element_get_static_pad(video, "sink");
  // The probe sits on the video fakesink's sink pad, so the timing stops when the first buffer
  // arrives there.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, markFirst, &first, nullptr);
  // Drops only the reference taken by gst_element_get_static_pad; the pad and its probe stay with
  // the fakesink.
  gst_object_unref(pad);
  QElapsedTimer t;
  t.start();
  gst_element_set_state(playbin, GST_STATE_PLAYING);
  spin([&] { return first.load(); }, 10000);
  const double ms = double(t.nsecsElapsed()) / 1e6;
  // The pipeline goes to NULL before its last reference is dropped, as GStreamer requires before
  // an element is freed.
  gst_element_set_state(playbin, GST_STATE_NULL);
  gst_object_unref(playbin);
  return ms;
}

// Milliseconds from renderFile to the first frame painted by the window.
double engineFirstFrameMs(Engine& engine, VideoWindow& window, const std::string& path) {
  int painted = 0;
  // The lambda captures the local painted by reference, so it is disconnected before returning;
  // otherwise later frames on the same window would write to a variable that no longer exists.
  auto c = QObject::connect(&window, &VideoWindow::framePainted, [&] { ++painted; });
  QElapsedTimer t;
  t.start();
  engine.renderFile(QString::fromStdString(path));
  engine.run();
  spin([&] { return painted > 0; }, 10000);
  const double ms = double(t.nsecsElapsed()) / 1e6;
  QObject::disconnect(c);
  // Clears the engine so the next call on the same engine and window starts from empty; main
  // reuses them eight times.
  engine.clear();
  return ms;
}

// Share of one core: CPU seconds over wall seconds. For example, 2.5 s of CPU over 10 s gives
// 0.25, printed as 25%. A zero wall time yields 0.
struct Share {
  double cpu, wall;
  double share() const { return wall > 0 ? cpu / wall : 0; }
};

Share bareDecode(const std::string& path) {
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  GstElement* video = gst_element_factory_make("appsink", nullptr);
  GstElement* audio = gst_element_factory_make("fakesink", nullptr);
  GstCaps* caps = gst_caps_from_string("video/x-raw, format=(string)BGRx");
  // BGRx caps make the bare decode also produce 32-bit frames. With max-buffers 2 and drop set, a
  // slow consumer loses old buffers instead of stalling the pipeline.
  g_object_set(video, "caps", caps, "sync", TRUE, "max-buffers", 2u, "drop", TRUE, nullptr);
  gst_caps_unref(caps);
  GstAppSinkCallbacks callbacks{};
  // A lambda without captures converts to the plain function pointer that GstAppSinkCallbacks
  // expects. Each sample is pulled and released at once.
  callbacks.new_sample = [](GstAppSink* sink, gpointer) {
    if (GstSample* s = gst_app_sink_pull_sample(sink)) gst_sample_unref(s);
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(video), &callbacks, nullptr, nullptr);
  g_object_set(audio, "sync", TRUE, nullptr);
  g_object_set(playbin, "video-sink", video, "audio-sink", audio, "uri", uriOf(path).c_str(), nullptr);
  GstBus* bus = gst_element_get_bus(playbin);
  const double c0 = cpuSeconds();
  QElapsedTimer t;
  t.start();
  gst_element_set_state(playbin, GST_STATE_PLAYING);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                             GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const Share share{cpuSeconds() - c0, double(t.nsecsElapsed()) / 1e9};
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(playbin, GST_STATE_NULL);
  gst_object_unref(playbin);
  return share;
}

Share windowDecode(const std::string& path, int width, int height) {
  VideoWindow window;
  window.resize(width, height);
  window.show();
  Engine engine;
  engine.setVideoWindow(&window);
  engine.setActive(true);
  // The event loop waits without spinning, as the programs do.
  QEventLoop loop;
  QObject::connect(&engine, &Engine::graphComplete, &loop, &QEventLoop::quit);
  QObject::connect(&engine, &Engine::playbackError, [&](const QString& e) {
    std::fprintf(stderr, "error: %s\n", qPrintable(e));
    loop.quit();
  });
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  const double c0 = cpuSeconds();
  QElapsedTimer t;
  t.start();
  engine.renderFile(QString::fromStdString(path));
  engine.run();
  loop.exec();
  // The return value is computed before the window and engine are destroyed, so their teardown is
  // not counted.
  return {cpuSeconds() - c0, double(t.nsecsElapsed()) / 1e9};
}

}  // namespace

int main(int argc, char** argv) {
  ktv::bench::offscreen_environment();
  QApplication app(argc, argv);
  const ktv::test::TempDir dir;
  const std::string small = dir.file("small.mpg");
  const std::string pal = dir.file("pal.mpg");
  const std::string hd = dir.file("hd.mpg");
  {
    // One ClipOptions is reused, so later clips inherit earlier settings. pal and hd both last 10
    // s, and hd keeps every field that is not set again.
    ktv::mediagen::ClipOptions o;
    o.seconds = 2;
    o.title = "first frame";
    ktv::mediagen::makeClip(small, ktv::mediagen::Kind::Mpg, o);
    o.seconds = 10;
    o.width = 720;
    o.height = 576;
    o.title = "720x576";
    ktv::mediagen::makeClip(pal, ktv::mediagen::Kind::Mpg, o);
    o.width = 1920;
    o.height = 1080;
    o.fps = 30;
    o.title = "1080p30";
    ktv::mediagen::makeClip(hd, ktv::mediagen::Kind::Mpg, o);
  }

  QElapsedTimer init;
  init.start();
  Engine::initialize();
  std::printf("Engine::initialize (GStreamer, private elements, decoder warm-up): %.1f ms\n",
              double(init.nsecsElapsed()) / 1e6);

  VideoWindow window;
  window.resize(352, 288);
  window.show();
  Engine engine;
  engine.setVideoWindow(&window);
  engine.setActive(true);
  // The first playback of the process is printed on its own and kept out of the medians below.
  std::printf("first playback of the process, render + run -> first frame painted: %.1f ms\n",
              engineFirstFrameMs(engine, window, small));

  std::vector<double> bare, ours;
  // Bare and engine runs alternate, seven of each. The median of seven is the fourth value once
  // sorted.
  for (int i = 0; i < 7; ++i) {
    bare.push_back(bareFirstFrameMs(small));
    ours.push_back(engineFirstFrameMs(engine, window, small));
  }
  const double bareMs = median(bare), oursMs = median(ours);
  std::printf("render + run -> first frame painted: %.1f ms (median of 7); bare playbin to fakesink: "
              "%.1f ms; ratio %.2f (goal <= 1.50)%s\n",
              oursMs, bareMs, oursMs / bareMs, oursMs / bareMs <= 1.5 ? "" : "  (above goal)");

  struct Run {
    const char* name;
    std::string path;
    int w, h;
  } runs[] = {{"720x576 MPEG-1, window 720x576", pal, 720, 576},
              {"1080p30 MPEG-1, window 1280x720", hd, 1280, 720}};
  for (const Run& r : runs) {
    const Share b = bareDecode(r.path);
    const Share o = windowDecode(r.path, r.w, r.h);
    // Window share over bare share. For example, 0.39 over 0.30 gives exactly the 1.30 goal.
    const double ratio = o.share() / b.share();
    std::printf("%s: CPU %.1f%% of one core (%.2f s over %.2f s); bare appsink decode %.1f%%; ratio "
                "%.2f (goal <= 1.30)%s\n",
                r.name, o.share() * 100, o.cpu, o.wall, b.share() * 100, ratio,
                ratio <= 1.3 ? "" : "  (above goal)");
  }
  // The goals only mark rows as above goal; the exit status is 0 regardless.
  return 0;
}
