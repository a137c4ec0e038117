// The phone request setting as a group of its own in the venue settings dialog: switched on or
// off, the port, the room PIN (with a button for a new random one) and whether it is fixed, and
// the address phones open, and what phones may do beyond requesting songs ("手机遥控": 关闭 /
// 开启 / 可管理所有歌曲). A PIN the operator types or draws here is fixed: the stage keeps it
// at every start (a venue that prints it on the table cards); unticked, the stage draws a new
// one at each start and the box shows the one it drew last.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "common/webconfig/web_settings.h"

namespace ktv::webconfig {

class WebSettingsGroup : public QGroupBox {
  Q_OBJECT
 public:
  explicit WebSettingsGroup(QWidget* parent = nullptr);

  void load(const WebSettings& s);  // an empty PIN gets a new random one
  // What the venue sets (on/off, port, PIN, fixed, remote); the stage's columns are not the
  // group's.
  WebSettings settings() const;
  // "" when the fields hold a setting that can be saved, else the message for the operator. The
  // PIN counts only while phone requests are switched on.
  QString problem() const;

  QCheckBox* web_enabled = nullptr;
  QSpinBox* web_port = nullptr;
  QLineEdit* web_pin = nullptr;
  QPushButton* web_new_pin = nullptr;
  QCheckBox* web_pin_fixed = nullptr;
  QComboBox* web_remote = nullptr;  // items' data: "off", "on", "all"
  QLabel* web_address = nullptr;

 private:
  void showAddress();
  bool loading_ = false;
};

}  // namespace ktv::webconfig
