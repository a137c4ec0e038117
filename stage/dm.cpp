// The stage's data module: both venue databases and the four datasets the stage keeps open.
#include "stage/dm.h"

#include <chrono>

#include "common/store/loudness_table.h"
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
  loudness_leveling = store::readLoudnessLeveling(*ADOCon_manager);
}

void Tdm::start_reading_random_lib() {
  if (random_lib_reading_.valid()) return;
  if (random_lib_) {
    // Another program has written the library since it was read: read it again.
    if (random_lib_->connection()->dataVersion() == random_lib_version_) return;
    random_lib_.reset();
  }
  random_lib_reading_ = std::async(std::launch::async, [path = store::songLibPath(startFolder)] {
    auto connection = store::Connection::open(path);
    RandomLibRead read;
    read.version = connection->dataVersion();  // before the rows: a later write reads them again
    read.lib = openQuery(connection, store::queries::allSongs());
    return read;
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
    RandomLibRead read = random_lib_reading_.get();
    random_lib_ = std::move(read.lib);
    random_lib_version_ = read.version;
  }
  return *random_lib_;
}

}  // namespace ktv::stage
