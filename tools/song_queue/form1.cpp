/*
 * Shows one room's request queue in an editable grid with a navigator, both bound through one
 * DataSource to ADOTable1. FormCreate chooses the connection. Without a server configuration it
 * uses the local manager; otherwise it uses the folder's room or another room on the server, and
 * builds the sorted room list behind a picker that exists only on a server venue. chooseRoom saves
 * or drops any pending edit, opens the new room's queue, and only then swaps the dataset, so a
 * failure keeps the old room. new_guestsClick asks, requests a rotation for the phones, empties
 * the queue in one transaction and reloads the grid.
 */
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
#include "common/webconfig/web_settings.h"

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
  // Column width in pixels: that many average characters plus 4 of padding; at an average of 7 px,
  // 13 characters give 95.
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

  // FormCreate must run before the data source is made, because the source is created on
  // ADOTable1; its exceptions leave the constructor.
  FormCreate(startFolder, room);

  DataSource1 = new dataui::DataSource(ADOTable1.get(), this);
  DataSource1->setObjectName(QStringLiteral("DataSource1"));

  DBNavigator1 = new Navigator(navigatorButtons(), this);
  DBNavigator1->setObjectName(QStringLiteral("DBNavigator1"));
  // Deleting a row through the navigator asks first; answering no keeps the row.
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
  auto* row = new QHBoxLayout;
  row->setContentsMargins(4, 2, 4, 2);
  new_guests = new QPushButton(QStringLiteral("换客"), this);
  new_guests->setObjectName(QStringLiteral("new_guests"));
  new_guests->setToolTip(QStringLiteral("新客人进房：换房间二维码和密码，手机全部退出，清空待播放列表"));
  connect(new_guests, &QPushButton::clicked, this, [this] { new_guestsClick(); });
  // A local file venue leaves room_ at 0 and gets no picker; chooseRoom relies on room_picker
  // being null in that case.
  if (room_ > 0) {
    // The front desk: every room the server lists.
    auto* label = new QLabel(QStringLiteral("包房:"), this);
    room_picker = new QComboBox(this);
    room_picker->setObjectName(QStringLiteral("room_picker"));
    for (const store::Room& r : rooms_)
      room_picker->addItem(QString::fromStdString(store::roomLabel(r)), r.number);
    label->setBuddy(room_picker);
    row->addWidget(label);
    row->addWidget(room_picker, 1);
    // The initial selection is set with the picker's signals blocked.
    pickerFollowsRoom();
    // activated fires only on a user's choice; the room number comes from the item's data, not its
    // index.
    connect(room_picker, &QComboBox::activated, this, [this](int index) {
      chooseRoom(room_picker->itemData(index).toInt());
    });
    showRoomInCaption();
  } else {
    row->addStretch(1);
  }
  row->addWidget(new_guests);
  layout->addLayout(row);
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
  // Without a server configuration only the local file exists, so asking for a particular room
  // throws NoSuchRoom.
  if (!conf) {
    if (room != 0)
      throw store::NoSuchRoom("这个场所的数据在本机文件里，不在服务器上：没有 " +
                              std::to_string(room) + " 号包房可选");
    connection = store::openManager(startFolder);
  } else {
    // An explicit room wins; 0 falls back to the room the configuration names.
    room_ = room == 0 ? conf->room : room;
    if (room_ == 0) {
      // The front desk's folder is no room: it starts on the first room the server lists.
      const std::vector<store::Room> listed = store::listRooms(*store::openManager(startFolder));
      if (listed.empty())
        throw store::NoSuchRoom("服务器上还没有包房（请先用 venue join 加入）");
      room_ = listed.front().number;
    }
    // The folder's own room uses its normal manager connection; any other room gets a
    // room-specific one.
    connection = room_ == conf->room ? store::openManager(startFolder)
                                     : store::openRoomManager(startFolder, room_);
    rooms_ = store::listRooms(*connection);
    // The folder's own room is offered even before the server lists it.
    const auto listed = [this](const store::Room& r) { return r.number == room_; };
    // A current room missing from the list is added and the list re-sorted by number; for example,
    // listed rooms 1 and 3 plus current room 2 become 1, 2, 3.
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
  // Choosing the room already shown does nothing and counts as success.
  if (room == room_) return true;
  if (!room_picker) {
    dialogs_.showError(this, windowTitle(),
                       QStringLiteral("这个场所的数据在本机文件里，不在服务器上：没有别的包房可选"));
    return false;
  }
  // If the pending edit fails to save, the switch is cancelled and the picker goes back to the
  // current room.
  if (!savePending()) {
    pickerFollowsRoom();
    return false;
  }
  std::unique_ptr<store::Dataset> next;
  try {
    // The new room's queue opens into a separate dataset; on a store::Error the old dataset stays
    // bound and the picker reverts.
    next = std::make_unique<store::Dataset>(store::openRoomManager(startFolder_, room));
    next->setQuery(store::queries::requestQueue());
    next->open();
  } catch (const store::Error& e) {
    dialogs_.showError(this, windowTitle(), QString::fromUtf8(e.what()));
    pickerFollowsRoom();
    return false;
  }
  // The data source moves to the new dataset before the assignment below destroys the old one.
  DataSource1->setDataset(next.get());
  ADOTable1 = std::move(next);  // the other room's dataset and connection go
  room_ = room;
  showRoomInCaption();
  pickerFollowsRoom();
  return true;
}

