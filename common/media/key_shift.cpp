/*
 * A GStreamer element that moves interleaved 32-bit float audio by whole semitones with Rubber
 * Band, tempo unchanged, and passes buffers through untouched while the key is 0 and no shift is
 * under way. The sink pad's caps event builds a Shifter for the stream's rate and channels;
 * segment, flush-stop and EOS events reset it, and the change from PAUSED to READY drops it. The
 * chain function reads the key from an atomic that the "key" property writes, so the key can
 * change from another thread while buffers stream. The Shifter keeps a ring of recent input, so it
 * can prime the stretcher at the output position and crossfade between the direct and the shifted
 * sound whenever the key leaves or returns to 0. The src pad answers latency queries with
 * upstream's latency plus a delay measured by keyShiftLatencyNs.
 */
#include "common/media/key_shift.h"

#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace ktv::media {

namespace {

using RubberBand::RubberBandStretcher;

constexpr int kMaxChannels = 8;
// Crossfade length: at 48000 Hz it is 480 frames; the max(1, ...) in the constructor keeps it at
// least one frame at very low rates, so the fade division never divides by zero.
constexpr double kFadeSeconds = 0.010;
// At 48000 Hz the ring holds 96000 frames per channel.
constexpr double kHistorySeconds = 2.0;  // far more than the shifter's delay
// feed, drain and the latency probe all move at most this many frames per stretcher call, matching
// setMaxProcessSize.
constexpr std::size_t kChunkFrames = 2048;  // frames handed to the shifter at once

// The element and the latency probe share these options, so the measured delay belongs to the same
// processing.
RubberBandStretcher::Options stretcherOptions() {
  return RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFaster |
         RubberBandStretcher::OptionFormantPreserved |
         RubberBandStretcher::OptionPitchHighConsistency;
}

// Frequency ratio for a key: +12 gives 2.0, -6 gives about 0.707.
double pitchScale(int key) { return std::pow(2.0, key / 12.0); }

// The shifter and the stream's recent past, owned by the streaming thread.
class Shifter {
 public:
  Shifter(int rate, int channels)
      : rate_(rate),
        channels_(channels),
        historyFrames_(std::size_t(rate * kHistorySeconds)),
        history_(historyFrames_ * std::size_t(channels), 0.0f),
        fadeFrames_(std::max(1, int(rate * kFadeSeconds))),
        stretcher_(std::size_t(rate), std::size_t(channels), stretcherOptions()),
        planarIn_(std::size_t(channels), std::vector<float>(kChunkFrames)),
        planarOut_(std::size_t(channels), std::vector<float>(kChunkFrames)) {
    stretcher_.setMaxProcessSize(kChunkFrames);
  }

  // Bypass pushes input buffers unchanged; Shift outputs only the shifted sound; FadeIn and
  // FadeOut mix the two over fadeFrames_.
  enum class Mode { Bypass, FadeIn, Shift, FadeOut };
  Mode mode() const { return mode_; }

  // The input's position (frames since the last reset) and its time base.
  void reset() {
    // After a reset the next buffer's PTS becomes the time base, the first buffer pushed carries
    // DISCONT, and the ring is cleared.
    mode_ = Mode::Bypass;
    inPos_ = outPos_ = 0;
    basePts_ = GST_CLOCK_TIME_NONE;
    discont_ = true;
    std::fill(history_.begin(), history_.end(), 0.0f);
  }

