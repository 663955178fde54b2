// The level steps: exact values against a literal reference, the sizes of a rebuild, the checks of
// every input, the level code, and a round trip through a product made from a real photo.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "app/levels.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/view.h"
#include "productgen.h"
#include "test_support.h"

using productgen::SamePixels;

namespace {

TIEBitmap Solid(int w, int h, uint8_t v) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) std::memset(b.ScanLine(y), v, size_t(w) * 3);
  return b;
}

uint8_t Px(const TIEBitmap& b, int x, int y, int c = 0) { return b.ScanLine(y)[3 * x + c]; }

// Every code path of the steps: the widest vectors the CPU has, then narrower ones, then plain
// code (paths the CPU lacks fall back to the next, so they are still run once each).
constexpr int kVectorPaths[] = {512, 256, 128, 0};

// Puts the level settings back whatever a test did.
struct LevelSettings {
  ~LevelSettings() {
    SetLevelVectorLimit(512);
    SetLevelThreads(0);
  }
};

// Reference of one level: the plain steps with the crops between them.
void RefLevel(TIEBitmap& img, const TIEBitmap& lw, const TIEBitmap& lh, int trimW, int trimH) {
  productgen::RefWidthStep(img, &lw);
  img.SetWidth(img.Width() - trimW);
  productgen::RefHeightStep(img, &lh);
  img.SetHeight(img.Height() - trimH);
}

}  // namespace

TEST(Levels, ClampByteTakesSixteenBits) {
  struct Case {
    int in;
    int out;
  } cases[] = {{-1, 0}, {0, 0}, {127, 127}, {255, 255}, {256, 255}, {1275, 255}, {-255, 0},
               {65536 + 7, 7}, {65535, 0}, {32768, 0}, {32767, 255}};
  for (const auto& c : cases) EXPECT_EQ(ClampByte(c.in), c.out) << c.in;
}

TEST(Levels, StepsMatchTheReferenceOnRandomImages) {
  LevelSettings restore;
  std::mt19937 rng(7);
  for (int bits : kVectorPaths)
  for (int w : {0, 1, 2, 3, 4, 5, 7, 8, 30, 31, 32, 42, 44, 53, 86, 100, 131, 301}) {
    for (int h : {1, 2, 3, 5, 9, 10, 11}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << ", vectors " << bits);
      SetLevelVectorLimit(bits);
      const TIEBitmap img = productgen::RandomBitmap(w, h, rng);
      // Layers larger than needed show which columns and rows are taken.
      const TIEBitmap lw = productgen::RandomBitmap(w / 3 + 2, h + 3, rng);
      const TIEBitmap lh = productgen::RandomBitmap(w + 2, h / 3 + 3, rng);

      TIEBitmap fast = img, ref = img;
      ASSERT_TRUE(UpscaleWidthWithLayer(fast, lw));
      productgen::RefWidthStep(ref, &lw);
      EXPECT_TRUE(SamePixels(fast, ref)) << "guided width";
      EXPECT_EQ(fast.Width(), 4 * (w / 3));

      fast = img, ref = img;
      ASSERT_TRUE(UpscaleHeightWithLayer(fast, lh));
      productgen::RefHeightStep(ref, &lh);
      EXPECT_TRUE(SamePixels(fast, ref)) << "guided height";
      EXPECT_EQ(fast.Height(), 4 * (h / 3));

      fast = img, ref = img;
      ASSERT_TRUE(UpscaleWidth(fast));
      productgen::RefWidthStep(ref, nullptr);
      EXPECT_TRUE(SamePixels(fast, ref)) << "predicted width";

      fast = img, ref = img;
      ASSERT_TRUE(UpscaleHeight(fast));
      productgen::RefHeightStep(ref, nullptr);
      EXPECT_TRUE(SamePixels(fast, ref)) << "predicted height";
    }
  }
}

