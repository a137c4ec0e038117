// Reading a whole file in tests.
#pragma once

#include <string>

namespace ktv::test {

// Every byte of the file; "" when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace ktv::test
