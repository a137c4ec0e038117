/*
 * Guards the room's phone access: it checks the PIN and key against the secrets set by setSecrets,
 * hands out random session tokens, and rate-limits controls and skips. Wrong PINs are counted per
 * address in clients_, where they lock that address out for growing spans. They are also counted
 * across all addresses in roomFailures_, where they pause PIN entry for the whole room. Sessions
 * are kept in sessions_ by token, with per-address counts in sessionsPerAddress_ that dropSession
 * keeps in step. When set, the ended_ callback hears each token that goes. Times come from clock_
 * in milliseconds.
 */
#include "stage/web/room_guard.h"

#include <QRandomGenerator>

#include <algorithm>

namespace ktv::stage::web {

namespace {

// Stops early on a length mismatch. Otherwise it ORs the XOR of every byte pair, so every byte is
// looked at wherever the first difference lies.
bool sameBytes(const QByteArray& a, const std::string& b) {
  if (std::size_t(a.size()) != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    diff |= static_cast<unsigned char>(a[qsizetype(i)] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Sessions already issued stay valid. An empty PIN or key makes every later check of it fail.
void RoomGuard::setSecrets(const std::string& pin, const std::string& key) {
  pin_ = pin;
  key_ = key;
}

// Tokens are collected first so that ended_ runs after both maps are empty. The per-address PIN
// records in clients_ are kept.
void RoomGuard::endSessions() {
  std::vector<std::string> tokens;
  for (const auto& [token, session] : sessions_) tokens.push_back(token);
  sessions_.clear();
  sessionsPerAddress_.clear();
  if (ended_)
    for (const std::string& token : tokens) ended_(token);
}

bool RoomGuard::checkKey(const QString& key) const {
  return !key_.empty() && sameBytes(key.toUtf8(), key_);
}

RoomGuard::PinCheck RoomGuard::checkPin(const std::string& address, const QString& pin,
                                        qint64& retryAfterS) {
  // A locked address or a paused room is refused before the PIN is compared, so even the right PIN
  // gets in only after the wait.
  const qint64 t = clock_();
  // Refusals make no entry: only a wrong PIN is remembered.
  auto found = clients_.find(address);
  if (found != clients_.end() && found->second.lockedUntil > t) {
    // Rounded up to whole seconds: 1500 ms left gives 2.
    retryAfterS = (found->second.lockedUntil - t + 999) / 1000;
    return PinCheck::Locked;
  }
  if (roomPausedUntil_ > t) {
    retryAfterS = (roomPausedUntil_ - t + 999) / 1000;
    return PinCheck::Paused;
  }
  // A right PIN clears this address's counts only when it already has an entry. The room's failure
  // count stays as it is.
  if (!pin_.empty() && sameBytes(pin.toUtf8(), pin_)) {
    if (found != clients_.end()) {
      found->second.pinFailures = 0;
      found->second.lockouts = 0;
    }
    return PinCheck::Ok;
  }
  PinCheck result = PinCheck::Wrong;
  Client& cl = client(address);
  // When the last failure is older than kPinMemoryMs, the address starts over with no failures and
  // no lockouts.
  if (t - cl.lastPinFailure > limits::kPinMemoryMs) {
    cl.pinFailures = 0;
    cl.lockouts = 0;
  }
  cl.lastPinFailure = t;
  if (++cl.pinFailures >= limits::kPinFailures) {
    cl.pinFailures = 0;
    // Each lockout doubles the next, with the shift capped at 16: lockouts 0, 1 and 2 give
    // kLockMs, twice it and four times it.
    const qint64 lock = limits::kLockMs << std::min(cl.lockouts, 16);
    ++cl.lockouts;
    cl.lockedUntil = t + lock;
    retryAfterS = lock / 1000;
    result = PinCheck::Locked;
  }
  // The room's count, over all addresses: many addresses cannot share out the guessing.
  while (!roomFailures_.empty() && t - roomFailures_.front() >= limits::kRoomWindowMs)
    roomFailures_.pop_front();
  roomFailures_.push_back(t);
  if (int(roomFailures_.size()) >= limits::kRoomPinFailures) {
    roomFailures_.clear();
    // An hour without a pause: this one is the first again.
    if (roomPauses_ > 0 && t - roomPausedUntil_ >= limits::kRoomPauseMemoryMs) roomPauses_ = 0;
    const qint64 pause = limits::kRoomPauseMs << std::min(roomPauses_, limits::kRoomPauseDoublings);
    ++roomPauses_;
    roomPausedUntil_ = t + pause;
    // The room pause starts either way, but when this same failure also locked the address, the
    // lockout is what gets reported.
    if (result != PinCheck::Locked) {
      result = PinCheck::Paused;
      retryAfterS = pause / 1000;
    }
  }
  return result;
}

// An entry is kept while it is locked, pending, within kPinMemoryMs of a counted failure, or
// within an hour of its last request.
bool RoomGuard::forgettable(const Client& c, qint64 t) const {
  if (c.lockedUntil > t || c.pending) return false;
  if ((c.pinFailures > 0 || c.lockouts > 0) && t - c.lastPinFailure <= limits::kPinMemoryMs)
    return false;
  // Its requests count for an hour; its songs are marked as its own while its sessions can last.
  if (c.lastRequest >= 0 && t - c.lastRequest < 3600000) return false;
  return true;
}

void RoomGuard::sweep(qint64 t) {
  lastSweep_ = t;
  for (auto it = clients_.begin(); it != clients_.end();)
    it = forgettable(it->second, t) ? clients_.erase(it) : std::next(it);
}

RoomGuard::Client& RoomGuard::client(const std::string& address) {
  const qint64 t = clock_();
  auto it = clients_.find(address);
  if (it == clients_.end()) {
    // A sweep runs at most once every kSweepMs, unless the map is full.
    if (t - lastSweep_ >= limits::kSweepMs || int(clients_.size()) >= limits::kMaxAddresses)
      sweep(t);
    if (int(clients_.size()) >= limits::kMaxAddresses) {
      // Still full: the entry seen longest ago goes, one locked out only when every one is.
      auto victim = clients_.end();
      for (auto i = clients_.begin(); i != clients_.end(); ++i) {
        // Pending entries are never chosen, so when all of them are pending none is removed.
        if (i->second.pending) continue;
        const bool locked = i->second.lockedUntil > t;
        if (victim == clients_.end()) {
          victim = i;
          continue;
        }
        const bool victimLocked = victim->second.lockedUntil > t;
        // An unlocked entry is taken before a locked one; between two of the same kind, the one
        // with the smaller lastSeen goes.
        if ((victimLocked && !locked) ||
            (victimLocked == locked && i->second.lastSeen < victim->second.lastSeen))
          victim = i;
      }
      if (victim != clients_.end()) clients_.erase(victim);
    }
    it = clients_.emplace(address, Client{}).first;
  }
  // Every lookup through here refreshes lastSeen, which the eviction above orders by.
  it->second.lastSeen = t;
  return it->second;
}

void RoomGuard::dropSession(std::unordered_map<std::string, Session>::iterator it) {
  auto n = sessionsPerAddress_.find(it->second.address);
  if (n != sessionsPerAddress_.end() && --n->second <= 0) sessionsPerAddress_.erase(n);
  // Copied before the erase, which frees the key that ended_ receives.
  const std::string token = it->first;
  sessions_.erase(it);
  if (ended_) ended_(token);
}

void RoomGuard::dropLeastRecent(const std::string& address) {
  // The smallest used value marks the session validated longest ago, since hasSession stamps used
  // from the rising uses_ counter.
  auto victim = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (it->second.address == address &&
        (victim == sessions_.end() || it->second.used < victim->second.used))
      victim = it;
  if (victim != sessions_.end()) dropSession(victim);
}

int RoomGuard::sessionCountOf(const std::string& address) const {
  auto it = sessionsPerAddress_.find(address);
  return it == sessionsPerAddress_.end() ? 0 : it->second;
}

QByteArray RoomGuard::newSession(const std::string& address) {
  const qint64 t = clock_();
  // Limits apply in this order: the address's own cap, then a purge of expired sessions if the
  // room is full, then one session from the busiest address.
  if (sessionCountOf(address) >= limits::kMaxSessionsPerAddress) dropLeastRecent(address);
  if (int(sessions_.size()) >= limits::kMaxSessions) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto next = std::next(it);
      if (t - it->second.created > limits::kSessionMs) dropSession(it);
      it = next;
    }
  }
  if (int(sessions_.size()) >= limits::kMaxSessions) {
    // One address cannot log the others out: the one holding most sessions gives one up.
    auto most = std::max_element(sessionsPerAddress_.begin(), sessionsPerAddress_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    // The name is copied because dropLeastRecent can erase this count entry while it still uses
    // the address.
    if (most != sessionsPerAddress_.end()) dropLeastRecent(std::string(most->first));
  }
  quint32 words[4];
  // Four 32-bit words from the system generator give 128 bits, which become 32 hex characters: the
  // length hasSession demands.
  QRandomGenerator::system()->fillRange(words);
  const QByteArray token = QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
  sessions_[token.toStdString()] = Session{t, ++uses_, address};
  sessionsPerAddress_[address] += 1;
  return token;
}

bool RoomGuard::sessionAlive(const std::string& token) const {
  auto it = sessions_.find(token);
  // A read-only check: unlike hasSession, it neither drops an expired session nor marks it used.
  return it != sessions_.end() && clock_() - it->second.created <= limits::kSessionMs;
}

bool RoomGuard::takeControl(const QByteArray& token, qint64& retryAfterMs) {
  auto it = sessions_.find(token.toStdString());
  if (it == sessions_.end()) return false;
  const qint64 t = clock_();
  // The oldest of its last two controls must lie a second back.
  std::array<qint64, limits::kControlsPerSecond>& last = it->second.controls;
  // A slot value of 0 means unused. With two slots holding 10000 and 10400, a control at 10800
  // finds 10000 less than a second old and is told to wait 200 ms.
  const auto oldest = std::min_element(last.begin(), last.end());
  if (*oldest != 0 && t - *oldest < 1000) {
    retryAfterMs = 1000 - (t - *oldest);
    return false;
  }
  *oldest = t;
  return true;
}

bool RoomGuard::takeSkip(qint64& retryAfterMs) {
  const qint64 t = clock_();
  // One spacing for the whole room, whichever session asks: after a skip at t, the next must wait
  // until t + kSkipSpacingMs.
  if (t - lastSkip_ < limits::kSkipSpacingMs) {
    retryAfterMs = limits::kSkipSpacingMs - (t - lastSkip_);
    return false;
  }
  lastSkip_ = t;
  return true;
}

bool RoomGuard::hasSession(const QByteArray& token) {
  // Any token that is not 32 characters long is refused before the lookup.
  if (token.size() != 32) return false;
  auto it = sessions_.find(token.toStdString());
  if (it == sessions_.end()) return false;
  const qint64 t = clock_();
  if (t - it->second.created > limits::kSessionMs) {
    // An expired session is dropped on first sight, and ended_ hears of it.
    dropSession(it);
    return false;
  }
  it->second.used = ++uses_;
  return true;
}

}  // namespace ktv::stage::web
