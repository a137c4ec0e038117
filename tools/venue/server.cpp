#include "tools/venue/server.h"

#include <charconv>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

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
  for (fs::directory_iterator it(start + "sysdata", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".db") return "sysdata/" + p.filename().string();
  }
  return std::nullopt;
}

std::string roomLabel(int room, const std::string& name) {
  return std::to_string(room) + " 号包房" + (name.empty() ? "" : "「" + name + "」");
}

}  // namespace

std::string joinRoom(const std::string& dir, const std::string& url, int room,
                     const std::string& name, const std::string& role) {
  const std::string start = text::withSlash(dir.empty() ? std::string(".") : dir);
  if (room < 1 || room > 999)
    throw std::runtime_error("包房号 " + std::to_string(room) + " 不对：应为 1 到 999");
  if (store::addressHasPassword(url))
    throw std::runtime_error(
        "服务器地址 " + store::serverDisplayName(url) +
        " 里有密码，没有建包房：包房文件夹里不存密码，请把密码放在 ~/.pgpass"
        "（或用服务器的 peer/cert 认证），地址里去掉密码再试");
  if (const auto own = fileLibraryIn(start))
    throw std::runtime_error(start + " 已经有自己的歌曲库文件 " + *own +
                             "，没有改动（要把它搬到服务器上请用 venue push）");
  if (const std::optional<store::VenueServer> conf = store::readServerConf(start)) {
    // The folder's address logs in as the room's role: the same server is the same host, port
    // and database.
    if (store::serverDisplayName(conf->server) != store::serverDisplayName(url) ||
        conf->room != room)
      throw std::runtime_error(start + " 已经是服务器 " + store::serverDisplayName(conf->server) +
                               " 的 " + roomLabel(conf->room, conf->roomName) + "，没有改动");
  }
  std::string taken;
  {
    // The shared tables must be there already: only `venue server init` makes them.
    auto server = store::Connection::openServer({url, 0, "ktv venue"});
    taken = store::createRoomWithRole(*server, room, name, role);
  }
  // The room computer logs in as the room's own role, which may touch no other room.
  const std::string roomAddress = store::addressWithUser(url, taken);
  std::error_code ec;
  fs::create_directories(start + "sysdata", ec);
  if (ec) throw std::runtime_error("cannot create " + start + "sysdata: " + ec.message());
  fs::create_directories(store::outputFolder(start), ec);
  if (ec)
    throw std::runtime_error("cannot create " + store::outputFolder(start) + ": " + ec.message());
  for (const WelcomePicture& p : kWelcomePictures) {
    const std::string path = start + p.name;
    if (!fs::exists(fs::symlink_status(path, ec))) makeWelcomePicture(path, p.width, p.height);
  }
  store::writeServerConf(start, {roomAddress, room, name});
  return taken;
}

}  // namespace ktv::venue

namespace {

constexpr const char* kServerUsage = "usage: venue server init URL [--upgrade]\n";
constexpr const char* kJoinUsage =
    "usage: venue join DIR URL --room N [--name TEXT] [--role NAME]\n";

}  // namespace

int venue_server(const std::vector<std::string>& args) {
  using namespace ktv;
  if (args.size() < 2 || args.size() > 3 || args[0] != "init" ||
      (args.size() == 3 && args[2] != "--upgrade")) {
    std::cerr << kServerUsage;
    return 64;
  }
  const std::string& url = args[1];
  const bool upgrade = args.size() == 3;
  try {
    auto server = store::Connection::openServer({url, 0, "ktv venue"}, false);
    store::createServerSchema(*server, upgrade);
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
  if (args.size() < 4) {
    std::cerr << kJoinUsage;
    return 64;
  }
  const std::string& dir = args[0];
  const std::string& url = args[1];
  std::optional<int> room;
  std::string name, role;
  for (std::size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      std::cerr << kJoinUsage;
      return 64;
    }
    const std::string& value = args[i + 1];
    if (args[i] == "--room") {
      int n = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      if (r.ec != std::errc() || r.ptr != value.data() + value.size() || n < 1 || n > 999) {
        std::cerr << "venue join: 包房号 \"" << value << "\" 不对：应为 1 到 999\n";
        return 64;
      }
      room = n;
    } else if (args[i] == "--name") {
      name = value;
    } else if (args[i] == "--role") {
      role = value;
    } else {
      std::cerr << kJoinUsage;
      return 64;
    }
  }
  if (!room) {
    std::cerr << kJoinUsage;
    return 64;
  }
  try {
    const std::string taken = venue::joinRoom(dir, url, *room, name, role);
    std::cout << "venue join: " << dir << " 现在是服务器 " << store::serverDisplayName(url)
              << " 的 " << std::to_string(*room) << " 号包房"
              << (name.empty() ? "" : "「" + name + "」")
              << "（sysdata/server.conf、output/、欢迎图片 backsmal.jpg、back.jpg、backbig.jpg）\n"
              << "venue join: 包房用服务器账号 " << taken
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
    if (const std::optional<store::VenueServer> conf = store::readServerConf(start)) {
      std::cout << "存储：服务器 " << store::serverDisplayName(conf->server) << " 房间 "
                << conf->room << (conf->roomName.empty() ? "" : " " + conf->roomName) << "\n";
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