  // Handles one input buffer with the wanted key; pushes what is ready to src.
  GstFlowReturn process(GstBuffer* in, int key, GstPad* src) {
    GstMapInfo map;
    if (!gst_buffer_map(in, &map, GST_MAP_READ)) {
      gst_buffer_unref(in);
      return GST_FLOW_ERROR;
    }
    // Four bytes per sample per channel: 8192 bytes of stereo give 1024 frames; a trailing partial
    // frame is ignored.
    const std::size_t frames = map.size / (sizeof(float) * std::size_t(channels_));
    // Only the first buffer after a reset supplies a timestamp; every output PTS is computed from
    // it and the frame count, so later input PTS values are not consulted.
    if (inPos_ == 0 && GST_BUFFER_PTS_IS_VALID(in)) basePts_ = GST_BUFFER_PTS(in);
    if (!GST_CLOCK_TIME_IS_VALID(basePts_)) basePts_ = 0;

    // The direct path still records the frames, so a later shift can be primed from the sound just
    // played; outPos_ keeps pace with inPos_.
    if (mode_ == Mode::Bypass && key == 0) {
      remember(reinterpret_cast<const float*>(map.data), frames);
      inPos_ += frames;
      outPos_ = inPos_;
      gst_buffer_unmap(in, &map);
      discont_ = false;
      return gst_pad_push(src, in);  // unchanged
    }
    // The key change is applied before this buffer is fed, so the buffer is already processed in
    // the new key.
    steer(key);
    remember(reinterpret_cast<const float*>(map.data), frames);
    feed(reinterpret_cast<const float*>(map.data), frames);
    inPos_ += frames;
    gst_buffer_unmap(in, &map);
    // The input buffer is released here; drain builds a new output buffer from the stretcher's
    // frames.
    gst_buffer_unref(in);
    return drain(src);
  }

  // At the end of the stream: the shifted sound still inside the shifter comes out.
  GstFlowReturn finish(GstPad* src) {
    // In Bypass every frame has already gone out, so the stretcher holds nothing to flush.
    if (mode_ == Mode::Bypass) return GST_FLOW_OK;
    const std::vector<float> silence(kChunkFrames * std::size_t(channels_), 0.0f);
    GstFlowReturn ret = GST_FLOW_OK;
    // Feeds chunks of silence until the output catches up with the input, for at most 64 chunks
    // (131072 frames, about 2.7 s at 48000 Hz), stopping at the first failed push.
    for (int i = 0; i < 64 && outPos_ < inPos_ && ret == GST_FLOW_OK; ++i) {
      feed(silence.data(), kChunkFrames);
      ret = drain(src);
    }
    return ret;
  }

  // Frames taken in but not yet sent out.
  std::uint64_t lag() const { return inPos_ - outPos_; }

 private:
  // Takes a change of key into the state: start, retune, or head back to the direct sound.
  void steer(int key) {
    switch (mode_) {
      case Mode::Bypass:
        start(key);
        break;
      case Mode::FadeIn:
      case Mode::Shift:
        if (key == 0) {
          // A fade that reverses keeps the mix where it is: 300 of 480 frames into a fade-in is a
          // 0.625 shifted share, and the fade-out resumes at 180, where 1 - 180/480 is also 0.625.
          // Leaving Shift starts the fade-out at full shifted sound.
          fadeDone_ = mode_ == Mode::FadeIn ? fadeFrames_ - fadeDone_ : 0;
          mode_ = Mode::FadeOut;
        } else if (key != key_) {
          // Retuning changes the ratio in the running stretcher and keeps the shift going without
          // a new start or fade.
          stretcher_.setPitchScale(pitchScale(key));
          key_ = key;
        }
        break;
      case Mode::FadeOut:
        if (key != 0) {
          if (key != key_) stretcher_.setPitchScale(pitchScale(key));
          key_ = key;
          // Same mirroring as above, going back toward the shifted sound.
          fadeDone_ = fadeFrames_ - fadeDone_;
          mode_ = Mode::FadeIn;
        }
        break;
    }
  }

  // Primes the shifter with the sound just before the output position, so that its first output
  // frame is the one at that position; crossfades from the direct sound unless nothing came yet.
  void start(int key) {
    // The stretcher is reset and primed with its preferred pad of input ending just before
    // outPos_: with outPos_ 10000 and a pad of 1024, frames 8976 to 9999. Frames before 0 or no
    // longer in the ring stay silent.
    stretcher_.reset();
    stretcher_.setPitchScale(pitchScale(key));
    key_ = key;
    const std::size_t pad = stretcher_.getPreferredStartPad();
    std::vector<float> primer(pad * std::size_t(channels_), 0.0f);
    for (std::size_t i = 0; i < pad; ++i) {
      const std::int64_t q = std::int64_t(outPos_) - std::int64_t(pad) + std::int64_t(i);
      if (q >= 0 && inHistory(std::uint64_t(q)))
        std::memcpy(&primer[i * std::size_t(channels_)], frameAt(std::uint64_t(q)),
                    sizeof(float) * std::size_t(channels_));
    }
    feed(primer.data(), pad);
    // The stretcher's start delay is dropped from its output, so the first kept frame lines up
    // with outPos_.
    toDiscard_ = stretcher_.getStartDelay();
    fadeDone_ = 0;
    // With no input yet there is no direct sound to fade from, so the shifted sound starts at full
    // share.
    mode_ = inPos_ == 0 ? Mode::Shift : Mode::FadeIn;
  }

