// The measurement pipeline: uridecodebin stopping at elementary video streams, each audio stream
// converted to interleaved float samples and handed to a libebur128 state of its own.
#include "common/loudness/meter.h"

#include <ebur128.h>
#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/media/engine.h"
#include "common/media/private_elements.h"

// ---- A task pool whose every task runs on a fresh thread of low priority ----------------------
//
// GStreamer's default pool shares its threads with every pipeline of the process, so a thread
// lowered for a measurement could later stream a song; these threads are ours alone and end
// with their task.

struct KtvLowTaskPool {
  // The parent instance must come first so GObject can treat the struct as a GstTaskPool.
  GstTaskPool parent;
};
struct KtvLowTaskPoolClass {
  GstTaskPoolClass parent_class;
};

// Registers the pool type with GObject; the class init below installs its methods.
G_DEFINE_TYPE(KtvLowTaskPool, ktv_low_task_pool, GST_TYPE_TASK_POOL)

namespace {

// Carries a task's function and argument to its new thread, which owns and frees it.
struct PoolJob {
  GstTaskPoolFunction func;
  gpointer data;
};

gpointer runPoolJob(gpointer p) {
  std::unique_ptr<PoolJob> job(static_cast<PoolJob*>(p));
  // Lowered before the task runs, so the whole streaming loop of that task runs at low priority.
  ktv::loudness::lowerThisThreadsPriority();
  job->func(job->data);
  return nullptr;
}

// Nothing to set up or tear down, since every push makes a thread of its own.
void lowPoolPrepare(GstTaskPool*, GError**) {}
void lowPoolCleanup(GstTaskPool*) {}

gpointer lowPoolPush(GstTaskPool*, GstTaskPoolFunction func, gpointer data, GError** error) {
  auto* job = new PoolJob{func, data};
  // The GThread itself is the id GStreamer later hands to join; if no thread starts, the job was
  // never handed over and is freed here.
  GThread* thread = g_thread_try_new("ktv-loudness", runPoolJob, job, error);
  if (!thread) delete job;
  return thread;
}

void lowPoolJoin(GstTaskPool*, gpointer id) {
  if (id) g_thread_join(static_cast<GThread*>(id));
}

}  // namespace

// Replaces the pool's methods so that each pushed task gets a fresh thread rather than a shared
// one.
static void ktv_low_task_pool_class_init(KtvLowTaskPoolClass* klass) {
  GstTaskPoolClass* pool = GST_TASK_POOL_CLASS(klass);
  pool->prepare = lowPoolPrepare;
  pool->cleanup = lowPoolCleanup;
  pool->push = lowPoolPush;
  pool->join = lowPoolJoin;
}

static void ktv_low_task_pool_init(KtvLowTaskPool*) {}

namespace ktv::loudness {

namespace {

// One audio stream being measured; touched only by the thread that streams it.
struct StreamMeter {
  // Created from the first sample's format and reconfigured in place when the format changes.
  ebur128_state* state = nullptr;
  unsigned channels = 0;
  unsigned long rate = 0;
  // Set when a sample's format cannot be read or set up; the stream then yields no figure.
  bool failed = false;
  ~StreamMeter() {
    if (state) ebur128_destroy(&state);
  }

  // Maps a GStreamer channel position to libebur128's channel weighting; mono counts as dual mono,
  // and any position not listed, such as the low-frequency channel, is left out of the loudness.
  static int channelFor(GstAudioChannelPosition p) {
    switch (p) {
      case GST_AUDIO_CHANNEL_POSITION_MONO: return EBUR128_DUAL_MONO;
      case GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT: return EBUR128_LEFT;
      case GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT: return EBUR128_RIGHT;
      case GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER: return EBUR128_CENTER;
      case GST_AUDIO_CHANNEL_POSITION_REAR_LEFT:
      case GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT: return EBUR128_LEFT_SURROUND;
      case GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT:
      case GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT: return EBUR128_RIGHT_SURROUND;
      default: return EBUR128_UNUSED;
    }
  }

