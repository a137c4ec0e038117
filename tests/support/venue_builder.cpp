/*
 * Sets up a venue for tests on either engine. The file constructor creates sysdata's two databases
 * and output/, while the server constructor creates only output/ and uses tables that already
 * exist on the server. Connections open lazily on first use and stay cached until close(). Every
 * row is written through a store Dataset opened on a query that matches nothing, so it can only
 * append. readQueue reads the queue back through the store's own request query.
 */
#include "tests/support/venue_builder.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/store/statement.h"
#include "common/text/text.h"

namespace ktv::test {

namespace fs = std::filesystem;

VenueBuilder::VenueBuilder(const std::string& folder) : folder_(text::withSlash(folder)) {
  fs::create_directories(folder_ + "sysdata");
  fs::create_directories(folder_ + "output");
  store::createSongLib(songLibPath());
  store::createManager(managerPath());
}

VenueBuilder::VenueBuilder(const std::string& folder, const store::ServerAddress& server)
    : folder_(text::withSlash(folder)), server_(server) {
  fs::create_directories(folder_ + "output");
}

VenueBuilder::~VenueBuilder() = default;

std::string VenueBuilder::songLibPath() const { return store::songLibPath(folder_); }
std::string VenueBuilder::managerPath() const { return store::managerPath(folder_); }
std::string VenueBuilder::outputFolder() const { return store::outputFolder(folder_); }

std::shared_ptr<store::Connection> VenueBuilder::songs() {
  // The engine follows server_: on a server both connections open the same address, while on files
  // each opens its own database file.
  if (!songs_)
    songs_ = server_ ? store::Connection::openServer(*server_) : store::Connection::open(songLibPath());
  return songs_;
}

std::shared_ptr<store::Connection> VenueBuilder::manager() {
  if (!manager_)
    manager_ = server_ ? store::Connection::openServer(*server_) : store::Connection::open(managerPath());
  return manager_;
}

void VenueBuilder::allowRepeatedCodes() {
  if (server_) {
    // On the server the code guard is a table constraint, so dropping it is enough.
    store::Statement drop(*songs(), "ALTER TABLE venue.song_lib DROP CONSTRAINT song_lib_song_n",
                          "allowRepeatedCodes");
    drop.step();
    return;
  }
  char* msg = nullptr;
  // On SQLite the guard is a unique index. It is dropped and recreated under the same name as a
  // plain index, so lookups by song_n stay indexed.
  if (sqlite3_exec(songs()->handle(),
                   "DROP INDEX song_lib_song_n; CREATE INDEX song_lib_song_n ON song_lib (song_n);",
                   nullptr, nullptr, &msg) != SQLITE_OK) {
    // sqlite3_exec allocates the message, so it is copied before being freed; "?" stands in when
    // no message came back.
    const std::string m = msg ? msg : "?";
    sqlite3_free(msg);
    throw std::runtime_error(m);
  }
}

void VenueBuilder::close() {
  // Releases only the builder's own hold; a connection another holder still shares stays open.
  songs_.reset();
  manager_.reset();
}

void VenueBuilder::addSong(const SongRow& song) { addSongs({song}); }

void VenueBuilder::addSongs(const std::vector<SongRow>& list) {
  store::Dataset ds(songs());
  ds.setQuery(store::Query{"song_lib", "1 = 0", {}});  // no rows to read: appends only
  ds.open();
  for (const SongRow& s : list) {
    ds.append();
    ds.setInt("song_n", s.song_n);
    ds.setString("dest_d", s.dest_d);
    ds.setString("d_path", s.d_path);
    ds.setString("s_name", s.s_name);
    ds.setString("s_star", s.s_star);
    ds.setString("ok_ch", s.ok_ch);
    ds.setString("ok_num", s.ok_num);
    ds.setString("ok_bak", s.ok_bak);
    // When these fields are left unset they are derived from the title, so "忘情水" gives first_line
    // "WQS" and num_word 3.
    ds.setString("first_line", s.first_line ? *s.first_line : text::first_line_of(s.s_name));
    ds.setInt("play_channel", s.play_channel);
    ds.setString("star_2nd", s.star_2nd);
    ds.setString("s_lang", s.s_lang);
    ds.setInt("num_word", s.num_word ? *s.num_word : text::num_word(s.s_name));
    ds.post();
  }
}

std::int64_t VenueBuilder::addStorage(const std::string& folder) {
  store::Dataset ds(manager());
  ds.setQuery(store::Query{"save_path", "1 = 0", {}});
  ds.open();
  ds.append();
  ds.setString("d_path", folder);
  ds.post();
  // The returned ID is read from the row just posted.
  return ds.asInt("ID");
}

void VenueBuilder::setSettings(const SettingsRow& s) {
  store::Dataset ds(manager());
  ds.setQuery(store::queries::settings());
  ds.open();
  while (!ds.isEmpty()) ds.remove();
  ds.append();
  ds.setString("closewindows", s.closewindows);
  ds.setString("open_face_wellcome", s.greeting);
  ds.setString("open_face_telephone", s.telephone);
  ds.setString("open_face_add", s.address);
  ds.setBool("play_option", s.play_option);
  ds.setString("vcd_path", s.vcd_path);
  ds.post();
}

std::int64_t VenueBuilder::addQueue(const std::string& number, const std::string& songName,
                                    const std::string& songPath) {
  store::Dataset ds(manager());
  ds.setQuery(store::Query{"song_queue", "1 = 0", {}});
  ds.open();
  ds.append();
  ds.setString("number", number);
  ds.setString("song_name", songName);
  ds.setString("song_path", songPath);
  ds.post();
  return ds.asInt("ID");
}

std::string VenueBuilder::writeFile(const std::string& path, std::size_t bytes) {
  // Only a leading '/' marks an absolute path; any other path, including an empty one, is joined
  // to the venue folder.
  const std::string full = (!path.empty() && path[0] == '/') ? path : folder_ + path;
  const fs::path parent = fs::path(full).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + full);
  // Zeros go out in blocks of up to 4096 bytes: 10000 bytes are written as 4096, 4096 and 1808,
  // and 0 bytes leave an empty file.
  std::string block(4096, '\0');
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = left < block.size() ? left : block.size();
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  // Checked again after writing, because a failed write only sets the stream's state.
  if (!out) throw std::runtime_error("cannot write " + full);
  return full;
}

std::vector<QueueRow> readQueue(std::shared_ptr<store::Connection> connection) {
  store::Dataset ds(std::move(connection));
  ds.setQuery(store::queries::requestQueue());
  ds.open();
  std::vector<QueueRow> out;
  // Record numbers start at 1 and run through recordCount, so rows come out in the query's order.
  for (int i = 1; i <= ds.recordCount(); ++i) {
    ds.setRecNo(i);
    out.push_back({ds.asInt("ID"), ds.asString("number"), ds.asString("song_name"),
                   ds.asString("song_path")});
  }
  return out;
}

}  // namespace ktv::test
