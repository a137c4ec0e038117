// Small tools benchmark: prints each figure with its goal beside it.
//
//   bench_tools [songs] [queue rows]     (default 200000 and 10000)
//
// Builds a venue under the system's temporary folder (the library with one raw bulk insert, the
// queue likewise), measures "开始转换" of the initials tool on the whole library (the handler as
// the button runs it) and the queue viewer opening the queue (window made, shown and painted),
// and removes the venue again.
#include <sqlite3.h>
#include <stdlib.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "common/store/store.h"
#include "common/text/text.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"
#include "tools/initials/form1.h"
#include "tools/song_queue/form1.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void line(const char* what, double value, const char* unit, const char* goal, double limit) {
  std::printf("  %-52s %12.3f %-8s goal %-12s %s\n", what, value, unit, goal,
              ktv::bench::verdict(value, limit));
}

// Titles of 2 to 8 GB2312 characters, some with ASCII mixed in.
std::string title(std::mt19937& rng, int i) {
  std::string gbk;
  if (i % 10 == 0) gbk += "Love ";
  const int chars = 2 + static_cast<int>(rng() % 7);
  for (int c = 0; c < chars; ++c) {
    gbk.push_back(static_cast<char>(0xB0 + rng() % 0x28));
    gbk.push_back(static_cast<char>(0xA1 + rng() % 0x5E));
  }
  return ktv::text::fromGbk(gbk);
}

// queue rows appended to song_queue in one raw transaction.
void fillQueue(const std::string& manager, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(manager.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + manager);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO song_queue (number, song_name, song_path) VALUES (?, ?, ?)", -1,
                     &st, nullptr);
  for (int i = 0; i < rows; ++i) {
    const std::string number = std::to_string(100000 + i);
    const std::string name = "歌曲" + number;
    const std::string path = "/media/songs/" + number + ".mpg";
    sqlite3_bind_text(st, 1, number.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot fill the queue");
}

}  // namespace

int main(int argc, char** argv) {
  const int songs = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 200000;
  const int queueRows = argc > 2 ? std::max(10, std::atoi(argv[2])) : 10000;
  ktv::bench::offscreen_environment();
  QApplication app(argc, argv);
  try {
    const ktv::test::TempDir dir;
    ktv::test::VenueBuilder venue(dir.path() + "venue/");
    venue.close();

    std::mt19937 rng(12345);
    ktv::bench::fill_library(venue.songLibPath(), songs, {.shape = [&](int i, ktv::bench::LibrarySong& s) {
      ktv::bench::numbered_song(i, s);
      s.s_name = title(rng, i);
      s.first_line = "";
      s.ok_bak = "大众歌曲";
      s.s_lang = "国语";
      s.num_word = 4;
    }});
    fillQueue(venue.managerPath(), queueRows);
    std::printf("small tools benchmark on %d songs and %d queue rows (%s)\n", songs, queueRows,
                venue.folder().c_str());

    // "开始转换": the handler as the button runs it, after the question, on the open library.
    {
      ktv::test::ScriptedDialogs dialogs;
      ktv::initials::TForm1 form(venue.folder(), dialogs);
      form.show();
      auto t0 = Clock::now();
      form.FormActivate();
      QApplication::processEvents();
      const double openMs = msSince(t0);
      std::printf("  %-52s %12.3f %-8s\n", "initials: default library opened and shown", openMs, "ms");
      std::vector<double> runs;
      for (int r = 0; r < 3; ++r) {
        dialogs.yesNoAnswers = {true};
        t0 = Clock::now();
        form.Button1Click();
        QApplication::processEvents();
        runs.push_back(msSince(t0));
      }
      if (dialogs.shown.size() != 3) std::printf("  (unexpected dialogs: %zu)\n", dialogs.shown.size());
      const double runMs = ktv::bench::median(runs);
      line("initials: \"开始转换\" on the whole library (median of 3)", runMs, "ms", "<= 2000 ms", 2000);
    }

    // The queue viewer opening the queue: the window made (the table read), shown and painted.
    {
      std::vector<double> opens;
      for (int r = 0; r < 10; ++r) {
        ktv::test::ScriptedDialogs dialogs;
        const auto t0 = Clock::now();
        ktv::song_queue::TForm1 form(venue.folder(), dialogs);
        form.show();
        QApplication::processEvents();
        form.repaint();
        opens.push_back(msSince(t0));
        if (form.ADOTable1->recordCount() != queueRows) std::printf("  (unexpected row count)\n");
      }
      const double openMs = ktv::bench::median(opens);
      line("song_queue: open the queue (median of 10)", openMs, "ms", "<= 200 ms", 200);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_tools: %s\n", e.what());
    return 1;
  }
  return 0;
}
