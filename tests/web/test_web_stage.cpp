// Phone requests on the room's screen: a request reaches the queue through the keypad's
// procedure, the QR code on the welcome layer and in the menu, the setting off by default, and
// `venue web`.
#include <QLabel>
#include <QMenu>

#include <QJsonArray>

#include <sqlite3.h>

#include <cstdio>

#include "common/webconfig/web_settings.h"
#include "tests/support/wait.h"
#include "tests/web/web_fixture.h"
#include "tools/venue/web.h"

namespace ktv::webtest {
namespace {

class WebStageTest : public WebTest {
 protected:
  void SetUp() override {
    venue.addStorage(songsFolder());
    addSong(1001, "月亮代表我的心", "邓丽君");
    addSong(1002, "甜蜜蜜", "邓丽君");
    venue.addSong({.song_n = 1003, .dest_d = "1", .d_path = "missing.avi", .s_name = "后来",
                   .s_star = "刘若英"});
  }
};

TEST_F(WebStageTest, APhoneRequestIsQueuedLikeAKeypadRequest) {
  switchOn();
  start();
  signIn();
  const Reply r = requestSong(1001);
  ASSERT_EQ(r.status, 201) << r.body.toStdString();
  EXPECT_EQ(r.json().value("title").toString(), QStringLiteral("月亮代表我的心"));
  EXPECT_EQ(form->flash_text, QStringLiteral("手机点歌：月亮代表我的心"));
  EXPECT_TRUE(form->Timer_flash->isActive());
  EXPECT_EQ(form->next_song_name->text(), QStringLiteral("下一首:月亮代表我的心"));

  form->number->setText("1001");
  form->play_number_ButtonKeyPress(QChar(13));
  EXPECT_EQ(form->flash_text, QStringLiteral("月亮代表我的心 正在加入"));
  const auto rows = queueRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].number, rows[1].number);
  EXPECT_EQ(rows[0].song_name, rows[1].song_name);
  EXPECT_EQ(rows[0].song_path, rows[1].song_path);
  EXPECT_EQ(rows[0].song_path, songsFolder() + "1001.avi");
  // The library query rests on the whole library again, as after a keypad request.
  EXPECT_TRUE(dm->ADOQuery_song_lib->query().where.empty());

  // The queue as the phone sees it (the stage hands it over within moments): titles in order,
  // the phone's own marked, no paths.
  Reply q;
  ASSERT_TRUE(test::waitUntil([&] {
    q = get("/api/queue");
    return q.json().value("songs").toArray().size() == 2;
  })) << q.body.toStdString();
  ASSERT_EQ(q.status, 200);
  const QJsonArray songs = q.json().value("songs").toArray();
  EXPECT_TRUE(songs[0].toObject().value("mine").toBool());
  EXPECT_FALSE(songs[1].toObject().value("mine").toBool());
  EXPECT_EQ(songs[1].toObject().value("title").toString(), QStringLiteral("月亮代表我的心"));
  EXPECT_FALSE(q.body.contains(".avi"));

  // The queue timer plays the head entry as it would any request.
  form->Timer_song_queueTimer();
  EXPECT_TRUE(form->playing);
  EXPECT_EQ(queueRows().size(), 1u);
}

// Columns of a label's picture where something other than its background is drawn.
int inkedColumns(QLabel* label) {
  const QImage image = label->grab().toImage();
  const QRgb background = label->palette().color(QPalette::Window).rgb();
  int columns = 0;
  for (int x = 0; x < image.width(); ++x)
    for (int y = 0; y < image.height(); ++y)
      if (image.pixel(x, y) != background) {
        ++columns;
        break;
      }
  return columns;
}

TEST_F(WebStageTest, TitlesAreShownAsTextNeverAsMarkup) {
  // Files named so and imported: the flash strip and the next-song caption show them as typed.
  addSong(1004, "<script>x</script>");
  addSong(1005, "<font color=red size=6>RED</font>");
  switchOn();
  start();
  signIn();
  form->show();
  ASSERT_EQ(requestSong(1004).status, 201);
  EXPECT_EQ(form->flash_text, QStringLiteral("手机点歌：<script>x</script>"));
  form->flash_3->setText(QStringLiteral("<script>x</script>"));
  form->flash_3->show();
  EXPECT_GT(inkedColumns(form->flash_3), 20);  // as rich text it would draw nothing
  advance(5000);
  ASSERT_EQ(requestSong(1005).status, 201);
  form->next_song_name->setText(QStringLiteral("<font color=red size=6>RED</font>"));
  // Drawn as text the whole markup shows, much wider than the one red word would be.
  EXPECT_GT(inkedColumns(form->next_song_name), 150);
  const QImage image = form->next_song_name->grab().toImage();
  bool red = false;
  for (int x = 0; x < image.width() && !red; ++x)
    for (int y = 0; y < image.height() && !red; ++y)
      red = qRed(image.pixel(x, y)) > 200 && qGreen(image.pixel(x, y)) < 60 && qBlue(image.pixel(x, y)) < 60;
  EXPECT_FALSE(red);
}

TEST_F(WebStageTest, ASongWhoseFileIsMissingIsNotQueued) {
  switchOn();
  start();
  signIn();
  const Reply r = requestSong(1003);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().value("error").toString(), "no_file");
  EXPECT_EQ(form->flash_text, QStringLiteral("当前歌曲不存在"));
  EXPECT_TRUE(queueRows().empty());
}

