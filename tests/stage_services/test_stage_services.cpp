// The stage's outside world: the real dialogs on the offscreen platform, the power-offs that tests
// may run (reporting and refusing; the logind one is never called here) and the screen-saver
// inhibitor against a private bus of the test's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "stage/desktop.h"
#include "stage/power_off.h"
#include "stage/services.h"

namespace {

using ktv::stage::QtStageDialogs;
using ktv::stage::ScreenSaverInhibitor;

// Runs action on the first modal dialog that opens (polling the event loop), so a test can answer
// a dialog that exec() is showing. A dialog still open long after the action (or none opening)
// fails the test and is closed, so that a fault never hangs the test binary.
void whenModal(std::function<void(QWidget*)> action) {
  // The timer is parented to the application and polls from inside whatever exec() the test calls
  // next, because the dialog opens only after whenModal returns. The counters are shared pointers
  // since the lambda is copied into the connection and outlives this function.
  auto* timer = new QTimer(qApp);
  auto ticks = std::make_shared<int>(0);
  // Stays -1 until a modal widget is seen, then holds that tick, so the later limit counts from
  // the action: acting at tick 3 means a dialog still open at tick 504 is reported.
  auto acted = std::make_shared<int>(-1);  // tick of the action
  // Giving the timer as the context object ends the connection when the timer is deleted.
  QObject::connect(timer, &QTimer::timeout, timer, [timer, ticks, acted, action]() {
    ++*ticks;
    // Read anew on every tick, since before the action it tells whether the dialog has opened yet
    // and afterwards whether it has closed.
    QWidget* w = QApplication::activeModalWidget();
    if (*acted < 0) {
      if (w) {
        *acted = *ticks;
        action(w);
      } else if (*ticks > 1500) {  // 30 s
        // 1500 ticks of 20 ms is 30 s with no modal widget; the failure is recorded and polling
        // stops, with nothing to close.
        ADD_FAILURE() << "no dialog opened";
        timer->stop();
        timer->deleteLater();
      }
      return;
    }
    // Once the dialog has gone, polling ends; deleteLater is used because the timer is still
    // inside its own timeout slot.
    if (!w) {
      timer->stop();
      timer->deleteLater();
    } else if (*ticks - *acted > 500) {  // 10 s after the action
      ADD_FAILURE() << "a dialog stayed open: " << w->metaObject()->className() << " "
                    << w->windowTitle().toStdString();
      // Rejecting a dialog ends its exec(), so the blocked call under test returns and the test
      // fails on its expectations rather than hanging; this repeats on each tick until the widget
      // is gone.
      if (auto* d = qobject_cast<QDialog*>(w)) d->reject(); else w->close();
    }
  });
  // The 1500- and 500-tick limits above assume this 20 ms interval.
  timer->start(20);
}

// Gives null when the box lacks that standard button, which is why the tests assert non-null
// before clicking.
QAbstractButton* buttonWithRole(QMessageBox* box, QMessageBox::StandardButton which) {
  return box->button(which);
}

// ---- Dialogs ---------------------------------------------------------------------------------

TEST(QtStageDialogs, YesNoBoxAsksWithQuestionIconAndReportsTheAnswer) {
  struct Case { QMessageBox::StandardButton press; bool expected; };
  // Each case gets its own dialogs object and its own whenModal timer, because each timer deletes
  // itself once its dialog closes.
  for (const Case c : {Case{QMessageBox::Yes, true}, Case{QMessageBox::No, false}}) {
    QtStageDialogs dialogs;
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    whenModal([&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      ASSERT_NE(box, nullptr);
      caption = box->windowTitle();
      text = box->text();
      icon = box->icon();
      ASSERT_NE(buttonWithRole(box, QMessageBox::Yes), nullptr);
      ASSERT_NE(buttonWithRole(box, QMessageBox::No), nullptr);
      buttonWithRole(box, c.press)->click();
    });
    // askYesNo blocks in the box's exec() and the whenModal action runs inside that loop, so
    // caption, text and icon are filled in before this call returns.
    const bool answer = dialogs.askYesNo(nullptr, "确认", "是否要删除当前点末播放歌曲吗？");
    EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(caption, "确认");
    EXPECT_EQ(text, "是否要删除当前点末播放歌曲吗？");
    EXPECT_EQ(icon, QMessageBox::Question);
  }
}

TEST(QtStageDialogs, MessageBoxShowsCaptionAndTextWithOk) {
  QtStageDialogs dialogs;
  QString caption, text;
  whenModal([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    caption = box->windowTitle();
    text = box->text();
    ASSERT_NE(box->button(QMessageBox::Ok), nullptr);
    box->button(QMessageBox::Ok)->click();
  });
  dialogs.showMessage(nullptr, "Vantor", "当前歌曲库中没有歌曲记录");
  EXPECT_EQ(caption, "Vantor");
  EXPECT_EQ(text, "当前歌曲库中没有歌曲记录");
}

TEST(QtStageDialogs, PasswordBoxMasksTheSecretAndCancelGivesNothing) {
  QtStageDialogs dialogs;
  QString caption, prompt, startText;
  QLineEdit::EchoMode echo = QLineEdit::Normal;
  whenModal([&](QWidget* w) {
    auto* box = qobject_cast<QInputDialog*>(w);
    ASSERT_NE(box, nullptr);
    caption = box->windowTitle();
    prompt = box->labelText();
    auto* edit = box->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    echo = edit->echoMode();
    startText = edit->text();
    // The surrounding blanks check that askPassword hands back the typed text untrimmed.
    edit->setText(" 8888 ");  // blanks are part of the secret
    box->accept();
  });
  const auto typed = dialogs.askPassword(nullptr, "关机", "请输入关机密码");
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(*typed, " 8888 ");
  EXPECT_EQ(caption, "关机");
  EXPECT_EQ(prompt, "请输入关机密码");
  EXPECT_EQ(echo, QLineEdit::Password);
  EXPECT_TRUE(startText.isEmpty());

  whenModal([](QWidget* w) {
    auto* box = qobject_cast<QInputDialog*>(w);
    ASSERT_NE(box, nullptr);
    // Typing before rejecting checks that a cancelled box yields an empty optional, not whatever
    // was typed.
    box->findChild<QLineEdit*>()->setText("typed, then cancelled");
    box->reject();
  });
  EXPECT_FALSE(dialogs.askPassword(nullptr, "关机", "请输入关机密码").has_value());
}

TEST(QtStageDialogs, OpenDialogTakesTheStageFilterListAndStartFolder) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString clip = dir.filePath("忘情水.mpg");
  {
    // The file must really exist, because the file dialog's own accept checks the typed name
    // against the folder.
    QFile f(clip);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
  }
  // The stage's filter list in both forms it may come in: one "description|patterns" entry per
  // filter, or the flat list of descriptions and patterns.
  const QStringList paired = {"*.avi|*.avi", "*.mpg|*.mpg",
                              "所有格式|*.dat;*.mpg;*.avi", "*.*|*.*"};
  // Descriptions and patterns alternate, so these eight entries pair up into the same four filters
  // as the paired list.
  const QStringList flat = {"*.avi", "*.avi", "*.mpg", "*.mpg",
                            "所有格式", "*.dat;*.mpg;*.avi", "*.*", "*.*"};
  // Semicolons between patterns become spaces, and the pattern "*.*" becomes "*".
  const QStringList expectedFilters = {"*.avi (*.avi)", "*.mpg (*.mpg)",
                                       "所有格式 (*.dat *.mpg *.avi)", "*.* (*)"};
  for (const QStringList& filters : {paired, flat}) {
    QtStageDialogs dialogs;
    QStringList nameFilters;
    QString selected, folder;
    bool readOnly = false;
    whenModal([&](QWidget* w) {
      auto* box = qobject_cast<QFileDialog*>(w);
      ASSERT_NE(box, nullptr);
      nameFilters = box->nameFilters();
      selected = box->selectedNameFilter();
      folder = box->directory().absolutePath();
      readOnly = box->testOption(QFileDialog::ReadOnly);
      // Typed into the name box, as a user would: the dialog's own accept checks the file.
      auto* name = box->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(name, nullptr);
      // Only the file name is typed; the dialog resolves it against the start folder it was given.
      name->setText(QFileInfo(clip).fileName());
      static_cast<QDialog*>(box)->accept();
    });
    // With indices counted from 1, index 3 picks the third filter, which is why the selected
    // filter expected below is the all-formats entry.
    const auto chosen = dialogs.openFile(nullptr, dir.path(), filters, 3);  // counts from 1
    ASSERT_TRUE(chosen.has_value());
    // Canonical paths are compared because the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(QFileInfo(*chosen).canonicalFilePath(), QFileInfo(clip).canonicalFilePath());
    EXPECT_EQ(nameFilters, expectedFilters);
    EXPECT_EQ(selected, "所有格式 (*.dat *.mpg *.avi)");
    EXPECT_EQ(QDir(folder).canonicalPath(), QDir(dir.path()).canonicalPath());
    EXPECT_TRUE(readOnly);
  }