TEST(Levels, SmoothBlocksMatchesTheReference) {
  std::mt19937 rng(11);
  for (int a : {-4, 0, 1, 8, 40, 300, 32767}) {
    for (auto [w, h] : {std::pair{4, 4}, {5, 5}, {6, 7}, {17, 12}, {40, 33}}) {
      SCOPED_TRACE(testing::Message() << "a=" << a << " " << w << "x" << h);
      // Smooth content so that many blocks fall under the threshold.
      TIEBitmap fast = productgen::SmoothBitmap(w, h, rng), ref = fast;
      ASSERT_TRUE(SmoothBlocks(fast, int16_t(a)));
      productgen::RefSmoothBlocks(ref, a);
      EXPECT_TRUE(SamePixels(fast, ref));
    }
  }
}

TEST(Levels, SmoothBlocksPullsQuietBlocksAndLeavesBusyOnes) {
  // Mean of the block at (1,1) is 100; its neighbours are 60, so the values move towards them
  // but no further than a/2 = 4 below the mean.
  TIEBitmap quiet = Solid(8, 8, 60);
  for (int y : {1, 2})
    for (int x : {1, 2}) std::memset(quiet.ScanLine(y) + 3 * x, 100, 3);
  TIEBitmap busy = quiet;
  std::memset(busy.ScanLine(2) + 6, 108, 3);  // LR differs from the mean (102) by 6 < 8 ...
  busy.ScanLine(2)[6] = 140;                  // ... but its blue value by 30: blue stays
  ASSERT_TRUE(SmoothBlocks(quiet, 8));
  for (int y : {1, 2})
    for (int x : {1, 2}) EXPECT_EQ(Px(quiet, x, y), 96) << x << "," << y;
  const TIEBitmap before = busy;
  ASSERT_TRUE(SmoothBlocks(busy, 8));
  for (int y : {1, 2})
    for (int x : {1, 2}) EXPECT_EQ(Px(busy, x, y, 0), Px(before, x, y, 0)) << "blue at " << x << "," << y;
  EXPECT_LT(Px(busy, 1, 1, 2), 100);  // red of the same block was smoothed
}

TEST(Levels, GroupValuesOfTheEdgeCases) {
  // A residual of 127 keeps the middle samples: D1 = D2 = S1.
  TIEBitmap img(3, 1, ie24RGB);
  const uint8_t s[3] = {10, 77, 200};
  for (int x = 0; x < 3; ++x) std::memset(img.ScanLine(0) + 3 * x, s[x], 3);
  ASSERT_TRUE(UpscaleWidthWithLayer(img, Solid(1, 1, 127)));
  EXPECT_EQ(Px(img, 1, 0), 77);
  EXPECT_EQ(Px(img, 2, 0), 77);
  EXPECT_EQ(Px(img, 0, 0), (5 * 10 - 77) < 0 ? 0 : (5 * 10 - 77) >> 2);
  EXPECT_EQ(Px(img, 3, 0), ((5 * 200 - 77) >> 2) > 255 ? 255 : (5 * 200 - 77) >> 2);

  // S0 = 0 and D1 = 5: D0 = ClampByte(-5 asr 2) = ClampByte(-2) = 0; S1 = 5, R = 127.
  TIEBitmap col(1, 3, ie24RGB);
  const uint8_t t[3] = {0, 5, 9};
  for (int y = 0; y < 3; ++y) std::memset(col.ScanLine(y), t[y], 3);
  ASSERT_TRUE(UpscaleHeightWithLayer(col, Solid(1, 1, 127)));
  ASSERT_EQ(col.Height(), 4);
  EXPECT_EQ(Px(col, 0, 0), 0);
  EXPECT_EQ(Px(col, 0, 1), 5);
  EXPECT_EQ(Px(col, 0, 2), 5);
  EXPECT_EQ(Px(col, 0, 3), (5 * 9 - 5) >> 2);

  // Predicted step with a falling edge: d = S2 - S0 = -100 -> asr(-100,3) = -13, asr(-100,1) = -50.
  TIEBitmap p(3, 1, ie24RGB);
  const uint8_t q[3] = {150, 100, 50};
  for (int x = 0; x < 3; ++x) std::memset(p.ScanLine(0) + 3 * x, q[x], 3);
  ASSERT_TRUE(UpscaleWidth(p));
  EXPECT_EQ(Px(p, 1, 0), 100 - 13 + 50);
  EXPECT_EQ(Px(p, 2, 0), 2 * 100 - 137);
}

