/*
 * Connects folders to a shared PostgreSQL venue. venue_server creates or upgrades the server's
 * tables, and venue_status reports which store a folder uses and tries to open it. venue_join
 * parses the options and calls joinRoom or joinOffice. Both joins first run checkJoin, which
 * refuses before anything is written. They then record what they make in a FolderWork, whose
 * destructor undoes it unless done() was called. joinRoom creates the room and its login role
 * inside a server transaction and calls done() only after the commit, so a failed commit also
 * takes back the folder work.
 */
#include "tools/venue/server.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/store/rooms.h"
#include "common/store/server_schema.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "common/text/text.h"
#include "tools/venue/init.h"

namespace ktv::venue {

namespace {

namespace fs = std::filesystem;

// A library file of the folder's own (song_hm.db, manager.db or any other *.db in sysdata/).
std::optional<std::string> fileLibraryIn(const std::string& start) {
  std::error_code ec;
  // A missing or unreadable sysdata sets ec and ends the loop with nullopt. The first *.db in
  // directory order is returned.
  for (fs::directory_iterator it(start + "sysdata", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".db") return "sysdata/" + p.filename().string();
  }
  return std::nullopt;
}

std::string roomLabel(int room, const std::string& name) {
  return std::to_string(room) + " 号包房" + (name.empty() ? "" : "「" + name + "」");
}

std::string seatLabelOf(const store::VenueServer& conf) {
  // There is no default, so each Seat is listed. A Room breaks out to the room label: room 3 named
  // "A" gives "3 号包房「A」".
  switch (conf.seat) {
    case store::Seat::Office: return "办公室";
    case store::Seat::Desk: return "前台";
    case store::Seat::Room: break;
  }
  return roomLabel(conf.room, conf.roomName);
}

// What a join makes in the folder, taken away again when the join fails before it is done: a
// folder it made goes whole, one that was there loses what the join added to it and gets its
// server.conf back.
class FolderWork {
 public:
  // Must be built before anything is made. It records whether start existed and the bytes of any
  // server.conf there.
  explicit FolderWork(std::string start) : start_(std::move(start)) {
    std::error_code ec;
    existed_ = fs::exists(fs::symlink_status(start_, ec));
    const std::string conf = store::serverConfPath(start_);
    if (std::ifstream in(conf, std::ios::binary); in) {
      std::ostringstream text;
      text << in.rdbuf();
      oldConf_ = text.str();
    }
  }
  ~FolderWork() {
    // A folder that did not exist is removed whole, with trailing slashes stripped down to a lone
    // "/" at most. Otherwise server.conf is restored or removed, and made paths go newest first,
    // so a folder's contents go before it. fs::remove with ec does not remove a non-empty folder,
    // so one that got other contents stays.
    if (done_) return;
    std::error_code ec;
    if (!existed_) {
      std::string folder = start_;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      fs::remove_all(folder, ec);
      return;
    }
    const std::string conf = store::serverConfPath(start_);
    if (oldConf_) {
      std::ofstream(conf, std::ios::binary | std::ios::trunc) << *oldConf_;
    } else {
      fs::remove(conf, ec);
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, ec);
  }
  // Not copyable, so only one object undoes the work.
  FolderWork(const FolderWork&) = delete;
  FolderWork& operator=(const FolderWork&) = delete;

  void makeFolder(const std::string& path) {
    std::error_code ec;
    std::vector<std::string> missing;
    // Walks up from path collecting each missing folder, deepest first. It stops at an existing
    // one, at the empty parent of a relative path, or at the root. Example: with /v present and
    // /v/a missing, path /v/a/b gives {/v/a/b, /v/a}, recorded as /v/a then /v/a/b.
    for (fs::path p = fs::path(path).lexically_normal(); !p.empty() && !fs::exists(p, ec);
         p = p.parent_path()) {
      missing.push_back(p.string());
      if (p == p.parent_path()) break;
    }
    fs::create_directories(path, ec);
    if (ec) throw std::runtime_error("cannot create " + path + ": " + ec.message());
    // Paths are recorded only after create_directories succeeded.
    made_.insert(made_.end(), missing.rbegin(), missing.rend());
  }
  void makePictures() {
    std::error_code ec;
    for (const WelcomePicture& p : kWelcomePictures) {
      const std::string path = start_ + p.name;
      // An existing picture, such as the venue's own, is skipped and not recorded, so the
      // destructor leaves it.
      if (fs::exists(fs::symlink_status(path, ec))) continue;
      makeWelcomePicture(path, p.width, p.height);
      made_.push_back(path);
    }
  }
  // Call only after the last step that can fail, including the server commit.
  void done() { done_ = true; }

