// The stage's data module: both venue databases and the four datasets the stage keeps open.
#include "stage/dm.h"

#include <chrono>
#include <optional>

#include "common/store/loudness_table.h"
#include "common/store/venue_store.h"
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
  if (const std::optional<store::VenueServer> conf = store::readServerConf(startFolder)) {
    // The window's connection gives up on a read that would keep the screen waiting.
    ADOCon_song_lib = store::openRoomServer(startFolder, "ktv stage",
                                            store::roomChannels(conf->room), kConnectTimeoutS,
                                            store::kStageWindowTimeouts);
    ADOCon_manager = ADOCon_song_lib;
    background = std::make_shared<store::ConnectionLease>([start = startFolder] {
      return store::openRoomServer(start, "ktv stage background", {}, kConnectTimeoutS);
    });
  } else {
    ADOCon_song_lib = store::openLibrary(startFolder);
    ADOCon_manager = store::openManager(startFolder);
    background = std::make_shared<store::ConnectionLease>(
        [start = startFolder] { return store::openLibrary(start); });
  }
  if (on_server()) library_version_counted = store::libraryVersion(*ADOCon_song_lib);
  {
    // The whole library, once at start-up: a large one over a slow link may take longer than
    // the window's reads are otherwise given.
    const store::LongStatements whole(*ADOCon_song_lib);
    ADOQuery_song_lib = openQuery(ADOCon_song_lib, store::queries::allSongs());
  }
  ADOQuery_manager = openQuery(ADOCon_manager, store::queries::storageFolders());
  password = openQuery(ADOCon_manager, store::queries::settings());
  song_queue = openQuery(ADOCon_manager, store::queries::requestQueue());
  loudness_leveling = store::readLoudnessLeveling(*ADOCon_manager);
}

void Tdm::reread_datasets() {
  auto storage = openQuery(ADOCon_manager, store::queries::storageFolders());
  auto settings = openQuery(ADOCon_manager, store::queries::settings());
  auto queue = openQuery(ADOCon_manager, store::queries::requestQueue());
  ADOQuery_manager = std::move(storage);
  password = std::move(settings);
  song_queue = std::move(queue);
}

namespace {

template <typename T>
bool finished(const std::future<T>& f) {
  return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

void Tdm::drop_finished_stale_reads() {
  std::erase_if(stale_reads_, [](const std::future<RandomLibRead>& f) { return finished(f); });
}

std::int64_t Tdm::library_version() const {
  if (ADOCon_song_lib->kind() == store::StoreKind::Server) return library_changes.load();
  return ADOCon_song_lib->dataVersion();
}

void Tdm::start_reading_random_lib() {
  drop_finished_stale_reads();
  // The library's version moves whenever another program has written the library.
  const std::int64_t now = library_version();
  if (random_lib_reading_.valid()) {
    if (random_lib_reading_version_ == now) return;  // already reading the library as it is
    // Started before the library changed: it may hold the old rows. It finishes unused.
    stale_reads_.push_back(std::move(random_lib_reading_));
  } else if (random_lib_ && random_lib_version_ == now) {
    return;
  }
  random_lib_reading_version_ = now;
  random_lib_reading_ = std::async(std::launch::async, [lease = background,
                                                         gate = random_read_gate] {
    if (gate) gate();
    // The copy is only read: the shared connection is held for the read alone.
    const store::ConnectionLease::Held held = lease->take();
    RandomLibRead read;
    read.lib = openQuery(held.connection(), store::queries::allSongs());
    return read;
  });
}

bool Tdm::random_lib_ready() const { return random_lib_ || finished(random_lib_reading_); }

bool Tdm::random_lib_reading() const {
  return random_lib_reading_.valid() && !finished(random_lib_reading_);
}

std::shared_ptr<store::Dataset> Tdm::random_lib() {
  drop_finished_stale_reads();
  if (finished(random_lib_reading_)) {
    const std::int64_t version = random_lib_reading_version_;
    RandomLibRead read = random_lib_reading_.get();  // a failed read throws here
    random_lib_ = std::move(read.lib);
    random_lib_version_ = version;
  }
  return random_lib_;
}

}  // namespace ktv::stage
