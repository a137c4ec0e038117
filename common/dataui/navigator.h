// A record navigator: a row of buttons that move through a data source and edit its records.
//
// The caller chooses which buttons it shows, in which order, with which hints (and captions);
// the buttons enable themselves from the dataset's state. After a button has done its own action
// the navigator emits clicked(button); a store error stops the action and is reported through
// the data source's errorOccurred (or the navigator's own when unbound).
//
// An unbound navigator (no data source) does nothing of its own: its buttons are enabled by the
// caller (setButtonEnabled) and only report clicks.
#pragma once

#include <QString>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <map>
#include <vector>

#include "common/dataui/datasource.h"

namespace ktv::dataui {

class Navigator : public QWidget {
  Q_OBJECT
 public:
  enum class Button { First, Prior, Next, Last, Insert, Delete, Edit, Post, Cancel, Refresh };
  struct ButtonSpec {
    Button button;
    QString hint;
    QString caption = {};  // "" gives the button's usual symbol
  };

  explicit Navigator(std::vector<ButtonSpec> buttons, QWidget* parent = nullptr);

  void setDataSource(DataSource* source);  // nullptr detaches
  DataSource* dataSource() const { return source_; }

  // Asked before Delete; false keeps the row. Without one, Delete deletes at once.
  std::function<bool()> confirmDelete;

  QToolButton* button(Button b) const;  // nullptr when not shown
  void setButtonEnabled(Button b, bool enabled);  // unbound navigators only
  void press(Button b);  // as a click on b (when shown and enabled)

  // Follows the data source; called by it, never needed by hand.
  void updateButtons();

 signals:
  void clicked(ktv::dataui::Navigator::Button button);
  void errorOccurred(const QString& message);  // unbound navigators only

 private:
  void act(Button b);
  std::vector<ButtonSpec> specs_;
  std::map<Button, QToolButton*> buttons_;
  DataSource* source_ = nullptr;
  QMetaObject::Connection links_[6];
};

}  // namespace ktv::dataui
