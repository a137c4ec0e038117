// Where a song's record puts the original vocal (原唱, `play_channel`) and the accompaniment
// (伴唱, `ok_ch`): both 1-based. In a file with several audio streams N is its N-th audio
// stream; in a file with one stereo stream 1 is the left channel and 2 the right one. Equal values
// (the default 1/1) mean the song has no separate accompaniment.
#pragma once

#include <string>

namespace ktv::media {

struct SongChannels {
  int vocal = 1;          // play_channel; -1 when it is not a whole number
  int accompaniment = 1;  // ok_ch; -1 when it is not a whole number
  std::string vocalText = "1";          // the values as stored, for the log
  std::string accompanimentText = "1";
  // The record maps the song: its two values differ.
  bool mapped() const { return vocal != accompaniment; }
  // Both values name something the file has (audioStreams: its number of audio streams).
  bool fits(int audioStreams) const;
  // The value for the room's choice.
  int channel(bool guideVocal) const { return guideVocal ? vocal : accompaniment; }
};

// From the two fields as stored (as text); an empty field reads as the default 1.
SongChannels song_channels_from(const std::string& playChannel, const std::string& okCh);

}  // namespace ktv::media
