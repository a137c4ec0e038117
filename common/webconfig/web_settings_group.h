// The phone request setting as a group of its own in the venue settings dialog: switched on or
// off, the port, the room PIN (with a button for a new random one) and the address phones open.
#pragma once

#include <QCheckBox>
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
  WebSettings settings() const;
  // "" when the fields hold a setting that can be saved, else the message for the operator. The
  // PIN counts only while phone requests are switched on.
  QString problem() const;

  QCheckBox* web_enabled = nullptr;
  QSpinBox* web_port = nullptr;
  QLineEdit* web_pin = nullptr;
  QPushButton* web_new_pin = nullptr;
  QLabel* web_address = nullptr;

 private:
  void showAddress();
};

}  // namespace ktv::webconfig
