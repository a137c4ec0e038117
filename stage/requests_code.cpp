// Request by song code, and the one procedure that turns a library song into a queue entry.
#include "stage/form1.h"

namespace ktv::stage {

void TForm1::N1Click() {}
void TForm1::play_number_ButtonKeyPress(QChar) {}
bool TForm1::queue_library_song(const QString&) { return false; }
void TForm1::update_next_song_caption() {}

}  // namespace ktv::stage
