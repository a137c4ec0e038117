#include "common/webconfig/web_settings.h"

#include <QNetworkInterface>
#include <QRandomGenerator>

#include <sqlite3.h>

#include <stdexcept>

namespace ktv::webconfig {

namespace {

constexpr const char* kTable = R"sql(
CREATE TABLE IF NOT EXISTS web_requests (
  ID      INTEGER PRIMARY KEY AUTOINCREMENT,
  enabled BOOLEAN,
  port    INTEGER,
  pin     VARCHAR(4)
))sql";

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) fail();
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return st_; }
  bool step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail();
    return false;
  }
  [[noreturn]] void fail() const {
    throw store::Error(std::string("web_requests: ") + sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

bool hasTable(sqlite3* db) {
  Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'web_requests'");
  return st.step();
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
  const quint32 n = QRandomGenerator::system()->bounded(10000u);
  std::string pin = std::to_string(n);
  return std::string(4 - pin.size(), '0') + pin;
}

WebSettings readWebSettings(store::Connection& manager) {
  sqlite3* db = manager.handle();
  WebSettings out;
  if (!hasTable(db)) return out;
  Statement st(db, "SELECT enabled, port, pin FROM web_requests ORDER BY ID LIMIT 1");
  if (!st.step()) return out;
  out.enabled = sqlite3_column_int(st.get(), 0) != 0;
  const int port = sqlite3_column_int(st.get(), 1);
  out.port = validPort(port) ? port : kDefaultPort;
  if (const unsigned char* pin = sqlite3_column_text(st.get(), 2))
    out.pin = reinterpret_cast<const char*>(pin);
  // A row without a usable PIN cannot be served: it reads as off.
  if (!validPin(out.pin)) out.enabled = false;
  return out;
}

void writeWebSettings(store::Connection& manager, const WebSettings& s) {
  store::Transaction tx(manager);
  storeWebSettings(manager, s);
  tx.commit();
}

void storeWebSettings(store::Connection& manager, const WebSettings& s) {
  if (!validPort(s.port)) throw std::invalid_argument("the port must be a number from 1 to 65535");
  if (s.enabled && !validPin(s.pin)) throw std::invalid_argument("the PIN must be four digits");
  // Switched off, a PIN that could not be served is not kept.
  const std::string pin = validPin(s.pin) ? s.pin : std::string();
  sqlite3* db = manager.handle();
  Statement create(db, kTable);
  create.step();
  Statement del(db, "DELETE FROM web_requests");
  del.step();
  Statement ins(db, "INSERT INTO web_requests (enabled, port, pin) VALUES (?, ?, ?)");
  sqlite3_bind_int(ins.get(), 1, s.enabled ? 1 : 0);
  sqlite3_bind_int(ins.get(), 2, s.port);
  sqlite3_bind_text(ins.get(), 3, pin.c_str(), int(pin.size()), SQLITE_TRANSIENT);
  ins.step();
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

QString pageAddress(const QString& host, int port, const std::string& pin) {
  return QStringLiteral("http://%1:%2/?pin=%3").arg(host).arg(port).arg(QString::fromStdString(pin));
}

}  // namespace ktv::webconfig
