/*
 * Opens the venue's manager connection from the start folder and, on it, two datasets: first the
 * settings, then the storage folders. If either open throws, construction stops there.
 */
#include "tools/netconfig/dm.h"

#include "common/store/venue_store.h"
#include "common/text/text.h"

namespace ktv::netconfig {

Tdm::Tdm(const std::string& folder) : startFolder(text::withSlash(folder)) {
  ADOCon_manager = store::openManager(startFolder);
  password = std::make_unique<store::Dataset>(ADOCon_manager);
  password->setQuery(store::queries::settings());
  password->open();
  ADOQuery_manager = std::make_unique<store::Dataset>(ADOCon_manager);
  ADOQuery_manager->setQuery(store::queries::storageFolders());
  ADOQuery_manager->open();
}

}  // namespace ktv::netconfig
