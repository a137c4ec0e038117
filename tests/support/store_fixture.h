// gtest fixtures for tests that run on both engines of the store: a venue on files in a
// temporary folder, or in a database of its own on the test run's server (room 1).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/store/store.h"
#include "tests/support/pg_test_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace ktv::test {

class StoreFixture : public ::testing::Test {
 protected:
  explicit StoreFixture(Backend backend) : store(backend, dir.path()) {}
  bool server() const { return store.server(); }
  std::shared_ptr<store::Connection> songs() { return store.songs(); }
  std::shared_ptr<store::Connection> manager() { return store.manager(); }

  TempDir dir;
  VenueUnderTest store;
  VenueBuilder& venue = store.builder();
};

// TEST_P on this runs once per engine (instantiate with KTV_ON_BOTH_STORES).
class BothStores : public StoreFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  BothStores() : StoreFixture(GetParam()) {}
};

// TEST_F on this runs on files only (what only SQLite has: its files, its handle).
class FileStore : public StoreFixture {
 protected:
  FileStore() : StoreFixture(Backend::Sqlite) {}
};

inline std::string storeParamName(const ::testing::TestParamInfo<Backend>& info) {
  return backendName(info.param);
}

}  // namespace ktv::test

#define KTV_ON_BOTH_STORES(Fixture)                                                         \
  INSTANTIATE_TEST_SUITE_P(Stores, Fixture, ::testing::ValuesIn(::ktv::test::allBackends()), \
                           ::ktv::test::storeParamName)
