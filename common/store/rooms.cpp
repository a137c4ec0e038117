/*
 * Shows the front desk a venue whose data lives on a server. listRooms reads venue.rooms,
 * waitingSongs counts one room's song_queue in its room_N schema, and openRoomManager turns a room
 * number into a connection. Each entry point rejects a file connection, or a venue kept in files,
 * with NoSuchRoom; its message is shown to the user.
 */
#include "common/store/rooms.h"

#include "common/store/statement.h"
#include "common/store/venue_store.h"

namespace ktv::store {

namespace {

void requireServer(const Connection& c) {
  if (c.kind() != StoreKind::Server)
    throw NoSuchRoom(c.path() + " 是本机的数据文件，不在服务器上：没有别的包房");
}

std::string roomList(const std::vector<Room>& rooms) {
  if (rooms.empty()) return "服务器上还没有包房（请先用 venue join 加入）";
  std::string out = "服务器上的包房有：";
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    if (i > 0) out += "、";
    out += roomLabel(rooms[i]);
  }
  return out;
}

}  // namespace

std::string roomLabel(const Room& room) {
  return std::to_string(room.number) + (room.name.empty() ? " 号包房" : " " + room.name);
}

std::vector<Room> listRooms(Connection& server) {
  requireServer(server);
  Statement s(server, "SELECT room, name FROM venue.rooms ORDER BY room", "rooms", true);
  std::vector<Room> out;
  while (s.step()) out.push_back({static_cast<int>(s.intAt(0)), s.textAt(1)});
  return out;
}

std::int64_t waitingSongs(Connection& server, int number) {
  requireServer(server);
  // Numbers outside 1 to 999 throw NoSuchRoom before any SQL is sent.
  if (number < 1 || number > 999)
    throw NoSuchRoom("包房号 " + std::to_string(number) + " 不对：应为 1 到 999");
  // The schema's name is made of the checked number only.
  Statement s(server, "SELECT count(*) FROM room_" + std::to_string(number) + ".song_queue",
              "rooms", true);
  // count(*) yields a row, and the 0 covers a step that returns none.
  return s.step() ? s.intAt(0) : 0;
}

std::shared_ptr<Connection> openRoomManager(const std::string& startFolder, int number) {
  const std::optional<VenueServer> conf = readServerConf(startFolder);
  if (!conf)
    throw NoSuchRoom("这个场所的数据在本机文件里，不在服务器上：没有别的包房可选");
  if (number < 1 || number > 999)
    throw NoSuchRoom("包房号 " + std::to_string(number) + " 不对：应为 1 到 999");
  // The list first: a room's connection needs the room's tables.
  std::vector<Room> rooms;
  std::string server;
  {
    // A connection opened with room 0 reads the list and goes out of scope at the closing brace,
    // before the room's own connection is made. Its path is kept for the error message.
    const std::shared_ptr<Connection> shared = Connection::openServer({conf->server, 0, "ktv desk"});
    rooms = listRooms(*shared);
    server = shared->path();
  }
  // Only a listed number gets a connection; otherwise the message names the server and every
  // listed room.
  for (const Room& r : rooms)
    if (r.number == number) return Connection::openServer({conf->server, number, "ktv desk"});
  throw NoSuchRoom("服务器 " + server + " 上没有 " + std::to_string(number) + " 号包房。" +
                   roomList(rooms));
}

}  // namespace ktv::store
