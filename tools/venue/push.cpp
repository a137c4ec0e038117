/*
 * Copies a venue kept in files into a PostgreSQL server. pushVenue first checks the folder, both
 * database files and the library, so a bad folder is refused before the server is opened. All
 * server work then runs in one transaction, after locks on the song codes and on the three tables
 * it replaces, and tx.commit() is the last step. Any throw before it leaves the transaction
 * uncommitted. venue_push parses the command line and prints the counts in PushResult.
 */
#include "tools/venue/push.h"

#include <sys/stat.h>

#include <array>
#include <iostream>
#include <stdexcept>

#include "common/libops/library_copy.h"
#include "common/store/bulk.h"
#include "common/store/loudness_table.h"
#include "common/store/statement.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "common/text/text.h"

namespace ktv::venue {

namespace {

// The settings row's columns, its ID left to the server.
const std::vector<std::string> kSettingsColumns = {"closewindows",        "open_face_wellcome",
                                                   "open_face_telephone", "open_face_add",
                                                   "play_option",         "vcd_path"};

// stat follows symbolic links, so a link to a regular file passes.
bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A count query that yields no row gives 0.
std::int64_t rows(store::Connection& c, const char* table) {
  store::Statement s(c, std::string("SELECT count(*) FROM ") + table, "push", true);
  return s.step() ? s.intAt(0) : 0;
}

// Steps the statement to its end, dropping any rows it returns.
void run(store::Connection& c, const std::string& sql) {
  store::Statement s(c, sql, "push", true);
  while (s.step()) {
  }
}

// The rows of one table of the venue's file, in their order, appended to the server's table.
int copyRows(store::Connection& from, store::Connection& to, const std::string& table,
             const std::vector<std::string>& columns) {
  // Values are taken in the order of columns and appended in the order readInOrder gives. finish()
  // returns the number of rows inserted.
  store::BulkInsert insert(to, table, columns);
  store::readInOrder(from, table, columns, [&](const store::Statement& row) {
    std::vector<store::Value> values;
    values.reserve(columns.size());
    for (int c = 0; c < static_cast<int>(columns.size()); ++c) values.push_back(row.valueAt(c));
    insert.add(std::move(values));
  });
  return static_cast<int>(insert.finish());
}

}  // namespace

PushResult pushVenue(const std::string& dir, const std::string& url, bool replace) {
  const std::string start = text::withSlash(dir.empty() ? std::string(".") : dir);
  struct stat st {};
  // An empty dir is refused here, even though start would fall back to ".".
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0)
    throw std::runtime_error(dir + " 不是场所文件夹（找不到这个文件夹）");
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir + " 不是场所文件夹（它不是文件夹）");
  if (store::venueStoreKind(start) == store::StoreKind::Server)
    throw std::runtime_error(dir + " 是服务器上的包房文件夹（" + store::serverConfPath(start) +
                             "），不是文件场所，没有可复制的歌曲库");
  const std::string lib = store::songLibPath(start);
  const std::string mgr = store::managerPath(start);
  for (const std::string& f : {lib, mgr})
    if (!regularFile(f))
      throw std::runtime_error(dir + " 不是文件场所（找不到 " + f + "）");
  // The library file is checked (and later read) read-only; the venue file through the store.
  try {
    // The library is checked before any server connection exists.
    libops::checkSongLibrary(lib);
  } catch (const libops::LibraryError& e) {
    throw std::runtime_error(dir + " 不是文件场所（" + e.what() + "）");
  }
  auto manager = store::Connection::open(mgr);
  auto server = store::Connection::openServer(store::ServerAddress{url, 0, "ktv venue push"});

  PushResult result;
  result.server = server->path();
  const store::LongStatements bulk(*server);
  store::Transaction tx(*server);
  store::lockSongCodes(*server);
  // What is replaced is written by nobody else until the commit (the library: replaceSongs).
  store::lockTables(*server, {"save_path", "close_pass_word", "loudness_leveling"},
                    store::TableLock::Writers);
  const std::int64_t songs = rows(*server, "song_lib");
  const std::int64_t folders = rows(*server, "save_path");
  // settings adds the rows of two tables. Example: a server with 0 songs, 2 storage folders and no
  // settings is refused without --replace, and the message names 0 songs and 2 folders.
  const std::int64_t settings = rows(*server, "close_pass_word") + rows(*server, "loudness_leveling");
  if ((songs || folders || settings) && !replace)
    throw std::runtime_error("服务器 " + server->path() + " 上的歌曲库不是空的（" +
                             std::to_string(songs) + " 首歌曲、" + std::to_string(folders) +
                             " 个存盘位置" + (settings ? "，已有设置" : "") +
                             "），没有改动；要用 " + dir + " 的歌曲库覆盖它请加 --replace");
  // Reached only for an empty server or with replace. song_lib is not deleted here; replaceSongs
  // replaces it.
  for (const char* table : {"save_path", "close_pass_word", "loudness_leveling"})
    run(*server, std::string("DELETE FROM ") + table);
  try {
    result.songs = libops::replaceSongs(*server, lib).rows;
  } catch (const libops::LibraryError& e) {
    throw std::runtime_error(std::string(libops::kRestoreFailed) + "：" + e.what());
  }
  {
    // The songs' loudness figures go along, so no room measures the library again.
    auto library = store::Connection::open(lib);
    result.figures = store::copyLoudnessFigures(*library, *server);
  }
  result.folders = copyRows(*manager, *server, "save_path", {"d_path"});
  // Settings rows go without their ID, so the server assigns it. Their count is not reported.
  copyRows(*manager, *server, "close_pass_word", kSettingsColumns);
  store::writeLoudnessLeveling(*server, store::readLoudnessLeveling(*manager));
  tx.commit();
  return result;
}

}  // namespace ktv::venue

int venue_push(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  bool replace = false;
  // --replace may stand anywhere. Every other word counts toward DIR and URL, so exactly two must
  // remain, else the status is 64.
  for (const std::string& a : args) {
    if (a == "--replace")
      replace = true;
    else
      words.push_back(a);
  }
  if (words.size() != 2) {
    std::cerr << "usage: venue push DIR URL [--replace]\n";
    return 64;
  }
  try {
    const ktv::venue::PushResult r = ktv::venue::pushVenue(words[0], words[1], replace);
    // The loudness part of the message appears only when some figures were copied.
    std::cout << "已把 " << words[0] << " 的歌曲库（" << r.songs << " 首歌曲）、" << r.folders
              << " 个存盘位置和设置" << (r.figures ? "，连同 " + std::to_string(r.figures) + " 个响度数据，" : "")
              << "复制到服务器 " << r.server << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "venue push: " << e.what() << "\n";
    return 1;
  }
}
