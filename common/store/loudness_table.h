// Loudness figures of song files and the venue's loudness-leveling switch, each in a table of its
// own beside the specified ones:
//  - song_loudness in the song library: one row per song file and audio stream, keyed by the
//    file's path, size and modification time, so that a replaced file is not taken for the one
//    measured (its row no longer matches and it is measured again);
//  - loudness_leveling in the venue database: one row, on or off; no table or no row reads as on.
// On a file any program creates a table the first time it writes it (on a server the schema has
// it); a reader of a database without the table finds nothing there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;

namespace ktv::store {

class Connection;

// Which file and which of its audio streams (0 the first) a figure belongs to.
struct SongFileKey {
  std::string path;        // the file's canonical path
  std::int64_t size = 0;   // bytes
  std::int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch
  int stream = 0;
};

// An EBU R128 figure: integrated loudness (LUFS) and true peak (dBTP).
struct LoudnessFigure {
  double integratedLufs = 0.0;
  double truePeakDbtp = 0.0;
};

// The range a stored figure lies in; a server refuses any other (a silent stream has no figure).
inline constexpr double kQuietestLufs = -70, kLoudestLufs = 0;
inline constexpr double kLowestTruePeak = -70, kHighestTruePeak = 6;

// The stored figure for exactly this key; nullopt when there is none (or no table).
std::optional<LoudnessFigure> findLoudness(Connection& songLib, const SongFileKey& key);
// Stores the figure for the key, replacing any figure of an older file at the same path and
// stream. On a server a figure stored for the key already stays, and the older files' figures go
// only where the login may remove figures (the office's; a room's may only add one). One
// transaction of its own unless the connection is already in one.
void storeLoudness(Connection& songLib, const SongFileKey& key, const LoudnessFigure& figure);
// Copies every figure of one library into another, each as storeLoudness stores it; how many.
// Meant inside the caller's transaction on `to`.
int copyLoudnessFigures(Connection& from, Connection& to);
// The same into a library file being written through the engine directly (a backup copy); its
// table is made when there is a figure to copy.
int copyLoudnessFigures(Connection& from, sqlite3* to);

// Whether the stage evens out songs' loudness; true when the venue has not said.
bool readLoudnessLeveling(Connection& manager);
// Writes the switch (creating its table when the venue has none). Meant inside the caller's
// transaction, so that it lands together with the rest of the settings.
void writeLoudnessLeveling(Connection& manager, bool on);

}  // namespace ktv::store