// The guided middle value depends on the middle sample and the residual alone, and the other
// results on one sample and one earlier result: an image with every (sample, residual) pair,
// the outer samples running through other values, checks the byte arithmetic of the vector code
// against the plain formulas for every input that matters, across and down.
TEST(Levels, GuidedStepsForEverySampleAndResidual) {
  LevelSettings restore;
  TIEBitmap across(768, 256, ie24RGB), residual(256, 256, ie24RGB);
  for (int y = 0; y < 256; ++y)
    for (int g = 0; g < 256; ++g)
      for (int c = 0; c < 3; ++c) {
        uint8_t* s = across.ScanLine(y) + 9 * g + c;
        s[0] = uint8_t(g * 7 + y * 3 + 85 * c);
        s[3] = uint8_t(y + 85 * c);
        s[6] = uint8_t(g * 11 + y * 5 + 1 + 85 * c);
        residual.ScanLine(y)[3 * g + c] = uint8_t(g);
      }
  // The same turned on its side for the height step.
  TIEBitmap down(256, 768, ie24RGB), residualDown(256, 256, ie24RGB);
  for (int y = 0; y < 768; ++y)
    for (int x = 0; x < 256; ++x) std::memcpy(down.ScanLine(y) + 3 * x, across.ScanLine(x) + 3 * y, 3);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) std::memcpy(residualDown.ScanLine(y) + 3 * x, residual.ScanLine(x) + 3 * y, 3);

  TIEBitmap refAcross = across, refDown = down;
  productgen::RefWidthStep(refAcross, &residual);
  productgen::RefHeightStep(refDown, &residualDown);
  for (int bits : kVectorPaths) {
    SCOPED_TRACE(bits);
    SetLevelVectorLimit(bits);
    TIEBitmap a = across, d = down;
    ASSERT_TRUE(UpscaleWidthWithLayer(a, residual));
    ASSERT_TRUE(UpscaleHeightWithLayer(d, residualDown));
    EXPECT_TRUE(SamePixels(a, refAcross));
    EXPECT_TRUE(SamePixels(d, refDown));
  }
}

// Several levels of odd sizes with trims, the last large enough to run on several threads, in
// place: the same bytes as the plain steps whatever the vector code and the thread count.
TEST(Levels, SeveralLevelsMatchThePlainStepsOnAnyThreads) {
  LevelSettings restore;
  std::mt19937 rng(41);
  const TIEBitmap base = productgen::RandomBitmap(901, 649, rng);
  struct Level {
    TIEBitmap lw, lh;
    int trimW, trimH;
  };
  std::vector<Level> levels;
  TIEBitmap ref = base;
  for (auto [trimW, trimH] : {std::pair{1, 2}, {0, 1}, {3, 0}}) {
    Level l;
    l.lw = productgen::RandomBitmap(ref.Width() / 3, ref.Height(), rng);
    l.lh = productgen::RandomBitmap(LevelWidth(ref.Width(), trimW), ref.Height() / 3, rng);
    l.trimW = trimW;
    l.trimH = trimH;
    RefLevel(ref, l.lw, l.lh, trimW, trimH);
    levels.push_back(std::move(l));
  }
  ASSERT_GE(uint64_t(ref.Rowlen()) * uint64_t(ref.Height()), uint64_t(8) << 20) << "the last level runs threaded";
  for (auto [bits, threads] : {std::pair{512, 1}, {512, 3}, {512, 0}, {0, 3}}) {
    SCOPED_TRACE(testing::Message() << "vectors " << bits << ", threads " << threads);
    SetLevelVectorLimit(bits);
    SetLevelThreads(threads);
    TIEBitmap img = base;
    for (const Level& l : levels) ASSERT_EQ(RebuildLevel(img, l.lw, l.lh, l.trimW, l.trimH), TLevelResult::lrOK);
    EXPECT_TRUE(SamePixels(img, ref));
  }
}