  bool prepare(const GstAudioInfo& info) {
    const auto ch = static_cast<unsigned>(GST_AUDIO_INFO_CHANNELS(&info));
    const auto r = static_cast<unsigned long>(GST_AUDIO_INFO_RATE(&info));
    // A format without channels or rate cannot be measured.
    if (ch == 0 || r == 0) return false;
    if (!state) {
      // Asks for both integrated loudness and true peak, since figure() reads both.
      state = ebur128_init(ch, r, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
      if (!state) return false;
    } else if (ch != channels || r != rate) {
      if (ebur128_change_parameters(state, ch, r) != EBUR128_SUCCESS) return false;
    } else {
      return true;
    }
    channels = ch;
    rate = r;
    // Unpositioned channels keep libebur128's default channel map.
    if (!(GST_AUDIO_INFO_FLAGS(&info) & GST_AUDIO_FLAG_UNPOSITIONED))
      for (unsigned i = 0; i < ch; ++i)
        ebur128_set_channel(state, i, channelFor(info.position[i]));
    return true;
  }

  void add(GstSample* sample) {
    if (failed) return;
    GstAudioInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer || !gst_audio_info_from_caps(&info, caps) || !prepare(info)) {
      failed = true;
      return;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    // The appsink caps fix interleaved 32-bit floats, so a frame is one float per channel: 8192
    // bytes of stereo is 1024 frames.
    const std::size_t frames = map.size / (sizeof(float) * channels);
    if (frames > 0)
      ebur128_add_frames_float(state, reinterpret_cast<const float*>(map.data), frames);
    gst_buffer_unmap(buffer, &map);
  }

  std::optional<store::LoudnessFigure> figure() const {
    if (!state || failed) return std::nullopt;
    double integrated = 0.0;
    // A result that is not finite, as for audio below the gate, gives no figure.
    if (ebur128_loudness_global(state, &integrated) != EBUR128_SUCCESS || !std::isfinite(integrated))
      return std::nullopt;
    double peak = 0.0;
    // The stream's true peak is the highest linear peak over its channels.
    for (unsigned i = 0; i < channels; ++i) {
      double p = 0.0;
      if (ebur128_true_peak(state, i, &p) == EBUR128_SUCCESS) peak = std::max(peak, p);
    }
    if (!(peak > 0.0)) return std::nullopt;
    // Converted to dBTP: a linear peak of 0.5 gives 20·log10(0.5), about -6.02 dBTP.
    return store::LoudnessFigure{integrated, 20.0 * std::log10(peak)};
  }
};

// State shared by one measurement's callbacks; it lives on measureFile's stack and the pipeline is
// stopped before that function returns.
struct Run {
  GstElement* pipeline = nullptr;
  std::mutex mutex;  // guards meters (pads are added from streaming threads)
  std::vector<std::unique_ptr<StreamMeter>> meters;
  GstTaskPool* pool = nullptr;
};

// Runs on the stream's own thread with that pad's StreamMeter; returning OK even for a bad sample
// keeps the other streams flowing.
GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
  if (GstSample* sample = gst_app_sink_pull_sample(sink)) {
    static_cast<StreamMeter*>(data)->add(sample);
    gst_sample_unref(sample);
  }
  return GST_FLOW_OK;
}

// Container formats that announce themselves with video caps: decoding goes on through them.
bool isElementaryVideo(GstCaps* caps) {
  // Only the first structure of the caps is judged.
  if (!caps || gst_caps_get_size(caps) == 0) return false;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const char* name = gst_structure_get_name(s);
  const bool visual = g_str_has_prefix(name, "video/") || g_str_has_prefix(name, "image/") ||
                      g_str_has_prefix(name, "text/") || g_str_has_prefix(name, "subpicture/") ||
                      g_str_has_prefix(name, "closedcaption/");
  if (!visual) return false;
  gboolean system = FALSE;
  // A systemstream is still a multiplexed container and must be demultiplexed further.
  if (gst_structure_get_boolean(s, "systemstream", &system) && system) return false;
  static const char* const containers[] = {"video/mpegts",    "video/x-msvideo", "video/x-ms-asf",
                                           "video/quicktime", "video/x-matroska", "video/webm",
                                           "video/x-flv",     "video/x-cdxa"};
  for (const char* c : containers)
    if (std::strcmp(name, c) == 0) return false;
  return true;
}

gboolean onAutoplugContinue(GstElement*, GstPad*, GstCaps* caps, gpointer) {
  // FALSE stops uridecodebin plugging further, so an elementary video pad is exposed undecoded,
  // and onPadAdded sends it to a fakesink.
  return isElementaryVideo(caps) ? FALSE : TRUE;
}

// All elements are added first and then brought to the parent's state, so a new branch joins a
// pipeline that is already playing.
void addAndSync(GstElement* bin, std::initializer_list<GstElement*> elements) {
  for (GstElement* e : elements) gst_bin_add(GST_BIN(bin), e);
  for (GstElement* e : elements) gst_element_sync_state_with_parent(e);
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // A pad not yet negotiated is judged by the caps it can produce.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const bool audio = caps && gst_caps_get_size(caps) > 0 &&
                     g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)),
                                      "audio/x-raw");
  if (caps) gst_caps_unref(caps);
  if (!audio) {
    // A stream that is not measured is read and dropped, so the demultiplexer goes on.
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, nullptr);
    addAndSync(run->pipeline, {sink});
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    return;
  }
  StreamMeter* meter = nullptr;
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    // Locked because pads can appear on different streaming threads; meters end up in the order
    // their pads appeared, which is the order of the result's streams.
    run->meters.push_back(std::make_unique<StreamMeter>());
    meter = run->meters.back().get();
  }
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  // audioconvert turns whatever the decoder outputs into the interleaved little-endian floats that
  // StreamMeter::add reads.
  GstCaps* want = gst_caps_from_string("audio/x-raw, format=(string)F32LE, layout=(string)interleaved");
  g_object_set(sink, "caps", want, "sync", FALSE, "emit-signals", FALSE, "enable-last-sample",
               FALSE, nullptr);
  gst_caps_unref(want);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onSample;
  // Each appsink feeds only its own meter, which stays alive because run.meters owns it until
  // measureFile returns.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, meter, nullptr);
  gst_bin_add_many(GST_BIN(run->pipeline), convert, sink, nullptr);
  gst_element_link(convert, sink);
  // The branch is started from the sink upward before the decoder's pad is linked, so data never
  // reaches a stopped element.
  gst_element_sync_state_with_parent(sink);
  gst_element_sync_state_with_parent(convert);
  GstPad* sinkPad = gst_element_get_static_pad(convert, "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
}

