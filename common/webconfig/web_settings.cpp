/*
 * Reads and writes the one row of the web_requests table that holds the phone request setting, and
 * makes the room's secrets and addresses. Reads go column by column by name, so a table of an
 * older version still loads and the columns it lacks keep the WebSettings defaults. A write keeps
 * only the row with the lowest ID, updates that row's venue columns and then its remote mode, all
 * inside one transaction. The stage calls recordRoomSecrets to store the PIN it serves and a hash
 * of its key; requestRotation only raises a counter. The secrets come from libsodium, which is
 * initialised before each use.
 */
#include "common/webconfig/web_settings.h"

#include "common/store/statement.h"
#include "common/store/web_requests_table.h"

#include <QNetworkInterface>

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace ktv::webconfig {

namespace {

using store::Statement;

// sodium_init returns 0 on the first call and 1 once it is already done, and only a negative
// result is a failure, so calling it before every use costs nothing.
void initSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

void storeRemoteMode(store::Connection& manager, RemoteMode mode) {
  if (!store::webRequestsHasRemote(manager)) {
    // A server room joined before the setting existed: phones steer the room, as the setting
    // reads there, until the server is upgraded.
    if (mode == RemoteMode::On) return;
    throw store::Error("服务器数据库 " + manager.path() + " 的包房 " + std::to_string(manager.room()) +
                       " 还没有手机遥控设置（请用 venue server init --upgrade 补上）");
  }
  // There is no WHERE clause: storeWebSettings has already cut the table down to one row, so this
  // sets the mode of that row.
  Statement up(manager, "UPDATE web_requests SET remote = ?", "web_requests");
  up.bind(1, std::string(remoteModeName(mode)));
  up.step();
}

}  // namespace

// The switch has no default, so On and any value outside the enum both fall through to "on".
const char* remoteModeName(RemoteMode mode) {
  switch (mode) {
    case RemoteMode::Off: return "off";
    case RemoteMode::All: return "all";
    case RemoteMode::On: break;
  }
  return "on";
}

// The three modes are tried in turn against an exact match, so "ON" or " on" gives nothing.
std::optional<RemoteMode> parseRemoteMode(const std::string& word) {
  for (RemoteMode m : {RemoteMode::Off, RemoteMode::On, RemoteMode::All})
    if (word == remoteModeName(m)) return m;
  return std::nullopt;
}

// Only the ASCII digits count: "0420" passes, while "420" and "04a0" fail.
bool validPin(const std::string& pin) {
  if (pin.size() != 4) return false;
  for (char c : pin)
    if (c < '0' || c > '9') return false;
  return true;
}

bool validPort(int port) { return port >= 1 && port <= 65535; }

std::string randomPin() {
  initSodium();
  // randombytes_uniform(10000) gives 0..9999 without modulo bias, and the result is then padded on
  // the left with zeros, so 42 becomes "0042".
  const std::string pin = std::to_string(randombytes_uniform(10000));
  return std::string(4 - pin.size(), '0') + pin;
}

std::string newRoomKey() {
  initSodium();
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // The encoded length includes the closing NUL that std::string(out) relies on; the 16 bytes give
  // 22 letters.
  char out[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Both buffers are wiped once the key is copied, so the key stays only in the returned string.
  sodium_memzero(bytes, sizeof bytes);
  std::string key(out);
  sodium_memzero(out, sizeof out);
  return key;
}

std::string roomKeyHash(const std::string& key) {
  initSodium();
  unsigned char hash[crypto_generichash_BYTES];
  // The hash is unkeyed and crypto_generichash_BYTES long; hex needs two characters per byte plus
  // a NUL.
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), nullptr, 0);
  char hex[sizeof hash * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return hex;
}

WebSettings readWebSettings(store::Connection& manager) {
  WebSettings out;
  if (!store::hasWebRequestsTable(manager)) return out;
  // Columns by name: a table of an older version has only the first four.
  Statement st(manager, "SELECT * FROM web_requests ORDER BY " + store::columnName(manager, "ID") + " LIMIT 1", "web_requests");
  if (!st.step()) return out;
  for (int i = 0; i < st.columnCount(); ++i) {
    const std::string name = st.columnName(i);
    // An unknown column is skipped; an unknown word in remote reads as On.
    if (name == "enabled") out.enabled = st.intAt(i) != 0;
    else if (name == "port") out.port = static_cast<int>(st.intAt(i));
    else if (name == "pin") out.pin = st.textAt(i);
    else if (name == "pin_fixed") out.pin_fixed = st.intAt(i) != 0;
    else if (name == "rotation") out.rotation = st.intAt(i);
    else if (name == "room_key") out.room_key_hash = st.textAt(i);
    else if (name == "remote") out.remote = parseRemoteMode(st.textAt(i)).value_or(RemoteMode::On);
  }
  // A stored port outside 1..65535 falls back to 8080 instead of failing the read.
  if (!validPort(out.port)) out.port = kDefaultPort;
  // A row without a usable PIN cannot be served: it reads as off.
  if (!validPin(out.pin)) {
    out.enabled = false;
    out.pin_fixed = false;
  }
  return out;
}

void writeWebSettings(store::Connection& manager, const WebSettings& s) {
  store::Transaction tx(manager);
  storeWebSettings(manager, s);
  tx.commit();
}

void storeWebSettings(store::Connection& manager, const WebSettings& s) {
  // Both checks run before the table is touched, so a rejected setting changes nothing.
  if (!validPort(s.port)) throw std::invalid_argument("the port must be a number from 1 to 65535");
  if (s.enabled && !validPin(s.pin))
    throw std::invalid_argument("the PIN must be four digits");
  // Switched off, a PIN that could not be served is not kept.
  const std::string pin = validPin(s.pin) ? s.pin : std::string();
  store::ensureWebRequestsTable(manager);
  // One row: the first keeps the stage's columns, any other goes.
  const std::string idColumn = store::columnName(manager, "ID");
  Statement first(manager, "SELECT " + idColumn + " FROM web_requests ORDER BY " + idColumn + " LIMIT 1",
                  "web_requests");
  const bool have = first.step();
  // On an empty table id is 0, and the DELETE below finds no row to remove.
  const std::int64_t id = have ? first.intAt(0) : 0;
  // Every row except the lowest-ID one goes, so the table ends up with one row.
  Statement del(manager, "DELETE FROM web_requests WHERE " + idColumn + " <> ?", "web_requests");
  del.bind(1, id);
  del.step();
  // Neither statement names rotation or room_key, so an update leaves the stage's values in place.
  Statement write(manager,
                  have ? "UPDATE web_requests SET enabled = ?, port = ?, pin = ?, pin_fixed = ? "
                         "WHERE " + idColumn + " = ?"
                       : std::string("INSERT INTO web_requests (enabled, port, pin, pin_fixed) "
                                     "VALUES (?, ?, ?, ?)"),
                  "web_requests");
  write.bind(1, s.enabled ? 1 : 0);
  write.bind(2, s.port);
  write.bind(3, pin);
  write.bind(4, s.pin_fixed ? 1 : 0);
  if (have) write.bind(5, id);
  write.step();
  // This runs after the row is written, so the UPDATE there always has a row to set.
  storeRemoteMode(manager, s.remote);
}

bool requestRotation(store::Connection& manager) {
  // This is checked before ensureWebRequestsTable, so a venue without the setting is not given a
  // table just by a rotate.
  if (!store::hasWebRequestsTable(manager)) return false;
  store::Transaction tx(manager);
  store::ensureWebRequestsTable(manager);
  // coalesce counts a NULL rotation as 0; changes() then tells whether any row existed to be
  // raised.
  Statement up(manager, "UPDATE web_requests SET rotation = coalesce(rotation, 0) + 1",
               "web_requests");
  up.step();
  const bool any = up.changes() > 0;
  tx.commit();
  return any;
}

std::optional<bool> pinFixedForDesk(store::Connection& manager) {
  if (manager.kind() == store::StoreKind::Server) return std::nullopt;
  const WebSettings s = readWebSettings(manager);
  // readWebSettings has already cleared both flags for an unusable PIN, so a broken row gives
  // false.
  return s.enabled && s.pin_fixed;
}

std::string recordRoomSecrets(store::Connection& manager, const std::string& newPin,
                              const std::string& key) {
  store::Transaction tx(manager);
  std::string served = newPin;
  {
    // Without the table or its row nothing is written, and newPin is returned as it was given.
    if (!store::hasWebRequestsTable(manager)) return served;
    store::ensureWebRequestsTable(manager);
    const std::string idColumn = store::columnName(manager, "ID");
    Statement row(manager,
                  "SELECT " + idColumn + ", pin, pin_fixed FROM web_requests ORDER BY " + idColumn +
                      " LIMIT 1",
                  "web_requests");
    if (!row.step()) return served;
    const std::int64_t id = row.intAt(0);
    const std::string stored = row.textAt(1);
    // A fixed, valid stored PIN wins: if "1234" is fixed and newPin is "5678", then "1234" is
    // served and written back.
    if (row.intAt(2) != 0 && validPin(stored)) served = stored;
    const std::string hash = roomKeyHash(key);
    Statement up(manager, "UPDATE web_requests SET pin = ?, room_key = ? WHERE " + idColumn + " = ?",
                 "web_requests");
    up.bind(1, served);
    up.bind(2, hash);
    up.bind(3, id);
    up.step();
  }
  tx.commit();
  return served;
}

QString lanAddress() {
  // The first match wins, in the order allInterfaces lists them, so a PC with two LAN interfaces
  // gets the address of whichever comes first.
  for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
    const auto flags = iface.flags();
    if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) ||
        (flags & QNetworkInterface::IsLoopBack))
      continue;
    for (const QNetworkAddressEntry& e : iface.addressEntries()) {
      const QHostAddress a = e.ip();
      if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) return a.toString();
    }
  }
  return QStringLiteral("127.0.0.1");
}

QString siteAddress(const QString& host, int port) {
  return QStringLiteral("http://%1:%2/").arg(host).arg(port);
}

QString pageAddress(const QString& host, int port, const std::string& key) {
  // The key is appended without escaping; a base64url key from newRoomKey holds only characters
  // that are plain in a query.
  return siteAddress(host, port) + QStringLiteral("?key=") + QString::fromStdString(key);
}

}  // namespace ktv::webconfig
