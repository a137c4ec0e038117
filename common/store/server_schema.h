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
#pragma once

#include <string>

namespace ktv::store {

class Connection;

// Whether the database holds the shared schema (`venue`).
bool hasServerSchema(Connection& server);

// Creates the shared schema in a database that has none, in one transaction. A database that
// holds it already is refused (Error naming the server), unless `upgrade`: then what is missing
// is added (tables, columns, indexes, triggers, the unique constraint on song codes) and nothing
// that is there changes. An upgrade of a library that repeats codes is refused with the codes.
void createServerSchema(Connection& server, bool upgrade);

// Creates room `room`'s schema (room_N) with its tables and triggers where missing, and records
// the room and its name in venue.rooms (a room joined again keeps its rows and takes the new
// name). Error when the shared schema is missing or the number is not 1 to 999.
void createRoomSchema(Connection& server, int room, const std::string& name);

// For tests and set-up scripts on a server the caller runs: creates or drops a database by name
// (a plain identifier) through a connection to another database of the same server.
void createServerDatabase(Connection& maintenance, const std::string& name);
void dropServerDatabase(Connection& maintenance, const std::string& name);

}  // namespace ktv::store