TEST(Levels, LeftmostColumnsBeyondThreeGroupsTakeNoPart) {
  std::mt19937 rng(3);
  TIEBitmap a = productgen::RandomBitmap(301, 4, rng), b = a;
  for (int y = 0; y < 4; ++y) b.ScanLine(y)[0] ^= 0xFF;  // only the dropped column differs
  const TIEBitmap layer = productgen::RandomBitmap(100, 4, rng);
  ASSERT_TRUE(UpscaleWidthWithLayer(a, layer));
  ASSERT_TRUE(UpscaleWidthWithLayer(b, layer));
  EXPECT_EQ(a.Width(), 400);
  EXPECT_TRUE(SamePixels(a, b));

  TIEBitmap narrow = Solid(2, 5, 9);
  ASSERT_TRUE(UpscaleWidthWithLayer(narrow, Solid(1, 5, 127)));
  EXPECT_EQ(narrow.Width(), 0);
  EXPECT_EQ(narrow.Height(), 5);
}

TEST(Levels, RebuildSizesFollowTheLevelCode) {
  // Code 211000000: two levels, one column and one row trimmed after level 1.
  const TLevelTable t = LevelTableFromNumber(211000000);
  ASSERT_EQ(t[0], 2);
  std::mt19937 rng(5);
  TIEBitmap img = productgen::RandomBitmap(300, 200, rng);
  ASSERT_EQ(RebuildLevel(img, productgen::RandomBitmap(100, 200, rng), productgen::RandomBitmap(399, 66, rng), t[1],
                         t[5]),
            TLevelResult::lrOK);
  EXPECT_EQ(img.Width(), 399);
  EXPECT_EQ(img.Height(), 263);  // 200 = 3 x 66 + 2 -> 264, trimmed by one
  ASSERT_EQ(RebuildLevel(img, productgen::RandomBitmap(133, 263, rng), productgen::RandomBitmap(532, 87, rng), t[2],
                         t[6]),
            TLevelResult::lrOK);
  EXPECT_EQ(img.Width(), 532);
  EXPECT_EQ(img.Height(), 348);
}

TEST(Levels, RebuildLevelEqualsTheStepsAndCrops) {
  LevelSettings restore;
  std::mt19937 rng(9);
  // 14 wide: one short block of groups; 128 wide: 42 groups, the trims cut the last block.
  for (int bits : kVectorPaths)
  for (int w : {14, 128})
  for (int trimW = 0; trimW <= 9; trimW += 3)
    for (int trimH : {0, 1, 5, 9}) {
      SCOPED_TRACE(testing::Message() << w << " wide, trims " << trimW << "," << trimH << ", vectors " << bits);
      SetLevelVectorLimit(bits);
      const TIEBitmap img = productgen::RandomBitmap(w, 13, rng);
      const TIEBitmap lw = productgen::RandomBitmap(w / 3, 13, rng);
      const TIEBitmap lh = productgen::RandomBitmap(4 * (w / 3), 4, rng);
      TIEBitmap fused = img, plain = img;
      ASSERT_EQ(RebuildLevel(fused, lw, lh, trimW, trimH), TLevelResult::lrOK);
      ASSERT_TRUE(UpscaleWidthWithLayer(plain, lw));
      plain.SetWidth(plain.Width() - trimW);
      ASSERT_TRUE(UpscaleHeightWithLayer(plain, lh));
      plain.SetHeight(plain.Height() - trimH);
      EXPECT_TRUE(SamePixels(fused, plain));
    }
}

