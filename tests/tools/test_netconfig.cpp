// netconfig on a real venue: its data module, the settings dialog as its window, and its saves
// beside the stage writing the same database.
#include <QListWidget>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/store/store.h"
#include "stage/dm.h"
#include "tests/tools/tools_fixture.h"
#include "tools/netconfig/netconfig.h"

namespace ktv::toolstest {
namespace {

// Before each test the fixture stores two folders, /media/a/ and then /media/b/, plus a greeting
// and phone number. The two helpers read the manager database back through connections of their
// own, so they see what was committed to the file rather than what the window holds.
class NetconfigTest : public ToolsTest {
 protected:
  void SetUp() override {
    venue.addStorage("/media/a/");
    venue.addStorage("/media/b/");
    venue.setSettings({.greeting = "欢迎光临", .telephone = "123"});
  }
  // Record numbers are 1-based, so the loop runs from 1 to recordCount and keeps the stored order
  // of the folders.
  std::vector<std::string> foldersInFile() const {
    store::Dataset ds(store::Connection::open(venue.managerPath()));
    ds.setQuery(store::queries::storageFolders());
    ds.open();
    std::vector<std::string> out;
    for (int i = 1; i <= ds.recordCount(); ++i) {
      ds.setRecNo(i);
      out.push_back(ds.asString("d_path"));
    }
    return out;
  }
  std::string greetingInFile() const {
    store::Dataset ds(store::Connection::open(venue.managerPath()));
    ds.setQuery(store::queries::settings());
    ds.open();
    // This reads the current record right after open, so it takes the greeting from the first row
    // the settings query returns.
    return ds.asString("open_face_wellcome");
  }
};

// The data module's constructor must throw store::Error when it cannot open its manager. Each pass
// builds a manager holding only one of the two tables, and the error must name the table that is
// missing: with only save_path present, the message has to contain close_pass_word.
TEST_F(NetconfigTest, AManagerOrATableThatCannotBeOpenedStopsTheStart) {
  EXPECT_THROW(netconfig::Tdm(tmp.path() + "nowhere/"), store::Error);
  for (const char* table : {"save_path", "close_pass_word"}) {
    SCOPED_TRACE(table);
    test::TempDir other;
    std::filesystem::create_directories(other.path() + "sysdata");
    execSql(store::managerPath(other.path()),
            std::string("CREATE TABLE ") + table + " (ID INTEGER PRIMARY KEY, d_path TEXT);");
    try {
      netconfig::Tdm dm(other.path());
      ADD_FAILURE() << "opened without one of its tables";
    } catch (const store::Error& e) {
      EXPECT_NE(std::string(e.what()).find(table == std::string("save_path") ? "close_pass_word"
                                                                              : "save_path"),
                std::string::npos)
          << e.what();
    }
  }
  // On the full venue both datasets open, and the folder query holds the two folders added in
  // SetUp.
  netconfig::Tdm dm(venue.folder());
  EXPECT_TRUE(dm.password->active());
  EXPECT_TRUE(dm.ADOQuery_manager->active());
  EXPECT_EQ(dm.ADOQuery_manager->recordCount(), 2);
}

TEST_F(NetconfigTest, TheSettingsDialogIsTheWindowOkSavesAndStaysCancelEnds) {
  netconfig::Tdm dm(venue.folder());
  auto form = netconfig::makeMainWindow(dm, dialogs);
  // The spy counts finished signals. OK must leave the count at 0, while cancel and the close box
  // must each raise it to 1.
  QSignalSpy finished(form.get(), &QDialog::finished);
  form->show();
  EXPECT_EQ(form->windowTitle(), QString::fromUtf8("网络设定"));
  ASSERT_EQ(form->view_all->count(), 2);
  // Each list item is the folder's 1-based number, four spaces, and then its path.
  EXPECT_TRUE(form->view_all->item(0)->text().startsWith("1    "));
  EXPECT_TRUE(form->view_all->item(1)->text().endsWith("/media/b/"));
  EXPECT_EQ(form->welcome->text(), QString::fromUtf8("欢迎光临"));

  form->welcome->setText(QString::fromUtf8("新的欢迎词"));
  form->BitBtnOK->click();
  EXPECT_EQ(greetingInFile(), "新的欢迎词");
  EXPECT_TRUE(form->isVisible());  // "确定" leaves the program running
  EXPECT_EQ(finished.count(), 0);
  // "复位" after "确定" lists the stored folders again, numbered in order.
  form->view_all->clear();
  // The list is emptied first so that a count of 2 afterwards can only come from this button
  // reloading it.
  form->BitBtn_cancel->click();
  ASSERT_EQ(form->view_all->count(), 2);
  EXPECT_TRUE(form->view_all->item(1)->text().startsWith("2    "));

  // "取消" ends the program and writes nothing.
  form->welcome->setText(QString::fromUtf8("不保存"));
  form->BitBtn1->click();
  EXPECT_EQ(finished.count(), 1);
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(greetingInFile(), "新的欢迎词");
  EXPECT_EQ(foldersInFile(), (std::vector<std::string>{"/media/a/", "/media/b/"}));

  // So does the close box.
  auto again = netconfig::makeMainWindow(dm, dialogs);
  // This is a second window on the same data module. Closing it must end it exactly as cancel
  // does, and no dialog may appear anywhere in the test.
  QSignalSpy closed(again.get(), &QDialog::finished);
  again->show();
  again->close();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(dialogs.shown.empty());
}

// A thread with its own stage data module appends 150 queue rows to the manager database while the
// window saves settings 25 times. No append may fail, no error dialog may appear, and every row
// must land. The greeting must be the one from the last pass, i = 24.
TEST_F(NetconfigTest, SavesBesideTheStageWritingTheQueueLoseNothing) {
  netconfig::Tdm dm(venue.folder());
  auto form = netconfig::makeMainWindow(dm, dialogs);
  constexpr int kRequests = 150;
  std::atomic<bool> failed{false};
  std::string stageError;
  std::thread stageSide([&] {
    try {
      // The stage data module is built inside the thread, so its connections are made and used
      // only on that thread.
      stage::Tdm stage(venue.folder());
      for (int i = 0; i < kRequests; ++i) {
        stage.song_queue->append();
        stage.song_queue->setString("number", std::to_string(1000 + i));
        stage.song_queue->setString("song_name", "请求" + std::to_string(i));
        stage.song_queue->post();
      }
    } catch (const std::exception& e) {
      stageError = e.what();
      failed = true;
    }
  });
  for (int i = 0; i < 25; ++i) {
    form->welcome->setText(QString::fromUtf8("欢迎") + QString::number(i));
    form->BitBtnOK->click();
  }
  stageSide.join();
  EXPECT_FALSE(failed) << stageError;
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_EQ(queueInFile().size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(greetingInFile(), "欢迎24");
  EXPECT_EQ(foldersInFile(), (std::vector<std::string>{"/media/a/", "/media/b/"}));
}

}  // namespace
}  // namespace ktv::toolstest
