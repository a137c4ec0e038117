/*
 * Serves a data source's dataset as a flat, read-only grid, with one column per GridColumn fixed
 * at construction. Row counts and cell text are read straight from the dataset on request.
 * setDataSource turns the source's reset, row-written, row-added and row-removed signals into the
 * matching model signals. fieldIndex_ caches each grid column's dataset field position; it is
 * filled lazily by data() and cleared on every reset.
 */
#include "common/dataui/table_model.h"

namespace ktv::dataui {

TableModel::TableModel(std::vector<GridColumn> columns, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)) {
  // -1 means the field has not been looked up yet.
  fieldIndex_.assign(columns_.size(), -1);
}

void TableModel::setDataSource(DataSource* source) {
  for (auto& c : links_) disconnect(c);
  source_ = source;
  if (source_) {
    links_[0] = connect(source_, &DataSource::reset, this, &TableModel::resetFromSource);
    // A rewritten row is refreshed across every grid column.
    links_[1] = connect(source_, &DataSource::rowWritten, this, [this](int row) {
      emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    });
    // The dataset has already changed when it tells; the view asks for rows only afterwards.
    links_[2] = connect(source_, &DataSource::rowAdded, this, [this](int row) {
      beginInsertRows({}, row, row);
      endInsertRows();
    });
    links_[3] = connect(source_, &DataSource::rowRemoved, this, [this](int row) {
      beginRemoveRows({}, row, row);
      endRemoveRows();
    });
  }
  // This runs even when detaching, so an attached view drops all its rows.
  resetFromSource();
}

void TableModel::resetFromSource() {
  beginResetModel();
  // A reset may bring a dataset whose field positions differ, so each column looks its field up
  // again on the next data() call.
  fieldIndex_.assign(columns_.size(), -1);
  endResetModel();
}

bool TableModel::readable() const {
  return source_ && source_->dataset() && source_->dataset()->active() &&
         !source_->controlsDisabled();
}

int TableModel::rowCount(const QModelIndex& parent) const {
  // A valid parent gets 0 rows, which keeps the model flat.
  if (parent.isValid() || !readable()) return 0;
  return source_->dataset()->recordCount();
}

int TableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant TableModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || !readable()) return {};
  const store::Dataset& ds = *source_->dataset();
  const auto c = static_cast<std::size_t>(index.column());
  if (c >= columns_.size()) return {};
  // data() is const, so the cache is written through a const_cast.
  int& field = const_cast<int&>(fieldIndex_[c]);
  if (field < 0) field = ds.fieldIndex(columns_[c].field);
  // A field that the dataset lacks stays -1 and gives an empty cell; its lookup is repeated on
  // each call.
  if (field < 0) return {};
  return QString::fromStdString(ds.textAt(index.row(), field));
}

QVariant TableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal) {
    if (section >= 0 && section < static_cast<int>(columns_.size()))
      return columns_[static_cast<std::size_t>(section)].title;
    return {};
  }
  return {};
}

}  // namespace ktv::dataui
