// The stage's queue, captions, random play, queue panel and the operator's playback commands,
// driven through the handlers (the files here are stand-ins the engine never gets to play).
#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "tests/media/media_test_util.h"
#include "tests/stage/stage_fixture.h"

namespace ktv::stagetest {
namespace {

using stage::TForm1;

// Removes every row a query gives, through a connection of its own (another program's).
void removeRows(const std::string& database, store::Query query) {
  store::Dataset ds(store::Connection::open(database));
  ds.setQuery(std::move(query));
  ds.open();
  while (!ds.isEmpty()) {
    ds.first();
    ds.remove();
  }
}

class StagePlayerTest : public StageTest {
 protected:
  void SetUp() override {
    writePictures();
    addOneSong();
  }
  // Queue rows written before the stage starts (the stage reads the queue once).
  void queue(std::initializer_list<const char*> names) {
    for (const char* n : names) venue.addQueue("1", n, tmp.path() + "nowhere/" + n + ".avi");
  }
};

TEST_F(StagePlayerTest, QueueTimerStartsTheHeadAndNamesTheNextSong) {
  queue({"A", "B"});
  TForm1& f = start();
  readRandomLibrary();  // before the queue timer runs: the wait lets events in
  f.Timer_song_queue->start();
  f.Timer_sjTimer();  // a queue with rows hands over to the queue timer
  f.Timer_song_queueTimer();
  EXPECT_TRUE(f.playing);
  EXPECT_EQ(f.current_file, QString::fromStdString(tmp.path() + "nowhere/A.avi"));
  EXPECT_EQ(f.next_song_name->text(), "下一首:B");
  EXPECT_FALSE(f.Timer_song_queue->isActive());
  EXPECT_FALSE(f.Timer_sj->isActive());
  EXPECT_TRUE(f.back->isHidden());
  EXPECT_FALSE(f.Panel2->isHidden());
  EXPECT_EQ(queueInFile().size(), 1u);
  EXPECT_EQ(f.song_queue->rowCount(), 1);

  // The end of the song: welcome layer back, clock hidden, queue timer on, next entry starts.
  f.FilterGraph1GraphComplete();
  EXPECT_FALSE(f.playing);
  EXPECT_FALSE(f.back->isHidden());
  EXPECT_TRUE(f.Panel2->isHidden());
  EXPECT_TRUE(f.Timer_song_queue->isActive());
  EXPECT_FALSE(f.Timer_sj->isActive());
  EXPECT_EQ(f.next_song_name->text(), "欢 迎 点 歌");
  f.Timer_song_queueTimer();
  EXPECT_EQ(f.next_song_name->text(), "没有下一首歌曲");
  EXPECT_TRUE(queueInFile().empty());
  f.FilterGraph1GraphComplete();
  EXPECT_TRUE(f.Timer_sj->isActive());  // empty queue: random play armed again
}

TEST_F(StagePlayerTest, QueueFollowsRowsWrittenByOtherPrograms) {
  queue({"A", "B"});
  TForm1& f = start();
  // Another program (the queue viewer) deletes A, renames B and appends C.
  auto other = store::Connection::open(venue.managerPath());
  {
    store::Dataset q(other);
    q.setQuery(store::queries::requestQueue());
    q.open();
    q.remove();  // A
    q.edit();
    q.setString("song_name", "B2");
    q.post();
  }
  venue.addQueue("1", "C", tmp.path() + "nowhere/C.avi");

  f.Timer_song_queueTimer();
  EXPECT_EQ(f.current_file, QString::fromStdString(tmp.path() + "nowhere/B.avi"));  // A never
  EXPECT_EQ(f.next_song_name->text(), "下一首:C");
  EXPECT_EQ(queueInFile().size(), 1u);

  // While the request plays the queue timer rests; the clock's tick still follows the table.
  venue.addQueue("1", "D", tmp.path() + "nowhere/D.avi");
  {
    store::Dataset q(other);
    q.setQuery(store::queries::requestQueue());
    q.open();
    q.remove();  // C
  }
  f.Timer1Timer();
  EXPECT_EQ(f.next_song_name->text(), "下一首:D");
  EXPECT_EQ(f.song_queue->rowCount(), 1);
  f.FilterGraph1GraphComplete();
  f.Timer_song_queueTimer();
  EXPECT_EQ(f.current_file, QString::fromStdString(tmp.path() + "nowhere/D.avi"));
  EXPECT_TRUE(queueInFile().empty());
}

TEST_F(StagePlayerTest, FifteenIdleTicksArmRandomPlay) {
  TForm1& f = start();
  for (int i = 0; i < 14; ++i) f.Timer_song_queueTimer();
  EXPECT_FALSE(f.Timer_sj->isActive());
  f.Timer_song_queueTimer();
  EXPECT_TRUE(f.Timer_sj->isActive());
  EXPECT_EQ(f.idle_seconds, 15);
}

TEST_F(StagePlayerTest, QueuePanelDeletesAndMovesEntries) {
  queue({"A", "B", "C"});
  TForm1& f = start();
  f.N7Click();
  EXPECT_FALSE(f.song_queue_panel->isHidden());
  ASSERT_EQ(f.song_queue->rowCount(), 3);
  EXPECT_EQ(f.song_queue->item(1, 0)->text(), "B");

  // Move the last entry to the front: every row gets a new ID, the others keep their order.
  const auto before = queueInFile();
  f.song_queue->setCurrentCell(2, 0);
  f.N24Click();
  const auto after = queueInFile();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].second, "C");
  EXPECT_EQ(after[1].second, "A");
  EXPECT_EQ(after[2].second, "B");
  for (const auto& row : after) EXPECT_GT(row.first, before.back().first);
  EXPECT_EQ(f.next_song_name->text(), "下一首:C");
  EXPECT_EQ(f.song_queue->item(0, 0)->text(), "C");

