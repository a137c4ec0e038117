// What the backup and song menu dialogs ask of the library window. Each may be left empty.
#pragma once

#include <functional>

namespace ktv::librarian {

struct BrowserHooks {
  std::function<void()> openLibrary;      // open the library again (the window's open command)
  std::function<void()> detachBrowser;    // grid and navigator stop following the song query
  std::function<void()> reattachBrowser;  // ... and follow it again, showing it as it now is
};

}  // namespace ktv::librarian
