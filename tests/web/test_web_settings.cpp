// The phone request setting: its table in manager.db and its group in the settings dialog.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <sqlite3.h>

#include <set>
#include <stdexcept>

#include "common/webconfig/web_settings.h"
#include "common/webconfig/web_settings_group.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace ktv::webtest {
namespace {

webconfig::WebSettings setting(bool enabled, int port, std::string pin, bool fixed = false) {
  webconfig::WebSettings s;
  s.enabled = enabled;
  s.port = port;
  s.pin = std::move(pin);
  s.pin_fixed = fixed;
  return s;
}

TEST(WebSettings, ReadWriteAndRefuseWhatCannotBeServed) {
  test::TempDir tmp;
  test::VenueBuilder venue(tmp.path());
  auto manager = store::Connection::open(venue.managerPath());
  webconfig::WebSettings s = webconfig::readWebSettings(*manager);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.port, 8080);
  webconfig::writeWebSettings(*manager, setting(true, 9000, "0007"));
  webconfig::writeWebSettings(*manager, setting(true, 9001, "0008"));  // one row, replaced
  s = webconfig::readWebSettings(*manager);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.port, 9001);
  EXPECT_EQ(s.pin, "0008");
  EXPECT_THROW(webconfig::writeWebSettings(*manager, setting(true, 0, "1234")), std::invalid_argument);
  EXPECT_THROW(webconfig::writeWebSettings(*manager, setting(true, 80, "12345")), std::invalid_argument);
  EXPECT_THROW(webconfig::writeWebSettings(*manager, setting(true, 80, "12'4")), std::invalid_argument);
  EXPECT_EQ(webconfig::readWebSettings(*manager).pin, "0008");  // nothing half-written
  // A row another program spoiled is read as off rather than served without a PIN.
  sqlite3_exec(manager->handle(), "UPDATE web_requests SET pin = ''", nullptr, nullptr, nullptr);
  EXPECT_FALSE(webconfig::readWebSettings(*manager).enabled);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(webconfig::validPin(webconfig::randomPin()));
  EXPECT_EQ(webconfig::pageAddress("10.0.0.5", 8080, "k-y_0"), "http://10.0.0.5:8080/?key=k-y_0");
  EXPECT_EQ(webconfig::siteAddress("10.0.0.5", 8080), "http://10.0.0.5:8080/");
}

TEST(WebSettings, TheRoomsSecretsAreRecordedAndRotatedWithoutTheKeyInClear) {
  test::TempDir tmp;
  test::VenueBuilder venue(tmp.path());
  auto manager = store::Connection::open(venue.managerPath());
  // Nothing to record or rotate in a venue without the setting; nothing is created either.
  EXPECT_FALSE(webconfig::requestRotation(*manager));
  EXPECT_EQ(webconfig::recordRoomSecrets(*manager, "1111", "key"), "1111");
  EXPECT_FALSE(webconfig::readWebSettings(*manager).enabled);

  // A table of the first version (four columns) is read and then given the new columns.
  sqlite3_exec(manager->handle(),
               "CREATE TABLE web_requests (ID INTEGER PRIMARY KEY AUTOINCREMENT, enabled BOOLEAN, "
               "port INTEGER, pin VARCHAR(4)); INSERT INTO web_requests (enabled, port, pin) "
               "VALUES (1, 8081, '4321')",
               nullptr, nullptr, nullptr);
  webconfig::WebSettings s = webconfig::readWebSettings(*manager);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.pin, "4321");
  EXPECT_FALSE(s.pin_fixed);
  EXPECT_EQ(s.rotation, 0);
  EXPECT_EQ(s.remote, webconfig::RemoteMode::On);  // a table older than the remote: on

  // Not fixed: the stage's new PIN is served and recorded, and of the key only its hash.
  const std::string key = webconfig::newRoomKey();
  EXPECT_EQ(webconfig::recordRoomSecrets(*manager, "5678", key), "5678");
  s = webconfig::readWebSettings(*manager);
  EXPECT_EQ(s.pin, "5678");
  EXPECT_EQ(s.room_key_hash, webconfig::roomKeyHash(key));
  EXPECT_EQ(s.room_key_hash.size(), 64u);
  EXPECT_EQ(s.room_key_hash.find(key), std::string::npos);
  EXPECT_EQ(s.port, 8081);

  // Fixed: the venue's PIN stays whatever the stage drew; the operator's write keeps the stage's
  // columns.
  webconfig::writeWebSettings(*manager, setting(true, 8081, "0042", true));
  EXPECT_EQ(webconfig::recordRoomSecrets(*manager, "9999", key), "0042");
  EXPECT_TRUE(webconfig::requestRotation(*manager));
  EXPECT_TRUE(webconfig::requestRotation(*manager));
  s = webconfig::readWebSettings(*manager);
  EXPECT_EQ(s.pin, "0042");
  EXPECT_TRUE(s.pin_fixed);
  EXPECT_EQ(s.rotation, 2);
  EXPECT_EQ(s.room_key_hash, webconfig::roomKeyHash(key));

  // Keys: 128 random bits in 22 URL-safe letters, never the same twice.
  std::set<std::string> keys;
  for (int i = 0; i < 200; ++i) {
    const std::string k = webconfig::newRoomKey();
    EXPECT_EQ(k.size(), 22u);
    EXPECT_EQ(k.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos) << k;
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 200u);
}

