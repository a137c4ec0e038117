// `venue rooms DIR` as a real process on the test run's own server: every room with its name and
// the songs waiting in its queue, in aligned columns; a folder that uses no server is refused.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/store/server_schema.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "tests/support/pg_test_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"
#include "tools/venue/rooms.h"

namespace {

namespace fs = std::filesystem;
using ktv::test::PgTestDb;
using ktv::test::TempDir;

// The exit status and the two outputs kept apart, so a refusal can be required to print nothing on
// standard output.
struct Outcome {
  int status;  // -1 when the program did not end normally
  std::string out, err;
};

// Wraps a string in single quotes for the shell; each quote inside becomes '\'' (close, escaped
// quote, reopen), so any folder name reaches the program as one word.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// venue rooms DIR; standard error goes to a file beside.
Outcome rooms(const std::string& dir, const std::string& errFile) {
  // Standard error goes to a file because popen reads only standard output.
  const std::string cmd =
      std::string(KTV_VENUE_BIN) + " rooms " + quoted(dir) + " 2>" + quoted(errFile);
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = p ? ::pclose(p) : -1;
  std::string err;
  // If the error file cannot be opened, err stays empty.
  if (FILE* f = std::fopen(errFile.c_str(), "r")) {
    while (std::fgets(buf, sizeof buf, f)) err += buf;
    std::fclose(f);
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Splits on whitespace, so a room name that holds a space gives two words in the expected rows.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(VenueRooms, ListsEveryRoomWithItsNameAndWaitingSongsAligned) {
  PgTestDb db;
  // Rooms 1 and 2 are made with the venue; 12 and 3 are added below, 3 with an empty name.
  db.makeVenue({1, 2});
  {
    auto c = ktv::store::Connection::openServer(db.address());
    ktv::store::createRoomSchema(*c, 12, "十二号贵宾房");
    ktv::store::createRoomSchema(*c, 3, "");
  }
  TempDir tmp;
  {
    // Each builder queues songs in its own room's tables on the server: three for room 2, one for
    // room 12, none for rooms 1 and 3.
    ktv::test::VenueBuilder room2(tmp.file("room2/"), db.address(2));
    for (const char* code : {"1", "2", "3"}) room2.addQueue(code, "歌", "/songs/x.mpg");
    ktv::test::VenueBuilder room12(tmp.file("room12/"), db.address(12));
    room12.addQueue("4", "歌", "/songs/y.mpg");
  }
  const std::string dir = tmp.file("desk");
  fs::create_directories(dir + "/sysdata");
  // The folder only points at the test server; rooms reads every room from there, not just the
  // folder's own.
  ktv::store::writeServerConf(dir, {db.conninfo(), 1, "包房 1"});

  const Outcome r = rooms(dir, tmp.file("err.txt"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> all = lines(r.out);
  ASSERT_EQ(all.size(), 6u) << r.out;  // a title, the header, four rooms
  EXPECT_NE(all[0].find(ktv::store::serverDisplayName(db.conninfo())), std::string::npos) << r.out;
  EXPECT_EQ(words(all[1]), (std::vector<std::string>{"包房号", "名称", "等候歌曲"}));
  // Rows follow room number, 1, 2, 3, 12, so 12 is last rather than after 1 as in text order; room
  // 3 has no name, so only its number and its count remain.
  const std::vector<std::vector<std::string>> want = {
      {"1", "包房", "1", "0"}, {"2", "包房", "2", "3"}, {"3", "0"}, {"12", "十二号贵宾房", "1"}};
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(words(all[i + 2]), want[i]) << all[i + 2];
  // Aligned: every line of the table as wide on a terminal, the names starting in one column.
  const int width = ktv::venue::displayWidth(all[1]);
  const std::size_t nameAt = all[2].find("包房");
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(ktv::venue::displayWidth(all[i]), width) << all[i];
    if (i == 1 || words(all[i]).size() < 3) continue;  // the header; a room without a name
    // The part before the name is the room number and its padding; its width must equal that of
    // the first room row up to its name.
    EXPECT_EQ(ktv::venue::displayWidth(all[i].substr(0, all[i].find_first_not_of(" 0123456789"))),
              ktv::venue::displayWidth(all[2].substr(0, nameAt)))
        << all[i];
  }
}

TEST(VenueRooms, AFolderWithoutAServerOrWithAServerDownIsRefused) {
  TempDir tmp;
  ktv::test::VenueBuilder files(tmp.file("files/"));
  fs::create_directories(tmp.file("down/sysdata"));
  fs::create_directories(tmp.file("nobody"));
  // The address points at a socket folder with no server in it, so connecting fails.
  ktv::store::writeServerConf(tmp.file("down"),
                              {"host=" + tmp.file("nobody") + " port=5999 dbname=ktv", 1, ""});
  struct Case {
    const char* what;
    std::string dir;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"a venue on files", tmp.file("files"), "本机文件"},
      {"no folder at all", tmp.file("nowhere"), "找不到文件夹"},
      {"a server that is down", tmp.file("down"), "无法连接服务器"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = rooms(c.dir, tmp.file("err.txt"));
    EXPECT_EQ(r.status, 1);
    // A refusal prints nothing on standard output; the reason goes to standard error only.
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

TEST(VenueRooms, DisplayWidthCountsWideLettersTwice) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 0}, {"room 7", 6}, {"七号房", 6}, {"7 七号房", 8}, {"ＡＢ", 4}, {"é", 1}};
  for (const auto& [text, width] : cases) EXPECT_EQ(ktv::venue::displayWidth(text), width) << text;
}

}  // namespace
