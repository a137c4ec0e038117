// Song list files: GBK bytes, CR LF after every line.
#include "common/songlists/songlists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/text/text.h"

namespace ktv::songlists {

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += "\r\n";
  }
  replaceFile(path, ktv::text::toGbk(text));  // CR LF are the same bytes in both encodings
}

void replaceFile(const std::string& path, const std::string& bytes) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string temp = folder + ".ktv-write-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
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
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
  }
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
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t crlf = bytes.find("\r\n", pos);
    if (crlf == std::string::npos) {
      lines.push_back(ktv::text::fromGbk(bytes.substr(pos)));
      break;
    }
    lines.push_back(ktv::text::fromGbk(bytes.substr(pos, crlf - pos)));
    pos = crlf + 2;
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
