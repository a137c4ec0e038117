// The venue's commands for a library on a PostgreSQL server:
//   venue server init URL [--upgrade]        the shared tables in a database (once per venue);
//   venue join DIR URL --room N [--name TEXT] [--role NAME]
//                                             a room folder that uses the server as room N,
//                                             logging in as the room's own role;
//   venue status DIR                          which store a venue folder uses, and whether it
//                                             can be reached.
// Every fault is one message naming the server (never a password) and the cause, and a
// non-zero exit status.
#pragma once

#include <string>
#include <vector>

namespace ktv::venue {

// Makes the room folder DIR for room `room` of the server at `url` (the administrator's login,
// one that may create roles): the room's tables on the server (venue.rooms names it) and its role
// (`role`, an existing one, or ktv_room_N made where missing; see server_schema.h), then
// DIR/sysdata/server.conf (mode 0600) with the address logging in as that role, DIR/output/ and
// the plain welcome pictures not there yet. Refuses (std::runtime_error, the folder untouched) a
// URL that holds a password, a folder that keeps its own library files (sysdata/*.db), a folder
// that names another server or room already and a login that may not create roles. Joining the
// same room again renames it and takes its role again. Returns the role's name.
std::string joinRoom(const std::string& dir, const std::string& url, int room,
                     const std::string& name, const std::string& role = {});

}  // namespace ktv::venue

// args: what follows "server" ("init URL [--upgrade]"). Returns the exit status: 0 done,
// 1 refused or failed, 64 bad arguments.
int venue_server(const std::vector<std::string>& args);
// args: what follows "join" (DIR URL --room N [--name TEXT] [--role NAME]). Exit status as venue_server.
int venue_join(const std::vector<std::string>& args);
// 0 when the venue's store can be reached and holds its tables, 1 otherwise.
int venue_status(const std::string& dir);
