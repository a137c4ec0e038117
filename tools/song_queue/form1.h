// The request queue viewer: the venue's request queue (song_queue in sysdata/manager.db) as an
// editable table with a record navigator along the top.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

#include "common/dataedit/edit_grid.h"
#include "common/dataui/datasource.h"
#include "common/dataui/navigator.h"
#include "common/dialogs/dialogs.h"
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
  ~TForm1() override;

  std::unique_ptr<store::Dataset> ADOTable1;
  dataui::DataSource* DataSource1 = nullptr;
  dataui::Navigator* DBNavigator1 = nullptr;
  dataedit::EditGrid* DBGrid1 = nullptr;

 private:
  void FormCreate(const std::string& startFolder);
  dialogs::Dialogs& dialogs_;
};

// The grid's column width for a width given in characters of the window's font.
int characterWidth(const QWidget& widget, int characters);

}  // namespace ktv::song_queue
