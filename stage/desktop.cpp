// Keeps the screen saver off while the stage runs, through the freedesktop screen-saver service
// on the session bus. Everything here is best effort: no bus, no service or an error reply leave
// the stage running exactly as before, without a message and without waiting long.
#include "stage/desktop.h"

#include <QAtomicInteger>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QString>
#include <QVariant>

#include <cstdlib>

namespace ktv::stage {

namespace {

constexpr int kCallTimeoutMs = 1500;
const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");

QAtomicInteger<int> connectionCounter;

// The session bus's address: the environment's, else the per-user bus socket. Empty when there is
// neither; the stage never lets the D-Bus library autolaunch a bus daemon of its own.
QString sessionBusAddress() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env)
    return QString::fromLocal8Bit(env);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const QString socket = QString::fromLocal8Bit(runtime) + QStringLiteral("/bus");
    if (QFileInfo(socket).exists()) return QStringLiteral("unix:path=") + socket;
  }
  return {};
}

// A connection of the inhibitor's own, so that its lifetime is the inhibitor's.
QString connectionName(int n) { return QStringLiteral("ktv-screensaver-%1").arg(n); }

}  // namespace

ScreenSaverInhibitor::ScreenSaverInhibitor() {
  const QString address = sessionBusAddress();
  if (address.isEmpty()) return;
  const int n = connectionCounter.fetchAndAddRelaxed(1) + 1;
  QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName(n));
  if (!bus.isConnected()) {
    QDBusConnection::disconnectFromBus(connectionName(n));
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                     QStringLiteral("Inhibit"));
  call << QStringLiteral("stage") << QStringLiteral("karaoke playback");
  const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    bool ok = false;
    const uint cookie = reply.arguments().front().toUInt(&ok);
    if (ok && cookie != 0) {
      cookie_ = cookie;
      connection_ = n;
      return;
    }
  }
  QDBusConnection::disconnectFromBus(connectionName(n));
}

ScreenSaverInhibitor::~ScreenSaverInhibitor() {
  if (connection_ == 0) return;
  QDBusConnection bus(connectionName(connection_));
  if (bus.isConnected() && cookie_ != 0) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("UnInhibit"));
    call << static_cast<uint>(cookie_);
    bus.call(call, QDBus::Block, kCallTimeoutMs);
  }
  QDBusConnection::disconnectFromBus(connectionName(connection_));
}

}  // namespace ktv::stage