  // A frame is available if it has arrived and is at most historyFrames_ back: with inPos_ 100000
  // and 96000 frames of history, q runs from 4000 to 99999.
  bool inHistory(std::uint64_t q) const { return q < inPos_ && inPos_ - q <= historyFrames_; }
  const float* frameAt(std::uint64_t q) const {
    return &history_[(q % historyFrames_) * std::size_t(channels_)];
  }

  // Uses inPos_ as the first frame's position, so it must run before inPos_ is advanced; the ring
  // slot is the position modulo historyFrames_.
  void remember(const float* data, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
      const std::uint64_t q = inPos_ + i;
      std::memcpy(&history_[(q % historyFrames_) * std::size_t(channels_)],
                  data + i * std::size_t(channels_), sizeof(float) * std::size_t(channels_));
    }
  }

  // De-interleaves into the per-channel buffers and feeds the stretcher at most kChunkFrames at a
  // time, never as the final block.
  void feed(const float* data, std::size_t frames) {
    std::vector<float*> ptrs(planarIn_.size());
    while (frames > 0) {
      const std::size_t n = std::min(frames, kChunkFrames);
      for (int c = 0; c < channels_; ++c) {
        float* p = planarIn_[std::size_t(c)].data();
        for (std::size_t i = 0; i < n; ++i) p[i] = data[i * std::size_t(channels_) + std::size_t(c)];
        ptrs[std::size_t(c)] = p;
      }
      stretcher_.process(ptrs.data(), n, false);
      data += n * std::size_t(channels_);
      frames -= n;
    }
  }

