// The song list files in output/: menu files, list files and group files.
//
// On disk: GBK bytes, CR LF after every line (the last one too), no byte-order mark; bare LF line
// ends (files edited by hand) are read too. In memory: UTF-8 lines, read back exactly as written
// (empty lines included, nothing trimmed).
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ktv::songlists {

// List file names (inside output/).
inline constexpr const char* kWordCountList = "字数.txt";
inline constexpr const char* kSingerList = "歌星名单.txt";
inline constexpr const char* kLanguageList = "语种.txt";
inline constexpr const char* kCategoryList = "类别.txt";

// The five menu files and the four list files: names no group file may take.
bool isMenuOrListFile(const std::string& fileName);

// Writes lines (UTF-8) as GBK with CR LF after each; the file is created anew. Throws
// std::runtime_error naming the file when it cannot be written. The lines go to a temporary file
// in the same folder that is then renamed into place: a reader sees the old file or the new one,
// never a part, and a failed write leaves the old file whole. CR, LF, TAB and NUL inside a line
// are written as one space each, so every line stays one line.
void writeLines(const std::string& path, const std::vector<std::string>& lines);
// The same for bytes already in their on-disk form.
void replaceFile(const std::string& path, const std::string& bytes);
// Reads a file line by line (GBK -> UTF-8); nullopt when the file does not exist or cannot be
// opened. Lines end in CR LF or in a bare LF (a file edited by hand), mixed freely; a CR elsewhere
// is part of its line. A final line without a line end is still a line; a file ending in a line
// end has no extra empty line after it.
std::optional<std::vector<std::string>> readLines(const std::string& path);

// Joins song-line fields with exactly five spaces.
std::string joinFields(const std::vector<std::string>& fields);

// Files replaced together, all or nothing: add() writes each file's bytes to a temporary file
// beside it at once (so a full disk or an unwritable folder is found before any file is
// replaced), and commit() renames them all into place, in the order of their phase (then of
// adding). Adding a path again replaces its earlier content. Whatever is not committed is
// removed when the batch goes. Throws std::runtime_error naming the file.
class FileBatch {
 public:
  FileBatch() = default;
  FileBatch(const FileBatch&) = delete;
  FileBatch& operator=(const FileBatch&) = delete;
  ~FileBatch();
  void add(const std::string& path, const std::string& bytes, int phase = 0);
  void commit();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string path, temp;
    int phase;
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The group file for a value: outputFolder + value + ".txt" when the value is a single plain file
// name (no '/', no NUL, not "." or ".." once ".txt" is added, ...) that is not the name of a menu
// or list file; nullopt otherwise: such a value gets no file and is never written or read
// elsewhere.
std::optional<std::string> groupFilePath(const std::string& outputFolder, const std::string& value);

}  // namespace ktv::songlists