// A level large enough for the image's block to grow by moving its pages (over 4 MiB) and for
// its rows to be written past the cache (over 8 MiB), with rows whose length needs padding and
// that start at every offset within a cache line: the same as the plain steps on every path.
TEST(Levels, RebuildLevelOfALargeImageEqualsTheSteps) {
  LevelSettings restore;
  std::mt19937 rng(21);
  const TIEBitmap img = productgen::RandomBitmap(1301, 1700, rng);
  const TIEBitmap lw = productgen::RandomBitmap(433, 1700, rng);
  const TIEBitmap lh = productgen::RandomBitmap(1731, 566, rng);
  SetLevelThreads(1);
  for (int bits : kVectorPaths) {
    SCOPED_TRACE(bits);
    SetLevelVectorLimit(bits);
    TIEBitmap fused = img, plain = img;
    ASSERT_EQ(RebuildLevel(fused, lw, lh, 1, 2), TLevelResult::lrOK);
    ASSERT_TRUE(UpscaleWidthWithLayer(plain, lw));
    plain.SetWidth(plain.Width() - 1);
    ASSERT_TRUE(UpscaleHeightWithLayer(plain, lh));
    plain.SetHeight(plain.Height() - 2);
    EXPECT_TRUE(SamePixels(fused, plain));
    EXPECT_EQ(fused.ScanLine(0)[fused.Rowlen() - 1], 0);  // padding cleared (1731 * 3 bytes used)
  }
}

// A large rebuild runs in bands on several threads, in place; the bytes must be those of one
// thread whatever the thread count, with trims that cut the last group, with a width layer
// that is the image itself (a second bitmap is used) and for the enhancement.
TEST(Levels, ThreadedRebuildEqualsOneThread) {
  struct ThreadSetting {
    ~ThreadSetting() { SetLevelThreads(0); }
  } restore;
  std::mt19937 rng(33);
  const TIEBitmap img = productgen::RandomBitmap(1301, 1500, rng);
  const TIEBitmap lw = productgen::RandomBitmap(433, 1500, rng);
  const TIEBitmap lh = productgen::RandomBitmap(1732, 500, rng);
  enum class Kind { kLayers, kSelfLayer, kEnhance };
  struct Case {
    const char* name;
    Kind kind;
    int trimW, trimH;
  };
  const Case cases[] = {
      {"no trims", Kind::kLayers, 0, 0},
      {"trims cutting the last group", Kind::kLayers, 1, 2},
      {"width layer is the image", Kind::kSelfLayer, 0, 3},
      {"enhancement", Kind::kEnhance, 0, 0},
  };
  auto rebuild = [&](const Case& c, int threads) {
    SetLevelThreads(threads);
    TIEBitmap b = img;
    TLevelResult r = TLevelResult::lrOK;
    switch (c.kind) {
      case Kind::kLayers: r = RebuildLevel(b, lw, lh, c.trimW, c.trimH); break;
      case Kind::kSelfLayer: r = RebuildLevel(b, b, lh, c.trimW, c.trimH); break;
      case Kind::kEnhance: r = EnhanceImage(b); break;
    }
    EXPECT_EQ(r, TLevelResult::lrOK);
    return b;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TIEBitmap one = rebuild(c, 1);
    for (int threads : {2, 3, 0}) {
      SCOPED_TRACE(threads);
      const TIEBitmap many = rebuild(c, threads);
      EXPECT_TRUE(SamePixels(many, one));
    }
  }
}

