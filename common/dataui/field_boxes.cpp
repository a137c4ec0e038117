/*
 * Binds single-field edit boxes to a DataSource. FieldLink turns every source change into one
 * changed() signal. A box answers by re-reading fieldText() and showing it. Text the user types
 * goes through write(), which starts an edit when needed. DataComboBox and DataLineEdit each own a
 * FieldLink, parented to the box.
 */
#include "common/dataui/field_boxes.h"

#include <QEvent>
#include <QLineEdit>

namespace ktv::dataui {

// ---- FieldLink ---------------------------------------------------------------------------------

FieldLink::FieldLink(QWidget* box, std::string field) : QObject(box), field_(std::move(field)) {}

void FieldLink::setDataSource(DataSource* source) {
  for (auto& c : links_) disconnect(c);
  source_ = source;
  if (source_) {
    // Every kind of change just makes the box re-read, whatever row changed.
    auto upd = [this] { emit changed(); };
    links_[0] = connect(source_, &DataSource::reset, this, upd);
    links_[1] = connect(source_, &DataSource::moved, this, upd);
    links_[2] = connect(source_, &DataSource::rowWritten, this, upd);
    links_[3] = connect(source_, &DataSource::rowAdded, this, upd);
    links_[4] = connect(source_, &DataSource::rowRemoved, this, upd);
    links_[5] = connect(source_, &DataSource::editStateChanged, this, upd);
  }
  emit changed();
}

QString FieldLink::fieldText() const {
  if (!source_ || !source_->isActive() || source_->controlsDisabled()) return {};
  store::Dataset& ds = *source_->dataset();
  try {
    // An unknown field or a store error shows as empty text rather than failing.
    if (ds.fieldIndex(field_) < 0) return {};
    return QString::fromStdString(ds.asString(field_));
  } catch (const store::Error&) {
    return {};
  }
}

bool FieldLink::write(const QString& text) {
  if (!source_ || !source_->dataset()) return false;
  const std::string value = text.toStdString();
  const std::string& f = field_;
  const bool ok = source_->guarded([&](store::Dataset& ds) {
    // Typing into a record not yet in editing puts it into editing first.
    if (!ds.editing()) ds.edit();
    ds.setString(f, value);
  });
  // A refused value is replaced by the field's stored text.
  if (!ok) emit changed();
  return ok;
}

// ---- DataComboBox ------------------------------------------------------------------------------

DataComboBox::DataComboBox(std::string field, QWidget* parent)
    : QComboBox(parent), link_(new FieldLink(this, std::move(field))) {
  setEditable(true);
  // Typed text is written to the field and never added as a list entry.
  setInsertPolicy(QComboBox::NoInsert);
  setMaxVisibleItems(16);
  lineEdit()->installEventFilter(this);
  connect(link_, &FieldLink::changed, this, &DataComboBox::showField);
  // Adding entries to an empty list makes the first one current: the box shows the field again.
  connect(model(), &QAbstractItemModel::rowsInserted, this, &DataComboBox::showField);
  connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& t) {
    // textEdited comes only from user typing, so showing the field does not write it back.
    if (!locked_) link_->write(t);
  });
  connect(this, &QComboBox::activated, this, [this](int index) {
    // Ignores activations raised while the box itself is setting text.
    if (locked_ || showing_) return;
    link_->write(itemText(index));
  });
}

void DataComboBox::showField() {
  if (showing_) return;
  const QString t = link_->fieldText();
  // Unchanged text is left alone, so the cursor does not jump while typing.
  if (lineEdit()->text() == t) return;
  showing_ = true;
  const int pos = lineEdit()->cursorPosition();
  lineEdit()->setText(t);
  // Restores the cursor, clamped: position 7 in new text of 4 characters becomes 4.
  if (hasFocus()) lineEdit()->setCursorPosition(std::min(pos, int(t.size())));
  showing_ = false;
}

void DataComboBox::setLocked(bool locked) {
  locked_ = locked;
  lineEdit()->setReadOnly(locked);
}

void DataComboBox::showPopup() {
  if (locked_) return;
  // Emitted before the list opens, so receivers can fill it first.
  emit dropDown();
  const QString keep = lineEdit()->text();
  QComboBox::showPopup();
  // Opening the popup can replace the typed text; the kept text is put back under showing_ so
  // nothing is written.
  if (lineEdit()->text() != keep) {
    showing_ = true;
    lineEdit()->setText(keep);
    showing_ = false;
  }
}

bool DataComboBox::eventFilter(QObject* watched, QEvent* event) {
  // Passed on after emitting, so the line edit still handles the double-click.
  if (watched == lineEdit() && event->type() == QEvent::MouseButtonDblClick) emit doubleClicked();
  return QComboBox::eventFilter(watched, event);
}

// ---- DataLineEdit ------------------------------------------------------------------------------

DataLineEdit::DataLineEdit(std::string field, QWidget* parent)
    : QLineEdit(parent), link_(new FieldLink(this, std::move(field))) {
  connect(link_, &FieldLink::changed, this, &DataLineEdit::showField);
  // textEdited fires only for user typing, not for setText in showField, so showing a field never
  // writes it back.
  connect(this, &QLineEdit::textEdited, this, [this](const QString& t) { link_->write(t); });
}

void DataLineEdit::showField() {
  const QString t = link_->fieldText();
  if (text() == t) return;
  const int pos = cursorPosition();
  setText(t);
  // Same clamping as in the combo box.
  if (hasFocus()) setCursorPosition(std::min(pos, int(t.size())));
}

}  // namespace ktv::dataui
