/*
 * Builds the phone request group of the settings dialog, lays out its widgets and wires them
 * together. Typing or drawing a PIN ticks "fixed", and any change to the switch, the port or the
 * PIN redraws the address label. load fills the widgets while loading_ is set, so its own PIN
 * write does not tick "fixed". settings reads the widgets back into a WebSettings, and problem
 * decides whether they can be saved and whether an address is shown.
 */
#include "common/webconfig/web_settings_group.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QRegularExpressionValidator>

#include <utility>

namespace ktv::webconfig {

WebSettingsGroup::WebSettingsGroup(QWidget* parent) : QGroupBox(QStringLiteral("手机点歌"), parent) {
  setObjectName(QStringLiteral("web_group"));
  web_enabled = new QCheckBox(QStringLiteral("允许客人用手机点歌"), this);
  web_enabled->setObjectName(QStringLiteral("web_enabled"));
  web_port = new QSpinBox(this);
  web_port->setObjectName(QStringLiteral("web_port"));
  // The range matches validPort, so the box cannot hold a port that storeWebSettings rejects.
  web_port->setRange(1, 65535);
  web_port->setValue(kDefaultPort);
  web_pin = new QLineEdit(this);
  web_pin->setObjectName(QStringLiteral("web_pin"));
  web_pin->setMaxLength(4);
  web_pin->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,4}")), web_pin));
  web_new_pin = new QPushButton(QStringLiteral("换一个"), this);
  web_new_pin->setObjectName(QStringLiteral("web_new_pin"));
  web_pin_fixed = new QCheckBox(QStringLiteral("固定密码（不勾选则每次开机自动更换）"), this);
  web_pin_fixed->setObjectName(QStringLiteral("web_pin_fixed"));
  web_remote = new QComboBox(this);
  web_remote->setObjectName(QStringLiteral("web_remote"));
  for (const auto& [mode, label] :
       {std::pair{RemoteMode::Off, QStringLiteral("关闭")},
        std::pair{RemoteMode::On, QStringLiteral("开启")},
        std::pair{RemoteMode::All, QStringLiteral("可管理所有歌曲")}})
    web_remote->addItem(label, QString::fromLatin1(remoteModeName(mode)));
  web_address = new QLabel(this);
  web_address->setObjectName(QStringLiteral("web_address"));
  web_address->setTextFormat(Qt::PlainText);
  web_address->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* pinRow = new QHBoxLayout;
  pinRow->addWidget(web_pin);
  pinRow->addWidget(web_new_pin);
  auto* form = new QFormLayout(this);
  form->addRow(web_enabled);
  form->addRow(QStringLiteral("端口："), web_port);
  form->addRow(QStringLiteral("房间密码："), pinRow);
  form->addRow(QString(), web_pin_fixed);
  form->addRow(QStringLiteral("手机遥控："), web_remote);
  form->addRow(QStringLiteral("手机访问："), web_address);

  connect(web_new_pin, &QPushButton::clicked, this,
          [this] { web_pin->setText(QString::fromStdString(randomPin())); });
  connect(web_pin, &QLineEdit::textChanged, this, [this] {
    // A PIN the operator puts in the box is the venue's own: it stays until changed.
    if (!loading_) web_pin_fixed->setChecked(true);
    showAddress();
  });
  connect(web_port, &QSpinBox::valueChanged, this, [this] { showAddress(); });
  connect(web_enabled, &QCheckBox::toggled, this, [this] { showAddress(); });
  // The group starts from the defaults: switched off, port 8080, and a fresh random PIN that is
  // not fixed.
  load(WebSettings{});
}

void WebSettingsGroup::load(const WebSettings& s) {
  loading_ = true;
  web_enabled->setChecked(s.enabled);
  web_port->setValue(validPort(s.port) ? s.port : kDefaultPort);
  // An empty or invalid stored PIN is replaced by a random one, and the line below leaves that one
  // unfixed.
  web_pin->setText(QString::fromStdString(validPin(s.pin) ? s.pin : randomPin()));
  web_pin_fixed->setChecked(s.pin_fixed && validPin(s.pin));
  // Every mode has an item, so findData always finds an index.
  web_remote->setCurrentIndex(web_remote->findData(QString::fromLatin1(remoteModeName(s.remote))));
  loading_ = false;
  showAddress();
}

WebSettings WebSettingsGroup::settings() const {
  WebSettings s;
  s.enabled = web_enabled->isChecked();
  s.port = web_port->value();
  s.pin = web_pin->text().toStdString();
  s.pin_fixed = web_pin_fixed->isChecked();
  // value_or covers an empty selection, whose data parses to nothing.
  s.remote = parseRemoteMode(web_remote->currentData().toString().toStdString()).value_or(RemoteMode::On);
  // A PIN left to the stage need not be four digits here: the stage draws its own.
  if (!s.pin_fixed && !validPin(s.pin)) s.pin = randomPin();
  return s;
}

QString WebSettingsGroup::problem() const {
  // An unfixed PIN is not checked, because settings replaces an invalid one with a random PIN.
  if (web_enabled->isChecked() && web_pin_fixed->isChecked() &&
      !validPin(web_pin->text().toStdString()))
    return QStringLiteral("房间密码必须是4位数字");
  return {};
}

void WebSettingsGroup::showAddress() {
  // While the setting cannot be saved, no address is shown for it.
  if (!web_enabled->isChecked() || !problem().isEmpty()) {
    web_address->setText(QStringLiteral("（未开启）"));
    return;
  }
  // The room key is the stage's and changes at each start: the address here carries no secret.
  web_address->setText(siteAddress(lanAddress(), web_port->value()));
}

}  // namespace ktv::webconfig
