// The engine's own GStreamer elements, registered in-process (no plugin file):
//  - "ktvcdxasrc": a source for Video CD tracks (RIFF "CDXA" files of 2352-byte Mode 2 sectors);
//    it hands downstream only the 2324 payload bytes of every sector, i.e. the MPEG program
//    stream, and translates byte offsets so that seeking works. URI scheme "ktvcdxa".
//  - "ktvbalance": the engine's left/right balance (an in-place gain on the first two channels).
#pragma once

#include <cstdint>
#include <string>

typedef struct _GstElement GstElement;

namespace ktv::media {

// Registers the elements above; gst_init must have run. Safe to call more than once.
void registerPrivateElements();

// True when the file starts like a Video CD track ("RIFF" <size> "CDXA").
bool isCdxaFile(const std::string& path);
// The URI under which the CDXA source reads path.
std::string cdxaUri(const std::string& path);

// Layout of a CDXA file, as the source reads it.
struct CdxaLayout {
  std::uint64_t dataOffset = 0;    // first byte of the first sector
  std::uint64_t dataBytes = 0;     // bytes of sectors (clamped to the file's size)
  std::uint64_t payloadBytes = 0;  // bytes of program stream carried by those sectors
};
inline constexpr int kCdxaSectorBytes = 2352;
inline constexpr int kCdxaPayloadOffset = 24;   // sync 12 + header 4 + subheader 8
inline constexpr int kCdxaPayloadBytes = 2324;  // Mode 2 Form 2 user data
// Reads the RIFF chunks of an open file; false when it is not a CDXA file.
bool readCdxaLayout(int fd, CdxaLayout& layout);

// Balance values -10000 (right silent) .. +10000 (left silent) as linear gains per side.
void balanceGains(int balance, double& left, double& right);

}  // namespace ktv::media
