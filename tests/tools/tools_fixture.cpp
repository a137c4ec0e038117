/*
 * Reads the fixture's files and scripted dialogs back into plain values for the tools tests to
 * compare, and sets up databases with raw SQL. execSql opens its own SQLite connection on the
 * given path, runs the statements, closes the connection and throws std::runtime_error when the
 * open or the statements fail.
 */
#include "tests/tools/tools_fixture.h"

#include <sqlite3.h>

#include <stdexcept>

#include "common/store/store.h"

namespace ktv::toolstest {

std::vector<QueueRow> ToolsTest::queueInFile() const {
  return test::readQueue(store::Connection::open(venue.managerPath()));
}

std::vector<SongInitials> ToolsTest::initialsInFile(const std::string& libraryPath) {
  store::Dataset ds(store::Connection::open(libraryPath));
  ds.setQuery(store::queries::allSongs());
  ds.open();
  std::vector<SongInitials> out;
  // The loop walks records 1 to recordCount and positions the dataset with setRecNo before each
  // read, so the result follows the file's order.
  for (int i = 1; i <= ds.recordCount(); ++i) {
    ds.setRecNo(i);
    out.push_back({ds.asInt("song_n"), ds.asString("s_name"), ds.asString("first_line")});
  }
  return out;
}

std::vector<std::string> ToolsTest::dialogKinds() const {
  std::vector<std::string> out;
  for (const auto& s : dialogs.shown) out.push_back(s.kind.toStdString());
  return out;
}

void execSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // sqlite3_open can hand back a handle even when it fails, so that handle is closed before
  // throwing.
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path);
  }
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  // The message is copied before sqlite3_free releases it, so the thrown text still holds it after
  // the connection is closed.
  const std::string err = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + err);
}

}  // namespace ktv::toolstest