  // Delete the middle entry.
  f.song_queue->setCurrentCell(1, 0);
  f.N23Click();
  ASSERT_EQ(queueInFile().size(), 2u);
  EXPECT_EQ(queueInFile()[1].second, "B");
  EXPECT_EQ(f.next_song_name->text(), "下一首:C");
  EXPECT_EQ(f.song_queue->rowCount(), 2);

  f.N23Click();
  f.N23Click();
  EXPECT_TRUE(queueInFile().empty());
  EXPECT_EQ(f.next_song_name->text(), "没有下一首歌曲");
  f.N23Click();  // nothing left: nothing happens
  f.N24Click();
  f.N7Click();
  EXPECT_TRUE(f.song_queue_panel->isHidden());
}

TEST_F(StagePlayerTest, RandomPlayWalksForwardFromTheDraw) {
  // Library (after the fixture's song 1001 at position 1):
  //   2 album song (skipped)   3 no storage row   4 missing file   5 playable   6 no storage row
  venue.writeFile("songs/five.avi");
  venue.addSongs({{.song_n = 2, .d_path = "x.avi", .s_name = "唱片", .ok_num = "7"},
                  {.song_n = 3, .dest_d = "9", .d_path = "x.avi", .s_name = "错盘"},
                  {.song_n = 4, .d_path = "gone.avi", .s_name = "不见了"},
                  {.song_n = 5, .d_path = "five.avi", .s_name = "第五首"},
                  {.song_n = 6, .dest_d = "9", .d_path = "x.avi", .s_name = "错盘二"}});
  venue.setSettings({.play_option = true});
  struct Case {
    int draw;
    const char* caption;
    const char* file;  // started, or nullptr
  };
  // The walk goes in slices between other events: in one slice, or one song per slice; the
  // song it starts is the same.
  for (const int sliceMs : {8, 0})
  for (const Case& c : {Case{0, "第一首", "songs/one.avi"},
                        Case{1, "目标盘号不对", nullptr},  // album song skipped, then no storage row
                        Case{3, "第五首", "songs/five.avi"},  // missing file, then the next song
                        Case{5, "目标盘号不对", nullptr}}) {  // only the last song is tried
    SCOPED_TRACE(c.draw);
    SCOPED_TRACE(sliceMs);
    form.reset();
    dm.reset();
    TForm1& f = start();
    readRandomLibrary();
    f.random_slice_ms = sliceMs;
    f.random_draw = [&](int n) {
      EXPECT_EQ(n, 6);
      return c.draw;
    };
    f.Timer_sj->start();
    f.Timer_sjTimer();
    if (sliceMs == 0) {
      // The events between slices also let the engine refuse the stand-in file once started;
      // what counts here is which file was started, or the caption of a walk without a start.
      if (c.draw == 1 || c.draw == 3) {
        EXPECT_TRUE(f.random_walk_running());
      }
      ASSERT_TRUE(waitUntil([&] { return !f.random_walk_running(); }));
      if (c.file) {
        EXPECT_TRUE(f.current_file.endsWith(c.file)) << f.current_file.toStdString();
      } else {
        EXPECT_EQ(f.next_song_name->text(), c.caption);
      }
      continue;
    }
    EXPECT_FALSE(f.random_walk_running());
    EXPECT_EQ(f.next_song_name->text(), c.caption);
    EXPECT_EQ(f.playing, c.file != nullptr);
    EXPECT_EQ(f.Timer_sj->isActive(), c.file == nullptr);
    if (c.file) {
      EXPECT_TRUE(f.current_file.endsWith(c.file)) << f.current_file.toStdString();
      EXPECT_TRUE(f.back->isHidden());
    }
  }
}

