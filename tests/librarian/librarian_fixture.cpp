/*
 * Builds a fresh librarian window over the venue kept in a temporary directory, with scripted
 * dialogs, and reads songs back either through the window's own song query or straight from the
 * library file. Window and data module are rebuilt on each window() call, and the destructor tears
 * them down before restoring the working directory.
 */
#include "tests/librarian/librarian_fixture.h"

#include <QDir>

namespace ktv::test {

LibrarianTest::LibrarianTest() : oldCurrent(QDir::currentPath().toStdString()) {}

LibrarianTest::~LibrarianTest() {
  // The window is built on *dm, so it is released before the data module.
  win.reset();
  dm.reset();
  // Tests such as the file picker move the working directory.
  QDir::setCurrent(QString::fromStdString(oldCurrent));
}

librarian::TSongManager& LibrarianTest::window(bool open) {
  dm = std::make_unique<librarian::Tdm>(dir.path());
  win = std::make_unique<librarian::TSongManager>(*dm, dialogs);
  win->resize(1024, 700);
  if (open) win->ToolButton_openClick();
  return *win;
}

std::vector<std::int64_t> LibrarianTest::codes() {
  std::vector<std::int64_t> out;
  store::Dataset& ds = lib();
  if (!ds.active()) return out;
  // An empty song_n reads as code 0 rather than reaching std::stoll, which would throw on it.
  for (int r = 0; r < ds.recordCount(); ++r) { const std::string v = ds.textAt(r, ds.fieldIndex("song_n")); out.push_back(v.empty() ? 0 : std::stoll(v)); }
  return out;
}

std::vector<std::string> LibrarianTest::stored(const std::string& column) {
  // A separate connection reads what the file holds, independent of the window's query and its
  // pending edits.
  store::Dataset ds(store::Connection::open(venue.songLibPath()));
  ds.setQuery(store::queries::allSongs());
  ds.open();
  std::vector<std::string> out;
  for (ds.first(); !ds.eof(); ds.next()) out.push_back(ds.asString(column));
  if (ds.recordCount() == 0) out.clear();
  return out;
}

void LibrarianTest::addNumbered(int n) {
  std::vector<SongRow> rows;
  for (int i = 1; i <= n; ++i) rows.push_back({.song_n = i, .s_name = "t"});
  venue.addSongs(rows);
}

}  // namespace ktv::test
