// The request panels' widgets: the code panel, the initials panel and the four list panels.
#include "stage/form1.h"

namespace ktv::stage {

void TForm1::buildRequestPanels() {}

void TForm1::play_number_PanelMouseMove(QWidget* panel, QMouseEvent* e) { request_panel_drag(panel, e); }
void TForm1::Play_Letter_panelMouseMove(QWidget* panel, QMouseEvent* e) { request_panel_drag(panel, e); }
void TForm1::request_panel_drag(QWidget*, QMouseEvent*) {}

}  // namespace ktv::stage