TEST(Levels, EveryInputIsCheckedBeforeAPixelChanges) {
  std::mt19937 rng(13);
  const TIEBitmap img = productgen::RandomBitmap(30, 21, rng);  // m = 10 across, 7 down
  const TIEBitmap goodW = productgen::RandomBitmap(10, 21, rng);
  const TIEBitmap goodH = productgen::RandomBitmap(40, 7, rng);
  TIEBitmap grey(10, 21, ie8g), empty;
  struct Case {
    const char* what;
    TIEBitmap image, lw, lh;
    int trimW, trimH;
    TLevelResult expect;
  };
  TIEBitmap greyImage(30, 21, ie8g);
  Case cases[] = {
      {"grey image", greyImage, goodW, goodH, 0, 0, TLevelResult::lrBadImage},
      {"missing width layer", img, empty, goodH, 0, 0, TLevelResult::lrBadWidthLayer},
      {"width layer too narrow", img, productgen::RandomBitmap(9, 21, rng), goodH, 0, 0, TLevelResult::lrBadWidthLayer},
      {"width layer too short", img, productgen::RandomBitmap(10, 20, rng), goodH, 0, 0, TLevelResult::lrBadWidthLayer},
      {"grey width layer", img, grey, goodH, 0, 0, TLevelResult::lrBadWidthLayer},
      {"missing height layer", img, goodW, empty, 0, 0, TLevelResult::lrBadHeightLayer},
      {"height layer too narrow", img, goodW, productgen::RandomBitmap(39, 7, rng), 0, 0, TLevelResult::lrBadHeightLayer},
      {"height layer too short", img, goodW, productgen::RandomBitmap(40, 6, rng), 0, 0, TLevelResult::lrBadHeightLayer},
      // After a trim of 1 the image is 39 wide: a 39-pixel height layer is then enough.
      {"trimmed width", img, goodW, productgen::RandomBitmap(39, 7, rng), 1, 0, TLevelResult::lrOK},
      {"trim wider than the image", img, goodW, goodH, 41, 0, TLevelResult::lrBadTrim},
      {"negative trim", img, goodW, goodH, -1, 0, TLevelResult::lrBadTrim},
      {"trim higher than the image", img, goodW, goodH, 0, 29, TLevelResult::lrBadTrim},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TIEBitmap work = c.image;
    EXPECT_EQ(RebuildLevel(work, c.lw, c.lh, c.trimW, c.trimH), c.expect);
    if (c.expect != TLevelResult::lrOK) {
      EXPECT_TRUE(work.PixelFormat() != ie24RGB || SamePixels(work, c.image));
    }
    EXPECT_FALSE(LevelResultText(c.expect).empty());
  }
  // The single steps refuse the same inputs and leave the image alone.
  TIEBitmap work = img;
  EXPECT_FALSE(UpscaleWidthWithLayer(work, productgen::RandomBitmap(9, 21, rng)));
  EXPECT_FALSE(UpscaleHeightWithLayer(work, productgen::RandomBitmap(30, 6, rng)));
  EXPECT_FALSE(UpscaleHeightWithLayer(work, grey));
  EXPECT_TRUE(SamePixels(work, img));
  TIEBitmap g = greyImage;
  EXPECT_FALSE(UpscaleWidth(g));
  EXPECT_FALSE(UpscaleHeight(g));
  EXPECT_FALSE(SmoothBlocks(g, 8));
  EXPECT_EQ(EnhanceImage(g), TLevelResult::lrBadImage);
}

TEST(Levels, StepsOnViews) {
  TImageView main, layer;
  main.IEBitmap() = Solid(9, 6, 50);
  layer.IEBitmap() = Solid(3, 6, 127);
  ASSERT_TRUE(UpscaleWidthWithLayer(main, layer));
  EXPECT_EQ(main.IEBitmap().Width(), 12);
  layer.IEBitmap() = Solid(12, 2, 127);
  ASSERT_TRUE(UpscaleHeightWithLayer(main, layer));
  EXPECT_EQ(main.IEBitmap().Height(), 8);
  ASSERT_TRUE(SmoothBlocks(main, 8));
  ASSERT_TRUE(UpscaleWidth(main));
  ASSERT_TRUE(UpscaleHeight(main));
  EXPECT_EQ(main.IEBitmap().Width(), 16);
  EXPECT_EQ(main.IEBitmap().Height(), 8);
}

