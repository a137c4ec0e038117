// The rooms of a venue on a server, as the front desk sees them: which rooms the server lists,
// how many requests wait in each, and a connection to any one of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/store/store.h"

namespace ktv::store {

// A room the server lists (venue.rooms).
struct Room {
  int number = 0;
  std::string name;
  bool operator==(const Room&) const = default;
};

// "7 七号房", or "7 号包房" for a room without a name.
std::string roomLabel(const Room& room);

// A room number nobody joined (or none on a venue of files): the message names the server and
// the rooms it has.
class NoSuchRoom : public Error {
 public:
  using Error::Error;
};

// The rooms the server lists, by number. Error on a file connection.
std::vector<Room> listRooms(Connection& server);

// How many requests wait in room `number`'s queue. Error when the queue cannot be read (no such
// room, or the connection's role may not read it).
std::int64_t waitingSongs(Connection& server, int number);

// A connection of its own to room `number` of the server the venue folder names: the connection
// openManager gives a program started in that room's folder. NoSuchRoom when the folder keeps its
// data in files or the server lists no such room; Error when the server cannot be used.
std::shared_ptr<Connection> openRoomManager(const std::string& startFolder, int number);

}  // namespace ktv::store
