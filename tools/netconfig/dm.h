// netconfig's data module: the venue database only, with the settings row and the storage list
// open for the settings dialog.
#pragma once

#include <memory>
#include <string>

#include "common/store/store.h"

namespace ktv::netconfig {

class Tdm {
 public:
  // Records the start folder, connects the venue's settings below it (sysdata/manager.db, or the
  // room's server) and opens password (select * from close_pass_word) and ADOQuery_manager
  // (select * from save_path). Throws
  // store::Error naming the file or the table when one of them cannot be opened.
  explicit Tdm(const std::string& startFolder);

  std::string startFolder;  // with a trailing "/"
  std::shared_ptr<store::Connection> ADOCon_manager;
  std::unique_ptr<store::Dataset> password;          // select * from close_pass_word
  std::unique_ptr<store::Dataset> ADOQuery_manager;  // select * from save_path
};

}  // namespace ktv::netconfig
