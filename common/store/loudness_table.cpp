// The tables of loudness figures and of the loudness-leveling switch.
#include "common/store/loudness_table.h"

#include "common/store/statement.h"
#include "common/store/backend.h"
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


// A file gets the table when it is first written; on a server the schema made it (nothing but
// the schema's own functions creates tables there).
void ensureTable(Connection& c, const char* create) {
  if (c.kind() != StoreKind::File) return;
  Statement st(c, create, "loudness", true);
  st.step();
}

}  // namespace

std::optional<LoudnessFigure> findLoudness(Connection& songLib, const SongFileKey& key) {
  if (!songLib.backend().hasTable("song_loudness")) return std::nullopt;
  Statement st(songLib,
               "SELECT integrated, true_peak FROM song_loudness "
               "WHERE path = ? AND stream = ? AND size = ? AND mtime_ns = ?",
               "loudness", true);
  st.bind(1, key.path);
  st.bind(2, std::int64_t(key.stream));
  st.bind(3, key.size);
  st.bind(4, key.mtimeNs);
  if (!st.step()) return std::nullopt;
  return LoudnessFigure{st.realAt(0), st.realAt(1)};
}

void storeLoudness(Connection& songLib, const SongFileKey& key, const LoudnessFigure& figure) {
  std::optional<Transaction> tx;
  if (!songLib.backend().inTransaction()) tx.emplace(songLib);
  {
    ensureTable(songLib, kFiguresTable);
    // Figures of the file that stood at this path before are of no more use.
    Statement del(songLib, "DELETE FROM song_loudness WHERE path = ? AND stream = ?", "loudness", true);
    del.bind(1, key.path);
    del.bind(2, std::int64_t(key.stream));
    del.step();
    Statement ins(songLib,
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
  if (!manager.backend().hasTable("loudness_leveling")) return true;
  Statement st(manager, "SELECT on_off FROM loudness_leveling ORDER BY \"ID\" LIMIT 1", "loudness",
               true);
  if (!st.step()) return true;
  if (st.isNull(0)) return true;
  return st.intAt(0) != 0;
}

void writeLoudnessLeveling(Connection& manager, bool on) {
  ensureTable(manager, kSwitchTable);
  Statement del(manager, "DELETE FROM loudness_leveling", "loudness", true);
  del.step();
  Statement ins(manager, "INSERT INTO loudness_leveling (on_off) VALUES (?)", "loudness", true);
  ins.bind(1, std::int64_t(on ? 1 : 0));
  ins.step();
}

}  // namespace ktv::store
