// `venue autostart DIR on|off` with a stand-in for the user's service manager (no test ever runs
// systemctl) and XDG_CONFIG_HOME in the test's own folder: the unit file it writes, how it quotes
// paths, removing it, and what it refuses.
#include <sys/wait.h>

#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"
#include "tools/venue/autostart.h"

namespace {

namespace fs = std::filesystem;
using ktv::test::TempDir;
using Calls = std::vector<std::vector<std::string>>;

// Records every systemctl call; fails the ones listed.
class StandInServices : public ktv::venue::UserServices {
 public:
  // Each argument list passed to systemctl, in call order, so a test can compare the exact
  // sequence, for example daemon-reload then enable.
  Calls calls;
  std::string failOn;  // the first word of a call that fails
  // An empty return counts as success; a call whose first word equals failOn gets a
  // service-manager error text, which the tests expect to find on the error stream.
  std::string systemctl(const std::vector<std::string>& args) override {
    calls.push_back(args);
    return !args.empty() && args[0] == failOn ? "Failed to connect to bus: No medium found" : "";
  }
};

// Sets an environment variable for the test's life (unset: nullopt).
class EnvVar {
 public:
  // Saves the current value, if there is one, before changing it, so the destructor puts back
  // exactly what was there, including its absence.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool hasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

class Autostart : public ::testing::Test {
 protected:
  TempDir tmp;
  // Declared after tmp because it needs tmp's path; every unit file the tests write lands under
  // tmp/config/systemd/user and not in the user's own configuration.
  EnvVar xdg{"XDG_CONFIG_HOME", tmp.file("config")};
  StandInServices services;
  std::ostringstream out, err;
  // The path holds a space, so the tests see ExecStart quoted.
  const std::string stage = "/opt/ktv tools/bin/stage";

  // Clears both streams first, so each call's output can be checked on its own.
  int run(const std::string& dir, bool on) {
    out.str("");
    err.str("");
    return ktv::venue::autostart(dir, on, stage, services, out, err);
  }
  std::string unitFile(const std::string& dir) {
    return tmp.file("config/systemd/user/") + ktv::venue::autostartUnitName(dir);
  }
};

TEST_F(Autostart, OnWritesAUnitThatStartsTheStageInTheFolderAndOffRemovesIt) {
  // Wide letters, spaces, parentheses and a percent sign in one folder name; the percent must come
  // out doubled in the unit, as systemd reads a single percent as a specifier.
  const std::string dir = tmp.file("包房 7 号 (50% off)");
  ktv::test::VenueBuilder venue(dir + "/");
  const std::string unit = ktv::venue::autostartUnitName(dir);
  // rfind at position 0 matches only at the start, so this checks the prefix.
  EXPECT_EQ(unit.rfind("ktv-stage-", 0), 0u) << unit;
  EXPECT_EQ(unit.find(' '), std::string::npos) << unit;

  ASSERT_EQ(run(dir, true), 0) << err.str();
  const std::string text = readAll(unitFile(dir));
  // The folder's percent sign appears as %% in WorkingDirectory, and the stage path is quoted
  // because of its space.
  for (const std::string& line :
       {"WorkingDirectory=" + tmp.file("包房 7 号 (50%% off)"),
        std::string("ExecStart=\"/opt/ktv tools/bin/stage\""), std::string("Restart=on-failure"),
        std::string("RestartSec=2"), std::string("WantedBy=graphical-session.target")})
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  // On writes the unit, reloads the manager and then enables the unit by name.
  EXPECT_EQ(services.calls, (Calls{{"daemon-reload"}, {"enable", unit}}));
  EXPECT_TRUE(err.str().empty()) << err.str();

  // The same folder by another spelling is the same unit; on again rewrites it.
  EXPECT_EQ(ktv::venue::autostartUnitName(dir + "/./"), unit);
  // A different folder gives a different unit name, so rooms do not share a unit.
  EXPECT_NE(ktv::venue::autostartUnitName(tmp.file("room8")), unit);
  // Turning on again through the trailing-slash spelling leaves exactly one file in the unit
  // folder, so the unit is rewritten and no second unit is added.
  ASSERT_EQ(run(dir + "/", true), 0) << err.str();
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.file("config/systemd/user")),
                          fs::directory_iterator()),
            1);

  services.calls.clear();
  ASSERT_EQ(run(dir, false), 0) << err.str();
  EXPECT_FALSE(fs::exists(unitFile(dir)));
  // Off disables first and reloads after, the reverse of on.
  EXPECT_EQ(services.calls, (Calls{{"disable", unit}, {"daemon-reload"}}));
  // Off again: nothing to do, nothing run.
  services.calls.clear();
  EXPECT_EQ(run(dir, false), 0) << err.str();
  EXPECT_TRUE(services.calls.empty());
}

