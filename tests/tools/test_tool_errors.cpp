// The small tools as real processes on a broken venue: every error they show in a box is printed
// on standard error too, so a run whose screen nobody watches still tells what stopped it.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/printed.h"
#include "tests/tools/tools_fixture.h"

namespace ktv::toolstest {
namespace {

namespace fs = std::filesystem;

TEST(ToolErrors, EveryErrorShownIsPrintedOnStandardErrorToo) {
  test::TempDir tmp;
  struct Case {
    const char* what;
    QString program;
    std::function<std::string()> venue;  // makes the folder to run in
    QString want;                        // in what the program prints
  };
  auto emptyFolder = [&](const char* name) {
    return [&tmp, name] {
      fs::create_directories(tmp.file(name));
      return tmp.file(name);
    };
  };
  std::vector<Case> cases = {
      {"the queue viewer without a venue database", QStringLiteral(KTV_SONG_QUEUE_BIN),
       emptyFolder("q"), QStringLiteral("song_queue: ")},
      {"the initials tool on a file that is no library", QStringLiteral(KTV_INITIALS_BIN),
       [&tmp] {
         fs::create_directories(tmp.file("i/sysdata"));
         std::ofstream(tmp.file("i/sysdata/song_hm.db")) << "not a library";
         return tmp.file("i");
       },
       QStringLiteral("initials: 不是歌库文件")},
  };
#ifdef KTV_NETCONFIG_BIN
  cases.push_back({"the settings program without a venue database", QStringLiteral(KTV_NETCONFIG_BIN),
                   emptyFolder("n"), QStringLiteral("netconfig: ")});
  cases.push_back({"the settings program on settings it cannot read",
                   QStringLiteral(KTV_NETCONFIG_BIN),
                   [&tmp] {
                     test::VenueBuilder v(tmp.file("w"));
                     v.close();
                     execSql(v.managerPath(), "CREATE TABLE web_requests (x)");
                     return v.folder();
                   },
                   QStringLiteral("netconfig: web_requests")});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = c.venue();
    const QString err = test::standardErrorOf(c.program, {}, folder, c.want).err;
    EXPECT_TRUE(err.contains(c.want)) << err.toStdString();
    // The same line names what failed: never an empty message.
    const qsizetype at = err.indexOf(c.want);
    if (at >= 0) {
      EXPECT_GT(err.indexOf(QLatin1Char('\n'), at), at + c.want.size());
    }
  }
}

}  // namespace
}  // namespace ktv::toolstest
