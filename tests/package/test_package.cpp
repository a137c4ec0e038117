// The Debian package the build makes, unpacked into a scratch root as dpkg would install it: it
// holds only the usual install folders, names the runtime libraries it needs, has a desktop entry
// with a Chinese name and the icon for each window program, and every program in it starts from
// there. The programs checked are the ones the package holds, so a program that joins the build
// is checked without a change here.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exitCode = -1;
  QString out, err;
};

Outcome run(const QString& program, const QStringList& args,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
        const QString& workingDir = QString(), int timeoutMs = 120000) {
  QProcess p;
  p.setProcessEnvironment(env);
  if (!workingDir.isEmpty()) p.setWorkingDirectory(workingDir);
  p.start(program, args);
  Outcome r;
  if (!p.waitForStarted(10000) || !p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished(5000);
    r.err = program + QStringLiteral(" did not run to its end");
    return r;
  }
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

// The one package in the build's package folder.
QString packageFile() {
  const QStringList debs = QDir(QStringLiteral(KTV_PACKAGE_DIR))
                               .entryList({QStringLiteral("*.deb")}, QDir::Files);
  if (debs.size() != 1) return QString();
  return QStringLiteral(KTV_PACKAGE_DIR "/") + debs.front();
}

// A desktop entry's keys (the [Desktop Entry] group only has keys in our files).
std::map<QString, QString> readDesktopEntry(const QString& path) {
  std::map<QString, QString> keys;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return keys;
  for (const QString& line : QString::fromUtf8(f.readAll()).split('\n')) {
    const int eq = line.indexOf('=');
    if (eq > 0 && !line.startsWith('#')) keys[line.left(eq)] = line.mid(eq + 1);
  }
  return keys;
}

bool hasChinese(const QString& s) {
  for (QChar c : s)
    if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
  return false;
}

class PackageTest : public ::testing::Test {
 protected:
  ktv::test::TempDir tmp;
  QString deb = packageFile();
  QString root = QString::fromStdString(tmp.path()) + QStringLiteral("root");

  void SetUp() override {
    ASSERT_FALSE(deb.isEmpty()) << "no single package in " KTV_PACKAGE_DIR;
    const Outcome x = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), deb, root});
    ASSERT_EQ(x.exitCode, 0) << x.err.toStdString();
  }

  // The programs the package installs into /usr/bin.
  QStringList programs() const {
    return QDir(root + QStringLiteral("/usr/bin")).entryList(QDir::Files | QDir::Executable);
  }

  // An environment for a packaged program: offscreen, silent, no power-off, no session bus, a
  // home inside the scratch folder.
  QProcessEnvironment programEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("KTV_SILENT_SINKS"), QStringLiteral("1"));
    env.insert(QStringLiteral("KTV_POWER_OFF"), QStringLiteral("refuse"));
    env.insert(QStringLiteral("HOME"), QString::fromStdString(tmp.path()) + QStringLiteral("home"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + QString::fromStdString(tmp.path()) +
                   QStringLiteral("no-session-bus"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
  }
};

TEST_F(PackageTest, HoldsOnlyTheUsualInstallFoldersAndNamesItsRuntimeLibraries) {
  const Outcome listing = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), deb});
  ASSERT_EQ(listing.exitCode, 0) << listing.err.toStdString();
  const QRegularExpression allowed(QStringLiteral(
      R"(^\./(usr/((bin|lib/ktv|share/applications|share/icons/hicolor/[^/]+/apps|share/doc/ktv)/[^/]+|(bin|lib|lib/ktv|share|share/applications|share/doc|share/doc/ktv|share/icons|share/icons/hicolor|share/icons/hicolor/[^/]+|share/icons/hicolor/[^/]+/apps)/)?)?$)"));
  int files = 0;
  for (const QString& line : listing.out.split('\n', Qt::SkipEmptyParts)) {
    const QString path = line.section(' ', -1);  // the last field: the member's path
    EXPECT_TRUE(allowed.match(path).hasMatch()) << "outside the usual folders: " << path.toStdString();
    ++files;
  }
  EXPECT_GT(files, 5);

  const Outcome depends = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb,
                                                       QStringLiteral("Depends")});
  for (const char* needed : {"libqt6widgets6", "libsqlite3-0", "libgstreamer1.0-0", "libsodium23",
                             "libpq5", "gstreamer1.0-plugins-base", "qt6-qpa-plugins"})
    EXPECT_TRUE(depends.out.contains(QString::fromLatin1(needed))) << needed << " missing from "
                                                                   << depends.out.toStdString();

  // The license, in Debian's machine-readable copyright format.
  QFile copyright(root + QStringLiteral("/usr/share/doc/ktv/copyright"));
  ASSERT_TRUE(copyright.open(QIODevice::ReadOnly));
  const QString terms = QString::fromUtf8(copyright.readAll());
  EXPECT_TRUE(terms.startsWith(
      QStringLiteral("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")));
  EXPECT_TRUE(terms.contains(QStringLiteral("\nFiles: *\n")));
  EXPECT_EQ(terms.count(QStringLiteral("License: GPL-2.0-or-later\n")), 2) << terms.toStdString();

  // The room's screen and the venue tool are always built; the others join as they are.
  const QStringList progs = programs();
  EXPECT_TRUE(progs.contains(QStringLiteral("stage")));
  EXPECT_TRUE(progs.contains(QStringLiteral("venue")));
}

