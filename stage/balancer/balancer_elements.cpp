#include "stage/balancer/balancer_elements.h"

#include <gst/audio/audio.h>
#include <gst/audio/gstaudiofilter.h>
#include <gst/gst.h>

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>

#include "common/media/bin_walk.h"
#include "common/media/engine.h"

namespace ktv::stage {

namespace {

// Small widths: a whole frame is loaded as one word, and copying bytes between its halves is a
// shift and a mask, which the compiler vectorises. The host's byte order decides which half holds
// the left sample (the first bytes in memory).
template <typename Frame, int kHalfBits, bool kRightOverLeft>
void rewriteWords(std::uint8_t* data, std::size_t frames) {
  constexpr Frame low = (Frame(1) << kHalfBits) - 1;
  constexpr bool little = std::endian::native == std::endian::little;
  for (std::size_t i = 0; i < frames; ++i) {
    Frame v;
    std::memcpy(&v, data + i * sizeof(Frame), sizeof(Frame));
    const Frame left = little ? (v & low) : Frame(v >> kHalfBits);
    const Frame right = little ? Frame(v >> kHalfBits) : (v & low);
    const Frame kept = kRightOverLeft ? right : left;
    v = Frame(kept | Frame(kept << kHalfBits));
    std::memcpy(data + i * sizeof(Frame), &v, sizeof(Frame));
  }
}

// Wider samples: a plain copy of one sample over the other.
template <std::size_t kWidth, bool kRightOverLeft>
void copySamples(std::uint8_t* data, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    std::uint8_t* frame = data + i * 2 * kWidth;
    if constexpr (kRightOverLeft) std::memcpy(frame, frame + kWidth, kWidth);
    else std::memcpy(frame + kWidth, frame, kWidth);
  }
}

#if defined(__x86_64__)
// 24-bit samples with SSSE3: eight frames (48 bytes) are three vectors, and each output vector
// gathers its bytes from its own and a neighbouring input vector with byte shuffles. masks[o][i]
// picks, for output vector o, the bytes that come from input vector i (0x80: none).
struct Shuffle24 {
  alignas(16) std::uint8_t masks[3][3][16];
};

constexpr Shuffle24 makeShuffle24(bool rightOverLeft) {
  Shuffle24 r{};
  for (int o = 0; o < 48; ++o) {
    const int frame = o / 6, j = o % 6;
    int src = o;
    if (rightOverLeft && j < 3) src = 6 * frame + 3 + j;
    if (!rightOverLeft && j >= 3) src = 6 * frame + (j - 3);
    for (int in = 0; in < 3; ++in)
      r.masks[o / 16][in][o % 16] = src / 16 == in ? std::uint8_t(src % 16) : std::uint8_t(0x80);
  }
  return r;
}

template <bool kRightOverLeft>
__attribute__((target("ssse3"))) std::size_t rewrite24Ssse3(std::uint8_t* data, std::size_t frames) {
  static constexpr Shuffle24 kShuffle = makeShuffle24(kRightOverLeft);
  __m128i m[3][3];
  for (int o = 0; o < 3; ++o)
    for (int i = 0; i < 3; ++i)
      m[o][i] = _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffle.masks[o][i]));
  const std::size_t blocks = frames / 8;
  for (std::size_t b = 0; b < blocks; ++b) {
    auto* p = reinterpret_cast<__m128i*>(data + b * 48);
    const __m128i v0 = _mm_loadu_si128(p);
    const __m128i v1 = _mm_loadu_si128(p + 1);
    const __m128i v2 = _mm_loadu_si128(p + 2);
    const __m128i o0 = _mm_or_si128(_mm_shuffle_epi8(v0, m[0][0]), _mm_shuffle_epi8(v1, m[0][1]));
    const __m128i o1 = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(v0, m[1][0]), _mm_shuffle_epi8(v1, m[1][1])),
        _mm_shuffle_epi8(v2, m[1][2]));
    const __m128i o2 = _mm_or_si128(_mm_shuffle_epi8(v1, m[2][1]), _mm_shuffle_epi8(v2, m[2][2]));
    _mm_storeu_si128(p, o0);
    _mm_storeu_si128(p + 1, o1);
    _mm_storeu_si128(p + 2, o2);
  }
  return blocks * 8;
}
#endif

template <bool kRightOverLeft>
void rewrite24(std::uint8_t* data, std::size_t frames) {
  std::size_t done = 0;
#if defined(__x86_64__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) done = rewrite24Ssse3<kRightOverLeft>(data, frames);
#endif
  copySamples<3, kRightOverLeft>(data + done * 6, frames - done);
}

template <bool kRightOverLeft>
void rewrite(std::uint8_t* data, std::size_t length, int bitsPerSample) {
  switch (bitsPerSample) {
    case 8: rewriteWords<std::uint16_t, 8, kRightOverLeft>(data, length / 2); break;
    case 16: rewriteWords<std::uint32_t, 16, kRightOverLeft>(data, length / 4); break;
    case 24: rewrite24<kRightOverLeft>(data, length / 6); break;
    case 32: copySamples<4, kRightOverLeft>(data, length / 8); break;
    default: break;  // other widths pass unchanged
  }
}

}  // namespace

