// The venue's tables on a PostgreSQL server, and the only functions that create or change them:
//
//   schema venue     the shared tables: song_lib, save_path, close_pass_word, song_loudness,
//                    loudness_leveling, rooms (room number, name, login) listing the rooms
//                    joined, and versions (the library's version: see libraryVersion);
//   schema room_N    one room's own tables (N 1 to 999): song_queue, web_requests.
//
// Every connection of a room has the search path `room_N, venue`, so the programs' SQL names the
// tables bare and a room never sees another room's queue. The tables keep the columns and names
// of the venue's SQLite files; text columns are `text` (values are stored whole), the ID columns
// keep their upper-case name ("ID" in quotes) and are identity columns, and every table has a
// hidden identity column `row_order` that gives the order rows were written in. Statement
// triggers notify the channel kLibraryChannel on every change of the shared settings and the
// library, and roomChannel(N) on every change of a room's tables (the payload is the table's
// name); anyone may send on a channel, so a notification is a hint to look, never trusted. The
// unique constraint on song_n (song_lib_song_n) is deferrable, checked at the end of each
// statement.
//
// Who may do what (roles are the server's, shared by every database of the cluster):
//   ktv_manager   group role of the office: writes every shared table (library, storage
//                 folders, settings, loudness figures and switch) and renames rooms (never says
//                 which login a room is); no room's tables;
//   ktv_desk      group role of the front desk: reads the shared tables, reads and writes every
//                 room's song_queue; of web_requests (which holds the room's PIN) only the
//                 rotation count, which it may read and raise (the desk's "换客");
//   ktv_room      group role of the rooms: reads the shared tables, adds loudness figures (never
//                 changes or removes one);
//   ktv_room_N    room N's login role (or another role taken for the room): a member of
//                 ktv_room, and reads and writes room_N's own tables, nobody else's; at most
//                 kRoomConnectionLimit connections at once.
// The office's and the desk's logins are members of their groups, never of ktv_room.
// PUBLIC keeps nothing in the database but what the server grants it by default on functions.
// Login roles made here have no password: the administrator sets one (or uses peer/cert
// authentication), and the room computer keeps it in ~/.pgpass.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/store/store.h"

namespace ktv::store {

// Whether the database holds the shared schema (`venue`).
bool hasServerSchema(Connection& server);

// Creates the shared schema in a database that has none, in one transaction, with the group
// roles (made where missing) and their rights. A database that holds it already is refused
// (Error naming the server), unless `upgrade`: then what is missing is added (tables, columns,
// indexes, triggers, the unique constraint on song codes, the range the server keeps loudness
// figures in) and the rights are given again:
//  - the office's and the desk's logins (members of ktv_manager or ktv_desk) leave ktv_room;
//  - each room's rights go to the login venue.rooms records for it only when that login may be a
//    room's (a login in ktv_room; no group, superuser, CREATEROLE, office or desk login) and is
//    recorded for no other room, with the room logins' connection limit; anything else is
//    skipped.
// The upgrade first locks the shared tables (see lockTables: TimedOut naming the program that
// holds one). Needs a login that may create roles. Returns what it changed or skipped, one line
// each. An upgrade of a library that repeats codes is refused with the codes.
std::vector<std::string> createServerSchema(Connection& server, bool upgrade);

// Error when a room's name holds a control character (a line break, a tab, ...): it goes into a
// folder's server.conf and into messages.
void checkRoomName(const std::string& name);

// Creates room `room`'s schema (room_N) with its tables and triggers where missing, and records
// the room and its name in venue.rooms (a room joined again keeps its rows and takes the new
// name). The desk role gets the room's song_queue. Error when the shared schema is missing or the
// number is not 1 to 999.
void createRoomSchema(Connection& server, int room, const std::string& name);

// The room is joined already: venue.rooms records a login for it that exists.
class AlreadyJoined : public Error {
 public:
  AlreadyJoined(const std::string& message, std::string role)
      : Error(message), role_(std::move(role)) {}
  // The login the room has.
  const std::string& role() const { return role_; }

 private:
  std::string role_;
};

// How many connections a room's login may hold at once: the stage's two, and the librarian or a
// tool started in the room's folder.
inline constexpr int kRoomConnectionLimit = 6;

inline constexpr const char* kManagerRole = "ktv_manager";
inline constexpr const char* kDeskRole = "ktv_desk";
inline constexpr const char* kRoomsRole = "ktv_room";
// "ktv_room_N".
std::string roomRoleName(int room);

// Room `room` as createRoomSchema makes it (`name` renames it; without one it keeps its name),
// and its role: `role` when given (an existing login, taken as it is) or else ktv_room_N, made as
// a login role without a password where missing. The role joins ktv_room, gets the room's rights
// (see above) and the room logins' connection limit, and is recorded in venue.rooms; a role the
// room had before loses its rights on the room's tables. Refused (Error, nothing changed): a role
// that may not be a room's (no plain identifier, missing, a group, a superuser, one that may
// create roles, the office's or the desk's), one recorded for another room, and a room joined
// already (AlreadyJoined) unless `rejoin`. Needs a login that may create roles (the
// administrator's): any other is refused with an Error that says so. One transaction of its own,
// or the caller's when one is open. Returns the role's name.
std::string createRoomWithRole(Connection& server, int room, const std::optional<std::string>& name,
                               const std::string& role = {}, bool rejoin = false);

// Checks that `role` may be the login of the office's folder (desk false: a member of
// ktv_manager) or the front desk's (desk true: a member of ktv_desk): an existing login, no
// superuser, no CREATEROLE, in no room's group. Error saying what is wrong; nothing is written.
void checkOfficeRole(Connection& server, const std::string& role, bool desk);

// For tests and set-up scripts on a server the caller runs: creates or drops a database by name
// (a plain identifier) through a connection to another database of the same server.
void createServerDatabase(Connection& maintenance, const std::string& name);
void dropServerDatabase(Connection& maintenance, const std::string& name);

}  // namespace ktv::store
