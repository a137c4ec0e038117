#include "common/media/engine.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/media/audio_out.h"
#include "common/media/bin_walk.h"
#include "common/media/frame_delivery.h"
#include "common/media/key_shift.h"
#include "common/media/private_elements.h"
#include "common/media/video_window.h"

namespace ktv::media {

namespace {

std::atomic<bool> g_silentSinks{false};

bool silentSinks() {
  return g_silentSinks.load() || qEnvironmentVariable("KTV_SILENT_SINKS") == QLatin1String("1");
}

// playbin's flags: video, audio and its own software volume; no subtitles, no visualisation.
constexpr guint kPlayFlagVideo = 1u << 0;
constexpr guint kPlayFlagAudio = 1u << 1;
constexpr guint kPlayFlagSoftVolume = 1u << 4;

// A mapped frame kept alive for as long as a QImage shows it.
struct HeldFrame {
  GstVideoFrame frame;
  GstSample* sample;
};

void releaseFrame(void* info) {
  auto* held = static_cast<HeldFrame*>(info);
  gst_video_frame_unmap(&held->frame);
  gst_sample_unref(held->sample);
  delete held;
}

// Hands one BGRx frame to the window without copying it: the QImage reads the mapped buffer
// (read-only; a change to the image would detach into a copy) and releases it when the last
// copy of the image goes. The frames come out of the converter's own pool, which grows as
// needed, so holding the shown frame never starves the stream.
void deliverSample(GstSample* sample, VideoWindow* window) {
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstVideoInfo info;
  if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return;
  auto* held = new HeldFrame;
  if (!gst_video_frame_map(&held->frame, &info, buffer, GST_MAP_READ)) {
    delete held;
    return;
  }
  held->sample = gst_sample_ref(sample);
  const QImage image(static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&held->frame, 0)),
                     GST_VIDEO_FRAME_WIDTH(&held->frame), GST_VIDEO_FRAME_HEIGHT(&held->frame),
                     GST_VIDEO_FRAME_PLANE_STRIDE(&held->frame, 0), QImage::Format_RGB32,
                     releaseFrame, held);
  const double par = info.par_d > 0 && info.par_n > 0 ? double(info.par_n) / info.par_d : 1.0;
  deliverFrame(window, image, par);
}

GstFlowReturn onNewSample(GstAppSink* sink, gpointer user) {
  if (GstSample* sample = gst_app_sink_pull_sample(sink)) {
    deliverSample(sample, static_cast<VideoWindow*>(user));
    gst_sample_unref(sample);
  }
  return GST_FLOW_OK;
}

GstFlowReturn onNewPreroll(GstAppSink* sink, gpointer user) {
  if (GstSample* sample = gst_app_sink_pull_preroll(sink)) {
    deliverSample(sample, static_cast<VideoWindow*>(user));
    gst_sample_unref(sample);
  }
  return GST_FLOW_OK;
}

GstElement* makeFakeSink(const char* name) {
  GstElement* sink = gst_element_factory_make("fakesink", name);
  g_object_set(sink, "sync", TRUE, "enable-last-sample", FALSE, nullptr);
  return sink;
}

// The appsink that feeds a video window: BGRx frames, at most two queued, late ones dropped.
GstElement* makeWindowSink(VideoWindow* window) {
  GstElement* sink = gst_element_factory_make("appsink", "video-window-sink");
  GstCaps* caps = gst_caps_from_string("video/x-raw, format=(string)BGRx");
  g_object_set(sink, "caps", caps, "max-buffers", 2u, "drop", TRUE, "sync", TRUE,
               "enable-last-sample", FALSE, "emit-signals", FALSE, nullptr);
  gst_caps_unref(caps);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onNewSample;
  callbacks.new_preroll = onNewPreroll;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, window, nullptr);
  return sink;
}

// The sound card's buffer: short, so that the room hears a channel, volume or key change soon
// after the engine made it (the sinks' default holds 200 ms).
constexpr gint64 kCardBufferUs = 80000;
constexpr gint64 kCardPeriodUs = 10000;

void onAudioSinkChild(GstBin*, GstElement* child, gpointer) {
  GObjectClass* klass = G_OBJECT_GET_CLASS(child);
  if (g_object_class_find_property(klass, "buffer-time") &&
      g_object_class_find_property(klass, "latency-time"))
    g_object_set(child, "buffer-time", kCardBufferUs, "latency-time", kCardPeriodUs, nullptr);
}

