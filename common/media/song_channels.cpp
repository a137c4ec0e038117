#include "common/media/song_channels.h"

#include <cerrno>
#include <cstdlib>

namespace ktv::media {

namespace {

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// 1 for an empty field; -1 for anything but a whole number (it fits no file).
int channelValue(const std::string& stored) {
  const std::string t = trimmed(stored);
  if (t.empty()) return 1;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(t.c_str(), &end, 10);
  if (errno != 0 || end != t.c_str() + t.size() || v < 1 || v > 1000) return -1;
  return int(v);
}

}  // namespace

bool SongChannels::fits(int audioStreams) const {
  // One stream: its two channels. Several: the streams themselves. None: nothing fits.
  const int limit = audioStreams == 1 ? 2 : audioStreams;
  auto fit = [limit](int v) { return v >= 1 && v <= limit; };
  return audioStreams > 0 && fit(vocal) && fit(accompaniment);
}

SongChannels song_channels_from(const std::string& playChannel, const std::string& okCh) {
  SongChannels c;
  c.vocalText = playChannel;
  c.accompanimentText = okCh;
  c.vocal = channelValue(playChannel);
  c.accompaniment = channelValue(okCh);
  return c;
}

}  // namespace ktv::media
