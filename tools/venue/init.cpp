#include "tools/venue/init.h"

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "common/store/store.h"
#include "common/text/text.h"

namespace ktv::venue {

void initVenue(const std::string& dir) {
  namespace fs = std::filesystem;
  const std::string start = text::withSlash(dir.empty() ? std::string(".") : dir);
  const std::string lib = store::songLibPath(start);
  const std::string mgr = store::managerPath(start);
  std::error_code ec;
  for (const std::string& f : {lib, mgr}) {
    if (fs::exists(fs::symlink_status(f, ec)))
      throw std::runtime_error("refusing to overwrite the existing database " + f);
  }
  fs::create_directories(start + "sysdata", ec);
  if (ec) throw std::runtime_error("cannot create " + start + "sysdata: " + ec.message());
  fs::create_directories(store::outputFolder(start), ec);
  if (ec) throw std::runtime_error("cannot create " + store::outputFolder(start) + ": " + ec.message());
  store::createSongLib(lib);
  try {
    store::createManager(mgr);
  } catch (...) {
    store::removeDatabase(lib);  // leave no half-made venue behind
    throw;
  }
}

}  // namespace ktv::venue

int venue_init(const std::string& dir) {
  try {
    ktv::venue::initVenue(dir);
  } catch (const std::exception& e) {
    std::cerr << "venue init: " << e.what() << "\n";
    return 1;
  }
  std::cout << "venue init: created " << dir << " (sysdata/song_hm.db, sysdata/manager.db, output/)\n";
  return 0;
}