// Every streaming task of the pipeline runs on a low-priority thread of its own.
GstBusSyncReply busSync(GstBus*, GstMessage* message, gpointer data) {
  // A sync handler runs on the thread posting the message, which for a task's CREATE status is
  // before the task starts, so its pool can still be swapped.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS) {
    GstStreamStatusType type;
    GstElement* owner = nullptr;
    gst_message_parse_stream_status(message, &type, &owner);
    if (type == GST_STREAM_STATUS_TYPE_CREATE) {
      const GValue* value = gst_message_get_stream_status_object(message);
      if (value && G_VALUE_HOLDS_OBJECT(value) && GST_IS_TASK(g_value_get_object(value)))
        gst_task_set_pool(GST_TASK(g_value_get_object(value)), static_cast<Run*>(data)->pool);
    }
    gst_message_unref(message);
    // Stream-status messages are consumed here, since the polling loop only wants EOS and errors.
    return GST_BUS_DROP;
  }
  return GST_BUS_PASS;
}

std::string fileUri(const std::string& path) {
  // Files the media engine recognises get its own URI, so their sectors are unwrapped as in
  // playback.
  if (media::isCdxaFile(path)) return media::cdxaUri(path);
  gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

void lowerThisThreadsPriority() {
  // On Linux, setpriority on a thread id lowers that thread alone, and 19 is the lowest nice
  // priority.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, 19);
  // ioprio_set(IOPRIO_WHO_PROCESS, tid, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0))
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  ::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid), kClassIdle << kClassShift);
}

// The checks up front give a plain error for a missing, non-regular or unreadable file before any
// pipeline is built.
FileMeasurement measureFile(const std::string& path, const std::atomic<bool>* cancel) {
  FileMeasurement out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = "not a file";
    return out;
  }
  if (::access(path.c_str(), R_OK) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  media::Engine::initialize();

  Run run;
  // ref_sink takes the floating reference, so the unrefs at the end free the pool and the
  // pipeline.
  run.pool = GST_TASK_POOL(g_object_new(ktv_low_task_pool_get_type(), nullptr));
  gst_object_ref_sink(run.pool);
  run.pipeline = gst_pipeline_new("loudness");
  gst_object_ref_sink(run.pipeline);
  GstElement* decode = gst_element_factory_make("uridecodebin", nullptr);
  const std::string uri = fileUri(path);
  g_object_set(decode, "uri", uri.c_str(), nullptr);
  g_signal_connect(decode, "autoplug-continue", G_CALLBACK(onAutoplugContinue), &run);
  g_signal_connect(decode, "pad-added", G_CALLBACK(onPadAdded), &run);
  gst_bin_add(GST_BIN(run.pipeline), decode);

  GstBus* bus = gst_element_get_bus(run.pipeline);
  // Installed before PLAYING, so the first task's stream-status message already meets the handler.
  gst_bus_set_sync_handler(bus, busSync, &run, nullptr);
  if (gst_element_set_state(run.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    out.error = "the file cannot be read";
  // Polls every 100 ms, so a cancel is noticed within about that time while decoding goes on.
  while (out.error.empty()) {
    if (cancel && cancel->load()) {
      out.cancelled = true;
      break;
    }
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 100 * GST_MSECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!message) continue;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      out.error = error && error->message ? error->message : "cannot be decoded";
      g_clear_error(&error);
      gst_message_unref(message);
      break;
    }
    gst_message_unref(message);
    // Only EOS and ERROR pass the filter, so anything else popped here is the end of the stream.
    break;  // end of stream
  }
  // Stopping the pipeline ends its streaming tasks before the run's meters are read or freed.
  gst_element_set_state(run.pipeline, GST_STATE_NULL);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(run.pipeline);
  gst_object_unref(run.pool);

  // A failed or cancelled run returns no figures, even for streams that were partly measured.
  if (!out.error.empty() || out.cancelled) return out;
  if (run.meters.empty()) {
    out.error = "no audio stream";
    return out;
  }
  for (const auto& meter : run.meters) out.streams.push_back(meter->figure());
  return out;
}

}  // namespace ktv::loudness