bool TForm1::savePending() {
  // A row being written is saved first, as moving to another row saves it; an untouched new
  // row is dropped.
  if (!ADOTable1->editing()) return true;
  // guarded runs the step through the data source, and its boolean result decides whether the
  // caller goes on.
  return DataSource1->guarded([](store::Dataset& d) {
    // A new row with no edits is cancelled rather than posted, so an empty insert never becomes a
    // record.
    if (d.inserting() && !d.hasPendingEdits())
      d.cancel();
    else
      d.post();
  });
}

bool TForm1::new_guestsClick() {
  // Every write below goes through the connection of the room currently shown.
  const std::shared_ptr<store::Connection> connection = ADOTable1->connection();
  QString room = QStringLiteral("本房间");
  if (room_ > 0) {
    const auto it = std::find_if(rooms_.begin(), rooms_.end(),
                                 [this](const store::Room& r) { return r.number == room_; });
    // A room missing from rooms_ is labelled from its number with an empty name.
    room = QString::fromStdString(it != rooms_.end() ? store::roomLabel(*it)
                                                     : store::roomLabel({room_, {}}));
  }
  std::optional<bool> fixed;
  try {
    // pinFixedForDesk answers true, false or nothing; a store error stops here, before anything is
    // asked or changed.
    fixed = webconfig::pinFixedForDesk(*connection);
  } catch (const store::Error& e) {
    dialogs_.showError(this, windowTitle(), QString::fromUtf8(e.what()));
    return false;
  }
  QString question = QStringLiteral("换客：%1 换新的二维码和房间密码，所有手机退出，待播放列表清空。").arg(room);
  // The wording follows that answer: true says the PIN stays, no answer adds a warning that it
  // might, and false keeps the plain text.
  if (fixed == true)
    question = QStringLiteral("换客：%1 换新的二维码，所有手机退出，待播放列表清空。\n"
                              "注意：房间密码是固定的，不会更换，上一批客人仍可用它登录。")
                   .arg(room);
  else if (!fixed)
    question += QStringLiteral("\n若房间密码是固定的，则不会更换，上一批客人仍可用它登录。");
  question += QStringLiteral("\n确定吗？");
  if (!dialogs_.askYesNo(this, QStringLiteral("确认"), question)) return false;
  // A pending edit is settled after the answer and before the queue is emptied, so the shown
  // dataset is not mid-edit when it is reloaded.
  if (!savePending()) return false;
  try {
    // The phones first, so the last party cannot add a song to the emptied queue.
    webconfig::requestRotation(*connection);
    // The queue rows are removed through a second dataset on the same connection, inside one
    // transaction.
    store::Transaction tx(*connection);
    store::Dataset all(connection);
    all.setQuery(store::queries::requestQueue());
    all.open();
    all.removeAll();
    tx.commit();
  } catch (const store::Error& e) {
    dialogs_.showError(this, windowTitle(), QString::fromUtf8(e.what()));
    return false;
  }
  // The grid's dataset is closed and reopened so that it shows the emptied queue.
  DataSource1->guarded([](store::Dataset& d) {
    d.close();
    d.open();
  });
  return true;
}

void TForm1::showRoomInCaption() {
  const auto it = std::find_if(rooms_.begin(), rooms_.end(),
                               [this](const store::Room& r) { return r.number == room_; });
  // A room missing from rooms_ is shown by its bare number; room 7, for example, gives the caption
  // "<title> - 7".
  const std::string label = it != rooms_.end() ? store::roomLabel(*it) : std::to_string(room_);
  setWindowTitle(QString::fromUtf8(kTitle) + QStringLiteral(" - ") +
                 QString::fromStdString(label));
}

void TForm1::pickerFollowsRoom() {
  // Without a picker (a local file venue) there is nothing to update.
  if (!room_picker) return;
  const QSignalBlocker quiet(room_picker);
  // findData gives -1 for a room not in the list, and an index of -1 clears the selection.
  room_picker->setCurrentIndex(room_picker->findData(room_));
}

}  // namespace ktv::song_queue
