/*
 * Builds a row of tool buttons from the caller's specs and routes each click through act().
 * setDataSource binds the navigator to a DataSource: it listens for that source's reset, move, row
 * and edit-state signals and recomputes every button's enabled state in updateButtons. act() runs
 * the matching dataset call through the source's guarded() and emits clicked only when guarded()
 * returns true. An unbound navigator skips the dataset entirely: act() just emits clicked, and
 * setButtonEnabled works only in this state.
 */
#include "common/dataui/navigator.h"

#include <QHBoxLayout>

namespace ktv::dataui {

namespace {

// A spec with an empty caption shows this text instead; the trailing return covers a Button value
// outside the listed cases.
QString symbol(Navigator::Button b) {
  switch (b) {
    case Navigator::Button::First: return QStringLiteral("|◀");
    case Navigator::Button::Prior: return QStringLiteral("◀");
    case Navigator::Button::Next: return QStringLiteral("▶");
    case Navigator::Button::Last: return QStringLiteral("▶|");
    case Navigator::Button::Insert: return QStringLiteral("+");
    case Navigator::Button::Delete: return QStringLiteral("−");
    case Navigator::Button::Edit: return QStringLiteral("▲");
    case Navigator::Button::Post: return QStringLiteral("✔");
    case Navigator::Button::Cancel: return QStringLiteral("✘");
    case Navigator::Button::Refresh: return QStringLiteral("↻");
  }
  return {};
}

const char* objectSuffix(Navigator::Button b) {
  switch (b) {
    case Navigator::Button::First: return "First";
    case Navigator::Button::Prior: return "Prior";
    case Navigator::Button::Next: return "Next";
    case Navigator::Button::Last: return "Last";
    case Navigator::Button::Insert: return "Insert";
    case Navigator::Button::Delete: return "Delete";
    case Navigator::Button::Edit: return "Edit";
    case Navigator::Button::Post: return "Post";
    case Navigator::Button::Cancel: return "Cancel";
    case Navigator::Button::Refresh: return "Refresh";
  }
  return "";
}

}  // namespace

Navigator::Navigator(std::vector<ButtonSpec> buttons, QWidget* parent)
    : QWidget(parent), specs_(std::move(buttons)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (const ButtonSpec& s : specs_) {
    auto* b = new QToolButton(this);
    // Button::Next, for example, gets the object name "nbNext".
    b->setObjectName(QStringLiteral("nb%1").arg(QLatin1String(objectSuffix(s.button))));
    b->setText(s.caption.isEmpty() ? symbol(s.button) : s.caption);
    b->setToolTip(s.hint);
    b->setAutoRaise(false);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The click handler captures its own copy of the button, not a reference to the loop variable.
    const Button which = s.button;
    connect(b, &QToolButton::clicked, this, [this, which] { act(which); });
    row->addWidget(b);
    // If a button appears twice in the specs, the map keeps only the last one, so button() and
    // updateButtons reach only that one.
    buttons_[s.button] = b;
  }
  // No source is set yet, so this returns at once and the buttons keep Qt's default enabled state.
  updateButtons();
}

void Navigator::setDataSource(DataSource* source) {
  // The old source's connections are dropped first, so a previous source no longer drives these
  // buttons.
  for (auto& c : links_) disconnect(c);
  source_ = source;
  if (source_) {
    auto upd = [this] { updateButtons(); };
    links_[0] = connect(source_, &DataSource::reset, this, upd);
    links_[1] = connect(source_, &DataSource::moved, this, upd);
    links_[2] = connect(source_, &DataSource::rowAdded, this, upd);
    links_[3] = connect(source_, &DataSource::rowRemoved, this, upd);
    links_[4] = connect(source_, &DataSource::editStateChanged, this, upd);
    // source_ is a raw pointer, so it is cleared when the source dies. updateButtons then returns
    // early and the buttons keep their last state.
    links_[5] = connect(source_, &QObject::destroyed, this, [this] {
      source_ = nullptr;
      updateButtons();
    });
  }
  updateButtons();
}

QToolButton* Navigator::button(Button b) const {
  auto it = buttons_.find(b);
  return it == buttons_.end() ? nullptr : it->second;
}

void Navigator::setButtonEnabled(Button b, bool enabled) {
  // On a bound navigator this is ignored, because the next updateButtons would overwrite it
  // anyway.
  if (source_) return;
  if (QToolButton* t = button(b)) t->setEnabled(enabled);
}

void Navigator::press(Button b) {
  QToolButton* t = button(b);
  // A hidden or disabled button does nothing here, just as a real click would.
  if (t && t->isEnabled()) act(b);
}

void Navigator::updateButtons() {
  if (!source_) {
    return;  // unbound: the caller decides
  }
  const store::Dataset* ds = source_->dataset();
  // When the dataset is not active, count and rec stay 0 and every button turns off.
  const bool active = ds && ds->active() && !source_->controlsDisabled();
  int count = 0, rec = 0;
  bool editing = false, pending = false;
  if (active) {
    count = ds->recordCount();
    rec = ds->recNo();
    editing = ds->editing();
    pending = ds->hasPendingEdits();
  }
  // recNo() 0 while editing is taken as an appended record that is not yet posted. With 3 records
  // this enables First/Prior and Next/Last, so the person can leave the new row. On record 3 of 3,
  // only First and Prior are on.
  const bool inserting = editing && rec == 0;
  for (auto& [b, t] : buttons_) {
    bool on = false;
    switch (b) {
      case Button::First:
      case Button::Prior: on = active && (rec > 1 || (inserting && count > 0)); break;
      case Button::Next:
      case Button::Last: on = active && ((rec > 0 && rec < count) || (inserting && count > 0)); break;
      case Button::Insert: on = active; break;
      case Button::Delete: on = active && count > 0; break;
      case Button::Edit: on = active && !editing && count > 0; break;
      // Post follows pending edits, not editing alone, so an Edit with no change yet leaves Post
      // off.
      case Button::Post: on = active && pending; break;
      case Button::Cancel: on = active && editing; break;
      case Button::Refresh: on = active && !editing; break;
    }
    t->setEnabled(on);
  }
}

void Navigator::act(Button b) {
  if (!source_) {
    emit clicked(b);
    return;
  }
  if (!source_->dataset()) return;
  // Without confirmDelete, Delete goes ahead at once. A false answer returns before the dataset is
  // touched and emits no clicked.
  if (b == Button::Delete && confirmDelete && !confirmDelete()) return;
  const bool done = source_->guarded([b](store::Dataset& ds) {
    switch (b) {
      case Button::First: ds.first(); break;
      case Button::Prior: ds.prior(); break;
      case Button::Next: ds.next(); break;
      case Button::Last: ds.last(); break;
      case Button::Insert: ds.append(); break;
      case Button::Delete: ds.remove(); break;
      case Button::Edit: ds.edit(); break;
      case Button::Post: ds.post(); break;
      case Button::Cancel: ds.cancel(); break;
      case Button::Refresh: ds.close(); ds.open(); break;
    }
  });
  // The buttons are refreshed whether or not the action succeeded.
  updateButtons();
  if (done) emit clicked(b);
}

}  // namespace ktv::dataui
