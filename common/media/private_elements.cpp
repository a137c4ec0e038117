/*
 * Finds, through the RIFF chunk list of a CDXA file, where its sector data starts and how many
 * payload bytes it carries, and builds two GStreamer elements. ktvcdxasrc opens the file at start,
 * reports the payload size as its size and, for each requested payload offset, reads the matching
 * bytes out of successive sectors. ktvbalance keeps the balance in an atomic, scales the first two
 * channels in place and runs in passthrough at 0. registerPrivateElements registers both once as a
 * static plugin.
 */
#include "common/media/private_elements.h"

#include <gst/audio/audio.h>
#include <gst/audio/gstaudiofilter.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace ktv::media {

namespace {

// Little-endian 32-bit value from four bytes, the byte order of RIFF chunk sizes.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

// Loops until all of length is read at offset, retrying only on EINTR; a read error or end of file
// before length gives false, with the buffer partly filled.
bool preadAll(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

// Checks the 12-byte RIFF/CDXA header, then walks the chunks from offset 12, each an 8-byte id and
// size header followed by its body, until it meets "data"; running out of file first gives false
// and leaves layout unchanged.
bool readCdxaLayout(int fd, CdxaLayout& layout) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  unsigned char head[12];
  if (fileSize < 12 || !preadAll(fd, head, sizeof head, 0)) return false;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "CDXA", 4) != 0) return false;
  std::uint64_t pos = 12;
  while (pos + 8 <= fileSize) {
    unsigned char chunk[8];
    if (!preadAll(fd, chunk, sizeof chunk, pos)) return false;
    const std::uint64_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      layout.dataOffset = pos + 8;
      const std::uint64_t available = fileSize - layout.dataOffset;
      // A writer that did not know the final size leaves 0 (or a bogus size): read to the end.
      layout.dataBytes = (size == 0 || size > available) ? available : size;
      // Only whole sectors carry a full payload; a trailing partial sector counts the bytes past
      // its 24-byte header, capped at one payload. Example: 10 sectors plus 1000 bytes give 10 ×
      // 2324 + (1000 − 24) = 24216 payload bytes.
      const std::uint64_t whole = layout.dataBytes / kCdxaSectorBytes;
      const std::uint64_t rest = layout.dataBytes % kCdxaSectorBytes;
      layout.payloadBytes = whole * kCdxaPayloadBytes;
      if (rest > std::uint64_t(kCdxaPayloadOffset))
        layout.payloadBytes += std::min<std::uint64_t>(rest - kCdxaPayloadOffset, kCdxaPayloadBytes);
      return true;
    }
    // A chunk body of odd size is followed by one pad byte. A size that points past the end makes
    // the loop stop and the function return false.
    pos += 8 + size + (size & 1);
  }
  return false;
}

bool isCdxaFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[12];
  const bool yes = preadAll(fd, head, sizeof head, 0) && std::memcmp(head, "RIFF", 4) == 0 &&
                   std::memcmp(head + 8, "CDXA", 4) == 0;
  ::close(fd);
  return yes;
}

// Converts the path to a file URI with GStreamer and swaps only the scheme; a path that cannot be
// converted yields an empty string.
std::string cdxaUri(const std::string& path) {
  gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
  std::string result = uri ? uri : "";
  g_free(uri);
  // "file:///..." -> "ktvcdxa:///..."
  if (result.rfind("file:", 0) == 0) result = "ktvcdxa:" + result.substr(5);
  return result;
}

// A unit is 0.01 dB and an amplitude gain is 10^(dB/20), hence 10^(balance/2000). Example: −2000
// is −20 dB, so right = 0.1 and left stays 1; +600 gives left ≈ 0.501. Both gains are at most 1,
// and out-of-range values are clamped first.
void balanceGains(int balance, double& left, double& right) {
  left = 1.0;
  right = 1.0;
  balance = std::clamp(balance, -10000, 10000);
  // Each unit is a hundredth of a decibel of attenuation on the other side; the ends are silence.
  if (balance <= -10000) right = 0.0;
  else if (balance < 0) right = std::pow(10.0, balance / 2000.0);
  else if (balance >= 10000) left = 0.0;
  else if (balance > 0) left = std::pow(10.0, -balance / 2000.0);
}

}  // namespace ktv::media

// ---------------------------------------------------------------------------------------------
// ktvcdxasrc

namespace {

using ktv::media::CdxaLayout;

// GstBaseSrc must come first for GObject casts. location is guarded by the object lock; fd is −1
// whenever the element is not started; layout is filled by start.
struct KtvCdxaSrc {
  GstBaseSrc parent;
  gchar* location;
  int fd;
  CdxaLayout layout;
};
struct KtvCdxaSrcClass {
  GstBaseSrcClass parent_class;
};

void ktv_cdxa_src_uri_init(gpointer iface, gpointer);

// Defines ktv_cdxa_src_get_type and ktv_cdxa_src_parent_class, and adds the URI handler interface
// so the element can be made from a ktvcdxa URI.
G_DEFINE_TYPE_WITH_CODE(KtvCdxaSrc, ktv_cdxa_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, ktv_cdxa_src_uri_init))

