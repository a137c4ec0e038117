// The tables of loudness figures and of the loudness-leveling switch.
#include "common/store/loudness_table.h"

#include "common/store/statement.h"
#include "common/store/backend.h"
#include "common/store/store.h"

#include <functional>
#include <optional>

namespace ktv::store {

namespace {

// The primary key spans the whole file key and is the conflict target of the server insert. On a
// file, putFigure first deletes every row for the path and stream, so at most one row per path and
// stream remains.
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

// writeLoudnessLeveling deletes every row before inserting one, and readLoudnessLeveling takes the
// row with the lowest ID.
constexpr const char* kSwitchTable = R"sql(
CREATE TABLE IF NOT EXISTS loudness_leveling (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  on_off BOOLEAN
))sql";


// A file gets the table when it is first written; on a server the schema made it (nothing but
// the schema's own functions creates tables there).
void ensureTable(Connection& c, const char* create) {
  if (c.kind() != StoreKind::File) return;
  // IF NOT EXISTS makes a repeated call do nothing, which copyLoudnessFigures and storeLoudness
  // rely on.
  Statement st(c, create, "loudness", true);
  st.step();
}

}  // namespace

std::optional<LoudnessFigure> findLoudness(Connection& songLib, const SongFileKey& key) {
  // The table is checked first, so a library without it answers nullopt instead of failing the
  // query.
  if (!songLib.backend().hasTable("song_loudness")) return std::nullopt;
  Statement st(songLib,
               "SELECT integrated, true_peak FROM song_loudness "
               "WHERE path = ? AND stream = ? AND size = ? AND mtime_ns = ?",
               "loudness", true);
  st.bind(1, key.path);
  st.bind(2, std::int64_t(key.stream));
  st.bind(3, key.size);
  st.bind(4, key.mtimeNs);
  // The WHERE clause covers the whole primary key, so at most one row can match.
  if (!st.step()) return std::nullopt;
  return LoudnessFigure{st.realAt(0), st.realAt(1)};
}