void balance_frames(std::uint8_t* data, std::size_t length, int bitsPerSample, TAudioChannel mode) {
  if (!data) return;
  // acLeft: the right sample over the left one; acRight: the left over the right.
  if (mode == acLeft) rewrite<true>(data, length, bitsPerSample);
  else if (mode == acRight) rewrite<false>(data, length, bitsPerSample);
}

}  // namespace ktv::stage

// ---------------------------------------------------------------------------------------------

namespace {

using ktv::stage::TAudioChannel;

// Interleaved PCM or IEEE float samples of 8, 16, 24 (in three or four bytes) or 32 bits: the
// input the filter takes. Any channel count.
#define KTV_CHANNEL_CAPS                                                                       \
  "audio/x-raw, format=(string){ S8, U8, S16LE, S16BE, U16LE, U16BE, S24LE, S24BE, U24LE, "     \
  "U24BE, S24_32LE, S24_32BE, U24_32LE, U24_32BE, S32LE, S32BE, U32LE, U32BE, F32LE, F32BE }, " \
  "rate=(int)[1, MAX], channels=(int)[1, MAX], layout=(string)interleaved"

// Rewrites a buffer of the negotiated format by a frame rule. The rule applies to two-channel
// streams only: on mono it would pair unrelated samples in time, and on more channels it would
// mix speakers of different places, so other channel counts pass untouched.
GstFlowReturn rewriteBuffer(GstAudioFilter* filter, GstBuffer* buffer, TAudioChannel rule) {
  if (rule == ktv::stage::acStereo) return GST_FLOW_OK;
  const GstAudioInfo* info = &filter->info;
  if (GST_AUDIO_INFO_CHANNELS(info) != 2) return GST_FLOW_OK;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) return GST_FLOW_ERROR;
  ktv::stage::balance_frames(map.data, map.size, GST_AUDIO_INFO_WIDTH(info), rule);
  gst_buffer_unmap(buffer, &map);
  return GST_FLOW_OK;
}

// ---- the decoder's dual-channel control ----

struct KtvDualChannel {
  GstAudioFilter parent;
  std::atomic<int> mode;
  std::atomic<int> start_mode;  // the mode the balancer's start of streaming leaves it in
};
struct KtvDualChannelClass {
  GstAudioFilterClass parent_class;
};

G_DEFINE_TYPE(KtvDualChannel, ktv_dual_channel, GST_TYPE_AUDIO_FILTER)

enum { PROP_D0, PROP_MODE, PROP_START_MODE };

KtvDualChannel* as_dual(gpointer p) { return reinterpret_cast<KtvDualChannel*>(p); }

void ktv_dual_channel_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  if (id == PROP_MODE) as_dual(object)->mode.store(g_value_get_int(value));
  else if (id == PROP_START_MODE) as_dual(object)->start_mode.store(g_value_get_int(value));
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void ktv_dual_channel_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  if (id == PROP_MODE) g_value_set_int(value, as_dual(object)->mode.load());
  else if (id == PROP_START_MODE) g_value_set_int(value, as_dual(object)->start_mode.load());
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

GstFlowReturn ktv_dual_channel_transform_ip(GstBaseTransform* trans, GstBuffer* buffer) {
  // Mode 1 puts the left channel on both speakers (left copied over right), mode 2 the right.
  switch (as_dual(trans)->mode.load(std::memory_order_relaxed)) {
    case 1: return rewriteBuffer(GST_AUDIO_FILTER(trans), buffer, ktv::stage::acRight);
    case 2: return rewriteBuffer(GST_AUDIO_FILTER(trans), buffer, ktv::stage::acLeft);
    default: return GST_FLOW_OK;
  }
}

void ktv_dual_channel_class_init(KtvDualChannelClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->set_property = ktv_dual_channel_set_property;
  object->get_property = ktv_dual_channel_get_property;
  g_object_class_install_property(
      object, PROP_MODE,
      g_param_spec_int("mode", "Dual-channel mode", "0 both, 1 left only, 2 right only", 0, 2, 0,
                       GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object, PROP_START_MODE,
      g_param_spec_int("start-mode", "Mode after the start of streaming",
                       "The mode the balancer's start of streaming sets (0 both channels)", 0, 2,
                       0, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  GstCaps* caps = gst_caps_from_string(KTV_CHANNEL_CAPS);
  gst_audio_filter_class_add_pad_templates(GST_AUDIO_FILTER_CLASS(klass), caps);
  gst_caps_unref(caps);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "MPEG audio dual-channel control",
                                        "Filter/Effect/Audio",
                                        "Both channels, or one channel on both speakers", "ktv");
  GstBaseTransformClass* base = GST_BASE_TRANSFORM_CLASS(klass);
  base->transform_ip = ktv_dual_channel_transform_ip;
  base->passthrough_on_same_caps = FALSE;
}

void ktv_dual_channel_init(KtvDualChannel* self) {
  new (&self->mode) std::atomic<int>(0);
  new (&self->start_mode) std::atomic<int>(0);
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), FALSE);
}

