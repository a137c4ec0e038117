// venue init DIR | venue demo DIR | venue web DIR on|off|rotate|remote | venue server init URL |
// venue join DIR URL --room N|--office|--desk | venue status DIR | venue push DIR URL |
// venue rooms DIR | venue autostart DIR on|off
#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tools/venue/autostart.h"
#include "tools/venue/demo.h"
#include "tools/venue/init.h"
#include "tools/venue/push.h"
#include "tools/venue/rooms.h"
#include "tools/venue/server.h"
#include "tools/venue/web.h"

namespace {

// Printed to standard output for --help or -h, and to standard error when the command line matches
// no form.
constexpr const char* kUsage =
    "usage: venue init DIR   create an empty venue (databases and output folder)\n"
    "       venue demo DIR   create a demo venue\n"
    "       venue web DIR on [--port N] [--pin NNNN]   let guests request songs from their phones\n"
    "       venue web DIR off\n"
    "       venue web DIR rotate                      new room key and PIN on the room's screen\n"
    "       venue web DIR remote on|off|all           phones steer the room (all: every song)\n"
    "       venue server init URL [--upgrade]   make the shared library's tables on a PostgreSQL\n"
    "                                           server (--upgrade: add what a newer version needs)\n"
    "       venue join DIR URL --room N [--name TEXT] [--role NAME] [--force]\n"
    "                                           make DIR a room folder using the server's\n"
    "                                           library (password in ~/.pgpass, never in URL;\n"
    "                                           --force: take over a room another folder joined)\n"
    "       venue join DIR URL --office|--desk --role NAME   the office's or the front desk's\n"
    "                                           folder, logging in as NAME (no room of its own)\n"
    "       venue status DIR                    which store DIR uses, and whether it is reachable\n"
    "       venue push DIR URL [--replace]   copy a venue's library and settings to a server\n"
    "       venue rooms DIR                     the server's rooms and the songs waiting in each\n"
    "       venue autostart DIR on|off          start the stage in room folder DIR at login\n";

}  // namespace

int main(int argc, char** argv) {
  // Help is given only when the flag is the sole argument.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  const std::string cmd = argc >= 2 ? argv[1] : "";
  // rest drops the program name and the command. std::min keeps the range empty when argc is 0 or
  // 1, so a bare `venue` gives cmd "" and an empty rest, and ends at the usage.
  const std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);  // after cmd
  // Commands with a fixed number of arguments are checked here. server, join, push and autostart
  // get every remaining word and check their own.
  if (cmd == "init" && rest.size() == 1) return venue_init(rest[0]);
  if (cmd == "demo" && rest.size() == 1) return venue_demo(rest[0]);
  // web needs DIR and at least one more word; the words after DIR are passed on without it.
  if (cmd == "web" && rest.size() >= 2)
    return venue_web(rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
  if (cmd == "server") return venue_server(rest);
  if (cmd == "join") return venue_join(rest);
  if (cmd == "status" && rest.size() == 1) return venue_status(rest[0]);
  if (cmd == "push") return venue_push(rest);
  if (cmd == "rooms" && rest.size() == 1) return venue_rooms(rest[0]);
  if (cmd == "autostart") return venue_autostart(rest);
  // 64 marks a wrong command line, the same status the subcommands return for their own usage
  // errors. 0 and 1 come from the subcommands.
  std::cerr << kUsage;
  return 64;
}