TEST_F(Autostart, AFolderThatIsNoRoomIsRefusedAndNothingIsWritten) {
  fs::create_directories(tmp.file("empty"));
  struct Case {
    const char* what;
    std::string dir;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"a missing folder", tmp.file("nowhere"), "找不到文件夹"},
      {"a folder without a venue", tmp.file("empty"), "不是包房文件夹"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Status 1 for each refusal, and the unit file for that folder is never made.
    EXPECT_EQ(run(c.dir, true), 1);
    EXPECT_NE(err.str().find(c.said), std::string::npos) << err.str();
    EXPECT_FALSE(fs::exists(unitFile(c.dir)));
  }
  // No systemctl call is made for any refused folder.
  EXPECT_TRUE(services.calls.empty());
}

TEST_F(Autostart, WhenTheServiceManagerFailsTheUnitIsWrittenAndTheCommandsToRunAreNamed) {
  const std::string dir = tmp.file("room1");
  ktv::test::VenueBuilder venue(dir + "/");
  const std::string unit = ktv::venue::autostartUnitName(dir);
  // Only enable fails; the unit file is still written, the status is 1, and the message names the
  // command to run by hand.
  services.failOn = "enable";
  EXPECT_EQ(run(dir, true), 1);
  EXPECT_TRUE(fs::exists(unitFile(dir)));
  EXPECT_NE(err.str().find("systemctl --user enable " + unit), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("No medium found"), std::string::npos) << err.str();

  services.failOn = "disable";
  // With disable failing, the unit file is still removed and the manual command is named.
  EXPECT_EQ(run(dir, false), 1);
  EXPECT_FALSE(fs::exists(unitFile(dir)));
  EXPECT_NE(err.str().find("systemctl --user disable " + unit), std::string::npos) << err.str();
}

TEST_F(Autostart, WithoutXdgConfigHomeTheUnitGoesBelowHome) {
  // These guards are destroyed before the fixture's own, so XDG_CONFIG_HOME returns first to the
  // fixture's value and then to its original one.
  EnvVar noXdg("XDG_CONFIG_HOME", std::nullopt);
  EnvVar home("HOME", tmp.file("home"));
  const std::string dir = tmp.file("room1");
  ktv::test::VenueBuilder venue(dir + "/");
  ASSERT_EQ(run(dir, true), 0) << err.str();
  // Without XDG_CONFIG_HOME the unit folder is HOME/.config/systemd/user.
  EXPECT_TRUE(fs::exists(tmp.file("home/.config/systemd/user/") +
                         ktv::venue::autostartUnitName(dir)));
}

TEST(AutostartQuoting, ExecStartArgumentsAreQuotedForSystemd) {
  // Each path is wrapped in double quotes; a percent sign and a dollar sign are doubled, and a
  // double quote or backslash gets a backslash before it, so /opt/50%/stage becomes
  // "/opt/50%%/stage".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/stage", "\"/usr/bin/stage\""},
      {"/opt/k tv/stage", "\"/opt/k tv/stage\""},
      {"/opt/50%/stage", "\"/opt/50%%/stage\""},
      {"/opt/$HOME/stage", "\"/opt/$$HOME/stage\""},
      {"/opt/\"q\"\\/stage", "\"/opt/\\\"q\\\"\\\\/stage\""},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(ktv::venue::systemdQuote(path), quoted);

  // What a unit file cannot hold is refused, never written broken.
  for (const std::string& folder : {std::string("/rooms/a\nExecStart=/bin/sh"),
                                   std::string("/rooms/trailing "), std::string("/rooms/back\\")})
    EXPECT_THROW(ktv::venue::autostartUnitText(folder, "/usr/bin/stage"), std::runtime_error)
        << folder;
}

TEST(AutostartCommand, WrongArgumentsAreAUsageError) {
  // Only arguments that never reach the service manager.
  const std::vector<std::string> cases = {"autostart", "autostart /tmp", "autostart /tmp maybe",
                                          "autostart /tmp on off"};
  for (const std::string& args : cases) {
    // Output is thrown away; only the exit status matters, and 64 is the usage status.
    const std::string cmd = std::string(KTV_VENUE_BIN) + " " + args + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    // std::system returns a wait status, so WIFEXITED must hold before the exit code is read.
    ASSERT_TRUE(WIFEXITED(status)) << args;
    EXPECT_EQ(WEXITSTATUS(status), 64) << args;
  }
}

}  // namespace
