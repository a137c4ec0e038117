#include "tools/song_queue/form1.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

#include "common/dataedit/navigator_hints.h"
#include "common/store/rooms.h"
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
    : TForm1(startFolder, 0, dialogs, parent) {}

TForm1::TForm1(const std::string& startFolder, int room, dialogs::Dialogs& dialogs,
               QWidget* parent)
    : QWidget(parent), dialogs_(dialogs), startFolder_(startFolder) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromUtf8(kTitle));
  // A fixed dialog-like frame around a client area of 688 x 446.
  setFixedSize(kClientWidth, kClientHeight);

  FormCreate(startFolder, room);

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
  if (room_ > 0) {
    // The front desk: every room the server lists.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(4, 2, 4, 2);
    auto* label = new QLabel(QStringLiteral("包房:"), this);
    room_picker = new QComboBox(this);
    room_picker->setObjectName(QStringLiteral("room_picker"));
    for (const store::Room& r : rooms_)
      room_picker->addItem(QString::fromStdString(store::roomLabel(r)), r.number);
    label->setBuddy(room_picker);
    row->addWidget(label);
    row->addWidget(room_picker, 1);
    layout->addLayout(row);
    pickerFollowsRoom();
    connect(room_picker, &QComboBox::activated, this, [this](int index) {
      chooseRoom(room_picker->itemData(index).toInt());
    });
    showRoomInCaption();
  }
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

void TForm1::FormCreate(const std::string& startFolder, int room) {
  const std::optional<store::VenueServer> conf = store::readServerConf(startFolder);
  std::shared_ptr<store::Connection> connection;
  if (!conf) {
    if (room != 0)
      throw store::NoSuchRoom("这个场所的数据在本机文件里，不在服务器上：没有 " +
                              std::to_string(room) + " 号包房可选");
    connection = store::openManager(startFolder);
  } else {
    room_ = room == 0 ? conf->room : room;
    if (room_ == 0) {
      // The front desk's folder is no room: it starts on the first room the server lists.
      const std::vector<store::Room> listed = store::listRooms(*store::openManager(startFolder));
      if (listed.empty())
        throw store::NoSuchRoom("服务器上还没有包房（请先用 venue join 加入）");
      room_ = listed.front().number;
    }
    connection = room_ == conf->room ? store::openManager(startFolder)
                                     : store::openRoomManager(startFolder, room_);
    rooms_ = store::listRooms(*connection);
    // The folder's own room is offered even before the server lists it.
    const auto listed = [this](const store::Room& r) { return r.number == room_; };
    if (std::none_of(rooms_.begin(), rooms_.end(), listed)) {
      rooms_.push_back({room_, conf->roomName});
      std::sort(rooms_.begin(), rooms_.end(),
                [](const store::Room& a, const store::Room& b) { return a.number < b.number; });
    }
  }
  ADOTable1 = std::make_unique<store::Dataset>(std::move(connection));
  ADOTable1->setQuery(store::queries::requestQueue());
  ADOTable1->open();
}

bool TForm1::chooseRoom(int room) {
  if (room == room_) return true;
  if (!room_picker) {
    dialogs_.showError(this, windowTitle(),
                       QStringLiteral("这个场所的数据在本机文件里，不在服务器上：没有别的包房可选"));
    return false;
  }
  // A row being written is saved first, as moving to another row saves it; an untouched new
  // row is dropped.
  if (ADOTable1->editing()) {
    const bool saved = DataSource1->guarded([](store::Dataset& d) {
      if (d.inserting() && !d.hasPendingEdits())
        d.cancel();
      else
        d.post();
    });
    if (!saved) {
      pickerFollowsRoom();
      return false;
    }
  }
  std::unique_ptr<store::Dataset> next;
  try {
    next = std::make_unique<store::Dataset>(store::openRoomManager(startFolder_, room));
    next->setQuery(store::queries::requestQueue());
    next->open();
  } catch (const store::Error& e) {
    dialogs_.showError(this, windowTitle(), QString::fromUtf8(e.what()));
    pickerFollowsRoom();
    return false;
  }
  DataSource1->setDataset(next.get());
  ADOTable1 = std::move(next);  // the other room's dataset and connection go
  room_ = room;
  showRoomInCaption();
  pickerFollowsRoom();
  return true;
}

void TForm1::showRoomInCaption() {
  const auto it = std::find_if(rooms_.begin(), rooms_.end(),
                               [this](const store::Room& r) { return r.number == room_; });
  const std::string label = it != rooms_.end() ? store::roomLabel(*it) : std::to_string(room_);
  setWindowTitle(QString::fromUtf8(kTitle) + QStringLiteral(" - ") +
                 QString::fromStdString(label));
}

void TForm1::pickerFollowsRoom() {
  if (!room_picker) return;
  const QSignalBlocker quiet(room_picker);
  room_picker->setCurrentIndex(room_picker->findData(room_));
}

}  // namespace ktv::song_queue
