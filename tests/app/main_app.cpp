// main() of the viewer's test programs: one QApplication and the format registry for every test,
// made before any test runs and gone before the program's static objects are.
#include <gtest/gtest.h>

#include <QApplication>

#include "imageio/registry.h"

// Leaks of the system's libraries: the font cache, the D-Bus buffer, and the gesture recognizer Qt
// makes for a touch-panned widget and never frees.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:QScroller::grabGesture\n";
}

int main(int argc, char** argv) {
  // Listing the tests runs this too, without a display; ctest's environment may not reach us.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ImageIOInitialize();
  int rc = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  ImageIOFinalize();
  return rc;
}
