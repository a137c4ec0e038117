// A librarian window on a temporary venue with scripted dialogs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "librarian/dm.h"
#include "librarian/song_manager.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace ktv::test {

class LibrarianTest : public ::testing::Test {
 protected:
  LibrarianTest();
  ~LibrarianTest() override;

  // Makes the window (after the venue has been filled) and, when asked, opens the library.
  librarian::TSongManager& window(bool open = true);
  store::Dataset& lib() { return *win->ADOQuery_song_lib(); }
  // The song codes of the song query, in its order.
  std::vector<std::int64_t> codes();
  // A column of song_lib as the file holds it, in rowid order.
  std::vector<std::string> stored(const std::string& column);
  // Songs 1..n with the default values of SongRow.
  void addNumbered(int n);

  TempDir dir;
  VenueBuilder venue{dir.path()};
  ScriptedDialogs dialogs;
  std::unique_ptr<librarian::Tdm> dm;
  std::unique_ptr<librarian::TSongManager> win;
  std::string oldCurrent;
};

}  // namespace ktv::test