 private:
  std::string start_;
  bool existed_ = false;
  bool done_ = false;
  // nullopt when no server.conf could be opened. The destructor then removes any server.conf the
  // join wrote.
  std::optional<std::string> oldConf_;
  std::vector<std::string> made_;  // in the order made
};

// What every join checks of the address and the folder before it writes anything. Returns the
// folder's server.conf, if it has one.
std::optional<store::VenueServer> checkJoin(const std::string& start, const std::string& url,
                                            const std::optional<std::string>& name) {
  if (store::addressHasPassword(url))
    throw std::runtime_error(
        "服务器地址 " + store::serverDisplayName(url) +
        " 里有密码，没有改动：文件夹里不存密码，请把密码放在 ~/.pgpass"
        "（或用服务器的 peer/cert 认证），地址里去掉密码（password=、sslpassword=）再试");
  if (name) store::checkRoomName(*name);
  // A folder with a library of its own is refused whatever it is named; its library reaches a
  // server only through venue push.
  if (const auto own = fileLibraryIn(start))
    throw std::runtime_error(start + " 已经有自己的歌曲库文件 " + *own +
                             "，没有改动（要把它搬到服务器上请用 venue push）");
  return store::readServerConf(start);
}

}  // namespace

Joined joinRoom(const std::string& dir, const std::string& url, int room,
                const std::optional<std::string>& name, const std::string& role, bool force) {
  const std::string start = text::withSlash(dir.empty() ? std::string(".") : dir);
  // The range is checked again here because joinRoom does not depend on venue_join's parsing.
  if (room < 1 || room > 999)
    throw std::runtime_error("包房号 " + std::to_string(room) + " 不对：应为 1 到 999");
  const std::optional<store::VenueServer> conf = checkJoin(start, url, name);
  // The folder's address logs in as the room's role: the same server is the same host, port
  // and database.
  const bool sameServer =
      conf && store::serverDisplayName(conf->server) == store::serverDisplayName(url);
  // Only a folder already joined as this same room of this same server may join again. Example: a
  // folder that is room 3 may rejoin as room 3, but joining it as room 4, or one that is the
  // office, is refused.
  if (conf && (!sameServer || conf->seat != store::Seat::Room || conf->room != room))
    throw std::runtime_error(start + " 已经是服务器 " + store::serverDisplayName(conf->server) +
                             " 的" + seatLabelOf(*conf) + "，没有改动");
  Joined joined;
  // The shared tables must be there already: only `venue server init` makes them.
  auto server = store::Connection::openServer({url, 0, "ktv venue"});
  store::Transaction tx(*server);
  // The last argument is true when the folder already had a server.conf, which the check above
  // limits to this room. AlreadyJoined without --force is refused. With --force the call is
  // repeated with true, and the old role is kept for venue_join's warning.
  try {
    // The folder that is this room already takes it again.
    joined.role = store::createRoomWithRole(*server, room, name, role, conf.has_value());
  } catch (const store::AlreadyJoined& e) {
    if (!force)
      throw std::runtime_error(std::string(e.what()) + "；要让 " + start +
                               " 接替它（原来的文件夹就不要再用了），请加 --force");
    joined.previous = e.role();
    joined.role = store::createRoomWithRole(*server, room, name, role, true);
  }
  // The server's name for the room wins over the one given, so a rejoin without --name keeps the
  // stored name. A room not listed keeps name, or "".
  std::string recordedName = name.value_or(std::string());
  for (const store::Room& r : store::listRooms(*server))
    if (r.number == room) recordedName = r.name;
  // The room computer logs in as the room's own role, which may touch no other room.
  FolderWork folder(start);
  // Folder work starts only after the server accepted the room. server.conf records the address
  // with the room's role as its user.
  folder.makeFolder(start + "sysdata");
  folder.makeFolder(store::outputFolder(start));
  folder.makePictures();
  store::writeServerConf(start, {store::addressWithUser(url, joined.role), room, recordedName});
  joined.name = recordedName;
  // Commit comes before done(). If commit throws, the FolderWork destructor takes the folder
  // changes back.
  tx.commit();
  folder.done();
  return joined;
}

void joinOffice(const std::string& dir, const std::string& url, const std::string& role,
                bool desk, const std::optional<std::string>& name) {
  const std::string start = text::withSlash(dir.empty() ? std::string(".") : dir);
  const store::Seat seat = desk ? store::Seat::Desk : store::Seat::Office;
  const std::optional<store::VenueServer> conf = checkJoin(start, url, name);
  // A folder of the same server may change its seat: an office or desk an earlier recipe joined
  // as a room of its own becomes what it is.
  if (conf && store::serverDisplayName(conf->server) != store::serverDisplayName(url))
    throw std::runtime_error(start + " 已经是服务器 " + store::serverDisplayName(conf->server) +
                             " 的" + seatLabelOf(*conf) + "，没有改动");
  {
    // The role is checked in its own scope before the folder is touched. This join opens no
    // transaction and writes nothing else to the server.
    auto server = store::Connection::openServer({url, 0, "ktv venue"});
    store::checkOfficeRole(*server, role, desk);
  }
  const std::string address = store::addressWithUser(url, role);
  FolderWork folder(start);
  folder.makeFolder(start + "sysdata");
  folder.makeFolder(store::outputFolder(start));
  // Office and desk have room 0 and, without --name, their seat's label as name.
  store::writeServerConf(start, {address, 0, name.value_or(desk ? "前台" : "办公室"), seat});
  folder.done();
}

}  // namespace ktv::venue

