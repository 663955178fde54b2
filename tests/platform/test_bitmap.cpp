/*
 * Checks the bitmap class and its mask: memory layout of rows, allocation and its limit, alpha
 * channel, format conversions, and reuse or growth of the pixel block. Each test builds its own
 * small pictures and compares raw scan-line bytes or colours read back through GetPixelRGB. TRGB
 * lists blue first, so TRGB{0, 0, 255} is red throughout. The allocation limit is shared by all
 * bitmaps in the process, so the one test that lowers it must put it back before it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/bitmap.h"
#include "platform/exceptions.h"

namespace {

// A small 24-bit picture with distinct colours in every pixel.
TIEBitmap MakeColourful(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  // Values wrap modulo 256: column 7 gives 280, stored as 24. The blue value repeats only after 32
  // columns and the green only after 128 rows, so pictures up to 32 x 128 keep their colours
  // distinct.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 40), uint8_t(y * 50), uint8_t(x * 7 + y * 3)};
  return b;
}

}  // namespace

TEST(TIEBitmap, RowLengthOfEveryFormat) {
  // Row lengths are in bytes. Five ie24RGB pixels take 15 bytes, padded to 16; five ie1g pixels
  // take 5 bits, so 1 byte, padded to 4.
  struct Case {
    TIEPixelFormat pf;
    int bits;
    int rowlen32;  // 5 pixels, rows padded to 32 bits
    int rowlen8;   // 5 pixels, contiguous
  };
  const Case cases[] = {
      {ie1g, 1, 4, 1},      {ie8p, 8, 8, 5},      {ie8g, 8, 8, 5},     {ie16g, 16, 12, 10},
      {ie24RGB, 24, 16, 15}, {ie32RGB, 32, 20, 20}, {ie32f, 32, 20, 20}, {ieCMYK, 32, 20, 20},
      {ie48RGB, 48, 32, 30}, {ieCIELab, 24, 16, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pf);
    TIEBitmap b(5, 3, c.pf);
    EXPECT_EQ(b.BitCount(), c.bits);
    EXPECT_EQ(b.Rowlen(), c.rowlen32);
    EXPECT_EQ(b.ScanLine(1) - b.ScanLine(0), c.rowlen32);
    for (int y = 0; y < 3; ++y)
      for (int i = 0; i < b.Rowlen(); ++i) ASSERT_EQ(b.ScanLine(y)[i], 0) << "not zero-filled";
    // The marker sits in the last row because that row moves when the padding goes: for ie24RGB it
    // starts at byte 32 before the change and at byte 30 after it.
    b.ScanLine(2)[0] = 0x5A;
    b.SetBitAlignment(8);
    EXPECT_EQ(b.Rowlen(), c.rowlen8);
    EXPECT_EQ(b.ScanLine(2)[0], 0x5A) << "alignment change lost pixels";
    EXPECT_EQ(IERowLen(5, c.pf, 8), size_t(c.rowlen8));
  }
  // 33 one-bit pixels need 5 bytes, which the default 32-bit alignment rounds up to 8.
  EXPECT_EQ(IERowLen(33, ie1g), 8u);
  EXPECT_EQ(IERowLen(0x7FFFFFFF, ie48RGB), 0u) << "overflowing row must report 0";
}

TEST(TIEBitmap, AllocationLimitAndBadSizes) {
  TIEBitmap b;
  EXPECT_THROW(b.Allocate(-1, 10, ie24RGB), EIEOutOfMemory);
  EXPECT_THROW(b.Allocate(0x7FFFFFFF, 0x7FFFFFFF, ie48RGB), EIEOutOfMemory);  // overflows 32 and 64 bit row maths
  EXPECT_THROW(b.Allocate(100000, 100000, ie24RGB), EIEOutOfMemory);        // 30 GB: over the default limit
  EXPECT_EQ(TIEBitmap::AllocationLimit(), uint64_t(4) << 30);

  const uint64_t old = TIEBitmap::AllocationLimit();
  TIEBitmap::SetAllocationLimit(1000);
  EXPECT_NO_THROW(b.Allocate(10, 25, ie32RGB));  // exactly 1000 bytes
  // Created only so that the failed allocation below has an alpha channel to drop.
  b.AlphaChannel();
  // 10 x 26 x 4 is 1040 bytes, 40 over the limit. A failed TryAllocate returns false instead of
  // throwing, and leaves the bitmap empty rather than holding the previous picture.
  EXPECT_FALSE(b.TryAllocate(10, 26, ie32RGB));
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_FALSE(b.HasAlphaChannel());
  TIEMask m;
  // Masks obey the same limit: 40 x 30 at a byte per pixel is 1200 bytes.
  EXPECT_THROW(m.Allocate(40, 30), EIEOutOfMemory);
  // Without this, later tests in the same process would run under the 1000-byte limit. Only EXPECT
  // checks stand above it, so a failed check does not skip it.
  TIEBitmap::SetAllocationLimit(old);
  EXPECT_TRUE(b.TryAllocate(10, 26, ie32RGB));
}

TEST(TIEBitmap, SizeSettersKeepPixels) {
  for (TIEPixelFormat pf : {ie1g, ie8g, ie24RGB, ie48RGB}) {
    SCOPED_TRACE(pf);
    TIEBitmap b(11, 7, pf);
    // Fills whole rows, padding included. An 11-pixel ie1g row has set bits beyond pixel 10, which
    // would show up as white pixels after widening unless SetWidth clears them.
    for (int y = 0; y < 7; ++y)
      for (int i = 0; i < b.Rowlen(); ++i) b.ScanLine(y)[i] = uint8_t(0xFF - y - i);
    TIEBitmap orig(b);
    // The last pixel of the old picture; its alpha value must stay at the same coordinates while
    // the channel grows with the bitmap.
    b.AlphaChannel().ScanLine(6)[10] = 17;
    b.SetWidth(20);
    b.SetHeight(9);
    ASSERT_EQ(b.Width(), 20);
    ASSERT_EQ(b.Height(), 9);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 11; ++x) EXPECT_EQ(b.GetPixelRGB(x, y), orig.GetPixelRGB(x, y)) << x << "," << y;
    // The new area is black (zero), even next to the old right edge of a 1-bit row.
    for (int x = 11; x < 20; ++x) EXPECT_EQ(b.GetPixelRGB(x, 0), TRGB{}) << x;
    for (int x = 0; x < 20; ++x) EXPECT_EQ(b.GetPixelRGB(x, 8), TRGB{}) << x;
    EXPECT_EQ(b.AlphaChannel().Width(), 20);
    EXPECT_EQ(b.AlphaChannel().ScanLine(6)[10], 17);
    EXPECT_EQ(b.AlphaChannel().ScanLine(8)[19], 255) << "new alpha area must be opaque";
    b.Resize(3, 2);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(b.GetPixelRGB(x, y), orig.GetPixelRGB(x, y));
  }
  TIEBitmap fresh;
  // Setting one side of an empty bitmap must be remembered until the other side arrives; the
  // format then defaults to ie24RGB.
  fresh.SetWidth(4);
  fresh.SetHeight(3);
  EXPECT_EQ(fresh.PixelFormat(), ie24RGB);
  EXPECT_FALSE(fresh.IsEmpty());
}

TEST(TIEBitmap, AlphaChannelAndMask) {
  TIEBitmap b(4, 3, ie24RGB);
  EXPECT_FALSE(b.HasAlphaChannel());
  // The first call creates the channel, fully opaque, so merely asking for it changes what
  // HasAlphaChannel reports.
  TIEBitmap& a = b.AlphaChannel();
  EXPECT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(a.PixelFormat(), ie8g);
  EXPECT_EQ(a.Width(), 4);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(a.ScanLine(y)[x], 255);

  TIEMask m;
  m.Allocate(4, 3, 255);
  EXPECT_TRUE(m.IsFull());
  m.SetPixel(2, 1, 0);
  EXPECT_FALSE(m.IsFull());
  b.CopyFromTIEMask(m);
  EXPECT_EQ(b.AlphaChannel().ScanLine(1)[2], 0);

  TIEBitmap copy(b);  // deep copy carries the alpha channel
  b.AlphaChannel().ScanLine(0)[0] = 9;
  ASSERT_TRUE(copy.HasAlphaChannel());
  EXPECT_EQ(copy.AlphaChannel().ScanLine(0)[0], 255);
  EXPECT_EQ(copy.AlphaChannel().ScanLine(1)[2], 0);

  TIEMask back;
  copy.CopyToTIEMask(back);
  EXPECT_EQ(back.GetPixel(2, 1), 0);
  copy.RemoveAlphaChannel();
  EXPECT_FALSE(copy.HasAlphaChannel());
  // With no alpha channel to copy, the mask comes back full, replacing the zero it held at (2, 1).
  copy.CopyToTIEMask(back);
  EXPECT_TRUE(back.IsFull());

  b.ConvertToPixelFormat(ie8g);  // conversions keep the alpha channel
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannel().ScanLine(1)[2], 0);
  b.Allocate(2, 2, ie24RGB);  // a new allocation drops it
  EXPECT_FALSE(b.HasAlphaChannel());
}

TEST(TIEBitmap, MovedFromBitmapIsUsable) {
  TIEBitmap a(3, 3, ie8p);
  TIEBitmap b(std::move(a));
  EXPECT_TRUE(a.IsEmpty());  // NOLINT(bugprone-use-after-move)
  ASSERT_NE(a.Palette(), nullptr);
  // Writes into the palette of the emptied bitmap, so that the check after Allocate proves old
  // palette entries do not leak into a new picture.
  a.Palette()[255] = TRGB{1, 2, 3};
  a.Allocate(2, 2, ie8p);
  EXPECT_EQ(a.Palette()[255], TRGB{});
}

TEST(TIEBitmap, ConversionsToAndFrom24Bit) {
  // Grey and pure colours survive every format's round trip exactly (or within rounding).
  TIEBitmap src(6, 2, ie24RGB);
  const TRGB colours[6] = {{0, 0, 0}, {255, 255, 255}, {0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {128, 128, 128}};
  for (int x = 0; x < 6; ++x) {
    src.Pixels_ie24RGB(x, 0) = colours[x];
    // The second row holds only greys, from 0 to 250, which even the formats without colour must
    // return exactly.
    src.Pixels_ie24RGB(x, 1) = TRGB{uint8_t(x * 50), uint8_t(x * 50), uint8_t(x * 50)};
  }
  struct Case {
    TIEPixelFormat pf;
    bool colour;  // keeps colour
    int tolerance;
  };
  const Case cases[] = {{ie8p, true, 0},  {ie8g, false, 0},  {ie16g, false, 0},  {ie32f, false, 0},
                        {ie32RGB, true, 0}, {ie48RGB, true, 0}, {ieCMYK, true, 0}, {ieCIELab, true, 8}};  // 8-bit Lab quantises steeply near black
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pf);
    TIEBitmap b;
    CopyAndConvertFormat(src, b, c.pf);
    ASSERT_EQ(b.PixelFormat(), c.pf);
    ASSERT_EQ(b.Width(), 6);
    b.ConvertToPixelFormat(ie24RGB);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 6; ++x) {
        TRGB want = src.GetPixelRGB(x, y), got = b.GetPixelRGB(x, y);
        // Formats that drop colour are compared by value on the grey row only; for the coloured
        // row it is enough that the three channels come back equal.
        if (c.colour || y == 1) {
          EXPECT_NEAR(got.r, want.r, c.tolerance) << x << "," << y;
          EXPECT_NEAR(got.g, want.g, c.tolerance) << x << "," << y;
          EXPECT_NEAR(got.b, want.b, c.tolerance) << x << "," << y;
        } else {
          EXPECT_TRUE(got.r == got.g && got.g == got.b);
        }
      }
  }
  // Stored layouts.
  TIEBitmap red(1, 1, ie24RGB);
  red.Pixels_ie24RGB(0, 0) = TRGB{0, 0, 255};
  TIEBitmap t;
  CopyAndConvertFormat(red, t, ie48RGB);
  uint16_t w[3];
  std::memcpy(w, t.ScanLine(0), 6);
  EXPECT_EQ(w[0], 65535);  // red first
  EXPECT_EQ(w[2], 0);
  CopyAndConvertFormat(red, t, ieCMYK);
  EXPECT_EQ(t.ScanLine(0)[0], 255);  // no cyan, stored inverted
  EXPECT_EQ(t.ScanLine(0)[1], 0);    // full magenta
  EXPECT_EQ(t.ScanLine(0)[3], 255);  // no black
  CopyAndConvertFormat(red, t, ie8g);
  // Red weighs 21 percent in the grey value, in whole-number arithmetic: 5355 / 100 gives 53.
  EXPECT_EQ(t.ScanLine(0)[0], 255 * 21 / 100);
}

TEST(TIEBitmap, PaletteAndOneBitConversions) {
  TIEBitmap many = MakeColourful(30, 20);  // 600 colours: no exact palette
  TIEBitmap p;
  CopyAndConvertFormat(many, p, ie8p);
  EXPECT_LE(p.PaletteUsed(), 256);
  for (int y = 0; y < 20; y += 5)
    for (int x = 0; x < 30; x += 7) {
      TRGB a = many.GetPixelRGB(x, y), b = p.GetPixelRGB(x, y);
      EXPECT_NEAR(a.r, b.r, 26);
      EXPECT_NEAR(a.g, b.g, 22);
      EXPECT_NEAR(a.b, b.b, 26);
    }

  // Two colours that a threshold would both turn black: the brighter becomes white.
  TIEBitmap two(9, 2, ie24RGB);
  two.Fill(TRGB{10, 10, 10});
  two.Pixels_ie24RGB(3, 1) = TRGB{90, 90, 90};
  TRGB c0, c1;
  ASSERT_TRUE(two.IsTwoColors(c0, c1));
  TIEBitmap bw;
  CopyAndConvertFormat(two, bw, ie1g);
  EXPECT_TRUE(bw.Pixels_ie1g(3, 1));
  EXPECT_FALSE(bw.Pixels_ie1g(4, 1));
  EXPECT_FALSE(many.IsTwoColors(c0, c1));

  // Grey detection.
  EXPECT_FALSE(many.IsGrayScale());
  TIEBitmap g(3, 3, ie24RGB);
  g.Fill(TRGB{7, 7, 7});
  EXPECT_TRUE(g.IsGrayScale());
  CopyAndConvertFormat(g, p, ie8p);
  EXPECT_TRUE(p.IsGrayScale());
  EXPECT_EQ(p.PaletteUsed(), 1);
  CopyAndConvertFormat(many, p, ieCMYK);
  EXPECT_FALSE(p.IsGrayScale());
}

TEST(TIEBitmap, FillAndOneBitPixels) {
  TIEBitmap b(10, 2, ie1g);
  b.SetPixels_ie1g(9, 1, true);
  EXPECT_TRUE(b.Pixels_ie1g(9, 1));
  // Pixel 9 lies in the second byte, and the leftmost pixel is the highest bit: 0x80 shifted right
  // by 1 is 0x40.
  EXPECT_EQ(b.ScanLine(1)[1], 0x40);
  b.Fill(TRGB{255, 255, 255});
  EXPECT_EQ(b.GetPixelRGB(0, 0), (TRGB{255, 255, 255}));
  TIEBitmap c(2, 2, ie8p);
  // With no palette entries in use, Fill has to add its colour itself, taking the count from 0 to
  // 1.
  c.SetPaletteUsed(0);
  c.Fill(TRGB{1, 2, 3});
  EXPECT_EQ(c.PaletteUsed(), 1);
  EXPECT_EQ(c.GetPixelRGB(1, 1), (TRGB{1, 2, 3}));
  TIEBitmap f(2, 2, ie32f);
  f.Fill(TRGB{255, 255, 255});
  float v;
  // Four bytes in is the second float of the row. White is stored as 1.0, not 255.
  std::memcpy(&v, f.ScanLine(1) + 4, 4);
  EXPECT_FLOAT_EQ(v, 1.0f);
}

TEST(TIEBitmap, ResizeWithBackgroundAndCheckFormat) {
  for (TIEPixelFormat pf : {ie1g, ie8p, ie24RGB, ie16g}) {
    SCOPED_TRACE(pf);
    TIEBitmap b(3, 2, ie24RGB);
    b.Fill(TRGB{0, 0, 0});
    b.ConvertToPixelFormat(pf);
    // The last two arguments are the colour and the alpha of the added area. The bitmap had no
    // alpha channel, so Resize creates one: 255 over the old pixels, 0 over the new ones.
    b.Resize(5, 4, TRGB{255, 255, 255}, 0);
    EXPECT_EQ(b.GetPixelRGB(2, 1), TRGB{});
    EXPECT_EQ(b.GetPixelRGB(4, 0), (TRGB{255, 255, 255}));
    EXPECT_EQ(b.GetPixelRGB(0, 3), (TRGB{255, 255, 255}));
    ASSERT_TRUE(b.HasAlphaChannel());
    EXPECT_EQ(b.AlphaChannel().ScanLine(1)[2], 255);
    EXPECT_EQ(b.AlphaChannel().ScanLine(0)[4], 0);
    EXPECT_EQ(b.AlphaChannel().ScanLine(3)[0], 0);
  }
  TIEBitmap c(2, 2, ieCMYK);
  // An empty set accepts whatever format the bitmap has.
  EXPECT_TRUE(c.CheckFormat(0, false));
  // With false as second argument the call only reports a mismatch; with true it converts the
  // bitmap to a format from the set.
  EXPECT_FALSE(c.CheckFormat(IEPixelFormatSet({ie8g, ie24RGB}), false));
  EXPECT_EQ(c.PixelFormat(), ieCMYK);
  EXPECT_TRUE(c.CheckFormat(IEPixelFormatSet({ie8g, ie24RGB}), true));
  EXPECT_EQ(c.PixelFormat(), ie24RGB);
  // Neither allowed format keeps colour, and ie1g is chosen here although ie16g is also in the
  // set.
  EXPECT_TRUE(c.CheckFormat(IEPixelFormatSet({ie16g, ie1g}), true));
  EXPECT_EQ(c.PixelFormat(), ie1g);
}

// Reloading a picture of the same size keeps the block (no fresh memory); Allocate still gives
// zeros, AllocateUninitialized clears only the row padding; a much smaller picture gives the
// block back.
TEST(TIEBitmap, BlockReuse) {
  for (int w : {5, 1500}) {  // a malloc'd block and a mapped one (over 4 MiB)
    SCOPED_TRACE(w);
    const int h = 1000;
    TIEBitmap b(w, h, ie24RGB);
    std::memset(b.ScanLine(0), 0xAB, b.DataSize());
    const uint8_t* block = b.ScanLine(0);
    b.Allocate(w, h, ie24RGB);
    EXPECT_EQ(b.ScanLine(0), block);
    const std::vector<uint8_t> zeros(b.DataSize(), 0);
    EXPECT_EQ(std::memcmp(b.ScanLine(0), zeros.data(), zeros.size()), 0);

    std::memset(b.ScanLine(0), 0xAB, b.DataSize());
    b.AllocateUninitialized(w, h, ie24RGB);
    EXPECT_EQ(b.ScanLine(0), block);
    // Width 5 uses 15 of 16 bytes, leaving one padding byte to check. Width 1500 uses 4500,
    // already a multiple of 4, so the padding loop has nothing to do there.
    const size_t used = size_t(w) * 3, rl = size_t(b.Rowlen());
    for (int y : {0, h - 1}) {
      EXPECT_EQ(b.ScanLine(y)[used - 1], 0xAB);  // pixels left as they were
      for (size_t i = used; i < rl; ++i) EXPECT_EQ(b.ScanLine(y)[i], 0) << y;
    }
    // For width 5 this is 2 x 250 at 8 bytes a row, 2000 bytes against the former 16000.
    b.Allocate(w / 5 + 1, h / 4, ie24RGB);
    EXPECT_LT(b.Capacity(), zeros.size());
  }
}

// In-place growth keeps the bytes where they are, through the malloc'd and the mapped block
// (moved by the page tables); the new size is then read over the same bytes.
TEST(TIEBitmap, ReserveBytesAndSetSizeOverBytes) {
  TIEBitmap b = MakeColourful(7, 5);
  // Copied out because growing the reservation may move the block and leave old pointers dangling.
  const std::vector<uint8_t> before(b.ScanLine(0), b.ScanLine(0) + b.DataSize());
  for (size_t bytes : {size_t(1000), size_t(5) << 20, size_t(13) << 20}) {
    SCOPED_TRACE(bytes);
    ASSERT_TRUE(b.ReserveBytes(bytes));
    EXPECT_GE(b.Capacity(), bytes);
    EXPECT_EQ(b.Width(), 7);
    EXPECT_EQ(std::memcmp(b.ScanLine(0), before.data(), before.size()), 0);
    // Byte 999 at the earliest, well past the 120 bytes of the picture, so the comparison in the
    // next round still holds.
    b.ScanLine(0)[bytes - 1] = 0x5A;  // the whole reservation is writable
  }
  EXPECT_FALSE(b.ReserveBytes(b.AllocationLimit() + 1));
  b.SetSizeOverBytes(4, 5, ie8g);
  EXPECT_EQ(b.PixelFormat(), ie8g);
  EXPECT_EQ(b.Rowlen(), 4);
  // Rows are now 4 bytes long, so row 1 begins at byte 4, which used to belong to the second pixel
  // of row 0.
  EXPECT_EQ(b.ScanLine(1)[0], before[4]);  // the same bytes, read at the new row length
  // Refused for its size, and the bitmap must keep the dimensions it had.
  EXPECT_THROW(b.SetSizeOverBytes(100000, 100000, ie24RGB), EIEOutOfMemory);
  EXPECT_EQ(b.Width(), 4);
}

// A copy of the bitmap's own alpha channel into the bitmap (the source lives inside the target).
TEST(TIEBitmap, AssignFromOwnAlphaChannel) {
  TIEBitmap b = MakeColourful(6, 3);
  b.AlphaChannel().ScanLine(1)[2] = 77;
  // Assign replaces the target's alpha channel, which here is the source itself, so the pixels
  // must be taken over before that channel is released.
  b.Assign(*b.AlphaChannelPtr());
  EXPECT_EQ(b.PixelFormat(), ie8g);
  EXPECT_EQ(b.ScanLine(1)[2], 77);
  EXPECT_FALSE(b.HasAlphaChannel());
}
