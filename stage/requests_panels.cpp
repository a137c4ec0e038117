// The request panels' widgets: the code panel, the initials panel and the four list panels, and
// the drag-move of the two entry panels.
#include <QEvent>
#include <QFont>
#include <QMouseEvent>
#include <QPalette>

#include <algorithm>
#include <functional>
#include <utility>

#include "stage/form1.h"

namespace ktv::stage {

namespace {

using look::kMoneyGreen;
using look::kNavy;
using look::kSkyBlue;
// Background of the four list panels; the two entry panels use kMoneyGreen instead.
const QColor kGreen(0x00, 0x80, 0x00);
// Background of the list widgets inside the four list panels, drawn with navy text.
const QColor kGradientActiveCaption(0xB9, 0xD1, 0xEA);

void paint(QWidget* w, const QColor& background, const QColor& text = Qt::black) {
  look::setColours(w, background, text);
}

// Runs a function for every event of the widgets it watches; true swallows the event.
class EventHook : public QObject {
 public:
  // The hook is a child of parent, so it is deleted with the form. The function is called for
  // every event of each widget the hook is installed on, before that widget sees it.
  EventHook(QObject* parent, std::function<bool(QObject*, QEvent*)> f)
      : QObject(parent), f_(std::move(f)) {}
  bool eventFilter(QObject* watched, QEvent* event) override { return f_(watched, event); }

