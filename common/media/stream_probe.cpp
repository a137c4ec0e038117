/*
 * Counts the audio streams of a media file, cheapest test first. The first 4096 bytes settle plain
 * audio files and unknown data at once; a bare program stream, or the one inside a CDXA file, is
 * read up to its first MiB and walked for distinct audio stream numbers; other recognised
 * containers go to a short GStreamer pipeline that picks a demuxer and counts its audio pads.
 * Anything unreadable or unknown counts as 0.
 */
#include "common/media/stream_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "common/media/private_elements.h"

namespace ktv::media {

namespace {

constexpr std::size_t kHeadBytes = 4096;
// How much of a program stream is walked: every stream of a song shows within its first second.
constexpr std::size_t kProgramStreamBytes = 1u << 20;
constexpr GstClockTime kDemuxerTimeout = 2 * GST_SECOND;

// Closes the descriptor when it goes out of scope, so every return of countAudioStreams closes the
// file.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Returns how many bytes it got; a short count means end of file or a failed read, and callers use
// the count as the valid length.
std::size_t readAt(int fd, unsigned char* into, std::size_t length, off_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, into + done, length - done, offset + off_t(done));
    if (n <= 0) break;
    done += std::size_t(n);
  }
  return done;
}

bool startsWith(const unsigned char* head, std::size_t length, std::size_t at, const char* bytes,
                std::size_t count) {
  return length >= at + count && std::memcmp(head + at, bytes, count) == 0;
}

// The stream number of private stream 1's payload (AC-3, DTS, LPCM on DVDs), or -1.
int privateAudioStream(const unsigned char* pes, std::size_t length) {
  // Finds the first payload byte after the PES header: with the MPEG-2 form the header length sits
  // in byte 8, otherwise the MPEG-1 fields are stepped over. The result is 0x100 | sub, so sub
  // 0x80 becomes 0x180 and cannot equal a plain stream code in the same set.
  std::size_t p = 6;
  if (length > 8 && (pes[6] & 0xC0) == 0x80) {
    p = 9 + pes[8];  // MPEG-2 header
  } else {
    while (p < length && pes[p] == 0xFF) ++p;  // MPEG-1: stuffing, buffer size, time stamps
    if (p < length && (pes[p] & 0xC0) == 0x40) p += 2;
    if (p < length && (pes[p] & 0xF0) == 0x20) p += 5;
    else if (p < length && (pes[p] & 0xF0) == 0x30) p += 10;
    else if (p < length && pes[p] == 0x0F) p += 1;
  }
  if (p >= length) return -1;
  const int sub = pes[p];
  const bool audio = (sub >= 0x80 && sub <= 0x8F) || (sub >= 0xA0 && sub <= 0xAF);
  return audio ? 0x100 | sub : -1;
}

// Walks the packs of a program stream and counts its audio stream numbers.
int countProgramStreamAudio(const unsigned char* b, std::size_t n) {
  // A set, so the many packets of one stream count once.
  std::set<int> audio;
  std::size_t i = 0;
  while (i + 4 <= n) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) {
      ++i;  // not on a start code: find the next one
      continue;
    }
    const unsigned code = b[i + 3];
    if (code == 0xB9) break;  // end of the program stream
    if (code == 0xBA) {       // pack header
      if (i + 5 > n) break;
      if ((b[i + 4] & 0xC0) == 0x40) {
        if (i + 14 > n) break;
        // When the top two bits of byte 4 are 01 the pack header is 14 bytes plus the low 3 bits
        // of byte 13; otherwise it is 12 bytes.
        i += 14 + (b[i + 13] & 0x07);
      } else {
        i += 12;
      }
      continue;
    }
    // Other start codes below 0xBB carry no length here; only the 4-byte code is skipped.
    if (code < 0xBB) {
      i += 4;
      continue;
    }
    if (i + 6 > n) break;
    // From 0xBB on, bytes 4 and 5 give the packet length; end may lie past n, which ends the walk
    // at the next check, and private stream 1 is parsed only within the bytes at hand.
    const std::size_t end = i + 6 + ((std::size_t(b[i + 4]) << 8) | b[i + 5]);
    if (code >= 0xC0 && code <= 0xDF) {
      audio.insert(int(code));
    } else if (code == 0xBD) {
      const int sub = privateAudioStream(b + i, std::min(end, n) - i);
      if (sub >= 0) audio.insert(sub);
    }
    i = end;
  }
  return int(audio.size());
}

