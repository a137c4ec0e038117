/*
 * Computes the leveling gain from a stored figure, and builds a song file's storage key from its
 * resolved path, size and modification time.
 */
#include "common/loudness/leveling.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace ktv::loudness {

double levelingGainDb(const store::LoudnessFigure& figure) {
  // The lower limit wins: a figure of -24 LUFS integrated and -3 dBTP peak gives min(6, 2) = 2 dB,
  // so the peak lands at -1 dBTP.
  return std::min(kTargetLufs - figure.integratedLufs, kPeakCeilingDbtp - figure.truePeakDbtp);
}

std::optional<store::SongFileKey> songFileKey(const std::string& path, int stream) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  struct stat st {};
  if (::stat(real.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  store::SongFileKey key;
  key.path = real.get();
  key.size = static_cast<std::int64_t>(st.st_size);
  key.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  key.stream = stream;
  return key;
}

}  // namespace ktv::loudness