enum { PROP_0, PROP_LOCATION };

GstStaticPadTemplate cdxa_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

KtvCdxaSrc* as_cdxa(gpointer p) { return reinterpret_cast<KtvCdxaSrc*>(p); }

// Takes the object lock because start and the URI getter also read the location; the old string is
// freed and a copy kept, so the caller keeps its own string.
void cdxa_set_location(KtvCdxaSrc* self, const gchar* location) {
  GST_OBJECT_LOCK(self);
  g_free(self->location);
  self->location = g_strdup(location);
  GST_OBJECT_UNLOCK(self);
}

void ktv_cdxa_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  if (id == PROP_LOCATION) cdxa_set_location(as_cdxa(object), g_value_get_string(value));
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void ktv_cdxa_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  KtvCdxaSrc* self = as_cdxa(object);
  if (id == PROP_LOCATION) {
    GST_OBJECT_LOCK(self);
    g_value_set_string(value, self->location);
    GST_OBJECT_UNLOCK(self);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void ktv_cdxa_src_finalize(GObject* object) {
  g_free(as_cdxa(object)->location);
  G_OBJECT_CLASS(ktv_cdxa_src_parent_class)->finalize(object);
}

// Copies the location under the lock and works on the copy, so the lock is not held during open
// and the chunk walk. Each failure posts an element error and leaves fd at −1, which stop and
// get_size treat as not open.
gboolean ktv_cdxa_src_start(GstBaseSrc* src) {
  KtvCdxaSrc* self = as_cdxa(src);
  gchar* location = nullptr;
  GST_OBJECT_LOCK(self);
  location = g_strdup(self->location);
  GST_OBJECT_UNLOCK(self);
  if (!location) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No file name given."), (nullptr));
    return FALSE;
  }
  self->fd = ::open(location, O_RDONLY | O_CLOEXEC);
  if (self->fd < 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not open file \"%s\" for reading.", location),
                      ("%s", g_strerror(errno)));
    g_free(location);
    return FALSE;
  }
  self->layout = {};
  if (!ktv::media::readCdxaLayout(self->fd, self->layout)) {
    GST_ELEMENT_ERROR(self, STREAM, WRONG_TYPE, ("\"%s\" is not a Video CD track.", location),
                      (nullptr));
    ::close(self->fd);
    self->fd = -1;
    g_free(location);
    return FALSE;
  }
  g_free(location);
  return TRUE;
}

// Closes only an open descriptor, so it also works after a failed start or a second stop.
gboolean ktv_cdxa_src_stop(GstBaseSrc* src) {
  KtvCdxaSrc* self = as_cdxa(src);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  return TRUE;
}

// Reports payload bytes, not the file size, so byte positions and seeks downstream refer to the
// program stream alone.
gboolean ktv_cdxa_src_get_size(GstBaseSrc* src, guint64* size) {
  KtvCdxaSrc* self = as_cdxa(src);
  if (self->fd < 0) return FALSE;
  *size = self->layout.payloadBytes;
  return TRUE;
}

gboolean ktv_cdxa_src_is_seekable(GstBaseSrc*) { return TRUE; }

// Maps a payload offset onto the file: payload byte at lives in sector at / 2324, at position at %
// 2324 of its payload. Example: offset 5000 is sector 2, within 352, so the file offset is
// dataOffset + 2 × 2352 + 24 + 352 = dataOffset + 5080, and the first piece is 1972 bytes.
GstFlowReturn ktv_cdxa_src_create(GstBaseSrc* src, guint64 offset, guint size, GstBuffer** out) {
  KtvCdxaSrc* self = as_cdxa(src);
  const std::uint64_t total = self->layout.payloadBytes;
  if (offset >= total) return GST_FLOW_EOS;
  const std::uint64_t length = std::min<std::uint64_t>(size, total - offset);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, length, nullptr);
  if (!buffer) return GST_FLOW_ERROR;
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  std::uint64_t done = 0;
  bool ok = true;
  // Each piece stays within one sector's payload, so the 24 header bytes and the 4 trailing bytes
  // of every sector are skipped.
  while (done < length) {
    const std::uint64_t at = offset + done;
    const std::uint64_t sector = at / ktv::media::kCdxaPayloadBytes;
    const std::uint64_t within = at % ktv::media::kCdxaPayloadBytes;
    const std::uint64_t piece =
        std::min<std::uint64_t>(ktv::media::kCdxaPayloadBytes - within, length - done);
    const std::uint64_t fileOffset = self->layout.dataOffset +
                                     sector * ktv::media::kCdxaSectorBytes +
                                     ktv::media::kCdxaPayloadOffset + within;
    if (!ktv::media::preadAll(self->fd, map.data + done, piece, fileOffset)) {
      ok = false;
      break;
    }
    done += piece;
  }
  gst_buffer_unmap(buffer, &map);
  if (!ok) {
    gst_buffer_unref(buffer);
    GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr), ("%s", g_strerror(errno)));
    return GST_FLOW_ERROR;
  }
  GST_BUFFER_OFFSET(buffer) = offset;
  GST_BUFFER_OFFSET_END(buffer) = offset + length;
  *out = buffer;
  return GST_FLOW_OK;
}

