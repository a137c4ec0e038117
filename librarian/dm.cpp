/*
 * Sets up the librarian's data module: the constructor opens the venue database with its storage
 * folder and settings queries straight away, while connectSongLib() opens the song library only
 * when asked. Calling connectSongLib() again reopens a closed connection but keeps the song query
 * made the first time. Each call also recomputes readOnly and repeatedCodes.
 */
#include "librarian/dm.h"

#include "common/store/song_codes.h"
#include "common/store/song_library.h"
#include "common/store/venue_store.h"
#include "common/text/text.h"

namespace ktv::librarian {

Tdm::Tdm(const std::string& folder) : startFolder(text::withSlash(folder)) {
  ADOCon_manager = store::openManager(startFolder);
  ADOQuery_manager = std::make_unique<store::Dataset>(ADOCon_manager);
  ADOQuery_manager->setQuery(store::queries::storageFolders());
  password = std::make_unique<store::Dataset>(ADOCon_manager);
  password->setQuery(store::queries::settings());
}

void Tdm::connectSongLib() {
  if (!ADOCon_song_lib) {
    ADOCon_song_lib = store::openLibrary(startFolder);
  } else if (!ADOCon_song_lib->isOpen()) {
    ADOCon_song_lib->reopen();
  }
  if (!ADOQuery_song_lib) {
    ADOQuery_song_lib = std::make_unique<store::Dataset>(ADOCon_song_lib);
    ADOQuery_song_lib->setQuery(store::queries::allSongs());
    // A typed or new song code is checked before the record is saved; nothing is saved by a
    // login that may only read.
    ADOQuery_song_lib->setPostCheck([this](const store::Dataset& songs) {
      if (readOnly) throw store::Error(kReadOnlyLibrary);
      store::checkSongRecord(songs);
    });
    DataSource_song_lib.setDataset(ADOQuery_song_lib.get());
  }
  // This is refreshed on every call, including reconnects, so a login that changed between
  // openings gets the right save rule.
  readOnly = !store::mayWriteLibrary(*ADOCon_song_lib);
  repeatedCodes = store::guardSongCodes(*ADOCon_song_lib);
}

}  // namespace ktv::librarian
