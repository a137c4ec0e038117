/*
 * Decides whether a venue folder keeps its data in local files or on a server by whether
 * sysdata/server.conf exists, then reads and writes that file and opens the matching connections.
 * readServerConf parses and checks the file, and openRoomServer turns its address and room into a
 * server connection. openLibrary and openManager try that server connection first and fall back to
 * the folder's own files when it gives none. writeServerConf applies the same room and seat rule
 * that readServerConf checks, and writes only the keys that readServerConf reads.
 */
#include "common/store/venue_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/store/backend.h"
#include "common/store/song_library.h"
#include "common/store/sql_names.h"
#include "common/store/statement.h"

namespace ktv::store {

namespace {

// Joins with exactly one slash: "/ktv" and "/ktv/" both give "/ktv/sysdata/server.conf", and an
// empty start folder leaves the path relative to the working directory.
std::string below(const std::string& start, const std::string& rel) {
  if (start.empty()) return rel;
  return start.back() == '/' ? start + rel : start + "/" + rel;
}

constexpr const char* kPasswordHint =
    "服务器地址里不能有密码（密码请放在 ~/.pgpass，或用服务器的 peer/cert 认证）";

}  // namespace

const char* seatName(Seat seat) {
  switch (seat) {
    case Seat::Office: return "office";
    case Seat::Desk: return "desk";
    // A room has no seat name, so writeServerConf writes no seat= line for it, and readServerConf
    // only ever compares against office and desk.
    case Seat::Room: break;
  }
  return "";
}

std::string serverConfPath(const std::string& startFolder) {
  return below(startFolder, "sysdata/server.conf");
}

bool addressHasPassword(const std::string& conninfo) {
  return detail::serverAddressHasPassword(conninfo);
}

std::string serverDisplayName(const std::string& conninfo) {
  return detail::printableServerName(conninfo);
}

std::string addressWithUser(const std::string& conninfo, const std::string& user) {
  if (!detail::isIdentifier(user)) throw Error("账号名 \"" + user + "\" 不对");
  return detail::serverAddressWithUser(conninfo, user);
}

bool mayWriteLibrary(Connection& connection) {
  if (connection.kind() != StoreKind::Server) return true;
  Statement s(connection,
              "SELECT has_table_privilege('venue.song_lib', 'INSERT') AND "
              "has_table_privilege('venue.song_lib', 'UPDATE') AND "
              "has_table_privilege('venue.song_lib', 'DELETE')",
              "song_lib", true);
  // No row is taken as no right to write.
  return s.step() && s.intAt(0) != 0;
}

std::optional<std::int64_t> libraryVersion(Connection& connection) {
  if (connection.kind() != StoreKind::Server) return std::nullopt;
  // A server whose schema has no venue.versions table gives nullopt instead of failing the query.
  if (!connection.backend().hasTable("venue.versions")) return std::nullopt;
  Statement s(connection, "SELECT version FROM venue.versions WHERE name = 'song_lib'", "versions",
              true);
  if (!s.step()) return std::nullopt;
  return s.intAt(0);
}

StoreKind venueStoreKind(const std::string& startFolder) {
  struct stat st {};
  // Only the name's existence is tested, and lstat does not follow a link, so even a dangling link
  // or an unreadable file selects Server; readServerConf then reports what is wrong with it.
  return ::lstat(serverConfPath(startFolder).c_str(), &st) == 0 ? StoreKind::Server
                                                                : StoreKind::File;
}

std::optional<VenueServer> readServerConf(const std::string& startFolder) {
  const std::string path = serverConfPath(startFolder);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file means a venue of files, not an error.
    if (errno == ENOENT) return std::nullopt;
    throw Error("cannot read " + path + ": " + std::strerror(errno));
  }
  VenueServer conf;
  bool haveServer = false, haveRoom = false;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Dropping a trailing CR lets a file saved with CRLF line ends parse the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so the value may hold more '=' signs, as a key=value conninfo such
    // as "host=db port=5432" does.
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      throw Error(path + " 第 " + std::to_string(number) + " 行看不懂（应为 名称=值）");
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "server") {
      conf.server = value;
      haveServer = true;
    } else if (key == "room") {
      int room = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), room);
      // The whole value must be digits: "12a" or " 12" fail. Room 0 passes here for the office and
      // the desk, and the room and seat are checked together below.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size() || room < 0 || room > 999)
        throw Error(path + " 的包房号 \"" + value + "\" 不对：应为 1 到 999");
      conf.room = room;
      haveRoom = true;
    } else if (key == "name") {
      conf.roomName = value;
    } else if (key == "seat") {
      if (value == seatName(Seat::Office))
        conf.seat = Seat::Office;
      else if (value == seatName(Seat::Desk))
        conf.seat = Seat::Desk;
      else
        throw Error(path + " 的 seat \"" + value + "\" 不对：应为 office 或 desk");
    }  // other keys: written by a later version, not needed here
  }
  if (!haveServer || conf.server.empty()) throw Error(path + " 没有写服务器地址（server=）");
  if (!haveRoom) throw Error(path + " 没有写包房号（room=）");
  // room=0 is required exactly when seat is office or desk. For example, room=5 with seat=desk
  // gives false != true and fails, and room=0 with no seat line gives true != false and fails.
  if ((conf.room == 0) != (conf.seat != Seat::Room))
    throw Error(path + " 的包房号 " + std::to_string(conf.room) +
                " 不对：包房为 1 到 999，办公室和前台（seat=）为 0");
  bool password = false;
  try {
    password = addressHasPassword(conf.server);
  } catch (const Error& e) {
    // Prefixes the file's path to an error from parsing the address.
    throw Error(path + "：" + e.what());
  }
  if (password) throw Error(path + "：" + kPasswordHint);
  return conf;
}