TEST(Levels, EnhancementSmoothsThenUpscalesWithoutTrims) {
  std::mt19937 rng(17);
  const TIEBitmap img = productgen::SmoothBitmap(31, 20, rng);
  TIEBitmap e = img, ref = img;
  ASSERT_EQ(EnhanceImage(e), TLevelResult::lrOK);
  productgen::RefSmoothBlocks(ref, 8);
  productgen::RefWidthStep(ref, nullptr);
  productgen::RefHeightStep(ref, nullptr);
  EXPECT_EQ(e.Width(), 40);
  EXPECT_EQ(e.Height(), 24);
  EXPECT_TRUE(SamePixels(e, ref));
}

TEST(Levels, LevelCode) {
  struct Case {
    std::u16string comment;
    bool valid;
  } cases[] = {
      {u"211000000", true},
      {u"  211000000\t ", true},
      {std::u16string(u"211000000") + char16_t(0), true},  // the comment keeps its terminating zero
      {u"21100000", false},
      {u"2110000000", false},
      {u"+21100000", false},
      {u"-21100000", false},
      {u"$12345678", false},
      {u"2110 0000", false},
      {u"", false},
      {u"\uFF12\uFF11\uFF11000000", false},  // full-width digits are no digits here
  };
  for (const auto& c : cases) {
    TLevelTable t{};
    t.fill(0xEE);
    EXPECT_EQ(IsLevelCodeText(c.comment), c.valid);
    EXPECT_EQ(LevelTableFromComment(c.comment, t), c.valid);
    if (!c.valid) {
      EXPECT_EQ(t[0], 0xEE) << "table left alone";
    }
  }
  EXPECT_TRUE(IsLevelCodeText(std::string_view(" 123456789 ")));

  const TLevelTable t = LevelTableFromNumber(123456789);
  const TLevelTable want = {1, 2, 4, 6, 8, 3, 5, 7, 9};
  EXPECT_EQ(t, want);
  TLevelTable fromText{};
  ASSERT_TRUE(LevelTableFromComment(u" 123456789", fromText));
  EXPECT_EQ(fromText, want);
}

