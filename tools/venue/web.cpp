#include "tools/venue/web.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>

#include "common/store/store.h"
#include "common/text/text.h"
#include "common/webconfig/web_settings.h"

namespace {

int usage() {
  std::cerr << "usage: venue web DIR on [--port N] [--pin NNNN]\n"
               "       venue web DIR off\n";
  return 64;
}

bool wholeNumber(const std::string& s, int& out) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::stoi(s);
  return true;
}

}  // namespace

int venue_web(const std::string& dir, const std::vector<std::string>& args) {
  using namespace ktv;
  if (args.empty()) return usage();
  const bool on = args[0] == "on";
  if (!on && !(args[0] == "off" && args.size() == 1)) return usage();
  int port = -1;
  std::string pin;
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
    const std::string start = text::withSlash(dir.empty() ? std::string(".") : dir);
    auto manager = store::Connection::open(store::managerPath(start));
    webconfig::WebSettings s = webconfig::readWebSettings(*manager);
    // Options given replace the stored ones; the first switch-on draws a PIN.
    if (port > 0) s.port = port;
    if (!pin.empty()) s.pin = pin;
    if (!webconfig::validPin(s.pin)) s.pin = webconfig::randomPin();
    s.enabled = on;
    webconfig::writeWebSettings(*manager, s);
    if (on) {
      std::printf("phone requests on (手机点歌已开启): %s\n",
                  qUtf8Printable(webconfig::pageAddress(webconfig::lanAddress(), s.port, s.pin)));
      std::printf("room PIN (房间密码): %s\n", s.pin.c_str());
    } else {
      std::printf("phone requests off (手机点歌已关闭)\n");
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "venue web: " << e.what() << "\n";
    return 1;
  }
}