namespace {

constexpr const char* kServerUsage = "usage: venue server init URL [--upgrade]\n";
constexpr const char* kJoinUsage =
    "usage: venue join DIR URL --room N [--name TEXT] [--role NAME] [--force]\n"
    "       venue join DIR URL --office|--desk --role NAME [--name TEXT]\n";

}  // namespace

int venue_server(const std::vector<std::string>& args) {
  using namespace ktv;
  // Only "init URL" or "init URL --upgrade" is accepted.
  if (args.size() < 2 || args.size() > 3 || args[0] != "init" ||
      (args.size() == 3 && args[2] != "--upgrade")) {
    std::cerr << kServerUsage;
    return 64;
  }
  const std::string& url = args[1];
  const bool upgrade = args.size() == 3;
  try {
    auto server = store::Connection::openServer({url, 0, "ktv venue"}, false);
    const std::vector<std::string> notes = store::createServerSchema(*server, upgrade);
    // The schema step's notes are printed before the closing line.
    for (const std::string& note : notes) std::cout << "venue server init: " << note << "\n";
    std::cout << "venue server init: " << (upgrade ? "已补齐" : "已建好") << "服务器数据库 "
              << server->path() << " 的歌曲库表\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "venue server init: " << e.what() << "\n";
    return 1;
  }
}

