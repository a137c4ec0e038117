// A grid that edits its data source's records in place, for the small tools' tables.
//
// Typing into a cell puts the record into editing and sets the field (the record is saved by the
// navigator's post, or by moving to another record, as the dataset does); a value the field
// cannot hold is refused and reported through the data source. While a new record is being
// inserted it shows as an extra last row until it is saved or cancelled. The grid's current row
// is the dataset's current record, both ways. Columns named read-only take no typing.
#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <QTableView>

#include <set>
#include <string>
#include <vector>

#include "common/dataui/datasource.h"
#include "common/dataui/table_model.h"

namespace ktv::dataedit {

using dataui::GridColumn;

// The model under EditGrid. It holds no copy of the rows; the row count it reports changes only
// at its own resets, which follow the dataset's structural changes on the next turn of the event
// loop (never inside an editor's commit or a selection change).
class EditModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  EditModel(std::vector<GridColumn> columns, std::set<std::string> readOnlyFields,
            QObject* parent = nullptr);

  void setDataSource(dataui::DataSource* source);
  dataui::DataSource* dataSource() const { return source_; }
  const std::vector<GridColumn>& gridColumns() const { return columns_; }
  // The row the dataset's current record shows in (the extra last row while inserting); -1 none.
  int currentRow() const;
  // Brings the reported rows up to date now (normally done on the next turn of the event loop).
  void resync();

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

 signals:
  void resynced();

 private:
  bool readable() const;
  int liveRowCount() const;
  int fieldOf(int column) const;
  void scheduleResync();
  std::vector<GridColumn> columns_;
  std::set<std::string> readOnly_;
  QPointer<dataui::DataSource> source_;
  QMetaObject::Connection links_[6];
  int rows_ = 0;
  bool resyncPending_ = false;
};

class EditGrid : public QTableView {
  Q_OBJECT
 public:
  EditGrid(std::vector<GridColumn> columns, std::set<std::string> readOnlyFields = {},
           QWidget* parent = nullptr);

  void setDataSource(dataui::DataSource* source);
  dataui::DataSource* dataSource() const { return model_->dataSource(); }
  EditModel* editModel() const { return model_; }

 private:
  void followDataset();
  EditModel* model_;
  QMetaObject::Connection links_[2];
  bool syncing_ = false;
};

}  // namespace ktv::dataedit
