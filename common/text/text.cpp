// GBK conversion (glibc iconv), title initials, word count and path helpers.
#include "common/text/text.h"

#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace ktv::text {

namespace {

// One cached conversion descriptor per direction and thread; reset before each use.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  iconv_t get() {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return cd_;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    return cd_;
  }

 private:
  iconv_t cd_;
};

// Bytes of the (possibly broken) UTF-8 character at p: the lead byte and the continuation bytes
// that follow it, at most as many as the lead byte announces. A stray byte is one.
std::size_t utf8SequenceLength(const char* p, std::size_t left) {
  const auto b = static_cast<unsigned char>(p[0]);
  std::size_t want = 1;
  if ((b & 0xE0) == 0xC0) want = 2;
  else if ((b & 0xF0) == 0xE0) want = 3;
  else if ((b & 0xF8) == 0xF0) want = 4;
  std::size_t n = 1;
  while (n < want && n < left && (static_cast<unsigned char>(p[n]) & 0xC0) == 0x80) ++n;
  return n;
}

std::size_t oneByte(const char*, std::size_t) { return 1; }

// Runs iconv over the whole input. On a byte sequence the target cannot hold (or that is
// invalid), writes `replacement` and skips `skip(position, bytes left)` input bytes.
template <typename Skip>
std::string convert(iconv_t cd, const std::string& in, const char* replacement, Skip skip) {
  std::string out;
  if (in.empty()) return out;
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No converter available: keep plain ASCII, replace the rest.
    for (std::size_t i = 0; i < in.size();) {
      if (static_cast<unsigned char>(in[i]) < 0x80) {
        out.push_back(in[i]);
        ++i;
      } else {
        out += replacement;
        i += skip(in.data() + i, in.size() - i);
      }
    }
    return out;
  }
  out.resize(in.size() * 2 + 16);
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  std::size_t used = 0;
  while (srcLeft > 0) {
    char* dst = out.data() + used;
    std::size_t dstLeft = out.size() - used;
    std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    used = out.size() - dstLeft;
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ or EINVAL (truncated sequence at the end): replace and go on.
    std::size_t n = std::strlen(replacement);
    if (out.size() - used < n + 16) out.resize(out.size() * 2 + n);
    std::memcpy(out.data() + used, replacement, n);
    used += n;
    std::size_t s = skip(src, srcLeft);
    if (s > srcLeft) s = srcLeft;
    src += s;
    srcLeft -= s;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(used);
  return out;
}

// Plain ASCII is the same in GBK and UTF-8: no conversion needed.
bool isAscii(const std::string& s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

Converter& toGbkConverter() {
  thread_local Converter c("GBK", "UTF-8");
  return c;
}
Converter& fromGbkConverter() {
  thread_local Converter c("UTF-8", "GBK");
  return c;
}

}  // namespace

std::string toGbk(const std::string& utf8) {
  if (isAscii(utf8)) return utf8;
  return convert(toGbkConverter().get(), utf8, "?", utf8SequenceLength);
}

std::string fromGbk(const std::string& gbk) {
  if (isAscii(gbk)) return gbk;
  return convert(fromGbkConverter().get(), gbk, "\xEF\xBF\xBD", oneByte);
}

int gbkLength(const std::string& utf8) { return static_cast<int>(toGbk(utf8).size()); }

char gbk_initial(unsigned char first, unsigned char second) {
  // Upper bounds of the letter ranges of the GB2312 level-1 block (ordered by pinyin).
  struct Range {
    unsigned to;
    char letter;
  };
  static constexpr Range kRanges[] = {
      {0xB0C4, 'A'}, {0xB2C0, 'B'}, {0xB4ED, 'C'}, {0xB6E9, 'D'}, {0xB7A1, 'E'}, {0xB8C0, 'F'},
      {0xB9FD, 'G'}, {0xBBF6, 'H'}, {0xBFA5, 'J'}, {0xC0AB, 'K'}, {0xC2E7, 'L'}, {0xC4C2, 'M'},
      {0xC5B5, 'N'}, {0xC5BD, 'O'}, {0xC6D9, 'P'}, {0xC8BA, 'Q'}, {0xC8F5, 'R'}, {0xCBF9, 'S'},
      {0xCDD9, 'T'}, {0xCEF3, 'W'}, {0xD1B8, 'X'}, {0xD4D0, 'Y'}, {0xD7F9, 'Z'},
  };
  const unsigned v = static_cast<unsigned>(first) * 256u + second;
  if (v < 0xB0A1 || v > 0xD7F9) return 0;
  for (const Range& r : kRanges)
    if (v <= r.to) return r.letter;
  return 0;
}

int half_to_even(int twice) {
  int half = twice / 2;
  if (twice % 2 == 0) return half;
  // twice is odd: x.5 goes to the even neighbour.
  if (twice > 0) return (half % 2 == 0) ? half : half + 1;
  return (half % 2 == 0) ? half : half - 1;
}

std::string get_initials(const std::string& gbkTitle) {
  const std::size_t len = gbkTitle.size();
  const int n = half_to_even(static_cast<int>(len));
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const std::size_t i = 2 * static_cast<std::size_t>(k);
    auto a = static_cast<unsigned char>(gbkTitle[i]);
    auto b = i + 1 < len ? static_cast<unsigned char>(gbkTitle[i + 1]) : 0;
    out.push_back(gbk_initial(a, b));
  }
  return out;
}

