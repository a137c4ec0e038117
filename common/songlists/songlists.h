// The song list files in output/: menu files, list files and group files.
//
// On disk: GBK bytes, CR LF after every line (the last one too), no byte-order mark. In memory:
// UTF-8 lines, read back exactly as written (empty lines included, nothing trimmed).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ktv::songlists {

// List file names (inside output/).
inline constexpr const char* kWordCountList = "字数.txt";
inline constexpr const char* kSingerList = "歌星名单.txt";
inline constexpr const char* kLanguageList = "语种.txt";
inline constexpr const char* kCategoryList = "类别.txt";

// Writes lines (UTF-8) as GBK with CR LF after each; the file is created anew. Throws
// std::runtime_error naming the file when it cannot be written. The lines go to a temporary file
// in the same folder that is then renamed into place: a reader sees the old file or the new one,
// never a part, and a failed write leaves the old file whole.
void writeLines(const std::string& path, const std::vector<std::string>& lines);
// The same for bytes already in their on-disk form.
void replaceFile(const std::string& path, const std::string& bytes);
// Reads a file line by line (GBK -> UTF-8); nullopt when the file does not exist or cannot be
// opened. A final line without CR LF is still a line; a file ending in CR LF has no extra empty
// line after it.
std::optional<std::vector<std::string>> readLines(const std::string& path);

// Joins song-line fields with exactly five spaces.
std::string joinFields(const std::vector<std::string>& fields);

// The group file for a value: outputFolder + value + ".txt" when the value is a single plain file
// name (no '/', no NUL, not "." or ".." once ".txt" is added, ...); nullopt otherwise: such a
// value gets no file and is never written or read elsewhere.
std::optional<std::string> groupFilePath(const std::string& outputFolder, const std::string& value);

}  // namespace ktv::songlists