TEST_F(StagePlayerTest, RandomPlayKeepsOneMissingPathForTheTick) {
  // A missing file and then a song without a storage row: both read "没找到歌曲文件".
  venue.addSongs({{.song_n = 2, .d_path = "gone.avi", .s_name = "不见了"},
                  {.song_n = 3, .dest_d = "9", .d_path = "x.avi", .s_name = "错盘"}});
  venue.setSettings({.play_option = true});
  TForm1& f = start();
  readRandomLibrary();
  f.random_draw = [](int) { return 1; };
  f.Timer_sjTimer();
  EXPECT_EQ(f.next_song_name->text(), "没找到歌曲文件");
  EXPECT_FALSE(f.playing);
}

TEST_F(StagePlayerTest, RandomWalkLetsEventsInAndGivesWayToARequest) {
  // Songs 2..5 missing, song 6 playable: one song per slice.
  venue.writeFile("songs/six.avi");
  venue.addSongs({{.song_n = 2, .d_path = "gone2.avi", .s_name = "缺二"},
                  {.song_n = 3, .d_path = "gone3.avi", .s_name = "缺三"},
                  {.song_n = 4, .d_path = "gone4.avi", .s_name = "缺四"},
                  {.song_n = 5, .d_path = "gone5.avi", .s_name = "缺五"},
                  {.song_n = 6, .d_path = "six.avi", .s_name = "第六首"}});
  venue.setSettings({.play_option = true});
  TForm1& f = start();
  readRandomLibrary();
  f.random_slice_ms = 0;
  f.random_draw = [](int) { return 1; };
  f.Timer_sj->start();
  f.Timer_sjTimer();
  EXPECT_TRUE(f.random_walk_running());
  EXPECT_FALSE(f.playing);
  EXPECT_EQ(f.next_song_name->text(), "没找到歌曲文件");
  f.Timer_sjTimer();  // a tick while the walk goes on draws nothing new
  // (The stand-in file is then refused by the engine; what counts is which file was started.)
  ASSERT_TRUE(waitUntil([&] { return !f.random_walk_running(); }));
  EXPECT_TRUE(f.current_file.endsWith("songs/six.avi")) << f.current_file.toStdString();

  // A request that arrives while the walk is under way ends it: the queue has the say.
  TForm1& g = start();
  readRandomLibrary();
  g.random_slice_ms = 0;
  g.random_draw = [](int) { return 1; };
  g.Timer_sjTimer();
  ASSERT_TRUE(g.random_walk_running());
  g.append_queue_entry("1001", "第一首", venue.folder() + "songs/one.avi");
  ASSERT_TRUE(waitUntil([&] { return !g.random_walk_running(); }));
  EXPECT_FALSE(g.playing);
  EXPECT_TRUE(g.current_file.isEmpty());
  g.Timer_song_queueTimer();
  EXPECT_TRUE(g.current_file.endsWith("songs/one.avi"));
}

