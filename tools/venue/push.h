// Copying a venue kept in files to a PostgreSQL server: the song library (codes kept), the
// storage folders (in order), the settings and the songs' loudness figures, in one transaction on the server.
#pragma once

#include <string>
#include <vector>

namespace ktv::venue {

struct PushResult {
  int songs = 0;
  int folders = 0;
  int figures = 0;  // loudness figures copied
  std::string server;  // the server's printable name (never a password)
};

// Copies the file venue in dir to the server at url (which must hold the venue's tables: `venue
// server init`). Refused, with the server left as it was, when dir is not a venue kept in files,
// when the server's library, storage folders or settings are not empty (unless replace: then
// they are replaced), and when any value cannot be copied. dir stays as it is (it does not
// become a room). Throws std::runtime_error with the message to show.
PushResult pushVenue(const std::string& dir, const std::string& url, bool replace);

}  // namespace ktv::venue

// `venue push DIR URL [--replace]`: prints what it did or why it refused; returns the exit status.
int venue_push(const std::vector<std::string>& args);
