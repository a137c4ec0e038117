/*
 * Creates a uniquely named folder with mkdtemp and deletes its whole tree on destruction.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace ktv::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ktv-test-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("cannot create a temporary folder");
  path_ = std::string(buf.data()) + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace ktv::test
