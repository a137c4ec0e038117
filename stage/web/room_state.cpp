/*
 * Gives phones their view of the room. It maps the API's words to remote actions and compares two
 * RoomStates while allowing for the position moving on by itself. It looks up the waiting songs'
 * singers through a cache kept per song code, and builds the GET /api/state object for one phone.
 * Positions are never sent as taken: movedOn projects them from taken_ms, read on steadyMs's
 * clock, to the moment of use, both in sameBut and in stateJson.
 */
#include "stage/web/room_state.h"

#include <QJsonArray>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "common/store/connection_lease.h"
#include "common/store/song_codes.h"
#include "common/store/statement.h"

namespace ktv::stage::web {

namespace {

// A queue row's code as a number: the library's codes and the Video CD's are whole numbers.
std::optional<std::int64_t> codeOf(const QString& number) {
  return store::parseWholeNumber(number.toStdString());
}

// Adds the elapsed time unless paused, never goes back when to precedes from, and caps at the
// duration when it is known. For example, position 10000 taken at 5000, now 8000, playing,
// duration 12000: 10000 + 3000 = 13000, capped to 12000.
qint64 movedOn(const RoomState::Playing& p, qint64 from, qint64 to) {
  qint64 at = p.position_ms + (p.paused ? 0 : std::max<qint64>(0, to - from));
  if (p.duration_ms > 0) at = std::min(at, p.duration_ms);
  return at;
}

}  // namespace

std::optional<RemoteAction> parseRemoteAction(const QString& word) {
  static const std::pair<const char*, RemoteAction> kWords[] = {
      {"skip", RemoteAction::Skip},          {"replay", RemoteAction::Replay},
      {"pause", RemoteAction::Pause},        {"resume", RemoteAction::Resume},
      {"vocal", RemoteAction::Vocal},        {"volume_up", RemoteAction::VolumeUp},
      {"volume_down", RemoteAction::VolumeDown}, {"mute", RemoteAction::Mute},
      {"key_up", RemoteAction::KeyUp},       {"key_down", RemoteAction::KeyDown},
      {"key_reset", RemoteAction::KeyReset}};
  // Exact, case-sensitive match against the listed words.
  for (const auto& [name, action] : kWords)
    if (word == QLatin1String(name)) return action;
  return std::nullopt;
}

qint64 steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool RoomState::Playing::sameBut(const Playing& o) const {
  // Compares every field except position_ms.
  return song_n == o.song_n && title == o.title && singer == o.singer &&
         duration_ms == o.duration_ms && paused == o.paused && guide_vocal == o.guide_vocal &&
         key == o.key && volume_step == o.volume_step && volume_lit == o.volume_lit &&
         muted == o.muted;
}

bool RoomState::sameBut(const RoomState& o, qint64 slackMs) const {
  // Queues are compared row by row with Row's ==, so a change in which phone asked for a row also
  // counts as a difference.
  if (room != o.room || queue != o.queue || playing.has_value() != o.playing.has_value())
    return false;
  if (!playing) return true;
  if (!playing->sameBut(*o.playing)) return false;
  // Where the older one's position would stand now, had the song played on.
  const RoomState& older = taken_ms <= o.taken_ms ? *this : o;
  const RoomState& newer = taken_ms <= o.taken_ms ? o : *this;
  const qint64 expected = movedOn(*older.playing, older.taken_ms, newer.taken_ms);
  // For example, older at 1000 ms taken at 0, newer taken at 2000 at 3200 ms, slack 500: expected
  // 3000, off by 200, so the same. A replay back to 0 is off by 3000 and differs.
  return std::abs(expected - newer.playing->position_ms) <= slackMs;
}

SingerCache::SingerCache(std::shared_ptr<store::ConnectionLease> library)
    : library_(std::move(library)) {}

std::vector<QString> SingerCache::singersOf(const std::vector<RoomState::Row>& rows) {
  std::vector<QString> out(rows.size());
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::optional<std::int64_t> code = codeOf(rows[i].number);
    // A row whose code is not a whole number is never looked up and keeps an empty singer.
    if (!code) continue;
    if (auto it = singers_.find(*code); it != singers_.end())
      out[i] = it->second;
    else
      missing.push_back(i);
  }
  // Without a library only cached singers are returned.
  if (!library_) return out;
  try {
    const store::ConnectionLease::Held held = library_->take();
    // An edited library: every singer is looked up again.
    const std::int64_t version = held->dataVersion();
    if (version != version_) {
      // The first version read only records the version. A later change clears the cache and
      // queues every coded row again, including those just served from the cache.
      if (version_ >= 0 && !singers_.empty()) {
        singers_.clear();
        missing.clear();
        for (std::size_t i = 0; i < rows.size(); ++i)
          if (codeOf(rows[i].number)) missing.push_back(i);
      }
      version_ = version;
    }
    if (missing.empty()) return out;
    store::Statement st(*held, "SELECT s_star FROM song_lib WHERE song_n = ? LIMIT 1",
                        "phone remote");
    for (std::size_t i : missing) {
      const std::int64_t code = *codeOf(rows[i].number);
      // A code that appears on several rows is queried once: later rows find the entry the first
      // inserted.
      auto it = singers_.find(code);
      if (it == singers_.end()) {
        st.reset();
        st.bind(1, code);
        // A code with no song caches an empty singer. A throw before emplace leaves that code
        // uncached, so it is tried again on the next call.
        const QString singer = st.step() ? QString::fromStdString(st.textAt(0)) : QString();
        it = singers_.emplace(code, singer).first;
      }
      out[i] = it->second;
    }
  } catch (const std::exception& e) {
    // The server out of reach, say: the rows go without singers until it answers again.
    std::fprintf(stderr, "phone requests: the waiting songs' singers: %s\n", e.what());
  }
  return out;
}

