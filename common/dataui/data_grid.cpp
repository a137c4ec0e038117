/*
 * Shared grid set-up and the read-only DataGrid. The view shows a TableModel over a DataSource. A
 * user's row change moves the dataset, and the source's moved, reset and rowAdded signals move the
 * view back through followDataset(). The syncing_ flag keeps these two directions from feeding
 * each other.
 */
#include "common/dataui/data_grid.h"

#include <QHeaderView>

namespace ktv::dataui {

void setUpGridView(QTableView& view, const std::vector<GridColumn>& columns,
                   QAbstractItemView::EditTriggers triggers) {
  view.setEditTriggers(triggers);
  view.setSelectionBehavior(QAbstractItemView::SelectItems);
  view.setSelectionMode(QAbstractItemView::SingleSelection);
  view.setWordWrap(false);
  // Every row the same height: the view never measures rows it does not show.
  view.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Six pixels of padding over the font height. The header is narrow, as rows show no numbers.
  view.verticalHeader()->setDefaultSectionSize(view.fontMetrics().height() + 6);
  view.verticalHeader()->setFixedWidth(12);
  view.horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].width > 0) view.setColumnWidth(static_cast<int>(i), columns[i].width);
}

void showGridRow(QTableView& view, int row) {
  QAbstractItemModel* model = view.model();
  if (row < 0 || row >= model->rowCount()) {
    view.selectionModel()->clearCurrentIndex();
    return;
  }
  // Keeps the current column; with no current cell it uses column 0.
  const int col = view.currentIndex().isValid() ? view.currentIndex().column() : 0;
  const QModelIndex idx = model->index(row, col);
  view.selectionModel()->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect);
  view.scrollTo(idx);
}

DataGrid::DataGrid(std::vector<GridColumn> columns, QWidget* parent) : QTableView(parent) {
  model_ = new TableModel(std::move(columns), this);
  setModel(model_);
  setUpGridView(*this, model_->gridColumns(), QAbstractItemView::NoEditTriggers);

  connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current, const QModelIndex&) {
            if (syncing_ || !current.isValid()) return;
            DataSource* s = dataSource();
            if (!s || !s->dataset() || s->controlsDisabled()) return;
            const int row = current.row();
            // recNo is 1-based, so row 4 is record 5.
            if (s->dataset()->recNo() == row + 1) return;
            // A move the store refuses is reported through the source's errorOccurred.
            s->guarded([row](store::Dataset& ds) { ds.setRecNo(row + 1); });
          });
}

void DataGrid::setDataSource(DataSource* source) {
  for (auto& c : links_) disconnect(c);
  model_->setDataSource(source);
  if (source) {
    links_[0] = connect(source, &DataSource::moved, this, &DataGrid::followDataset);
    links_[1] = connect(source, &DataSource::reset, this, [this] {
      DataSource* s = dataSource();
      // Inactive or disabled controls give -1, which clears the current cell.
      followDataset(s && s->isActive() && !s->controlsDisabled() ? s->dataset()->recNo() - 1 : -1);
    });
    links_[2] = connect(source, &DataSource::rowAdded, this, &DataGrid::followDataset);
    // Places the view at once, without waiting for the first signal.
    followDataset(source->isActive() && !source->controlsDisabled() ? source->dataset()->recNo() - 1
                                                                   : -1);
  }
}

void DataGrid::followDataset(int row) {
  syncing_ = true;
  showGridRow(*this, row);
  syncing_ = false;
}

std::string DataGrid::selectedField() const {
  const QModelIndex idx = currentIndex();
  const auto& cols = model_->gridColumns();
  if (!idx.isValid() || idx.column() >= static_cast<int>(cols.size())) return {};
  return cols[static_cast<std::size_t>(idx.column())].field;
}

void DataGrid::selectColumn(int column) {
  const int row = currentIndex().isValid() ? currentIndex().row() : 0;
  // An empty grid or a stale row has no cell to select.
  if (row >= model_->rowCount()) return;
  // Changing only the column must not move the dataset.
  syncing_ = true;
  selectionModel()->setCurrentIndex(model_->index(row, column), QItemSelectionModel::ClearAndSelect);
  syncing_ = false;
}

}  // namespace ktv::dataui
