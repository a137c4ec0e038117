// Who may use the phone page, and how much: the room's secrets, the sessions they open, and what
// the server keeps per address (see connections.h for "an address"). Used on the server's
// thread only; time comes from the server's clock.
//
//  - The room key (in the QR code) opens a session whenever it is right; it is 128 random bits,
//    so it needs no count of wrong tries.
//  - The PIN opens one too, under two limits: five wrong PINs from one address lock that address
//    out for a minute, doubling with each further lock-out (forgotten an hour after its last
//    wrong PIN); and ten wrong PINs a minute from all addresses together pause PIN logins for a
//    minute, doubling with each further pause (up to 64 minutes). Sessions already open keep
//    working, and the key still logs phones in.
//    A pause's doubling is forgotten once an hour passed without one.
//  - At most 64 sessions per address and 4,096 in all: an address at its bound loses its own
//    least recently used session; at the total the address holding most sessions does.
//  - A session sends at most 2 controls a second, and the room takes one 切歌 every 3 s.
//  - Per-address entries (wrong PINs, request times) are forgotten when nothing in them counts
//    any longer, and the table is bounded.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ktv::stage::web {

namespace limits {
inline constexpr qint64 kRequestSpacingMs = 5000;
inline constexpr int kRequestsPerHour = 30;
inline constexpr int kWaitingPerClient = 10;
inline constexpr int kPinFailures = 5;            // from one address, then it is locked out
inline constexpr qint64 kLockMs = 60000;          // doubled with each further lock-out
inline constexpr qint64 kPinMemoryMs = 3600000;   // an address's wrong PINs are forgotten after
inline constexpr int kRoomPinFailures = 10;       // from all addresses within kRoomWindowMs...
inline constexpr qint64 kRoomWindowMs = 60000;
inline constexpr qint64 kRoomPauseMs = 60000;     // ...pause PIN logins, doubled each time
inline constexpr int kRoomPauseDoublings = 6;     // at most 64 minutes
inline constexpr qint64 kRoomPauseMemoryMs = 3600000;  // ...forgotten after an hour without one
inline constexpr int kControlsPerSecond = 2;      // per session
inline constexpr qint64 kSkipSpacingMs = 3000;    // 切歌 for the whole room
inline constexpr int kMaxSessions = 4096;
inline constexpr int kMaxSessionsPerAddress = 64;
inline constexpr qint64 kSessionMs = 12 * 3600 * 1000LL;
inline constexpr int kMaxAddresses = 16384;       // per-address entries kept at most
inline constexpr qint64 kSweepMs = 60000;         // how often forgettable entries are looked for
}  // namespace limits

class RoomGuard {
 public:
  enum class PinCheck { Ok, Wrong, Locked, Paused };

  // What the server keeps of one address.
  struct Client {
    int pinFailures = 0;
    int lockouts = 0;
    qint64 lockedUntil = 0;
    qint64 lastPinFailure = 0;
    qint64 lastRequest = -1;
    bool pending = false;             // a request of it is with the screen
    std::vector<qint64> lastHour;     // times of its requests in the last hour (at most 30)
    qint64 lastSeen = 0;
  };

  explicit RoomGuard(std::function<qint64()> clock) : clock_(std::move(clock)) {}

  // The secrets served from now on.
  void setSecrets(const std::string& pin, const std::string& key);
  // Every phone logged out (the room's secrets were renewed).
  void endSessions();

  PinCheck checkPin(const std::string& address, const QString& pin, qint64& retryAfterS);
  bool checkKey(const QString& key) const;
  // A new session token for a phone of this address (making room under the bounds).
  QByteArray newSession(const std::string& address);
  // Whether the token is a live session; a live one counts as just used.
  bool hasSession(const QByteArray& token);
  // Whether the token is a live session, without using it.
  bool sessionAlive(const std::string& token) const;
  // Told of every session that ends (logged out, dropped for another, or expired when looked
  // at), with its token.
  void setSessionEndedHook(std::function<void(const std::string& token)> hook) {
    ended_ = std::move(hook);
  }

  // A control from this live session: true and counted, or false with the milliseconds until
  // the session may send the next one (at most 2 a second).
  bool takeControl(const QByteArray& token, qint64& retryAfterMs);
  // 切歌 for the room: true and counted, or false with the milliseconds until the next one may be
  // sent (one every 3 s).
  bool takeSkip(qint64& retryAfterMs);

  Client& client(const std::string& address);  // made when new
  int addressCount() const { return int(clients_.size()); }
  int sessionCount() const { return int(sessions_.size()); }
  int sessionCountOf(const std::string& address) const;

 private:
  struct Session {
    qint64 created = 0;
    std::uint64_t used = 0;  // when last used, in the order of uses
    std::string address;
    std::array<qint64, limits::kControlsPerSecond> controls{};  // its last controls' times
  };
  bool forgettable(const Client& c, qint64 t) const;
  void sweep(qint64 t);
  void dropSession(std::unordered_map<std::string, Session>::iterator it);
  void dropLeastRecent(const std::string& address);

  std::function<qint64()> clock_;
  std::string pin_, key_;
  std::unordered_map<std::string, Client> clients_;
  qint64 lastSweep_ = 0;
  std::unordered_map<std::string, Session> sessions_;
  std::unordered_map<std::string, int> sessionsPerAddress_;
  std::uint64_t uses_ = 0;
  std::deque<qint64> roomFailures_;
  qint64 roomPausedUntil_ = 0;
  int roomPauses_ = 0;
  qint64 lastSkip_ = -limits::kSkipSpacingMs;
  std::function<void(const std::string&)> ended_;
};

}  // namespace ktv::stage::web
