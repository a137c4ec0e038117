/*
 * Test helpers for whole files: readFile returns a file's bytes at once, and writeProgramStream
 * builds a small MPEG-1 program stream in a byte buffer and writes it in one go.
 */
#include "tests/support/files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace ktv::test {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The iterator pair copies every byte, and binary mode keeps line endings unchanged; a file that
  // fails to open yields an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeProgramStream(const std::string& path, int audioStreams) {
  std::vector<unsigned char> out;
  auto put = [&out](std::initializer_list<unsigned char> bytes) { out.insert(out.end(), bytes); };
  auto packet = [&](unsigned char id) {
    put({0, 0, 1, id, 0, 16, 0x0F});  // MPEG-1 PES: no time stamps, then 15 bytes of payload
    out.insert(out.end(), 15, 0x00);
  };
  // Each of the two rounds is a 12-byte pack header plus 22-byte packets; with two audio streams
  // that is 78 bytes a round, 160 with the closing 4 bytes.
  for (int round = 0; round < 2; ++round) {
    put({0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0x1B, 0x91});  // MPEG-1 pack header
    packet(0xE0);
    for (int i = 0; i < audioStreams; ++i) packet(static_cast<unsigned char>(0xC0 + i));
  }
  put({0, 0, 1, 0xB9});
  const std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  // The stream's state is checked after the write, so a file that could not be opened or written
  // throws here.
  if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace ktv::test
