// The venue's commands for a library on a PostgreSQL server:
//   venue server init URL [--upgrade]        the shared tables in a database (once per venue);
//   venue join DIR URL --room N [--name TEXT] a room folder that uses the server as room N;
//   venue status DIR                          which store a venue folder uses, and whether it
//                                             can be reached.
// Every fault is one message naming the server (never a password) and the cause, and a
// non-zero exit status.
#pragma once

#include <string>
#include <vector>

namespace ktv::venue {

// Makes the room folder DIR for room `room` of the server at `url`: the room's tables on the
// server (venue.rooms names it), then DIR/sysdata/server.conf (mode 0600), DIR/output/ and the
// plain welcome pictures not there yet. Refuses (std::runtime_error, the folder untouched) a URL
// that holds a password, a folder that keeps its own library files (sysdata/*.db) and a folder
// that names another server or room already. Joining the same room again renames it.
void joinRoom(const std::string& dir, const std::string& url, int room, const std::string& name);

}  // namespace ktv::venue

// args: what follows "server" ("init URL [--upgrade]"). Returns the exit status: 0 done,
// 1 refused or failed, 64 bad arguments.
int venue_server(const std::vector<std::string>& args);
// args: what follows "join" (DIR URL --room N [--name TEXT]). Exit status as venue_server.
int venue_join(const std::vector<std::string>& args);
// 0 when the venue's store can be reached and holds its tables, 1 otherwise.
int venue_status(const std::string& dir);
