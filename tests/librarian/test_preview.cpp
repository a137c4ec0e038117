// The preview: the file found through the storage list, both messages, playback in the preview
// window and the three channel buttons.
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <filesystem>

#include "common/lyrics/song_screen.h"
#include "common/mediagen/mediagen.h"
#include "common/text/text.h"
#include "tests/librarian/librarian_fixture.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace ktv::test {
namespace {

class PreviewTest : public LibrarianTest {
 protected:
  void SetUp() override { media::Engine::initialize(); }
  std::string clipAt(const std::string& relative) {
    const std::string p = dir.file(relative);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    mediagen::ClipOptions o;
    o.seconds = 3;
    o.width = 160;
    o.height = 120;
    mediagen::makeClip(p, mediagen::Kind::Mpg, o);
    return p;
  }
};

TEST_F(PreviewTest, FindsTheFileThroughTheStorageListAndPlaysIt) {
  venue.addStorage(dir.file("d/"));
  venue.addStorage(dir.file("e/"));
  venue.addSongs({{.song_n = 1, .dest_d = "2", .d_path = "流行/歌手/忘情水.mpg"},
                  {.song_n = 2, .dest_d = "3", .d_path = "x.mpg"},
                  {.song_n = 3, .dest_d = "1", .d_path = "流行/歌手/忘情水.mpg"},
                  {.song_n = 4, .dest_d = "x", .d_path = "a.mpg"}});
  const std::string file = clipAt("e/流行/歌手/忘情水.mpg");
  auto& w = window();
  EXPECT_FALSE(w.channel_all->isEnabled());

  // Missing file in the storage folder that exists.
  lib().setRecNo(3);
  w.suiButton1->click();
  EXPECT_EQ(dialogs.messages().back(), QString::fromStdString("没找到文件：" + dir.file("d/流行/歌手/忘情水.mpg")));
  // No storage row with that number.
  lib().setRecNo(2);
  w.open_sClick();
  EXPECT_EQ(dialogs.messages().back(), "目标盘号不对");
  // A storage number that is not a whole number: an error, nothing plays.
  lib().setRecNo(4);
  w.open_sClick();
  EXPECT_EQ(dialogs.shown.back().kind, "error");
  EXPECT_FALSE(w.channel_all->isEnabled());

  lib().setRecNo(1);
  dialogs.shown.clear();
  w.open_sClick();
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_EQ(w.FilterGraph1->currentFile(), QString::fromStdString(file));
  EXPECT_TRUE(waitUntil([&] { return w.FilterGraph1->state() == media::Engine::State::Running; }));
  EXPECT_TRUE(waitUntil([&] { return !w.DSVideoWindowEx21->currentFrame().isNull(); }));
  EXPECT_TRUE(w.DSVideoWindowEx21->keepAspect());
  EXPECT_EQ(w.DSVideoWindowEx21->size(), QSize(302, 233));
  EXPECT_EQ(w.ADOQuery_manager()->recNo(), 1);
  for (QPushButton* b : {w.channel_all, w.channel_L, w.channel_R}) EXPECT_TRUE(b->isEnabled());
  w.channel_L->click();
  EXPECT_EQ(w.FilterGraph1->balance(), 10000);
  w.channel_R->click();
  EXPECT_EQ(w.FilterGraph1->balance(), -10000);
  w.channel_all->click();
  EXPECT_EQ(w.FilterGraph1->balance(), 0);
  EXPECT_TRUE(waitUntil([&] { return w.DSTrackBar1->maximum() > 0; }));

  // Closing the window stops and clears the preview.
  w.close();
  EXPECT_FALSE(w.FilterGraph1->isActive());
  EXPECT_TRUE(w.DSVideoWindowEx21->currentFrame().isNull());
}

TEST_F(PreviewTest, ASongWithoutVideoShowsItsTitleAndLyricsAsOnTheStage) {
  // The venue's small welcome picture, a song without video and its lyrics file beside it.
  QImage picture(64, 48, QImage::Format_RGB32);
  picture.fill(QColor(0x50, 0x50, 0x50));
  ASSERT_TRUE(picture.save(QString::fromStdString(dir.file("backsmal.jpg")), "JPG"));
  venue.addStorage(dir.file("d/"));
  venue.addSongs({{.song_n = 1, .dest_d = "1", .d_path = "朋友.mp3", .s_name = "朋友",
                   .s_star = "周华健"}});
  std::filesystem::create_directories(dir.file("d"));
  mediagen::ClipOptions o;
  o.seconds = 3;
  mediagen::makeClip(dir.file("d/朋友.mp3"), mediagen::Kind::Mp3, o);
  {
    QFile lrc(QString::fromStdString(dir.file("d/朋友.lrc")));
    ASSERT_TRUE(lrc.open(QIODevice::WriteOnly));
    lrc.write(QByteArray::fromStdString(text::toGbk("[00:00.10]第一句\n[00:01.50]第二句\n")));
  }
  auto& w = window();
  lib().setRecNo(1);
  w.open_sClick();
  lyrics::LyricsOverlay* overlay = w.song_screen->overlay();
  ASSERT_TRUE(waitUntil([&] { return !overlay->isHidden() && overlay->currentLine() == 0; }));
  EXPECT_EQ(overlay->geometry(), w.DSVideoWindowEx21->rect());
  ASSERT_NE(overlay->lyrics(), nullptr);
  EXPECT_TRUE(overlay->lyrics()->gbk);
  EXPECT_EQ(overlay->currentText(), "第一句");
  EXPECT_EQ(overlay->nextText(), "第二句");
  const QImage shot = w.DSVideoWindowEx21->grab().toImage();
  int title = 0;
  const QRect r = overlay->titleRect();
  ASSERT_FALSE(r.isEmpty());
  EXPECT_LT(r.bottom(), 233 / 3 + 10);
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (std::abs(qRed(shot.pixel(x, y)) - 0xFF) < 40 && std::abs(qBlue(shot.pixel(x, y)) - 0x40) < 40)
        ++title;
  EXPECT_GT(title, 20);
  // Its lines follow the preview's position.
  EXPECT_TRUE(waitUntil([&] { return overlay->currentLine() == 1; }));

  // A video song in its place has its own picture.
  clipAt("d/video.mpg");
  w.PlayFile(QString::fromStdString(dir.file("d/video.mpg")));
  EXPECT_TRUE(overlay->isHidden());
  EXPECT_TRUE(waitUntil([&] { return !w.DSVideoWindowEx21->currentFrame().isNull(); }));
  EXPECT_TRUE(overlay->isHidden());
}

// A song whose accompaniment is a stream of its own plays that stream; 1/1 plays the first.
TEST_F(PreviewTest, PlaysTheAccompanimentStreamTheRecordNames) {
  venue.addStorage(dir.file("d/"));
  venue.addSongs({{.song_n = 1, .d_path = "two.mpg", .ok_ch = "2", .play_channel = 1},
                  {.song_n = 2, .d_path = "two.mpg"}});
  {
    mediagen::ClipOptions o;
    o.seconds = 3;
    o.width = 160;
    o.height = 120;
    o.streamHz = {440.0, 660.0};
    std::filesystem::create_directories(dir.file("d"));
    mediagen::makeClip(dir.file("d/two.mpg"), mediagen::Kind::Mpg, o);
  }
  auto& w = window();
  w.open_sClick();
  ASSERT_TRUE(waitUntil([&] { return w.FilterGraph1->audioStreamCount() == 2; }, 30000));
  EXPECT_EQ(w.FilterGraph1->audioStream(), 1);
  EXPECT_TRUE(waitUntil([&] { return w.FilterGraph1->state() == media::Engine::State::Running; }));
  // The channel buttons work on the stream that plays.
  w.channel_L->click();
  EXPECT_EQ(w.FilterGraph1->balance(), 10000);
  EXPECT_EQ(w.FilterGraph1->audioStream(), 1);

  lib().setRecNo(2);
  w.open_sClick();
  ASSERT_TRUE(waitUntil([&] { return w.FilterGraph1->audioStreamCount() == 2; }, 30000));
  EXPECT_EQ(w.FilterGraph1->audioStream(), 0);
  EXPECT_EQ(w.FilterGraph1->balance(), 0);
}

// The editor's two channel boxes say what their numbers mean; "检测原唱伴唱音轨" fills the songs
// imported before with the window's progress box and reports how many.
TEST_F(PreviewTest, ChannelBoxesHintsAndTheMenuItemThatFillsThem) {
  venue.addStorage(dir.file("d/"));
  writeProgramStream(dir.file("d/双音轨.vob"), 2);
  writeProgramStream(dir.file("d/单音轨.mpg"), 1);
  venue.addSongs({{.song_n = 1, .d_path = "单音轨.mpg"}, {.song_n = 2, .d_path = "双音轨.vob"}});
  auto& w = window(false);
  EXPECT_EQ(w.suiDBComboBox6->toolTip(), "原唱音轨/声道");
  EXPECT_EQ(w.suiDBComboBox5->toolTip(), "伴唱音轨/声道");
  EXPECT_FALSE(w.V2->isEnabled()) << "only once the library is open";
  EXPECT_EQ(w.N1->actions().indexOf(w.V2), 3);
  w.ToolButton_openClick();
  ASSERT_TRUE(w.V2->isEnabled());
  // A search in force: the whole library is filled all the same, and the search is kept.
  lib().close();
  lib().setQuery(store::queries::songByCode(1));
  lib().open();
  bool boxShown = false;
  QObject::connect(w.suiprogressbar1, &QProgressBar::valueChanged, [&] {
    boxShown = boxShown || (w.dir_->isVisible() && w.dir_->title() == "正在检测原唱伴唱音轨，请稍候...");
  });
  w.show();
  w.V2->trigger();
  EXPECT_TRUE(boxShown);
  EXPECT_FALSE(w.dir_->isVisible());
  EXPECT_EQ(dialogs.messages().back(), "已为 1 首歌曲填写原唱伴唱音轨（检测 2 首）");
  EXPECT_EQ(stored("ok_ch"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(lib().recordCount(), 1);
  EXPECT_EQ(w.DBGrid1->model()->rowCount(), 1);
}

TEST_F(PreviewTest, AnEmptyStorageListNamesNoStorage) {
  venue.addSongs({{.song_n = 1, .dest_d = "x"}});
  auto& w = window();
  w.open_sClick();
  EXPECT_EQ(dialogs.messages(), QStringList{"目标盘号不对"});
}

}  // namespace
}  // namespace ktv::test