  // Pushes every output frame the shifter has ready (never past the input), mixed with the
  // direct sound while fading.
  GstFlowReturn drain(GstPad* src) {
    std::vector<float> out;
    const std::uint64_t firstOut = outPos_;
    std::vector<float*> ptrs(planarIn_.size());
    for (int c = 0; c < channels_; ++c) ptrs[std::size_t(c)] = planarOut_[std::size_t(c)].data();
    bool backToDirect = false;
    while (!backToDirect) {
      const int ready = stretcher_.available();
      if (ready <= 0) break;
      // Retrieves at most one chunk at a time, since planarOut_ holds only kChunkFrames per
      // channel.
      const std::size_t got = stretcher_.retrieve(ptrs.data(), std::min<std::size_t>(std::size_t(ready), kChunkFrames));
      if (got == 0) break;
      std::size_t i = 0;
      // Start-delay frames are skipped from the front of what was retrieved before anything is
      // mixed.
      if (toDiscard_ > 0) {
        i = std::min(got, toDiscard_);
        toDiscard_ -= i;
      }
      // Output never runs ahead of the input, which keeps outPos_ aligned with the ring of direct
      // frames.
      for (; i < got && outPos_ < inPos_; ++i) {
        // The direct frame at the same position is the crossfade partner; if it is gone from the
        // ring, silence is used instead.
        const float* direct = inHistory(outPos_) ? frameAt(outPos_) : nullptr;
        float g = 1.0f;  // share of the shifted sound
        if (mode_ == Mode::FadeIn || mode_ == Mode::FadeOut) {
          // The shifted share rises or falls linearly: with a 480-frame fade, frame 240 of a
          // fade-in is mixed half and half.
          const float t = float(fadeDone_) / float(fadeFrames_);
          g = mode_ == Mode::FadeIn ? t : 1.0f - t;
          if (++fadeDone_ >= fadeFrames_) {
            if (mode_ == Mode::FadeIn) mode_ = Mode::Shift;
            else backToDirect = true;
          }
        }
        for (int c = 0; c < channels_; ++c) {
          const float shifted = planarOut_[std::size_t(c)][i];
          const float d = direct ? direct[c] : 0.0f;
          out.push_back(g * shifted + (1.0f - g) * d);
        }
        ++outPos_;
        if (backToDirect) break;
      }
    }
    // After the fade-out, the remaining input is copied from the ring as it is. outPos_ then jumps
    // to inPos_, so frames already gone from the ring are skipped, and Bypass lets the next
    // buffers pass unchanged. The stretcher is left as it is until start resets it.
    if (backToDirect) {
      // The rest of what came in goes on as it is; the shifter waits for the next change.
      while (outPos_ < inPos_ && inHistory(outPos_)) {
        const float* d = frameAt(outPos_);
        out.insert(out.end(), d, d + channels_);
        ++outPos_;
      }
      outPos_ = inPos_;
      mode_ = Mode::Bypass;
    }
    if (out.empty()) return GST_FLOW_OK;
    const std::size_t frames = out.size() / std::size_t(channels_);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, out.size() * sizeof(float), nullptr);
    gst_buffer_fill(buffer, 0, out.data(), out.size() * sizeof(float));
    // Timestamps run in frames from the base: firstOut 48000 at 48000 Hz is base plus one second.
    GST_BUFFER_PTS(buffer) = basePts_ + gst_util_uint64_scale_int(firstOut, GST_SECOND, rate_);
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(frames, GST_SECOND, rate_);
    GST_BUFFER_OFFSET(buffer) = GST_BUFFER_OFFSET_NONE;
    // Only the first buffer after a reset is flagged as a discontinuity, whichever path pushes it.
    if (discont_) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    discont_ = false;
    return gst_pad_push(src, buffer);
  }

  const int rate_;
  const int channels_;
  const std::size_t historyFrames_;
  std::vector<float> history_;  // the last historyFrames_ input frames, interleaved, a ring
  const int fadeFrames_;
  RubberBandStretcher stretcher_;
  std::vector<std::vector<float>> planarIn_, planarOut_;
  Mode mode_ = Mode::Bypass;
  int key_ = 0;
  int fadeDone_ = 0;
  std::size_t toDiscard_ = 0;
  std::uint64_t inPos_ = 0;   // frames that came in since the reset
  std::uint64_t outPos_ = 0;  // frames that went out since the reset
  GstClockTime basePts_ = GST_CLOCK_TIME_NONE;
  bool discont_ = true;
};

}  // namespace

}  // namespace ktv::media

// ---- The element ----------------------------------------------------------------------------

struct KtvKeyShift {
  GstElement parent;
  GstPad* sinkpad;
  GstPad* srcpad;
  // The atomic is held by pointer, created in init and deleted in finalize, because GObject does
  // not run C++ construction on the instance struct. The property setter writes it and the chain
  // function reads it without a lock.
  std::atomic<int>* key;
  ktv::media::Shifter* shifter;  // streaming thread only (and state changes)
  // 0 until caps arrive and again after PAUSED to READY; the latency query then assumes 48000 Hz.
  int rate;
};

struct KtvKeyShiftClass {
  GstElementClass parent_class;
};

G_DEFINE_TYPE(KtvKeyShift, ktv_key_shift, GST_TYPE_ELEMENT)

namespace {

enum { PROP_0, PROP_KEY };

// Both pads accept the same caps, so the element never converts format, rate or channels.
#define KTV_KEY_CAPS \
  "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, rate=(int)[1, 384000], " \
  "channels=(int)[1, 8]"

GstStaticPadTemplate keySinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(KTV_KEY_CAPS));
GstStaticPadTemplate keySrcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(KTV_KEY_CAPS));

// The cast holds because the GstElement is the struct's first member.
KtvKeyShift* self(GstObject* o) { return reinterpret_cast<KtvKeyShift*>(o); }

void dropShifter(KtvKeyShift* k) {
  delete k->shifter;
  k->shifter = nullptr;
}

