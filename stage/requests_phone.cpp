// A guest's request from a phone: the same lookup and queueing procedure as the code panel, with
// the phone's own announcement in the flash strip.
#include <sqlite3.h>

#include "stage/form1.h"

namespace ktv::stage {

TForm1::PhoneRequest TForm1::phone_request(std::int64_t song_n) {
  PhoneRequest out;
  look_up(store::queries::songByCode(song_n));
  if (dm.ADOQuery_song_lib->asString("song_n").empty()) {
    restore_library_query();
    return out;
  }
  out.found = true;
  out.title = QString::fromStdString(dm.ADOQuery_song_lib->asString("s_name"));
  out.queued = queue_library_song(QStringLiteral(" "));
  if (out.queued) {
    // The entry just posted is the newest row written through the venue connection.
    out.queue_id = sqlite3_last_insert_rowid(dm.ADOCon_manager->handle());
    flash(QStringLiteral("手机点歌：") + out.title);
  }
  return out;
}

}  // namespace ktv::stage
