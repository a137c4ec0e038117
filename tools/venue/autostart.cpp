/*
 * Installs or removes a per-folder systemd user unit that runs the stage. autostart() normalizes
 * the folder once, derives the unit's name and path from it, and for `on` checks the folder,
 * writes the unit file whole and then runs daemon-reload and enable through UserServices. For
 * `off` it disables the unit, removes the file and reloads. SystemctlUserServices spawns systemctl
 * with stdout and stderr on one pipe and returns that output only when the command fails. The unit
 * name hashes the absolute path, so the same folder always maps to the same file.
 */
#include "tools/venue/autostart.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

// Handed to posix_spawnp so systemctl runs with this process's environment.
extern char** environ;

namespace ktv::venue {

namespace {

namespace fs = std::filesystem;

// The folder as an absolute path without "." or ".." parts or a trailing slash (the folder
// need not exist: `off` for a folder removed since).
std::string absoluteFolder(const std::string& dir) {
  // lexically_normal works on the text alone, never touching the disk, so a folder deleted since
  // still resolves; the loop then trims trailing slashes but keeps a bare "/".
  std::string p = fs::absolute(fs::path(dir)).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// 32-bit FNV-1a with its standard offset basis and prime; bytes are taken unsigned so non-ASCII
// paths hash the same on every platform.
std::uint32_t fnv1a(const std::string& s) {
  std::uint32_t h = 2166136261u;
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// Tab counts too, as does DEL (0x7F).
bool hasControlCharacter(const std::string& s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// A value systemd reads whole (no quoting there): specifiers doubled.
std::string plainValue(const std::string& s) {
  std::string out;
  // Doubling stops systemd from expanding specifiers, e.g. "/k%h" becomes "/k%%h".
  for (const char c : s) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

std::string commandLine(const std::string& args) { return "systemctl --user " + args; }

void writeWhole(const std::string& path, const std::string& text) {
  // The temporary file sits in the same directory, so rename replaces the unit in one step and a
  // reader never sees half a file.
  const std::string tmp = path + ".part";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    // Closing before the check makes a failed final flush count as a write error.
    f.close();
    if (!f) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw std::runtime_error("写不了 " + path + "：" + std::strerror(errno));
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::runtime_error("写不了 " + path + "：" + ec.message());
  }
}

}  // namespace

std::string SystemctlUserServices::systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> words{"systemctl", "--user"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of systemctl; the dup2 copies onto stdout and
  // stderr lose that flag and stay open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return std::string("无法运行 systemctl：") + std::strerror(rc);
  }
  std::string said;
  char buf[512];
  // The whole output is drained before waitpid, so systemctl cannot block on a full pipe while the
  // parent waits for it to exit.
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output from a successful run is discarded.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  // With nothing printed, the status stands in: exit 5 gives "退出状态 5", a signal gives "异常结束".
  if (said.empty())
    said = WIFEXITED(status) ? "退出状态 " + std::to_string(WEXITSTATUS(status)) : "异常结束";
  return said;
}

// Example: a\b"%$ becomes "a\\b\"%%$$", quotes included.
std::string systemdQuote(const std::string& arg) {
  std::string out = "\"";
  for (const char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string autostartUnitName(const std::string& dir) {
  const std::string folder = absoluteFolder(dir);
  std::string plain;
  // Only ASCII letters, digits, '_' and '-' of the last path part are kept, at most 32; "/srv/房间
  // 1" yields "1", and an empty result drops the dash before the hash.
  for (const char c : fs::path(folder).filename().string()) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (ok && plain.size() < 32) plain += c;
  }
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>(fnv1a(folder)));
  return "ktv-stage-" + (plain.empty() ? std::string() : plain + "-") + hash + ".service";
}

std::string autostartUnitPath(const std::string& dir) {
  std::string config;
  // Relative values are ignored, falling through to HOME and then to the error.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    config = std::string(home) + "/.config";
  } else {
    throw std::runtime_error("不知道用户的设置文件夹在哪里（XDG_CONFIG_HOME 和 HOME 都没有设）");
  }
  return config + "/systemd/user/" + autostartUnitName(dir);
}

std::string autostartUnitText(const std::string& folder, const std::string& stageProgram) {
  // A line break would end the unit file line early and let the rest be read as a new setting.
  if (hasControlCharacter(folder) || hasControlCharacter(stageProgram))
    throw std::runtime_error("路径里有换行等控制字符，开机启动文件写不下：" + folder);
  // A trailing blank would be trimmed and a trailing backslash would join the next line, changing
  // the WorkingDirectory systemd reads.
  if (folder.empty() || folder.front() != '/' || folder.back() == ' ' || folder.back() == '\t' ||
      folder.back() == '\\')
    throw std::runtime_error("文件夹 \"" + folder +
                             "\" 开机启动文件写不下（应为绝对路径，结尾不能是空格或反斜杠）");
  std::ostringstream t;
  t << "# The room's screen at login, made by `venue autostart " << folder << " on`.\n"
    << "[Unit]\n"
    << "Description=KTV stage in " << plainValue(folder) << "\n"
    << "After=graphical-session.target\n"
    << "PartOf=graphical-session.target\n"
    << "StartLimitIntervalSec=0\n"
    << "\n"
    << "[Service]\n"
    << "Type=simple\n"
    << "WorkingDirectory=" << plainValue(folder) << "\n"
    << "ExecStart=" << systemdQuote(stageProgram) << "\n"
    << "Restart=on-failure\n"
    << "RestartSec=2\n"
    << "\n"
    << "[Install]\n"
    << "WantedBy=graphical-session.target\n";
  return t.str();
}

int autostart(const std::string& dir, bool on, const std::string& stageProgram,
              UserServices& services, std::ostream& out, std::ostream& err) {
  try {
    // Normalized once here; the helpers below normalize again, which leaves an already normalized
    // path unchanged.
    const std::string folder = absoluteFolder(dir);
    const std::string unitPath = autostartUnitPath(folder);
    const std::string unit = autostartUnitName(folder);
    std::error_code ec;
    if (on) {
      if (!fs::is_directory(folder, ec)) {
        err << "venue: 找不到文件夹 " << folder << "，没有设开机启动\n";
        return 1;
      }
      // Either file marks a room folder: server.conf for a venue on a server, manager.db for one
      // of files.
      if (!fs::exists(folder + "/sysdata/server.conf", ec) &&
          !fs::exists(folder + "/sysdata/manager.db", ec)) {
        err << "venue: " << folder
            << " 不是包房文件夹（没有 sysdata/server.conf 或 sysdata/manager.db），没有设开机启动\n";
        return 1;
      }
      if (stageProgram.empty() || stageProgram.front() != '/') {
        err << "venue: 找不到 stage 程序，没有设开机启动\n";
        return 1;
      }
      const std::string text = autostartUnitText(folder, stageProgram);
      fs::create_directories(fs::path(unitPath).parent_path(), ec);
      if (ec) {
        err << "venue: 建不了文件夹 " << fs::path(unitPath).parent_path().string() << "："
            << ec.message() << "\n";
        return 1;
      }
      // Throws std::runtime_error on failure, caught below and reported as status 1.
      writeWhole(unitPath, text);
      out << "已写好开机启动文件 " << unitPath << "：登录后在 " << folder << " 启动 stage，"
          << "出错退出后 2 秒重启\n";
      // daemon-reload runs first so the manager knows the new file before enable; the first
      // failure stops here with the file left written and prints both commands to run by hand.
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", unit}}) {
        if (const std::string why = services.systemctl(args); !why.empty()) {
          err << "venue: " << commandLine(args.size() == 1 ? args[0] : args[0] + " " + args[1])
              << " 失败：" << why << "\n"
              << "开机启动文件已写好，但还没有启用。请用这个用户登录后运行：\n"
              << "  " << commandLine("daemon-reload") << "\n"
              << "  " << commandLine("enable " + unit) << "\n";
          return 1;
        }
      }
      out << "已启用 " << unit << "（下次登录时启动；现在就启动：" << commandLine("start " + unit)
          << "）\n";
      return 0;
    }
    if (!fs::exists(unitPath, ec)) {
      out << folder << " 没有设开机启动（" << unitPath << " 不存在）\n";
      return 0;
    }
    // Disable runs while the unit file still exists; its failure is only reported after the file
    // has been removed anyway.
    const std::string disableWhy = services.systemctl({"disable", unit});
    // remove returns false with no error when the file is already gone; only a real error refuses.
    if (!fs::remove(unitPath, ec) && ec) {
      err << "venue: 删不掉 " << unitPath << "：" << ec.message() << "\n";
      return 1;
    }
    out << "已删除开机启动文件 " << unitPath << "\n";
    // Reload is skipped when disable failed, and the message names whichever command failed first.
    const std::string reloadWhy = disableWhy.empty() ? services.systemctl({"daemon-reload"}) : "";
    if (!disableWhy.empty() || !reloadWhy.empty()) {
      err << "venue: "
          << (disableWhy.empty() ? commandLine("daemon-reload") : commandLine("disable " + unit))
          << " 失败：" << (disableWhy.empty() ? reloadWhy : disableWhy) << "\n"
          << "开机启动文件已删除。请用这个用户登录后运行：\n"
          << "  " << commandLine("disable " + unit) << "\n"
          << "  " << commandLine("daemon-reload") << "\n";
      return 1;
    }
    out << "已停用 " << unit << "\n";
    return 0;
  } catch (const std::exception& e) {
    err << "venue: " << e.what() << "\n";
    return 1;
  }
}

std::string findStageProgram() {
  const auto runnable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  std::error_code ec;
  // Linux's link to the running executable; a failure falls through to PATH.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && runnable(self.parent_path() / "stage")) return (self.parent_path() / "stage").string();
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    // Empty and relative PATH entries are skipped, so the result is always absolute or "".
    for (std::string d; std::getline(dirs, d, ':');)
      if (!d.empty() && d.front() == '/' && runnable(fs::path(d) / "stage"))
        return (fs::path(d) / "stage").string();
  }
  return "";
}

}  // namespace ktv::venue

int venue_autostart(const std::vector<std::string>& args) {
  if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) {
    std::cerr << "usage: venue autostart DIR on|off\n";
    return 64;
  }
  ktv::venue::SystemctlUserServices services;
  const bool on = args[1] == "on";
  // The stage is looked up only for `on`; for `off` an empty path is passed, and autostart checks
  // it only when turning on.
  return ktv::venue::autostart(args[0], on, on ? ktv::venue::findStageProgram() : std::string(),
                               services, std::cout, std::cerr);
}
