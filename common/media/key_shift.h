// The key change: "ktvkeyshift", an element of ours that moves the pitch of the audio by whole
// semitones without changing its tempo, on Rubber Band (real-time mode, formants kept).
//
// Property "key": semitones, -6 .. +6, settable while playing from any thread; the change reaches
// the streaming thread at its next buffer. At key 0 every input buffer is pushed on as it came
// (bit-exact, the same timestamps). A change to or from key 0 crossfades over 10 ms between the
// direct and the shifted sound, so it neither clicks nor leaves a gap. The shifted sound keeps the
// input's timestamps; the element reports the shifter's delay as its latency at every key, so
// video and audio stay in step whether or not it shifts.
//
// Caps: 32-bit float interleaved, any rate, 1 to 8 channels, the same on both sides.
#pragma once

typedef struct _GstElement GstElement;

namespace ktv::media {

inline constexpr int kMinKey = -6;
inline constexpr int kMaxKey = 6;

// Registers "ktvkeyshift"; gst_init must have run. Safe to call more than once.
void registerKeyShifter();

// The latency the element reports, in nanoseconds, for a stream of the given rate.
unsigned long long keyShiftLatencyNs(int rate);

}  // namespace ktv::media
