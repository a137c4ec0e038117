// The venue settings dialog on a real venue database.
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/security/password.h"
#include "common/store/store.h"
#include "common/webconfig/web_settings.h"
#include "common/webconfig/web_settings_group.h"
#include "common/dialogs/dialogs.h"
#include "common/text/text.h"
#include "librarian/dialogs/tbackup.h"
#include "librarian/dialogs/tsave_all.h"
#include "common/libops/venue_settings.h"
#include "tests/libops/libops_fixture.h"
#include "tests/support/scripted_dialogs.h"

namespace ktv::test {
namespace {

namespace fs = std::filesystem;
using librarian::Tsave_all;

class Settings : public LibopsTest {
 protected:
  std::shared_ptr<store::Connection> manager() {
    if (!manager_) manager_ = store::Connection::open(venue.managerPath());
    return manager_;
  }
  std::vector<std::string> storedFolders() {
    store::Dataset ds(manager());
    ds.setQuery(store::queries::storageFolders());
    ds.open();
    std::vector<std::string> out;
    for (int i = 0; i < ds.recordCount(); ++i, ds.next()) out.push_back(ds.asString("d_path"));
    return out;
  }
  std::string stored(const char* column) {
    store::Dataset ds(manager());
    ds.setQuery(store::queries::settings());
    ds.open();
    return ds.asString(column);
  }
  QStringList rows(const Tsave_all& dlg) {
    QStringList out;
    for (int i = 0; i < dlg.view_all->count(); ++i) out << dlg.view_all->item(i)->text();
    return out;
  }
  ScriptedDialogs dialogs;

