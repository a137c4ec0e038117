// Backup, restore and merge of song libraries, and the backup dialog, on real library files.
#include <QProgressBar>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/store/store.h"
#include "common/libops/library_copy.h"
#include "librarian/dialogs/tbackup.h"
#include "tests/libops/libops_fixture.h"
#include "tests/support/scripted_dialogs.h"

namespace ktv::test {
namespace {

namespace fs = std::filesystem;
using Codes = std::vector<std::optional<std::int64_t>>;
using namespace ktv::librarian;
using namespace ktv::libops;

// Fixture that seeds the venue library with three songs, codes 100, 101 and 102 titled 歌0, 歌1 and
// 歌2, so every test here starts from the same known codes.
class LibraryCopy : public LibopsTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) venue.addSong({.song_n = 100 + i, .s_name = "歌" + std::to_string(i)});
  }
};

TEST(BackupTarget, TheChosenNameWithDb) {
  struct Case { const char* chosen; const char* target; };
  // backupTarget swaps only the part after the last dot of the file name for .db, or appends .db
  // when there is none: "a.b.mdb" becomes "a.b.db", while the dot in the folder "/v.x" is never
  // taken for an extension, and relative names work the same way.
  for (const Case& c : {Case{"/v/backup.txt", "/v/backup.db"}, Case{"/v/backup", "/v/backup.db"},
                        Case{"/v/backup.db", "/v/backup.db"}, Case{"/v/a.b.mdb", "/v/a.b.db"},
                        Case{"/v.x/备份", "/v.x/备份.db"}, Case{"backup.txt", "backup.db"}})
    EXPECT_EQ(backupTarget(c.chosen), c.target) << c.chosen;
}

TEST_F(LibraryCopy, BackupIsAWholeLibraryInOneFile) {
  fs::create_directory(tmp.file("copies"));
  // The folder must exist beforehand; the copy is checked by reading its codes back.
  backupLibrary(lib(), tmp.file("copies/one.db"));
  EXPECT_EQ(codesIn(tmp.file("copies/one.db")), (Codes{100, 101, 102}));
  // No temporary or journal file is left beside it (reading it above made none either).
  venue.addSong({.song_n = 103});
  // The copy must hold each of the four codes exactly once, so the existing file is replaced
  // rather than added to.
  backupLibrary(lib(), tmp.file("copies/one.db"));  // over an existing copy
  EXPECT_EQ(codesIn(tmp.file("copies/one.db")), (Codes{100, 101, 102, 103}));
  std::vector<std::string> names = namesIn(tmp.file("copies"));
  // The comparison ignores names ending in -wal or -shm and requires one.db to be the only other
  // entry in the folder.
  std::erase_if(names, [](const std::string& n) { return n.ends_with("-wal") || n.ends_with("-shm"); });
  EXPECT_EQ(names, std::vector<std::string>{"one.db"});
}

TEST_F(LibraryCopy, BackupRefusesTheLibraryItselfAndAMissingFolder) {
  // Both calls must throw before anything is written, which the unchanged codes checked next
  // confirm.
  EXPECT_THROW(backupLibrary(lib(), lib()), LibraryError);
  EXPECT_THROW(backupLibrary(lib(), tmp.file("no/such/folder/x.db")), LibraryError);
  EXPECT_EQ(codesIn(lib()), (Codes{100, 101, 102}));
}

