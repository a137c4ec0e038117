// The stage's data module: both venue databases and the four datasets the stage keeps open.
#include "stage/dm.h"

#include "common/text/text.h"

namespace ktv::stage {

namespace {

std::unique_ptr<store::Dataset> openQuery(const std::shared_ptr<store::Connection>& connection,
                                          store::Query query) {
  auto ds = std::make_unique<store::Dataset>(connection);
  ds->setQuery(std::move(query));
  ds->open();
  return ds;
}

}  // namespace

Tdm::Tdm(const std::string& folder) : startFolder(text::withSlash(folder)) {
  ADOCon_song_lib = store::Connection::open(store::songLibPath(startFolder));
  ADOCon_manager = store::Connection::open(store::managerPath(startFolder));
  ADOQuery_song_lib = openQuery(ADOCon_song_lib, store::queries::allSongs());
  ADOQuery_manager = openQuery(ADOCon_manager, store::queries::storageFolders());
  password = openQuery(ADOCon_manager, store::queries::settings());
  song_queue = openQuery(ADOCon_manager, store::queries::requestQueue());
  // Read now, with the rest of the start-up: reading a large library on a random-play tick
  // would hold the screen up.
  random_lib = openQuery(ADOCon_song_lib, store::queries::allSongs());
}

}  // namespace ktv::stage
