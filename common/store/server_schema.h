// The venue's tables on a PostgreSQL server, and the only functions that create or change them:
//
//   schema venue     the shared tables: song_lib, save_path, close_pass_word, song_loudness,
//                    loudness_leveling, and rooms (room number, name) listing the rooms joined;
//   schema room_N    one room's own tables (N 1 to 999): song_queue, web_requests.
//
// Every connection of a room has the search path `room_N, venue`, so the programs' SQL names the
// tables bare and a room never sees another room's queue. The tables keep the columns and names
// of the venue's SQLite files; text columns are `text` (values are stored whole), the ID columns
// keep their upper-case name ("ID" in quotes) and are identity columns, and every table has a
// hidden identity column `row_order` that gives the order rows were written in. Statement
// triggers notify the channel kLibraryChannel on every change of the shared settings and the
// library, and roomChannel(N) on every change of a room's tables (the payload is the table's
// name). The unique constraint on song_n (song_lib_song_n) is deferrable, checked at the end of
// each statement.
//
// Who may do what (roles are the server's, shared by every database of the cluster):
//   ktv_manager   group role of the office: writes every shared table (library, storage
//                 folders, settings, loudness figures and switch, rooms); no room's tables;
//   ktv_desk      group role of the front desk: reads the shared tables, reads and writes every
//                 room's song_queue; of web_requests (which holds the room's PIN) only the
//                 rotation count, which it may read and raise (the desk's "换客");
//   ktv_room      group role of the rooms: reads the shared tables, writes the loudness figures;
//   ktv_room_N    room N's login role (or another role taken for the room): a member of
//                 ktv_room, and reads and writes room_N's own tables, nobody else's.
// PUBLIC keeps nothing in the database but what the server grants it by default on functions.
// Login roles made here have no password: the administrator sets one (or uses peer/cert
// authentication), and the room computer keeps it in ~/.pgpass.
#pragma once

#include <string>

namespace ktv::store {

class Connection;

// Whether the database holds the shared schema (`venue`).
bool hasServerSchema(Connection& server);

// Creates the shared schema in a database that has none, in one transaction, with the group
// roles (made where missing) and their rights. A database that holds it already is refused
// (Error naming the server), unless `upgrade`: then what is missing is added (tables, columns,
// indexes, triggers, the unique constraint on song codes, the roles' rights, also on the rooms'
// tables for the roles venue.rooms records) and nothing that is there changes. An upgrade of a
// library that repeats codes is refused with the codes.
void createServerSchema(Connection& server, bool upgrade);

// Creates room `room`'s schema (room_N) with its tables and triggers where missing, and records
// the room and its name in venue.rooms (a room joined again keeps its rows and takes the new
// name). The desk role gets the room's song_queue. Error when the shared schema is missing or the
// number is not 1 to 999.
void createRoomSchema(Connection& server, int room, const std::string& name);

inline constexpr const char* kManagerRole = "ktv_manager";
inline constexpr const char* kDeskRole = "ktv_desk";
inline constexpr const char* kRoomsRole = "ktv_room";
// "ktv_room_N".
std::string roomRoleName(int room);

// Room `room` as createRoomSchema makes it, and its role, in one transaction: `role` when given
// (an existing role, taken as it is; Error when there is none of that name or it is no plain
// identifier) or else ktv_room_N, made as a login role without a password where missing. The
// role gets the room's rights (see above) and is recorded in venue.rooms; a role the room had
// before loses its rights on the room's tables. Needs a login that may create roles (the
// administrator's): any other is refused with an Error that says so. Returns the role's name.
std::string createRoomWithRole(Connection& server, int room, const std::string& name,
                               const std::string& role = {});

// For tests and set-up scripts on a server the caller runs: creates or drops a database by name
// (a plain identifier) through a connection to another database of the same server.
void createServerDatabase(Connection& maintenance, const std::string& name);
void dropServerDatabase(Connection& maintenance, const std::string& name);

}  // namespace ktv::store
