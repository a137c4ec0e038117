// Song codes stay unique and no command destroys a venue's files: real venues, real librarian
// processes where two programs write at once, hostile files.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/libops/library_copy.h"
#include "common/store/song_codes.h"
#include "common/store/store.h"
#include "librarian/dialogs/command_line.h"
#include "librarian/import/folder_import.h"
#include "tests/libops/libops_fixture.h"
#include "tests/support/files.h"

namespace ktv::test {
namespace {

namespace fs = std::filesystem;
using Codes = std::vector<std::optional<std::int64_t>>;

void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

// A tree of `files` media files in folders of 100.
void makeTree(const std::string& root, int files) {
  for (int i = 0; i < files; ++i)
    touch(root + "/类" + std::to_string(i / 100) + "/歌手/歌" + std::to_string(i) + ".mpg");
}

// One column of song_lib in rowid order, as text.
std::vector<std::string> column(const std::string& libPath, const std::string& name) {
  store::Dataset ds(store::Connection::open(libPath));
  ds.setQuery(store::queries::allSongs());
  ds.open();
  std::vector<std::string> out;
  for (int i = 0, n = ds.recordCount(); i < n; ++i, ds.next()) out.push_back(ds.asString(name));
  return out;
}

class VenueSafety : public LibopsTest {
 protected:
  int run(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    return librarian::run_command_line(args, start(), out, err);
  }
  std::ostringstream out, err;
};

// ---- Song codes ---------------------------------------------------------------------------------

// A librarian process started in the venue folder; its output goes to files beside the venue.
class Librarian {
 public:
  Librarian(const std::string& venue, const std::vector<std::string>& args, const std::string& log)
      : log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(venue.c_str()) != 0) ::_exit(126);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> argv;
      std::vector<std::string> all{KTV_LIBRARIAN_BIN};
      all.insert(all.end(), args.begin(), args.end());
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // The exit status (-1 when it did not exit normally).
  int wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string output() const { return readFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Two programs writing the library at once never hand out the same code, and a tree imported
// by two programs at once is in the library once.
TEST_F(VenueSafety, ProgramsWritingAtOnceNeverIssueTheSameCode) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> commands;  // {"import", tree} or {"merge", file}
    int added;
  };
  makeTree(tmp.file("treeA"), 1500);
  makeTree(tmp.file("treeB"), 1500);
  std::vector<std::optional<std::int64_t>> merged;
  for (int i = 1; i <= 1500; ++i) merged.push_back(i * 2);
  makeLibrary(tmp.file("other.db"), merged);
  const Case cases[] = {
      {"TwoImportsOfTwoTrees", {{"import", tmp.file("treeA")}, {"import", tmp.file("treeB")}}, 3000},
      {"TwoImportsOfOneTree", {{"import", tmp.file("treeA")}, {"import", tmp.file("treeA")}}, 1500},
      {"AMergeBesideAnImport", {{"import", tmp.file("treeB")}, {"merge", tmp.file("other.db")}}, 3000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir place;
    VenueBuilder v(place.file("venue"));
    v.addSongs({{.song_n = 11}, {.song_n = 12}, {.song_n = 10}});
    v.close();
    std::vector<std::unique_ptr<Librarian>> running;
    for (const auto& command : c.commands)
      running.push_back(std::make_unique<Librarian>(v.folder(), command,
                                                    place.file("log" + std::to_string(n++))));
    for (auto& p : running) EXPECT_EQ(p->wait(), 0) << p->output();
    const std::vector<std::string> codes = column(v.songLibPath(), "song_n");
    EXPECT_EQ(static_cast<int>(codes.size()), 3 + c.added);
    const std::set<std::string> distinct(codes.begin(), codes.end());
    EXPECT_EQ(distinct.size(), codes.size()) << "a code was issued twice";
    for (const std::string& code : codes) {
      const auto value = store::parseWholeNumber(code);
      ASSERT_TRUE(value && store::isIssuableCode(*value)) << code;
    }
    // Each file once.
    std::vector<std::string> paths = column(v.songLibPath(), "d_path");
    std::erase(paths, "");
    const std::set<std::string> files(paths.begin(), paths.end());
    EXPECT_EQ(files.size(), paths.size()) << "a file was imported twice";
  }
}

// Restore and merge check the values, not only the columns, and name the first offending rows.
TEST_F(VenueSafety, RestoreAndMergeRefuseValuesTheStageOrTheMenusCannotUse) {
  struct Case { const char* column; const char* value; const char* says; };
  const Case cases[] = {
      {"song_n", "NULL", "歌曲代号为空"},
      {"song_n", "''", "歌曲代号为空"},
      {"song_n", "0", "不在 1 到 999999 之间"},
      {"song_n", "-3", "不在 1 到 999999 之间"},
      {"song_n", "1000000", "不在 1 到 999999 之间"},
      {"song_n", "9223372036854775807", "不在 1 到 999999 之间"},
      {"song_n", "'abc'", "不是整数"},
      {"song_n", "2.5", "不是整数"},
      {"ok_num", "'abc'", "唱片集 \"abc\" 不是整数"},
      {"ok_num", "''", "唱片集 \"\" 不是整数"},
  };
  venue.addSongs({{.song_n = 100}, {.song_n = 101}});
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.value);
    const std::string file = tmp.file("bad" + std::to_string(i++) + ".db");
    makeLibrary(file, {1, 2, 3});
    execSql(file, std::string("UPDATE song_lib SET ") + c.column + " = " + c.value + " WHERE rowid = 2");
    EXPECT_EQ(run({"restore", "--yes", file}), 1);
    EXPECT_NE(err.str().find(libops::kRestoreFailed), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find(libops::kCopyFailed), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("第 2 首"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    EXPECT_EQ(run({"merge", file}), 1);
    EXPECT_NE(err.str().find("第 2 首"), std::string::npos) << err.str();
    EXPECT_EQ(codesIn(lib()), (Codes{100, 101}));
  }
  // An empty album reads as 0: accepted.
  makeLibrary(tmp.file("good.db"), {1, 2});
  execSql(tmp.file("good.db"), "UPDATE song_lib SET ok_num = NULL");
  EXPECT_EQ(run({"merge", tmp.file("good.db")}), 0) << err.str();
  EXPECT_EQ(column(lib(), "ok_num"), (std::vector<std::string>{"0", "0", "", ""}));
  EXPECT_EQ(rowsIn(lib(), "song_lib"), 4);
}

// A backup made before codes were guarded may repeat codes: it is restored and the codes are
// listed; the commands that add songs refuse until the codes are fixed.
TEST_F(VenueSafety, RepeatedCodesAreListedAndNothingIsAddedUntilTheyAreFixed) {
  makeLibrary(tmp.file("old.db"), {1, 2, 2, 3, 3, 3});
  EXPECT_EQ(run({"restore", "--yes", tmp.file("old.db")}), 0) << err.str();
  EXPECT_NE(err.str().find("2（2 首）、3（3 首）"), std::string::npos) << err.str();
  touch(tmp.file("new/a.mpg"));
  makeLibrary(tmp.file("more.db"), {50});
  for (const std::vector<std::string>& adding :
       {std::vector<std::string>{"import", tmp.file("new")}, {"merge", tmp.file("more.db")}}) {
    EXPECT_EQ(run(adding), 1) << adding[0];
    EXPECT_NE(err.str().find("重复的歌曲代号"), std::string::npos) << err.str();
  }
  EXPECT_EQ(rowsIn(lib(), "song_lib"), 6);
  {
    auto con = store::Connection::open(lib());
    EXPECT_FALSE(store::songCodesGuarded(*con));
  }
  execSql(lib(), "UPDATE song_lib SET song_n = rowid + 10 WHERE rowid IN (3, 5, 6)");
  EXPECT_EQ(run({"import", tmp.file("new")}), 0) << err.str();
  EXPECT_EQ(run({"merge", tmp.file("more.db")}), 0) << err.str();
  EXPECT_EQ(codesIn(lib()), (Codes{1, 2, 13, 3, 15, 16, 17, 50}));
  auto con = store::Connection::open(lib());
  EXPECT_TRUE(store::songCodesGuarded(*con));
}

// ---- Files --------------------------------------------------------------------------------------

// A connection in another process, held open until the object goes.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      sqlite3* db = nullptr;
      sqlite3_open(path.c_str(), &db);
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; SELECT count(*) FROM sqlite_schema;", nullptr,
                   nullptr, nullptr);
      char c;
      while (::read(fds[0], &c, 1) > 0) {
      }
      sqlite3_close(db);
      ::_exit(0);
    }
    ::close(fds[0]);
    release_ = fds[1];
    // Wait until the connection is open: its shared-memory index exists.
    for (int i = 0; i < 500 && !fs::exists(path + "-shm"); ++i) ::usleep(10000);
  }
  ~HeldElsewhere() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// The backup never replaces a database in use, a file that is no library, a folder or a device.