TEST(Levels, LevelLimit) {
  struct Case {
    int levels, setting, expect;
  } cases[] = {
      {5, 3, 2},  // "Level 3" with a code whose first digit is 5
      {4, 3, 2}, {1, 3, 1}, {4, 4, 3}, {4, 5, 4}, {2, 5, 2}, {0, 3, 0},
      {9, 5, 4},  // only four layer pairs exist
      {9, 99, 4}, {3, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LimitLevels(c.levels, c.setting), c.expect) << c.levels << "/" << c.setting;
  EXPECT_EQ(LevelIconCount(LimitLevels(5, 3)), 3);
}

TEST(Levels, LevelIconColours) {
  using C = TLevelIconColor;
  auto colours = [](bool product, int count, int levels, bool error, bool grey) {
    std::vector<C> v;
    for (int i = 1; i <= 5; ++i) v.push_back(LevelIconElementColor(i, product, count, levels, error, grey));
    return v;
  };
  EXPECT_EQ(colours(true, 3, 2, false, false),
            (std::vector<C>{C::licLime, C::licLime, C::licLime, C::licGreyText, C::licGreyText}));
  // Fewer levels fetched than the code has: the rest are green.
  EXPECT_EQ(colours(true, 2, 4, false, false),
            (std::vector<C>{C::licLime, C::licLime, C::licGreen, C::licGreen, C::licGreyText}));
  EXPECT_EQ(colours(false, 0, 2, false, false),
            (std::vector<C>{C::licOrange, C::licOrange, C::licGreyText, C::licGreyText, C::licGreyText}));
  EXPECT_EQ(colours(true, 3, 2, true, true), std::vector<C>(5, C::licRed));
  EXPECT_EQ(colours(false, 3, 4, false, true), std::vector<C>(5, C::licGreyText));
}

TEST(Levels, RoundTripOfARealPhoto) {
  const auto file = testsupport::CorpusFile("exif-samples/gps__DSCN0010.jpg");
  TIEBitmap photo;
  if (!std::filesystem::exists(file) || !productgen::LoadPhoto(file, photo)) GTEST_SKIP() << "no corpus photo";
  ASSERT_EQ(photo.Width(), 640);
  for (int levels = 1; levels <= 4; ++levels) {
    SCOPED_TRACE(levels);
    const productgen::Product p = productgen::MakeProduct(photo, levels);
    ASSERT_TRUE(IsLevelCodeText(p.levelCode)) << p.levelCode;
    TLevelTable t{};
    ASSERT_TRUE(LevelTableFromComment(std::u16string(p.levelCode.begin(), p.levelCode.end()), t));
    EXPECT_EQ(t, p.table);
    EXPECT_LT(p.base.Width(), photo.Width());
    TIEBitmap out;
    ASSERT_TRUE(productgen::Rebuild(p, out));
    ASSERT_EQ(out.Width(), photo.Width());
    ASSERT_EQ(out.Height(), photo.Height());
    const double psnr = productgen::PsnrOf(out, photo);
    // Three samples and one residual per four pixels cannot carry every detail: about 40 dB
    // after four levels, more with fewer.
    EXPECT_GT(psnr, 38.0) << "PSNR " << psnr;
  }
}

TEST(Levels, RoundTripThroughJpegFiles) {
  // The product as the service stores it: every piece a JPEG file, the level code in the
  // thumbnail's comment. The rebuild then carries the JPEG loss of each piece.
  std::mt19937 rng(23);
  const TIEBitmap photo = productgen::SmoothBitmap(320, 240, rng);
  const productgen::Product p = productgen::MakeProduct(photo, 2);
  testsupport::TempDir dir;
  if (!productgen::SaveProductFiles(p, dir.path(), "shot", 100)) GTEST_SKIP() << "no JPEG writer yet";
  auto load = [&](const std::string& file, TIEBitmap& b) {
    auto io = TImageIO::CreateFromBitmap(b);
    return io->LoadFromFileJpeg(dir / file) && b.PixelFormat() == ie24RGB;
  };
  TIEBitmap thumb;
  auto tio = TImageIO::CreateFromBitmap(thumb);
  ASSERT_TRUE(tio->LoadFromFileJpeg(dir / "shot_tn.jpg"));
  TLevelTable t{};
  ASSERT_TRUE(LevelTableFromComment(tio->Params().EXIF_UserComment, t)) << "comment carries the code";
  EXPECT_EQ(t, p.table);
  productgen::Product loaded;
  loaded.levels = t[0];
  loaded.table = t;
  ASSERT_TRUE(load("shot.jpg", loaded.base));
  for (int slot = 1; slot <= 2 * loaded.levels; ++slot)
    ASSERT_TRUE(load("shot_" + productgen::LayerSuffix(slot) + ".jpg", loaded.layers[size_t(slot - 1)]));
  TIEBitmap out;
  ASSERT_TRUE(productgen::Rebuild(loaded, out));
  ASSERT_EQ(out.Width(), 320);
  ASSERT_EQ(out.Height(), 240);
  EXPECT_GT(productgen::PsnrOf(out, photo), 30.0);
}

TEST(Levels, RoundTripOfAnOddSizedImage) {
  // Sizes that need trims at every level, on photo-like content.
  std::mt19937 rng(21);
  const TIEBitmap photo = productgen::SmoothBitmap(437, 251, rng);
  const productgen::Product p = productgen::MakeProduct(photo, 4);
  TIEBitmap out;
  ASSERT_TRUE(productgen::Rebuild(p, out));
  ASSERT_EQ(out.Width(), 437);
  ASSERT_EQ(out.Height(), 251);
  EXPECT_GT(productgen::PsnrOf(out, photo), 38.0);
  // A layer of the wrong size ends the rebuild instead of reading past it.
  productgen::Product bad = p;
  bad.layers[2].SetWidth(bad.layers[2].Width() - 1);
  EXPECT_FALSE(productgen::Rebuild(bad, out));
}
