// The stage's picture for a song without one: the welcome picture with the song's title and
// singer, and its lyrics when a lyrics file lies beside it (common/lyrics), over the video window
// and under the welcome layer, the panels and the strips.
#include <QFileInfo>

#include <utility>

#include "common/lyrics/song_screen.h"
#include "common/text/text.h"
#include "stage/form1.h"

namespace ktv::stage {

namespace {

QString field(const store::Dataset& ds, const char* column) {
  return QString::fromStdString(ds.asString(column));
}

}  // namespace

void TForm1::buildSongScreen() {
  song_screen = new lyrics::SongScreen(FilterGraph1, DSVideoWindowEx1, this);
}

void TForm1::song_screen_start(const QString& path, bool fromQueue) {
  if (song_screen && song_screen_picture_ != back_source_.cacheKey()) {
    song_screen_picture_ = back_source_.cacheKey();
    song_screen->setBackground(back_source_);
  }
  // Title and singer as the library knows them: a request names its song by code, random play
  // stands on its song; a file opened by hand has its file name.
  QString title;
  QString singer;
  std::optional<std::int64_t> code;
  try {
    // A request's entry was taken from the queue just before its song starts.
    const std::optional<QueueEntry> entry = std::exchange(taken_entry_, std::nullopt);
    if (fromQueue && entry && entry->song_path == path) {
      title = entry->song_name;
      bool isCode = false;
      const qint64 number = entry->number.toLongLong(&isCode);
      if (isCode) code = number;
      if (isCode && !server_lost_) {
        store::Dataset song(dm.ADOCon_song_lib);
        song.setQuery(store::queries::songByCode(number));
        song.open();
        if (!song.isEmpty()) {
          if (title.isEmpty()) title = field(song, "s_name");
          singer = field(song, "s_star");
        }
      }
    } else if (const std::shared_ptr<store::Dataset> copy = fromQueue ? dm.random_lib() : nullptr) {
      store::Dataset& lib = *copy;
      if (!lib.isEmpty() && !lib.eof()) {
        const std::optional<QString> folder = storage_folder(lib.asInt("dest_d"));
        if (folder && *folder + field(lib, "d_path") == path) {
          title = field(lib, "s_name");
          singer = field(lib, "s_star");
          code = lib.asInt("song_n");
        }
      }
    }
  } catch (const std::exception&) {
    // The picture does without what the library could not say.
  }
  if (title.isEmpty()) title = QString::fromStdString(text::file_title(path.toStdString()));
  now_playing = NowPlaying{code, title, singer};
  if (song_screen) song_screen->songStarting(path, title, singer);
}

}  // namespace ktv::stage
