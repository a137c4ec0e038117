// The power-off behind the stage's shutdown command: systemd-logind over the system bus, a
// reporting stand-in for the demo venue, and a refusing one for test runs of the whole stage.
#include "stage/power_off.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ktv::stage {

namespace {

constexpr int kCallTimeoutMs = 25000;  // logind answers at once; a stuck bus must not hang forever

std::runtime_error callFailed(const char* call, long code) {
  return std::runtime_error(std::string(call) + " failed with code " + std::to_string(code));
}

// Asks logind to switch the computer off. The code in a failure is the QDBusError::ErrorType
// number of the failure (for example 1 "Other", 2 "Failed", 7 "AccessDenied", 10 "Disconnected").
class LogindPowerOff : public PowerOff {
 public:
  void powerOff() override {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
      const int code = bus.lastError().type();
      throw callFailed("PowerOff", code != QDBusError::NoError ? code : QDBusError::Disconnected);
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PowerOff"));
    call << false;  // not interactive: no authentication prompt
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
      const int code = QDBusError(reply).type();
      throw callFailed("PowerOff", code != QDBusError::NoError ? code : QDBusError::Other);
    }
  }
};

// Says what would happen, then ends the stage the way a power-off would: the demo venue and the
// headless demo use it, so nothing is ever switched off there.
class ReportingPowerOff : public PowerOff {
 public:
  void powerOff() override {
    std::fputs(
        "stage: the power-off would now switch the computer off "
        "(demo venue: nothing was switched off)\n",
        stdout);
    std::fflush(stdout);
    if (QCoreApplication* app = QCoreApplication::instance())
      QTimer::singleShot(0, app, &QCoreApplication::quit);
  }
};

// Always fails, as a power-off that the system refuses would: for test runs of the stage.
class RefusingPowerOff : public PowerOff {
 public:
  void powerOff() override { throw callFailed("PowerOff", 1); }
};

}  // namespace

std::unique_ptr<PowerOff> make_logind_power_off() { return std::make_unique<LogindPowerOff>(); }

std::unique_ptr<PowerOff> make_reporting_power_off() {
  return std::make_unique<ReportingPowerOff>();
}

std::unique_ptr<PowerOff> make_power_off_from_environment() {
  const char* choice = std::getenv("KTV_POWER_OFF");
  if (choice && std::strcmp(choice, "report") == 0) return make_reporting_power_off();
  if (choice && std::strcmp(choice, "refuse") == 0) return std::make_unique<RefusingPowerOff>();
  return make_logind_power_off();
}

}  // namespace ktv::stage