GstElement* makeCardSink() {
  GstElement* sink = gst_element_factory_make("autoaudiosink", "audio-sink");
  g_signal_connect(sink, "element-added", G_CALLBACK(onAudioSinkChild), nullptr);
  return sink;
}

void warmUp() {
  // Loading the plugins is what the first playback otherwise pays for; creating the factories'
  // features loads them without building a pipeline.
  static const char* const features[] = {
      "playbin", "uridecodebin", "decodebin", "typefind", "filesrc", "queue", "multiqueue",
      "mpegpsdemux", "mpegvideoparse", "mpegaudioparse", "avdec_mpeg2video", "mpeg2dec",
      "avdec_mp2float", "mpg123audiodec", "ktvkeyshift", "avidemux", "asfdemux", "avdec_wmv2", "avdec_wmav2",
      "avdec_mpeg4", "wavparse", "audioconvert", "audioresample", "volume", "videoconvert",
      "videoscale", "appsink", "fakesink", "autoaudiosink", "audioamplify"};
  for (const char* name : features) {
    if (GstPluginFeature* feature = GST_PLUGIN_FEATURE(gst_element_factory_find(name))) {
      if (GstPluginFeature* loaded = gst_plugin_feature_load(feature)) gst_object_unref(loaded);
      gst_object_unref(feature);
    }
  }
  if (GstPlugin* typefinders = gst_plugin_load_by_name("typefindfunctions"))
    gst_object_unref(typefinders);
}

using MessagePtr = std::shared_ptr<GstMessage>;

// playbin's output stage puts a queue ("aqueue") between its stream selector and our audio path;
// at its default second, a switch of audio streams would be heard a second late. Held to a few
// buffers, the switch is heard within 100 ms; the sink's own buffer still rides out the jitter.
constexpr guint64 kAudioQueueNs = 20 * GST_MSECOND;

void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
  if (g_strcmp0(GST_ELEMENT_NAME(element), "aqueue") != 0) return;
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "queue") != 0) return;
  g_object_set(element, "max-size-time", kAudioQueueNs, "max-size-buffers", 0u,
               "max-size-bytes", 0u, nullptr);
}

}  // namespace

struct Engine::Impl {
  Engine* q = nullptr;
  GstElement* playbin = nullptr;
  GstElement* filterBin = nullptr;
  GstElement* balanceElement = nullptr;
  GstElement* loudnessElement = nullptr;
  GstElement* keyElement = nullptr;
  GstElement* audioSink = nullptr;
  QPointer<VideoWindow> window;
  VideoWindow* sinkWindow = nullptr;  // the window the current video sink delivers to
  std::vector<FilterComponent*> components;
  struct Placed {
    FilterComponent* component;  // null once the component left
    GstElement* element;         // our reference
  };
  std::vector<Placed> placed;
  GstElement* audioSinkOverride = nullptr;
  std::shared_ptr<WavWriter> audioOut;  // KTV_AUDIO_OUT: the file the current graph writes

  // Bumped whenever the current file is unloaded: bus messages of an older file are ignored.
  std::atomic<quint64> generation{1};

  QString file;
  bool rendered = false;
  bool finished = false;  // graphComplete or playbackError delivered for this file
  bool errored = false;
  bool streamsReported = false;  // streamsKnown delivered for this file
  bool video = false;
  State state = State::Stopped;
  int volume = 10000;
  int balance = 0;
  double loudnessGainDb = 0.0;
  bool whole = true;  // no seek and no other rate since the file was rendered
  int key = 0;
  double rate = 1.0;
  std::optional<qint64> pendingSeekMs;

  // The current file's audio streams (see Engine::setAudioStream).
  struct Streams {
    int count = -1;            // -1 until the file has prerolled
    int chosen = 0;            // in the container's order
    std::vector<int> order;    // container's n-th stream -> playbin's stream number
    bool hold = false;         // awaitAudioStreams: run() waits for the announcement
    bool announced = false;
  };
  Streams streams;

  QTimer poll;
  // Buffers that reached the end of the audio path or the video sink: progress, as the
  // watchdog sees it (a sink's position may keep moving with the clock while nothing flows).
  std::atomic<quint64> flow{0};
  quint64 lastFlow = 0;
  QElapsedTimer sinceProgress;
  int stallMs = 8000;