TEST_F(PackageTest, EveryWindowProgramHasADesktopEntryWithAChineseNameAndTheIcon) {
  const QString apps = root + QStringLiteral("/usr/share/applications/");
  QStringList withEntry;
  for (const QString& file : QDir(apps).entryList({QStringLiteral("*.desktop")}, QDir::Files)) {
    SCOPED_TRACE(file.toStdString());
    auto keys = readDesktopEntry(apps + file);
    EXPECT_EQ(keys[QStringLiteral("Type")], QStringLiteral("Application"));
    EXPECT_TRUE(hasChinese(keys[QStringLiteral("Name")])) << keys[QStringLiteral("Name")].toStdString();
    const QStringList exec = keys[QStringLiteral("Exec")].split(' ');
    ASSERT_EQ(exec.size(), 2);
    EXPECT_EQ(exec[0], QStringLiteral("/usr/lib/ktv/ktv-start"));
    EXPECT_TRUE(QFileInfo(root + exec[0]).isExecutable());
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/usr/bin/") + exec[1]).isExecutable());
    const QString icon = keys[QStringLiteral("Icon")];
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/usr/share/icons/hicolor/scalable/apps/") +
                              icon + QStringLiteral(".svg")))
        << icon.toStdString();
    withEntry << exec[1];
  }
  // Every program but the command-line venue tool is a window program with an entry.
  for (const QString& p : programs()) {
    if (p != QStringLiteral("venue")) {
      EXPECT_TRUE(withEntry.contains(p)) << p.toStdString() << " has no desktop entry";
    }
  }
}

TEST_F(PackageTest, EveryProgramStartsFromTheScratchRoot) {
  const QStringList progs = programs();
  ASSERT_FALSE(progs.isEmpty());
  const QProcessEnvironment env = programEnvironment();
  for (const QString& p : progs) {
    // --help answers at once, before any window (a program that opens its window instead
    // never ends and fails here).
    const Outcome help =
        run(root + QStringLiteral("/usr/bin/") + p, {QStringLiteral("--help")}, env, QString(), 20000);
    EXPECT_EQ(help.exitCode, 0) << p.toStdString() << ": " << help.err.toStdString();
    EXPECT_TRUE(help.out.contains(QStringLiteral("usage"))) << p.toStdString();
  }

  // The window programs as the desktop entries start them: the launcher makes the venue folder
  // (empty) at the first start, then each program runs in it until it is stopped.
  const QString venue = QString::fromStdString(tmp.path()) + QStringLiteral("venue");
  QProcessEnvironment launchEnv = env;
  launchEnv.insert(QStringLiteral("KTV_VENUE"), venue);
  const QString launcher = root + QStringLiteral("/usr/lib/ktv/ktv-start");
  QStringList windowPrograms;
  for (const QString& p : progs)
    if (p != QStringLiteral("venue")) windowPrograms << p;
  ASSERT_FALSE(windowPrograms.isEmpty());

  std::vector<std::unique_ptr<QProcess>> running;
  for (int i = 0; i < windowPrograms.size(); ++i) {
    auto proc = std::make_unique<QProcess>();
    proc->setProcessEnvironment(launchEnv);
    proc->start(launcher, {windowPrograms[i]});
    ASSERT_TRUE(proc->waitForStarted(10000)) << windowPrograms[i].toStdString();
    if (i == 0) {
      // The first start makes the venue; the others wait for it rather than race to make it.
      ASSERT_TRUE(ktv::test::waitUntil([&] {
        return QFile::exists(venue + QStringLiteral("/sysdata/manager.db")) &&
               QFile::exists(venue + QStringLiteral("/sysdata/song_hm.db"));
      })) << "the launcher made no venue";
    }
    running.push_back(std::move(proc));
  }
  // Still running a while later: each found its libraries, its plugins and its databases.
  ktv::test::waitUntil([] { return false; }, 2500);
  for (int i = 0; i < windowPrograms.size(); ++i) {
    QProcess& proc = *running[static_cast<std::size_t>(i)];
    EXPECT_EQ(proc.state(), QProcess::Running)
        << windowPrograms[i].toStdString() << " ended: " << proc.readAllStandardError().toStdString();
    proc.terminate();
    if (!proc.waitForFinished(10000)) {
      proc.kill();
      proc.waitForFinished(5000);
    }
  }

  // The venue tool from the package makes a venue of its own.
  const Outcome init = run(root + QStringLiteral("/usr/bin/venue"),
                       {QStringLiteral("init"), QString::fromStdString(tmp.path()) + "made"}, env);
  EXPECT_EQ(init.exitCode, 0) << init.err.toStdString();
  EXPECT_TRUE(fs::exists(tmp.path() + "made/sysdata/song_hm.db"));
}

}  // namespace
