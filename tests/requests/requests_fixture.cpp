/*
 * Implements the request-panel fixture: a venue with songs on two storage folders, a stage window
 * started with its timers stopped, synthetic key presses sent to whichever widget has focus, and
 * readers that turn queue rows into comparable entries. requestByCode reads the queue file before
 * and after a code request and returns only the rows that request appended. libraryIsWhole checks
 * that the library dataset is back on its unfiltered query.
 */
#include "tests/requests/requests_fixture.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTest>

#include <ostream>

#include "common/songlists/songlists.h"
#include "common/store/store.h"

namespace ktv::requeststest {

// Lets gtest print entries in failed comparisons as {number, name, path}.
void PrintTo(const QueueEntry& e, std::ostream* os) {
  *os << "{" << e.number << ", " << e.song_name << ", " << e.song_path << "}";
}

void RequestsTest::addStorages() {
  venue.addStorage(songs());
  venue.addStorage(disk2());
}

void RequestsTest::addSong(std::int64_t code, const std::string& title, const std::string& singer,
                           const std::string& file) {
  // An empty file name falls back to the code plus .avi, e.g. code 1001 gives songs()/1001.avi.
  const std::string name = file.empty() ? std::to_string(code) + ".avi" : file;
  venue.writeFile(songs() + name);
  venue.addSong({.song_n = code, .dest_d = "1", .d_path = name, .s_name = title, .s_star = singer});
}

stage::TForm1& RequestsTest::start(QSize screen) {
  openWindow(screen);
  stopTimers();
  // Cleared after opening, so tests see only the dialogs raised by their own actions.
  dialogs.shown.clear();
  return *form;
}

void RequestsTest::showWindow() {
  form->show();
  QApplication::setActiveWindow(form.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get(), 10000));
}

void RequestsTest::pressKey(Qt::Key key, const QString& text) {
  QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : form.get();
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  // Focus is read again for the release because the press may have moved it; with no focused
  // widget the form gets the event.
  QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : form.get(),
                          &release);
}

void RequestsTest::typeKeys(const QString& text) {
  for (QChar c : text) {
    Qt::Key key = Qt::Key_unknown;
    // Only digits and letters get key codes; any other character goes out as Key_unknown with its
    // text.
    if (c.isDigit()) key = Qt::Key(Qt::Key_0 + (c.unicode() - '0'));
    else if (c.isLetter()) key = Qt::Key(Qt::Key_A + (c.toUpper().unicode() - 'A'));
    pressKey(key, QString(c));
  }
}

std::vector<QueueEntry> RequestsTest::queueInFile() const {
  std::vector<QueueEntry> out;
  for (const QueueRow& row : queueRows()) out.push_back({row.number, row.song_name, row.song_path});
  return out;
}

bool RequestsTest::libraryIsWhole() const {
  const store::Dataset& lib = *dm->ADOQuery_song_lib;
  // Whole means an active song_lib query with no where clause, sitting on record 1, or on 0 when
  // it is empty.
  return lib.active() && lib.query().table == "song_lib" && lib.query().where.empty() &&
         lib.recNo() == (lib.recordCount() > 0 ? 1 : 0);
}

std::vector<QueueEntry> RequestsTest::requestByCode(const QString& code) {
  const auto before = queueInFile();
  form->number->setText(code);
  form->play_number_ButtonKeyPress(QChar(13));
  const auto after = queueInFile();
  // The request only appends, so the rows past the old count are the new ones; with none appended
  // the result is empty.
  return std::vector<QueueEntry>(after.begin() + std::ptrdiff_t(before.size()), after.end());
}

void RequestsTest::writeList(const std::string& name, const std::vector<std::string>& lines) {
  songlists::writeLines(venue.outputFolder() + name, lines);
}

QString RequestsTest::missingFileMessage(const std::string& path) {
  return QStringLiteral("打开") + QString::fromStdString(path) +
         QStringLiteral("文件出错,请先用生成点歌菜单功能");
}

}  // namespace ktv::requeststest
