#pragma once
// What the writers of palette, grey and bilevel files need to know of a bitmap's colours, read
// from its pixels (through the palette of an ie8p bitmap), never from the record's depth: a
// two-colour image is bilevel only when its two colours are exactly black and white.
#include <algorithm>
#include <cstdint>

#include "platform/bitmap.h"

struct TIEColourUse {
  bool BlackWhite = false;  // every pixel exactly black or exactly white
  bool Grey = false;        // every pixel has equal red, green and blue
  int Colours = 0;          // distinct colours, counted up to 257 (257: more than 256)
  // Smallest depth of 1, 2, 4 or 8 bits whose even grey ramp (0 .. 2^n - 1 scaled to 0 .. 255)
  // holds every grey level exactly; 0 when the content is not grey.
  int GreyRampBits = 0;
  // Whether `bits` bits of grey hold the content exactly (true for 8 and more on grey content).
  bool GreyFits(int bits) const { return Grey && GreyRampBits > 0 && GreyRampBits <= std::max(bits, 1); }
  // Whether one bit as black and white suits the content: it is black and white, or it holds
  // more colours than two and is reduced as asked. Two other colours want a two-entry palette.
  bool BilevelHolds() const { return BlackWhite || Colours > 2; }
  // The depth for a palette of `bits` bits whose grey content would be reduced to the even ramp:
  // 8 when the levels would fit the palette but not the ramp, else `bits`.
  int DepthFor(int bits) const {
    return Grey && bits < 8 && Colours <= (1 << bits) && !GreyFits(bits) ? 8 : bits;
  }
};

// One pass over the pixels. ie16g and ie48RGB count by their top bytes; CMYK, CIELab and float
// bitmaps are seen through 24-bit colour.
TIEColourUse IEColourUse(const TIEBitmap& bmp);
