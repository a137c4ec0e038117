// A venue in a temporary folder for the librarian's operations and dialogs, with helpers to read
// the library back and to make other library files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/store/store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace ktv::test {

class LibopsTest : public ::testing::Test {
 protected:
  LibopsTest() : venue(tmp.file("venue")) {}

  // The venue folder, with its trailing "/".
  const std::string& start() const { return venue.folder(); }
  std::string lib() const { return venue.songLibPath(); }

  // The window's song query: the whole library on its own connection, open.
  store::Dataset& songs();

  TempDir tmp;
  VenueBuilder venue;

 private:
  std::shared_ptr<store::Connection> con_;
  std::unique_ptr<store::Dataset> songs_;
};

// song_n of every row of the library at path, in table order (nullopt for NULL).
std::vector<std::optional<std::int64_t>> codesIn(const std::string& libPath);
// Number of rows of a table.
int rowsIn(const std::string& dbPath, const std::string& table);
// A new song library at path holding one song per code (nullopt: NULL code), titled "歌<i>",
// made as libraries were before their codes were guarded (codes may repeat).
void makeLibrary(const std::string& path, const std::vector<std::optional<std::int64_t>>& codes);
// Runs SQL on a database file (test set-up: triggers, odd values).
void execSql(const std::string& dbPath, const std::string& sql);
// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder);

}  // namespace ktv::test