  QtStageDialogs dialogs;
  // A rejected file dialog gives no path.
  whenModal([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
  EXPECT_FALSE(dialogs.openFile(nullptr, dir.path(), paired, 1).has_value());
}

// ---- Power-off -------------------------------------------------------------------------------

// Captures what the code under test writes to standard output.
class StdoutCapture {
 public:
  // stdout is flushed first so that earlier buffered output reaches the real stdout rather than
  // the capture; the saved duplicate lets finish restore it, and output written straight to the
  // descriptor also lands in the temporary file.
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    file_ = std::tmpfile();
    dup2(fileno(file_), STDOUT_FILENO);
  }
  // There is no destructor: stdout stays redirected until finish runs, and finish closes both the
  // saved descriptor and the file, so each capture is finished exactly once.
  std::string finish() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::string out;
    std::rewind(file_);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fclose(file_);
    return out;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// Sets the variable, or removes it when value is null, for its scope, and restores the earlier
// value or absence on destruction. Only the name pointer is kept, so the name must outlive the
// object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may replace the storage that getenv's pointer
    // refers to.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~EnvVar() { if (had_) setenv(name_, old_.c_str(), 1); else unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(PowerOff, ReportingOneSaysWhatWouldHappenAndEndsTheApplication) {
  // The factory builds its power-off from this variable, restored when the test ends.
  EnvVar choice("KTV_POWER_OFF", "report");
  auto power = ktv::stage::make_power_off_from_environment();
  StdoutCapture capture;
  bool quitSeen = false;
  // aboutToQuit is emitted only when the loop is asked to quit, so this shows the application was
  // ended rather than the watchdog firing.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [&] { quitSeen = true; });
  // Called from inside the running loop, as the shutdown command is; the loop must end.
  QTimer::singleShot(0, qApp, [&] { power->powerOff(); });
  QTimer watchdog;
  watchdog.setSingleShot(true);
  // After 30 s the watchdog ends the loop with status 99, so a power-off that never quits fails
  // the status check instead of hanging.
  QObject::connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
  watchdog.start(30000);
  const int status = QCoreApplication::exec();
  const std::string out = capture.finish();
  EXPECT_EQ(status, 0) << "the event loop did not quit after the power-off";
  EXPECT_TRUE(quitSeen);
  EXPECT_NE(out.find("power-off would now switch the computer off"), std::string::npos) << out;
  EXPECT_NE(out.find("nothing was switched off"), std::string::npos) << out;
  // The slot captures quitSeen by reference and qApp outlives the test, so it is disconnected
  // before returning.
  QObject::disconnect(qApp, &QCoreApplication::aboutToQuit, qApp, nullptr);
}

TEST(PowerOff, RefusingOneFailsWithTheCallAndItsCode) {
  EnvVar choice("KTV_POWER_OFF", "refuse");
  auto power = ktv::stage::make_power_off_from_environment();
  try {
    power->powerOff();
    FAIL() << "the refusing power-off reported success";
  } catch (const std::runtime_error& e) {
    // The message carries the failing call's name and its exit code.
    EXPECT_STREQ(e.what(), "PowerOff failed with code 1");
  }
}

// ---- Screen-saver inhibitor ------------------------------------------------------------------

TEST(ScreenSaverInhibitor, QuietWithoutASessionBus) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A socket path inside a fresh folder, where no daemon listens.
  const std::string nowhere = "unix:path=" + dir.filePath("no-bus").toStdString();
  struct Case { const char* address; const char* runtimeDir; };
  const std::string runtime = dir.path().toStdString();  // holds no "bus" socket
  // Three cases: an address leading nowhere, no address but a runtime folder without a bus socket,
  // and neither variable set; each must leave the inhibitor inactive.
  for (const Case c : {Case{nowhere.c_str(), nullptr}, Case{nullptr, runtime.c_str()},
                       Case{nullptr, nullptr}}) {
    EnvVar bus("DBUS_SESSION_BUS_ADDRESS", c.address);
    EnvVar xdg("XDG_RUNTIME_DIR", c.runtimeDir);
    ScreenSaverInhibitor inhibitor;
    EXPECT_FALSE(inhibitor.active());
  }
}

