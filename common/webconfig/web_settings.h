// Phone requests: whether the stage serves the request page on the venue's network, on which
// port, and the room PIN guests need. The setting lives in a table of its own in manager.db,
// web_requests (one row); a venue without the table has phone requests off.
#pragma once

#include <QString>

#include <string>

#include "common/store/store.h"

namespace ktv::webconfig {

inline constexpr int kDefaultPort = 8080;

struct WebSettings {
  bool enabled = false;
  int port = kDefaultPort;
  std::string pin;  // four digits; shown on the room's screen, so it is kept as it is
};

// The stored setting; a venue without the table (or without its row) reads as off, port 8080,
// no PIN. store::Error on an engine failure.
WebSettings readWebSettings(store::Connection& manager);
// Writes the setting (creating the table when the venue has none) in a transaction of its own.
// Throws std::invalid_argument for a port outside 1..65535 or, with phone requests on, a PIN that
// is not four digits (switched off, such a PIN is stored as none), store::Error on an engine
// failure.
void writeWebSettings(store::Connection& manager, const WebSettings& settings);
// The same inside a transaction the caller holds (the settings dialog's one save).
void storeWebSettings(store::Connection& manager, const WebSettings& settings);

bool validPin(const std::string& pin);  // exactly four digits 0-9
bool validPort(int port);               // 1..65535
std::string randomPin();                // four digits from the system's random source

// The room PC's address on the venue's network: the first IPv4 address of an interface that is
// up, running and not the loopback; "127.0.0.1" when there is none.
QString lanAddress();
// The address a phone opens: http://<host>:<port>/?pin=<pin>
QString pageAddress(const QString& host, int port, const std::string& pin);

}  // namespace ktv::webconfig
