// What the small tools' tests share: a venue in a temporary folder, scripted dialogs, and the
// tables read back from the files through a connection of their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace ktv::toolstest {

using test::QueueRow;

struct SongInitials {
  std::int64_t song_n = 0;
  std::string s_name, first_line;
  bool operator==(const SongInitials&) const = default;
};

class ToolsTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::VenueBuilder venue{tmp.path() + "venue/"};
  test::ScriptedDialogs dialogs;

  // song_queue as the file holds it, in queue order.
  std::vector<QueueRow> queueInFile() const;
  // song_n, s_name and first_line of every song of a library file, in file order.
  static std::vector<SongInitials> initialsInFile(const std::string& libraryPath);
  // Kinds of the dialogs shown so far ("yesno", "error", "open", ...).
  std::vector<std::string> dialogKinds() const;
};

// Runs SQL on a database file through a connection of its own (test set-up only).
void execSql(const std::string& path, const std::string& sql);

}  // namespace ktv::toolstest
