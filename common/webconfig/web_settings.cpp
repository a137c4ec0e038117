#include "common/webconfig/web_settings.h"

#include "common/store/statement.h"

#include <QNetworkInterface>

#include <sodium.h>
#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace ktv::webconfig {

namespace {

using store::Statement;

constexpr const char* kTable = R"sql(
CREATE TABLE IF NOT EXISTS web_requests (
  ID        INTEGER PRIMARY KEY AUTOINCREMENT,
  enabled   BOOLEAN,
  port      INTEGER,
  pin       VARCHAR(4),
  pin_fixed BOOLEAN DEFAULT 0,
  rotation  INTEGER DEFAULT 0,
  room_key  VARCHAR(64) DEFAULT ''
))sql";

// Columns a table of the first version lacks, with their definitions.
constexpr std::pair<const char*, const char*> kLaterColumns[] = {
    {"pin_fixed", "ALTER TABLE web_requests ADD COLUMN pin_fixed BOOLEAN DEFAULT 0"},
    {"rotation", "ALTER TABLE web_requests ADD COLUMN rotation INTEGER DEFAULT 0"},
    {"room_key", "ALTER TABLE web_requests ADD COLUMN room_key VARCHAR(64) DEFAULT ''"},
};


bool hasTable(sqlite3* db) {
  Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'web_requests'", "web_requests");
  return st.step();
}

bool hasColumn(sqlite3* db, const char* name) {
  Statement st(db, "SELECT 1 FROM pragma_table_info('web_requests') WHERE name = ?", "web_requests");
  sqlite3_bind_text(st.get(), 1, name, -1, SQLITE_STATIC);
  return st.step();
}

// The table as this version writes it: created, or given the columns an older one lacks.
void ensureTable(sqlite3* db) {
  Statement create(db, kTable, "web_requests");
  create.step();
  for (const auto& [name, alter] : kLaterColumns) {
    if (hasColumn(db, name)) continue;
    Statement add(db, alter, "web_requests");
    add.step();
  }
}

std::string text(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? std::string(reinterpret_cast<const char*>(t), std::size_t(sqlite3_column_bytes(st, i)))
           : std::string();
}

void initSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace

bool validPin(const std::string& pin) {
  if (pin.size() != 4) return false;
  for (char c : pin)
    if (c < '0' || c > '9') return false;
  return true;
}

bool validPort(int port) { return port >= 1 && port <= 65535; }

std::string randomPin() {
  initSodium();
  const std::string pin = std::to_string(randombytes_uniform(10000));
  return std::string(4 - pin.size(), '0') + pin;
}

std::string newRoomKey() {
  initSodium();
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char out[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(bytes, sizeof bytes);
  std::string key(out);
  sodium_memzero(out, sizeof out);
  return key;
}

std::string roomKeyHash(const std::string& key) {
  initSodium();
  unsigned char hash[crypto_generichash_BYTES];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), nullptr, 0);
  char hex[sizeof hash * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return hex;
}

WebSettings readWebSettings(store::Connection& manager) {
  sqlite3* db = manager.handle();
  WebSettings out;
  if (!hasTable(db)) return out;
  // Columns by name: a table of an older version has only the first four.
  Statement st(db, "SELECT * FROM web_requests ORDER BY ID LIMIT 1", "web_requests");
  if (!st.step()) return out;
  for (int i = 0; i < sqlite3_column_count(st.get()); ++i) {
    const std::string name = sqlite3_column_name(st.get(), i);
    if (name == "enabled") out.enabled = sqlite3_column_int(st.get(), i) != 0;
    else if (name == "port") out.port = sqlite3_column_int(st.get(), i);
    else if (name == "pin") out.pin = text(st.get(), i);
    else if (name == "pin_fixed") out.pin_fixed = sqlite3_column_int(st.get(), i) != 0;
    else if (name == "rotation") out.rotation = sqlite3_column_int64(st.get(), i);
    else if (name == "room_key") out.room_key_hash = text(st.get(), i);
  }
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
  if (!validPort(s.port)) throw std::invalid_argument("the port must be a number from 1 to 65535");
  if (s.enabled && !validPin(s.pin))
    throw std::invalid_argument("the PIN must be four digits");
  // Switched off, a PIN that could not be served is not kept.
  const std::string pin = validPin(s.pin) ? s.pin : std::string();
  sqlite3* db = manager.handle();
  {
    ensureTable(db);
    // One row: the first keeps the stage's columns, any other goes.
    Statement first(db, "SELECT ID FROM web_requests ORDER BY ID LIMIT 1", "web_requests");
    const bool have = first.step();
    const sqlite3_int64 id = have ? sqlite3_column_int64(first.get(), 0) : 0;
    Statement del(db, "DELETE FROM web_requests WHERE ID <> ?", "web_requests");
    sqlite3_bind_int64(del.get(), 1, id);
    del.step();
    Statement write(db, have ? "UPDATE web_requests SET enabled = ?, port = ?, pin = ?, pin_fixed = ? "
                               "WHERE ID = ?"
                             : "INSERT INTO web_requests (enabled, port, pin, pin_fixed) "
                               "VALUES (?, ?, ?, ?)", "web_requests");
    sqlite3_bind_int(write.get(), 1, s.enabled ? 1 : 0);
    sqlite3_bind_int(write.get(), 2, s.port);
    sqlite3_bind_text(write.get(), 3, pin.c_str(), int(pin.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(write.get(), 4, s.pin_fixed ? 1 : 0);
    if (have) sqlite3_bind_int64(write.get(), 5, id);
    write.step();
  }
}

bool requestRotation(store::Connection& manager) {
  sqlite3* db = manager.handle();
  if (!hasTable(db)) return false;
  store::Transaction tx(manager);
  ensureTable(db);
  Statement up(db, "UPDATE web_requests SET rotation = coalesce(rotation, 0) + 1", "web_requests");
  up.step();
  const bool any = sqlite3_changes(db) > 0;
  tx.commit();
  return any;
}

std::string recordRoomSecrets(store::Connection& manager, const std::string& newPin,
                              const std::string& key) {
  sqlite3* db = manager.handle();
  store::Transaction tx(manager);
  std::string served = newPin;
  {
    if (!hasTable(db)) return served;
    ensureTable(db);
    Statement row(db, "SELECT ID, pin, pin_fixed FROM web_requests ORDER BY ID LIMIT 1", "web_requests");
    if (!row.step()) return served;
    const sqlite3_int64 id = sqlite3_column_int64(row.get(), 0);
    const std::string stored = text(row.get(), 1);
    if (sqlite3_column_int(row.get(), 2) != 0 && validPin(stored)) served = stored;
    const std::string hash = roomKeyHash(key);
    Statement up(db, "UPDATE web_requests SET pin = ?, room_key = ? WHERE ID = ?", "web_requests");
    sqlite3_bind_text(up.get(), 1, served.c_str(), int(served.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(up.get(), 2, hash.c_str(), int(hash.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(up.get(), 3, id);
    up.step();
  }
  tx.commit();
  return served;
}

QString lanAddress() {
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
  return siteAddress(host, port) + QStringLiteral("?key=") + QString::fromStdString(key);
}

}  // namespace ktv::webconfig
