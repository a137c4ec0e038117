// The stage's data module: both venue databases and the four datasets the stage keeps open.
#include "stage/dm.h"

#include <chrono>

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
}

void Tdm::start_reading_random_lib() {
  if (random_lib_ || random_lib_reading_.valid()) return;
  random_lib_reading_ = std::async(std::launch::async, [path = store::songLibPath(startFolder)] {
    return openQuery(store::Connection::open(path), store::queries::allSongs());
  });
}

bool Tdm::random_lib_ready() const {
  return random_lib_ || (random_lib_reading_.valid() &&
                         random_lib_reading_.wait_for(std::chrono::seconds(0)) ==
                             std::future_status::ready);
}

store::Dataset& Tdm::random_lib() {
  if (!random_lib_) {
    start_reading_random_lib();
    random_lib_ = random_lib_reading_.get();
  }
  return *random_lib_;
}

}  // namespace ktv::stage
