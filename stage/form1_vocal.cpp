// 原唱/伴唱: the room's one key for the guide vocal. The room is in 伴唱 (the accompaniment) or
// in 原唱 (the original vocal); songs whose record says where each lies start in the room's
// choice, on a file with several audio streams by playing that stream, on a file with one stereo
// stream by playing that channel on both speakers.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "common/store/store.h"
#include "stage/form1.h"

namespace ktv::stage {

void TForm1::N31Click() {
  guide_vocal = !guide_vocal;
  flash(guide_vocal ? QStringLiteral("原唱") : QStringLiteral("伴唱"));
  if (playing && channels_applied_) apply_vocal_choice();
}

void TForm1::FilterGraph1AudioStreamsKnown(int count) {
  channels_applied_ = false;
  const SongChannels& c = current_channels_;
  if (!c.mapped()) return;  // today's channel rules, applied as the song started
  if (!c.fits(count)) {
    std::fprintf(stderr,
                 "stage: \"%s\": play_channel %s / ok_ch %s do not fit the file's %d audio "
                 "stream(s); it plays by the channel rules\n",
                 current_file.toLocal8Bit().constData(), c.vocalText.c_str(),
                 c.accompanimentText.c_str(), count);
    std::fflush(stderr);
    return;
  }
  channels_applied_ = true;
  apply_vocal_choice();
}

void TForm1::apply_vocal_choice() {
  const int n = current_channels_.channel(guide_vocal);
  const int streams = FilterGraph1->audioStreamCount();
  if (streams >= 2) {
    // The stream first; then the channel route plays it as it is, both channels.
    FilterGraph1->setAudioStream(n - 1);
    apply_channel_step(current_file, 1, *Balancer, *Filter1);
    Balancer->setAudioChannel(acStereo);
    return;
  }
  // One stereo stream: that channel on both speakers, through the route of the file's kind.
  if (is_mpeg_route(current_file)) {
    Filter1->setMode(n);
    Filter1->setStartMode(n);
    Balancer->setAudioChannel(acStereo);
  } else {
    Filter1->setStartMode(0);
    // acRight copies the left sample over the right one: the left channel on both speakers.
    Balancer->setAudioChannel(n == 1 ? acRight : acLeft);
  }
}

SongChannels TForm1::song_channels_of(const store::Dataset& song) {
  return media::song_channels_from(song.asString("play_channel"), song.asString("ok_ch"));
}

SongChannels TForm1::queued_song_channels(const std::string& number, const QString& path) {
  std::int64_t code = 0;
  try {
    std::size_t used = 0;
    code = std::stoll(number, &used);
    if (used != number.size()) return {};
  } catch (const std::exception&) {
    return {};  // a Video CD track or a hand-made entry: no record
  }
  try {
    store::Dataset songs(dm.ADOCon_song_lib);
    songs.setQuery(store::queries::songByCode(code));
    songs.open();
    for (int row = 1; row <= songs.recordCount(); ++row) {
      songs.setRecNo(row);
      try {
        const std::optional<std::string> file = store::songFilePath(songs, *dm.ADOQuery_manager);
        if (file && QString::fromStdString(*file) == path) return song_channels_of(songs);
      } catch (const store::Error&) {
        // A storage number that is no number: not this song's file.
      }
    }
  } catch (const store::Error& e) {
    // The song plays all the same, by the channel rules.
    std::fprintf(stderr, "stage: the record of song %s cannot be read: %s\n", number.c_str(),
                 e.what());
  }
  return {};
}

}  // namespace ktv::stage
