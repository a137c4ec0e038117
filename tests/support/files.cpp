#include "tests/support/files.h"

#include <fstream>
#include <iterator>

namespace ktv::test {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ktv::test
