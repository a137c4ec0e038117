// A read-only table model over a data source: one model column per chosen field. It holds no
// copy of the rows; a view asks only for the cells it shows, so a grid over 200,000 rows opens
// and scrolls at once.
#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <QString>

#include <string>
#include <vector>

#include "common/dataui/datasource.h"

namespace ktv::dataui {

struct GridColumn {
  std::string field;
  QString title;
  int width = -1;  // pixels; -1 keeps the view's default
};

class TableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit TableModel(std::vector<GridColumn> columns, QObject* parent = nullptr);

  // nullptr detaches: the model shows no rows until a source is set again.
  void setDataSource(DataSource* source);
  DataSource* dataSource() const { return source_; }
  const std::vector<GridColumn>& gridColumns() const { return columns_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  void resetFromSource();
  bool readable() const;
  std::vector<GridColumn> columns_;
  std::vector<int> fieldIndex_;  // dataset column of each grid column (-1: none)
  QPointer<DataSource> source_;
  QMetaObject::Connection links_[4];
};

}  // namespace ktv::dataui
