// Builds a venue in a folder for tests: sysdata/ with both databases, output/, and helpers that
// write songs, storage rows, the settings row, queue rows and media stand-in files through the
// store itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/store/store.h"

namespace ktv::test {

// One song_lib row. Members are in table order (designated initializers must follow it).
// first_line and num_word are computed from s_name unless given.
struct SongRow {
  std::int64_t song_n = 0;
  std::string dest_d = "1";
  std::string d_path{};
  std::string s_name{};
  std::string s_star{};
  std::string ok_ch = "1";
  std::string ok_num = "0";
  std::string ok_bak = "大众歌曲";
  std::optional<std::string> first_line{};
  std::int64_t play_channel = 1;
  std::string star_2nd{};
  std::string s_lang = "国语";
  std::optional<std::int64_t> num_word{};
};

// The settings row (close_pass_word). closewindows is stored exactly as given: pass
// ktv::security::hash_password(...) for a real password, "" for none.
struct SettingsRow {
  std::string closewindows{};
  std::string greeting{};   // open_face_wellcome
  std::string telephone{};  // open_face_telephone
  std::string address{};    // open_face_add
  bool play_option = false;
  std::string vcd_path{};
};

// One song_queue row as the file holds it.
struct QueueRow {
  std::int64_t id = 0;
  std::string number, song_name, song_path;
  bool operator==(const QueueRow&) const = default;
};

// The queue read through `connection`, in queue order.
std::vector<QueueRow> readQueue(std::shared_ptr<store::Connection> connection);

class VenueBuilder {
 public:
  // Creates folder (if needed), folder/sysdata with empty song_hm.db and manager.db, and
  // folder/output. Throws if the databases exist already.
  explicit VenueBuilder(const std::string& folder);
  // A venue on a server: folder/output only; the rows go to the server's tables through
  // connections to `server` (its shared schema and room made already).
  VenueBuilder(const std::string& folder, const store::ServerAddress& server);
  ~VenueBuilder();
  VenueBuilder(const VenueBuilder&) = delete;
  VenueBuilder& operator=(const VenueBuilder&) = delete;

  const std::string& folder() const { return folder_; }  // with a trailing "/"
  std::string songLibPath() const;
  std::string managerPath() const;
  std::string outputFolder() const;  // with a trailing "/"

  void addSong(const SongRow& song);
  void addSongs(const std::vector<SongRow>& songs);
  // Appends a save_path row with d_path stored as given; returns its ID.
  std::int64_t addStorage(const std::string& folder);
  // Replaces the settings row (there is exactly one afterwards).
  void setSettings(const SettingsRow& settings);
  // Appends a song_queue row; returns its ID.
  std::int64_t addQueue(const std::string& number, const std::string& songName,
                        const std::string& songPath);

  // Writes a file of `bytes` bytes (creating its folders). A relative path is taken below the
  // venue folder. Returns the full path.
  std::string writeFile(const std::string& path, std::size_t bytes = 16);

  // Makes song_lib as libraries were made before their codes were guarded: song_n has a plain
  // index, not a unique one, so songs may repeat a code (lookups of repeated codes, old backups).
  void allowRepeatedCodes();

  // Closes the builder's connections (a test may then replace or remove the files).
  void close();

 private:
  std::shared_ptr<store::Connection> songs();
  std::shared_ptr<store::Connection> manager();

  std::string folder_;
  std::optional<store::ServerAddress> server_;
  std::shared_ptr<store::Connection> songs_, manager_;
};

}  // namespace ktv::test