TEST_F(LibraryCopy, RestoreRefusesAnythingButASongLibrary) {
  // Three files that are not libraries: a text file, a zero-byte file and a folder with a .db
  // name; missing.db is never created.
  std::ofstream(tmp.file("text.db")) << "this is a text file, not a library\n";
  std::ofstream(tmp.file("empty.db"));
  fs::create_directory(tmp.file("folder.db"));
  for (const std::string name : {"text.db", "empty.db", "folder.db", "missing.db"}) {
    EXPECT_THROW(restoreLibrary(lib(), tmp.file(name)), LibraryError) << name;
  }
  // A real database without a song_lib table, the manager database, is refused as well.
  EXPECT_THROW(restoreLibrary(lib(), venue.managerPath()), LibraryError);
  // A table song_lib without all 13 columns is no library either.
  execSql(venue.managerPath(), "CREATE TABLE song_lib (song_n INTEGER, s_name TEXT)");
  EXPECT_THROW(restoreLibrary(lib(), venue.managerPath()), LibraryError);
  // None of the refused restores changed the library.
  EXPECT_EQ(codesIn(lib()), (Codes{100, 101, 102}));
  // The check wrote nothing beside the files it looked at.
  for (const std::string name : {"text.db", "empty.db"}) {
    // These are the names SQLite gives its write-ahead log, shared-memory and rollback-journal
    // files.
    EXPECT_FALSE(fs::exists(tmp.file(name + "-wal")));
    EXPECT_FALSE(fs::exists(tmp.file(name + "-shm")));
    EXPECT_FALSE(fs::exists(tmp.file(name + "-journal")));
  }
}

// The stage holds the library open while it is restored: it goes on reading, and its next
// lookup finds the restored songs.
TEST_F(LibraryCopy, RestoreReplacesEverySongWhileAnotherProgramHoldsTheLibrary) {
  // The test later expects code 9, the third row here, to carry the title 歌2.
  makeLibrary(tmp.file("other.db"), {7, 8, 9});
  // A second connection and dataset stand in for the stage program, holding a live query on code
  // 101 through the whole restore.
  auto stageCon = store::Connection::open(lib());
  store::Dataset stage(stageCon);
  stage.setQuery(store::queries::songByCode(101));
  stage.open();
  ASSERT_EQ(stage.recordCount(), 1);

  // rows counts the songs copied in: 3 here.
  EXPECT_EQ(restoreLibrary(lib(), tmp.file("other.db")).rows, 3);
  EXPECT_EQ(codesIn(lib()), (Codes{7, 8, 9}));

  stage.close();
  // The query is reopened on the same connection opened before the restore, without reconnecting,
  // and must still find code 9.
  stage.setQuery(store::queries::songByCode(9));
  stage.open();
  EXPECT_EQ(stage.recordCount(), 1);
  EXPECT_EQ(stage.asString("s_name"), "歌2");
  // The library keeps its own table (letter case ignored in lookups).
  stage.close();
  // The singer 歌星 is the value this lookup expects on the rows makeLibrary writes.
  stage.setQuery(store::queries::songByTitleAndSinger("歌2", "歌星"));
  stage.open();
  EXPECT_EQ(stage.recordCount(), 1);
  // Restoring the library from itself changes nothing.
  EXPECT_EQ(restoreLibrary(lib(), lib()).rows, 3);
  // Restoring from its own path succeeds, reports 3 rows and leaves the codes as they were.
  EXPECT_EQ(codesIn(lib()), (Codes{7, 8, 9}));
}

// One merge example: library holds the codes seeded before the merge, merged the codes in the
// merged file in file order, and appended the codes expected after the library's own rows.
struct MergeCase {
  const char* name;
  Codes library;
  Codes merged;
  Codes appended;
};

// gtest prints only the case name in failure messages instead of dumping the struct's bytes.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class Merge : public LibopsTest, public ::testing::WithParamInterface<MergeCase> {};

// In the first example the library takes 100 to 200: 300 lies above and is kept; 150 lies inside
// and gets 301; 50 lies below, is kept and widens the range; 60 then lies inside and gets 302; the
// second 300 is taken and gets 303.
TEST_P(Merge, CodesFollowTheTakenRange) {
  const MergeCase& c = GetParam();
  std::vector<SongRow> rows;
  for (const auto& code : c.library) rows.push_back({.song_n = code.value_or(0)});
  venue.addSongs(rows);
  makeLibrary(tmp.file("merged.db"), c.merged);
  const std::int64_t lastBefore = 0;
  const MergeResult r = mergeLibrary(songs(), tmp.file("merged.db"));
  EXPECT_EQ(r.rows, static_cast<int>(c.merged.size()));
  Codes all = codesIn(lib());
  // codesIn lists rows in table order with merged rows after the existing ones, so the appended
  // codes are everything past the library's own count.
  Codes appended(all.begin() + static_cast<long>(c.library.size()), all.end());
  EXPECT_EQ(appended, c.appended);
  // The window's query holds them too, sorted by code.
  EXPECT_EQ(songs().recordCount(), static_cast<int>(all.size()));
  // Starting one below zero lets the first row pass; after that each code must be no lower than
  // the one before it.
  std::int64_t previous = lastBefore - 1;
  // first() starts the walk at the top whatever row the merge left the cursor on.
  songs().first();
  for (int i = 0; i < songs().recordCount(); ++i, songs().next()) {
    EXPECT_LE(previous, songs().asInt("song_n"));
    previous = songs().asInt("song_n");
  }
}