TEST_F(StagePlayerTest, RandomPlayDrawsFromSongsAddedSinceItLastRead) {
  // Songs the librarian adds while the stage runs are drawn at the next arming of random play.
  venue.setSettings({.play_option = true});
  // The first song's file is missing, so the first walk starts nothing that could fail while
  // the library is read again.
  std::filesystem::remove(venue.folder() + "songs/one.avi");
  TForm1& f = start();
  readRandomLibrary();
  std::vector<int> sizes;
  f.random_draw = [&](int n) {
    sizes.push_back(n);
    return n - 1;
  };
  f.Timer_sjTimer();
  venue.writeFile("songs/new.avi");
  venue.addSong({.song_n = 2, .d_path = "new.avi", .s_name = "新歌"});
  readRandomLibrary();  // armed again (15 idle ticks, or a song ended), and read
  f.playing = false;
  f.Timer_sjTimer();
  EXPECT_EQ(sizes, (std::vector<int>{1, 2}));
  EXPECT_TRUE(f.current_file.endsWith("songs/new.avi")) << f.current_file.toStdString();
}

TEST_F(StagePlayerTest, RandomPlayOffOrPlayingDoesNothing) {
  venue.setSettings({.play_option = false});
  TForm1& f = start();
  readRandomLibrary();
  int draws = 0;
  f.random_draw = [&](int) {
    ++draws;
    return 0;
  };
  f.Timer_sj->start();
  f.Timer_sjTimer();
  EXPECT_EQ(draws, 0);
  EXPECT_TRUE(f.Timer_sj->isActive());  // keeps ticking without effect
  EXPECT_EQ(f.next_song_name->text(), "欢 迎 点 歌");

  form.reset();
  dm.reset();
  venue.setSettings({.play_option = true});
  TForm1& g = start();
  readRandomLibrary();
  g.random_draw = [&](int) {
    ++draws;
    return 0;
  };
  g.playing = true;  // a song plays: no draw
  g.Timer_sjTimer();
  EXPECT_EQ(draws, 0);
}

TEST_F(StagePlayerTest, FileOpenedByHandLeavesTheWaitingRequests) {
  queue({"A"});
  venue.setSettings({.vcd_path = tmp.path() + "cd/"});
  venue.writeFile(tmp.path() + "cd/MPEGAV/AVSEQ01.dat");
  const std::string chosen = venue.writeFile("own/我的歌.mpg");
  TForm1& f = start();
  f.Timer_song_queue->start();
  dialogs.files.push_back(QString::fromStdString(chosen));
  f.O1Click();
  EXPECT_EQ(dialogs.lastOpenFolder, QString::fromStdString(tmp.path() + "cd/MPEGAV"));
  ASSERT_EQ(dialogs.lastFilters.size(), 11);
  EXPECT_EQ(dialogs.lastFilters[9], "所有格式|*.asf;*.dat;*.mp3;*.wav;*.avi;*.rmvb;*.wmv;*.rm;*.mpg;"
                                    "*.vob;*.mkv;*.mp4;*.m4a;*.ogg;*.wma;*.flac");
  EXPECT_EQ(dialogs.lastSelectedFilter, 10);
  EXPECT_TRUE(f.playing);
  EXPECT_EQ(f.current_file, QString::fromStdString(chosen));
  EXPECT_EQ(f.next_song_name->text(), "我的歌");
  EXPECT_EQ(queueInFile().size(), 1u);
  EXPECT_TRUE(f.Timer_song_queue->isActive());  // a request still cuts in

  // Cancelled: nothing changes.
  f.O1Click();
  EXPECT_EQ(f.current_file, QString::fromStdString(chosen));
}