GstFlowReturn keyChain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  KtvKeyShift* k = self(parent);
  // Before caps arrive there is no shifter, and buffers pass through unchanged.
  if (!k->shifter) return gst_pad_push(k->srcpad, buffer);
  // A relaxed load is enough because only the key's value is read; no other data depends on it.
  return k->shifter->process(buffer, k->key->load(std::memory_order_relaxed), k->srcpad);
}

gboolean keySinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  KtvKeyShift* k = self(parent);
  switch (GST_EVENT_TYPE(event)) {
    // New caps replace the shifter, together with any sound still inside it, by one built for the
    // new rate and channels. Caps that cannot be parsed are refused.
    case GST_EVENT_CAPS: {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      GstAudioInfo info;
      if (!gst_audio_info_from_caps(&info, caps)) {
        gst_event_unref(event);
        return FALSE;
      }
      const int rate = GST_AUDIO_INFO_RATE(&info);
      const int channels = GST_AUDIO_INFO_CHANNELS(&info);
      dropShifter(k);
      k->shifter = new ktv::media::Shifter(rate, channels);
      k->shifter->reset();
      k->rate = rate;
      break;
    }
    // The input position and the time base restart with each new segment or flush.
    case GST_EVENT_FLUSH_STOP:
    case GST_EVENT_SEGMENT:
      if (k->shifter) k->shifter->reset();
      break;
    case GST_EVENT_EOS:
      if (k->shifter) {
        // The shifted tail is pushed before the EOS event is forwarded below, so it arrives ahead
        // of the end of the stream.
        k->shifter->finish(k->srcpad);
        k->shifter->reset();
      }
      break;
    default:
      break;
  }
  return gst_pad_event_default(pad, parent, event);
}

gboolean keySrcQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
  KtvKeyShift* k = self(parent);
  // The element's own delay is added to the latency upstream reports, to the maximum as well
  // unless that maximum is unbounded.
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
    if (!gst_pad_peer_query(k->sinkpad, query)) return FALSE;
    gboolean live = FALSE;
    GstClockTime min = 0, max = GST_CLOCK_TIME_NONE;
    gst_query_parse_latency(query, &live, &min, &max);
    const GstClockTime own = ktv::media::keyShiftLatencyNs(k->rate > 0 ? k->rate : 48000);
    gst_query_set_latency(query, live, min + own,
                          GST_CLOCK_TIME_IS_VALID(max) ? max + own : GST_CLOCK_TIME_NONE);
    return TRUE;
  }
  return gst_pad_query_default(pad, parent, query);
}

void keySetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  KtvKeyShift* k = reinterpret_cast<KtvKeyShift*>(object);
  // Values outside kMinKey..kMaxKey are clamped rather than rejected.
  if (id == PROP_KEY) k->key->store(std::clamp(g_value_get_int(value), ktv::media::kMinKey, ktv::media::kMaxKey));
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void keyGetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  KtvKeyShift* k = reinterpret_cast<KtvKeyShift*>(object);
  if (id == PROP_KEY) g_value_set_int(value, k->key->load());
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

// The parent class changes the state first; on PAUSED to READY the shifter is dropped, and the
// next caps event builds it again.
GstStateChangeReturn keyChangeState(GstElement* element, GstStateChange transition) {
  const GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(ktv_key_shift_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    KtvKeyShift* k = reinterpret_cast<KtvKeyShift*>(element);
    dropShifter(k);
    k->rate = 0;
  }
  return ret;
}

void keyFinalize(GObject* object) {
  KtvKeyShift* k = reinterpret_cast<KtvKeyShift*>(object);
  dropShifter(k);
  delete k->key;
  G_OBJECT_CLASS(ktv_key_shift_parent_class)->finalize(object);
}

}  // namespace