  static GstBusSyncReply busSync(GstBus*, GstMessage* message, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_EOS:
      case GST_MESSAGE_ERROR:
      case GST_MESSAGE_ASYNC_DONE: {
        const quint64 generation = d->generation.load();
        MessagePtr held(gst_message_ref(message), gst_message_unref);
        QMetaObject::invokeMethod(
            d->q, [d, held, generation] { d->onMessage(held.get(), generation); },
            Qt::QueuedConnection);
        break;
      }
      default:
        // Warnings (such as the audio sink falling back to a silent one) are not errors.
        break;
    }
    // A handler that drops a message owns it: every message holds its source element, so a
    // message left unreleased kept each file's whole decoding chain alive after the file ended.
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  void onMessage(GstMessage* message, quint64 messageGeneration) {
    if (messageGeneration != generation.load() || !playbin || !rendered) return;
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_EOS:
        if (!finished) {
          finished = true;
          poll.stop();
          emit q->graphComplete();
        }
        break;
      case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("error");
        g_clear_error(&error);
        g_free(debug);
        fail(text);
        break;
      }
      case GST_MESSAGE_ASYNC_DONE:
        if (!streamsReported) {
          streamsReported = true;
          gint videoStreams = 0;
          g_object_get(playbin, "n-video", &videoStreams, nullptr);
          video = videoStreams > 0;
          emit q->streamsKnown(video);
          if (messageGeneration != generation.load() || !playbin || !rendered) return;
        }
        if (!streams.announced) {
          announceStreams();
          if (messageGeneration != generation.load() || !playbin || !rendered) return;
        }
        if (pendingSeekMs) {
          const qint64 position = *pendingSeekMs;
          pendingSeekMs.reset();
          seekNow(position);
        }
        break;
      default:
        break;
    }
  }

  // playbin numbers the audio streams in the order its decoders were linked; the container's
  // order is the order of their stream ids (the track or stream number the demuxer put last).
  void readStreamOrder() {
    std::vector<std::pair<std::string, int>> ids;
    for (int i = 0; i < streams.count; ++i) {
      GstPad* pad = nullptr;
      g_signal_emit_by_name(playbin, "get-audio-pad", i, &pad);
      gchar* id = pad ? gst_pad_get_stream_id(pad) : nullptr;
      if (pad) gst_object_unref(pad);
      if (!id) {
        ids.clear();
        break;
      }
      ids.emplace_back(id, i);
      g_free(id);
    }
    std::stable_sort(ids.begin(), ids.end());
    streams.order.clear();
    for (int i = 0; i < streams.count; ++i)
      streams.order.push_back(ids.size() == std::size_t(streams.count) ? ids[std::size_t(i)].second : i);
  }

  // True when the stream that plays changed.
  bool applyStream() {
    if (!playbin || streams.count <= 0 || streams.chosen >= streams.count) return false;
    const int wanted = streams.order[std::size_t(streams.chosen)];
    int current = -1;
    g_object_get(playbin, "current-audio", &current, nullptr);
    if (current == wanted) return false;
    g_object_set(playbin, "current-audio", wanted, nullptr);
    return true;
  }

  void announceStreams() {
    streams.announced = true;
    int count = 0;
    g_object_get(playbin, "n-audio", &count, nullptr);
    streams.count = count;
    readStreamOrder();
    if (streams.chosen >= count) streams.chosen = 0;
    applyStream();
    const quint64 file = generation.load();
    emit q->audioStreamsKnown(count);
    if (file != generation.load() || !playbin || !rendered || finished) return;
    if (streams.hold) {
      streams.hold = false;
      // What the preroll queued of the first stream (the output queue's few buffers) is still
      // heard as the file starts: the chosen stream follows within the switch time. A flushing
      // seek here to drop it can deadlock playbin against its own flush of the stream switch.
      if (state == State::Running) {
        if (gst_element_set_state(playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
          failLater(QStringLiteral("the file cannot be played"));
          return;
        }
        startPoll();
      }
    }
  }

  void fail(const QString& reason) {
    if (finished) return;
    finished = true;
    errored = true;
    poll.stop();
    if (playbin) gst_element_set_state(playbin, GST_STATE_READY);
    state = State::Stopped;
    emit q->playbackError(QStringLiteral("Cannot play \"%1\": %2").arg(file, reason));
  }

  void failLater(const QString& reason) {
    const quint64 expected = generation.load();
    QTimer::singleShot(0, q, [this, expected, reason] {
      if (expected == generation.load() && rendered) fail(reason);
    });
  }

  bool prerolled() const {
    GstState current = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(playbin, &current, &pending, 0);
    return current >= GST_STATE_PAUSED && pending == GST_STATE_VOID_PENDING;
  }

  bool seekNow(qint64 positionMs) {
    if (!playbin || !rendered || errored) return false;
    if (!prerolled()) {
      pendingSeekMs = positionMs;
      return false;
    }
    // An end already on its way belongs to the stretch of playing that the seek ends.
    generation.fetch_add(1);
    const bool ok = gst_element_seek(playbin, rate, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
                                     GST_SEEK_TYPE_SET, std::max<qint64>(0, positionMs) * GST_MSECOND,
                                     GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
    if (!ok) pendingSeekMs = positionMs;
    return ok;
  }

  qint64 queryPosition() const {
    gint64 position = -1;
    if (!playbin || !gst_element_query_position(playbin, GST_FORMAT_TIME, &position) || position < 0)
      return -1;
    return position / GST_MSECOND;
  }

  static GstPadProbeReturn countFlow(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<Impl*>(data)->flow.fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
  }

  void watchFlow(GstElement* element, const char* padName) {
    if (GstPad* pad = gst_element_get_static_pad(element, padName)) {
      gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        &Impl::countFlow, this, nullptr);
      gst_object_unref(pad);
    }
  }

  void startPoll() {
    lastFlow = flow.load();
    sinceProgress.restart();
    poll.start();
  }

  void onPoll() {
    if (!playbin || !rendered || finished || state != State::Running) {
      poll.stop();
      return;
    }
    const qint64 position = queryPosition();
    emit q->positionChanged(std::max<qint64>(position, 0), q->durationMs());
    const quint64 flowNow = flow.load();
    if (flowNow != lastFlow) {
      lastFlow = flowNow;
      sinceProgress.restart();
    } else if (sinceProgress.elapsed() > stallMs) {
      fail(QStringLiteral("playback stopped making progress"));
    }
  }

  void applyVolume() {
    if (!playbin) return;
    const double gain = volume <= 0 ? 0.0 : std::pow(10.0, -(10000 - volume) / 2000.0);
    g_object_set(playbin, "volume", gain, nullptr);
  }

  void applyKey() {
    if (keyElement) g_object_set(keyElement, "key", key, nullptr);
  }

  void applyBalance() {
    if (balanceElement) g_object_set(balanceElement, "balance", balance, nullptr);
  }

  void applyLoudnessGain() {
    if (loudnessElement)
      g_object_set(loudnessElement, "amplification", float(std::pow(10.0, loudnessGainDb / 20.0)),
                   nullptr);
  }

  void setVideoSink() {
    if (!playbin) return;
    VideoWindow* target = window.data();
    GstElement* sink = target ? makeWindowSink(target) : makeFakeSink("video-sink");
    watchFlow(sink, "sink");
    g_object_set(playbin, "video-sink", sink, nullptr);
    sinkWindow = target;
  }

  // Stops and unloads the current file; the graph and its filter components stay.
  void unload() {
    poll.stop();
    if (playbin) gst_element_set_state(playbin, GST_STATE_NULL);
    // After the state change no streaming thread of the old file is left; its messages still
    // queued carry the old generation.
    generation.fetch_add(1);
    rendered = false;
    finished = false;
    errored = false;
    streamsReported = false;
    video = false;
    pendingSeekMs.reset();
    state = State::Stopped;
    streams = Streams{};
    file.clear();
    if (window) window->clearFrame();
  }

  void build() {
    playbin = gst_element_factory_make("playbin", nullptr);
    gst_object_ref_sink(playbin);
    g_object_set(playbin, "flags", kPlayFlagVideo | kPlayFlagAudio | kPlayFlagSoftVolume, nullptr);
    g_signal_connect(playbin, "deep-element-added", G_CALLBACK(onDeepElementAdded), nullptr);

    // The audio path, used as playbin's audio sink so that nothing buffers between our filters
    // and the output (a channel or key change is heard at once), in this order:
    //   convert to interleaved samples
    //   -> the channel step: the filter components in the order they were added
    //   -> the key: convert to float, the key shifter (passes samples unchanged at key 0)
    //   -> a song's own gain belongs here, after the key and before the room's volume
    //   -> the balance -> convert to whatever the sink wants (no dithering, so that equal
    //      channels stay equal) -> the sink.
    // The room's volume is playbin's own, applied to the samples the path is given; being a gain,
    // it makes no difference where in the path it works.
    filterBin = gst_bin_new("audio-path");
    GstElement* convertIn = gst_element_factory_make("audioconvert", "audio-path-in");
    GstElement* convertKey = gst_element_factory_make("audioconvert", "key-in");
    keyElement = gst_element_factory_make("ktvkeyshift", "key");
    GstElement* convertOut = gst_element_factory_make("audioconvert", "audio-path-out");
    g_object_set(convertOut, "dithering", 0, "noise-shaping", 0, nullptr);
    balanceElement = gst_element_factory_make("ktvbalance", "balance");
    // Not a "volume" element: playbin would take any element of its audio sink with a "volume"
    // property for its own volume control and set the room's volume on it.
    loudnessElement = gst_element_factory_make("audioamplify", "loudness-gain");
    const QString audioOutFile = audioOutPath();
    if (audioSinkOverride) {
      audioSink = audioSinkOverride;
    } else if (!audioOutFile.isEmpty()) {
      audioOut = std::make_shared<WavWriter>(QFile::encodeName(audioOutFile).toStdString());
      audioSink = makeWavSink(audioOut, "audio-sink");
    } else if (silentSinks()) {
      audioSink = makeFakeSink("audio-sink");
    } else {
      audioSink = makeCardSink();
    }
    gst_bin_add_many(GST_BIN(filterBin), convertIn, convertKey, keyElement, loudnessElement,
                     balanceElement, convertOut, nullptr);
    gst_bin_add(GST_BIN(filterBin), audioSink);

    std::vector<GstElement*> chain{convertIn};
    for (FilterComponent* component : components) {
      GstElement* element = component->filter();
      if (!element) continue;
      if (GST_OBJECT_PARENT(element)) continue;  // still in another graph
      component->notify(FilterComponent::Notify::Adding);
      gst_object_set_name(GST_OBJECT(element), component->filterName().c_str());
      gst_object_ref(element);
      if (!gst_bin_add(GST_BIN(filterBin), element)) {
        gst_object_unref(element);
        continue;
      }
      placed.push_back({component, element});
      chain.push_back(element);
    }
    chain.push_back(convertKey);
    chain.push_back(keyElement);
    chain.push_back(loudnessElement);
    chain.push_back(balanceElement);
    chain.push_back(convertOut);
    chain.push_back(audioSink);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) gst_element_link(chain[i], chain[i + 1]);

    GstPad* sinkPad = gst_element_get_static_pad(convertIn, "sink");
    gst_element_add_pad(filterBin, gst_ghost_pad_new("sink", sinkPad));
    gst_object_unref(sinkPad);
    watchFlow(audioSink, "sink");
    g_object_set(playbin, "audio-sink", filterBin, nullptr);
    setVideoSink();

    GstBus* bus = gst_element_get_bus(playbin);
    gst_bus_set_sync_handler(bus, &Impl::busSync, this, nullptr);
    gst_object_unref(bus);

    volume = 10000;
    balance = 0;
    key = 0;
    rate = 1.0;
    applyVolume();

    for (const Placed& p : placed)
      if (p.component) p.component->notify(FilterComponent::Notify::Added);
  }

  void teardown() {
    unload();
    for (Placed& p : placed) {
      if (p.component) p.component->notify(FilterComponent::Notify::Removing);
      gst_element_set_state(p.element, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(filterBin), p.element);
      if (p.component) p.component->notify(FilterComponent::Notify::Removed);
      gst_object_unref(p.element);
    }
    placed.clear();
    if (audioSink == audioSinkOverride) {
      // Handed back, so that a later graph can take it again.
      gst_element_set_state(audioSink, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(filterBin), audioSink);
    }
    audioSink = nullptr;
    audioOut.reset();
    GstBus* bus = gst_element_get_bus(playbin);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(playbin);
    playbin = nullptr;
    filterBin = nullptr;
    balanceElement = nullptr;
    loudnessElement = nullptr;
    keyElement = nullptr;
    sinkWindow = nullptr;
  }
};