// The program stream carried by a Video CD track's sectors, up to `limit` bytes of it.
std::vector<unsigned char> cdxaPayload(int fd, std::size_t limit) {
  // Copies each whole sector's 2324 payload bytes in order, stopping at the first short read or
  // once limit is reached, so the result can exceed limit by less than one payload. A file
  // readCdxaLayout rejects gives an empty vector.
  std::vector<unsigned char> out;
  CdxaLayout layout;
  if (!readCdxaLayout(fd, layout)) return out;
  std::vector<unsigned char> sector(kCdxaSectorBytes);
  for (std::uint64_t at = 0; at + kCdxaSectorBytes <= layout.dataBytes && out.size() < limit;
       at += kCdxaSectorBytes) {
    if (readAt(fd, sector.data(), sector.size(), off_t(layout.dataOffset + at)) != sector.size())
      break;
    out.insert(out.end(), sector.begin() + kCdxaPayloadOffset,
               sector.begin() + kCdxaPayloadOffset + kCdxaPayloadBytes);
  }
  return out;
}

// ---- the demuxer's pads ----

struct DemuxProbe {
  GstElement* pipeline = nullptr;
  // Incremented from streaming threads in pad-added and read only after the pipeline is shut down.
  std::atomic<int> audio{0};
};

void postDone(DemuxProbe* probe) {
  gst_element_post_message(probe->pipeline,
                           gst_message_new_application(GST_OBJECT(probe->pipeline),
                                                       gst_structure_new_empty("ktv-pads-known")));
}

// Judges only the first structure of the caps, by its media type name.
bool isAudio(GstCaps* caps) {
  if (!caps || gst_caps_is_empty(caps) || gst_caps_is_any(caps)) return false;
  return g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/");
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  auto* probe = static_cast<DemuxProbe*>(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  if (isAudio(caps)) probe->audio.fetch_add(1);
  if (caps) gst_caps_unref(caps);
  // Every pad goes somewhere, so that the demuxer does not stop on an unlinked pad before it has
  // announced them all.
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (!sink) return;
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(probe->pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
}

void onNoMorePads(GstElement*, gpointer data) { postDone(static_cast<DemuxProbe*>(data)); }

// Keeps demuxers of marginal rank or higher whose sink accepts the found type and takes the
// highest-ranked. Without one the type itself is the answer: audio counts as one stream, anything
// else as none.
void onHaveType(GstElement* typefind, guint, GstCaps* caps, gpointer data) {
  auto* probe = static_cast<DemuxProbe*>(data);
  GList* all = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DEMUXER,
                                                     GST_RANK_MARGINAL);
  GList* fit = gst_element_factory_list_filter(all, caps, GST_PAD_SINK, FALSE);
  fit = g_list_sort(fit, gst_plugin_feature_rank_compare_func);
  GstElement* demuxer = fit ? gst_element_factory_create(GST_ELEMENT_FACTORY(fit->data), nullptr)
                            : nullptr;
  gst_plugin_feature_list_free(fit);
  gst_plugin_feature_list_free(all);
  if (!demuxer) {
    if (isAudio(caps)) probe->audio.store(1);  // a bare audio stream
    postDone(probe);
    return;
  }
  g_signal_connect(demuxer, "pad-added", G_CALLBACK(onPadAdded), probe);
  g_signal_connect(demuxer, "no-more-pads", G_CALLBACK(onNoMorePads), probe);
  gst_bin_add(GST_BIN(probe->pipeline), demuxer);
  // A failed link posts done at once instead of waiting for the timeout.
  if (!gst_element_link(typefind, demuxer)) {
    postDone(probe);
    return;
  }
  gst_element_sync_state_with_parent(demuxer);
}

// Brings filesrc → typefind to PAUSED and waits up to 2 s for the done message or an error. An
// error gives 0; a timeout returns the audio pads seen so far.
int countDemuxedAudio(const std::string& path) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  DemuxProbe probe;
  probe.pipeline = gst_pipeline_new(nullptr);
  gst_object_ref_sink(probe.pipeline);
  GstElement* source = gst_element_factory_make("filesrc", nullptr);
  GstElement* typefind = gst_element_factory_make("typefind", nullptr);
  if (!source || !typefind) {
    if (source) gst_object_unref(source);
    if (typefind) gst_object_unref(typefind);
    gst_object_unref(probe.pipeline);
    return 0;
  }
  g_object_set(source, "location", path.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(probe.pipeline), source, typefind, nullptr);
  gst_element_link(source, typefind);
  g_signal_connect(typefind, "have-type", G_CALLBACK(onHaveType), &probe);
  GstBus* bus = gst_element_get_bus(probe.pipeline);
  gst_element_set_state(probe.pipeline, GST_STATE_PAUSED);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, kDemuxerTimeout, GstMessageType(GST_MESSAGE_APPLICATION | GST_MESSAGE_ERROR));
  const bool failed = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
  if (message) gst_message_unref(message);
  // After this no streaming thread is left that could still call back into `probe`.
  gst_element_set_state(probe.pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(probe.pipeline);
  return failed ? 0 : probe.audio.load();
}

}  // namespace

