/*
 * Implements the StageTest helpers: pictures and one song are written into the venue before start
 * opens the window, and queueInFile reads the queue rows back as (ID, title) pairs.
 */
#include "tests/stage/stage_fixture.h"

#include <QImage>

namespace ktv::stagetest {

void writePicture(const std::string& path, int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkBlue);
  // A failed ASSERT here only returns from this helper, and the calling test keeps running.
  ASSERT_TRUE(image.save(QString::fromStdString(path), "JPG")) << path;
}

void StageTest::writePictures() {
  for (const char* name : {"backsmal.jpg", "back.jpg", "backbig.jpg"})
    writePicture(venue.folder() + name);
}

void StageTest::addOneSong() {
  venue.addStorage(venue.folder() + "songs/");
  venue.writeFile("songs/one.avi");
  venue.addSong({.song_n = 1001, .dest_d = "1", .d_path = "one.avi", .s_name = "第一首"});
}

stage::TForm1& StageTest::start(QSize screen, bool quiet) {
  openWindow(screen);
  if (quiet) stopTimers();
  return *form;
}

std::vector<std::pair<std::int64_t, std::string>> StageTest::queueInFile() {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const QueueRow& row : queueRows()) out.emplace_back(row.id, row.song_name);
  return out;
}

}  // namespace ktv::stagetest
