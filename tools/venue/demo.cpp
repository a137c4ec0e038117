#include "tools/venue/demo.h"

#include <iostream>

int venue_demo(const std::string& dir) {
  (void)dir;
  std::cerr << "venue demo: not available yet\n";
  return 2;
}