// Returns 1 for a lone audio format, −1 for containers that need a deeper look, 0 for anything
// unrecognised or shorter than 12 bytes.
int audioStreamsFromHead(const unsigned char* head, std::size_t length) {
  if (length < 12) return 0;
  static const unsigned char kPack[] = {0x00, 0x00, 0x01, 0xBA};
  static const unsigned char kMatroska[] = {0x1A, 0x45, 0xDF, 0xA3};
  static const unsigned char kAsf[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11};
  if (std::memcmp(head, kPack, 4) == 0) return -1;
  if (startsWith(head, length, 0, "RIFF", 4)) {
    if (startsWith(head, length, 8, "CDXA", 4) || startsWith(head, length, 8, "AVI ", 4)) return -1;
    if (startsWith(head, length, 8, "WAVE", 4)) return 1;
    return 0;
  }
  if (std::memcmp(head, kMatroska, 4) == 0 || std::memcmp(head, kAsf, 8) == 0) return -1;
  for (const char* box : {"ftyp", "moov", "mdat", "free", "wide", "skip", "pnot"})
    if (startsWith(head, length, 4, box, 4)) return -1;
  if (startsWith(head, length, 0, "OggS", 4) || startsWith(head, length, 0, ".RMF", 4)) return -1;
  if (head[0] == 0x47 && length > 188 && head[188] == 0x47) return -1;  // transport stream
  if (startsWith(head, length, 0, "ID3", 3) || startsWith(head, length, 0, "fLaC", 4)) return 1;
  if (head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) return 1;  // an MPEG audio frame
  return 0;
}

int countAudioStreams(const std::string& path) {
  const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return 0;
  unsigned char head[kHeadBytes];
  const std::size_t length = readAt(file.fd, head, sizeof head, 0);
  const int fromHead = audioStreamsFromHead(head, length);
  // A head result of 0 or 1 is final, including a file under 12 bytes, so the memcmp calls below
  // always see 12 read bytes.
  if (fromHead >= 0) return fromHead;
  if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "CDXA", 4) == 0) {
    // Only the program stream inside the sectors is walked, not the sector headers around it.
    const std::vector<unsigned char> ps = cdxaPayload(file.fd, kProgramStreamBytes);
    return countProgramStreamAudio(ps.data(), ps.size());
  }
  if (head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0xBA) {
    std::vector<unsigned char> ps(kProgramStreamBytes);
    ps.resize(readAt(file.fd, ps.data(), ps.size(), 0));
    return countProgramStreamAudio(ps.data(), ps.size());
  }
  // Containers the head test sends on, such as Matroska or transport streams, are counted through
  // a demuxer.
  return countDemuxedAudio(path);
}

}  // namespace ktv::media
