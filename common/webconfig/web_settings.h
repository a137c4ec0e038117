// Phone requests: whether the stage serves the request page on the venue's network, on which
// port, and the room's secrets. The setting lives in a table of its own in manager.db,
// web_requests (one row); a venue without the table has phone requests off.
//
// Two secrets open the page: the room key, a long random word in the QR code that logs a phone
// in when scanned, and the four-digit PIN a guest can type. The stage draws a new key at every
// start and whenever `venue web DIR rotate` raises the row's rotation count; the PIN is drawn
// with it unless the venue fixed it (typed it, to print it on the table cards). The stage writes
// the PIN it serves into the row, and of the key only a one-way hash: the key is never stored.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "common/store/store.h"

namespace ktv::webconfig {

inline constexpr int kDefaultPort = 8080;

// What a guest's phone may do beyond requesting songs: nothing (Off), steer what plays (pause,
// skip, volume, key, 原唱/伴唱) and move or delete the songs its own address asked for (On), or
// move and delete every waiting song (All).
enum class RemoteMode { Off, On, All };
// "off", "on", "all": the stored and typed words.
const char* remoteModeName(RemoteMode mode);
// The mode a word names; nothing for any other text.
std::optional<RemoteMode> parseRemoteMode(const std::string& word);

struct WebSettings {
  bool enabled = false;
  int port = kDefaultPort;
  std::string pin;         // four digits; shown on the room's screen, so it is kept as it is
  bool pin_fixed = false;  // the venue chose the PIN: the stage keeps it at every start
  std::int64_t rotation = 0;    // raised by `venue web DIR rotate`
  std::string room_key_hash;    // hash of the key the stage shows (roomKeyHash), "" when none
  RemoteMode remote = RemoteMode::On;  // on for new venues and for tables older than the setting
};

// The stored setting; a venue without the table (or without its row) reads as off, port 8080,
// no PIN. A table of an older version (without the key's columns) reads as a PIN not fixed.
// store::Error on an engine failure.
WebSettings readWebSettings(store::Connection& manager);
// Writes what the venue sets: on/off, port, PIN and whether it is fixed, the remote mode
// (creating the table, or the columns an older table lacks); the rotation count and the key's
// hash stay. Throws std::invalid_argument for a port outside 1..65535 or a PIN that is not four
// digits, store::Error on an engine failure (and for a remote mode other than on in a server
// room whose table predates the setting: the server is to be upgraded first).
void writeWebSettings(store::Connection& manager, const WebSettings& settings);
// `venue web DIR rotate`: raises the rotation count, so a running stage draws a new key (and a
// new PIN unless it is fixed). False when the venue has no phone request setting.
bool requestRotation(store::Connection& manager);
// What the front desk knows of a room's PIN before it changes guests: fixed or not on a venue
// of files (false when phone requests are off); nothing on a server, where the desk reads no
// column of the room's setting but the rotation count.
std::optional<bool> pinFixedForDesk(store::Connection& manager);
// The stage's side: records the secrets it serves in one transaction. The PIN served is the
// stored one when the venue fixed it, else newPin; it is returned. Only the key's hash is written.
std::string recordRoomSecrets(store::Connection& manager, const std::string& newPin,
                              const std::string& key);
// The same inside a transaction the caller holds (the settings dialog's one save).
void storeWebSettings(store::Connection& manager, const WebSettings& settings);

bool validPin(const std::string& pin);  // exactly four digits 0-9
bool validPort(int port);               // 1..65535
std::string randomPin();                // four digits from the system's random source
// A room key: 128 random bits (libsodium's generator), base64url without padding (22 letters).
std::string newRoomKey();
// The one-way hash the table keeps of a key (BLAKE2b-256, hex).
std::string roomKeyHash(const std::string& key);

// The room PC's address on the venue's network: the first IPv4 address of an interface that is
// up, running and not the loopback; "127.0.0.1" when there is none.
QString lanAddress();
// The page's address without a secret: http://<host>:<port>/
QString siteAddress(const QString& host, int port);
// The address in the QR code: http://<host>:<port>/?key=<key>
QString pageAddress(const QString& host, int port, const std::string& key);

}  // namespace ktv::webconfig
