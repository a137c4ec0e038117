// Request from the four lists: word count, singer, category and language.
#include "stage/form1.h"

namespace ktv::stage {

void TForm1::N4Click() {}
void TForm1::N2Click() {}
void TForm1::N5Click() {}
void TForm1::N3Click() {}
void TForm1::play_nameKeyPress(QChar) {}
void TForm1::play_starKeyPress(QChar) {}
void TForm1::play_classKeyPress(QChar) {}
void TForm1::play_langKeyPress(QChar) {}
void TForm1::play_nameDblClick() {}
void TForm1::play_starDblClick() {}
void TForm1::play_classDblClick() {}
void TForm1::play_langDblClick() {}

}  // namespace ktv::stage
