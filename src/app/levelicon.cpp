#include "app/levelicon.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QPen>

namespace {

// Corners of the elements: 5 is the frame, 4..2 the rectangles from the bottom-left corner,
// 1 the box. Rectangles exclude their right and bottom corner line, as the platform's do.
struct Corners {
  int x1, y1, x2, y2;
};
constexpr Corners kElement[6] = {
    {0, 0, 0, 0}, {2, 28, 6, 24}, {1, 30, 19, 12}, {1, 30, 13, 18}, {1, 30, 7, 24}, {1, 1, 30, 30},
};

QRect RectOf(int element) {
  const Corners& c = kElement[element];
  return QRect(QPoint(std::min(c.x1, c.x2), std::min(c.y1, c.y2)), QPoint(std::max(c.x1, c.x2) - 1, std::max(c.y1, c.y2) - 1));
}

void Outline(QPainter& p, int element, const QColor& pen, const QBrush& fill) {
  p.setPen(QPen(pen, 2));
  p.setBrush(fill);
  p.drawRect(RectOf(element));
}

void Box(QPainter& p, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRect(RectOf(1));
}

}  // namespace

QColor GreyTextColor() {
  return QApplication::palette().color(QPalette::Disabled, QPalette::WindowText);
}

QColor LevelIconQColor(TLevelIconColor c) {
  switch (c) {
    case TLevelIconColor::licLime: return QColor(0, 255, 0);
    case TLevelIconColor::licGreen: return QColor(0, 128, 0);
    case TLevelIconColor::licGreyText: return GreyTextColor();
    case TLevelIconColor::licRed: return QColor(255, 0, 0);
    case TLevelIconColor::licOrange: return QColor(255, 165, 0);
  }
  return Qt::black;
}

QImage NewLevelIconImage() {
  QImage img(LevelIconSize, LevelIconSize, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  return img;
}

void PaintLevelIcon(QImage& image, bool product, int count, int levels, bool error, bool grey) {
  QPainter p(&image);
  QColor colour[6];
  for (int i = 1; i <= 5; ++i) colour[i] = LevelIconQColor(LevelIconElementColor(i, product, count, levels, error, grey));
  // The frame first, then the rectangles from the largest down: each black-filled rectangle
  // would otherwise cover the smaller ones drawn before it, and levels 3 and 4 never showed.
  Outline(p, 5, colour[5], Qt::black);
  for (int i = 2; i <= 4; ++i) Outline(p, i, colour[i], Qt::black);
  Box(p, colour[1]);
}

void PaintLevelIconState(QImage& image, bool lime, bool red, bool grey) {
  QPainter p(&image);
  auto all = [&](const QColor& c) {
    Outline(p, 5, c, c);
    for (int i = 2; i <= 4; ++i) Outline(p, i, c, c);
    Box(p, c);
  };
  if (grey) all(GreyTextColor());
  if (red) all(QColor(255, 0, 0));
  const QColor orange(255, 165, 0), limeColour(0, 255, 0);
  for (int i : {5, 2, 3, 4}) Outline(p, i, lime ? limeColour : orange, lime ? QBrush(Qt::black) : QBrush(Qt::NoBrush));
  Box(p, lime ? limeColour : orange);
}