QJsonObject stateJson(const RoomState& s, const std::vector<QString>& singers,
                      const std::string& address, webconfig::RemoteMode remote, qint64 nowMs,
                      int maxRows) {
  QJsonValue playing = QJsonValue::Null;
  if (s.playing) {
    const RoomState::Playing& p = *s.playing;
    QJsonObject o{
        {"song_n", p.song_n ? QJsonValue(double(*p.song_n)) : QJsonValue(QJsonValue::Null)},
        {"title", p.title},
        {"singer", p.singer},
        {"position_ms", double(movedOn(p, s.taken_ms, std::max(nowMs, s.taken_ms)))},
        {"duration_ms", double(p.duration_ms)},
        {"paused", p.paused},
        {"vocal", p.guide_vocal ? QJsonValue(*p.guide_vocal ? QStringLiteral("原唱")
                                                             : QStringLiteral("伴唱"))
                                : QJsonValue(QJsonValue::Null)},
        {"key", p.key},
        {"volume", QJsonObject{{"step", p.volume_step}, {"lit", p.volume_lit}}},
        {"muted", p.muted}};
    playing = o;
  }
  QJsonArray queue;
  // A negative maxRows sends no rows.
  const std::size_t n = std::min(s.queue.size(), std::size_t(std::max(0, maxRows)));
  for (std::size_t i = 0; i < n; ++i) {
    const RoomState::Row& r = s.queue[i];
    const std::optional<std::int64_t> code = codeOf(r.number);
    queue.append(QJsonObject{
        {"id", double(r.id)},
        {"position", int(i + 1)},
        {"song_n", code ? QJsonValue(double(*code)) : QJsonValue(QJsonValue::Null)},
        {"title", r.title},
        {"singer", i < singers.size() ? singers[i] : QString()},
        {"mine", !address.empty() && r.phone == address}});
  }
  return QJsonObject{{"room", s.room},
                     {"playing", playing},
                     {"queue", queue},
                     {"remote", QString::fromLatin1(webconfig::remoteModeName(remote))}};
}

}  // namespace ktv::stage::web
