/*
 * Lists the rooms of the server a room folder uses. venue_rooms reads the folder's server.conf,
 * opens the server through openManager, reads each room's waiting-song count and prints a table.
 * alignedTable sizes the columns with displayWidth, so East Asian wide text lines up in a
 * terminal. A room whose queue cannot be read shows "?" and makes the exit status 1 after the
 * whole table is printed.
 */
#include "tools/venue/rooms.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>

#include "common/store/rooms.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"

namespace ktv::venue {

namespace {

// The next code point of UTF-8 text from i (moved past it); a broken byte counts as itself.
std::uint32_t nextCodePoint(const std::string& s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  // The lead byte gives the number of continuation bytes. Bytes below 0xC0, stray continuation
  // bytes included, count as themselves.
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  // A sequence that would run past the end of the text is also taken as its single lead byte.
  if (extra > 0 && i + static_cast<std::size_t>(extra) >= s.size()) extra = 0;
  // 0x3F >> extra keeps the lead byte's payload bits. Example: "é" is C3 A9, so extra is 1 and cp
  // starts at 0x03. The loop makes (0x03 << 6) | 0x29 = 0xE9, and i moves on by 2.
  std::uint32_t cp = extra == 0 ? b : (b & (0x3F >> extra));
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (byte(i + static_cast<std::size_t>(k)) & 0x3F);
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// Code points in these ranges take two terminal columns; every other one takes one.
bool wide(std::uint32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
         (cp >= 0x20000 && cp <= 0x3FFFD);
}

}  // namespace

int displayWidth(const std::string& text) {
  int width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t cp = nextCodePoint(text, i);
    // These take no column, so a letter plus a combining mark counts 1.
    if (cp < 0x20 || (cp >= 0x300 && cp <= 0x36F)) continue;  // controls, combining marks
    width += wide(cp) ? 2 : 1;
  }
  return width;
}

std::string alignedTable(const std::vector<std::vector<std::string>>& rows,
                         const std::vector<bool>& rightAligned) {
  std::vector<int> widths;
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) {
      // Rows may differ in length; widths grows to the longest row.
      if (widths.size() <= c) widths.resize(c + 1, 0);
      widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      // Example: with header {"包房号","名称","等候歌曲"} (widths 6, 4, 8) and alignment {true,false,true},
      // the row {"3","A","12"} becomes 5 spaces and "3", then "A" and 3 spaces, then 6 spaces and
      // "12", with two spaces between columns. A left-aligned last column gets no trailing pad.
      const std::string pad(static_cast<std::size_t>(widths[c] - displayWidth(row[c])), ' ');
      const bool right = c < rightAligned.size() && rightAligned[c];
      if (c > 0) line += "  ";
      line += right ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : "");
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace ktv::venue

int venue_rooms(const std::string& dir) {
  namespace store = ktv::store;
  std::error_code ec;
  // ec keeps this from throwing; a path that cannot be checked counts as no folder.
  if (!std::filesystem::is_directory(dir, ec)) {
    std::cerr << "venue: 找不到文件夹 " << dir << "\n";
    return 1;
  }
  try {
    const std::optional<store::VenueServer> conf = store::readServerConf(dir);
    if (!conf) {
      std::cerr << "venue: " << dir
                << " 的数据在本机文件里，不在服务器上：只有一个包房，没有包房可列"
                   "（多个包房共用一个服务器时才有，见 venue join）\n";
      return 1;
    }
    const std::shared_ptr<store::Connection> server = store::openManager(dir);
    const std::vector<store::Room> rooms = store::listRooms(*server);
    if (rooms.empty()) {
      std::cout << "服务器 " << server->path() << " 上还没有包房（用 venue join 加入）\n";
      return 0;
    }
    std::vector<std::vector<std::string>> table{{"包房号", "名称", "等候歌曲"}};
    std::string unreadable;
    for (const store::Room& r : rooms) {
      std::string waiting;
      try {
        // A failing count does not stop the listing. Only the first error's text is kept for the
        // closing message.
        waiting = std::to_string(store::waitingSongs(*server, r.number));
      } catch (const store::Error& e) {
        waiting = "?";
        if (unreadable.empty()) unreadable = e.what();
      }
      table.push_back({std::to_string(r.number), r.name, waiting});
    }
    std::cout << "服务器 " << server->path() << " 上的包房：\n"
              << ktv::venue::alignedTable(table, {true, false, true});
    if (!unreadable.empty()) {
      std::cerr << "venue: 有的包房的点歌队列读不到（标为 ?）：" << unreadable << "\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "venue: " << e.what() << "\n";
    return 1;
  }
}
