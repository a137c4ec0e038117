// A read-only grid over a data source: its current row is the dataset's current row, both ways
// (clicking a row moves the dataset; moving the dataset selects and shows the row).
#pragma once

#include <QTableView>

#include <string>
#include <vector>

#include "common/dataui/datasource.h"
#include "common/dataui/table_model.h"

namespace ktv::dataui {

// The view set-up every data grid shares: single-cell selection, rows of one fixed height, the
// columns' widths; `triggers` says whether (and how) cells may be edited. `view` has its model.
void setUpGridView(QTableView& view, const std::vector<GridColumn>& columns,
                   QAbstractItemView::EditTriggers triggers);
// Shows `row` of the view's model as the current row (keeping the current column) and scrolls to
// it; a row the model does not have clears the current cell.
void showGridRow(QTableView& view, int row);

class DataGrid : public QTableView {
  Q_OBJECT
 public:
  DataGrid(std::vector<GridColumn> columns, QWidget* parent = nullptr);

  // nullptr detaches the grid: it shows nothing and follows nothing until attached again.
  void setDataSource(DataSource* source);
  DataSource* dataSource() const { return model_->dataSource(); }
  TableModel* tableModel() const { return model_; }
  // The field of the selected column ("" when no column is selected).
  std::string selectedField() const;
  void selectColumn(int column);  // makes `column` the selected column of the current row

 private:
  void followDataset(int row);
  TableModel* model_;
  QMetaObject::Connection links_[3];
  bool syncing_ = false;
};

}  // namespace ktv::dataui