Engine::Engine(QObject* parent) : QObject(parent), d_(std::make_unique<Impl>()) {
  initialize();
  d_->q = this;
  d_->poll.setInterval(200);
  connect(&d_->poll, &QTimer::timeout, this, [this] { d_->onPoll(); });
}

Engine::~Engine() {
  if (d_->playbin) d_->teardown();
  if (d_->audioSinkOverride) gst_object_unref(d_->audioSinkOverride);
}

void Engine::initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    registerPrivateElements();
    registerKeyShifter();
    warmUp();
  });
}

void Engine::setSilentSinks(bool silent) { g_silentSinks = silent; }

void Engine::setVideoWindow(VideoWindow* window) {
  d_->window = window;
  // playbin takes a new video sink only while nothing is loaded; otherwise at the next file.
  if (d_->playbin && !d_->rendered) d_->setVideoSink();
}

void Engine::addFilterComponent(FilterComponent* component) {
  if (!component) return;
  if (std::find(d_->components.begin(), d_->components.end(), component) == d_->components.end())
    d_->components.push_back(component);
}

void Engine::removeFilterComponent(FilterComponent* component) {
  d_->components.erase(std::remove(d_->components.begin(), d_->components.end(), component),
                       d_->components.end());
  // Its element stays in the current graph until deactivation, but the component is no longer
  // told anything.
  for (Impl::Placed& p : d_->placed)
    if (p.component == component) p.component = nullptr;
}

