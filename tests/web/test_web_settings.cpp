// The phone request setting: its table in manager.db and its group in the settings dialog.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <sqlite3.h>

#include <stdexcept>

#include "common/webconfig/web_settings.h"
#include "common/webconfig/web_settings_group.h"
#include "tests/support/temp_dir.h"
#include "tests/support/venue_builder.h"

namespace ktv::webtest {
namespace {

TEST(WebSettings, ReadWriteAndRefuseWhatCannotBeServed) {
  test::TempDir tmp;
  test::VenueBuilder venue(tmp.path());
  auto manager = store::Connection::open(venue.managerPath());
  webconfig::WebSettings s = webconfig::readWebSettings(*manager);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.port, 8080);
  webconfig::writeWebSettings(*manager, {true, 9000, "0007"});
  webconfig::writeWebSettings(*manager, {true, 9001, "0008"});  // one row, replaced
  s = webconfig::readWebSettings(*manager);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.port, 9001);
  EXPECT_EQ(s.pin, "0008");
  EXPECT_THROW(webconfig::writeWebSettings(*manager, {true, 0, "1234"}), std::invalid_argument);
  EXPECT_THROW(webconfig::writeWebSettings(*manager, {true, 80, "12345"}), std::invalid_argument);
  EXPECT_THROW(webconfig::writeWebSettings(*manager, {true, 80, "12'4"}), std::invalid_argument);
  EXPECT_EQ(webconfig::readWebSettings(*manager).pin, "0008");  // nothing half-written
  // A row another program spoiled is read as off rather than served without a PIN.
  sqlite3_exec(manager->handle(), "UPDATE web_requests SET pin = ''", nullptr, nullptr, nullptr);
  EXPECT_FALSE(webconfig::readWebSettings(*manager).enabled);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(webconfig::validPin(webconfig::randomPin()));
  EXPECT_EQ(webconfig::pageAddress("10.0.0.5", 8080, "0042"), "http://10.0.0.5:8080/?pin=0042");
}

TEST(WebSettings, TheSettingsGroupEditsTheSetting) {
  webconfig::WebSettingsGroup group;
  EXPECT_EQ(group.title(), QStringLiteral("手机点歌"));
  group.load({true, 8088, "1357"});
  EXPECT_TRUE(group.web_enabled->isChecked());
  EXPECT_EQ(group.web_port->value(), 8088);
  EXPECT_EQ(group.web_pin->text(), "1357");
  EXPECT_TRUE(group.web_address->text().endsWith(":8088/?pin=1357"));
  group.web_pin->setText("12");
  EXPECT_FALSE(group.problem().isEmpty());
  group.web_new_pin->click();
  EXPECT_TRUE(group.problem().isEmpty());
  EXPECT_TRUE(webconfig::validPin(group.settings().pin));
  group.web_enabled->setChecked(false);
  EXPECT_FALSE(group.settings().enabled);
  EXPECT_EQ(group.settings().port, 8088);
  // A venue without a PIN gets a new one to show.
  group.load({});
  EXPECT_TRUE(webconfig::validPin(group.web_pin->text().toStdString()));
}

}  // namespace
}  // namespace ktv::webtest
