// EBU R128 measurement of a song file: the integrated loudness and the true peak of each of its
// audio streams, from the audio alone (video streams are demultiplexed but never decoded), with
// libebur128. Every thread the measurement runs on has a low CPU priority (nice) and the idle I/O
// class, so a measurement never holds up playback or a window.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "common/store/loudness_table.h"

namespace ktv::loudness {

struct FileMeasurement {
  // One entry per audio stream, in the order the player numbers them; nullopt for a stream with
  // nothing above the measurement's gate (silence).
  std::vector<std::optional<store::LoudnessFigure>> streams;
  std::string error;  // not empty: the file could not be measured (missing, unreadable, no audio)
  bool cancelled = false;
};

// Measures the file at path (a Video CD track's sectors are unwrapped as the player does). Stops
// early, with cancelled set, once *cancel turns true. Initialises GStreamer if need be.
FileMeasurement measureFile(const std::string& path, const std::atomic<bool>* cancel = nullptr);

// Gives the calling thread a low CPU priority and the idle I/O class (it can never get them back:
// meant for threads of their own).
void lowerThisThreadsPriority();

}  // namespace ktv::loudness
