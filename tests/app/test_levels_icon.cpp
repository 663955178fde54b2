// The level icon: each element shows in its colour at its place.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/levelicon.h"

namespace {

// Points on each element's outline (index = element; 1 is inside the box) and a point of the
// black fill between them.
const QPoint kOnElement[6] = {{0, 0}, {4, 26}, {16, 12}, {10, 18}, {7, 27}, {15, 1}};
const QPoint kBlackInside(16, 16);

// True when the colour lies at the point or next to it: a 2-pixel pen may fall either side of
// the corner line.
bool Near(const QImage& img, QPoint p, const QColor& c) {
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (img.pixelColor(p + QPoint(dx, dy)).rgb() == c.rgb()) return true;
  return false;
}

class LevelIcon : public ::testing::Test {};

}  // namespace

TEST_F(LevelIcon, ElementsShowTheirColours) {
  const QColor lime(0, 255, 0), green(0, 128, 0), red(255, 0, 0), orange(255, 165, 0), grey = GreyTextColor();
  ASSERT_NE(grey.rgb(), lime.rgb());
  struct Case {
    const char* what;
    bool product;
    int count, levels;
    bool error, grey;
    QColor expect[6];
  } cases[] = {
      {"three of two levels fetched", true, 3, 2, false, false, {{}, lime, lime, lime, grey, grey}},
      {"two fetched of four", true, 2, 4, false, false, {{}, lime, lime, green, green, grey}},
      {"all five", true, 5, 4, false, false, {{}, lime, lime, lime, lime, lime}},
      {"not a product", false, 0, 3, false, false, {{}, orange, orange, orange, grey, grey}},
      {"error", true, 3, 2, true, false, {{}, red, red, red, red, red}},
      {"grey", true, 3, 2, false, true, {{}, grey, grey, grey, grey, grey}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QImage img = NewLevelIconImage();
    PaintLevelIcon(img, c.product, c.count, c.levels, c.error, c.grey);
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(Near(img, kOnElement[i], c.expect[i])) << "element " << i;
    EXPECT_EQ(img.pixelColor(kBlackInside).rgb(), QColor(Qt::black).rgb());
  }
}

TEST_F(LevelIcon, States) {
  const QColor lime(0, 255, 0), red(255, 0, 0), orange(255, 165, 0);
  QImage img = NewLevelIconImage();
  PaintLevelIconState(img, true, false, false);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(Near(img, kOnElement[i], lime)) << i;
  EXPECT_EQ(img.pixelColor(kBlackInside).rgb(), QColor(Qt::black).rgb());

  // Red, then no lime: orange outlines over the red fill.
  img = NewLevelIconImage();
  PaintLevelIconState(img, false, true, false);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(Near(img, kOnElement[i], orange)) << i;
  EXPECT_EQ(img.pixelColor(kBlackInside).rgb(), red.rgb());

  img = NewLevelIconImage();
  PaintLevelIconState(img, false, false, true);
  EXPECT_EQ(img.pixelColor(kBlackInside).rgb(), GreyTextColor().rgb());
}