// ---- the balancer filter ----

struct KtvBalancerFilter {
  GstAudioFilter parent;
  std::atomic<std::uint8_t> channel;
};
struct KtvBalancerFilterClass {
  GstAudioFilterClass parent_class;
};

G_DEFINE_TYPE(KtvBalancerFilter, ktv_balancer_filter, GST_TYPE_AUDIO_FILTER)

enum { PROP_B0, PROP_CHANNEL };

KtvBalancerFilter* as_balancer(gpointer p) { return reinterpret_cast<KtvBalancerFilter*>(p); }

void ktv_balancer_filter_set_property(GObject* object, guint id, const GValue* value,
                                      GParamSpec* pspec) {
  if (id == PROP_CHANNEL) as_balancer(object)->channel.store(std::uint8_t(g_value_get_uint(value)));
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void ktv_balancer_filter_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  if (id == PROP_CHANNEL) g_value_set_uint(value, as_balancer(object)->channel.load());
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

GstFlowReturn ktv_balancer_filter_transform_ip(GstBaseTransform* trans, GstBuffer* buffer) {
  const auto mode = TAudioChannel(as_balancer(trans)->channel.load(std::memory_order_relaxed));
  return rewriteBuffer(GST_AUDIO_FILTER(trans), buffer, mode);
}

// Start of streaming: every dual-channel control in the same graph goes back to both channels,
// and then takes the song's own mode (the stage's channel step of the song start), which the
// reset would otherwise undo for the whole song.
gboolean ktv_balancer_filter_start(GstBaseTransform* trans) {
  GstObject* top = GST_OBJECT(gst_object_ref(trans));
  while (GstObject* parent = gst_object_get_parent(top)) {
    gst_object_unref(top);
    top = parent;
  }
  ktv::media::forEachElement(GST_ELEMENT(top), [](GstElement* element) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(element, ktv_dual_channel_get_type())) {
      as_dual(element)->mode.store(0);
      as_dual(element)->mode.store(as_dual(element)->start_mode.load());
    }
  });
  gst_object_unref(top);
  return TRUE;
}

void ktv_balancer_filter_class_init(KtvBalancerFilterClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->set_property = ktv_balancer_filter_set_property;
  object->get_property = ktv_balancer_filter_get_property;
  g_object_class_install_property(
      object, PROP_CHANNEL,
      g_param_spec_uint("channel", "Channel mode", "0 stereo, 1 left (right over left), 2 right", 0,
                        2, 0, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  GstCaps* caps = gst_caps_from_string(KTV_CHANNEL_CAPS);
  gst_audio_filter_class_add_pad_templates(GST_AUDIO_FILTER_CLASS(klass), caps);
  gst_caps_unref(caps);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Audio balancer",
                                        "Filter/Effect/Audio",
                                        "Stereo, or one source channel on both speakers", "ktv");
  GstBaseTransformClass* base = GST_BASE_TRANSFORM_CLASS(klass);
  base->transform_ip = ktv_balancer_filter_transform_ip;
  base->start = ktv_balancer_filter_start;
  base->passthrough_on_same_caps = FALSE;
}

void ktv_balancer_filter_init(KtvBalancerFilter* self) {
  new (&self->channel) std::atomic<std::uint8_t>(0);
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), FALSE);
}

gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "ktvbalancerfilter", GST_RANK_NONE,
                              ktv_balancer_filter_get_type()) &&
         gst_element_register(plugin, "ktvdualchannel", GST_RANK_NONE, ktv_dual_channel_get_type());
}

}  // namespace

namespace ktv::stage {

void registerBalancerElements() {
  static std::once_flag once;
  std::call_once(once, [] {
    ktv::media::Engine::initialize();
    gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "ktvbalancer",
                               "The stage's channel control elements", plugin_init, "1.0", "LGPL",
                               "ktv", "ktv", "https://localhost/");
  });
}

GType balancerFilterType() { return ktv_balancer_filter_get_type(); }
GType decoderControlType() { return ktv_dual_channel_get_type(); }

GstElement* makeBalancerFilter() {
  registerBalancerElements();
  return gst_element_factory_make("ktvbalancerfilter", nullptr);
}

GstElement* makeDecoderControl() {
  registerBalancerElements();
  return gst_element_factory_make("ktvdualchannel", nullptr);
}

void setBalancerFilterChannel(GstElement* filter, TAudioChannel mode) {
  if (filter && G_TYPE_CHECK_INSTANCE_TYPE(filter, balancerFilterType()))
    as_balancer(filter)->channel.store(std::uint8_t(mode), std::memory_order_relaxed);
}

TAudioChannel balancerFilterChannel(GstElement* filter) {
  if (!filter || !G_TYPE_CHECK_INSTANCE_TYPE(filter, balancerFilterType())) return acStereo;
  return TAudioChannel(as_balancer(filter)->channel.load(std::memory_order_relaxed));
}

}  // namespace ktv::stage