namespace {

// On a server: the figure for a key that has none (a figure stored already stays as it is: a
// room's login may add figures, never change one), and, where the login may (the office's),
// without the figures of the files that stood at this path before.
void addFigure(Connection& songLib, const SongFileKey& key, const LoudnessFigure& figure) {
  Statement ins(songLib,
                "INSERT INTO song_loudness (path, size, mtime_ns, stream, integrated, true_peak) "
                "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (path, stream, size, mtime_ns) DO NOTHING",
                "loudness", true);
  ins.bind(1, key.path);
  ins.bind(2, key.size);
  ins.bind(3, key.mtimeNs);
  ins.bind(4, std::int64_t(key.stream));
  ins.bind(5, figure.integratedLufs);
  ins.bind(6, figure.truePeakDbtp);
  ins.step();
  // The server is asked on every store. A login without DELETE skips the clean-up but keeps the
  // figure inserted above.
  Statement may(songLib, "SELECT has_table_privilege('venue.song_loudness', 'DELETE')", "loudness",
                true);
  if (!may.step() || may.intAt(0) == 0) return;
  // Only rows with the same path and stream but a different size or mtime go, which means figures
  // of earlier files; the row just inserted or kept matches the key and stays.
  Statement del(songLib,
                "DELETE FROM song_loudness WHERE path = ? AND stream = ? AND "
                "(size <> ? OR mtime_ns <> ?)",
                "loudness", true);
  del.bind(1, key.path);
  del.bind(2, std::int64_t(key.stream));
  del.bind(3, key.size);
  del.bind(4, key.mtimeNs);
  del.step();
}

// The figure in place of any figure of the file that stood at this path before.
void putFigure(Connection& songLib, const SongFileKey& key, const LoudnessFigure& figure) {
  if (songLib.kind() == StoreKind::Server) {
    addFigure(songLib, key, figure);
    return;
  }
  // Deleting by path and stream alone also removes a row with the very same key. A repeated store
  // therefore replaces the figure instead of colliding with the primary key.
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

// Every figure of the library, in the order they were stored.
void forEachFigure(Connection& songLib,
                   const std::function<void(const SongFileKey&, const LoudnessFigure&)>& take) {
  if (!songLib.backend().hasTable("song_loudness")) return;
  // Ordering by the row identity gives insertion order: rowid on a file, the hidden identity
  // column on a server.
  Statement st(songLib,
               std::string("SELECT path, size, mtime_ns, stream, integrated, true_peak "
                           "FROM song_loudness ORDER BY ") +
                   rowIdentity(songLib),
               "loudness", true);
  while (st.step()) {
    const SongFileKey key{st.textAt(0), st.intAt(1), st.intAt(2), static_cast<int>(st.intAt(3))};
    take(key, LoudnessFigure{st.realAt(4), st.realAt(5)});
  }
}

}  // namespace

void storeLoudness(Connection& songLib, const SongFileKey& key, const LoudnessFigure& figure) {
  std::optional<Transaction> tx;
  // A transaction of its own is opened only when none is open, so the table creation, the delete
  // and the insert land together. Inside a caller's transaction they land with the caller's work.
  if (!songLib.backend().inTransaction()) tx.emplace(songLib);
  ensureTable(songLib, kFiguresTable);
  putFigure(songLib, key, figure);
  if (tx) tx->commit();
}

// The table on `to` is made when the first figure arrives, so an empty source creates nothing.
// Each figure goes through putFigure, which drops older figures at the same path and stream.
int copyLoudnessFigures(Connection& from, Connection& to) {
  int copied = 0;
  bool made = false;
  forEachFigure(from, [&](const SongFileKey& key, const LoudnessFigure& figure) {
    if (!made) ensureTable(to, kFiguresTable);
    made = true;
    putFigure(to, key, figure);
    ++copied;
  });
  return copied;
}

// The table is created and the insert prepared at the first figure, then the statement is reused,
// with reset before each set of binds. Unlike putFigure, no row is deleted first.
int copyLoudnessFigures(Connection& from, sqlite3* to) {
  int copied = 0;
  std::optional<Statement> ins;
  forEachFigure(from, [&](const SongFileKey& key, const LoudnessFigure& figure) {
    if (!ins) {
      Statement(to, kFiguresTable, "loudness", true).step();
      ins.emplace(to,
                  "INSERT INTO song_loudness (path, size, mtime_ns, stream, integrated, true_peak) "
                  "VALUES (?, ?, ?, ?, ?, ?)",
                  "loudness", true);
    }
    ins->reset();
    ins->bind(1, key.path);
    ins->bind(2, key.size);
    ins->bind(3, key.mtimeNs);
    ins->bind(4, std::int64_t(key.stream));
    ins->bind(5, figure.integratedLufs);
    ins->bind(6, figure.truePeakDbtp);
    ins->step();
    ++copied;
  });
  return copied;
}

bool readLoudnessLeveling(Connection& manager) {
  // A missing table, an empty table and a NULL value all read as on.
  if (!manager.backend().hasTable("loudness_leveling")) return true;
  Statement st(manager, "SELECT on_off FROM loudness_leveling ORDER BY \"ID\" LIMIT 1", "loudness",
               true);
  if (!st.step()) return true;
  if (st.isNull(0)) return true;
  return st.intAt(0) != 0;
}

void writeLoudnessLeveling(Connection& manager, bool on) {
  ensureTable(manager, kSwitchTable);
  // With the delete and the insert in the caller's transaction, the table holds one row once they
  // commit.
  Statement del(manager, "DELETE FROM loudness_leveling", "loudness", true);
  del.step();
  Statement ins(manager, "INSERT INTO loudness_leveling (on_off) VALUES (?)", "loudness", true);
  // The switch is stored as 1 or 0; the reader treats any nonzero value as on.
  ins.bind(1, std::int64_t(on ? 1 : 0));
  ins.step();
}

}  // namespace ktv::store
