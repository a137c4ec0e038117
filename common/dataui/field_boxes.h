// Edit boxes bound to one field of a data source's current record. Each shows the field of the
// current record (the pending value while it is being edited) and follows every move and edit;
// typing into it or picking an entry puts the record into editing and writes the field. The
// record is saved by the navigator, by the program, or by moving to another record.
//
// A value the field cannot hold (text in a number field) is refused at once: the box goes back
// to the field's value and the data source reports the error.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QPointer>

#include <string>

#include "common/dataui/datasource.h"

namespace ktv::dataui {

// What both boxes share: the binding and its updates.
class FieldLink : public QObject {
  Q_OBJECT
 public:
  FieldLink(QWidget* box, std::string field);
  void setDataSource(DataSource* source);
  DataSource* dataSource() const { return source_; }
  const std::string& field() const { return field_; }
  QString fieldText() const;           // "" when unbound, closed or without a current record
  bool write(const QString& text);     // false when refused (reported)

 signals:
  void changed();                      // the box must show fieldText() again

 private:
  std::string field_;
  QPointer<DataSource> source_;
  QMetaObject::Connection links_[6];
};

class DataComboBox : public QComboBox {
  Q_OBJECT
 public:
  DataComboBox(std::string field, QWidget* parent = nullptr);
  void setDataSource(DataSource* source) { link_->setDataSource(source); }
  DataSource* dataSource() const { return link_->dataSource(); }
  const std::string& field() const { return link_->field(); }

  // A locked box shows its field but takes no typing and no picking.
  void setLocked(bool locked);
  bool isLocked() const { return locked_; }

  void showPopup() override;  // emits dropDown() first, so the list can be filled

 signals:
  void dropDown();
  void doubleClicked();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showField();
  FieldLink* link_;
  bool locked_ = false;
  bool showing_ = false;
};

class DataLineEdit : public QLineEdit {
  Q_OBJECT
 public:
  DataLineEdit(std::string field, QWidget* parent = nullptr);
  void setDataSource(DataSource* source) { link_->setDataSource(source); }
  DataSource* dataSource() const { return link_->dataSource(); }
  const std::string& field() const { return link_->field(); }

 private:
  void showField();
  FieldLink* link_;
};

}  // namespace ktv::dataui
