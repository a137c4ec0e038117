// venue init DIR | venue demo DIR
#include <cstring>
#include <iostream>
#include <string>

#include "tools/venue/demo.h"
#include "tools/venue/init.h"

namespace {

constexpr const char* kUsage =
    "usage: venue init DIR   create an empty venue (databases and output folder)\n"
    "       venue demo DIR   create a demo venue\n";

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
  std::cerr << kUsage;
  return 64;
}
