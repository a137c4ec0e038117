// A stage window on a real venue in a temporary folder, with scripted dialogs and a recording
// power-off (the shared StageWindowTest), plus the welcome pictures, one song and a wait on the
// event loop for the window's core tests.
#pragma once

#include <gtest/gtest.h>

#include <QSize>
#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "common/store/store.h"
#include "stage/dm.h"
#include "stage/form1.h"
#include "tests/support/stage_standins.h"
#include "tests/support/stage_window.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"
#include "tests/support/wait.h"

namespace ktv::stagetest {

using test::waitUntil;

// Writes a small JPEG picture.
void writePicture(const std::string& path, int width = 40, int height = 30);

class StageTest : public test::StageWindowTest {
 protected:
  // The three welcome pictures in the venue folder.
  void writePictures();
  // One storage folder "songs/" and one song (code 1001) whose file exists.
  void addOneSong();
  // Opens the data module and the window on a screen of the given size. quiet stops every timer
  // afterwards, so a test drives the handlers itself.
  stage::TForm1& start(QSize screen = QSize(800, 600), bool quiet = true);

  // The queue as the file holds it: (ID, song_name) in queue order.
  std::vector<std::pair<std::int64_t, std::string>> queueInFile();
};

}  // namespace ktv::stagetest
