/*
 * A table model and view that edit a DataSource's dataset in place. EditModel reads cells straight
 * from the dataset and keeps only a row count, rows_, changed only in resync(). Structural signals
 * from the source just schedule that resync for the next event-loop turn. EditGrid links the
 * view's current row and the dataset's current record both ways. The syncing_ flag stops a move
 * the grid makes itself from being sent back to the dataset.
 */
#include "common/dataedit/edit_grid.h"

#include "common/dataui/data_grid.h"

#include <QTimer>

namespace ktv::dataedit {

// ---- EditModel ---------------------------------------------------------------------------------

EditModel::EditModel(std::vector<GridColumn> columns, std::set<std::string> readOnlyFields,
                     QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)), readOnly_(std::move(readOnlyFields)) {}

void EditModel::setDataSource(dataui::DataSource* source) {
  // Drops the old source's six connections before linking the new one, so a model never follows
  // two sources.
  for (auto& c : links_) disconnect(c);
  source_ = source;
  if (source_) {
    auto structural = [this] { scheduleResync(); };
    links_[0] = connect(source_, &dataui::DataSource::reset, this, structural);
    links_[1] = connect(source_, &dataui::DataSource::rowAdded, this, structural);
    links_[2] = connect(source_, &dataui::DataSource::rowRemoved, this, structural);
    links_[3] = connect(source_, &dataui::DataSource::rowWritten, this, [this](int row) {
      // A rewritten row only repaints; the row count is unchanged.
      if (row >= 0 && row < rows_) emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    });
    // Editing began or ended: the extra row of a new record comes or goes; otherwise the current
    // row shows its pending values (or its written ones again).
    links_[4] = connect(source_, &dataui::DataSource::editStateChanged, this, [this] {
      // Starting or ending an insert changes the live count by one, which needs a reset rather
      // than a repaint.
      if (liveRowCount() != rows_) {
        scheduleResync();
        return;
      }
      const int r = currentRow();
      if (r >= 0 && r < rows_) emit dataChanged(index(r, 0), index(r, columnCount() - 1));
    });
    // source_ is a QPointer, so after destruction readable() is false and the resync reports zero
    // rows.
    links_[5] = connect(source_, &QObject::destroyed, this, structural);
  }
  // Runs even for nullptr, emptying the model at once.
  resync();
}

bool EditModel::readable() const {
  return source_ && source_->dataset() && source_->dataset()->active() &&
         !source_->controlsDisabled();
}

int EditModel::liveRowCount() const {
  if (!readable()) return 0;
  const store::Dataset& ds = *source_->dataset();
  // recNo 0 while editing marks a new record. With 5 records that gives 6 rows, and currentRow()
  // is 5.
  const bool inserting = ds.editing() && ds.recNo() == 0;
  return ds.recordCount() + (inserting ? 1 : 0);
}

int EditModel::currentRow() const {
  if (!readable()) return -1;
  const store::Dataset& ds = *source_->dataset();
  if (ds.editing() && ds.recNo() == 0) return ds.recordCount();  // the new record's extra row
  // recNo is 1-based: record 3 shows as row 2.
  return ds.recNo() - 1;
}

void EditModel::scheduleResync() {
  // Several signals in one turn cost one reset.
  if (resyncPending_) return;
  resyncPending_ = true;
  QTimer::singleShot(0, this, [this] {
    // Skipped when resync() was already called directly in between, which clears the flag.
    if (resyncPending_) resync();
  });
}

void EditModel::resync() {
  resyncPending_ = false;
  beginResetModel();
  rows_ = liveRowCount();
  endResetModel();
  emit resynced();
}

int EditModel::fieldOf(int column) const {
  if (!readable() || column < 0 || column >= static_cast<int>(columns_.size())) return -1;
  return source_->dataset()->fieldIndex(columns_[static_cast<std::size_t>(column)].field);
}

int EditModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int EditModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant EditModel::data(const QModelIndex& index, int role) const {
  if ((role != Qt::DisplayRole && role != Qt::EditRole) || !index.isValid()) return {};
  const int field = fieldOf(index.column());
  if (field < 0) return {};
  const int row = index.row();
  // The dataset can shrink before the deferred reset runs.
  if (row >= liveRowCount()) return {};  // a row that is gone until the next resync
  const store::Dataset& ds = *source_->dataset();
  if (ds.editing() && row == currentRow())  // the record being edited: its pending values
    return QString::fromStdString(ds.asString(columns_[static_cast<std::size_t>(index.column())].field));
  return QString::fromStdString(ds.textAt(row, field));
}