void ktv_cdxa_src_class_init(KtvCdxaSrcClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->set_property = ktv_cdxa_src_set_property;
  object->get_property = ktv_cdxa_src_get_property;
  object->finalize = ktv_cdxa_src_finalize;
  g_object_class_install_property(
      object, PROP_LOCATION,
      g_param_spec_string("location", "Location", "Path of the Video CD track", nullptr,
                          GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &cdxa_src_template);
  gst_element_class_set_static_metadata(element, "Video CD track source", "Source/File",
                                        "Reads the MPEG program stream inside a RIFF CDXA file",
                                        "ktv");
  GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
  base->start = ktv_cdxa_src_start;
  base->stop = ktv_cdxa_src_stop;
  base->get_size = ktv_cdxa_src_get_size;
  base->is_seekable = ktv_cdxa_src_is_seekable;
  base->create = ktv_cdxa_src_create;
}

// GObject zero-fills the instance without running C++ constructors, hence placement new for
// layout. The default block of 16 payloads (37184 bytes) is a whole number of sector payloads.
void ktv_cdxa_src_init(KtvCdxaSrc* self) {
  self->location = nullptr;
  self->fd = -1;
  new (&self->layout) CdxaLayout();
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
  gst_base_src_set_blocksize(GST_BASE_SRC(self), 16 * ktv::media::kCdxaPayloadBytes);
}

GstURIType cdxa_uri_get_type(GType) { return GST_URI_SRC; }

const gchar* const* cdxa_uri_get_protocols(GType) {
  static const gchar* const protocols[] = {"ktvcdxa", nullptr};
  return protocols;
}

// Builds the URI from the current location under the lock; no location, or a failed conversion,
// gives NULL.
gchar* cdxa_uri_get_uri(GstURIHandler* handler) {
  KtvCdxaSrc* self = as_cdxa(handler);
  GST_OBJECT_LOCK(self);
  std::string uri = self->location ? ktv::media::cdxaUri(self->location) : std::string();
  GST_OBJECT_UNLOCK(self);
  return uri.empty() ? nullptr : g_strdup(uri.c_str());
}

// Accepts only the ktvcdxa scheme, puts "file:" in place of its 8 characters and lets GLib turn
// that into a path; a GLib failure leaves its error in error and the location unchanged.
gboolean cdxa_uri_set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
  std::string text = uri ? uri : "";
  if (text.rfind("ktvcdxa:", 0) != 0) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "Not a ktvcdxa URI: %s", uri);
    return FALSE;
  }
  const std::string fileUri = "file:" + text.substr(8);
  gchar* path = g_filename_from_uri(fileUri.c_str(), nullptr, error);
  if (!path) return FALSE;
  cdxa_set_location(as_cdxa(handler), path);
  g_free(path);
  return TRUE;
}

void ktv_cdxa_src_uri_init(gpointer iface, gpointer) {
  auto* uri = static_cast<GstURIHandlerInterface*>(iface);
  uri->get_type = cdxa_uri_get_type;
  uri->get_protocols = cdxa_uri_get_protocols;
  uri->get_uri = cdxa_uri_get_uri;
  uri->set_uri = cdxa_uri_set_uri;
}

// ---------------------------------------------------------------------------------------------
// ktvbalance: the engine's balance as gains on the first two channels (front left and right).
// Mono passes untouched.

struct KtvBalance {
  GstAudioFilter parent;
  // Written from any thread by set_property and read by the streaming thread for every buffer,
  // hence atomic.
  std::atomic<int> balance;
};
struct KtvBalanceClass {
  GstAudioFilterClass parent_class;
};

G_DEFINE_TYPE(KtvBalance, ktv_balance, GST_TYPE_AUDIO_FILTER)

enum { PROP_B0, PROP_BALANCE };

KtvBalance* as_balance(gpointer p) { return reinterpret_cast<KtvBalance*>(p); }