// Both ends are included: range(100, 200) yields 101 codes, and from greater than to yields none.
Codes range(std::int64_t from, std::int64_t to) {
  Codes out;
  for (std::int64_t c = from; c <= to; ++c) out.push_back(c);
  return out;
}

// The last argument names each instance after MergeCase::name, which gtest requires to be made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Examples, Merge,
    ::testing::Values(
        MergeCase{"IntoHundredToTwoHundred", range(100, 200), {300, 150, 50, 60, 300},
                  {300, 301, 50, 302, 303}},
        MergeCase{"IntoAnEmptyLibrary", {}, {5, 3, 7}, {5, 6, 7}},
        // The Video CD's codes are never issued: a merged one is taken, and the next code
        // steps over them.
        MergeCase{"PastTheVideoCdsCodes", {89999, 90000}, {90005, 1}, {90021, 1}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(LibraryCopy, MergingTheLibraryIntoItselfAppendsACopyAboveTheHighestCode) {
  // Every merged code, 100 to 102, is taken already, so the rows get 103, 104 and 105 above the
  // highest code.
  const MergeResult r = mergeLibrary(songs(), lib());
  EXPECT_EQ(r.rows, 3);
  EXPECT_EQ(codesIn(lib()), (Codes{100, 101, 102, 103, 104, 105}));
}

// A search in force narrows the window's query, not the codes that are taken.
TEST_F(LibraryCopy, MergeTakesTheWholeLibrarysCodesUnderASearch) {
  songs().close();
  // The window's query now shows only code 100.
  songs().setQuery(store::queries::codeRange(100, 100));
  songs().open();
  makeLibrary(tmp.file("merged.db"), {102, 500});
  mergeLibrary(songs(), tmp.file("merged.db"));
  // 102 is taken in the whole library although the search hides it, so it becomes 103; 500 lies
  // above the range and is kept.
  EXPECT_EQ(codesIn(lib()), (Codes{100, 101, 102, 103, 500}));
}

TEST_F(LibraryCopy, MergeReadsTheOtherLibraryWithoutWritingBesideIt) {
  fs::create_directory(tmp.file("ro"));
  makeLibrary(tmp.file("ro/other.db"), {1, 2});
  // With only read and search rights on the folder, SQLite could create no side file next to
  // other.db, yet the merge must still succeed.
  fs::permissions(tmp.file("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  mergeLibrary(songs(), tmp.file("ro/other.db"));
  fs::permissions(tmp.file("ro"), fs::perms::owner_all);
  EXPECT_EQ(namesIn(tmp.file("ro")), std::vector<std::string>{"other.db"});
  EXPECT_EQ(codesIn(lib()), (Codes{100, 101, 102, 1, 103}));  // 1 widens the range, 2 lies in it
}

// Nothing is appended from a file that is not a library, from one whose codes are not whole
// numbers, or when a row cannot be written.
TEST_F(LibraryCopy, AMergeThatFailsAppendsNothing) {
  std::ofstream(tmp.file("text.db")) << "no library";
  EXPECT_THROW(mergeLibrary(songs(), tmp.file("text.db")), LibraryError);
  EXPECT_THROW(mergeLibrary(songs(), venue.managerPath()), LibraryError);

  // song_n 'abc' on the third row is not a whole number; the error must quote the value, and FAIL
  // is reached only if no exception comes.
  makeLibrary(tmp.file("odd.db"), {1, 2, 3});
  execSql(tmp.file("odd.db"), "UPDATE song_lib SET song_n = 'abc' WHERE song_n = 3");
  try {
    mergeLibrary(songs(), tmp.file("odd.db"));
    FAIL() << "merged";
  } catch (const LibraryError& e) {
    EXPECT_NE(std::string(e.what()).find("abc"), std::string::npos) << e.what();
  }

  makeLibrary(tmp.file("late.db"), {1, 2, 3});
  // A play_channel of 'left' on the last row makes the merge throw after earlier rows were already
  // read.
  execSql(tmp.file("late.db"), "UPDATE song_lib SET play_channel = 'left' WHERE song_n = 3");
  EXPECT_THROW(mergeLibrary(songs(), tmp.file("late.db")), LibraryError);

  // The library refuses the third row: the first two are undone with it.
  execSql(lib(), "CREATE TRIGGER refuse BEFORE INSERT ON song_lib WHEN NEW.s_name = '歌2' "
                 "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  // The trigger refuses the row titled 歌2, the third row makeLibrary writes.
  makeLibrary(tmp.file("good.db"), {1, 2, 3});
  EXPECT_THROW(mergeLibrary(songs(), tmp.file("good.db")), LibraryError);
  // Checked after every failure above: no row was appended, and the window's query still holds
  // three rows.
  EXPECT_EQ(codesIn(lib()), (Codes{100, 101, 102}));
  EXPECT_EQ(songs().recordCount(), 3);
}

// The dialog: its buttons, questions and messages, and the window's hooks.
class BackupDialog : public LibraryCopy {
 protected:
  // Each hook records its name in calls, so tests can check which hooks the dialog ran and in what
  // order.
  BackupDialog() {
    hooks.openLibrary = [this] { calls.push_back("open"); };
    hooks.detachBrowser = [this] { calls.push_back("detach"); };
    hooks.reattachBrowser = [this] { calls.push_back("reattach"); };
  }
  // Answers are queued before each click: file names in files, yes or no in yesNoAnswers; shown
  // and messages() record what the dialog displayed.
  ScriptedDialogs dialogs;
  std::vector<std::string> calls;
  BrowserHooks hooks;
};

TEST_F(BackupDialog, Layout) {
  Tbackup dlg(start(), songs(), dialogs, hooks);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("数据备份"));
  EXPECT_EQ(dlg.size(), QSize(456, 121));
  EXPECT_EQ(dlg.findChild<QPushButton*>("BitBtn_saveas")->text(), QStringLiteral("数据备份"));
  EXPECT_EQ(dlg.findChild<QPushButton*>("BitBtn_open")->text(), QStringLiteral("导入"));
  EXPECT_EQ(dlg.findChild<QPushButton*>("suiButton1")->text(), QStringLiteral("合并导入"));
  // The progress bar stays hidden until a merge uses it.
  EXPECT_TRUE(dlg.findChild<QProgressBar*>("suiProgressBar1")->isHidden());
}

TEST_F(BackupDialog, BackupNamesTheFileDbAndAsksBeforeReplacing) {
  Tbackup dlg(start(), songs(), dialogs, hooks);
  // The chosen name backup.txt must produce backup.db.
  dialogs.files.push_back(QString::fromStdString(tmp.file("backup.txt")));
  dlg.BitBtn_saveas->click();
  EXPECT_EQ(dialogs.lastOpenFolder, QString::fromStdString(start() + "sysdata"));
  EXPECT_EQ(dialogs.lastFilters, QStringList{"*.db|*.db"});
  EXPECT_EQ(codesIn(tmp.file("backup.db")), (Codes{100, 101, 102}));
  EXPECT_EQ(dialogs.messages(), QStringList{QString::fromUtf8(kBackupDone)});
  // A finished backup calls openLibrary once and neither detaches nor reattaches the browser.
  EXPECT_EQ(calls, std::vector<std::string>{"open"});

  // Over it again: declined, then accepted.
  venue.addSong({.song_n = 103});
  // "backup" resolves to the backup.db that now exists, so the overwrite question is asked; the
  // answer no leaves the three-code copy.
  dialogs.files.push_back(QString::fromStdString(tmp.file("backup")));
  dialogs.yesNoAnswers.push_back(false);
  dlg.BitBtn_saveas->click();
  EXPECT_EQ(dialogs.shown.back().text, QString::fromUtf8(kOverwriteQuestion));
  EXPECT_EQ(codesIn(tmp.file("backup.db")).size(), 3u);
  dialogs.files.push_back(QString::fromStdString(tmp.file("backup")));
  dialogs.yesNoAnswers.push_back(true);
  dlg.BitBtn_saveas->click();
  EXPECT_EQ(codesIn(tmp.file("backup.db")).size(), 4u);
  // Three clicks but two opens: the declined backup never called openLibrary.
  EXPECT_EQ(calls, (std::vector<std::string>{"open", "open"}));
}

TEST_F(BackupDialog, RestoreAsksAndRefusesAFileThatIsNoLibrary) {
  Tbackup dlg(start(), songs(), dialogs, hooks);
  std::ofstream(tmp.file("notes.db")) << "notes";
  dialogs.files.push_back(QString::fromStdString(tmp.file("notes.db")));
  // The yes answers the restore question, so the failure message comes from the file check.
  dialogs.yesNoAnswers.push_back(true);
  dlg.BitBtn_open->click();
  ASSERT_EQ(dialogs.messages().size(), 1);
  EXPECT_TRUE(dialogs.messages()[0].startsWith(QString::fromUtf8(kRestoreFailed)));
  // A failed restore does not call openLibrary.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(codesIn(lib()), (Codes{100, 101, 102}));

  makeLibrary(tmp.file("good.db"), {1});
  dialogs.files.push_back(QString::fromStdString(tmp.file("good.db")));
  // Answering no to the restore question leaves all three songs.
  dialogs.yesNoAnswers.push_back(false);
  dlg.BitBtn_open->click();
  EXPECT_EQ(dialogs.shown.back().text, QString::fromUtf8(kRestoreQuestion));
  EXPECT_EQ(codesIn(lib()).size(), 3u);

  dialogs.files.push_back(QString::fromStdString(tmp.file("good.db")));
  dialogs.yesNoAnswers.push_back(true);
  dlg.BitBtn_open->click();
  EXPECT_EQ(codesIn(lib()), (Codes{1}));
  EXPECT_EQ(dialogs.messages().back(), QString::fromUtf8(kRestoreDone));
  // Over the whole test only the one completed restore called openLibrary.
  EXPECT_EQ(calls, std::vector<std::string>{"open"});
}

TEST_F(BackupDialog, MergeDetachesTheBrowserAndShowsNoMessage) {
  Tbackup dlg(start(), songs(), dialogs, hooks);
  makeLibrary(tmp.file("more.db"), {5, 101});
  dialogs.files.push_back(QString::fromStdString(tmp.file("more.db")));
  dialogs.yesNoAnswers.push_back(true);
  dlg.suiButton1->click();
  // The merge question is the second dialog recorded.
  EXPECT_EQ(dialogs.shown[1].text, QString::fromUtf8(kMergeQuestion));
  // 5 lies below 100 and is kept; 101 is taken and becomes 103.
  EXPECT_EQ(codesIn(lib()), (Codes{100, 101, 102, 5, 103}));
  EXPECT_EQ(calls, (std::vector<std::string>{"detach", "reattach"}));
  EXPECT_TRUE(dialogs.messages().isEmpty());
  EXPECT_TRUE(dlg.suiProgressBar1->isHidden());
  // The bar is hidden again after the merge; its maximum of 2 equals the rows in more.db.
  EXPECT_EQ(dlg.suiProgressBar1->maximum(), 2);

  std::ofstream(tmp.file("bad.db")) << "bad";
  dialogs.files.push_back(QString::fromStdString(tmp.file("bad.db")));
  dialogs.yesNoAnswers.push_back(true);
  dlg.suiButton1->click();
  EXPECT_EQ(dialogs.messages().size(), 1);
  // A failed merge shows one message and leaves the five codes from before.
  EXPECT_EQ(codesIn(lib()).size(), 5u);
}

}  // namespace
}  // namespace ktv::test
