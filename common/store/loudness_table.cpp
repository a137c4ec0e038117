// The tables of loudness figures and of the loudness-leveling switch.
#include "common/store/loudness_table.h"

#include "common/store/statement.h"

#include <sqlite3.h>

#include "common/store/store.h"

namespace ktv::store {

namespace {

constexpr const char* kFiguresTable = R"sql(
CREATE TABLE IF NOT EXISTS song_loudness (
  path       TEXT    NOT NULL,
  size       INTEGER NOT NULL,
  mtime_ns   INTEGER NOT NULL,
  stream     INTEGER NOT NULL,
  integrated REAL    NOT NULL,
  true_peak  REAL    NOT NULL,
  PRIMARY KEY (path, stream, size, mtime_ns)
))sql";

constexpr const char* kSwitchTable = R"sql(
CREATE TABLE IF NOT EXISTS loudness_leveling (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  on_off BOOLEAN
))sql";


bool hasTable(sqlite3* db, const std::string& name) {
  Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", "loudness", true);
  st.bind(1, name);
  return st.step();
}

}  // namespace

std::optional<LoudnessFigure> findLoudness(Connection& songLib, const SongFileKey& key) {
  sqlite3* db = songLib.handle();
  if (!hasTable(db, "song_loudness")) return std::nullopt;
  Statement st(db,
               "SELECT integrated, true_peak FROM song_loudness "
               "WHERE path = ? AND stream = ? AND size = ? AND mtime_ns = ?",
               "loudness", true);
  st.bind(1, key.path);
  st.bind(2, std::int64_t(key.stream));
  st.bind(3, key.size);
  st.bind(4, key.mtimeNs);
  if (!st.step()) return std::nullopt;
  return LoudnessFigure{sqlite3_column_double(st.get(), 0), sqlite3_column_double(st.get(), 1)};
}

void storeLoudness(Connection& songLib, const SongFileKey& key, const LoudnessFigure& figure) {
  sqlite3* db = songLib.handle();
  std::optional<Transaction> tx;
  if (sqlite3_get_autocommit(db)) tx.emplace(songLib);
  {
    Statement create(db, kFiguresTable, "loudness", true);
    create.step();
    // Figures of the file that stood at this path before are of no more use.
    Statement del(db, "DELETE FROM song_loudness WHERE path = ? AND stream = ?", "loudness", true);
    del.bind(1, key.path);
    del.bind(2, std::int64_t(key.stream));
    del.step();
    Statement ins(db,
                  "INSERT INTO song_loudness (path, size, mtime_ns, stream, integrated, true_peak) "
                  "VALUES (?, ?, ?, ?, ?, ?)",
                  "loudness", true);
    ins.bind(1, key.path);
    ins.bind(2, key.size);
    ins.bind(3, key.mtimeNs);
    ins.bind(4, std::int64_t(key.stream));
    ins.bind(5, figure.integratedLufs);
    ins.bind(6, figure.truePeakDbtp);
    ins.step();
  }
  if (tx) tx->commit();
}

bool readLoudnessLeveling(Connection& manager) {
  sqlite3* db = manager.handle();
  if (!hasTable(db, "loudness_leveling")) return true;
  Statement st(db, "SELECT on_off FROM loudness_leveling ORDER BY ID LIMIT 1", "loudness", true);
  if (!st.step()) return true;
  if (sqlite3_column_type(st.get(), 0) == SQLITE_NULL) return true;
  return sqlite3_column_int(st.get(), 0) != 0;
}

void writeLoudnessLeveling(Connection& manager, bool on) {
  sqlite3* db = manager.handle();
  Statement create(db, kSwitchTable, "loudness", true);
  create.step();
  Statement del(db, "DELETE FROM loudness_leveling", "loudness", true);
  del.step();
  Statement ins(db, "INSERT INTO loudness_leveling (on_off) VALUES (?)", "loudness", true);
  ins.bind(1, std::int64_t(on ? 1 : 0));
  ins.step();
}

}  // namespace ktv::store
