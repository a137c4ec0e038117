// The venue's commands for a library on a PostgreSQL server:
//   venue server init URL [--upgrade]        the shared tables in a database (once per venue);
//   venue join DIR URL --room N [--name TEXT] [--role NAME] [--force]
//                                             a room folder that uses the server as room N,
//                                             logging in as the room's own role;
//   venue join DIR URL --office|--desk --role NAME [--name TEXT]
//                                             the office's or the front desk's folder, logging in
//                                             as their own login (no room of their own);
//   venue status DIR                          which store a venue folder uses, and whether it
//                                             can be reached.
// Every fault is one message naming the server (never a password) and the cause, and a
// non-zero exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ktv::venue {

// What joinRoom did.
struct Joined {
  std::string role;      // the room's login
  std::string name;      // the room's name as the server lists it
  std::string previous;  // the login the room had when --force took it over ("" otherwise)
};

// Makes the room folder DIR for room `room` of the server at `url` (the administrator's login,
// one that may create roles): the room's tables on the server (venue.rooms names it; `name`
// renames it, without one it keeps its name) and its role (`role`, an existing one, or
// ktv_room_N made where missing; see server_schema.h), then DIR/sysdata/server.conf (mode 0600)
// with the address logging in as that role, DIR/output/ and the plain welcome pictures not there
// yet. Every input is checked before anything is written; the server's part is one transaction
// that commits only once the folder is made (a failure leaves neither). Refuses
// (std::runtime_error): a URL that holds a password, a name with a control character, a folder
// that keeps its own library files (sysdata/*.db), a folder that names another server or room
// already, a role that may not be a room's, a login that may not create roles, and a room that
// another folder joined already unless `force` (DIR then takes the room over). Joining DIR's own
// room again takes its role again.
Joined joinRoom(const std::string& dir, const std::string& url, int room,
                const std::optional<std::string>& name, const std::string& role = {},
                bool force = false);

// Makes DIR the office's folder (desk false) or the front desk's (desk true) on the server at
// `url`: DIR/sysdata/server.conf logging in as `role` (an existing login of ktv_manager or
// ktv_desk, see store::checkOfficeRole) with no room of its own, and DIR/output/. Nothing is
// written on the server. Refuses as joinRoom does, but takes a folder of the same server that
// was joined as a room (as an earlier recipe joined the office and the desk).
void joinOffice(const std::string& dir, const std::string& url, const std::string& role,
                bool desk, const std::optional<std::string>& name);

}  // namespace ktv::venue

// args: what follows "server" ("init URL [--upgrade]"). Returns the exit status: 0 done,
// 1 refused or failed, 64 bad arguments.
int venue_server(const std::vector<std::string>& args);
// args: what follows "join" (see above). Exit status as venue_server.
int venue_join(const std::vector<std::string>& args);
// 0 when the venue's store can be reached and holds its tables, 1 otherwise.
int venue_status(const std::string& dir);
