// Which store a venue folder uses, and connections to it.
//
// A venue folder keeps its data in sysdata/song_hm.db and sysdata/manager.db (the default), or
// names a PostgreSQL server and its room in sysdata/server.conf (mode 0600, no password in it:
// the password comes from ~/.pgpass or the server's own authentication). Every program started
// in the folder then uses the server; nothing else in the folder changes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/store/store.h"

namespace ktv::store {

// Who works in a venue folder on a server: a room (its stage, its librarian reading the library),
// or the office or the front desk, which are no room of their own.
enum class Seat { Room, Office, Desk };

// What sysdata/server.conf says.
struct VenueServer {
  std::string server;  // libpq connection string or URL, without a password
  int room = 0;        // 1 to 999; 0 for the office and the front desk
  std::string roomName;
  Seat seat = Seat::Room;
  bool operator==(const VenueServer&) const = default;
};

// "office", "desk" as server.conf writes them ("" for a room).
const char* seatName(Seat seat);

std::string serverConfPath(const std::string& startFolder);  // <start>/sysdata/server.conf

// File when the folder names no server.
StoreKind venueStoreKind(const std::string& startFolder);

// nullopt when the folder names no server. Error (naming the file) when the file cannot be read,
// is malformed, or holds a password. A room's folder says room=N (1 to 999); the office's and the
// desk's say room=0 and seat=office or seat=desk.
std::optional<VenueServer> readServerConf(const std::string& startFolder);
// Writes sysdata/server.conf (mode 0600; replaced whole). Error when the address holds a password
// or a value a line cannot hold, or the room is not 1 to 999 for a room (0 for the office and
// the desk).
void writeServerConf(const std::string& startFolder, const VenueServer& conf);

// Whether a server address carries a password, or the password of a client key (sslpassword)
// (Error when it cannot be read at all).
bool addressHasPassword(const std::string& conninfo);
// The server's printable name (host:port/db), never a password.
std::string serverDisplayName(const std::string& conninfo);

// The same server address with another login role (`user`): a key=value conninfo; the address's
// other settings stay. Error when the address cannot be read or the name is no plain identifier.
std::string addressWithUser(const std::string& conninfo, const std::string& user);

// Whether the connection's login may change the song library (on a server: insert, update and
// delete on venue.song_lib; always on a file). A room's own role may only read it.
bool mayWriteLibrary(Connection& connection);

// The library's version on a server: a number the server's own triggers count up at every change
// of song_lib, which no login may set (see server_schema.h). A reader of the whole library
// compares it before reading again, since anyone may send the library's notification. nullopt
// on a file, and on a server whose schema predates it (read the library then).
std::optional<std::int64_t> libraryVersion(Connection& connection);

// The room's server connection of a server venue (nullptr for a venue of files): named
// `application` on the server, listening on `channels`, each connection attempt given at most
// connectTimeout seconds, its statements and locks bounded by `timeouts`. A program that keeps
// library and queue on one connection opens this.
std::shared_ptr<Connection> openRoomServer(const std::string& startFolder,
                                           const std::string& application,
                                           std::vector<std::string> channels = {},
                                           int connectTimeout = 10,
                                           const ServerTimeouts& timeouts = kToolTimeouts);

// The venue's song library: the checked library file, or the server connection of the room.
std::shared_ptr<Connection> openLibrary(const std::string& startFolder);
// The venue's settings, storage folders and request queue: manager.db, or a server connection of
// the room (a connection of its own).
std::shared_ptr<Connection> openManager(const std::string& startFolder);

}  // namespace ktv::store
