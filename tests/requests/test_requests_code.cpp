// The code panel: opening and closing, requests by code, Video CD tracks, the queue entries
// written and every outcome's flash text.
#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <filesystem>

#include "common/store/store.h"
#include "tests/requests/requests_fixture.h"

namespace ktv::requeststest {
namespace {

using Code = RequestsTest;

// Checks the starting layout at 800x600: each panel's geometry and hidden flag, the captions, and
// the code field's state and font.
TEST_F(Code, PanelsStartInPlaceWithOnlyTheCodePanelShowing) {
  start();
  struct Expect { const char* name; QRect geometry; bool visible; };
  const Expect table[] = {
      {"play_number_Panel", {20, 60, 137, 79}, true},
      {"play_number_had", {0, 0, 137, 33}, true},
      {"number", {0, 32, 137, 47}, true},
      {"play_number_Button", {0, 0, 137, 33}, true},
      {"Play_Letter_panel", {20, 60, 170, 79}, false},
      {"letter_head", {0, 0, 170, 33}, true},
      {"letter", {0, 32, 170, 47}, true},
      {"letter_button", {0, 0, 170, 33}, true},
      {"play_name_panel", {20, 60, 193, 521}, false},
      {"play_star_Panel", {20, 60, 193, 521}, false},
      {"play_class_panel", {20, 56, 197, 525}, false},
      {"play_lang_panel", {20, 60, 193, 521}, false},
      {"play_name", {0, 32, 240, 489}, true},
      {"play_class_had", {0, 0, 197, 33}, true},
  };
  // Widgets are found by object name; ASSERT stops at a missing name before it is dereferenced.
  for (const auto& e : table) {
    auto* w = form->findChild<QWidget*>(QString::fromLatin1(e.name));
    ASSERT_NE(w, nullptr) << e.name;
    EXPECT_EQ(w->geometry(), e.geometry) << e.name;
    // isHidden reflects only the widget's own flag, so children inside hidden panels still count
    // as visible here.
    EXPECT_EQ(!w->isHidden(), e.visible) << e.name;
  }
  EXPECT_EQ(form->play_number_had->text(), QStringLiteral("代号点歌"));
  const std::pair<const char*, const char*> captions[] = {
      {"letter_head", "字母点歌"}, {"play_name_had", "字数点歌"}, {"play_star_had", "歌星点歌"},
      {"play_class_had", "类别点歌"}, {"play_lang_had", "语种点歌"}};
  for (const auto& [name, caption] : captions)
    EXPECT_EQ(form->findChild<QLabel*>(QString::fromLatin1(name))->text(), QString::fromUtf8(caption))
        << name;
  EXPECT_FALSE(form->number->isEnabled());
  EXPECT_TRUE(form->number->isReadOnly());
  // The button must not take tab focus.
  EXPECT_EQ(form->play_number_Button->focusPolicy() & Qt::TabFocus, 0);
  EXPECT_EQ(form->number->font().pixelSize(), 47);
  EXPECT_TRUE(form->number->font().bold());
}

TEST_F(Code, PanelsScaleWithTheScreen) {
  start(QSize(1024, 768));
  // Geometry scales by 1024/800 = 768/600 = 1.28 and is rounded: x 20→26, y 60→77, width 137→175,
  // height 79→101, and the font 47→60.
  EXPECT_EQ(form->play_number_Panel->geometry(), QRect(26, 77, 175, 101));
  // Likewise 20,56,197,525 become 26,72,252,672.
  EXPECT_EQ(form->play_class_panel->geometry(), QRect(26, 72, 252, 672));
  EXPECT_EQ(form->number->font().pixelSize(), 60);
}

TEST_F(Code, N1ClickTogglesThePanelAndHidesTheOthers) {
  start();
  form->number->setText("12");
  form->list_level = 21;
  form->play_star_Panel->show();
  form->N1Click();  // visible at start: closes
  EXPECT_TRUE(form->play_number_Panel->isHidden());
  EXPECT_TRUE(form->play_star_Panel->isHidden());
  EXPECT_EQ(form->number->text(), "12");  // hiding keeps the code
  EXPECT_EQ(form->list_level, 21);
  form->Play_Letter_panel->show();
  // Reopening clears the code, resets list_level to 0 and hides the letter panel.
  form->N1Click();
  EXPECT_FALSE(form->play_number_Panel->isHidden());
  EXPECT_TRUE(form->Play_Letter_panel->isHidden());
  EXPECT_EQ(form->number->text(), "");
  EXPECT_EQ(form->list_level, 0);
}

TEST_F(Code, EveryOutcomeOfARequest) {
  addStorages();
  addSong(1001, "晴天", "周杰伦");
  venue.addSong({.song_n = 1003, .dest_d = "1", .d_path = "gone.avi", .s_name = "没有文件"});
  venue.writeFile(songs() + "zero.avi");
  venue.addSong({.song_n = 1004, .dest_d = "0", .d_path = "zero.avi", .s_name = "零号盘"});
  venue.addSong({.song_n = 1005, .dest_d = "3", .d_path = "zero.avi", .s_name = "三号盘"});
  venue.writeFile(disk2() + "second.mpg");
  // A leading space in the storage number is still read as storage 2, as the 1006 case below
  // expects.
  venue.addSong({.song_n = 1006, .dest_d = " 2", .d_path = "second.mpg", .s_name = "二号盘"});
  venue.addSong({.song_n = 1007, .dest_d = "1", .d_path = "second.mpg", .s_name = "盘号不对"});
  start();

  struct Case { const char* code; const char* flash; std::vector<QueueEntry> entries; };
  const Case table[] = {
      {"1001", "晴天 正在加入", {{"1001", "晴天", songs() + "1001.avi"}}},
      {"001001", "晴天 正在加入", {{"1001", "晴天", songs() + "1001.avi"}}},  // leading zeros
      {"1006", "二号盘 正在加入", {{"1006", "二号盘", disk2() + "second.mpg"}}},
      {"4242", "当前歌曲代号不存在", {}},
      {"1003", "当前歌曲不存在", {}},  // file missing
      {"1004", "当前歌曲不存在", {}},  // storage number 0
      {"1005", "当前歌曲不存在", {}},  // storage number beyond the storage rows
      {"1007", "当前歌曲不存在", {}},  // the file lies in another storage folder
  };
  for (const auto& c : table) {
    // Flash text and timer are reset before each case, so each case has to set its own flash and
    // restart the timer.
    form->flash_text.clear();
    form->Timer_flash->stop();
    // Failed requests must append nothing, which gives an empty vector.
    EXPECT_EQ(requestByCode(QString::fromLatin1(c.code)), c.entries) << c.code;
    EXPECT_EQ(form->flash_text, QString::fromUtf8(c.flash)) << c.code;
    EXPECT_TRUE(form->Timer_flash->isActive()) << c.code;
    EXPECT_EQ(form->number->text(), "") << c.code;
    // Success or failure, the library query is back on the whole library.
    EXPECT_TRUE(libraryIsWhole()) << c.code;
    // The first case queues 1001; later successes append behind it and failures add nothing, so
    // the caption keeps naming it.
    EXPECT_EQ(form->next_song_name->text(), QStringLiteral("下一首:晴天")) << c.code;
  }
  // No case raised a message dialog; every outcome shows only as flash text.
  EXPECT_TRUE(messages().isEmpty());
}

TEST_F(Code, EmptyCodeDoesNothing) {
  addStorages();
  addSong(1001, "晴天");
  start();
  // Enter on an empty code queues nothing, sets no flash, starts no timer and leaves the caption
  // on its default.
  form->play_number_ButtonKeyPress(QChar(13));
  EXPECT_TRUE(queueInFile().empty());
  EXPECT_EQ(form->flash_text, "");
  EXPECT_FALSE(form->Timer_flash->isActive());
  EXPECT_EQ(form->next_song_name->text(), QStringLiteral("欢 迎 点 歌"));
  form->number->setText("1001");
  form->play_number_ButtonKeyPress(QChar('5'));  // other characters are not requests
  EXPECT_TRUE(queueInFile().empty());
}

TEST_F(Code, FirstOfDuplicateCodesAndRepeatedRequestsEachQueue) {
  venue.allowRepeatedCodes();  // a library restored from a backup made before codes were guarded
  addStorages();
  addSong(7, "先来的", "甲", "first.avi");
  addSong(7, "后到的", "乙", "second.avi");
  addSong(8, "别的歌");
  start();
  const QueueEntry first{"7", "先来的", songs() + "first.avi"};
  // Of the two rows with code 7, the first added is queued both times.
  EXPECT_EQ(requestByCode("7"), std::vector<QueueEntry>{first});
  EXPECT_EQ(requestByCode("8").size(), 1u);
  EXPECT_EQ(requestByCode("7"), std::vector<QueueEntry>{first});
  EXPECT_EQ(queueInFile().size(), 3u);
  // The caption names the oldest waiting entry, not the newest.
  EXPECT_EQ(form->next_song_name->text(), QStringLiteral("下一首:先来的"));
  EXPECT_EQ(form->song_queue->rowCount(), 3);
  // The grid's selected row is the queue's current row, the head.
  EXPECT_EQ(dm->song_queue->recNo(), 1);
  EXPECT_EQ(form->song_queue->currentRow(), 0);
}

// No addStorages here, so there are no storage rows and the file lies at the venue root.
TEST_F(Code, NoStorageRowsRefusesTheRequest) {
  venue.writeFile("alone.avi");
  venue.addSong({.song_n = 1, .dest_d = "1", .d_path = "alone.avi", .s_name = "孤单"});
  start();
  EXPECT_TRUE(requestByCode("1").empty());
  EXPECT_EQ(form->flash_text, QStringLiteral("当前歌曲不存在"));
}

TEST_F(Code, StorageNumberThatIsNoNumberStopsBeforeAnyEntry) {
  addStorages();
  venue.writeFile(songs() + "x.avi");
  venue.addSong({.song_n = 1, .dest_d = "x", .d_path = "x.avi", .s_name = "坏盘号"});
  venue.addSong({.song_n = 2, .dest_d = "", .d_path = "x.avi", .s_name = "空盘号"});
  start();
  for (const char* code : {"1", "2"}) {
    form->number->setText(QString::fromLatin1(code));
    // A non-numeric storage number and an empty one both make the request throw store::Error; the
    // queue stays empty and no queue edit is left open.
    EXPECT_THROW(form->play_number_ButtonKeyPress(QChar(13)), store::Error) << code;
    EXPECT_TRUE(queueInFile().empty()) << code;
    EXPECT_FALSE(dm->song_queue->editing()) << code;
  }
  // The stage carries on: a later request is queued normally.
  addSong(3, "好歌");
  // The window is started again after adding song 3, then a normal request must still append one
  // entry.
  start();
  EXPECT_EQ(requestByCode("3").size(), 1u);
}

// Code 90003 maps to track file AVSEQ03.DAT in the MPEGAV folder under vcd_path, whatever the
// letter case; the entry uses the code as its name.
TEST_F(Code, VideoCdTracksWhateverTheLetterCase) {
  addStorages();
  venue.addSong({.song_n = 90004, .dest_d = "1", .d_path = "lib.avi", .s_name = "同号歌"});
  venue.writeFile(songs() + "lib.avi");
  const std::string disc = venue.folder() + "cdrom/";
  venue.setSettings({.vcd_path = disc});
  struct Case { const char* folder; const char* file; };
  const Case layouts[] = {{"MPEGAV", "AVSEQ03.DAT"}, {"mpegav", "avseq03.dat"},
                          {"MpegAv", "AVSEQ03.dat"}};
  for (const auto& c : layouts) {
    // Each layout starts from an empty disc folder so only one spelling exists.
    std::filesystem::remove_all(disc);
    const std::string track = venue.writeFile(disc + c.folder + "/" + c.file);
    start();
    // Moving the library cursor off its first row lets the check below show that a track request
    // leaves it where it was.
    dm->ADOQuery_song_lib->next();  // the library query is not consulted by a track
    const int row = dm->ADOQuery_song_lib->recNo();
    EXPECT_EQ(requestByCode("90003"), (std::vector<QueueEntry>{{"90003", "90003", track}})) << c.folder;
    EXPECT_EQ(form->flash_text, QStringLiteral("90003 正在加入")) << c.folder;
    EXPECT_EQ(form->number->text(), "");
    EXPECT_EQ(dm->ADOQuery_song_lib->recNo(), row);
    EXPECT_EQ(form->next_song_name->text(), QStringLiteral("下一首:90003"));
  }
  // Track 4 absent: the code is looked up in the library like any other; track 3 of an
  // unreadable disc folder, and codes outside 90001..90020, likewise.
  EXPECT_EQ(requestByCode("90004"),
            (std::vector<QueueEntry>{{"90004", "同号歌", songs() + "lib.avi"}}));
  // AVSEQ21.DAT exists, but 90021 is outside the track range, so it goes to the library and is not
  // found there.
  venue.writeFile(disc + "MPEGAV/AVSEQ21.DAT");
  EXPECT_TRUE(requestByCode("90021").empty());
  EXPECT_EQ(form->flash_text, QStringLiteral("当前歌曲代号不存在"));
  // With no disc folder set, 90003 is looked up in the library, where it is absent.
  venue.setSettings({.vcd_path = ""});
  start();
  EXPECT_TRUE(requestByCode("90003").empty());
  EXPECT_EQ(form->flash_text, QStringLiteral("当前歌曲代号不存在"));
}

// Real key events: eight digits typed, six kept, cleared with Backspace, then 1001 and Return
// queue the song.
TEST_F(Code, TypedDigitsAndEnterReachTheRequest) {
  addStorages();
  addSong(1001, "晴天");
  start();
  showWindow();
  typeKeys("12345678");
  EXPECT_EQ(form->number->text(), "123456");  // a sixth digit is taken, a seventh is not
  for (int i = 0; i < 6; ++i) pressKey(Qt::Key_Backspace, QStringLiteral("\b"));
  EXPECT_EQ(form->number->text(), "");
  typeKeys("1001");
  // Return has to land on the code button to reach the request handler.
  EXPECT_EQ(QApplication::focusWidget(), form->play_number_Button);
  pressKey(Qt::Key_Return, QStringLiteral("\r"));
  EXPECT_EQ(queueInFile(), (std::vector<QueueEntry>{{"1001", "晴天", songs() + "1001.avi"}}));
  EXPECT_EQ(form->number->text(), "");
}

// Both entry panels move when dragged by their header, and the code panel also moves when dragged
// by its body.
TEST_F(Code, EntryPanelsMoveWhenDraggedByBodyOrHeader) {
  start();
  showWindow();
  form->Play_Letter_panel->show();
  struct Case { QWidget* panel; QWidget* grip; };
  for (const Case& c : {Case{form->play_number_Panel, form->play_number_had},
                        Case{form->play_number_Panel, form->play_number_Panel},
                        Case{form->Play_Letter_panel, form->letter_head}}) {
    const QPoint before = c.panel->pos();
    const QPoint at(5, 5);
    // Builds a mouse event at a local point on the grip, with its global position, and delivers it
    // straight to the grip.
    auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons held) {
      QMouseEvent e(type, QPointF(local), QPointF(c.grip->mapToGlobal(local)), button, held,
                    Qt::NoModifier);
      QApplication::sendEvent(c.grip, &e);
    };
    send(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    // A move of (40,25) with the left button held must move the panel by the same offset.
    send(QEvent::MouseMove, at + QPoint(40, 25), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(c.panel->pos(), before + QPoint(40, 25)) << c.grip->objectName().toStdString();
    send(QEvent::MouseButtonRelease, at + QPoint(40, 25), Qt::LeftButton, Qt::NoButton);
    // Without the button held the panel stays.
    send(QEvent::MouseMove, at + QPoint(90, 90), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(c.panel->pos(), before + QPoint(40, 25));
  }
}

}  // namespace
}  // namespace ktv::requeststest