TEST_F(StagePlayerTest, DeleteCurrentSongAsksFirst) {
  TForm1& f = start();
  f.N19Click();  // not playing: no question
  EXPECT_TRUE(dialogs.shown.empty());

  f.playing = true;
  f.close_disp();
  dialogs.yesNoAnswers = {false, true};
  f.N19Click();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].caption, "取消");
  EXPECT_EQ(dialogs.shown[0].text, "确实要删除当前歌曲吗？");
  EXPECT_TRUE(f.playing);
  f.N19Click();
  EXPECT_FALSE(f.playing);
  EXPECT_FALSE(f.back->isHidden());
  EXPECT_TRUE(f.Timer_song_queue->isActive());
  EXPECT_FALSE(f.Timer_sj->isActive());
  EXPECT_EQ(f.next_song_name->text(), "欢 迎 点 歌");
}

TEST_F(StagePlayerTest, DeleteQuestionOutlivedByItsSongStopsNothing) {
  queue({"A", "B"});
  TForm1& f = start();
  f.Timer_song_queueTimer();
  ASSERT_TRUE(f.playing);
  // While the question is open, A ends and B starts.
  dialogs.whileAsking = [&] {
    f.FilterGraph1GraphComplete();
    f.Timer_song_queueTimer();
  };
  dialogs.yesNoAnswers = {true};
  f.N19Click();
  EXPECT_TRUE(f.playing);
  EXPECT_EQ(f.current_file, QString::fromStdString(tmp.path() + "nowhere/B.avi"));
  EXPECT_TRUE(f.back->isHidden());
  EXPECT_EQ(f.next_song_name->text(), "没有下一首歌曲");

  // A question about the song still playing stops it.
  dialogs.yesNoAnswers = {true};
  f.N19Click();
  EXPECT_FALSE(f.playing);

}

TEST_F(StagePlayerTest, PauseCaptionIsThePausedState) {
  TForm1& f = start();
  f.P1Click();
  EXPECT_EQ(f.P1->text(), "暂停(&I)");  // not playing
  f.playing = true;
  f.P1Click();
  EXPECT_EQ(f.P1->text(), "继续(&I)");
  f.P1Click();
  EXPECT_EQ(f.P1->text(), "暂停(&I)");
  // A song that starts plays, paused or not before: so does one played again.
  const QString song = QString::fromStdString(test::smallClip());
  f.P1Click();
  ASSERT_EQ(f.P1->text(), "继续(&I)");
  f.PlayFile(song, false);
  EXPECT_EQ(f.P1->text(), "暂停(&I)");
  EXPECT_FALSE(f.paused());
  f.P1Click();
  ASSERT_TRUE(f.paused());
  f.N22Click();
  EXPECT_EQ(f.P1->text(), "暂停(&I)");
  EXPECT_FALSE(f.paused());
}

