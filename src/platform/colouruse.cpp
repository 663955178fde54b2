/*
 * Classifies a bitmap's colours in one pass: each pixel is reduced to 8-bit red, green and blue
 * and fed to a running scan, whose flags, colour set and grey levels become the result. Formats
 * the row loop cannot read directly are first converted into a local 24-bit copy, which has to
 * live as long as the loop.
 */
#include "platform/colouruse.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

struct TScan {
  TIEColourSet set;
  bool more = false;  // a colour past the 256 the set holds
  bool bw = true, grey = true;
  std::array<bool, 256> level{};  // grey levels met
  void Add(uint8_t r, uint8_t g, uint8_t b) {
    const bool isGrey = r == g && g == b;
    if (!isGrey) {
      grey = bw = false;
    } else {
      level[r] = true;
      if (r != 0 && r != 255) bw = false;
    }
    // Once a 257th colour turns up the set is left alone, but the flags and levels above still
    // need every remaining pixel.
    if (!more && set.Add(TRGB{b, g, r}) < 0) more = true;
  }
};

int RampBits(const std::array<bool, 256>& level) {
  for (int bits : {1, 2, 4, 8}) {
    // The steps are 255, 85, 17 and 1, and a level fits when it is a multiple of the step. Levels
    // 0 and 170 fail at 255 but pass at 85, giving 2 bits; adding level 34 gives 4.
    const int step = 255 / ((1 << bits) - 1);
    bool fits = true;
    for (int v = 0; v < 256 && fits; ++v)
      if (level[size_t(v)] && v % step != 0) fits = false;
    if (fits) return bits;
  }
  return 8;
}

}  // namespace

TIEColourUse IEColourUse(const TIEBitmap& bmp) {
  TIEColourUse u;
  // Returns with both flags false; the scan's own flags start true and would call an empty bitmap
  // black and white.
  if (bmp.IsEmpty()) return u;
  TScan s;
  const int w = bmp.Width(), h = bmp.Height();
  TIEBitmap copy;
  const TIEBitmap* src = &bmp;
  switch (bmp.PixelFormat()) {
    case ie1g:
    case ie8p:
    case ie8g:
    case ie16g:
    case ie24RGB:
    case ie32RGB:
    case ie48RGB: break;
    default:
      CopyAndConvertFormat(bmp, copy, ie24RGB);
      src = &copy;
      break;
  }
  for (int y = 0; y < h; ++y) {
    const uint8_t* r = src->ScanLine(y);
    switch (src->PixelFormat()) {
      case ie1g:
        for (int x = 0; x < w; ++x) {
          const uint8_t v = (r[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
          s.Add(v, v, v);
        }
        break;
      case ie8p: {
        const TRGB* pal = src->Palette();
        for (int x = 0; x < w; ++x) s.Add(pal[r[x]].r, pal[r[x]].g, pal[r[x]].b);
        break;
      }
      case ie8g:
        for (int x = 0; x < w; ++x) s.Add(r[x], r[x], r[x]);
        break;
      case ie16g:
        for (int x = 0; x < w; ++x) {
          uint16_t v;
          std::memcpy(&v, r + 2 * x, 2);
          // Levels between the 8-bit ones are neither black nor white nor on an 8-bit ramp.
          if (v % 257 != 0) s.bw = false;
          s.Add(uint8_t(v >> 8), uint8_t(v >> 8), uint8_t(v >> 8));
        }
        break;
      case ie48RGB:
        for (int x = 0; x < w; ++x) {
          uint16_t v[3];
          std::memcpy(v, r + 6 * x, 6);
          // 257 is 0x0101, so the remainder is zero only when both bytes of a word are equal.
          // 0xFF80 would pass as white by its top byte alone.
          if (v[0] % 257 || v[1] % 257 || v[2] % 257) s.bw = false;
          s.Add(uint8_t(v[0] >> 8), uint8_t(v[1] >> 8), uint8_t(v[2] >> 8));
        }
        break;
      default: {
        const int step = src->PixelFormat() == ie32RGB ? 4 : 3;
        for (int x = 0; x < w; ++x, r += step) s.Add(r[2], r[1], r[0]);
        break;
      }
    }
  }
  u.BlackWhite = s.bw;
  u.Grey = s.grey;
  u.Colours = s.more ? 257 : s.set.Count();
  u.GreyRampBits = s.grey ? RampBits(s.level) : 0;
  return u;
}
