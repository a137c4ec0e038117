// A stage window on a real venue in a temporary folder (the shared StageWindowTest), for the
// request panels: songs on two storage folders, keys typed at the focused control, and readers
// of what reached the file.
#pragma once

#include <gtest/gtest.h>

#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

#include "stage/dm.h"
#include "stage/form1.h"
#include "tests/support/stage_standins.h"
#include "tests/support/stage_window.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace ktv::requeststest {

// One queue entry as the file holds it.
struct QueueEntry {
  std::string number, song_name, song_path;
  bool operator==(const QueueEntry&) const = default;
};
void PrintTo(const QueueEntry& e, std::ostream* os);

class RequestsTest : public test::StageWindowTest {
 protected:
  // Storage 1 is venue/songs/, storage 2 is venue/disk2/.
  std::string songs() const { return venue.folder() + "songs/"; }
  std::string disk2() const { return venue.folder() + "disk2/"; }
  void addStorages();
  // A song on storage 1 whose file exists.
  void addSong(std::int64_t code, const std::string& title, const std::string& singer = "歌手",
               const std::string& file = "");

  // Opens the data module and the window with every timer stopped; dialogs shown while starting
  // are forgotten.
  stage::TForm1& start(QSize screen = QSize(800, 600));
  // Shows the window and makes it active, so keys reach the focused control.
  void showWindow();
  // Types keys at whatever control holds the focus, as a keyboard does.
  void typeKeys(const QString& text);
  void pressKey(Qt::Key key, const QString& text = QString());

  std::vector<QueueEntry> queueInFile() const;
  // The library query holds the whole library (its resting query).
  bool libraryIsWhole() const;
  // Requests a code on the code panel and returns the entry it wrote (empty when none).
  std::vector<QueueEntry> requestByCode(const QString& code);
  void writeList(const std::string& name, const std::vector<std::string>& lines);
  // The message shown when a list or group file is missing.
  static QString missingFileMessage(const std::string& path);
};

}  // namespace ktv::requeststest