TEST_F(VenueSafety, ABackupNeverReplacesADatabaseInUseOrAFileThatIsNoLibrary) {
  venue.addSong({.song_n = 1});
  venue.setSettings({.greeting = "欢迎"});
  venue.addStorage("/media/songs/");
  venue.addQueue("1", "歌", "/media/songs/a.mpg");
  fs::create_directory(tmp.file("copies"));
  makeLibrary(tmp.file("copies/held.db"), {5});
  makeLibrary(tmp.file("copies/elsewhere.db"), {6});
  std::ofstream(tmp.file("copies/notes.db")) << "notes\n";
  std::ofstream(tmp.file("copies/empty.db"));
  fs::create_directory(tmp.file("copies/folder.db"));
  // (The other process first: it would inherit this process's open files.)
  HeldElsewhere heldThere(tmp.file("copies/elsewhere.db"));
  auto heldHere = store::Connection::open(tmp.file("copies/held.db"));
  // The names chosen: the venue database, the library, a library held open here and in another
  // process, files that are no library, a folder, no name, a device.
  const std::string cases[] = {
      start() + "sysdata/manager", start() + "sysdata/manager.db", start() + "sysdata/song_hm",
      tmp.file("copies/held"),     tmp.file("copies/elsewhere"),  tmp.file("copies/notes.txt"),
      tmp.file("copies/empty"),    tmp.file("copies/folder"),     tmp.file("copies") + "/",
      tmp.file("copies"),          "",                            "/dev/null",
  };
  std::map<std::string, std::string> before;
  for (const std::string& f : {venue.managerPath(), lib(), tmp.file("copies/held.db"),
                               tmp.file("copies/elsewhere.db"), tmp.file("copies/notes.db"),
                               tmp.file("copies/empty.db")})
    before[f] = readFile(f);
  const bool managerLog = fs::exists(venue.managerPath() + "-wal");
  for (const std::string& chosen : cases) {
    SCOPED_TRACE("backup to " + chosen);
    EXPECT_EQ(run({"backup", "--yes", chosen}), 1) << out.str();
    EXPECT_NE(err.str().find(libops::kCopyFailed), std::string::npos) << err.str();
    EXPECT_EQ(out.str().find(libops::kBackupDone), std::string::npos);
  }
  for (const auto& [file, bytes] : before) EXPECT_EQ(readFile(file), bytes) << file;
  EXPECT_EQ(fs::exists(venue.managerPath() + "-wal"), managerLog);
  EXPECT_TRUE(fs::is_directory(tmp.file("copies/folder.db")));
  std::vector<std::string> names = namesIn(tmp.file("copies"));
  std::erase_if(names, [](const std::string& n) { return n.ends_with("-wal") || n.ends_with("-shm"); });
  EXPECT_EQ(names, (std::vector<std::string>{"elsewhere.db", "empty.db", "folder.db", "held.db",
                                             "notes.db"}));
  // The venue database is whole: settings, storage folders and the queue.
  EXPECT_EQ(rowsIn(venue.managerPath(), "close_pass_word"), 1);
  EXPECT_EQ(rowsIn(venue.managerPath(), "save_path"), 1);
  EXPECT_EQ(rowsIn(venue.managerPath(), "song_queue"), 1);

  // A library nobody holds is replaced; the copy has the usual file mode.
  heldHere.reset();
  const mode_t old = ::umask(022);
  EXPECT_EQ(run({"backup", "--yes", tmp.file("copies/held")}), 0) << err.str();
  ::umask(old);
  EXPECT_EQ(codesIn(tmp.file("copies/held.db")), (Codes{1}));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("copies/held.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A damaged library is never reported as backed up, and a file that is no library is never
// switched to a log journal or rewritten by a command that fails on it.
TEST_F(VenueSafety, ADamagedOrForeignLibraryIsNeitherBackedUpNorRewritten) {
  std::vector<SongRow> many;
  for (int i = 1; i <= 3000; ++i) many.push_back({.song_n = i, .s_name = std::string(60, 'a' + i % 26)});
  venue.addSongs(many);
  venue.close();
  makeLibrary(tmp.file("copy.db"), {7});
  const std::string copyBefore = readFile(tmp.file("copy.db"));
  {
    // Pages in the middle of the table overwritten.
    std::fstream f(lib(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 20);
    f << std::string(4096 * 3, '\xEE');
  }
  EXPECT_EQ(run({"backup", "--yes", tmp.file("copy")}), 1);
  EXPECT_NE(err.str().find(libops::kCopyFailed), std::string::npos);
  EXPECT_EQ(readFile(tmp.file("copy.db")), copyBefore);

  struct Case { const char* name; std::string bytes; };
  std::string foreign;
  {
    const std::string path = tmp.file("foreign.db");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('x');", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    foreign = readFile(path);
  }
  const Case cases[] = {{"empty", ""}, {"text", "not a database\n"}, {"another database", foreign}};
  touch(tmp.file("tree/a.mpg"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(lib() + suffix);
    std::ofstream(lib(), std::ios::binary) << c.bytes;
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"backup", "--yes", tmp.file("copy")},
          {"import", tmp.file("tree")},
          {"merge", tmp.file("copy.db")},
          {"restore", "--yes", tmp.file("copy.db")},
          {"menus"}}) {
      EXPECT_EQ(run(command), 1) << command[0];
      EXPECT_EQ(readFile(lib()), c.bytes) << command[0];
      EXPECT_FALSE(fs::exists(lib() + "-wal")) << command[0];
    }
    EXPECT_EQ(readFile(tmp.file("copy.db")), copyBefore);
  }
}

// ---- Import -------------------------------------------------------------------------------------

// Importing a tree again adds only what is new; names the library cannot hold and entries that
// are no files are skipped and listed.
TEST_F(VenueSafety, ImportAddsOnlyNewFilesAndReportsWhatItCannotStore) {
  const std::string tree = tmp.file("tree");
  enum Kind { File, Fifo, Socket, Dangling, LinkToFile };
  struct Case { std::string name; Kind kind; bool imported; std::string reported; };
  const Case cases[] = {
      {"好歌.mpg", File, true, ""},
      {"sub/A.mp3", File, true, ""},
      {"\xB8\xE8.mpg", File, false, "\\xB8\\xE8.mpg"},  // GBK on a disk mounted without conversion
      {"\xC1\xF7\xD0\xD0/x.mpg", File, false, "\\xC1\\xF7\\xD0\\xD0/x.mpg"},
      {"pipe.mpg", Fifo, false, "pipe.mpg"},
      {"s.mp3", Socket, false, "s.mp3"},
      {"gone.mpg", Dangling, false, "gone.mpg"},
      {"link.mpg", LinkToFile, true, ""},
      {"readme.txt", File, false, ""},
  };
  fs::create_directories(tree + "/sub");
  for (const Case& c : cases) {
    const std::string path = tree + "/" + c.name;
    switch (c.kind) {
      case File: touch(path); break;
      case Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
      case Socket: {
        // A socket's path is short; where this one is too long, a FIFO stands in for it.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (path.size() < sizeof addr.sun_path) {
          std::copy(path.begin(), path.end(), addr.sun_path);
          ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        } else {
          ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        }
        ::close(s);
        break;
      }
      case Dangling: fs::create_symlink(tree + "/nowhere.mpg", path); break;
      case LinkToFile: fs::create_symlink(tree + "/好歌.mpg", path); break;
    }
  }
  EXPECT_EQ(run({"import", tree}), 0) << err.str();
  int imported = 0;
  for (const Case& c : cases) {
    if (c.imported) ++imported;
    if (!c.reported.empty()) {
      EXPECT_NE(err.str().find(c.reported + "\n"), std::string::npos) << c.reported << "\n" << err.str();
    }
  }
  EXPECT_EQ(rowsIn(lib(), "song_lib"), imported);
  EXPECT_NE(err.str().find("convmv"), std::string::npos) << err.str();  // how to mend the names
  for (const std::string& title : column(lib(), "s_name")) {
    EXPECT_TRUE(librarian::isUtf8(title)) << title;
  }

  // Again, after a crash or with a grown folder: only the new file is added.
  touch(tree + "/新歌.mpg");
  EXPECT_EQ(run({"import", tree}), 0) << err.str();
  EXPECT_EQ(rowsIn(lib(), "song_lib"), imported + 1);
  EXPECT_NE(out.str().find("已有 " + std::to_string(imported) + " 首，跳过"), std::string::npos)
      << out.str();
  // A file whose name differs only in letter case is another file.
  touch(tree + "/sub/a.mp3");
  EXPECT_EQ(run({"import", tree}), 0) << err.str();
  EXPECT_EQ(rowsIn(lib(), "song_lib"), imported + 2);
}

