// Loudness leveling on the stage: each song start gets the gain of its stored figure, and a song
// played whole without one is measured in the background once it ends.
#include <cstdio>
#include <exception>

#include "common/loudness/leveling.h"
#include "common/store/loudness_table.h"
#include "common/store/venue_store.h"
#include "stage/form1.h"

namespace ktv::stage {

void TForm1::apply_loudness_leveling(const QString& path) {
  song_has_figure_ = false;
  if (server_lost_) return;  // the song plays as it is (and is not measured meanwhile)
  const std::optional<store::SongFileKey> key = loudness::songFileKey(path.toStdString());
  if (!key) return;  // the engine reports a missing file
  std::optional<store::LoudnessFigure> figure;
  try {
    figure = store::findLoudness(*dm.ADOCon_song_lib, *key);
  } catch (const std::exception& e) {
    // The song plays as it is; the staff learn why.
    std::fprintf(stderr, "stage: cannot read the loudness of \"%s\": %s\n", key->path.c_str(),
                 e.what());
    std::fflush(stderr);
    return;
  }
  song_has_figure_ = figure.has_value();
  if (figure && dm.loudness_leveling) FilterGraph1->setLoudnessGain(loudness::levelingGainDb(*figure));
}

void TForm1::measure_after_whole_song() {
  if (song_has_figure_ || !FilterGraph1->playedWhole() || current_file.isEmpty()) return;
  if (server_lost_) return;
  // On the connection the background work shares, held for the figure's statements only.
  if (!loudness_worker) loudness_worker = new loudness::LoudnessWorker(dm.background, this);
  loudness_worker->enqueue({current_file.toStdString()});
}

}  // namespace ktv::stage