// A screen-saver service of the test's own, living on its own thread so that the inhibitor's
// blocking calls from the test's thread are answered.
class FakeScreenSaver : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
 public:
  // Shared by the service thread, which appends from the slots, and the test thread, which reads;
  // every access takes the mutex.
  struct Log {
    QMutex mutex;
    std::vector<std::pair<QString, QString>> inhibits;
    std::vector<uint> uninhibits;
  };
  explicit FakeScreenSaver(Log* log) : log_(log) {}

 public slots:
  // Exported as a D-Bus method of the interface above; the fixed cookie lets the test check that
  // UnInhibit receives the same value.
  uint Inhibit(const QString& application, const QString& reason) {
    QMutexLocker lock(&log_->mutex);
    log_->inhibits.emplace_back(application, reason);
    return 4242;
  }
  void UnInhibit(uint cookie) {
    QMutexLocker lock(&log_->mutex);
    log_->uninhibits.push_back(cookie);
  }

 private:
  Log* log_;
};

// A private message bus in the test's temporary folder: no activation, nothing beyond the socket.
class PrivateBus {
 public:
  // Writes a session-bus config listening only on a socket in the folder, starts the daemon, then
  // polls up to 500 times 20 ms, 10 s, for the socket; any failure leaves ready_ false.
  explicit PrivateBus(const QString& folder) {
    const QString socket = folder + "/bus";
    address_ = "unix:path=" + socket;
    const QString config = folder + "/bus.conf";
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>" + address_.toStdString() +
             "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
             "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
             "<allow receive_sender=\"*\"/></policy></busconfig>\n").c_str());
    f.close();
    // --nofork keeps the daemon as this QProcess's child, so the destructor's terminate reaches
    // it.
    daemon_.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--nopidfile"});
    if (!daemon_.waitForStarted(10000)) return;
    for (int i = 0; i < 500 && !QFile::exists(socket); ++i) QThread::msleep(20);
    ready_ = QFile::exists(socket);
  }
  ~PrivateBus() {
    daemon_.terminate();
    // If terminate is ignored for 5 s, the daemon is killed.
    if (!daemon_.waitForFinished(5000)) daemon_.kill(), daemon_.waitForFinished(5000);
  }
  bool ready() const { return ready_; }
  const QString& address() const { return address_; }

 private:
  QProcess daemon_;
  QString address_;
  bool ready_ = false;
};

