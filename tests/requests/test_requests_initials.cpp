// The initials panel: opening, lookup, browsing, widths and font, and queueing the song shown.
#include <QApplication>

#include <filesystem>
#include <tuple>

#include "common/text/text.h"
#include "tests/requests/requests_fixture.h"

namespace ktv::requeststest {
namespace {

class Initials : public RequestsTest {
 protected:
  void SetUp() override {
    addStorages();
    addSong(1001, "晴天", "周杰伦");  // initials QT
    for (auto [code, title, singer, file] :
         {std::tuple{2001, "爱不爱", "甲", "ab1.avi"}, std::tuple{2002, "爱不爱我", "乙", "ab2.avi"},
          std::tuple{2003, "A爱", "丙", "ab3.avi"}}) {
      venue.writeFile(songs() + file);
      venue.addSong({.song_n = code, .dest_d = "1", .d_path = file, .s_name = title,
                     .s_star = singer, .first_line = "AB"});
    }
    start();
  }
  // Types initials and presses Enter on the panel.
  void lookUp(const QString& initials) {
    if (form->Play_Letter_panel->isHidden()) form->L1Click();
    form->letter_state = 1;  // typing, as a typed letter leaves it
    form->letter->setText(initials);
    form->letter_buttonKeyPress(QChar(13));
  }
  int width() const { return form->Play_Letter_panel->width(); }
  bool widthsTogether() const {
    return form->letter_head->width() == width() && form->letter->width() == width() &&
           form->letter_button->width() == width();
  }
};

TEST_F(Initials, L1ClickOpensAtOpeningWidthAndClosesAgain) {
  form->letter->setText("ABCDEFG");
  form->set_letter_widths(33 * 7);
  form->list_level = 31;
  form->play_class_panel->show();
  form->L1Click();
  EXPECT_FALSE(form->Play_Letter_panel->isHidden());
  EXPECT_TRUE(form->play_number_Panel->isHidden());
  EXPECT_TRUE(form->play_class_panel->isHidden());
  EXPECT_EQ(form->letter->text(), "");
  EXPECT_EQ(form->letter_state, 1);
  EXPECT_EQ(form->list_level, 0);
  EXPECT_EQ(width(), 170);
  EXPECT_TRUE(widthsTogether());
  EXPECT_EQ(form->letter->font().pixelSize(), 47);
  form->L1Click();
  EXPECT_TRUE(form->Play_Letter_panel->isHidden());
}

TEST_F(Initials, LookupIgnoresLetterCaseAndShowsTitleAndSinger) {
  for (const char* typed : {"QT", "qt", "Qt"}) {
    lookUp(QString::fromLatin1(typed));
    EXPECT_EQ(form->letter->text(), QStringLiteral("晴天周杰伦")) << typed;
    EXPECT_EQ(form->letter_state, 2);
    EXPECT_EQ(width(), 23 * 10) << typed;  // ten GBK bytes
    EXPECT_TRUE(widthsTogether());
    EXPECT_EQ(form->letter->font().pixelSize(), 32);
  }
  // Only whole values match: no prefix search.
  lookUp("Q");
  EXPECT_EQ(form->flash_text, QStringLiteral("当前歌曲不存在"));
}

TEST_F(Initials, NoMatchKeepsTheTypedLettersAndTheWholeLibrary) {
  lookUp("ZZZ");
  EXPECT_EQ(form->flash_text, QStringLiteral("当前歌曲不存在"));
  EXPECT_TRUE(form->Timer_flash->isActive());
  EXPECT_EQ(form->letter->text(), "ZZZ");
  EXPECT_EQ(form->letter_state, 1);
  EXPECT_TRUE(libraryIsWhole());
  // The browsing keys then step through the whole library rather than an empty set.
  form->letter_buttonKeyDown(188);
  EXPECT_EQ(form->letter->text(), QStringLiteral("爱不爱甲"));
}

TEST_F(Initials, BrowsingStepsThroughMatchesAndStopsAtEitherEnd) {
  lookUp("ab");
  const QString first = QStringLiteral("爱不爱甲"), second = QStringLiteral("爱不爱我乙"),
                third = QStringLiteral("A爱丙");
  EXPECT_EQ(form->letter->text(), first);
  struct Step { int key; QString shown; };
  const Step steps[] = {{188, second}, {188, third}, {188, third},
                        {190, second}, {190, first}, {190, first}};
  for (const auto& s : steps) {
    form->letter_buttonKeyDown(s.key);
    EXPECT_EQ(form->letter->text(), s.shown);
    EXPECT_EQ(form->letter_state, 2);
    EXPECT_EQ(width(), std::max(170, 23 * text::gbkLength(s.shown.toStdString())));
  }
  form->letter_buttonKeyDown(65);  // other keys do nothing here
  EXPECT_EQ(form->letter->text(), first);
}

TEST_F(Initials, BrowsingRightAfterStartUpWalksTheWholeLibrary) {
  form->letter_buttonKeyDown(188);
  EXPECT_EQ(form->letter->text(), QStringLiteral("爱不爱甲"));  // the second song of the library
  EXPECT_EQ(form->letter_state, 2);
}

TEST_F(Initials, ShortSongTextsKeepTheOpeningWidth) {
  venue.writeFile(songs() + "x.avi");
  venue.addSong({.song_n = 5, .dest_d = "1", .d_path = "x.avi", .s_name = "X", .s_star = "",
                 .first_line = "X"});
  start();
  lookUp("x");
  EXPECT_EQ(form->letter->text(), "X");
  EXPECT_EQ(width(), 170);
  EXPECT_TRUE(widthsTogether());
}

TEST_F(Initials, QueuesTheSongShownAsACodeRequestWould) {
  lookUp("QT");
  form->letter_buttonKeyPress(QChar(13));
  const auto byInitials = queueInFile();
  EXPECT_EQ(form->flash_text, QStringLiteral("晴天 正在加入"));
  EXPECT_EQ(form->letter->text(), "");
  EXPECT_EQ(form->letter_state, 2);
  EXPECT_TRUE(libraryIsWhole());
  EXPECT_EQ(form->next_song_name->text(), QStringLiteral("下一首:晴天"));
  // An immediate second Enter on the emptied display queues nothing.
  form->letter_buttonKeyPress(QChar(13));
  EXPECT_EQ(queueInFile().size(), 1u);
  const auto byCode = requestByCode("1001");
  ASSERT_EQ(byInitials.size(), 1u);
  ASSERT_EQ(byCode.size(), 1u);
  EXPECT_EQ(byInitials[0].number, byCode[0].number);
  EXPECT_EQ(byInitials[0].song_name, byCode[0].song_name);
  EXPECT_EQ(byInitials[0].song_path, byCode[0].song_path);
}

TEST_F(Initials, MissingFileKeepsTheSongShownForAnotherTry) {
  lookUp("ab");
  form->letter_buttonKeyDown(188);  // 爱不爱我乙, file ab2.avi
  std::filesystem::remove(songs() + "ab2.avi");
  form->letter_buttonKeyPress(QChar(13));
  EXPECT_EQ(form->flash_text, QStringLiteral("当前歌曲不存在"));
  EXPECT_EQ(form->letter->text(), QStringLiteral("爱不爱我乙"));
  EXPECT_EQ(form->letter_state, 2);
  EXPECT_TRUE(queueInFile().empty());
  // Once the file is back, Enter queues the song still on display, not another one.
  venue.writeFile(songs() + "ab2.avi");
  form->letter_buttonKeyPress(QChar(13));
  EXPECT_EQ(queueInFile(), (std::vector<QueueEntry>{{"2002", "爱不爱我", songs() + "ab2.avi"}}));
}

TEST_F(Initials, AfterAMissingFileBrowsingStaysInTheMatches) {
  lookUp("ab");
  form->letter_buttonKeyDown(188);  // 爱不爱我乙
  std::filesystem::remove(songs() + "ab2.avi");
  form->letter_buttonKeyPress(QChar(13));
  EXPECT_EQ(form->flash_text, QStringLiteral("当前歌曲不存在"));
  // Comma and period go on through the three matches, not through the whole library.
  struct Step { int key; QString shown; };
  for (const Step& st : {Step{188, QStringLiteral("A爱丙")}, Step{188, QStringLiteral("A爱丙")},
                         Step{190, QStringLiteral("爱不爱我乙")}, Step{190, QStringLiteral("爱不爱甲")},
                         Step{190, QStringLiteral("爱不爱甲")}}) {
    form->letter_buttonKeyDown(st.key);
    EXPECT_EQ(form->letter->text(), st.shown);
  }
  form->letter_buttonKeyPress(QChar(13));
  EXPECT_EQ(queueInFile(), (std::vector<QueueEntry>{{"2001", "爱不爱", songs() + "ab1.avi"}}));
  EXPECT_TRUE(libraryIsWhole());
}

TEST_F(Initials, RandomPlayLeavesTheSongShownAlone) {
  venue.setSettings({.play_option = true});
  start();
  lookUp("ab");
  form->letter_buttonKeyDown(188);  // 爱不爱我乙 on display
  // Random play draws over the whole library, with a query of its own.
  readRandomLibrary();
  form->random_draw = [](int n) {
    EXPECT_EQ(n, 4);
    return 3;  // the last song of the library: A爱
  };
  form->Timer_sjTimer();
  ASSERT_TRUE(form->playing);
  EXPECT_EQ(form->current_file, QString::fromStdString(songs() + "ab3.avi"));
  EXPECT_EQ(form->letter->text(), QStringLiteral("爱不爱我乙"));
  // Enter queues the song on display, and the browsing keys still walk the matches.
  form->letter_buttonKeyDown(190);
  form->letter_buttonKeyDown(188);
  EXPECT_EQ(form->letter->text(), QStringLiteral("爱不爱我乙"));
  form->letter_buttonKeyPress(QChar(13));
  EXPECT_EQ(queueInFile(), (std::vector<QueueEntry>{{"2002", "爱不爱我", songs() + "ab2.avi"}}));
}

TEST_F(Initials, EnterWithNothingTypedDoesNothing) {
  form->L1Click();
  form->letter_buttonKeyPress(QChar(13));
  EXPECT_EQ(form->flash_text, "");
  EXPECT_EQ(form->letter_state, 1);
  EXPECT_TRUE(queueInFile().empty());
}

TEST_F(Initials, TypedKeysLookUpBrowseAndQueue) {
  showWindow();
  typeKeys("abcdef");
  EXPECT_FALSE(form->Play_Letter_panel->isHidden());
  EXPECT_TRUE(form->play_number_Panel->isHidden());
  EXPECT_EQ(form->letter->text(), "abcdef");
  EXPECT_EQ(width(), 198);  // six letters
  for (int i = 0; i < 4; ++i) pressKey(Qt::Key_Backspace, QStringLiteral("\b"));
  EXPECT_EQ(form->letter->text(), "ab");
  EXPECT_EQ(QApplication::focusWidget(), form->letter_button);
  pressKey(Qt::Key_Return, QStringLiteral("\r"));
  EXPECT_EQ(form->letter->text(), QStringLiteral("爱不爱甲"));
  pressKey(Qt::Key_Comma, QStringLiteral(","));
  EXPECT_EQ(form->letter->text(), QStringLiteral("爱不爱我乙"));
  pressKey(Qt::Key_Period, QStringLiteral("."));
  EXPECT_EQ(form->letter->text(), QStringLiteral("爱不爱甲"));
  pressKey(Qt::Key_Return, QStringLiteral("\r"));
  EXPECT_EQ(queueInFile(), (std::vector<QueueEntry>{{"2001", "爱不爱", songs() + "ab1.avi"}}));
  // A letter after a request starts new initials.
  typeKeys("q");
  EXPECT_EQ(form->letter->text(), "q");
  EXPECT_EQ(form->letter_state, 1);
}

// A phone request between an initials lookup and the guest's next key changes nothing of what
// the panel shows, browses or queues, whatever became of the phone's request.
TEST_F(Initials, PhoneRequestsLeaveTheInitialsPanelsQueryAlone) {
  venue.addSong({.song_n = 3001, .dest_d = "1", .d_path = "gone.avi", .s_name = "不见了"});
  struct Case {
    const char* what;
    std::int64_t code;
    bool found, queued;
  };
  for (const Case& c : {Case{"queued", 1001, true, true}, Case{"no such code", 9999, false, false},
                        Case{"its file missing", 3001, true, false}}) {
    SCOPED_TRACE(c.what);
    start();
    const std::size_t before = queueInFile().size();
    lookUp("ab");
    ASSERT_EQ(form->letter->text(), QStringLiteral("爱不爱甲"));
    const stage::TForm1::PhoneRequest r = form->phone_request(c.code);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.queued, c.queued);
    EXPECT_EQ(form->letter->text(), QStringLiteral("爱不爱甲"));
    EXPECT_EQ(form->letter_state, 2);
    // Comma steps to the next match, not to the library's second song; Enter queues it.
    form->letter_buttonKeyDown(188);
    EXPECT_EQ(form->letter->text(), QStringLiteral("爱不爱我乙"));
    form->letter_buttonKeyPress(QChar(13));
    const std::vector<QueueEntry> queued = queueInFile();
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.back(), (QueueEntry{"2002", "爱不爱我", songs() + "ab2.avi"}));
    EXPECT_EQ(queued.size(), before + (c.queued ? 2u : 1u));
    // Enter right after a lookup queues the song shown, with a phone request in between.
    lookUp("ab");
    form->phone_request(c.code);
    form->letter_buttonKeyPress(QChar(13));
    EXPECT_EQ(queueInFile().back(), (QueueEntry{"2001", "爱不爱", songs() + "ab1.avi"}));
  }
}

}  // namespace
}  // namespace ktv::requeststest