// Stores the value and turns passthrough on exactly at 0, so at balance 0 buffers pass without
// being mapped.
void ktv_balance_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  if (id != PROP_BALANCE) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  const int balance = g_value_get_int(value);
  as_balance(object)->balance.store(balance);
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(object), balance == 0);
}

void ktv_balance_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  if (id == PROP_BALANCE) g_value_set_int(value, as_balance(object)->balance.load());
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// Scales only the first two samples of every frame; further channels are untouched. Integer
// samples are rounded to the nearest; since both gains are at most 1 the result stays in the
// type's range. Bytes that do not fill a whole frame are left alone.
template <typename T>
void applyGains(guint8* data, gsize bytes, int channels, double left, double right) {
  T* samples = reinterpret_cast<T*>(data);
  const gsize frames = bytes / (sizeof(T) * channels);
  for (gsize i = 0; i < frames; ++i) {
    T* frame = samples + i * channels;
    if constexpr (std::is_floating_point_v<T>) {
      frame[0] = T(frame[0] * left);
      frame[1] = T(frame[1] * right);
    } else {
      frame[0] = T(std::llround(double(frame[0]) * left));
      frame[1] = T(std::llround(double(frame[1]) * right));
    }
  }
}

// Re-reads the balance for every buffer, so a change from another thread applies from the next
// buffer. Mono, a balance of 0 and any format outside the four in the caps leave the buffer as it
// came.
GstFlowReturn ktv_balance_transform_ip(GstBaseTransform* trans, GstBuffer* buffer) {
  KtvBalance* self = as_balance(trans);
  const GstAudioInfo* info = &GST_AUDIO_FILTER(trans)->info;
  const int channels = GST_AUDIO_INFO_CHANNELS(info);
  const int balance = self->balance.load(std::memory_order_relaxed);
  if (channels < 2 || balance == 0) return GST_FLOW_OK;
  double left = 1.0, right = 1.0;
  ktv::media::balanceGains(balance, left, right);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) return GST_FLOW_ERROR;
  switch (GST_AUDIO_INFO_FORMAT(info)) {
    case GST_AUDIO_FORMAT_S16: applyGains<gint16>(map.data, map.size, channels, left, right); break;
    case GST_AUDIO_FORMAT_S32: applyGains<gint32>(map.data, map.size, channels, left, right); break;
    case GST_AUDIO_FORMAT_F32: applyGains<gfloat>(map.data, map.size, channels, left, right); break;
    case GST_AUDIO_FORMAT_F64: applyGains<gdouble>(map.data, map.size, channels, left, right); break;
    default: break;
  }
  gst_buffer_unmap(buffer, &map);
  return GST_FLOW_OK;
}

void ktv_balance_class_init(KtvBalanceClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->set_property = ktv_balance_set_property;
  object->get_property = ktv_balance_get_property;
  g_object_class_install_property(
      object, PROP_BALANCE,
      g_param_spec_int("balance", "Balance", "-10000 right silent .. +10000 left silent", -10000,
                       10000, 0, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  GstCaps* caps = gst_caps_from_string(
      "audio/x-raw, format=(string){ " GST_AUDIO_NE(S16) ", " GST_AUDIO_NE(S32) ", " GST_AUDIO_NE(
          F32) ", " GST_AUDIO_NE(F64) " }, rate=(int)[1, MAX], channels=(int)[1, MAX], "
                                      "layout=(string)interleaved");
  gst_audio_filter_class_add_pad_templates(GST_AUDIO_FILTER_CLASS(klass), caps);
  gst_caps_unref(caps);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Balance", "Filter/Effect/Audio",
                                        "Left/right balance in hundredths of a decibel", "ktv");
  GstBaseTransformClass* base = GST_BASE_TRANSFORM_CLASS(klass);
  base->transform_ip = ktv_balance_transform_ip;
  // In passthrough basetransform then skips transform_ip altogether.
  base->transform_ip_on_passthrough = FALSE;
}

void ktv_balance_init(KtvBalance* self) {
  new (&self->balance) std::atomic<int>(0);
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

// ktvcdxasrc gets primary rank so a ktvcdxa URI finds it; ktvbalance gets rank none, so it is
// never picked automatically and must be made by name.
gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "ktvcdxasrc", GST_RANK_PRIMARY, ktv_cdxa_src_get_type()) &&
         gst_element_register(plugin, "ktvbalance", GST_RANK_NONE, ktv_balance_get_type());
}

}  // namespace

namespace ktv::media {

// std::call_once makes repeated or concurrent calls register the plugin a single time.
void registerPrivateElements() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "ktvmedia",
                               "The engine's private elements", plugin_init, "1.0", "LGPL", "ktv",
                               "ktv", "https://localhost/");
  });
}

}  // namespace ktv::media
