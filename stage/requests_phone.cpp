// A guest's request from a phone: the code panel's lookup on a query of its own and the same
// queueing procedure, with the phone's own announcement in the flash strip.
#include "stage/form1.h"

namespace ktv::stage {

TForm1::PhoneRequest TForm1::phone_request(std::int64_t song_n, const std::string& phone) {
  PhoneRequest out;
  if (server_lost_) {
    out.server_lost = true;
    request_failed_server_lost();
    return out;
  }
  // A lookup of its own: the library query that the initials panel shows and browses, and that
  // its Enter queues from, is never touched by a phone.
  store::Dataset lookup(dm.ADOCon_song_lib);
  lookup.setQuery(store::queries::songByCode(song_n));
  try {
    lookup.open();
  } catch (const store::Error&) {
    if (!note_server_lost()) throw;
    out.server_lost = true;
    request_failed_server_lost();
    return out;
  }
  if (lookup.isEmpty()) return out;
  lookup.first();
  out.found = true;
  out.title = QString::fromStdString(lookup.asString("s_name"));
  out.queued = queue_song(lookup, QStringLiteral(" "));
  if (!out.queued && server_lost_) out.server_lost = true;
  if (out.queued) {
    // The entry just posted is the last row of the queue's snapshot, with the ID the table gave
    // it.
    out.queue_id = last_queue_id();
    if (out.queue_id > 0 && !phone.empty()) queue_notes[out.queue_id] = QueueNote{phone};
    flash(QStringLiteral("手机点歌：") + out.title);
  }
  return out;
}

}  // namespace ktv::stage