TEST_F(WebStageTest, OffByDefaultNothingChanges) {
  start(false);
  EXPECT_FALSE(web->running());
  EXPECT_TRUE(web->problem().isEmpty());
  EXPECT_EQ(form->findChild<QWidget*>("web_qr"), nullptr);
  EXPECT_EQ(form->findChild<QWidget*>("web_qr_popup"), nullptr);
  EXPECT_EQ(form->suiPopupMenu1->findChild<QAction*>("N26"), nullptr);
  // Reading the setting leaves the venue's files as they were.
  auto manager = store::Connection::open(venue.managerPath());
  EXPECT_FALSE(webconfig::readWebSettings(*manager).enabled);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(manager->handle(),
                     "SELECT count(*) FROM sqlite_master WHERE name = 'web_requests'", -1, &st,
                     nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);
  sqlite3_finalize(st);
}

TEST_F(WebStageTest, VenueWebSwitchesPhoneRequestsOnAndOff) {
  venue.close();
  const std::string dir = venue.folder();
  auto read = [&] {
    auto manager = store::Connection::open(venue.managerPath());
    return webconfig::readWebSettings(*manager);
  };
  ASSERT_EQ(venue_web(dir, {"on"}), 0);
  webconfig::WebSettings s = read();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.port, 8080);
  EXPECT_TRUE(webconfig::validPin(s.pin)) << s.pin;
  const std::string drawn = s.pin;
  ASSERT_EQ(venue_web(dir, {"on", "--port", "9090"}), 0);
  s = read();
  EXPECT_EQ(s.port, 9090);
  EXPECT_EQ(s.pin, drawn);  // kept until a new one is given
  EXPECT_FALSE(s.pin_fixed);  // drawn: the stage draws its own at each start
  ASSERT_EQ(venue_web(dir, {"on", "--pin", "0042"}), 0);
  EXPECT_EQ(read().pin, "0042");
  EXPECT_TRUE(read().pin_fixed);  // given: the venue's own until changed
  ASSERT_EQ(venue_web(dir, {"rotate"}), 0);
  EXPECT_EQ(read().rotation, 1);
  EXPECT_EQ(read().pin, "0042");
  ASSERT_EQ(venue_web(dir, {"off"}), 0);
  s = read();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.pin, "0042");
  // What phones may do beyond requesting: kept by every other command.
  EXPECT_EQ(s.remote, webconfig::RemoteMode::On);
  ASSERT_EQ(venue_web(dir, {"remote", "all"}), 0);
  ASSERT_EQ(venue_web(dir, {"on"}), 0);
  EXPECT_EQ(read().remote, webconfig::RemoteMode::All);
  ASSERT_EQ(venue_web(dir, {"remote", "off"}), 0);
  EXPECT_EQ(read().remote, webconfig::RemoteMode::Off);
  EXPECT_TRUE(read().enabled);
  ASSERT_EQ(venue_web(dir, {"off"}), 0);
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"maybe"},
      {"on", "--port"},
      {"on", "--port", "0"},
      {"on", "--port", "65536"},
      {"on", "--port", "80x"},
      {"on", "--pin", "123"},
      {"on", "--pin", "12345"},
      {"on", "--pin", "12a4"},
      {"on", "--colour", "red"},
      {"off", "--pin", "1234"},
      {"rotate", "now"},
      {"remote"},
      {"remote", "maybe"},
      {"remote", "on", "now"},
  };
  for (const auto& args : bad) EXPECT_EQ(venue_web(dir, args), 64) << args.size();
  EXPECT_FALSE(read().enabled);
  EXPECT_EQ(venue_web(venue.folder() + "nowhere/", {"on"}), 1);
}

TEST_F(WebStageTest, TheQrCodeShowsOnTheWelcomeLayerAndFromTheMenu) {
  switchOn();
  start();
  // The code holds the room key, never the PIN: a photo of the PIN box is not a way in.
  const QString prefix = QStringLiteral("http://127.0.0.1:%1/?key=").arg(web->port());
  ASSERT_TRUE(web->pageAddress().startsWith(prefix)) << web->pageAddress().toStdString();
  EXPECT_EQ(web->pageAddress().size() - prefix.size(), 22);  // 128 bits, base64url
  EXPECT_EQ(web->pin(), QStringLiteral("2468"));  // the venue's fixed PIN
  QWidget* badge = form->back->findChild<QWidget*>("web_qr");
  ASSERT_NE(badge, nullptr);
  auto* code = badge->findChild<QLabel*>("web_qr_code");
  ASSERT_NE(code, nullptr);
  EXPECT_FALSE(code->pixmap().isNull());
  EXPECT_GE(code->pixmap().width(), 100);
  auto* pin = badge->findChild<QLabel*>("web_qr_pin");
  ASSERT_NE(pin, nullptr);
  EXPECT_TRUE(pin->text().contains(QStringLiteral("房间密码：2468")));
  form->show();
  EXPECT_TRUE(badge->isVisible());
  form->close_disp();  // a song starts: the welcome layer goes, and the code with it
  EXPECT_FALSE(badge->isVisible());

  QAction* item = form->suiPopupMenu1->findChild<QAction*>("N26");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text(), QStringLiteral("手机点歌二维码"));
  EXPECT_TRUE(form->suiPopupMenu1->actions().contains(item));
  item->trigger();
  QWidget* popup = form->findChild<QWidget*>("web_qr_popup");
  ASSERT_NE(popup, nullptr);
  EXPECT_TRUE(popup->isVisible());
  EXPECT_EQ(web->Timer_web_qr->interval(), 15000);
  EXPECT_TRUE(web->Timer_web_qr->isActive());
  // Over the video: above every other element of the screen.
  EXPECT_EQ(form->children().last(), popup);
  web->Timer_web_qr->start(10);  // the 15 s, shortened
  EXPECT_TRUE(test::waitUntil([&] { return !popup->isVisible(); }, 5000));
}

}  // namespace
}  // namespace ktv::webtest
