// Request by the initials of the title.
#include "stage/form1.h"

namespace ktv::stage {

void TForm1::L1Click() {}
void TForm1::letter_buttonKeyPress(QChar) {}
void TForm1::letter_buttonKeyDown(int) {}
void TForm1::set_letter_widths(int) {}
void TForm1::show_letter_song() {}

}  // namespace ktv::stage
