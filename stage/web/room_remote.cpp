/*
 * Carries out phone requests on the room's screen form. It reads the player and the queue into a
 * RoomState, runs player controls and queue moves through the form's own click handlers, and names
 * the room for the page header. Each function that reads the queue first calls follow_queue_table,
 * so the rows match the store. form.queue_notes is the shared state that ties a queue row's ID to
 * the phone address that asked for it: runQueueMove reads it to check ownership, and takeRoomState
 * drops the notes of rows that no longer wait.
 */
#include "stage/web/room_remote.h"

#include <cstdio>
#include <exception>
#include <unordered_set>

#include "common/store/rooms.h"
#include "common/store/song_codes.h"
#include "common/text/text.h"

namespace ktv::stage::web {

namespace {

// Builds the label from the level as it stands after the change. For example, 0 gives 原调, 2 gives
// "音调 +2" and -3 gives "音调 -3": only positive levels get an explicit plus, because the minus comes
// from the number itself.
QString keyName(int key) {
  if (key == 0) return QStringLiteral("原调");
  return QStringLiteral("音调 %1%2").arg(key > 0 ? QStringLiteral("+") : QString()).arg(key);
}

// Muted means the graph's volume is 0 while the stored level is above 0. A stored level of 0 with
// volume 0 does not count as muted.
bool muted(const TForm1& form) {
  return form.FilterGraph1->volume() == 0 && form.volume_level > 0;
}

// Scans every row's ID. It is false when the dataset has no ID column, and a row whose ID text
// does not parse never matches.
bool queueHas(const store::Dataset& q, std::int64_t id) {
  const int column = q.fieldIndex("ID");
  if (column < 0) return false;
  for (int i = 0, n = q.recordCount(); i < n; ++i)
    if (store::parseWholeNumber(q.textAt(i, column)) == id) return true;
  return false;
}

}  // namespace

// A row whose ID does not parse is looked up under ID 0. Without an ID column the count is 0.
int waitingFor(TForm1& form, const std::string& phone) {
  form.follow_queue_table();
  const store::Dataset& q = *form.dm.song_queue;
  const int column = q.fieldIndex("ID");
  int n = 0;
  for (int i = 0, rows = q.recordCount(); column >= 0 && i < rows; ++i) {
    const auto note = form.queue_notes.find(store::parseWholeNumber(q.textAt(i, column)).value_or(0));
    if (note != form.queue_notes.end() && note->second.phone == phone) ++n;
  }
  return n;
}

RoomState takeRoomState(TForm1& form, const QString& room) {
  form.follow_queue_table();
  RoomState s;
  s.room = room;
  s.taken_ms = steadyMs();
  if (form.playing) {
    RoomState::Playing p;
    p.song_n = form.now_playing.song_n;
    p.title = form.now_playing.title;
    p.singer = form.now_playing.singer;
    p.position_ms = form.FilterGraph1->positionMs();
    // An unknown or negative duration from the graph is reported as 0.
    p.duration_ms = std::max<qint64>(0, form.FilterGraph1->durationMs());
    p.paused = form.paused();
    // guide_vocal stays empty when the current song's channels are not mapped, which the phone
    // shows as no choice.
    if (form.current_song_channels().mapped()) p.guide_vocal = form.guide_vocal;
    p.key = form.key_level;
    p.volume_step = form.volume_step();
    p.volume_lit = text::half_to_even(p.volume_step);
    p.muted = muted(form);
    s.playing = std::move(p);
  }
  const store::Dataset& q = *form.dm.song_queue;
  const int id = q.fieldIndex("ID"), number = q.fieldIndex("number"),
            name = q.fieldIndex("song_name");
  // Collects every ID read, so that the erase below keeps only notes of rows still waiting. When
  // one of the three columns is absent, no row is read and every note is let go.
  std::unordered_set<std::int64_t> waiting;
  if (id >= 0 && number >= 0 && name >= 0) {
    s.queue.reserve(std::size_t(q.recordCount()));
    for (int i = 0, n = q.recordCount(); i < n; ++i) {
      RoomState::Row r;
      r.id = store::parseWholeNumber(q.textAt(i, id)).value_or(0);
      r.number = QString::fromStdString(q.textAt(i, number));
      r.title = QString::fromStdString(q.textAt(i, name));
      if (auto note = form.queue_notes.find(r.id); note != form.queue_notes.end())
        r.phone = note->second.phone;
      waiting.insert(r.id);
      s.queue.push_back(std::move(r));
    }
  }
  std::erase_if(form.queue_notes, [&](const auto& note) { return !waiting.contains(note.first); });
  return s;
}

RemoteResult runRemoteAction(TForm1& form, RemoteAction action) {
  // No control runs and nothing is flashed while no song plays.
  if (!form.playing) return RemoteResult::NotPlaying;
  QString name;
  switch (action) {
    case RemoteAction::Skip:
      form.delete_current_song();
      name = QStringLiteral("切歌");
      break;
    case RemoteAction::Replay:
      form.N22Click();
      name = QStringLiteral("重唱");
      break;
    case RemoteAction::Pause:
    case RemoteAction::Resume: {
      // P1 toggles: it runs only when its caption offers what the guest asked for, so a guest's
      // 暂停 never resumes a song another guest paused a moment before.
      const bool pause = action == RemoteAction::Pause;
      // The song is already in the asked state: Done without clicking or flashing.
      if (form.paused() == pause) return RemoteResult::Done;
      form.P1Click();
      name = pause ? QStringLiteral("暂停") : QStringLiteral("继续");
      break;
    }
    case RemoteAction::Vocal:
      form.N31Click();
      // Read after N31Click, so the flash names the mode now in effect. The same holds for the
      // mute and key names below.
      name = form.guide_vocal ? QStringLiteral("原唱") : QStringLiteral("伴唱");
      break;
    case RemoteAction::VolumeUp:
      form.N14Click();
      name = QStringLiteral("音量 +");
      break;
    case RemoteAction::VolumeDown:
      form.N15Click();
      name = QStringLiteral("音量 −");
      break;
    case RemoteAction::Mute:
      form.N16Click();
      name = muted(form) ? QStringLiteral("静音") : QStringLiteral("取消静音");
      break;
    case RemoteAction::KeyUp:
      form.N28Click();
      name = keyName(form.key_level);
      break;
    case RemoteAction::KeyDown:
      form.N29Click();
      name = keyName(form.key_level);
      break;
    case RemoteAction::KeyReset:
      form.N30Click();
      name = keyName(form.key_level);
      break;
  }
  form.flash(QStringLiteral("手机：") + name);
  return RemoteResult::Done;
}

RemoteResult runQueueMove(TForm1& form, QueueMove move, std::int64_t id, const std::string& phone,
                          bool anyRow) {
  // Checked both before and after rereading the queue, because the reread itself can find the
  // server lost.
  if (form.server_lost()) return RemoteResult::ServerLost;
  form.follow_queue_table();  // the rows as they stand now
  if (form.server_lost()) return RemoteResult::ServerLost;
  if (!queueHas(*form.dm.song_queue, id)) return RemoteResult::Gone;
  if (!anyRow) {
    const auto note = form.queue_notes.find(id);
    // A row is NotYours also when the asking address is empty or the row has no note, so rows
    // added at the stage can't be moved from a phone unless anyRow is set.
    if (phone.empty() || note == form.queue_notes.end() || note->second.phone != phone)
      return RemoteResult::NotYours;
  }
  try {
    // on_queue_row returns false when it finds no row with this ID; that is reported as Gone.
    if (!form.on_queue_row(id, move == QueueMove::Front ? &TForm1::N24Click : &TForm1::N23Click))
      return RemoteResult::Gone;
  } catch (const store::Error&) {
    if (form.note_server_lost()) return RemoteResult::ServerLost;
    // Refused: another program changed or removed a row meanwhile. Gone if it was this one.
    form.follow_queue_table();
    if (!queueHas(*form.dm.song_queue, id)) return RemoteResult::Gone;
    // The row is still there, so the store's refusal is not explained by a vanished row and goes
    // to the caller.
    throw;
  }
  form.flash(move == QueueMove::Front ? QStringLiteral("手机：顶歌") : QStringLiteral("手机：删除"));
  return RemoteResult::Done;
}

QString roomTitle(TForm1& form) {
  store::Connection& manager = *form.dm.ADOCon_manager;
  if (form.dm.on_server()) {
    const int number = manager.room();
    try {
      // On a server venue the label comes from the matching entry in the venue's room list.
      for (const store::Room& r : store::listRooms(manager))
        if (r.number == number) return QString::fromStdString(store::roomLabel(r));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "stage: phone requests: the room's name: %s\n", e.what());
    }
    // Reached when the room list has no entry with this number or could not be read; the label is
    // then built from the number with an empty name.
    return QString::fromStdString(store::roomLabel({number, {}}));
  }
  const QString greeting =
      QString::fromStdString(form.dm.password->asString("open_face_wellcome")).trimmed();
  // Used when the welcome greeting is empty or only whitespace.
  return greeting.isEmpty() ? QStringLiteral("包房") : greeting;
}

}  // namespace ktv::stage::web
