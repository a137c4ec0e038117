// Reading the layout of Video CD tracks: where the sectors are and how much program stream they
// carry, with the sizes writers get wrong.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "common/media/private_elements.h"
#include "tests/support/temp_dir.h"

namespace {

void put32(std::vector<unsigned char>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
}
void put(std::vector<unsigned char>& v, const char* four) { v.insert(v.end(), four, four + 4); }

TEST(CdxaLayout, FindsTheSectorsWhateverTheDeclaredSize) {
  struct Case {
    const char* name;
    const char* form;              // "CDXA" or something else
    bool extraChunk;               // a LIST chunk of odd size before "data"
    std::uint32_t declared;        // data chunk size written in the header; ~0u = exact
    std::size_t sectorBytes;       // bytes of sectors actually present
    bool ok;
    std::uint64_t payload;
  } cases[] = {
      {"exact", "CDXA", false, ~0u, 2 * 2352, true, 2 * 2324},
      {"size left at zero", "CDXA", false, 0, 3 * 2352, true, 3 * 2324},
      {"size beyond the file", "CDXA", false, 100000, 2 * 2352, true, 2 * 2324},
      {"partial last sector", "CDXA", false, ~0u, 2352 + 24 + 100, true, 2324 + 100},
      {"last sector without payload", "CDXA", false, ~0u, 2352 + 20, true, 2324},
      {"chunk before data", "CDXA", true, ~0u, 2352, true, 2324},
      {"a wave file", "WAVE", false, ~0u, 2352, false, 0},
  };
  ktv::test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> file;
    put(file, "RIFF");
    put32(file, 0);
    put(file, c.form);
    put(file, "fmt ");
    put32(file, 16);
    file.resize(file.size() + 16, 0);
    if (c.extraChunk) {
      put(file, "LIST");
      put32(file, 3);
      file.insert(file.end(), {'a', 'b', 'c', 0});  // padded to even
    }
    put(file, "data");
    put32(file, c.declared == ~0u ? std::uint32_t(c.sectorBytes) : c.declared);
    const std::size_t dataOffset = file.size();
    file.resize(file.size() + c.sectorBytes, 0x5A);
    const std::string path = dir.file("track.dat");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ktv::media::CdxaLayout layout;
    const bool ok = ktv::media::readCdxaLayout(fd, layout);
    ::close(fd);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(ktv::media::isCdxaFile(path), c.ok);
    if (ok) {
      EXPECT_EQ(layout.dataOffset, dataOffset);
      EXPECT_EQ(layout.dataBytes, c.sectorBytes);
      EXPECT_EQ(layout.payloadBytes, c.payload);
    }
  }
}

}  // namespace