TEST(ScreenSaverInhibitor, InhibitsWhileAliveAndReleasesItsCookie) {
  if (QStandardPaths::findExecutable("dbus-daemon").isEmpty())
    GTEST_SKIP() << "dbus-daemon is not installed";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.ready());
  // Every bus lookup that follows in this test, including the inhibitor's, goes to the private
  // bus.
  EnvVar env("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8().constData());

  // Without the service on the bus: quiet, nothing inhibited.
  { ScreenSaverInhibitor inhibitor; EXPECT_FALSE(inhibitor.active()); }

  FakeScreenSaver::Log log;
  QThread serviceThread;
  // The service lives on its own thread so that its slots can answer while the test thread blocks
  // in the inhibitor's calls; finished then deletes it on that thread.
  auto* service = new FakeScreenSaver(&log);
  service->moveToThread(&serviceThread);
  QObject::connect(&serviceThread, &QThread::finished, service, &QObject::deleteLater);
  serviceThread.start();
  {
    QDBusConnection conn = QDBusConnection::connectToBus(bus.address(), "fake-screensaver");
    ASSERT_TRUE(conn.isConnected());
    ASSERT_TRUE(conn.registerService("org.freedesktop.ScreenSaver"));
    ASSERT_TRUE(conn.registerObject("/org/freedesktop/ScreenSaver", service,
                                    QDBusConnection::ExportAllSlots));
    {
      // Construction calls Inhibit and waits for the reply, so the log already holds the entry on
      // the next lines.
      ScreenSaverInhibitor inhibitor;
      EXPECT_TRUE(inhibitor.active());
      QMutexLocker lock(&log.mutex);
      ASSERT_EQ(log.inhibits.size(), 1u);
      EXPECT_EQ(log.inhibits[0].first, "stage");
      EXPECT_EQ(log.inhibits[0].second, "karaoke playback");
      EXPECT_TRUE(log.uninhibits.empty());
    }
    // The inhibitor's destruction at the end of the scope above has sent UnInhibit with the cookie
    // it was given.
    QMutexLocker lock(&log.mutex);
    EXPECT_EQ(log.uninhibits, std::vector<uint>{4242});
  }
  // The named connection is dropped before the thread stops, after which finished deletes the
  // service.
  QDBusConnection::disconnectFromBus("fake-screensaver");
  serviceThread.quit();
  serviceThread.wait();
}

}  // namespace

#include "test_stage_services.moc"