// Another program changes the queue while the operator has an entry selected on the queue panel:
// the re-read keeps that entry selected by its ID and Scroll Lock deletes it wherever it now
// stands; when it is gone nothing is selected, and Scroll Lock and Insert do nothing.
TEST_F(StagePlayerTest, QueueReReadKeepsTheOperatorsSelectionByID) {
  auto other = store::Connection::open(venue.managerPath());
  // Runs fn on the queue row named name, through the other program's connection.
  auto onRow = [&](const std::string& name, const std::function<void(store::Dataset&)>& fn) {
    store::Dataset q(other);
    q.setQuery(store::queries::requestQueue());
    q.open();
    for (int i = 1; i <= q.recordCount(); ++i) {
      q.setRecNo(i);
      if (q.asString("song_name") == name) return fn(q);
    }
    FAIL() << "no row " << name;
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* selected;  // the entry selected after the re-read; nullptr: none
    std::vector<std::string> afterScrollLock;
  };
  const Case cases[] = {
      {"an entry appended", [&] { venue.addQueue("1", "D", "/nowhere/D.avi"); }, "B", {"A", "C", "D"}},
      {"the head deleted", [&] { onRow("A", [](store::Dataset& q) { q.remove(); }); }, "B", {"C"}},
      {"the selected entry renamed",
       [&] {
         onRow("B", [](store::Dataset& q) {
           q.edit();
           q.setString("song_name", "B2");
           q.post();
         });
       },
       "B2", {"A", "C"}},
      {"the selected entry deleted", [&] { onRow("B", [](store::Dataset& q) { q.remove(); }); },
       nullptr, {"A", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form.reset();
    dm.reset();
    removeRows(venue.managerPath(), store::queries::requestQueue());
    queue({"A", "B", "C"});
    TForm1& f = start();
    f.N7Click();
    f.song_queue->setCurrentCell(1, 0);  // the operator selects B
    c.change();
    f.follow_queue_table();
    const QList<QTableWidgetItem*> selection = f.song_queue->selectedItems();
    if (c.selected) {
      ASSERT_EQ(selection.size(), 1);
      EXPECT_EQ(selection[0]->text(), c.selected);
      EXPECT_EQ(f.dm.song_queue->asString("song_name"), c.selected);
    } else {
      EXPECT_TRUE(selection.isEmpty());
      EXPECT_EQ(f.song_queue->currentRow(), -1);
      f.song_queueKeyDown(45);  // Insert moves nothing
    }
    f.song_queueKeyDown(145);  // Scroll Lock
    std::vector<std::string> left;
    for (const auto& row : queueInFile()) left.push_back(row.second);
    EXPECT_EQ(left, c.afterScrollLock);
    if (!c.selected) {
      // Once the operator chooses again, the keys act on the choice.
      f.song_queue->setCurrentCell(1, 0);
      f.song_queueKeyDown(145);
      ASSERT_EQ(queueInFile().size(), 1u);
      EXPECT_EQ(queueInFile()[0].second, "A");
    }
  }
}

// The message about a file that cannot be played shows on the first tick, whatever the strip
// held before; cut short by a song started by hand, or run to its end, the next message blinks
// as every later one does: empty on its first tick, shown on 2, 4 and 6, hidden on 7.
TEST_F(StagePlayerTest, UnplayableFileMessageShowsAtOnceAndTheNextBlinksAsAnyOther) {
  const std::string byHand = venue.writeFile("own/my.mpg");
  struct Case {
    int earlierTicks;  // ticks of an earlier message before the error
    bool cutShort;     // a song started by hand during the message
  };
  for (const Case& c : {Case{8, true}, Case{1, true}, Case{2, true}, Case{0, true}, Case{8, false},
                        Case{1, false}}) {
    SCOPED_TRACE(testing::Message() << c.earlierTicks << (c.cutShort ? " cut short" : " whole"));
    TForm1& f = start();
    auto strip = [&] { return f.flash_3->isHidden() ? QStringLiteral("hidden") : f.flash_3->text(); };
    if (c.earlierTicks > 0) {
      f.flash(QStringLiteral("第一首 正在加入"));
      for (int i = 0; i < c.earlierTicks; ++i) f.Timer_flashTimer();
    }
    f.playing = true;
    f.current_file = QStringLiteral("/nowhere/broken.avi");
    f.FilterGraph1Error(QStringLiteral("could not decode"));
    EXPECT_EQ(strip(), QStringLiteral("歌曲文件无法播放"));  // at once, no blank second first
    EXPECT_TRUE(f.Timer_flash->isActive());
    if (c.cutShort) {
      f.PlayFile(QString::fromStdString(byHand), false);
      EXPECT_EQ(strip(), QStringLiteral("hidden"));
      EXPECT_FALSE(f.Timer_flash->isActive());
    } else {
      for (int i = 0; i < 12 && f.Timer_flash->isActive(); ++i) f.Timer_flashTimer();
      EXPECT_FALSE(f.Timer_flash->isActive());
      EXPECT_EQ(strip(), QStringLiteral("hidden"));
    }
    f.flash(QStringLiteral("新歌 正在加入"));
    QStringList ticks;
    for (int i = 0; i < 7; ++i) {
      f.Timer_flashTimer();
      ticks << strip();
    }
    EXPECT_EQ(ticks, (QStringList{"", "新歌 正在加入", "", "新歌 正在加入", "", "新歌 正在加入",
                                  "hidden"}));
    EXPECT_FALSE(f.Timer_flash->isActive());
  }
}

// Random play reads its copy of the library in the background: a tick never waits for a read
// (it walks the copy it has, or is skipped while there is none), and a read started before the
// library changed is never the copy it walks afterwards.
TEST_F(StagePlayerTest, RandomPlayReReadIsNeverSkippedAndNeverWaits) {
  venue.setSettings({.play_option = true});
  // The first song's file is missing: a walk of the old copy starts nothing.
  std::filesystem::remove(venue.folder() + "songs/one.avi");
  struct Case {
    const char* what;
    bool copyFirst;          // a copy of the library (one song) is at hand
    bool readBeforeChange;   // a read starts (and may finish) before the library changes
    std::vector<int> first;  // the library sizes the next tick draws from (none: skipped)
  };
  const Case cases[] = {
      {"no copy yet, its read held up", false, false, {}},
      {"a copy at hand, the new read held up", true, false, {1}},
      {"a read from before the change", false, true, {}},
      {"a copy and a read from before the change", true, true, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeRows(venue.songLibPath(), store::queries::songByCode(2));
    TForm1& f = start();
    auto hold = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool releasedYet = false;
    auto letGo = [&] {
      if (!std::exchange(releasedYet, true)) release.set_value();
    };
    struct LetGo {
      std::function<void()> fn;
      ~LetGo() { fn(); }
    } guard{letGo};
    dm->random_read_gate = [hold, released] {
      if (hold->load()) released.wait();
    };
    std::vector<int> sizes;
    f.random_draw = [&](int n) {
      sizes.push_back(n);
      return n - 1;
    };
    if (c.copyFirst) readRandomLibrary();
    if (c.readBeforeChange) dm->start_reading_random_lib();
    venue.writeFile("songs/new.avi");
    venue.addSong({.song_n = 2, .d_path = "new.avi", .s_name = "新歌"});
    *hold = true;  // every read from here on waits until it is let go
    QElapsedTimer tick;
    tick.start();
    f.Timer_sjTimer();
    EXPECT_LT(tick.elapsed(), 20000);  // returned while the read is held (it would wait forever)
    EXPECT_EQ(sizes, c.first);
    EXPECT_TRUE(dm->random_lib_reading());
    letGo();
    ASSERT_TRUE(waitUntil([&] { return !dm->random_lib_reading(); }));
    ASSERT_TRUE(waitUntil([&] { return !f.random_walk_running(); }));
    f.playing = false;
    f.Timer_sjTimer();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.back(), 2);  // the library as it stands
    EXPECT_TRUE(f.current_file.endsWith("songs/new.avi")) << f.current_file.toStdString();
    form.reset();
    dm.reset();
  }
}

}  // namespace
}  // namespace ktv::stagetest