std::string first_line_of(const std::string& utf8Title) {
  std::string s = get_initials(toGbk(utf8Title));
  for (char& c : s)
    if (c == 0) c = kNoInitial;
  return s;
}

int num_word(const std::string& utf8Title) { return half_to_even(gbkLength(utf8Title)); }

int count_files(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder.empty() ? std::string(".") : folder, ec);
  if (ec) return 0;
  int count = 0;
  for (const auto& entry : it) {
    std::error_code sec;
    // Sub-folders are not counted; every other entry (files of any kind, links) is.
    if (!entry.is_directory(sec) || entry.is_symlink(sec)) ++count;
  }
  return count;
}

std::string file_title(const std::string& path) {
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

int count_backslashes(const std::string& path) {
  int n = 0;
  for (char c : path)
    if (c == '/') ++n;
  return n;
}

std::string path_folder(const std::string& path, int level) {
  const int c = count_backslashes(path);
  if (c <= level) return {};
  std::string rest = path;
  for (int i = 0; i < c - level; ++i) rest.erase(0, rest.find('/') + 1);
  const auto cut = rest.find('/');
  if (cut != std::string::npos) rest.erase(cut);
  return rest;
}

std::string withSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  return folder;
}

namespace {

// Undoes the octal escapes (\040 for a blank, ...) of /proc/self/mounts.
std::string unescapeMountField(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '7' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool isPrefixFolder(const std::string& folder, const std::string& path) {
  if (folder == "/") return true;
  if (path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace

std::string drive_root(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec);
  if (ec) return "/";
  // Resolve what exists (links included); a missing tail stays as written.
  fs::path canon = fs::weakly_canonical(p, ec);
  if (ec) canon = p.lexically_normal();
  std::string target = canon.string();
  while (target.size() > 1 && target.back() == '/') target.pop_back();

  // The longest mount point that holds the path.
  std::string best;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    const auto a = line.find(' ');
    if (a == std::string::npos) continue;
    const auto b = line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    std::string mp = unescapeMountField(line.substr(a + 1, b - a - 1));
    if (mp.empty() || mp[0] != '/') continue;
    if (isPrefixFolder(mp, target) && mp.size() > best.size()) best = mp;
  }
  if (!best.empty()) return withSlash(best);

  // No mount table: walk up while the folder above lies on the same device.
  fs::path cur = canon;
  struct stat st {};
  while (::stat(cur.c_str(), &st) != 0) {
    if (cur == cur.root_path() || !cur.has_parent_path()) return "/";
    cur = cur.parent_path();
  }
  const dev_t dev = st.st_dev;
  while (cur != cur.root_path()) {
    fs::path up = cur.parent_path();
    struct stat ust {};
    if (::stat(up.c_str(), &ust) != 0 || ust.st_dev != dev) break;
    cur = up;
  }
  return withSlash(cur.string());
}

SongPathParts song_path_parts(const std::string& fullPath) {
  return song_path_parts(fullPath, drive_root(fullPath));
}

SongPathParts song_path_parts(const std::string& fullPath, const std::string& root) {
  SongPathParts parts;
  parts.d_path = fullPath.compare(0, root.size(), root) == 0 ? fullPath.substr(root.size())
                                                               : fullPath;
  // Seen from the mount point, as a drive root "X:\" would be: level 1 is the folder holding
  // the file, level 2 the one above it, and neither reaches past the mount point.
  const std::string fromRoot = "/" + parts.d_path;
  parts.singer = path_folder(fromRoot, 1);
  parts.category = path_folder(fromRoot, 2);
  return parts;
}

namespace {

// GBK bytes with single-byte ASCII letters folded to lower case. The trail byte of a two-byte
// character may fall in the ASCII letter range and is left alone.
std::string foldedGbk(const std::string& gbk) {
  std::string out(gbk);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b >= 0x81 && i + 1 < out.size()) {
      ++i;  // a two-byte character
    } else if (b >= 'A' && b <= 'Z') {
      out[i] = static_cast<char>(b - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace

std::string text_order_key(const std::string& utf8) {
  // The folded bytes, a 0 byte, then the exact bytes: a plain byte comparison orders by the
  // folded text first (a text before its longer continuations, as 0 is below every byte of
  // GBK text) and breaks ties between letter-case variants by their exact bytes.
  const std::string gbk = toGbk(utf8);
  std::string key = foldedGbk(gbk);
  key.reserve(key.size() * 2 + 1);
  key.push_back('\0');
  key += gbk;
  return key;
}

bool text_less(const std::string& a, const std::string& b) {
  return text_order_key(a) < text_order_key(b);
}

bool is_line_breaker(char c) { return c == '\r' || c == '\n' || c == '\t' || c == '\0'; }

bool has_line_breakers(const std::string& s) {
  for (char c : s)
    if (is_line_breaker(c)) return true;
  return false;
}

std::string line_breakers_as_spaces(std::string s) {
  for (char& c : s)
    if (is_line_breaker(c)) c = ' ';
  return s;
}

std::string without_line_breakers(std::string s) {
  std::erase_if(s, is_line_breaker);
  return s;
}

}  // namespace ktv::text
