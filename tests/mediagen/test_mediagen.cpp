// The generated media: a Video CD track's sector layout, the WAV clip's two different channels,
// titles that need escaping, the broken files and the pictures.
#include <gtest/gtest.h>

#include <QImage>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "common/mediagen/mediagen.h"
#include "tests/media/media_test_util.h"
#include "tests/support/temp_dir.h"

using ktv::mediagen::Broken;
using ktv::mediagen::Kind;

namespace {

// Reads the whole file in binary mode into bytes; a file that cannot be opened yields an empty
// vector, which the size checks then reject.
std::vector<unsigned char> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Assembles a little-endian 32-bit value from four bytes, e.g. 0x10 0x00 0x00 0x00 gives 16.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// The track is a RIFF file of form CDXA: a 44-byte header whose RIFF size counts everything after
// its first 8 bytes, then raw 2352-byte sectors as the data chunk.
TEST(MediaGen, VideoCdTrackIsAProgramStreamInMode2Form2Sectors) {
  const auto data = readAll(ktv::test::clip(Kind::Dat));
  // At least the header and one whole sector must be present before the offsets below are read.
  ASSERT_GT(data.size(), 44u + 2352u);
  EXPECT_EQ(std::memcmp(data.data(), "RIFF", 4), 0);
  EXPECT_EQ(le32(data.data() + 4), data.size() - 8);
  EXPECT_EQ(std::memcmp(data.data() + 8, "CDXAfmt ", 8), 0);
  EXPECT_EQ(le32(data.data() + 16), 16u);
  EXPECT_EQ(std::memcmp(data.data() + 36, "data", 4), 0);
  const std::uint32_t dataBytes = le32(data.data() + 40);
  EXPECT_EQ(dataBytes, data.size() - 44);
  // The data must be whole sectors, or the loop below would skip a partial one at the end.
  ASSERT_EQ(dataBytes % 2352, 0u);
  const unsigned char sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  const unsigned char pack[4] = {0, 0, 1, 0xBA};
  for (std::size_t s = 0; s < dataBytes / 2352; ++s) {
    // Each raw sector holds a 12-byte sync, a 4-byte header ending in the mode byte (offset 15),
    // an 8-byte subheader whose submode byte at offset 18 has bit 0x20 set for form 2, then user
    // data from offset 24.
    const unsigned char* sector = data.data() + 44 + s * 2352;
    ASSERT_EQ(std::memcmp(sector, sync, 12), 0) << "sector " << s;
    ASSERT_EQ(sector[15], 2) << "mode 2, sector " << s;
    ASSERT_TRUE(sector[18] & 0x20) << "form 2, sector " << s;
    ASSERT_EQ(std::memcmp(sector + 24, pack, 4), 0) << "one pack per sector, sector " << s;
  }
}

TEST(MediaGen, WavClipHasASineLeftAndASquareRight) {
  const std::string& path = ktv::test::clip(Kind::Wav);
  const auto data = readAll(path);
  ASSERT_GT(data.size(), 44u);
  // The fmt fields sit at fixed offsets: format at 20, channels at 22, sample rate at 24, bits per
  // sample at 34, each little-endian.
  EXPECT_EQ(data[20] | data[21] << 8, 1) << "PCM";
  EXPECT_EQ(data[22] | data[23] << 8, 2) << "stereo";
  EXPECT_EQ(le32(data.data() + 24), 44100u);
  EXPECT_EQ(data[34] | data[35] << 8, 16) << "16-bit";
  const auto samples = ktv::test::readWavSamples(path);
  // Samples are interleaved left and right, so half the count is frames: about one second at 44100
  // Hz.
  ASSERT_NEAR(double(samples.size() / 2), 44100.0, 50.0);
  // Each cycle crosses zero twice, so 880 crossings a second means 440 Hz.
  EXPECT_NEAR(ktv::test::crossingsPerSecond(samples, 0, 44100, 0) / 2, 440, 5);
  EXPECT_NEAR(ktv::test::crossingsPerSecond(samples, 0, 44100, 1) / 2, 660, 5);
  // The square wave sits at its level; the sine passes through every value.
  std::size_t flat = 0;
  // Counts right-channel frames whose magnitude lies within 200 of 13107; a square wave stays
  // there except at its edges.
  for (std::size_t f = 0; f < samples.size() / 2; ++f)
    if (std::abs(std::abs(int(samples[2 * f + 1])) - 13107) < 200) ++flat;
  EXPECT_GT(flat, samples.size() / 2 * 9 / 10);
}

TEST(MediaGen, TitlesWithFilterSyntaxAreDrawnAsText) {
  ktv::test::TempDir dir;
  // Quotes, colons, backslashes, commas, semicolons, brackets, percent-braces and non-ASCII text
  // must all reach the picture as plain characters.
  const char* titles[] = {"it's 1:2", "a\\b,c;d[e]", "%{pts} 歌名 ="};
  int n = 0;
  for (const char* title : titles) {
    ktv::mediagen::ClipOptions options;
    options.title = title;
    options.seconds = 0.2;
    const std::string path = dir.file(QStringLiteral("t%1.mpg").arg(n++).toStdString());
    EXPECT_NO_THROW(ktv::mediagen::makeClip(path, Kind::Mpg, options)) << title;
    EXPECT_GT(readAll(path).size(), 1000u) << title;
  }
}

TEST(MediaGen, BrokenFilesAndFailures) {
  ktv::test::TempDir dir;
  ktv::mediagen::makeBroken(dir.file("empty.mpg"), Broken::Empty);
  EXPECT_TRUE(readAll(dir.file("empty.mpg")).empty());
  ktv::mediagen::makeBroken(dir.file("text.mpg"), Broken::TextAsMpg);
  const auto text = readAll(dir.file("text.mpg"));
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }));
  ktv::mediagen::makeBroken(dir.file("cut.mpg"), Broken::Truncated);
  const auto cut = readAll(dir.file("cut.mpg"));
  // The cut file keeps exactly 2048 bytes, starting with an MPEG pack start code.
  EXPECT_EQ(cut.size(), 2048u);
  EXPECT_EQ(std::memcmp(cut.data(), "\0\0\1\xBA", 4), 0);

  // A missing parent folder must surface as an exception, not a silent empty file.
  EXPECT_THROW(ktv::mediagen::makeClip(dir.file("no/such/folder/x.mpg"), Kind::Mpg),
               std::runtime_error);
}

TEST(MediaGen, PictureIsAJpegOfTheSizeWithItsCaption) {
  ktv::test::TempDir dir;
  const std::string path = dir.file("back.jpg");
  ktv::mediagen::makePicture(path, 320, 240, "欢迎光临");
  const auto data = readAll(path);
  ASSERT_GT(data.size(), 2u);
  // Every JPEG begins with the start-of-image marker 0xFF 0xD8.
  EXPECT_EQ(data[0], 0xFF);
  EXPECT_EQ(data[1], 0xD8);
  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString(path)));
  EXPECT_EQ(image.size(), QSize(320, 240));
  // Somewhere across the middle row the caption's white strokes show on the dark background.
  int bright = 0;
  // Scans row 120, the middle of 240 rows, for pixels brighter than gray 200.
  for (int x = 0; x < 320; ++x)
    if (qGray(image.pixel(x, 120)) > 200) ++bright;
  EXPECT_GT(bright, 3);
}

}  // namespace
