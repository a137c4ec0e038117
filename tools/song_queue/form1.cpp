#include "tools/song_queue/form1.h"

#include <QVBoxLayout>

#include "common/dataedit/navigator_hints.h"
#include "common/store/venue_store.h"

namespace ktv::song_queue {

namespace {

using dataui::Navigator;

std::vector<Navigator::ButtonSpec> navigatorButtons() {
  using B = Navigator::Button;
  return dataedit::hintedButtons(
      {B::First, B::Prior, B::Next, B::Last, B::Insert, B::Delete, B::Edit, B::Post,
       B::Cancel, B::Refresh});
}

}  // namespace

int characterWidth(const QWidget& widget, int characters) {
  return characters * widget.fontMetrics().averageCharWidth() + 4;
}

TForm1::TForm1(const std::string& startFolder, dialogs::Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), dialogs_(dialogs) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromUtf8(kTitle));
  // A fixed dialog-like frame around a client area of 688 x 446.
  setFixedSize(kClientWidth, kClientHeight);

  FormCreate(startFolder);

  DataSource1 = new dataui::DataSource(ADOTable1.get(), this);
  DataSource1->setObjectName(QStringLiteral("DataSource1"));

  DBNavigator1 = new Navigator(navigatorButtons(), this);
  DBNavigator1->setObjectName(QStringLiteral("DBNavigator1"));
  DBNavigator1->confirmDelete = [this] {
    return dialogs_.askYesNo(this, QStringLiteral("确认"), QStringLiteral("删除该记录吗?"));
  };

  DBGrid1 = new dataedit::EditGrid(
      {
          {"ID", QStringLiteral("ID"), characterWidth(*this, 13)},
          {"number", QStringLiteral("歌曲代号"), characterWidth(*this, 20)},
          {"song_name", QStringLiteral("歌曲名称"), characterWidth(*this, 36)},
          {"song_path", QStringLiteral("歌曲存盘位置"), characterWidth(*this, 60)},
      },
      {"ID"}, this);
  DBGrid1->setObjectName(QStringLiteral("DBGrid1"));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(DBNavigator1);
  layout->addWidget(DBGrid1, 1);

  DBNavigator1->setDataSource(DataSource1);
  DBGrid1->setDataSource(DataSource1);
  // A write the file refuses (a row the stage removed meanwhile, a locked file) is shown and the
  // grid stays open.
  connect(DataSource1, &dataui::DataSource::errorOccurred, this,
          [this](const QString& message) { dialogs_.showError(this, windowTitle(), message); });
}

TForm1::~TForm1() {
  // The widgets let go of the dataset before it goes.
  if (DBGrid1) DBGrid1->setDataSource(nullptr);
  if (DBNavigator1) DBNavigator1->setDataSource(nullptr);
  if (DataSource1) DataSource1->setDataset(nullptr);
}

void TForm1::FormCreate(const std::string& startFolder) {
  ADOTable1 = std::make_unique<store::Dataset>(
      store::openManager(startFolder));
  ADOTable1->setQuery(store::queries::requestQueue());
  ADOTable1->open();
}

}  // namespace ktv::song_queue
