// Song list files: GBK bytes, CR LF after every line.
#include "common/songlists/songlists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/text/text.h"

namespace ktv::songlists {

bool isMenuOrListFile(const std::string& fileName) {
  static const char* const kNames[] = {"代号点歌单.txt", "字数点歌单.txt", "歌星点歌单.txt",
                                       "语种点歌单.txt", "类别点歌单.txt", kWordCountList,
                                       kSingerList,      kLanguageList,    kCategoryList};
  for (const char* n : kNames)
    if (fileName == n) return true;
  return false;
}

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += ktv::text::line_breakers_as_spaces(line);
    text += "\r\n";
  }
  replaceFile(path, ktv::text::toGbk(text));  // CR LF are the same bytes in both encodings
}

void replaceFile(const std::string& path, const std::string& bytes) {
  FileBatch batch;
  batch.add(path, bytes);
  batch.commit();
}

namespace {

[[noreturn]] void cannotWrite(const std::string& path, int err) {
  throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
}

// Writes bytes to a new temporary file in path's folder; its name.
std::string writeTemporary(const std::string& path, const std::string& bytes) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string temp = folder + ".ktv-write-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) cannotWrite(path, errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    cannotWrite(path, err);
  };
  if (::fchmod(fd, 0644) != 0) fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    cannotWrite(path, err);
  }
  return temp;
}

}  // namespace

FileBatch::~FileBatch() {
  for (const Entry& e : entries_)
    if (!e.temp.empty()) ::unlink(e.temp.c_str());
}

void FileBatch::add(const std::string& path, const std::string& bytes, int phase) {
  // A folder (or anything but a file) in the file's place cannot be replaced: found now, before
  // anything is.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) cannotWrite(path, EISDIR);
  std::string temp = writeTemporary(path, bytes);
  if (auto it = index_.find(path); it != index_.end()) {
    Entry& e = entries_[it->second];
    ::unlink(e.temp.c_str());
    e.temp = std::move(temp);
    return;
  }
  index_.emplace(path, entries_.size());
  entries_.push_back({path, std::move(temp), phase});
}

void FileBatch::commit() {
  std::vector<Entry*> order;
  order.reserve(entries_.size());
  for (Entry& e : entries_) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(),
                   [](const Entry* a, const Entry* b) { return a->phase < b->phase; });
  for (Entry* e : order) {
    if (::rename(e->temp.c_str(), e->path.c_str()) != 0) cannotWrite(e->path, errno);
    e->temp.clear();
  }
  entries_.clear();
  index_.clear();
}

std::optional<std::vector<std::string>> readLines(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {  // folders, devices, pipes
    std::fclose(f);
    return std::nullopt;
  }
  std::string bytes;
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  // A line ends at LF, with the CR before it when there is one: files saved by a Linux editor
  // read like the CR LF files the programs write. (No GBK byte pair contains 0x0A.)
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string::npos) {
      lines.push_back(ktv::text::fromGbk(bytes.substr(pos)));
      break;
    }
    const std::size_t end = (lf > pos && bytes[lf - 1] == '\r') ? lf - 1 : lf;
    lines.push_back(ktv::text::fromGbk(bytes.substr(pos, end - pos)));
    pos = lf + 1;
  }
  return lines;
}

std::string joinFields(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += "     ";
    out += fields[i];
  }
  return out;
}

std::optional<std::string> groupFilePath(const std::string& outputFolder, const std::string& value) {
  const std::string name = value + ".txt";
  if (value.find('/') != std::string::npos || value.find('\0') != std::string::npos)
    return std::nullopt;
  if (name == "." || name == "..") return std::nullopt;
  if (isMenuOrListFile(name)) return std::nullopt;  // the menus and list files keep their names
  // File names on disk are the UTF-8 bytes of the value; they must fit the file system's limit.
  long maxName = ::pathconf(outputFolder.empty() ? "." : outputFolder.c_str(), _PC_NAME_MAX);
  if (maxName <= 0) maxName = NAME_MAX;
  if (static_cast<long>(name.size()) > maxName)
    return std::nullopt;
  std::string folder = outputFolder;
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder + name;
}

}  // namespace ktv::songlists