void writeServerConf(const std::string& startFolder, const VenueServer& conf) {
  // A room needs 1 to 999, and the office and the desk need 0.
  if (conf.seat == Seat::Room ? (conf.room < 1 || conf.room > 999) : conf.room != 0)
    throw Error("包房号 " + std::to_string(conf.room) + " 不对：应为 1 到 999（办公室和前台为 0）");
  // A line break in either value would start a new key=value line in the file.
  for (const std::string* v : {&conf.server, &conf.roomName})
    if (v->find_first_of("\r\n") != std::string::npos)
      throw Error("服务器地址和包房名称不能分行");
  if (conf.server.empty()) throw Error("没有服务器地址");
  if (addressHasPassword(conf.server)) throw Error(kPasswordHint);
  const std::string path = serverConfPath(startFolder);
  const std::string tmp = path + ".part";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot write " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << "# The server and room this venue folder uses (no password here: see ~/.pgpass).\n"
       << "server=" << conf.server << "\nroom=" << conf.room << "\nname=" << conf.roomName << "\n";
  if (conf.seat != Seat::Room) text << "seat=" << seatName(conf.seat) << "\n";
  const std::string body = text.str();
  // The mode given to open is reduced by the umask, and fchmod sets it to exactly 0600.
  bool ok = ::fchmod(fd, 0600) == 0;
  // write may take fewer bytes than asked, so the loop resumes from done. EINTR retries, and a
  // zero or failing return stops the loop with ok false.
  for (std::size_t done = 0; ok && done < body.size();) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  // errno is kept here, before close can overwrite it.
  const int err = errno;
  ok = ::close(fd) == 0 && ok;
  // server.conf is replaced only after the new bytes are synced and closed, so a reader sees
  // either the old file or the whole new one. On any failure the .part file is removed.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(ok ? errno : err);
    ::unlink(tmp.c_str());
    throw Error("cannot write " + path + ": " + why);
  }
}

std::shared_ptr<Connection> openRoomServer(const std::string& startFolder,
                                           const std::string& application,
                                           std::vector<std::string> channels, int connectTimeout,
                                           const ServerTimeouts& timeouts) {
  // Errors from reading the file propagate, and a missing file gives nullptr.
  const std::optional<VenueServer> conf = readServerConf(startFolder);
  if (!conf) return nullptr;
  ServerAddress address{conf->server, conf->room, application};
  address.channels = std::move(channels);
  address.connectTimeout = connectTimeout;
  address.timeouts = timeouts;
  return Connection::openServer(address);
}

namespace {

std::shared_ptr<Connection> openRoom(const std::string& startFolder, const char* application) {
  // Uses the default channels, connect timeout and kToolTimeouts.
  return openRoomServer(startFolder, application);
}

}  // namespace

std::shared_ptr<Connection> openLibrary(const std::string& startFolder) {
  if (auto server = openRoom(startFolder, "ktv library")) return server;
  // A venue of files: its checked song library file.
  return openSongLibrary(songLibPath(startFolder));
}

std::shared_ptr<Connection> openManager(const std::string& startFolder) {
  if (auto server = openRoom(startFolder, "ktv venue")) return server;
  // A venue of files: its manager.db.
  return Connection::open(managerPath(startFolder));
}

}  // namespace ktv::store
