// Window modes and view interaction of the main window, driven through the widgets' events
// offscreen: drop window and full screen, edge panels, wheel zoom at the pointer, copy, options.
#include <QClipboard>
#include <QMouseEvent>
#include <QScreen>
#include <QWheelEvent>
#include <cmath>

#include "test_mainwindow_fixture.h"

using namespace viewertest;

namespace {

class WindowModes : public ViewerFixture {
protected:
  // Sets the window's outer size (frame included), which is what the modes go by.
  void Resize(int w, int h) {
    const QSize frame = F().frameGeometry().size() - F().size();
    F().resize(w - frame.width(), h - frame.height());
    QCoreApplication::processEvents();
  }
  void Move(int x, int y, Qt::MouseButtons buttons = Qt::NoButton) {
    QWidget* v = F().ImageView1;
    QMouseEvent e(QEvent::MouseMove, QPointF(x, y), v->mapToGlobal(QPointF(x, y)), Qt::NoButton, buttons,
                  Qt::NoModifier);
    QApplication::sendEvent(v, &e);
  }
  void Click(int x, int y) {
    QWidget* v = F().ImageView1;
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(x, y), v->mapToGlobal(QPointF(x, y)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(v, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(x, y), v->mapToGlobal(QPointF(x, y)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(v, &release);
  }
  void Wheel(QPoint p, int delta) {
    QWidget* v = F().ImageView1;
    QWheelEvent e(QPointF(p), v->mapToGlobal(QPointF(p)), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(v, &e);
  }
  void FocusView() {
    QApplication::setActiveWindow(&F());
    F().ImageView1->setFocus();
    QCoreApplication::processEvents();
  }
};

TEST_F(WindowModes, DropWindowSizeDecidesPanelsAndEdgeHandler) {
  Start();
  TForm1& f = F();
  ASSERT_TRUE(f.ADropWindow);
  struct Case {
    int w, h;
    bool panels;  // the edge panels' controls shown and the pointer followed
  } cases[] = {{700, 500, true}, {600, 500, false}, {700, 500, true}, {800, 470, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Resize(c.w, c.h);
    EXPECT_EQ(!f.Image2->isHidden(), c.panels);
    EXPECT_EQ(!f.RightPanel->isHidden(), c.panels);
    EXPECT_EQ(!f.BottomPanel->isHidden(), c.panels);
    EXPECT_EQ(f.AEdgePanels, c.panels);
    EXPECT_TRUE(f.Close1->isHidden());
    EXPECT_TRUE(f.Minimize1->isHidden());
  }
  // Exactly 640 wide (or 480 high) changes no control.
  Resize(700, 500);
  f.Image2->hide();
  Resize(640, 500);
  EXPECT_TRUE(f.Image2->isHidden());
  EXPECT_FALSE(f.RightPanel->isHidden());
  Resize(600, 480);
  EXPECT_TRUE(f.RightPanel->isHidden());
  Resize(700, 480);
  EXPECT_TRUE(f.RightPanel->isHidden());

  // A small drop window has no edge panels: the pointer at the right edge opens nothing.
  Resize(600, 400);
  Move(f.ImageView1->width() - 2, 50);
  EXPECT_TRUE(f.RightPanel->isHidden());
}

TEST_F(WindowModes, EdgePanelsFollowThePointer) {
  Start();
  TForm1& f = F();
  Resize(900, 600);
  TOptions& o = *app_->Options();
  o.Lock1->setChecked(false);
  const int w = f.ImageView1->width(), h = f.ImageView1->height();
  f.SetRightPanelVisible(false);

  Move(w - 14, 100);  // inside the 15-pixel zone
  EXPECT_FALSE(f.RightPanel->isHidden());
  Move(w - 100, 100);  // between the zone and the panel's width: stays
  EXPECT_FALSE(f.RightPanel->isHidden());
  Move(w - f.RightPanel->width(), 100);
  EXPECT_TRUE(f.RightPanel->isHidden());
  Move(w - 16, 100);  // just outside the zone
  EXPECT_TRUE(f.RightPanel->isHidden());

  // The bottom panel shows exactly while the pointer is in the bottom 10 pixels.
  Move(100, h - 10);
  EXPECT_FALSE(f.BottomPanel->isHidden());
  Move(100, h - 11);
  EXPECT_TRUE(f.BottomPanel->isHidden());

  // A moving pointer with a button held changes nothing.
  Move(w - 2, 100, Qt::LeftButton);
  EXPECT_TRUE(f.RightPanel->isHidden());

  // Locked: moving away leaves the panel, a plain left click still hides it.
  o.Lock1->setChecked(true);
  EXPECT_FALSE(f.RightPanel->isHidden());
  Move(10, 100);
  EXPECT_FALSE(f.RightPanel->isHidden());
  Click(10, 100);
  EXPECT_TRUE(f.RightPanel->isHidden());
  EXPECT_TRUE(f.StripPanGesture());

  // Unchecking the lock hides the panel at once.
  f.SetRightPanelVisible(true);
  o.Lock1->setChecked(false);
  EXPECT_TRUE(f.RightPanel->isHidden());
}

TEST_F(WindowModes, TouchOpensThePanelUntilAMouseClick) {
  Start();
  TForm1& f = F();
  Resize(900, 600);
  app_->Options()->Lock1->setChecked(false);
  f.SetRightPanelVisible(false);
  f.ImageView1MouseDown(Qt::LeftButton, Qt::NoModifier, true);
  EXPECT_FALSE(f.RightPanel->isHidden());
  EXPECT_TRUE(f.ATouched);
  EXPECT_FALSE(f.StripPanGesture());
  Move(10, 100);  // the touch latch keeps it open
  EXPECT_FALSE(f.RightPanel->isHidden());
  // A second touch with the panel open keeps it but releases the latch.
  f.ImageView1MouseDown(Qt::LeftButton, Qt::NoModifier, true);
  EXPECT_FALSE(f.RightPanel->isHidden());
  EXPECT_FALSE(f.ATouched);
  Move(10, 100);
  EXPECT_TRUE(f.RightPanel->isHidden());
  // Right button or a modifier: nothing.
  f.SetRightPanelVisible(true);
  f.ImageView1MouseDown(Qt::RightButton, Qt::NoModifier, false);
  f.ImageView1MouseDown(Qt::LeftButton, Qt::ShiftModifier, false);
  EXPECT_FALSE(f.RightPanel->isHidden());
}

TEST_F(WindowModes, WheelZoomsAtThePointerWithinEightSteps) {
  Start();
  TForm1& f = F();
  Resize(900, 600);
  FillGradient(f.ImageView1->View().IEBitmap(), 240, 160);
  f.ImageView1->Fit();
  f.ZoomStep = 1;
  FocusView();
  ASSERT_TRUE(f.ImageView1->hasFocus());
  const double fit = f.ImageView1->ZoomX();
  EXPECT_GT(fit, 100.0);  // a small image is enlarged to fit

  // The image point under the pointer moves to the middle of the view.
  // Near the middle, so that the zoomed image can be scrolled to put that point in the centre.
  const QPoint p(f.ImageView1->width() / 2 - 40, f.ImageView1->height() / 2 - 30);
  const QRectF r0 = f.ImageView1->ImageRect();
  const double ix = (p.x() - r0.x()) / (fit / 100.0), iy = (p.y() - r0.y()) / (fit / 100.0);
  Wheel(p, 120);
  EXPECT_EQ(f.ZoomStep, 2);
  EXPECT_NEAR(f.ImageView1->ZoomX(), fit * 1.333333333, 1e-6);
  const QRectF r1 = f.ImageView1->ImageRect();
  const double z1 = f.ImageView1->ZoomX() / 100.0;
  EXPECT_NEAR(r1.x() + ix * z1, f.ImageView1->width() / 2.0, 1.0);
  EXPECT_NEAR(r1.y() + iy * z1, f.ImageView1->height() / 2.0, 1.0);

  // Nine notches from a fitted image: eight steps, the ninth is swallowed.
  for (int i = 0; i < 8; ++i) Wheel(p, 120);
  EXPECT_EQ(f.ZoomStep, 9);
  EXPECT_NEAR(f.ImageView1->ZoomX(), fit * std::pow(1.333333333, 8), 1e-3);
  // And as many out; never below the fitted zoom.
  for (int i = 0; i < 10; ++i) Wheel(p, -120);
  EXPECT_EQ(f.ZoomStep, 1);
  EXPECT_NEAR(f.ImageView1->ZoomX(), fit, fit * 1e-6);

  // A resize fits again and sets the counter back.
  Wheel(p, 120);
  Resize(950, 620);
  EXPECT_EQ(f.ZoomStep, 1);
  EXPECT_NEAR(f.ImageView1->ZoomX(), 100.0 * std::min(f.ImageView1->width() / 240.0, f.ImageView1->height() / 160.0),
              1e-6);

  // Without the focus the view zooms by itself, the other way round, and the counter stays.
  f.ImageView1->clearFocus();
  f.setFocus();
  ASSERT_FALSE(f.ImageView1->hasFocus());
  const double before = f.ImageView1->ZoomX();
  Wheel(p, 120);
  EXPECT_LT(f.ImageView1->ZoomX(), before);
  EXPECT_EQ(f.ZoomStep, 1);
}

TEST_F(WindowModes, FullScreenFromTheDropWindowAndBack) {
  Start();
  TForm1& f = F();
  f.setGeometry(50, 60, 700, 500);
  QCoreApplication::processEvents();
  const QRect drop = f.geometry();
  f.setWindowState(Qt::WindowMaximized);  // the maximise command
  ASSERT_TRUE(ProcessUntil([&] { return !f.ADropWindow; }, 3000));
  QCoreApplication::processEvents();
  const QRect s = QGuiApplication::primaryScreen()->geometry();
  EXPECT_TRUE(f.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_FALSE(f.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(f.isVisible());  // changing the flags hid it
  EXPECT_TRUE(f.isMaximized());  // so the next start comes back to full screen
  EXPECT_EQ(f.frameGeometry().topLeft(), s.topLeft());
  EXPECT_EQ(f.frameGeometry().width(), s.width());
  EXPECT_FALSE(f.Close1->isHidden());
  EXPECT_FALSE(f.Shrink1->isHidden());
  EXPECT_FALSE(f.Minimize1->isHidden());
  EXPECT_TRUE(f.AEdgePanels);

  // Maximising the full-screen window again does nothing of its own.
  f.EnterFullScreen();
  EXPECT_FALSE(f.ADropWindow);

  // Only "Shrink to Drop Window" returns.
  f.Shrink1Click();
  QCoreApplication::processEvents();
  EXPECT_TRUE(f.ADropWindow);
  EXPECT_TRUE(f.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(f.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(f.isVisible());
  EXPECT_EQ(f.geometry(), drop);
  EXPECT_TRUE(f.Close1->isHidden());
}

TEST_F(WindowModes, CopyAndOptionsMenuItems) {
  Start();
  TForm1& f = F();
  FillGradient(f.ImageView1->View().IEBitmap(), 31, 17);
  f.Copy1->trigger();
  const QImage img = QGuiApplication::clipboard()->image();
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.size(), QSize(31, 17));
  EXPECT_EQ(img.pixelColor(5, 3), QColor(5 + 3, 3, 5));  // red, green, blue of the gradient

  TOptions& o = *app_->Options();
  ASSERT_FALSE(o.isVisible());
  f.Options1->trigger();
  EXPECT_TRUE(f.Options1->isChecked());
  EXPECT_TRUE(o.isVisible());
  f.Options1->trigger();
  EXPECT_FALSE(f.Options1->isChecked());
  EXPECT_FALSE(o.isVisible());
  // Closing the options window takes the check mark away.
  f.Options1->trigger();
  o.hide();
  EXPECT_FALSE(f.Options1->isChecked());
}

// An image with transparency is drawn over the view's background, the colour around the image:
// half-transparent red mixes with it, fully transparent pixels show it, opaque ones do not.
TEST(ImageView, TransparencyIsDrawnOverTheBackground) {
  TImageViewWidget w;
  w.resize(200, 100);
  TIEBitmap& b = w.View().IEBitmap();
  b.Allocate(100, 100, ie24RGB);
  TIEBitmap& a = b.AlphaChannel();
  for (int y = 0; y < 100; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < 100; ++x) {
      row[3 * x] = 0;  // blue, green, red
      row[3 * x + 1] = 0;
      row[3 * x + 2] = 255;
      a.ScanLine(y)[x] = x < 40 ? 128 : x < 70 ? 0 : 255;
    }
  }
  w.Update();
  w.Fit();  // 100 %, centred: the image covers x 50..149
  const QImage shot = w.grab().toImage();
  const QColor bg = shot.pixelColor(10, 50);
  auto mix = [](int fg, int back, int alpha) { return (fg * alpha + back * (255 - alpha)) / 255; };
  struct Case {
    int x, alpha;
  } cases[] = {{70, 128}, {105, 0}, {140, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE("alpha " + std::to_string(c.alpha));
    const QColor got = shot.pixelColor(c.x, 50);
    EXPECT_NEAR(got.red(), mix(255, bg.red(), c.alpha), 2);
    EXPECT_NEAR(got.green(), mix(0, bg.green(), c.alpha), 2);
    EXPECT_NEAR(got.blue(), mix(0, bg.blue(), c.alpha), 2);
  }
  EXPECT_NE(bg.rgb(), qRgb(255, 0, 0));
}

}  // namespace

VIEWER_TEST_MAIN
