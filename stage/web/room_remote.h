// The room's screen's side of the phones' remote: the room's state as phones see it, and the
// controls and queue moves a phone asks for, each run through the same procedure as its key on
// the stage (same checks) and flashed as "手机：" + its name. On the screen's thread only.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "stage/form1.h"
#include "stage/web/room_state.h"

namespace ktv::stage::web {

// The room now: what plays, the waiting rows with the phone that asked for each. Notes of rows
// that no longer wait are let go here.
// The queue is read again first when another program changed it.
RoomState takeRoomState(TForm1& form, const QString& room);
// How many of the waiting rows this phone's address asked for (the queue read again first when
// another program changed it).
int waitingFor(TForm1& form, const std::string& phone);

RemoteResult runRemoteAction(TForm1& form, RemoteAction action);
// phone: the asking phone's address; anyRow: the venue lets every phone move every row.
// Throws what the queue's store throws beyond a lost server or a row gone.
RemoteResult runQueueMove(TForm1& form, QueueMove move, std::int64_t id, const std::string& phone,
                          bool anyRow);

// The room's name in the page's header: on a server venue its number and name as venue.rooms
// lists them ("7 七号房"), on files the welcome layer's greeting, or "包房" when it has none.
QString roomTitle(TForm1& form);

}  // namespace ktv::stage::web
