// The room as a guest's phone sees it: its name, what plays and how, and the waiting songs. The
// room's screen takes a RoomState on its own thread (room_remote.h) and hands it to the phone
// server, which shows it to each phone with that phone's own songs marked (GET /api/state and the
// push channel, docs/web-api.md). Nothing in it is a path.
#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/webconfig/web_settings.h"

namespace ktv::store {
class ConnectionLease;
}

namespace ktv::stage::web {

struct RoomState {
  struct Playing {
    std::optional<std::int64_t> song_n;  // none for a file opened by hand
    QString title, singer;
    qint64 position_ms = 0, duration_ms = 0;  // duration 0 while unknown
    bool paused = false;
    std::optional<bool> guide_vocal;  // 原唱 (true) or 伴唱 (false); none: the song has no choice
    int key = 0;                      // semitones from the original key
    int volume_step = 0;              // 0..56, as the volume keys step it
    int volume_lit = 0;               // 0..28 elements of the stage's volume bar
    bool muted = false;
    // Equal but for the position (which moves on by itself).
    bool sameBut(const Playing& o) const;
  };
  struct Row {
    std::int64_t id = 0;  // the queue row's ID
    QString number;       // its song code as the row holds it
    QString title;
    std::string phone;    // the address of the phone that asked for it; "" when none did
    bool operator==(const Row&) const = default;
  };

  QString room;
  std::optional<Playing> playing;
  std::vector<Row> queue;  // in playing order
  qint64 taken_ms = 0;     // when it was taken (steady clock): where the position stood then

  // Equal apart from the position; a position that moved otherwise than by playing on (a replay,
  // a seek) by more than `slackMs` makes them differ.
  bool sameBut(const RoomState& o, qint64 slackMs) const;
};

// The player's controls: N19 (without the screen's question), N22, P1 (pause only when paused
// is not, resume only when it is), N31, N14, N15, N16, N28, N29, N30.
enum class RemoteAction {
  Skip, Replay, Pause, Resume, Vocal, VolumeUp, VolumeDown, Mute, KeyUp, KeyDown, KeyReset
};
// The action the API's word names ("skip", "replay", "pause", ...); nothing for another word.
std::optional<RemoteAction> parseRemoteAction(const QString& word);

// A waiting song to the front (N24 on its row) or out of the queue (N23 on its row).
enum class QueueMove { Front, Delete };

enum class RemoteResult {
  Done,
  NotPlaying,  // a player control while nothing plays
  Gone,        // the row has started or was deleted
  NotYours,    // another address asked for the row
  ServerLost,  // the venue's server is out of reach: the queue cannot be changed
};

// Milliseconds of a steady clock, the one RoomState::taken_ms is read on.
qint64 steadyMs();

// The singers of the waiting songs, by code, looked up in the library on the phone server's
// thread and kept until the library changes (an entry that could not be read is tried again).
class SingerCache {
 public:
  explicit SingerCache(std::shared_ptr<store::ConnectionLease> library);
  // The singer of each row's song ("" for a code no song has, or while the library cannot be
  // read), in the rows' order.
  std::vector<QString> singersOf(const std::vector<RoomState::Row>& rows);
  void forget() { singers_.clear(); }

 private:
  std::shared_ptr<store::ConnectionLease> library_;
  std::unordered_map<std::int64_t, QString> singers_;
  std::int64_t version_ = -1;
};

// GET /api/state for the phone at `address`: the room, what plays (its position moved on to
// `nowMs`, the steady clock's), the waiting songs (at most `maxRows`) with that phone's own marked
// "mine", and the remote mode. singers: the queue's singers by row, in order.
QJsonObject stateJson(const RoomState& s, const std::vector<QString>& singers,
                      const std::string& address, webconfig::RemoteMode remote, qint64 nowMs,
                      int maxRows);

}  // namespace ktv::stage::web
