// Reading and writing whole files in tests.
#pragma once

#include <string>

namespace ktv::test {

// Every byte of the file; "" when it cannot be read.
std::string readFile(const std::string& path);

// Writes the skeleton of an MPEG-1 program stream (creating its folders): pack headers, a video
// packet and one packet of each of `audioStreams` MPEG audio streams (0xC0, 0xC1, ...), twice,
// with empty payloads. Enough for a quick count of its audio streams; nothing to play.
void writeProgramStream(const std::string& path, int audioStreams);

}  // namespace ktv::test
