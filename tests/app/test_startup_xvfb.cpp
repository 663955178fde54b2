// The viewer's first start on a real X server (Xvfb): the drop window at half the screen, its
// panel and level icon drawn, and a screenshot kept in the build folder for people to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QScreen>
#include <csignal>
#include <dlfcn.h>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "app/mainwindow.h"
#include "app/platform/hotkeys.h"
#include "app/startup.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The Xvfb this program started (its process id), or 0.
pid_t gXvfb = 0;

// Starts Xvfb on a display it picks itself; returns the display name or empty.
std::string StartXvfb() {
  if (!testsupport::HaveTool("Xvfb")) return {};
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);  // first: the read end may be descriptor 3 itself
    if (fds[1] != 3) {
      dup2(fds[1], 3);
      close(fds[1]);
    }
    // Not the test's own output: a server outliving a crashed test would keep ctest waiting.
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return {};
  }
  gXvfb = pid;
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

void StopXvfb() {
  if (gXvfb > 0) {
    kill(gXvfb, SIGTERM);
    waitpid(gXvfb, nullptr, 0);
    gXvfb = 0;
  }
}

bool gOnX = false;

}  // namespace

TEST(StartupOnX, FirstStartDrawsTheDropWindow) {
  if (!gOnX) GTEST_SKIP() << "no Xvfb";
  testsupport::TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  auto app = std::make_unique<TViewerApp>(std::make_unique<TScriptedDialogs>(), std::make_unique<TFixedWebConnect>(false));
  app->CreateForms();
  app->ShowMainForm();
  TForm1& f = *app->Form1();
  QElapsedTimer t;
  t.start();
  while (!f.DelayedStartDone() && t.elapsed() < 10000) QCoreApplication::processEvents();
  ASSERT_TRUE(f.DelayedStartDone());
  f.DrawLevelIcon(true, 3, 2, false, false);
  // Let the window manager-less server map and paint the window.
  t.restart();
  while (t.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

  const QRect s = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(s.size(), QSize(1280, 800));
  EXPECT_EQ(f.geometry().size(), QSize(640, 400));
  EXPECT_EQ(f.geometry().topLeft(), QPoint(320, 200));
  EXPECT_TRUE(f.RightPanel->isVisible());
  EXPECT_TRUE(f.windowFlags() & Qt::WindowStaysOnTopHint);

  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  ASSERT_FALSE(shot.isNull());
  const fs::path out = fs::path(BRIMOVA_BIN_DIR) / "viewer_first_start_xvfb.png";
  EXPECT_TRUE(shot.save(QString::fromStdString(out.string())));
  // The window shows: the panel's background differs from the empty screen around it.
  const QColor outside = shot.pixelColor(5, 5);
  const QColor panel = shot.pixelColor(320 + 640 - 100, 200 + 200);
  EXPECT_NE(outside.rgb(), panel.rgb());
  // The level icon is on screen in lime (0, 255, 0).
  bool lime = false;
  for (int y = 200; y < 600 && !lime; ++y)
    for (int x = 320; x < 960 && !lime; ++x) lime = shot.pixel(x, y) == qRgb(0, 255, 0);
  EXPECT_TRUE(lime);

  f.close();
  app.reset();
  EXPECT_TRUE(fs::exists(dir / "data" / "Brimova" / "BrimovaViewer" / "BrimovaViewer.ini"));
}

namespace {
// Presses and releases a key as the X server's test extension does it (as a real key press,
// subject to grabs); false when the extension's library is missing.
bool FakeKey(unsigned long keysym) {
  void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (!xtst || !x11) return false;
  using Fake = int (*)(void*, unsigned, int, unsigned long);
  using ToCode = unsigned char (*)(void*, unsigned long);
  using Flush = int (*)(void*);
  auto fake = reinterpret_cast<Fake>(dlsym(xtst, "XTestFakeKeyEvent"));
  auto toCode = reinterpret_cast<ToCode>(dlsym(x11, "XKeysymToKeycode"));
  auto flush = reinterpret_cast<Flush>(dlsym(x11, "XFlush"));
  auto* x = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!fake || !toCode || !flush || !x) return false;
  void* d = x->display();
  const unsigned code = toCode(d, keysym);
  fake(d, code, 1, 0);
  fake(d, code, 0, 0);
  flush(d);
  return true;
}
}  // namespace

TEST(StartupOnX, PageKeysReachTheViewerFromAnyWindow) {
  if (!gOnX) GTEST_SKIP() << "no Xvfb";
  testsupport::TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  auto app = std::make_unique<TViewerApp>(std::make_unique<TScriptedDialogs>(), std::make_unique<TFixedWebConnect>(false));
  app->CreateForms();
  TForm1& f = *app->Form1();
  ASSERT_TRUE(f.HotKeyManager1->SystemWide(f.HotKeyIndex1));
  ASSERT_TRUE(f.HotKeyManager1->SystemWide(f.HotKeyIndex2));
  std::vector<int> got;
  f.HotKeyManager1->OnHotKey = [&](int i) { got.push_back(i); };
  // No viewer window is even shown: the keys come through the grab.
  if (!FakeKey(0xff56) || !FakeKey(0xff55) || !FakeKey(0x61 /* a */)) GTEST_SKIP() << "no XTest";
  QElapsedTimer t;
  t.start();
  while (got.size() < 2 && t.elapsed() < 3000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(got, (std::vector<int>{f.HotKeyIndex2, f.HotKeyIndex1}));
  app.reset();
}

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  std::string display;
  if (!listing) display = StartXvfb();
  if (!display.empty()) {
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    gOnX = true;
  } else {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  int rc = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  StopXvfb();
  return rc;
}

// The system's D-Bus library keeps a buffer for the life of the process; Qt never frees the
// gesture recognizer it makes for a touch-panned widget.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:QScroller::grabGesture\n";
}