TEST(WebSettings, TheRemoteModeIsOnUnlessTheVenueChoosesAndAWriteKeepsIt) {
  test::TempDir tmp;
  test::VenueBuilder venue(tmp.path());
  auto manager = store::Connection::open(venue.managerPath());
  EXPECT_EQ(webconfig::readWebSettings(*manager).remote, webconfig::RemoteMode::On);
  for (const char* word : {"off", "all", "on"}) {
    webconfig::WebSettings s = setting(true, 8080, "1234");
    s.remote = *webconfig::parseRemoteMode(word);
    webconfig::writeWebSettings(*manager, s);
    EXPECT_EQ(webconfig::remoteModeName(webconfig::readWebSettings(*manager).remote), std::string(word));
  }
  EXPECT_FALSE(webconfig::parseRemoteMode("ON").has_value());
  EXPECT_FALSE(webconfig::parseRemoteMode("").has_value());
  // A word another program wrote that is none of the three reads as the default.
  sqlite3_exec(manager->handle(), "UPDATE web_requests SET remote = 'maybe'", nullptr, nullptr, nullptr);
  EXPECT_EQ(webconfig::readWebSettings(*manager).remote, webconfig::RemoteMode::On);
  // The desk's "换客" knows whether the PIN stays.
  EXPECT_EQ(webconfig::pinFixedForDesk(*manager), false);
  webconfig::writeWebSettings(*manager, setting(true, 8080, "1234", true));
  EXPECT_EQ(webconfig::pinFixedForDesk(*manager), true);
}

TEST(WebSettings, TheSettingsGroupEditsTheSetting) {
  webconfig::WebSettingsGroup group;
  EXPECT_EQ(group.title(), QStringLiteral("手机点歌"));
  group.load(setting(true, 8088, "1357"));
  EXPECT_TRUE(group.web_enabled->isChecked());
  EXPECT_EQ(group.web_port->value(), 8088);
  EXPECT_EQ(group.web_pin->text(), "1357");  // the one the stage drew last
  EXPECT_FALSE(group.web_pin_fixed->isChecked());
  // The address shown holds no secret: the key is the stage's and changes at each start.
  EXPECT_TRUE(group.web_address->text().endsWith(":8088/")) << group.web_address->text().toStdString();
  // A PIN put in the box is fixed; it must then be four digits.
  group.web_pin->setText("12");
  EXPECT_TRUE(group.web_pin_fixed->isChecked());
  EXPECT_FALSE(group.problem().isEmpty());
  group.web_new_pin->click();
  EXPECT_TRUE(group.problem().isEmpty());
  EXPECT_TRUE(webconfig::validPin(group.settings().pin));
  EXPECT_TRUE(group.settings().pin_fixed);
  group.web_enabled->setChecked(false);
  EXPECT_FALSE(group.settings().enabled);
  EXPECT_EQ(group.settings().port, 8088);
  // Left to the stage again, a half-typed PIN is no problem: a drawn one is stored.
  group.web_pin->setText("12");
  group.web_pin_fixed->setChecked(false);
  EXPECT_TRUE(group.problem().isEmpty());
  EXPECT_FALSE(group.settings().pin_fixed);
  EXPECT_TRUE(webconfig::validPin(group.settings().pin));
  // A fixed PIN loads as fixed.
  group.load(setting(true, 8088, "2468", true));
  EXPECT_TRUE(group.web_pin_fixed->isChecked());
  EXPECT_EQ(group.settings().pin, "2468");
  // A venue without a PIN gets a new one to show.
  group.load({});
  EXPECT_TRUE(webconfig::validPin(group.web_pin->text().toStdString()));
  EXPECT_FALSE(group.web_pin_fixed->isChecked());
  // "手机遥控": 关闭 / 开启 / 可管理所有歌曲, on by default.
  QStringList items;
  for (int i = 0; i < group.web_remote->count(); ++i) items << group.web_remote->itemText(i);
  EXPECT_EQ(items, (QStringList{"关闭", "开启", "可管理所有歌曲"}));
  EXPECT_EQ(group.web_remote->currentText(), QStringLiteral("开启"));
  EXPECT_EQ(group.settings().remote, webconfig::RemoteMode::On);
  webconfig::WebSettings all = setting(true, 8088, "2468", true);
  all.remote = webconfig::RemoteMode::All;
  group.load(all);
  EXPECT_EQ(group.web_remote->currentText(), QStringLiteral("可管理所有歌曲"));
  group.web_remote->setCurrentIndex(0);
  EXPECT_EQ(group.settings().remote, webconfig::RemoteMode::Off);
}

}  // namespace
}  // namespace ktv::webtest
