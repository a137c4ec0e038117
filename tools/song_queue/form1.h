// The request queue viewer: the venue's request queue (song_queue in sysdata/manager.db) as an
// editable table with a record navigator along the top. On a venue on a server it is the front
// desk's: a room picker above the navigator chooses whose queue is shown and edited. "换客" gives
// the room it shows to a new party: a new room key (and PIN, unless the venue fixed it) on the
// room's screen, every phone of the room logged out, and the queue emptied.
#pragma once

#include <QComboBox>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "common/dataedit/edit_grid.h"
#include "common/dataui/datasource.h"
#include "common/dataui/navigator.h"
#include "common/dialogs/dialogs.h"
#include "common/store/rooms.h"
#include "common/store/store.h"

namespace ktv::song_queue {

inline constexpr const char* kTitle = "点歌记录操作";
inline constexpr int kClientWidth = 688;
inline constexpr int kClientHeight = 446;

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // FormCreate: opens ADOTable1 on song_queue of sysdata/manager.db below the start folder.
  // Throws store::Error (naming the file or the table) when it cannot be opened; no window is
  // made then.
  TForm1(const std::string& startFolder, dialogs::Dialogs& dialogs, QWidget* parent = nullptr);
  // On a venue on a server: room `room`'s queue (0: the folder's own room), the caption naming
  // it. store::NoSuchRoom when the server lists no such room, or for any room but 0 on a venue of
  // files.
  TForm1(const std::string& startFolder, int room, dialogs::Dialogs& dialogs,
         QWidget* parent = nullptr);
  ~TForm1() override;

  // The room whose queue is shown (0 on a venue of files).
  int room() const { return room_; }
  // Shows room `room`'s queue instead, as choosing it in the picker does: a pending edit is
  // saved first. False (the error shown, the room as it was) when the edit cannot be saved or
  // the room cannot be opened.
  bool chooseRoom(int room);
  // "换客", after the question: the room's secrets renewed as `venue web DIR rotate` renews them
  // (the running stage takes them on within a second and logs every phone out), then its queue
  // emptied. False (the error shown) when it could not be done; nothing is emptied then.
  bool new_guestsClick();

  std::unique_ptr<store::Dataset> ADOTable1;
  dataui::DataSource* DataSource1 = nullptr;
  dataui::Navigator* DBNavigator1 = nullptr;
  dataedit::EditGrid* DBGrid1 = nullptr;
  // The rooms by number and name, the room's number as each item's data; only on a server.
  QComboBox* room_picker = nullptr;
  QPushButton* new_guests = nullptr;  // "换客"

 private:
  void FormCreate(const std::string& startFolder, int room);
  void showRoomInCaption();
  void pickerFollowsRoom();
  // Saves a row being written (an untouched new row is dropped); false when it cannot be.
  bool savePending();
  dialogs::Dialogs& dialogs_;
  std::string startFolder_;
  int room_ = 0;
  std::vector<store::Room> rooms_;
};

// The grid's column width for a width given in characters of the window's font.
int characterWidth(const QWidget& widget, int characters);

}  // namespace ktv::song_queue
