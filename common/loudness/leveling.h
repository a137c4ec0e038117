// Loudness leveling: the gain that brings a measured song to the room's common loudness without
// letting its true peak above the ceiling, and the key a song file's figure is stored under.
#pragma once

#include <optional>
#include <string>

#include "common/store/loudness_table.h"

namespace ktv::loudness {

inline constexpr double kTargetLufs = -18.0;
inline constexpr double kPeakCeilingDbtp = -1.0;

// The gain in dB: kTargetLufs - integrated, lowered where needed so that truePeak + gain stays at
// or below kPeakCeilingDbtp.
double levelingGainDb(const store::LoudnessFigure& figure);

// The key of a song file as it stands now (canonical path, size, modification time) and one of
// its audio streams; nullopt when the file cannot be found.
std::optional<store::SongFileKey> songFileKey(const std::string& path, int stream = 0);

}  // namespace ktv::loudness