bool Engine::isActive() const { return d_->playbin != nullptr; }

void Engine::setActive(bool active) {
  if (active == isActive()) return;
  if (active) d_->build();
  else d_->teardown();
}

void Engine::clear() {
  if (d_->playbin) d_->unload();
}

void Engine::renderFile(const QString& path) {
  if (!d_->playbin) setActive(true);
  d_->unload();
  if (d_->window.data() != d_->sinkWindow) d_->setVideoSink();
  d_->file = path;
  d_->rendered = true;
  if (d_->audioOut) d_->audioOut->restart();  // the file holds this song only
  d_->rate = 1.0;
  d_->balance = 0;  // the balance belongs to the file
  d_->applyBalance();
  d_->loudnessGainDb = 0.0;  // and so does the loudness gain
  d_->applyLoudnessGain();
  d_->whole = true;

  const QFileInfo info(path);
  if (path.isEmpty() || !info.exists() || !info.isFile()) {
    d_->failLater(QStringLiteral("no such file"));
    return;
  }
  if (!info.isReadable()) {
    d_->failLater(QStringLiteral("the file cannot be read"));
    return;
  }
  const std::string local = QFile::encodeName(info.absoluteFilePath()).toStdString();
  std::string uri;
  if (isCdxaFile(local)) {
    uri = cdxaUri(local);
  } else {
    gchar* fileUri = gst_filename_to_uri(local.c_str(), nullptr);
    uri = fileUri ? fileUri : "";
    g_free(fileUri);
  }
  g_object_set(d_->playbin, "uri", uri.c_str(), nullptr);
  // Preroll now, so that a file that cannot be played is reported early.
  if (gst_element_set_state(d_->playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE)
    d_->failLater(QStringLiteral("the file cannot be rendered"));
}

bool Engine::run() {
  if (!d_->playbin || !d_->rendered || d_->errored) return false;
  if (d_->streams.hold && !d_->streams.announced) {
    // Prerolls silently; plays once the streams have been announced (announceStreams).
    if (gst_element_set_state(d_->playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
      d_->failLater(QStringLiteral("the file cannot be played"));
      return false;
    }
    d_->state = State::Running;
    return true;
  }
  if (gst_element_set_state(d_->playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    d_->failLater(QStringLiteral("the file cannot be played"));
    return false;
  }
  d_->state = State::Running;
  if (!d_->finished) d_->startPoll();
  return true;
}

void Engine::pause() {
  if (!d_->playbin || !d_->rendered || d_->errored) return;
  gst_element_set_state(d_->playbin, GST_STATE_PAUSED);
  d_->state = State::Paused;
  d_->poll.stop();
}

void Engine::stop() {
  if (!d_->playbin || !d_->rendered) return;
  d_->poll.stop();
  // Stopped means no streaming: running again starts the file from its beginning, and a new end
  // may then be reported.
  gst_element_set_state(d_->playbin, GST_STATE_READY);
  d_->generation.fetch_add(1);  // nothing of the stopped run is reported any more
  d_->state = State::Stopped;
  d_->pendingSeekMs.reset();
  if (!d_->errored) d_->finished = false;
  d_->streams.announced = false;  // told again when it prerolls again
}

Engine::State Engine::state() const { return d_->state; }

QString Engine::currentFile() const { return d_->file; }

bool Engine::hasVideo() const { return d_->video; }

int Engine::volume() const { return d_->volume; }

void Engine::setVolume(int volume) {
  d_->volume = std::clamp(volume, 0, 10000);
  d_->applyVolume();
}

int Engine::balance() const { return d_->balance; }

void Engine::setBalance(int balance) {
  d_->balance = std::clamp(balance, -10000, 10000);
  d_->applyBalance();
}

double Engine::loudnessGain() const { return d_->loudnessGainDb; }

void Engine::setLoudnessGain(double dB) {
  d_->loudnessGainDb = std::isfinite(dB) ? std::clamp(dB, -60.0, 20.0) : 0.0;
  d_->applyLoudnessGain();
}

bool Engine::playedWhole() const {
  return d_->rendered && d_->finished && !d_->errored && d_->whole;
}

int Engine::key() const { return d_->key; }

void Engine::setKey(int semitones) {
  d_->key = std::clamp(semitones, kMinKey, kMaxKey);
  d_->applyKey();
}

bool Engine::hasRateControl() const { return d_->playbin != nullptr; }

double Engine::rate() const { return d_->rate; }

void Engine::setRate(double rate) {
  if (!(rate > 0.0) || !std::isfinite(rate) || rate == d_->rate) return;
  d_->rate = rate;
  if (rate != 1.0) d_->whole = false;
  if (!d_->rendered || d_->errored) return;
  d_->seekNow(std::max<qint64>(0, d_->queryPosition()));
}

qint64 Engine::positionMs() const { return std::max<qint64>(0, d_->queryPosition()); }

qint64 Engine::durationMs() const {
  gint64 duration = -1;
  if (!d_->playbin || !d_->rendered ||
      !gst_element_query_duration(d_->playbin, GST_FORMAT_TIME, &duration) || duration < 0)
    return -1;
  return duration / GST_MSECOND;
}

void Engine::seekMs(qint64 position) {
  if (!d_->rendered || d_->errored) return;
  d_->whole = false;
  d_->finished = false;  // playing on from a new position may reach the end again
  d_->seekNow(position);
  if (d_->state == State::Running) d_->startPoll();
}

std::vector<GstElement*> Engine::filters() const {
  std::vector<GstElement*> out;
  if (!d_->playbin) return out;
  auto collect = [&out](GstElement* bin) {
    forEachElement(bin, [&out](GstElement* e) {
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    });
  };
  collect(d_->playbin);
  // Until a file is rendered the audio path is not yet plugged into playbin; its elements
  // belong to the graph all the same.
  if (std::find(out.begin(), out.end(), d_->filterBin) == out.end()) out.push_back(d_->filterBin);
  collect(d_->filterBin);
  return out;
}

int Engine::audioStreamCount() const { return d_->streams.count; }

int Engine::audioStream() const { return d_->streams.chosen; }

bool Engine::setAudioStream(int index) {
  if (!d_->rendered || index < 0) return false;
  if (d_->streams.count >= 0 && index >= d_->streams.count) return false;
  d_->streams.chosen = index;
  if (d_->streams.announced) d_->applyStream();
  return true;
}

void Engine::awaitAudioStreams() {
  if (d_->rendered && !d_->streams.announced) d_->streams.hold = true;
}

void Engine::setAudioSink(GstElement* sink) {
  if (d_->audioSinkOverride) gst_object_unref(d_->audioSinkOverride);
  d_->audioSinkOverride = sink ? GST_ELEMENT(gst_object_ref_sink(sink)) : nullptr;
}

void Engine::setStallTimeout(int ms) { d_->stallMs = std::max(ms, 200); }

}  // namespace ktv::media