 private:
  std::function<bool(QObject*, QEvent*)> f_;
};

}  // namespace

// Builds all six request panels as children of the form, sized in design pixels through px(); only
// the code panel starts visible. Its headers are raised last so they are drawn over the widgets
// beneath them.
void TForm1::buildRequestPanels() {
  // The caption strip across the top of a panel, 33 design pixels high.
  auto header = [&](QWidget* panel, const char* name, const QString& caption, int width) {
    auto* h = new QLabel(caption, panel);
    h->setObjectName(QString::fromLatin1(name));
    h->setGeometry(0, 0, width, px(33));
    h->setAlignment(Qt::AlignCenter);
    h->setFont(look::heiFont(px(27), true));
    paint(h, kMoneyGreen, kNavy);
    return h;
  };
  // The display begins at y 32, one pixel under the 33-pixel header, so the raised header hides
  // its top row. Being read-only and disabled, it takes neither focus nor keys: the key handlers
  // fill it.
  auto display = [&](QWidget* panel, const char* name, int width) {
    auto* e = new QLineEdit(panel);
    e->setObjectName(QString::fromLatin1(name));
    e->setGeometry(0, px(32), width, px(47));
    e->setFont(look::heiFont(px(47), true));
    paint(e, kSkyBlue);
    e->setReadOnly(true);
    e->setEnabled(false);
    // The program sets the text; a sixth digit or a long song text must never be cut off, so the
    // display keeps no length limit of its own.
    return e;
  };
  // An unseen button at the header's place that holds the keyboard focus, so the panel's key
  // presses reach the form's handlers for that panel.
  auto holder = [&](QWidget* panel, const char* name, int width) {
    auto* b = new QPushButton(panel);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(0, 0, width, px(33));
    b->setFocusPolicy(Qt::ClickFocus);  // holds the focus, never a tab stop
    b->setAutoDefault(false);
    return b;
  };

  // Code panel.
  play_number_Panel = new QWidget(this);
  play_number_Panel->setObjectName(QStringLiteral("play_number_Panel"));
  play_number_Panel->setGeometry(px(20), px(60), px(137), px(79));
  paint(play_number_Panel, kMoneyGreen);
  play_number_Button = holder(play_number_Panel, "play_number_Button", px(137));
  number = display(play_number_Panel, "number", px(137));
  play_number_had = header(play_number_Panel, "play_number_had", QStringLiteral("代号点歌"), px(137));
  // Raised after the display and the holder were made, so the caption is drawn over the holder and
  // hides it.
  play_number_had->raise();  // covers the focus holder
  play_number_Panel->show();

  // Initials panel.
  Play_Letter_panel = new QWidget(this);
  Play_Letter_panel->setObjectName(QStringLiteral("Play_Letter_panel"));
  Play_Letter_panel->setGeometry(px(20), px(60), px(170), px(79));
  paint(Play_Letter_panel, kMoneyGreen);
  letter_button = holder(Play_Letter_panel, "letter_button", px(170));
  letter = display(Play_Letter_panel, "letter", px(170));
  letter_head = header(Play_Letter_panel, "letter_head", QStringLiteral("字母点歌"), px(170));
  letter_head->raise();
  Play_Letter_panel->hide();

  // The four list panels.
  auto listPanel = [&](QWidget*& panel, QLabel*& had, QListWidget*& list, const char* panelName,
                       const char* headerName, const char* listName, const QString& caption,
                       QRect geometry, void (TForm1::*dblClick)()) {
    panel = new QWidget(this);
    panel->setObjectName(QString::fromLatin1(panelName));
    // The design rectangle is scaled piece by piece, so a panel grows with the screen as its fonts
    // do.
    panel->setGeometry(px(geometry.x()), px(geometry.y()), px(geometry.width()),
                       px(geometry.height()));
    paint(panel, kGreen);
    had = header(panel, headerName, caption, px(geometry.width()));
    list = new QListWidget(panel);
    list->setObjectName(QString::fromLatin1(listName));
    // Wider than its panel: the right-hand part, scroll bar included, is cut off by the panel.
    list->setGeometry(0, px(32), px(240), px(489));
    list->setFont(look::heiFont(px(27), false));
    paint(list, kGradientActiveCaption, kNavy);
    list->setUniformItemSizes(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setAttribute(Qt::WA_InputMethodEnabled, false);
    list->setFrameShape(QFrame::NoFrame);
    // The member pointer picks the list's handler, for example play_nameDblClick, which calls
    // request_list_choose(kWordCount).
    connect(list, &QListWidget::itemDoubleClicked, this, [this, dblClick] { (this->*dblClick)(); });
    had->raise();
    panel->hide();
  };
  listPanel(play_name_panel, play_name_had, play_name, "play_name_panel", "play_name_had",
            "play_name", QStringLiteral("字数点歌"), QRect(20, 60, 193, 521),
            &TForm1::play_nameDblClick);
  listPanel(play_star_Panel, play_star_had, play_star, "play_star_Panel", "play_star_had",
            "play_star", QStringLiteral("歌星点歌"), QRect(20, 60, 193, 521),
            &TForm1::play_starDblClick);
  listPanel(play_class_panel, play_class_had, play_class, "play_class_panel", "play_class_had",
            "play_class", QStringLiteral("类别点歌"), QRect(20, 56, 197, 525),
            &TForm1::play_classDblClick);
  listPanel(play_lang_panel, play_lang_had, play_lang, "play_lang_panel", "play_lang_had",
            "play_lang", QStringLiteral("语种点歌"), QRect(20, 60, 193, 521),
            &TForm1::play_langDblClick);

  // Dragging the entry panels by their body or header.
  auto* hook = new EventHook(this, [this](QObject* watched, QEvent* event) {
    // Every other event passes untouched, and the function always returns false, so presses and
    // moves still reach the panels and headers as well.
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseMove)
      return false;
    auto* e = static_cast<QMouseEvent*>(event);
    // A press or move on the code panel or its header moves the code panel; events from the
    // initials panel or its header move the initials panel.
    const bool codePanel = watched == play_number_Panel || watched == play_number_had;
    QWidget* panel = codePanel ? play_number_Panel : Play_Letter_panel;
    if (event->type() == QEvent::MouseButtonPress)
      request_panel_press(panel, e);
    else if (codePanel)
      play_number_PanelMouseMove(panel, e);
    else
      Play_Letter_panelMouseMove(panel, e);
    return false;
  });
  for (QWidget* w : {static_cast<QWidget*>(play_number_Panel), static_cast<QWidget*>(play_number_had),
                     static_cast<QWidget*>(Play_Letter_panel), static_cast<QWidget*>(letter_head)})
    w->installEventFilter(hook);
}

void TForm1::play_number_PanelMouseMove(QWidget* panel, QMouseEvent* e) {
  request_panel_drag(panel, e);
}

void TForm1::Play_Letter_panelMouseMove(QWidget* panel, QMouseEvent* e) {
  request_panel_drag(panel, e);
}

// Remembers the pressed panel, the cursor's global position and the panel's position; only the
// left button starts a drag.
void TForm1::request_panel_press(QWidget* panel, QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  request_drag_panel = panel;
  request_drag_origin = e->globalPosition().toPoint();
  request_drag_panel_origin = panel->pos();
}

// The panel follows the cursor by the distance moved since the press. Example: a panel at (20,60)
// pressed at (100,100), with the cursor now at (130,90), moves to (50,50).
void TForm1::request_panel_drag(QWidget* panel, QMouseEvent* e) {
  // Moves are ignored unless the left button is held and the press was on this same panel, so the
  // other panel never jumps.
  if (!(e->buttons() & Qt::LeftButton) || request_drag_panel != panel) return;
  panel->move(request_drag_panel_origin + (e->globalPosition().toPoint() - request_drag_origin));
}

// Only hides: the kept panel keeps its state, so the caller can toggle it shown or hidden.
void TForm1::hide_request_panels_except(QWidget* keep) {
  for (QWidget* w : {play_number_Panel, Play_Letter_panel, play_name_panel, play_star_Panel,
                     play_class_panel, play_lang_panel})
    if (w != keep) w->hide();
}

}  // namespace ktv::stage