// Sets up the key property, the state-change handler, the two always-present pads and the element
// metadata.
static void ktv_key_shift_class_init(KtvKeyShiftClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  object->set_property = keySetProperty;
  object->get_property = keyGetProperty;
  object->finalize = keyFinalize;
  g_object_class_install_property(
      object, PROP_KEY,
      g_param_spec_int("key", "Key", "Semitones up (positive) or down", ktv::media::kMinKey,
                       ktv::media::kMaxKey, 0,
                       GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  element->change_state = keyChangeState;
  gst_element_class_add_static_pad_template(element, &keySinkTemplate);
  gst_element_class_add_static_pad_template(element, &keySrcTemplate);
  gst_element_class_set_static_metadata(element, "KTV key shift", "Filter/Effect/Audio",
                                        "Moves the pitch by semitones, tempo unchanged", "ktv");
}

static void ktv_key_shift_init(KtvKeyShift* k) {
  k->key = new std::atomic<int>(0);
  k->shifter = nullptr;
  k->rate = 0;
  k->sinkpad = gst_pad_new_from_static_template(&keySinkTemplate, "sink");
  gst_pad_set_chain_function(k->sinkpad, keyChain);
  gst_pad_set_event_function(k->sinkpad, keySinkEvent);
  // Caps queries on either pad are proxied to the other, and allocation queries are proxied from
  // the sink pad.
  GST_PAD_SET_PROXY_CAPS(k->sinkpad);
  GST_PAD_SET_PROXY_ALLOCATION(k->sinkpad);
  gst_element_add_pad(GST_ELEMENT(k), k->sinkpad);
  k->srcpad = gst_pad_new_from_static_template(&keySrcTemplate, "src");
  gst_pad_set_query_function(k->srcpad, keySrcQuery);
  GST_PAD_SET_PROXY_CAPS(k->srcpad);
  gst_element_add_pad(GST_ELEMENT(k), k->srcpad);
}

namespace ktv::media {

// Registration runs once per process, even when called repeatedly or from several threads.
void registerKeyShifter() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_element_register(nullptr, "ktvkeyshift", GST_RANK_NONE, ktv_key_shift_get_type());
  });
}

// The result is cached for the last rate asked, under a mutex, so only a change of rate runs the
// probe again.
unsigned long long keyShiftLatencyNs(int rate) {
  // How far the shifted sound trails the input at the widest shifts, found by running the
  // shifter once on a second of silence in decoder-sized blocks, plus one block of ours.
  static std::mutex mutex;
  static int lastRate = 0;
  static unsigned long long lastNs = 0;
  std::lock_guard lock(mutex);
  if (rate != lastRate) {
    constexpr std::size_t kBlock = 1152;  // an MPEG audio frame
    std::size_t lag = 0;
    for (int key : {kMinKey, kMaxKey}) {
      RubberBandStretcher probe(std::size_t(rate), 1, stretcherOptions(), 1.0, pitchScale(key));
      probe.setMaxProcessSize(kChunkFrames);
      // The block is sized to serve both the priming call and each 1152-frame feed, whichever
      // needs more.
      std::vector<float> block(std::max(kBlock, probe.getPreferredStartPad()), 0.0f), out(kChunkFrames);
      const float* in = block.data();
      float* o = out.data();
      probe.process(&in, probe.getPreferredStartPad(), false);
      std::size_t skip = probe.getStartDelay(), taken = 0, given = 0;
      // One second of input in 1152-frame blocks; after each block every frame the probe has ready
      // is retrieved.
      for (std::size_t fed = 0; fed < std::size_t(rate); fed += kBlock) {
        probe.process(&in, kBlock, false);
        given += kBlock;
        while (probe.available() > 0) {
          std::size_t got = probe.retrieve(&o, std::min<std::size_t>(std::size_t(probe.available()), kChunkFrames));
          const std::size_t dropped = std::min(got, skip);
          skip -= dropped;
          taken += got - dropped;
        }
        // The lag is the largest gap between frames fed and frames received, over every block and
        // both extreme keys.
        if (given > taken) lag = std::max(lag, given - taken);
      }
    }
    // One chunk is added for the element's own buffering: a lag of 3000 frames at 48000 Hz gives
    // (3000 + 2048) / 48000 s, about 105 ms.
    lastNs = gst_util_uint64_scale_int(lag + kChunkFrames, GST_SECOND, rate);
    lastRate = rate;
  }
  return lastNs;
}

}  // namespace ktv::media
