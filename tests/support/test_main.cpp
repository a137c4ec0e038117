// The main() of every test program: a QApplication on the offscreen platform with silent media
// sinks, then the tests.
#include <QApplication>

#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("KTV_SILENT_SINKS", "1", 0);
  ::setenv("KTV_POWER_OFF", "refuse", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