int venue_join(const std::vector<std::string>& args) {
  using namespace ktv;
  if (args.size() < 3) {
    std::cerr << kJoinUsage;
    return 64;
  }
  const std::string& dir = args[0];
  const std::string& url = args[1];
  std::optional<int> room;
  std::optional<std::string> name;
  std::string role;
  bool office = false, desk = false, force = false;
  // Flag words take no value. --room, --name and --role take the next word, and any other word, or
  // one of these at the end, gives the usage with 64. A repeated option keeps its last value.
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--office" || option == "--desk" || option == "--force") {
      (option == "--office" ? office : option == "--desk" ? desk : force) = true;
      continue;
    }
    if (i + 1 >= args.size() || (option != "--room" && option != "--name" && option != "--role")) {
      std::cerr << kJoinUsage;
      return 64;
    }
    const std::string& value = args[++i];
    if (option == "--room") {
      int n = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars must consume the whole value, so "12a" and "" are refused, as are 0 and 1000.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size() || n < 1 || n > 999) {
        std::cerr << "venue join: 包房号 \"" << value << "\" 不对：应为 1 到 999\n";
        return 64;
      }
      room = n;
    } else if (option == "--name") {
      name = value;
    } else {
      role = value;
    }
  }
  // A room, or the office or the desk with a login of their own; --force only takes a room over.
  const int seats = (room ? 1 : 0) + (office ? 1 : 0) + (desk ? 1 : 0);
  // Exactly one seat. Example: --room 3 --office, or --office without --role or with --force,
  // gives 64. A room's role may stay empty here; joinRoom passes it on as given.
  if (seats != 1 || ((office || desk) && (role.empty() || force))) {
    std::cerr << kJoinUsage;
    return 64;
  }
  try {
    if (office || desk) {
      venue::joinOffice(dir, url, role, desk, name);
      std::cout << "venue join: " << dir << " 现在是服务器 " << store::serverDisplayName(url)
                << " 的" << (desk ? "前台" : "办公室") << "，用服务器账号 " << role << " 登录"
                << (desk ? "（它能改每个包房的点歌队列，不能改曲库）"
                         : "（它能改曲库和设置，不能碰任何包房的表）")
                << "；账号的密码写在这台电脑的 ~/.pgpass 里\n";
      return 0;
    }
    const venue::Joined joined = venue::joinRoom(dir, url, *room, name, role, force);
    // previous is set only when --force took over a room another folder had joined.
    if (!joined.previous.empty())
      std::cout << "venue join: --force：" << *room << " 号包房之前已经加入过（账号 "
                << joined.previous << "），现在由 " << dir
                << " 接替；原来那个文件夹的程序请停掉，否则两台电脑会分用这个包房的点歌队列"
                << (joined.previous != joined.role ? "（账号 " + joined.previous +
                                                         " 已经没有这个包房的权限）"
                                                   : std::string())
                << "\n";
    std::cout << "venue join: " << dir << " 现在是服务器 " << store::serverDisplayName(url)
              << " 的 " << std::to_string(*room) << " 号包房"
              << (joined.name.empty() ? "" : "「" + joined.name + "」")
              << "（sysdata/server.conf、output/、欢迎图片 backsmal.jpg、back.jpg、backbig.jpg）\n"
              << "venue join: 包房用服务器账号 " << joined.role
              << " 登录，它只能改本包房的表；账号的密码由管理员设置，写在包房电脑的 ~/.pgpass 里\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "venue join: " << e.what() << "\n";
    return 1;
  }
}

int venue_status(const std::string& dir) {
  using namespace ktv;
  const std::string start = text::withSlash(dir.empty() ? std::string(".") : dir);
  try {
    // With a server.conf, the room number goes into the address (0 for the office or desk), and
    // opening the connection is the reachability check. Without one, both files are opened. Any
    // failure is printed on standard output with status 1.
    if (const std::optional<store::VenueServer> conf = store::readServerConf(start)) {
      std::cout << "存储：服务器 " << store::serverDisplayName(conf->server) << " ";
      if (conf->seat == store::Seat::Room)
        std::cout << "房间 " << conf->room << (conf->roomName.empty() ? "" : " " + conf->roomName);
      else
        std::cout << venue::seatLabelOf(*conf);
      std::cout << "\n";
      store::Connection::openServer({conf->server, conf->room, "ktv venue"});
    } else {
      std::cout << "存储：文件 sysdata/song_hm.db, sysdata/manager.db\n";
      store::openLibrary(start);
      store::openManager(start);
    }
  } catch (const std::exception& e) {
    std::cout << "状态：无法使用：" << e.what() << "\n";
    return 1;
  }
  std::cout << "状态：可以连接\n";
  return 0;
}
