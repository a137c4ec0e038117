// Librarian operations benchmark: prints each figure with its goal beside it.
//
//   bench_libops [songs [parts]]   (songs: default 200000; the import tree is 20 categories x
//                                   500 singers x songs/10000 titles; parts: any of "import",
//                                   "menus", "copies", default all)
//
// Works under the system's temporary folder and deletes everything again.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "common/songlists/menus.h"
#include "common/store/statement.h"
#include "common/store/store.h"
#include "common/text/text.h"
#include "common/libops/library_copy.h"
#include "librarian/import/folder_import.h"
#include "tests/support/pg_test_db.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds since t0 as a double, read from a steady clock so that a change of the system
// time during a run cannot bend a figure.
double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The process's CPU time (user and system), beside the wall-clock figures: on a busy machine it
// shows what the operation itself costs.
double cpuSeconds() {
  // Zero-initialised, so if clock_gettime fails the reading is 0 rather than whatever the stack
  // held.
  timespec ts {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // Nanoseconds are scaled to seconds and added to the whole seconds: {2, 500000000} gives 2.5.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Prints in the same columns as line() but without goal or verdict; the caller passes the
// difference of two cpuSeconds() readings taken around the measured step.
void cpuLine(double cpu) { std::printf("  %-56s %12.3f %-8s\n", "  (CPU time of the process)", cpu, "s"); }

// The met flag only chooses the printed word; each caller folds the same condition into allMet
// itself.
void line(const char* what, double value, const char* unit, const char* goal, bool met) {
  std::printf("  %-56s %12.3f %-8s goal %-14s %s\n", what, value, unit, goal, met ? "ok" : "MISSED");
}

// A progress sink whose callbacks do nothing, so the import's timing carries no reporting work.
struct NoProgress : ktv::librarian::ImportProgress {
  void folder(const std::string&, int) override {}
  void position(int) override {}
};

// categories x singers x titles media files (and one cover picture per singer).
int makeTree(const std::string& root, int categories, int singers, int titles) {
  // The five names are cycled by c % 5, and c itself is appended, so 20 categories still get 20
  // distinct folders (c = 7 takes the third name followed by "7").
  static const char* kCategories[] = {"流行", "经典", "摇滚", "民歌", "儿歌"};
  int files = 0;
  for (int c = 0; c < categories; ++c) {
    // mkdir failures are not checked here; a missing folder shows up as the open below failing and
    // throwing.
    const std::string cat = root + kCategories[c % 5] + std::to_string(c) + "/";
    ::mkdir(cat.c_str(), 0755);
    for (int s = 0; s < singers; ++s) {
      const std::string singer = cat + "歌星" + std::to_string(s) + "/";
      ::mkdir(singer.c_str(), 0755);
      for (int t = 0; t < titles; ++t) {
        // Odd titles end in .mpg and even ones in .MP3, so both endings and both letter cases
        // reach the media test; every file is left empty.
        const std::string f = singer + "月亮代表我的心" + std::to_string(t) + (t % 2 ? ".mpg" : ".MP3");
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Throwing ends the whole run through main's catch, which prints the message and exits
        // with 1.
        if (fd < 0) throw std::runtime_error("cannot create " + f);
        ::close(fd);
        ++files;
      }
      // The cover is not counted, so the returned total counts only the media files and can be
      // compared with the import's record count.
      const std::string cover = singer + "cover.jpg";
      ::close(::open(cover.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    }
  }
  return files;
}

// The floor under the import: a bare directory walk and a raw insert of each media file's path
// and name, in one transaction.
int bareWalk(const std::string& folder, sqlite3_stmt* insert) {
  // A folder that cannot be opened counts as 0 files instead of failing the walk.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries, which would otherwise recurse forever into the same folder
    // or its parent.
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    const std::string path = folder + e->d_name;
    if (e->d_type == DT_DIR) {
      // The trailing "/" lets the next level build its paths by plain concatenation; the counts of
      // all levels add up.
      n += bareWalk(path + "/", insert);
      continue;
    }
    // Only names that hasMediaEnding accepts are inserted, which leaves out each singer's
    // cover.jpg if that test rejects it.
    if (!ktv::librarian::hasMediaEnding(e->d_name)) continue;
    // The prepared statement must be reset after its previous step before it can run again with
    // new bindings.
    sqlite3_reset(insert);
    // Being static, the counter keeps rising across all the recursive calls, so files in different
    // folders never share a code.
    static int code = 0;  // a code of its own for every file: song_n is unique
    sqlite3_bind_int(insert, 1, ++code);
    // SQLITE_TRANSIENT makes SQLite take its own copy, since path is destroyed at the end of this
    // loop pass.
    sqlite3_bind_text(insert, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, e->d_name, -1, SQLITE_TRANSIENT);
    // A finished insert returns SQLITE_DONE; anything else, such as a constraint error, throws.
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("raw insert failed");
    ++n;
  }
  ::closedir(d);
  return n;
}

// Creates the schema, then fills songs rows with codes from 100000, each row shaped by index: i =
// 10 gets cats[3], langs[1], num_word 3 and ok_num "1", because 10 % 5 is 0.
void filledLibrary(const std::string& path, int songs) {
  ktv::store::createSongLib(path);
  static const char* langs[] = {"国语", "粤语", "英语"};
  static const char* cats[] = {"大众歌曲", "情歌", "老歌", "摇滚", "民歌", "儿歌", "经典"};
  ktv::bench::fill_library(path, songs, {.first_code = 100000, .shape = [](int i, ktv::bench::LibrarySong& s) {
    ktv::bench::numbered_song(i, s);
    s.ok_bak = cats[i % 7];
    s.s_lang = langs[i % 3];
    s.first_line = "GQ";
    // Cycles num_word through 2 .. 10.
    s.num_word = 2 + i % 9;
    s.ok_num = i % 5 ? "0" : "1";
  }});
}

}  // namespace

int main(int argc, char** argv) {
  // Counts below 10000, or an argument atoi cannot read (0), become 10000; titles rounds down, so
  // 200000 gives 20 titles per singer (20 x 500 x 20 = 200000 files) and 25000 gives 2 (20000
  // files).
  const int songs = argc > 1 ? std::max(10000, std::atoi(argv[1])) : 200000;
  const int titles = std::max(1, songs / 10000);
  // Parts are matched as substrings of this one argument, so "import,menus" runs two parts and any
  // text containing a part's name runs it.
  const std::string parts = argc > 2 ? argv[2] : "import,menus,copies";
  auto runs = [&](const char* part) { return parts.find(part) != std::string::npos; };
  bool allMet = true;
  try {
    const ktv::test::TempDir dir;
    std::printf("librarian operations benchmark on %d songs (%s)\n", songs, dir.path().c_str());
    Clock::time_point t0;

    // ---- Import of a generated tree ----
    if (runs("import")) {
    const std::string tree = dir.file("tree/");
    ::mkdir(tree.c_str(), 0755);
    t0 = Clock::now();
    // The timing covers only making the folders and files, before any library exists.
    const int files = makeTree(tree, 20, 500, titles);
    std::printf("  %-56s %12.3f %-8s\n", "tree made (media files + a picture per singer)", secondsSince(t0), "s");

    const std::string lib = dir.file("song_hm.db");
    ktv::store::createSongLib(lib);
    double importRate = 0, importCpu = 0;
    {
      // The block ends the dataset and connection once the import is measured, before the figure
      // is printed.
      auto con = ktv::store::Connection::open(lib);
      ktv::store::Dataset ds(con);
      ds.setQuery(ktv::store::queries::allSongs());
      // Opening the dataset happens before t0 so that the query's cost stays out of the import
      // rate.
      ds.open();
      NoProgress progress;
      t0 = Clock::now();
      double c0 = cpuSeconds();
      const auto r = ktv::librarian::importFolder(
          ds, ktv::librarian::StorageFolders({"/nonexistent/storage/"}), tree, progress);
      const double s = secondsSince(t0);
      importCpu = cpuSeconds() - c0;
      // A shortfall is reported, but the rate still uses the records actually imported.
      if (r.records != files) std::printf("  (imported %d of %d files)\n", r.records, files);
      // 200000 records in 8 s give 25000 files/s, which meets the 20000 goal.
      importRate = r.records / s;
    }
    line("import of the tree", importRate, "files/s", ">= 20000", importRate >= 20000);
    cpuLine(importCpu);
    allMet &= importRate >= 20000;

    // The same tree into a library on the server, when the run has one (KTV_TEST_PG).
    if (const char* server = std::getenv("KTV_TEST_PG"); server && *server) {
      // Runs only when KTV_TEST_PG is set and non-empty, on the same tree as the file import just
      // measured.
      ktv::test::PgTestDb db;
      db.makeVenue({1});
      auto con = ktv::store::Connection::openServer(db.address(1));
      ktv::store::Dataset ds(con);
      ds.setQuery(ktv::store::queries::allSongs());
      ds.open();
      NoProgress progress;
      t0 = Clock::now();
      const double c0 = cpuSeconds();
      const auto r = ktv::librarian::importFolder(
          ds, ktv::librarian::StorageFolders({"/nonexistent/storage/"}), tree, progress);
      // Time and rate are taken together here, so the CPU line below also covers printing nothing
      // but the call.
      const double rate = r.records / secondsSince(t0);
      line("server: import of the tree", rate, "files/s", ">= 20000", rate >= 20000);
      cpuLine(cpuSeconds() - c0);
      allMet &= rate >= 20000;
    }

    {
      // A separate library for the reference walk, so the raw rows do not collide with the
      // imported ones.
      const std::string rawLib = dir.file("raw.db");
      ktv::store::createSongLib(rawLib);
      auto con = ktv::store::Connection::open(rawLib);
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(con->handle(), "INSERT INTO song_lib (song_n, d_path, s_name) VALUES (?, ?, ?)",
                         -1, &insert, nullptr);
      t0 = Clock::now();
      // All inserts share one transaction, so no row pays for its own commit; t0 is taken before
      // BEGIN, so the commit is inside the time.
      sqlite3_exec(con->handle(), "BEGIN", nullptr, nullptr, nullptr);
      const int n = bareWalk(tree, insert);
      sqlite3_exec(con->handle(), "COMMIT", nullptr, nullptr, nullptr);
      const double s = secondsSince(t0);
      sqlite3_finalize(insert);
      const double rawRate = n / s;
      line("bare walk + raw insert loop (one transaction)", rawRate, "files/s", "(reference)", true);
      // The ratio equals import time over walk time per file: a raw 100000 files/s against an
      // import of 25000 files/s prints 4x.
      line("import time / bare walk time", rawRate / importRate, "x", "(reference)", true);
    }
    // The tree is removed before the later parts run; the libraries made from it stay until the
    // temporary folder goes.
    std::filesystem::remove_all(tree);
    }

    // ---- Song menus on a generated library ----
    const std::string big = dir.file("big.db");
    // Filled even when "menus" is not chosen, because the copies part backs this library up.
    filledLibrary(big, songs);
    if (runs("menus")) {
      const std::string output = dir.file("output/");
      ::mkdir(output.c_str(), 0755);
      auto con = ktv::store::Connection::open(big);
      ktv::store::Dataset ds(con);
      ds.setQuery(ktv::store::queries::allSongs());
      ds.open();
      ktv::songlists::MenuReport report;
      t0 = Clock::now();
      const double c0 = cpuSeconds();
      // Every menu in kAllMenus is written in this one call, so the single time covers all of
      // them.
      ktv::songlists::writeMenus(
          ds, output, {std::begin(ktv::songlists::kAllMenus), std::end(ktv::songlists::kAllMenus)},
          report);
      const double s = secondsSince(t0);
      line("all five song menus (menus, lists, group files)", s, "s", "<= 2 s", s <= 2);
      cpuLine(cpuSeconds() - c0);
      // Printed as a plain count in the value column, without goal.
      std::printf("  %-56s %12d\n", "  group files written", report.groupFiles);
      allMet &= s <= 2;
    }

    // ---- Backup, restore, merge ----
    if (runs("copies")) {
      const std::string copy = dir.file("copy.db");
      t0 = Clock::now();
      double c0 = cpuSeconds();
      // The backup of big becomes the file the restore and both merges read.
      ktv::libops::backupLibrary(big, copy);
      const double backup = secondsSince(t0);
      line("backup of the library", backup, "s", "<= 1 s", backup <= 1);
      cpuLine(cpuSeconds() - c0);

      const std::string target = dir.file("target.db");
      // The target already holds 1000 songs, so the restore is measured on a library that has rows
      // rather than an empty one.
      filledLibrary(target, 1000);
      t0 = Clock::now();
      c0 = cpuSeconds();
      ktv::libops::restoreLibrary(target, copy);
      const double restore = secondsSince(t0);
      line("restore of the library (into a library of 1000)", restore, "s", "<= 1 s", restore <= 1);
      cpuLine(cpuSeconds() - c0);

      const std::string into = dir.file("into.db");
      ktv::store::createSongLib(into);
      auto con = ktv::store::Connection::open(into);
      ktv::store::Dataset ds(con);
      ds.setQuery(ktv::store::queries::allSongs());
      ds.open();
      t0 = Clock::now();
      c0 = cpuSeconds();
      // 200000 rows merged in 1.6 s give 125000 rows/s, over the 100000 goal.
      const auto r = ktv::libops::mergeLibrary(ds, copy);
      const double rate = r.rows / secondsSince(t0);
      line("merge into an empty library", rate, "rows/s", ">= 100000", rate >= 100000);
      cpuLine(cpuSeconds() - c0);
      // The three file figures join allMet only here, after all of them are printed.
      allMet &= backup <= 1 && restore <= 1 && rate >= 100000;

      // The same on the server, beside the file figures, when the run has one (KTV_TEST_PG).
      if (const char* server = std::getenv("KTV_TEST_PG"); server && *server) {
        ktv::test::PgTestDb db;
        db.makeVenue({1});
        // One server connection serves the restore, the backup to a file and, through a dataset,
        // the merge.
        auto lib = ktv::store::Connection::openServer(db.address(1));
        t0 = Clock::now();
        c0 = cpuSeconds();
        const int restored = ktv::libops::restoreLibrary(*lib, copy).rows;
        const double restoreRate = restored / secondsSince(t0);
        line("server: restore of the library (rows/s)", restoreRate, "rows/s", ">= 100000",
             restoreRate >= 100000);
        cpuLine(cpuSeconds() - c0);

        const std::string fromServer = dir.file("server-copy.db");
        t0 = Clock::now();
        c0 = cpuSeconds();
        // A reference figure only: it is not folded into allMet.
        ktv::libops::backupLibrary(*lib, fromServer);
        const double serverBackup = secondsSince(t0);
        line("server: backup of the library to a file", serverBackup, "s", "(reference)", true);
        cpuLine(cpuSeconds() - c0);

        // Empties song_lib so that the merge starts from an empty library, as the file merge does,
        // instead of on the rows just restored.
        ktv::store::Statement clear(*lib, "DELETE FROM song_lib", "bench");
        clear.step();
        ktv::store::Dataset sds(lib);
        sds.setQuery(ktv::store::queries::allSongs());
        sds.open();
        t0 = Clock::now();
        c0 = cpuSeconds();
        const auto sr = ktv::libops::mergeLibrary(sds, copy);
        const double serverRate = sr.rows / secondsSince(t0);
        line("server: merge into an empty library", serverRate, "rows/s", ">= 100000",
             serverRate >= 100000);
        cpuLine(cpuSeconds() - c0);
        allMet &= restoreRate >= 100000 && serverRate >= 100000;
      } else {
        std::printf("  %-56s\n", "server figures: no server (KTV_TEST_PG not set)");
      }
    }
  } catch (const std::exception& e) {
    // Any exception from any part stops the run with exit status 1.
    std::fprintf(stderr, "bench_libops: %s\n", e.what());
    return 1;
  }
  // A missed goal only changes this line: the exit status stays 0 unless an exception was thrown.
  std::printf("  %s\n", allMet ? "all goals met" : "some goals missed");
  return 0;
}
