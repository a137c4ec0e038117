// How many audio streams a media file carries, found quickly: from the container's own headers,
// never by decoding.
//
// The first bytes tell the container. An MPEG program stream (and a Video CD track, whose sectors
// carry one) is walked pack by pack over its first megabyte and its audio stream numbers counted
// (MPEG audio, and AC-3, DTS and LPCM in private stream 1, as on DVDs). Containers that list their
// tracks in a header (Matroska, MP4/QuickTime, AVI, ASF/WMV, Ogg, RealMedia, MPEG transport
// streams) are opened by their GStreamer demuxer alone, and its audio pads are counted once it
// has announced them all. Formats with room for one stream only (MP3, WAV, FLAC) count 1 without
// more reading. Anything else, an empty file among them, counts 0 after one short read.
#pragma once

#include <cstddef>
#include <string>

namespace ktv::media {

// The number of audio streams of the file at path (local bytes); 0 when it cannot be read or its
// content is not known. Safe on any thread; initialises GStreamer when a demuxer is needed.
int countAudioStreams(const std::string& path);

// The count from the first bytes of a file alone, where they decide it: 0 for nothing known
// (or too few bytes), 1 for a one-stream format; -1 when the container must be read further.
int audioStreamsFromHead(const unsigned char* head, std::size_t length);

}  // namespace ktv::media
