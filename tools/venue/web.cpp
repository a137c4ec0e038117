/*
 * Turns the words after `venue web DIR` into a change of the venue's stored phone-request
 * settings. Each subcommand opens the venue's manager store from DIR and reads its web settings.
 * It then changes some of them and writes them back, or for rotate only asks for renewal, and
 * prints one line. Bad arguments return 64 before any store is opened, and a store failure prints
 * one message and returns 1.
 */
#include "tools/venue/web.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>

#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "common/text/text.h"
#include "common/webconfig/web_settings.h"

namespace {

// Returns 64, the bad-arguments status, so each caller can return its result directly.
int usage() {
  std::cerr << "usage: venue web DIR on [--port N] [--pin NNNN]\n"
               "       venue web DIR off\n"
               "       venue web DIR rotate\n"
               "       venue web DIR remote on|off|all\n";
  return 64;
}

// Accepts only 1 to 5 ASCII digits, so stoi cannot throw: "80" gives 80, "99999" passes here and
// is left to validPort, while "", "+80" and "8O" fail. `out` is written only on success.
bool wholeNumber(const std::string& s, int& out) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::stoi(s);
  return true;
}

int rotate(const std::string& dir) {
  using namespace ktv;
  try {
    auto manager = store::openManager(text::withSlash(dir));
    // A false result means phone requests were never set up; that is reported but still exits 0.
    if (!webconfig::requestRotation(*manager)) {
      std::printf("phone requests are not set up: nothing to renew (手机点歌未设置)\n");
      return 0;
    }
    std::printf("room key and PIN renewed; a running stage shows the new ones within a second and "
                "logs every phone out (房间二维码和密码已更换)\n");
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "venue web: " << e.what() << "\n";
    return 1;
  }
}

int remote(const std::string& dir, const std::string& word) {
  using namespace ktv;
  // An unknown word counts as bad arguments and is caught before the store is opened.
  const std::optional<webconfig::RemoteMode> mode = webconfig::parseRemoteMode(word);
  if (!mode) return usage();
  try {
    auto manager = store::openManager(text::withSlash(dir));
    webconfig::WebSettings s = webconfig::readWebSettings(*manager);
    s.remote = *mode;
    webconfig::writeWebSettings(*manager, s);
    switch (*mode) {
      case webconfig::RemoteMode::Off:
        std::printf("phones request songs only (手机遥控已关闭)\n");
        break;
      case webconfig::RemoteMode::On:
        std::printf("phones steer the room and move or delete their own songs (手机遥控已开启)\n");
        break;
      case webconfig::RemoteMode::All:
        std::printf("phones steer the room and move or delete every waiting song "
                    "(手机可管理所有歌曲)\n");
        break;
    }
    // The new mode is stored even while requests are off.
    if (!s.enabled) std::printf("phone requests are off: the setting counts once they are on (手机点歌未开启)\n");
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "venue web: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int venue_web(const std::string& dir, const std::vector<std::string>& args) {
  using namespace ktv;
  if (args.empty()) return usage();
  // rotate takes no further word and remote exactly one; anything else is bad arguments.
  if (args[0] == "rotate") return args.size() == 1 ? rotate(dir) : usage();
  if (args[0] == "remote") return args.size() == 2 ? remote(dir, args[1]) : usage();
  const bool on = args[0] == "on";
  // "off" takes no options, while "on" goes on to read option pairs.
  if (!on && !(args[0] == "off" && args.size() == 1)) return usage();
  // -1 stands for no port given; only a positive port replaces the stored one below.
  int port = -1;
  std::string pin;
  // Options come in flag-value pairs from index 1. "on --port" has i=1 and size 2, so it hits the
  // check below and is bad arguments. A repeated flag keeps its last value.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--port") {
      if (!wholeNumber(args[i + 1], port) || !webconfig::validPort(port)) {
        std::cerr << "venue web: the port must be a number from 1 to 65535\n";
        return 64;
      }
    } else if (args[i] == "--pin") {
      pin = args[i + 1];
      if (!webconfig::validPin(pin)) {
        std::cerr << "venue web: the PIN must be four digits\n";
        return 64;
      }
    } else {
      return usage();
    }
  }
  try {
    // An empty DIR opens the current folder.
    const std::string start = text::withSlash(dir.empty() ? std::string(".") : dir);
    auto manager = store::openManager(start);
    webconfig::WebSettings s = webconfig::readWebSettings(*manager);
    // Options given replace the stored ones; the first switch-on draws a PIN. A PIN given is the
    // venue's own: fixed until changed.
    if (port > 0) s.port = port;
    if (!pin.empty()) {
      s.pin = pin;
      s.pin_fixed = true;
    }
    // A stored PIN that is not valid, as before the first switch-on, is replaced by a random one.
    // A valid stored PIN is kept, whether switching on or off.
    if (!webconfig::validPin(s.pin)) s.pin = webconfig::randomPin();
    s.enabled = on;
    webconfig::writeWebSettings(*manager, s);
    // The secrets are not printed: the room's screen shows them, and output may be kept in logs.
    if (on) {
      std::printf("phone requests on (手机点歌已开启): %s\n",
                  qUtf8Printable(webconfig::siteAddress(webconfig::lanAddress(), s.port)));
      std::printf(s.pin_fixed ? "room PIN fixed; the QR code's key changes at every start of the stage "
                                "(房间密码固定，二维码每次开机更换)\n"
                              : "room PIN and QR code change at every start of the stage "
                                "(房间密码和二维码每次开机更换)\n");
    } else {
      std::printf("phone requests off (手机点歌已关闭)\n");
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "venue web: " << e.what() << "\n";
    return 1;
  }
}
