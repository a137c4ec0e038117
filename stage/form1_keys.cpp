// The stage's keyboard map, its pop-up menu, the position bar and the shutdown command.
#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>

#include <stdexcept>

#include "common/security/password.h"
#include "stage/form1.h"

namespace ktv::stage {

namespace {

const QString kHideControl = QStringLiteral("隐藏控制(&*)");

// The key codes the keyboard map speaks in (the classic virtual-key codes). The numeric pad's
// keys have codes of their own; 0 for keys the stage never looks at.
int keyCode(const QKeyEvent* e) {
  const int key = e->key();
  const bool keypad = e->modifiers().testFlag(Qt::KeypadModifier);
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return 65 + (key - Qt::Key_A);
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return (keypad ? 96 : 48) + (key - Qt::Key_0);
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return 112 + (key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Tab: case Qt::Key_Backtab: return 9;
    case Qt::Key_Return: case Qt::Key_Enter: return 13;
    case Qt::Key_Shift: return 16;
    case Qt::Key_Control: return 17;
    case Qt::Key_Alt: return 18;
    case Qt::Key_Pause: return 19;
    case Qt::Key_Escape: return 27;
    case Qt::Key_Space: return 32;
    case Qt::Key_PageUp: return 33;
    case Qt::Key_PageDown: return 34;
    case Qt::Key_End: return 35;
    case Qt::Key_Home: return 36;
    case Qt::Key_Left: return 37;
    case Qt::Key_Up: return 38;
    case Qt::Key_Right: return 39;
    case Qt::Key_Down: return 40;
    case Qt::Key_Insert: return 45;
    case Qt::Key_Delete: return 46;
    case Qt::Key_Asterisk: return keypad ? 106 : 56;  // off the pad: Shift+8
    case Qt::Key_Plus: return keypad ? 107 : 187;
    case Qt::Key_Minus: return keypad ? 109 : 189;
    case Qt::Key_Period: return keypad ? 110 : 190;
    case Qt::Key_Slash: return keypad ? 111 : 191;
    case Qt::Key_NumLock: return 144;
    case Qt::Key_ScrollLock: return 145;
    case Qt::Key_Semicolon: case Qt::Key_Colon: return 186;
    case Qt::Key_Equal: return 187;
    case Qt::Key_Comma: case Qt::Key_Less: return 188;
    case Qt::Key_Underscore: return 189;
    case Qt::Key_Greater: return 190;
    case Qt::Key_Question: return 191;
    default: return 0;
  }
}

// The character a key types, or a null character for keys that type none.
QChar typedChar(const QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Backspace: return QChar(8);
    case Qt::Key_Return: case Qt::Key_Enter: return QChar(13);
    case Qt::Key_Escape: return QChar(27);
    case Qt::Key_Delete: return QChar();
    default: break;
  }
  const QString t = e->text();
  if (t.isEmpty()) return QChar();
  const QChar c = t.at(0);
  if (c.unicode() < 32 || c.unicode() == 127) return QChar();
  return c;
}

bool isAsciiLetter(QChar c) {
  return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
         (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

}  // namespace

void TForm1::buildMenus() {
  suiPopupMenu1 = new QMenu(this);
  suiPopupMenu1->setObjectName(QStringLiteral("suiPopupMenu1"));
  auto item = [this](QMenu* menu, const char* name, const QString& caption,
                     void (TForm1::*handler)()) {
    QAction* a = menu->addAction(caption);
    a->setObjectName(QString::fromLatin1(name));
    connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    return a;
  };
  auto submenu = [this](const char* name, const QString& caption) {
    QMenu* m = suiPopupMenu1->addMenu(caption);
    m->setObjectName(QString::fromLatin1(name));
    m->menuAction()->setObjectName(QString::fromLatin1(name));
    return m;
  };
  QMenu* m = suiPopupMenu1;
  N1 = item(m, "N1", QStringLiteral("代号点歌(&C)"), &TForm1::N1Click);
  L1 = item(m, "L1", QStringLiteral("字母字歌(&L)"), &TForm1::L1Click);
  N2 = item(m, "N2", QStringLiteral("歌星点歌(&T)"), &TForm1::N2Click);
  N3 = item(m, "N3", QStringLiteral("语种点歌(&H)"), &TForm1::N3Click);
  N4 = item(m, "N4", QStringLiteral("字数点歌(&Z)"), &TForm1::N4Click);
  N5 = item(m, "N5", QStringLiteral("类别点歌(&B)"), &TForm1::N5Click);
  QMenu* show = submenu("N6", QStringLiteral("显示"));
  N7 = item(show, "N7", QStringLiteral("显示播放列表(&L)"), &TForm1::N7Click);
  N8 = item(show, "N8", QStringLiteral("显示状态信息(&N)"), &TForm1::N8Click);
  QMenu* channels = submenu("N9", QStringLiteral("声道"));
  N31 = item(channels, "N31", QStringLiteral("原唱/伴唱(&V)"), &TForm1::N31Click);
  N10 = item(channels, "N10", QStringLiteral("卡拉OK左声道(&/)"), &TForm1::N10Click);
  N11 = item(channels, "N11", QStringLiteral("卡拉OK右声道(&/)"), &TForm1::N10Click);
  N12 = item(channels, "N12", QStringLiteral("立体声(&/)"), &TForm1::N10Click);
  A2 = item(channels, "A2", QStringLiteral("单左声道(&A)"), &TForm1::A2Click);
  S1 = item(channels, "S1", QStringLiteral("单右声道(&S)"), &TForm1::S1Click);
  QMenu* volume = submenu("N13", QStringLiteral("音量"));
  N14 = item(volume, "N14", QStringLiteral("增加(&+)"), &TForm1::N14Click);
  N15 = item(volume, "N15", QStringLiteral("减少(&-)"), &TForm1::N15Click);
  N16 = item(volume, "N16", QStringLiteral("静音(&o)"), &TForm1::N16Click);
  QMenu* key = submenu("N27", QStringLiteral("音调"));
  N28 = item(key, "N28", QStringLiteral("升调(&U)"), &TForm1::N28Click);
  N29 = item(key, "N29", QStringLiteral("降调(&D)"), &TForm1::N29Click);
  N30 = item(key, "N30", QStringLiteral("原调(&R)"), &TForm1::N30Click);
  QMenu* control = submenu("N17", QStringLiteral("控制"));
  P1 = item(control, "P1", QStringLiteral("暂停(&I)"), &TForm1::P1Click);
  N19 = item(control, "N19", QStringLiteral("删除(&space)"), &TForm1::N19Click);
  N22 = item(control, "N22", QStringLiteral("重放(&.)"), &TForm1::N22Click);
  A1 = item(control, "A1", QStringLiteral("快进(&C)"), &TForm1::A1Click);
  N25 = item(m, "N25", QStringLiteral("强制关机(&X)"), &TForm1::N25Click);
  O1 = item(m, "O1", QStringLiteral("打开媒体(&O)"), &TForm1::O1Click);
  N18 = item(m, "N18", kShowControl, &TForm1::N18Click);
}

void TForm1::contextMenuEvent(QContextMenuEvent* e) {
  suiPopupMenu1->popup(e->globalPos());
  e->accept();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  static bool forwarding = false;
  if (event->type() != QEvent::KeyPress || forwarding || !watched->isWidgetType())
    return QWidget::eventFilter(watched, event);
  auto* target = static_cast<QWidget*>(watched);
  if (target->window() != this) return QWidget::eventFilter(watched, event);

  auto* e = static_cast<QKeyEvent*>(event);
  const int code = keyCode(e);
  const QChar ch = typedChar(e);
  // A control on a hidden panel has no say: the key belongs to the window alone, which takes the
  // focus back (a panel tidied away keeps no Enter of its own).
  if (target != this && !target->isVisibleTo(this)) {
    setFocus();
    target = this;
  }
  const QPointer<QWidget> aimedAt(target);

  // A request or a queue edit that met the venue's server gone fails with its message; the
  // window goes on.
  try {
    // The window first: its key-down and key-press handlers.
    FormKeyDown(code, e->modifiers().testFlag(Qt::KeypadModifier));
    if (!ch.isNull()) FormKeyPress(ch);

    // Then the control the key was aimed at.
    if (aimedAt == play_number_Button) {
      if (!ch.isNull()) play_number_ButtonKeyPress(ch);
    } else if (aimedAt == letter_button) {
      letter_buttonKeyDown(code);
      if (!ch.isNull()) letter_buttonKeyPress(ch);
    } else if (aimedAt == play_name) {
      if (!ch.isNull()) play_nameKeyPress(ch);
    } else if (aimedAt == play_star) {
      if (!ch.isNull()) play_starKeyPress(ch);
    } else if (aimedAt == play_class) {
      if (!ch.isNull()) play_classKeyPress(ch);
    } else if (aimedAt == play_lang) {
      if (!ch.isNull()) play_langKeyPress(ch);
    } else if (aimedAt == song_queue) {
      song_queueKeyDown(code);
    }
  } catch (const store::Error&) {
    if (!note_server_lost()) throw;
    request_failed_server_lost();
  }

  // The control's own keys (a list's arrows, the grid's paging) still work: the key is handed
  // on once, and nowhere again on its way up. Buttons get nothing, so no key ever "clicks" one.
  if (aimedAt && !qobject_cast<QAbstractButton*>(aimedAt.data())) {
    QKeyEvent copy(e->type(), e->key(), e->modifiers(), e->text(), e->isAutoRepeat(),
                   ushort(e->count()));
    forwarding = true;
    try {
      QCoreApplication::sendEvent(aimedAt, &copy);
    } catch (...) {
      forwarding = false;
      throw;
    }
    forwarding = false;
  }
  e->accept();
  return true;
}

void TForm1::FormKeyDown(int key, bool keypad) {
  (void)keypad;  // the numeric pad's keys carry codes of their own
  idle_counter = 0;
  switch (key) {
    case 46:
      if (!Timer_song_queue->isActive()) N19Click();
      break;
    case 27: N25Click(); break;
    case 36: N8Click(); break;
    case 37: A2Click(); break;
    case 39: S1Click(); break;
    case 106: A1Click(); break;
    case 118: N7Click(); break;
    case 112: N1Click(); break;
    case 113: L1Click(); break;
    case 114: N4Click(); break;
    case 115: N2Click(); break;
    case 116: N5Click(); break;
    case 117: N3Click(); break;
    case 111: N10Click(); break;
    case 107: N14Click(); break;
    case 109: N15Click(); break;
    case 110: N22Click(); break;
    case 19: P1Click(); break;
    case 35: N16Click(); break;
    case 120: N28Click(); break;  // F9
    case 119: N29Click(); break;  // F8
    case 121: N30Click(); break;  // F10
    case 122: N31Click(); break;  // F11
    default: break;
  }
}

void TForm1::FormKeyPress(QChar ch) {
  idle_counter = 0;
  const bool digit = ch >= QLatin1Char('0') && ch <= QLatin1Char('9');
  const bool backspace = ch == QChar(8);
  if (digit) {
    hide_request_panels_except(play_number_Panel);
    play_number_Panel->show();
    play_number_Button->setFocus();
    if (number->text().size() <= 5) number->setText(number->text() + ch);
  } else if (backspace) {
    const QString code = number->text();
    if (!code.isEmpty()) number->setText(code.left(code.size() - 1));
  }
  const bool letterKey = isAsciiLetter(ch);
  if (letterKey) {
    hide_request_panels_except(Play_Letter_panel);
    Play_Letter_panel->show();
    letter_button->setFocus();
  }
  if (!letterKey && !backspace) return;
  if (letter_state == 2) {
    letter->clear();
    letter_state = 1;
  }
  const QString initials = letter->text();
  if (backspace) {
    if (!initials.isEmpty()) letter->setText(initials.left(initials.size() - 1));
  } else {
    letter->setText(initials + ch);
  }
  if (letter->text().size() > 5) set_letter_widths(33 * int(letter->text().size()));
}

void TForm1::song_queueKeyDown(int key) {
  if (dm.song_queue->isEmpty()) return;
  idle_counter = 0;
  if (key == 145) N23Click();
  if (key == 45) N24Click();
}

void TForm1::N8Click() {
  const bool visible = next_song_name->isHidden();
  next_song_name->setVisible(visible);
  Panel2->setVisible(visible);
}

void TForm1::N18Click() {
  if (N18->text() == kShowControl) {
    N18->setText(kHideControl);
    DSTrackBar1->show();
    idle_counter = 0;
  } else {
    N18->setText(kShowControl);
    DSTrackBar1->hide();
  }
}

void TForm1::DSVideoWindowEx1MouseMove(int y) {
  if (y <= DSVideoWindowEx1->height() - DSTrackBar1->height()) {
    N18->setText(kShowControl);
    DSTrackBar1->hide();
  } else {
    N18->setText(kHideControl);
    DSTrackBar1->show();
    idle_counter = 0;
  }
}

void TForm1::N25Click() {
  // The password is asked masked and compared with its stored salted hash ("" for none).
  // Cancel (or closing the box) ends the command with nothing done: Esc is also the request
  // lists' "back" key, so a guest can open this box by accident, and a venue without a password
  // must not be switched off by Esc and Cancel. Enter on an empty box still counts as typed.
  const std::optional<QString> typed =
      dialogs.askPassword(this, QStringLiteral("关机"), QStringLiteral("请输入关机密码"));
  if (!typed) return;
  if (!security::check_password(typed->toStdString(), dm.password->asString("closewindows"))) return;
  if (dialogs.askYesNo(this, QStringLiteral("确认"), QStringLiteral("是否要删除当前点末播放歌曲吗？"))) {
    store::Dataset& q = *dm.song_queue;
    const int n = q.recordCount();
    q.first();
    for (int i = 0; i < n; ++i) q.remove();
    refreshQueueGrid();
  }
  SetTaskBarVisible(true);
  try {
    power_off.powerOff();
  } catch (const std::runtime_error& e) {
    dialogs.showMessage(this, QString::fromUtf8(kStageTitle), QString::fromUtf8(e.what()));
  }
}

}  // namespace ktv::stage
