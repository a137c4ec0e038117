// venue init DIR | venue demo DIR | venue web DIR on|off|rotate
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tools/venue/demo.h"
#include "tools/venue/init.h"
#include "tools/venue/push.h"
#include "tools/venue/web.h"

namespace {

constexpr const char* kUsage =
    "usage: venue init DIR   create an empty venue (databases and output folder)\n"
    "       venue demo DIR   create a demo venue\n"
    "       venue web DIR on [--port N] [--pin NNNN]   let guests request songs from their phones\n"
    "       venue web DIR off\n"
    "       venue web DIR rotate                      new room key and PIN on the room's screen\n"
    "       venue push DIR URL [--replace]   copy a venue's library and settings to a server\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  if (argc == 3) {
    const std::string cmd = argv[1];
    if (cmd == "init") return venue_init(argv[2]);
    if (cmd == "demo") return venue_demo(argv[2]);
  }
  if (argc >= 2 && std::string(argv[1]) == "push")
    return venue_push(std::vector<std::string>(argv + 2, argv + argc));
  if (argc >= 4 && std::string(argv[1]) == "web")
    return venue_web(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  std::cerr << kUsage;
  return 64;
}