QVariant EditModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
  if (section < 0 || section >= static_cast<int>(columns_.size())) return {};
  return columns_[static_cast<std::size_t>(section)].title;
}

Qt::ItemFlags EditModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (!index.isValid() || !readable()) return f;
  const std::string& field = columns_[static_cast<std::size_t>(index.column())].field;
  if (!readOnly_.count(field)) f |= Qt::ItemIsEditable;
  return f;
}

bool EditModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || !readable()) return false;
  const std::string field = columns_[static_cast<std::size_t>(index.column())].field;
  // Refused as well as not flagged editable, since setData can be called without the view.
  if (readOnly_.count(field)) return false;
  const int row = index.row();
  const std::string text = value.toString().toStdString();
  const bool ok = source_->guarded([&](store::Dataset& ds) {
    const bool inserting = ds.editing() && ds.recNo() == 0;
    // The extra last row exists only while inserting.
    const bool onNewRow = inserting && row == ds.recordCount();
    if (!onNewRow) {
      if (row >= ds.recordCount()) return;
      if (inserting || ds.recNo() != row + 1) ds.setRecNo(row + 1);  // saves what was pending
      // Opening and leaving a cell unchanged starts no edit.
      if (!ds.editing() && ds.asString(field) == text) return;
    }
    // Any store error here, such as a value the field cannot hold, makes guarded() report it and
    // return false.
    ds.edit();
    ds.setString(field, text);
  });
  const int r = currentRow();
  // Repaints the row now current, showing pending values or the stored ones after a refusal.
  if (r >= 0 && r < rows_) emit dataChanged(this->index(r, 0), this->index(r, columnCount() - 1));
  return ok;
}

// ---- EditGrid ----------------------------------------------------------------------------------

EditGrid::EditGrid(std::vector<GridColumn> columns, std::set<std::string> readOnlyFields,
                   QWidget* parent)
    : QTableView(parent) {
  model_ = new EditModel(std::move(columns), std::move(readOnlyFields), this);
  setModel(model_);
  // Double-click, F2 or any typed key opens an editor.
  dataui::setUpGridView(*this, model_->gridColumns(),
                        QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                            QAbstractItemView::AnyKeyPressed);

  connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current, const QModelIndex&) {
            if (syncing_ || !current.isValid()) return;
            dataui::DataSource* s = dataSource();
            if (!s || !s->dataset() || s->controlsDisabled()) return;
            const int row = current.row();
            // A move the dataset made itself needs no reply.
            if (row == model_->currentRow()) return;
            const bool moved = s->guarded([row](store::Dataset& ds) {
              if (row < ds.recordCount()) ds.setRecNo(row + 1);
            });
            // A pending record that could not be saved keeps the dataset where it was.
            if (!moved || row != model_->currentRow())
              QTimer::singleShot(0, this, &EditGrid::followDataset);
          });
  // After each reset the view lost its current index, so it is placed on the dataset's record
  // again.
  connect(model_, &EditModel::resynced, this, &EditGrid::followDataset);
}

void EditGrid::setDataSource(dataui::DataSource* source) {
  for (auto& c : links_) disconnect(c);
  if (source) {
    links_[0] = connect(source, &dataui::DataSource::moved, this, [this] { followDataset(); });
    links_[1] = connect(source, &dataui::DataSource::editStateChanged, this, [this] {
      // A row past rowCount waits for the resync, which calls followDataset itself.
      if (model_->currentRow() < model_->rowCount()) followDataset();
    });
  }
  model_->setDataSource(source);
}

void EditGrid::followDataset() {
  // Keeps the selection handler from moving the dataset back while the view is placed.
  syncing_ = true;
  const int row = model_->currentRow();
  // A row already current is left as it is (its column too).
  if (row < 0 || row >= model_->rowCount() || currentIndex().row() != row)
    dataui::showGridRow(*this, row);
  syncing_ = false;
}

}  // namespace ktv::dataedit