// A file inside a listed storage folder gets that folder's storage number and the path below
// it, so the stage finds it; outside every storage folder the mount-point rule stays.
TEST_F(VenueSafety, ImportedFilesInAStorageFolderAreFoundByTheirStorageNumber) {
  venue.addStorage("/nonexistent/disk1/");
  const std::string songs = tmp.file("songs");
  venue.addStorage(songs + "/");  // stored with its trailing "/"
  touch(songs + "/流行/歌手/忘情水.mpg");
  touch(songs + "/直接.mpg");
  touch(tmp.file("elsewhere/类/星/外面.mpg"));
  struct Case { std::string title; std::string dest_d; std::string d_path, singer, category; };
  const std::string outsideRoot = text::drive_root(tmp.file("elsewhere"));
  const std::string outsidePath =
      (fs::canonical(tmp.file("elsewhere")).string() + "/类/星/外面.mpg").substr(outsideRoot.size());
  const Case cases[] = {
      {"忘情水", "2", "流行/歌手/忘情水.mpg", "歌手", "流行"},
      {"直接", "2", "直接.mpg", "", ""},
      {"外面", "3", outsidePath, "星", "类"},
  };
  EXPECT_EQ(run({"import", songs}), 0) << err.str();
  EXPECT_EQ(run({"import", tmp.file("elsewhere")}), 0) << err.str();
  auto con = store::Connection::open(lib());
  store::Dataset ds(con);
  store::Dataset storage(store::Connection::open(venue.managerPath()));
  storage.setQuery(store::queries::storageFolders());
  storage.open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ds.close();
    ds.setQuery(store::queries::songByTitleAndSinger(c.title, c.singer));
    ds.open();
    ASSERT_EQ(ds.recordCount(), 1);
    EXPECT_EQ(ds.asString("dest_d"), c.dest_d);
    EXPECT_EQ(ds.asString("d_path"), c.d_path);
    EXPECT_EQ(ds.asString("ok_bak"), c.category);
    if (c.dest_d == "2") {
      const auto file = store::songFilePath(ds, storage);
      ASSERT_TRUE(file);
      EXPECT_TRUE(fs::exists(*file)) << *file;
    }
  }
}

}  // namespace
}  // namespace ktv::test