 private:
  std::shared_ptr<store::Connection> manager_;
};

TEST_F(Settings, LoadsTheStoredValuesAndNeverShowsThePassword) {
  venue.addStorage("/media/a/");
  venue.addStorage("/media/b/");
  venue.setSettings({.closewindows = security::hash_password("8888"), .greeting = "欢迎光临",
                     .telephone = "0591-8888", .address = "幸福路 88 号", .play_option = true,
                     .vcd_path = "/media/cdrom/"});
  Tsave_all dlg(manager(), QStringLiteral("总体设置"), dialogs);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("总体设置"));
  EXPECT_EQ(rows(dlg), (QStringList{"1    /media/a/", "2    /media/b/"}));
  EXPECT_EQ(dlg.welcome->text(), QStringLiteral("欢迎光临"));
  EXPECT_EQ(dlg.telephone->text(), QStringLiteral("0591-8888"));
  EXPECT_EQ(dlg.add->text(), QStringLiteral("幸福路 88 号"));
  EXPECT_EQ(dlg.vcd_path->text(), QStringLiteral("/media/cdrom/"));
  EXPECT_TRUE(dlg.play_1->isChecked());
  EXPECT_EQ(dlg.Edit_pass->text(), QString());
  EXPECT_EQ(dlg.Edit_pass->echoMode(), QLineEdit::Password);
  for (QLineEdit* e : dlg.findChildren<QLineEdit*>()) EXPECT_FALSE(e->text().contains("argon2"));
  const std::pair<const char*, const char*> buttons[] = {
      {"BitBtn_add", "添加"}, {"BitBtn_del", "删除"},   {"BitBtn_up", "上升"},     {"BitBtn_down", "下降"},
      {"BitBtnOK", "确定"},   {"BitBtn_cancel", "复位"}, {"BitBtn1", "取消"}};
  for (const auto& [name, caption] : buttons)
    EXPECT_EQ(dlg.findChild<QPushButton*>(name)->text(), QString::fromUtf8(caption)) << name;
  EXPECT_EQ(dlg.findChild<QCheckBox*>("clear_pass")->text(), QStringLiteral("清除关机密码"));
}

TEST_F(Settings, AddDeleteAndMoveKeepTheNumbersInOrder) {
  for (const char* f : {"/a/", "/b/", "/c/", "/d/"}) venue.addStorage(f);
  Tsave_all dlg(manager(), QStringLiteral("总体设置"), dialogs);
  // Deleting the second of four.
  dlg.view_all->setCurrentRow(1);
  dlg.BitBtn_del->click();
  EXPECT_EQ(rows(dlg), (QStringList{"1    /a/", "2    /c/", "3    /d/"}));
  dlg.BitBtn_del->click();  // nothing selected: nothing happens
  EXPECT_EQ(dlg.view_all->count(), 3);

  // Row 3 up: its folder goes to 2, and 3 stays selected, now holding the former second.
  dlg.view_all->setCurrentRow(2);
  dlg.BitBtn_up->click();
  EXPECT_EQ(rows(dlg), (QStringList{"1    /a/", "2    /d/", "3    /c/"}));
  EXPECT_EQ(dlg.view_all->currentRow(), 2);
  dlg.BitBtn_up->click();  // the same two back
  EXPECT_EQ(rows(dlg), (QStringList{"1    /a/", "2    /c/", "3    /d/"}));
  dlg.BitBtn_down->click();  // the last row cannot go down
  EXPECT_EQ(rows(dlg), (QStringList{"1    /a/", "2    /c/", "3    /d/"}));
  dlg.view_all->setCurrentRow(0);
  dlg.BitBtn_up->click();  // the first cannot go up
  dlg.BitBtn_down->click();
  EXPECT_EQ(rows(dlg), (QStringList{"1    /c/", "2    /a/", "3    /d/"}));
  EXPECT_EQ(dlg.view_all->currentRow(), 0);

  // Adding: cancelled, then a folder.
  dlg.BitBtn_add->click();
  EXPECT_EQ(dlg.view_all->count(), 3);
  // (A folder that exists: one that does not is made only after a question.)
  const std::string newDisk = tmp.file("新盘");
  std::filesystem::create_directory(newDisk);
  dialogs.folders.push_back(QString::fromStdString(newDisk));
  dlg.BitBtn_add->click();
  EXPECT_EQ(rows(dlg).back(), QString::fromStdString("4    " + newDisk));
  // Nothing is stored before "确定".
  EXPECT_EQ(storedFolders(), (std::vector<std::string>{"/a/", "/b/", "/c/", "/d/"}));
  dlg.BitBtnOK->click();
  EXPECT_EQ(storedFolders(), (std::vector<std::string>{"/c/", "/a/", "/d/", newDisk + "/"}));
  EXPECT_EQ(rows(dlg).back(), QString::fromStdString("4    " + newDisk + "/"));
  EXPECT_TRUE(dialogs.messages().isEmpty());
}

TEST_F(Settings, FoldersAreStoredWithOneTrailingSlash) {
  for (const char* f : {"/", "/media/ktv", "/media/ktv/"})
    EXPECT_EQ(libops::storedFolder(f), std::string(f) == "/" ? "/" : "/media/ktv/") << f;
}

TEST_F(Settings, AnEmptySettingsTableGetsItsRowAndAnEmptyListStaysEmpty) {
  Tsave_all dlg(manager(), QStringLiteral("网络设定"), dialogs);
  EXPECT_EQ(dlg.view_all->count(), 0);
  EXPECT_EQ(dlg.welcome->text(), QString());
  EXPECT_FALSE(dlg.play_1->isChecked());
  dlg.welcome->setText(QStringLiteral("你好"));
  dlg.vcd_path->setText(QStringLiteral("/cd"));
  dlg.play_1->setChecked(true);
  dlg.BitBtnOK->click();
  EXPECT_EQ(rowsIn(venue.managerPath(), "close_pass_word"), 1);
  EXPECT_EQ(stored("open_face_wellcome"), "你好");
  EXPECT_EQ(stored("vcd_path"), "/cd");  // as typed
  EXPECT_EQ(stored("play_option"), "1");
  EXPECT_EQ(stored("closewindows"), "");
  EXPECT_TRUE(storedFolders().empty());
}

// A typed password is stored as the hash the stage checks; left empty it stays; the check box
// removes it.
TEST_F(Settings, ThePasswordRoundTripsThroughTheStagesCheck) {
  venue.setSettings({.closewindows = security::hash_password("old")});
  Tsave_all dlg(manager(), QStringLiteral("总体设置"), dialogs);
  dlg.BitBtnOK->click();
  EXPECT_TRUE(security::check_password("old", stored("closewindows")));

  dlg.Edit_pass->setText(QStringLiteral("新密码123"));
  dlg.BitBtnOK->click();
  const std::string hash = stored("closewindows");
  EXPECT_EQ(hash.find("新密码123"), std::string::npos);
  EXPECT_TRUE(security::check_password("新密码123", hash));
  EXPECT_FALSE(security::check_password("old", hash));
  EXPECT_EQ(dlg.Edit_pass->text(), QString());  // empty again after the save

  dlg.clear_pass->setChecked(true);
  EXPECT_FALSE(dlg.Edit_pass->isEnabled());
  dlg.BitBtnOK->click();
  EXPECT_EQ(stored("closewindows"), "");
  EXPECT_TRUE(security::check_password("", stored("closewindows")));
  EXPECT_FALSE(dlg.clear_pass->isChecked());
}

TEST_F(Settings, ReloadDiscardsEditsAndCancelClosesWithoutSaving) {
  venue.addStorage("/a/");
  venue.setSettings({.greeting = "原来的"});
  Tsave_all dlg(manager(), QStringLiteral("总体设置"), dialogs);
  dlg.show();
  dlg.welcome->setText(QStringLiteral("改过的"));
  dlg.view_all->setCurrentRow(0);
  dlg.BitBtn_del->click();
  dlg.BitBtn_cancel->click();
  EXPECT_EQ(dlg.welcome->text(), QStringLiteral("原来的"));
  EXPECT_EQ(rows(dlg), QStringList{"1    /a/"});

  dlg.welcome->setText(QStringLiteral("改过的"));
  dlg.BitBtn1->click();
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  EXPECT_EQ(stored("open_face_wellcome"), "原来的");
}

// The save is one transaction: when the settings row cannot be written, the storage list is
// still the old one, whole.
TEST_F(Settings, AFailedSaveLeavesEverythingAsItWas) {
  venue.addStorage("/a/");
  venue.addStorage("/b/");
  venue.setSettings({.greeting = "原来的"});
  execSql(venue.managerPath(),
          "CREATE TRIGGER refuse BEFORE UPDATE ON close_pass_word "
          "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  Tsave_all dlg(manager(), QStringLiteral("总体设置"), dialogs);
  dialogs.folders.push_back(QString::fromStdString(tmp.path()));  // a folder that exists
  dlg.BitBtn_add->click();
  dlg.welcome->setText(QStringLiteral("新的"));
  dlg.BitBtnOK->click();
  ASSERT_EQ(dialogs.messages().size(), 1);
  EXPECT_TRUE(dialogs.messages()[0].contains(QStringLiteral("refused by the test")));
  EXPECT_EQ(storedFolders(), (std::vector<std::string>{"/a/", "/b/"}));
  EXPECT_EQ(stored("open_face_wellcome"), "原来的");
  // The dialog keeps the edits.
  EXPECT_EQ(dlg.view_all->count(), 3);
  EXPECT_EQ(dlg.welcome->text(), QStringLiteral("新的"));
}

TEST_F(Settings, ThePhoneRequestGroupLoadsAndSavesItsSetting) {
  // A venue without the setting has phone requests off; the dialog stores what the group holds,
  // and refuses a PIN that is not four digits before anything is written.
  Tsave_all dlg(manager(), QStringLiteral("总体设置"), dialogs);
  ASSERT_NE(dlg.web_group, nullptr);
  EXPECT_FALSE(dlg.web_group->web_enabled->isChecked());
  dlg.welcome->setText(QStringLiteral("欢迎"));
  dlg.web_group->web_enabled->setChecked(true);
  dlg.web_group->web_pin->setText(QStringLiteral("12a"));
  dlg.BitBtnOKClick();
  EXPECT_EQ(dialogs.messages().size(), 1);
  EXPECT_NE(stored("open_face_wellcome"), "欢迎");
  EXPECT_FALSE(webconfig::readWebSettings(*manager()).enabled);

  dlg.web_group->web_pin->setText(QStringLiteral("2468"));
  dlg.BitBtnOKClick();
  const webconfig::WebSettings saved = webconfig::readWebSettings(*manager());
  EXPECT_TRUE(saved.enabled);
  EXPECT_EQ(saved.pin, "2468");
  EXPECT_EQ(stored("open_face_wellcome"), "欢迎");

  Tsave_all again(manager(), QStringLiteral("总体设置"), dialogs);
  EXPECT_TRUE(again.web_group->web_enabled->isChecked());
  EXPECT_EQ(again.web_group->web_pin->text(), QStringLiteral("2468"));
}

// The settings dialog saves all or nothing and never saves over what it could not read: a load
// that fails closes the dialog; the phone request group is part of the one transaction; its PIN
// counts only while phone requests are on.
TEST_F(Settings, SavesAllOrNothingAndNeverWhatItCouldNotLoad) {
  struct Case {
    const char* what;
    const char* setUp;  // SQL on the venue database before the dialog opens ("" for none)
    bool webOn;
    const char* pin;
    bool loads, saves;
    const char* message;  // part of the error shown ("" for none)
  };
  const Case cases[] = {
      {"saved", "", true, "2468", true, true, ""},
      {"a PIN that does not count while phone requests are off", "", false, "12", true, true, ""},
      {"a PIN refused while phone requests are on", "", true, "12", true, false, "房间密码"},
      {"the phone request setting refused by the database",
       "CREATE TABLE web_requests (ID INTEGER PRIMARY KEY AUTOINCREMENT, enabled BOOLEAN, "
       "port INTEGER, pin VARCHAR(4)); CREATE TRIGGER refuse BEFORE INSERT ON web_requests "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;",
       true, "2468", true, false, "refused by the test"},
      {"a phone request table that cannot be read", "CREATE TABLE web_requests (x);", true, "2468",
       false, false, "web_requests"},
      {"a settings table that cannot be read", "DROP TABLE close_pass_word;", true, "2468", false,
       false, "close_pass_word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    VenueBuilder v(dir.file("venue"));
    v.addStorage("/a/");
    v.addStorage("/b/");
    v.setSettings({.greeting = "原来的"});
    v.close();
    if (*c.setUp) execSql(v.managerPath(), c.setUp);
    auto con = store::Connection::open(v.managerPath());
    auto folders = [&] {
      store::Dataset ds(con);
      ds.setQuery(store::queries::storageFolders());
      ds.open();
      std::vector<std::string> out;
      for (int i = 0; i < ds.recordCount(); ++i, ds.next()) out.push_back(ds.asString("d_path"));
      return out;
    };
    auto greeting = [&] {
      std::vector<std::string> out;
      try {
        store::Dataset ds(con);
        ds.setQuery(store::queries::settings());
        ds.open();
        out.push_back(ds.asString("open_face_wellcome"));
      } catch (const store::Error&) {
      }
      return out;
    };
    ScriptedDialogs d;
    Tsave_all dlg(con, QStringLiteral("总体设置"), d);
    EXPECT_EQ(dlg.loadFailed(), !c.loads);
    if (!c.loads) {
      // The error, and the dialog closes as soon as it runs: nothing to save over.
      ASSERT_EQ(d.messages().size(), 1);
      EXPECT_TRUE(d.messages()[0].contains(QString::fromUtf8(c.message))) << d.messages()[0].toStdString();
      bool guardFired = false;
      QTimer::singleShot(20000, &dlg, [&] {
        guardFired = true;
        dlg.reject();
      });
      EXPECT_EQ(dlg.exec(), QDialog::Rejected);
      EXPECT_FALSE(guardFired);
      EXPECT_FALSE(dlg.isVisible());
    } else {
      EXPECT_EQ(dlg.view_all->count(), 2);
    }
    d.folders.push_back(QString::fromStdString(dir.path()));  // an existing folder
    dlg.BitBtn_addClick();
    dlg.welcome->setText(QStringLiteral("新的"));
    dlg.web_group->web_enabled->setChecked(c.webOn);
    dlg.web_group->web_pin->setText(QString::fromUtf8(c.pin));
    const int shownBefore = int(d.messages().size());
    dlg.BitBtnOKClick();
    if (c.saves) {
      EXPECT_EQ(d.messages().size(), shownBefore);
      EXPECT_EQ(folders(), (std::vector<std::string>{"/a/", "/b/", text::withSlash(dir.path())}));
      EXPECT_EQ(greeting(), std::vector<std::string>{"新的"});
      const webconfig::WebSettings web = webconfig::readWebSettings(*con);
      EXPECT_EQ(web.enabled, c.webOn);
      EXPECT_EQ(web.pin, webconfig::validPin(c.pin) ? c.pin : "");
    } else {
      // Everything as it was: the storage list, the settings row, the phone request setting.
      EXPECT_EQ(folders(), (std::vector<std::string>{"/a/", "/b/"}));
      if (c.loads) {
        ASSERT_EQ(d.messages().size(), shownBefore + 1);
        EXPECT_TRUE(d.messages().back().contains(QString::fromUtf8(c.message)))
            << d.messages().back().toStdString();
        EXPECT_EQ(greeting(), std::vector<std::string>{"原来的"});
        try {
          EXPECT_FALSE(webconfig::readWebSettings(*con).enabled);
        } catch (const store::Error&) {
        }
      } else {
        EXPECT_EQ(d.messages().size(), shownBefore);  // nothing tried at all
      }
    }
  }
}

// The file choosers of the backup dialog show their titles; the storage-folder chooser takes a
// folder typed that does not exist yet, and the settings dialog asks whether to make it.
TEST_F(Settings, ChoosersShowTheirTitlesAndATypedNewFolderIsMadeOnRequest) {
  {
    librarian::Tbackup backup(start(), songs(), dialogs, {});
    backup.BitBtn_saveas->click();
    backup.BitBtn_open->click();
    backup.suiButton1->click();
    EXPECT_EQ(dialogs.fileCaptions,
              (QStringList{"数据备份为", "数据从该位置导入", "数据从该位置合并导入"}));
  }

  const std::string plainFile = tmp.file("a_file");
  std::ofstream(plainFile) << "x";
  struct Case {
    const char* what;
    std::string typed;
    std::optional<bool> answer;  // to "create it?" (not asked: nullopt)
    bool added;
    bool exists;  // afterwards
  };
  const Case cases[] = {
      {"an existing folder", tmp.path(), std::nullopt, true, true},
      {"a new folder, made", tmp.file("新盘/歌曲"), true, true, true},
      {"a new folder, not wanted", tmp.file("不要"), false, false, false},
      {"a file, not a folder", plainFile, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDialogs d;
    Tsave_all dlg(manager(), QStringLiteral("总体设置"), d);
    d.folders.push_back(QString::fromStdString(c.typed));
    if (c.answer) d.yesNoAnswers.push_back(*c.answer);
    dlg.BitBtn_add->click();
    int asked = 0;
    for (const auto& shown : d.shown)
      if (shown.kind == "yesno") {
        ++asked;
        EXPECT_TRUE(shown.text.contains(QString::fromStdString(c.typed)));
      }
    EXPECT_EQ(asked, c.answer ? 1 : 0);
    EXPECT_EQ(dlg.view_all->count(), c.added ? 1 : 0);
    EXPECT_EQ(fs::exists(c.typed), c.exists);
    if (c.added) {
      EXPECT_TRUE(fs::is_directory(c.typed));
    }
  }

  // Qt's folder dialog itself hands back a typed folder that does not exist.
  dialogs::FolderChooser box(nullptr, QStringLiteral("添加"), QString::fromStdString(tmp.path()));
  auto* name = box.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  name->setText(QStringLiteral("还没有的文件夹"));
  box.accept();
  EXPECT_EQ(box.result(), QDialog::Accepted);
  ASSERT_EQ(box.selectedFiles().size(), 1);
  EXPECT_EQ(box.selectedFiles()[0], QString::fromStdString(tmp.file("还没有的文件夹")));
  EXPECT_FALSE(fs::exists(tmp.file("还没有的文件夹")));  // made only when the caller says so
}

}  // namespace
}  // namespace ktv::test
