// venue init DIR | venue demo DIR
#include <iostream>
#include <string>

#include "tools/venue/demo.h"
#include "tools/venue/init.h"

int main(int argc, char** argv) {
  if (argc == 3) {
    const std::string cmd = argv[1];
    if (cmd == "init") return venue_init(argv[2]);
    if (cmd == "demo") return venue_demo(argv[2]);
  }
  std::cerr << "usage: venue init DIR   create an empty venue (databases and output folder)\n"
               "       venue demo DIR   create a demo venue\n";
  return 64;
}
