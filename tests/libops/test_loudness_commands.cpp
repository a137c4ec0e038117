// Measuring the library's loudness from the librarian: the command line (`loudness`, and
// `import DIR --loudness`), the import question's check box, and the settings dialog's switch.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/loudness/song_measure.h"
#include "common/mediagen/mediagen.h"
#include "common/store/loudness_table.h"
#include "librarian/dialogs/command_line.h"
#include "librarian/dialogs/tsave_all.h"
#include "librarian/import/folder_import.h"
#include "tests/libops/libops_fixture.h"
#include "tests/support/scripted_dialogs.h"

namespace ktv::test {
namespace {

namespace fs = std::filesystem;

// Short clips made once: a tone, the same 12 dB lower, and silence.
const std::string& clip(const char* name, double levelDb = 0.0, bool silent = false) {
  // The folder and the map are static, so each clip is encoded once per test run; the map is keyed
  // by name alone, so levelDb and silent only take effect on the first call for a name.
  static TempDir folder;
  static std::map<std::string, std::string> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const std::string path = folder.file(std::string(name) + ".mpg");
  mediagen::ClipOptions o;
  o.seconds = 1.0;
  o.width = 160;
  o.height = 120;
  o.levelDb = levelDb;
  o.silent = silent;
  mediagen::makeClip(path, mediagen::Kind::Mpg, o);
  // A reference into a std::map element stays valid as more clips are added.
  return made.emplace(name, path).first->second;
}

class LoudnessCommands : public LibopsTest {
 protected:
  // Both streams are cleared so each check sees only this run's output; the command line's exit
  // code is returned.
  int run(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    return librarian::run_command_line(args, start(), out, err);
  }
  // Opens a fresh connection to the song library on every call and asks whether the path has a
  // measurement.
  bool measured(const std::string& path) {
    auto lib = store::Connection::open(venue.songLibPath());
    return loudness::isMeasured(*lib, path);
  }
  std::ostringstream out, err;
};

TEST_F(LoudnessCommands, LoudnessMeasuresEverySongNotYetMeasuredAndGoesOnWhereItStopped) {
  const std::string songs = tmp.file("songs/");
  fs::create_directories(songs);
  fs::copy_file(clip("loud"), songs + "loud.mpg");
  fs::copy_file(clip("quiet", -12.0), songs + "quiet.mpg");
  fs::copy_file(clip("silent", 0.0, true), songs + "silent.mpg");
  venue.addStorage(songs);
  // Song 4's file does not exist, song 5 sits on target disk 9, which has no storage folder, and
  // song 6 shares song 1's file, so four distinct files are expected.
  venue.addSongs({{.song_n = 1, .d_path = "loud.mpg", .s_name = "响"},
                  {.song_n = 2, .d_path = "quiet.mpg", .s_name = "轻"},
                  {.song_n = 3, .d_path = "silent.mpg", .s_name = "静"},
                  {.song_n = 4, .d_path = "gone.mpg", .s_name = "无"},
                  {.song_n = 5, .dest_d = "9", .d_path = "loud.mpg", .s_name = "外"},
                  {.song_n = 6, .d_path = "loud.mpg", .s_name = "同一文件"}});

  // An earlier run that stopped after the first song.
  {
    // The block closes this connection before the command opens its own.
    auto lib = store::Connection::open(venue.songLibPath());
    ASSERT_EQ(loudness::measureSong(*lib, songs + "loud.mpg").outcome,
              loudness::SongResult::Measured);
  }
  ASSERT_EQ(run({"loudness"}), 0) << err.str();
  EXPECT_NE(out.str().find("4 个歌曲文件"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("1 首歌曲的目标盘没有存盘位置"), std::string::npos) << out.str();
  // quiet.mpg is the second of the four files.
  EXPECT_NE(out.str().find("[2/4] " + songs + "quiet.mpg: "), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("LUFS"), std::string::npos);
  // quiet is newly measured, loud was measured earlier, and silent and gone cannot be measured.
  EXPECT_NE(out.str().find("已测量 1 首，此前已测量 1 首，无法测量 2 首"), std::string::npos)
      << out.str();
  // One line each for the silent and the missing file.
  EXPECT_NE(err.str().find("silent.mpg\" is silent"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("gone.mpg"), std::string::npos) << err.str();
  const std::string lines = err.str();
  // Exactly two lines on the error stream: one for the silent file and one for the missing file.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_TRUE(measured(songs + "quiet.mpg"));
  EXPECT_FALSE(measured(songs + "silent.mpg"));

  ASSERT_EQ(run({"loudness"}), 0);
  // The second run finds loud and quiet already measured and measures nothing new.
  EXPECT_NE(out.str().find("已测量 0 首，此前已测量 2 首"), std::string::npos) << out.str();
}

TEST_F(LoudnessCommands, ImportMeasuresWhatItImportedWhenAsked) {
  fs::create_directories(tmp.file("new/流行/歌手"));
  fs::copy_file(clip("loud"), tmp.file("new/流行/歌手/一.mpg"));
  ASSERT_EQ(run({"import", tmp.file("new")}), 0) << err.str();
  EXPECT_FALSE(measured(tmp.file("new/流行/歌手/一.mpg")));

  fs::create_directories(tmp.file("more"));
  fs::copy_file(clip("quiet", -12.0), tmp.file("more/二.mpg"));
  // Only with --loudness does the import measure, and only the file it imported.
  ASSERT_EQ(run({"import", tmp.file("more"), "--loudness"}), 0) << err.str();
  EXPECT_TRUE(measured(tmp.file("more/二.mpg")));
  EXPECT_FALSE(measured(tmp.file("new/流行/歌手/一.mpg")));  // only what this import brought
  EXPECT_NE(out.str().find("已测量 1 首"), std::string::npos) << out.str();

  // Exit code 2 for --loudness on another command and for an extra argument to loudness.
  EXPECT_EQ(run({"menus", "--loudness"}), 2);
  EXPECT_EQ(run({"loudness", "extra"}), 2);
}

TEST_F(LoudnessCommands, TheImportQuestionsCheckBoxHandsTheImportedFilesOn) {
  struct Case {
    bool withHook, ticked;
    std::size_t handed;
  };
  // This counter shadows the fixture's run() inside the test.
  int run = 0;
  for (const Case c : {Case{true, true, 2}, Case{true, false, 0}, Case{false, true, 0}}) {
    // A tree of its own for each case: importing a tree again adds nothing.
    const std::string tree = tmp.file("new" + std::to_string(++run));
    fs::create_directories(tree + "/a");
    std::ofstream(tree + "/a/x.mpg") << "x";
    std::ofstream(tree + "/a/y.dat") << "y";
    std::ofstream(tree + "/a/notes.txt") << "z";
    ScriptedDialogs dialogs;
    dialogs.folders.push_back(QString::fromStdString(tree));
    dialogs.yesNoAnswers.push_back(true);
    dialogs.checkAnswers.push_back(c.ticked);
    std::vector<std::string> handed;
    librarian::ImportWindow window;
    if (c.withHook) window.measureLoudness = [&](const std::vector<std::string>& f) { handed = f; };
    // Two records each time: x.mpg and y.dat are imported, notes.txt is not.
    EXPECT_EQ(librarian::runImportCommand(nullptr, dialogs, songs(), librarian::StorageFolders({}),
                                          window).records,
              2);
    EXPECT_EQ(handed.size(), c.handed);
    bool asked = false;
    // asked takes its value from the last check dialog shown; with no hook no check dialog appears
    // and it stays false.
    for (const auto& s : dialogs.shown)
      if (s.kind == "check") asked = s.text == QString::fromUtf8(librarian::kImportLoudnessCheck);
    EXPECT_EQ(asked, c.withHook);
  }
}

TEST_F(LoudnessCommands, TheSettingsSwitchIsOnUntilSavedOffAndIsSavedWithTheRest) {
  auto manager = store::Connection::open(venue.managerPath());
  ScriptedDialogs dialogs;
  {
    librarian::Tsave_all dlg(manager, QStringLiteral("总体设置"), dialogs);
    // With no loudness_leveling table the switch shows as on.
    EXPECT_TRUE(dlg.loudness_1->isChecked());  // no table: on
    EXPECT_EQ(dlg.loudness_1->text(), QStringLiteral("音量均衡"));
    dlg.loudness_1->setChecked(false);
    dlg.welcome->setText(QStringLiteral("欢迎"));
    dlg.BitBtnOK->click();
  }
  // Switching it off is saved to the manager database and read back by a fresh dialog.
  EXPECT_FALSE(store::readLoudnessLeveling(*manager));
  librarian::Tsave_all again(manager, QStringLiteral("总体设置"), dialogs);
  EXPECT_FALSE(again.loudness_1->isChecked());

  // A switch that cannot be written takes the rest of the save back with it.
  execSql(venue.managerPath(),
          "CREATE TRIGGER refuse AFTER INSERT ON loudness_leveling "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The trigger aborts the insert into loudness_leveling, so this save must fail as a whole.
  again.loudness_1->setChecked(true);
  again.welcome->setText(QStringLiteral("新的欢迎词"));
  again.BitBtnOK->click();
  EXPECT_FALSE(dialogs.messages().isEmpty());
  EXPECT_FALSE(store::readLoudnessLeveling(*manager));
  store::Dataset row(manager);
  row.setQuery(store::queries::settings());
  row.open();
  // The welcome text is still the one from the first save: the failed save took its other changes
  // back too, and an error message was shown.
  EXPECT_EQ(row.asString("open_face_wellcome"), "欢迎");
}

}  // namespace
}  // namespace ktv::test
