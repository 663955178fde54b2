#pragma once
// The small level icon of the main window's right panel: a frame, three growing rectangles and a
// box, one element per level, coloured by how many levels an image has and how many were fetched.
#include <QColor>
#include <QImage>

#include "app/levels.h"

constexpr int LevelIconSize = 32;

// The system's grey-text colour (the disabled text colour of the application palette).
QColor GreyTextColor();
QColor LevelIconQColor(TLevelIconColor c);

// A fresh icon image (32 x 32, transparent).
QImage NewLevelIconImage();
// Element i coloured as LevelIconElementColor says; black fills inside the rectangles.
void PaintLevelIcon(QImage& image, bool product, int count, int levels, bool error, bool grey);
// The whole icon in one state: grey or red first (outlined and filled), then the rectangles
// outlined lime with black fill and a lime box, or, without lime, outlined orange over whatever
// fill is there and an orange box.
void PaintLevelIconState(QImage& image, bool lime, bool red, bool grey);
