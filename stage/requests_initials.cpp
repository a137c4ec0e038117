// Request by the initials of the title: Enter looks the typed initials up and shows the first
// match; comma and period step through the song set; a second Enter queues the song shown.
#include <algorithm>
#include <array>
#include <string>

#include "common/text/text.h"
#include "stage/form1.h"

namespace ktv::stage {

namespace {

constexpr int kLetterOpeningWidth = 170;

}  // namespace

void TForm1::L1Click() {
  hide_request_panels_except(Play_Letter_panel);
  set_letter_widths(kLetterOpeningWidth);
  // The display's opening font: the size it was built with, so the letters fit its height.
  QFont f = letter->font();
  f.setPixelSize(px(47));
  letter->setFont(f);
  if (!Play_Letter_panel->isHidden()) {
    Play_Letter_panel->hide();
    return;
  }
  Play_Letter_panel->show();
  letter->clear();
  list_level = 0;
  letter_state = 1;
  letter_button->setFocus();
}

void TForm1::set_letter_widths(int width) {
  // The panel never becomes narrower than on opening, so it never vanishes from the screen.
  // Widths are design pixels: a screen filled by its height scales them as it scales the fonts.
  width = design_width(std::max(width, kLetterOpeningWidth));
  for (QWidget* w : {static_cast<QWidget*>(Play_Letter_panel), static_cast<QWidget*>(letter_head),
                     static_cast<QWidget*>(letter), static_cast<QWidget*>(letter_button)})
    w->resize(width, w->height());
}

void TForm1::show_letter_song() {
  const store::Dataset& lib = *dm.ADOQuery_song_lib;
  const std::string shown = lib.asString("s_name") + lib.asString("s_star");
  letter->setText(QString::fromStdString(shown));
  set_letter_widths(23 * text::gbkLength(shown));
  // A smaller font for a shown song, so its text fits 23 pixels per GBK byte.
  QFont f = letter->font();
  f.setPixelSize(px(32));
  letter->setFont(f);
  letter_state = 2;
}

void TForm1::letter_buttonKeyPress(QChar ch) {
  if (ch != QChar(13)) return;
  store::Dataset& lib = *dm.ADOQuery_song_lib;
  const QString typed = letter->text();
  // An empty display does nothing, whether typing or after a request has emptied it.
  if (typed.isEmpty()) return;

  if (letter_state == 1) {
    look_up(store::queries::songByInitials(typed.toStdString()));
    if (lib.asString("first_line").empty()) {
      flash(QStringLiteral("当前歌曲不存在"));
      restore_library_query();  // the typed letters stay for correction
      return;
    }
    show_letter_song();
    return;
  }

  // Showing: queue the song on display. When its file is missing the lookup's matches stay,
  // on the song still on display, so that Enter and the browsing keys go on from there.
  if (lib.recNo() < 1) {
    flash(QStringLiteral("当前歌曲不存在"));
    return;
  }
  if (queue_library_song(QStringLiteral(" "), /*keepMatchesOnFailure=*/true)) letter->clear();
}

void TForm1::letter_buttonKeyDown(int key) {
  store::Dataset& lib = *dm.ADOQuery_song_lib;
  if (key == 188)
    lib.next();
  else if (key == 190)
    lib.prior();
  else
    return;
  show_letter_song();
}

}  // namespace ktv::stage
