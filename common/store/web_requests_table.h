// The table of the phone request setting (web_requests, one row per room): on a file in
// manager.db, made by the first program that writes it; on a server in the room's schema, made
// with the room (server_schema.h).
#pragma once

namespace ktv::store {

class Connection;

// Whether the connection has the table (a file that never had phone requests has none).
bool hasWebRequestsTable(Connection& manager);

// The table as this version writes it. A file: created, or given the columns a table of an
// older version lacks. A server: made with the room; a room without it is an Error naming the
// server (nothing but the schema's own functions makes tables there).
void ensureWebRequestsTable(Connection& manager);

// Whether the table has the remote setting's column (a server room joined before it has none
// until `venue server init --upgrade`).
bool webRequestsHasRemote(Connection& manager);

}  // namespace ktv::store
