// What the writers learn of a bitmap's colours: black and white, grey, the number of colours
// and the grey ramp that holds the levels, from the pixels of every pixel format.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/bitmap.h"
#include "platform/colouruse.h"

namespace {

TIEBitmap Rgb(std::initializer_list<TRGB> pixels) {
  TIEBitmap b(int(pixels.size()), 1, ie24RGB);
  int x = 0;
  for (const TRGB& c : pixels) b.Pixels_ie24RGB(x++, 0) = c;
  return b;
}

TRGB Grey(uint8_t v) { return TRGB{v, v, v}; }

}  // namespace

TEST(ColourUse, FromThePixelsOfEveryFormat) {
  struct Case {
    const char* name;
    std::function<TIEBitmap()> make;
    bool bw, grey;
    int colours, rampBits;
  };
  const TRGB red{30, 40, 200}, blue{200, 90, 30};
  const Case cases[] = {
      {"black and white",
       [] {
         return Rgb({Grey(0), Grey(255), Grey(0)});
       },
       true, true, 2, 1},
      {"one colour, not black",
       [] {
         return Rgb({Grey(128), Grey(128)});
       },
       false, true, 1, 8},
      {"two colours",
       [&] {
         return Rgb({red, blue, red});
       },
       false, false, 2, 0},
      {"grey on the 4-bit ramp",
       [] {
         return Rgb({Grey(0), Grey(17), Grey(34), Grey(255)});
       },
       false, true, 4, 4},
      {"grey on the 2-bit ramp",
       [] {
         return Rgb({Grey(85), Grey(170)});
       },
       false, true, 2, 2},
      {"bilevel bitmap",
       [] {
         TIEBitmap b(9, 1, ie1g);
         b.ScanLine(0)[0] = 0xA0;
         return b;
       },
       true, true, 2, 1},
      {"palette bitmap: the entries used",
       [&] {
         TIEBitmap b(3, 1, ie8p);
         const TRGB pal[3] = {red, Grey(0), blue};
         b.SetPalette(pal, 3);
         b.ScanLine(0)[0] = b.ScanLine(0)[1] = 1;  // black only; the other entries unused
         b.ScanLine(0)[2] = 1;
         return b;
       },
       true, true, 1, 1},
      {"16-bit grey between 8-bit levels",
       [] {
         TIEBitmap b(2, 1, ie16g);
         const uint16_t v[2] = {0, 65535 - 1};
         std::memcpy(b.ScanLine(0), v, 4);
         return b;
       },
       false, true, 2, 1},
      {"more colours than a palette",
       [] {
         TIEBitmap b(300, 1, ie24RGB);
         for (int x = 0; x < 300; ++x) b.Pixels_ie24RGB(x, 0) = TRGB{uint8_t(x), uint8_t(x >> 8), 7};
         return b;
       },
       false, false, 257, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TIEColourUse u = IEColourUse(c.make());
    EXPECT_EQ(u.BlackWhite, c.bw);
    EXPECT_EQ(u.Grey, c.grey);
    EXPECT_EQ(u.Colours, c.colours);
    EXPECT_EQ(u.GreyRampBits, c.rampBits);
  }
  EXPECT_TRUE(IEColourUse(Rgb({Grey(85), Grey(170)})).GreyFits(2));
  EXPECT_FALSE(IEColourUse(Rgb({Grey(85), Grey(170)})).GreyFits(1));
  EXPECT_FALSE(IEColourUse(Rgb({red})).GreyFits(8));
  // The writers' two decisions: black and white (or more than two colours) for one bit, and
  // eight bits for grey levels a palette would hold but its even ramp would not.
  EXPECT_TRUE(IEColourUse(Rgb({Grey(0), Grey(255)})).BilevelHolds());
  EXPECT_FALSE(IEColourUse(Rgb({Grey(85), Grey(170)})).BilevelHolds());
  EXPECT_TRUE(IEColourUse(Rgb({Grey(85), Grey(170), red})).BilevelHolds());
  EXPECT_EQ(IEColourUse(Rgb({Grey(85), Grey(170)})).DepthFor(2), 2);
  EXPECT_EQ(IEColourUse(Rgb({Grey(85), Grey(170)})).DepthFor(1), 8);
  EXPECT_EQ(IEColourUse(Rgb({Grey(10), Grey(20), Grey(30)})).DepthFor(1), 1);  // reduced anyway
  EXPECT_EQ(IEColourUse(Rgb({red, Grey(20)})).DepthFor(1), 1);
}
