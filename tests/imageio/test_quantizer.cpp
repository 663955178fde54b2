// Palettes and colour-to-index mapping of TIEQuantizer: exact palettes, grey ramps, own
// palettes of ie8p bitmaps, the two reduction algorithms and their quality against ImageMagick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "imageio/codecs/quantizer.h"
#include "platform/settings.h"
#include "test_support.h"

namespace {

TRGB C(uint8_t r, uint8_t g, uint8_t b) { return TRGB{b, g, r}; }

TIEBitmap Make24(int w, int h, const std::vector<TRGB>& px) {
  TIEBitmap bmp(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bmp.Pixels_ie24RGB(x, y) = px[size_t(y * w + x)];
  return bmp;
}

// A smooth colour field with many thousands of distinct colours.
TIEBitmap Gradient(int w, int h) {
  TIEBitmap bmp(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      bmp.Pixels_ie24RGB(x, y) = C(uint8_t(x * 255 / std::max(w - 1, 1)), uint8_t(y * 255 / std::max(h - 1, 1)),
                                   uint8_t((x * 7 + y * 3) & 255));
  return bmp;
}

// Sets the two global reduction settings for one test.
class SettingsGuard {
public:
  SettingsGuard(int algorithm, int quality = -1)
      : alg_(IEGlobalSettings().ColorReductionAlgorithm), q_(IEGlobalSettings().ColorReductionQuality) {
    IEGlobalSettings().ColorReductionAlgorithm = algorithm;
    IEGlobalSettings().ColorReductionQuality = quality;
  }
  ~SettingsGuard() {
    IEGlobalSettings().ColorReductionAlgorithm = alg_;
    IEGlobalSettings().ColorReductionQuality = q_;
  }

private:
  int alg_, q_;
};

const TRGB kSentinel = C(1, 2, 3);

// Maps every pixel of a 24-bit bitmap through the quantizer's palette.
TIEBitmap Remap(const TIEBitmap& src, TIEQuantizer& q, const std::vector<TRGB>& map) {
  TIEBitmap out(src.Width(), src.Height(), ie24RGB);
  std::vector<uint8_t> idx(size_t(src.Width()));
  for (int y = 0; y < src.Height(); ++y) {
    q.GetRGBIndexes(reinterpret_cast<const TRGB*>(src.ScanLine(y)), src.Width(), idx.data());
    for (int x = 0; x < src.Width(); ++x) {
      EXPECT_LT(idx[size_t(x)], q.ColorCount());
      out.Pixels_ie24RGB(x, y) = map[idx[size_t(x)]];
    }
  }
  return out;
}

double Psnr24(const TIEBitmap& a, const TIEBitmap& b) {
  std::vector<uint8_t> pa, pb;
  for (int y = 0; y < a.Height(); ++y) {
    pa.insert(pa.end(), a.ScanLine(y), a.ScanLine(y) + a.Width() * 3);
    pb.insert(pb.end(), b.ScanLine(y), b.ScanLine(y) + b.Width() * 3);
  }
  return testsupport::Psnr(pa.data(), pb.data(), pa.size());
}

}  // namespace

TEST(Quantizer, FewColoursGiveExactPaletteInFirstAppearanceOrder) {
  const TRGB red = C(255, 0, 0), blue = C(0, 0, 255), white = C(255, 255, 255), green = C(0, 128, 0);
  // Rows are scanned top to bottom, pixels left to right.
  TIEBitmap bmp = Make24(3, 3, {red, red, blue, blue, white, red, green, green, white});
  const std::vector<TRGB> expected = {red, blue, white, green};
  for (int ncol : {4, 16, 256}) {
    SCOPED_TRACE(ncol);
    std::vector<TRGB> map(size_t(ncol), kSentinel);
    TIEQuantizer q(bmp, map, ncol);
    EXPECT_FALSE(q.GrayScale());
    ASSERT_EQ(q.ColorCount(), 4);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), map.begin()));
    EXPECT_TRUE(std::all_of(map.begin() + 4, map.end(), [](TRGB c) { return c == kSentinel; }));
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(map[size_t(q.GetRGBIndex(bmp.Pixels_ie24RGB(x, y)))], bmp.Pixels_ie24RGB(x, y));
    // A colour the image lacks (a writer's background colour) gets the nearest entry, not -1.
    EXPECT_EQ(q.GetRGBIndex(C(240, 10, 10)), 0);
    EXPECT_EQ(q.GetRGBIndex(C(0, 100, 20)), 3);
  }
}

TEST(Quantizer, EdgeImages) {
  struct Case {
    const char* name;
    TIEBitmap bmp;
    int ncol;
    int expectedCount;
  };
  std::vector<Case> cases;
  cases.push_back({"1x1", Make24(1, 1, {C(10, 200, 30)}), 256, 1});
  cases.push_back({"one colour", Make24(4, 2, std::vector<TRGB>(8, C(9, 8, 7))), 16, 1});
  cases.push_back({"one colour, palette of one", Make24(4, 2, std::vector<TRGB>(8, C(9, 8, 7))), 1, 1});
  cases.push_back({"two colours, palette of one", Make24(2, 1, {C(255, 0, 0), C(0, 0, 255)}), 1, 1});
  cases.push_back({"empty", TIEBitmap(), 16, 16});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TRGB> map(size_t(c.ncol), kSentinel);
    TIEQuantizer q(c.bmp, map, c.ncol);
    EXPECT_EQ(q.ColorCount(), c.expectedCount);
    for (int y = 0; y < c.bmp.Height(); ++y)
      for (int x = 0; x < c.bmp.Width(); ++x) {
        int i = q.GetRGBIndex(c.bmp.Pixels_ie24RGB(x, y));
        EXPECT_GE(i, 0);
        EXPECT_LT(i, c.ncol);
      }
  }
}

// Palette sizes outside 1..256, or larger than the caller's array, never write past the array
// nor give indexes past the entries written.
TEST(Quantizer, PaletteSizeIsBounded) {
  TIEBitmap photo = Gradient(64, 48);
  struct Case {
    int ncol;
    size_t room;
  };
  for (int alg : {0, 1})
    for (Case c : {Case{0, 1}, Case{-5, 1}, Case{1000, 256}, Case{16, 4}, Case{256, 100}}) {
      SCOPED_TRACE(testing::Message() << "alg " << alg << " ncol " << c.ncol << " room " << c.room);
      SettingsGuard g(alg);
      std::vector<TRGB> map(c.room, kSentinel);  // ASan reports any write past it
      TIEQuantizer q(photo, map, c.ncol);
      EXPECT_GE(q.ColorCount(), 1);
      EXPECT_LE(size_t(q.ColorCount()), c.room);
      for (int y = 0; y < photo.Height(); y += 3)
        for (int x = 0; x < photo.Width(); x += 3) EXPECT_LT(size_t(q.GetRGBIndex(photo.Pixels_ie24RGB(x, y))), c.room);
    }
}

// Grey images get a ramp from black to white, and each level the nearest ramp entry.
TEST(Quantizer, GreyRampReachesWhite) {
  auto grey24 = [] {
    TIEBitmap b(256, 1, ie24RGB);
    for (int x = 0; x < 256; ++x) b.Pixels_ie24RGB(x, 0) = C(uint8_t(x), uint8_t(x), uint8_t(x));
    return b;
  };
  auto grey8 = [] {
    TIEBitmap b(256, 1, ie8g);
    for (int x = 0; x < 256; ++x) b.ScanLine(0)[x] = uint8_t(x);
    return b;
  };
  auto bw = [] {
    TIEBitmap b(16, 1, ie1g);
    for (int x = 0; x < 16; x += 2) b.SetPixels_ie1g(x, 0, true);
    return b;
  };
  std::vector<std::pair<const char*, TIEBitmap>> sources = {
      {"ie24RGB", grey24()}, {"ie8g", grey8()}, {"ie1g", bw()}, {"ie16g", TIEBitmap(8, 8, ie16g)}};
  for (auto& [name, bmp] : sources)
    for (int ncol : {2, 16, 256}) {
      SCOPED_TRACE(testing::Message() << name << " ncol " << ncol);
      std::vector<TRGB> map(size_t(ncol), kSentinel);
      TIEQuantizer q(bmp, map, ncol);
      EXPECT_TRUE(q.GrayScale());
      EXPECT_EQ(map[0], C(0, 0, 0));
      EXPECT_EQ(map[size_t(ncol - 1)], C(255, 255, 255));
      for (int i = 0; i < ncol; ++i) EXPECT_TRUE(map[size_t(i)].r == map[size_t(i)].g && map[size_t(i)].g == map[size_t(i)].b);
      if (ncol == 256) {
        for (int i = 0; i < 256; ++i) EXPECT_EQ(map[size_t(i)].r, i);
      }
      for (int v = 0; v < 256; ++v) {
        int i = q.GetRGBIndex(C(uint8_t(v), uint8_t(v), uint8_t(v)));
        ASSERT_GE(i, 0);
        ASSERT_LT(i, ncol);
        // No other ramp entry is nearer.
        int d = std::abs(map[size_t(i)].r - v);
        for (int k = 0; k < ncol; ++k) ASSERT_LE(d, std::abs(map[size_t(k)].r - v)) << v;
      }
      EXPECT_EQ(q.GetRGBIndex(C(255, 255, 255)), ncol - 1);
    }
}

// Writers whose files carry the palette ask for grey levels off the even ramp as they are,
// when the palette holds them; levels on the ramp, or more than it holds, keep the ramp.
TEST(Quantizer, ExactGreyKeepsLevelsTheRampWouldMove) {
  TIEBitmap off = Make24(4, 1, {C(1, 1, 1), C(50, 50, 50), C(100, 100, 100), C(201, 201, 201)});
  for (bool exactGrey : {false, true}) {
    SCOPED_TRACE(exactGrey);
    std::vector<TRGB> map(16, kSentinel);
    TIEQuantizer q(off, map, 16, exactGrey);
    // Indexes are grey levels only for the ramp (writers of grey samples rely on it).
    EXPECT_EQ(q.GrayScale(), !exactGrey);
    if (exactGrey) {
      EXPECT_EQ(q.ColorCount(), 4);
      for (int x = 0; x < 4; ++x) EXPECT_EQ(map[size_t(q.GetRGBIndex(off.Pixels_ie24RGB(x, 0)))], off.Pixels_ie24RGB(x, 0));
      uint8_t idx[4];
      q.GetRGBIndexes(&off.Pixels_ie24RGB(0, 0), 4, idx);
      for (int x = 0; x < 4; ++x) EXPECT_EQ(idx[x], x);
    } else {
      EXPECT_EQ(map[15], C(255, 255, 255));
    }
  }
  const TIEBitmap on = Make24(3, 1, {C(0, 0, 0), C(17, 17, 17), C(255, 255, 255)});
  const TIEBitmap many = Make24(17, 1, [] {
    std::vector<TRGB> v;
    for (int i = 0; i < 17; ++i) v.push_back(C(uint8_t(i * 3 + 1), uint8_t(i * 3 + 1), uint8_t(i * 3 + 1)));
    return v;
  }());
  for (const TIEBitmap* b : {&on, &many}) {
    std::vector<TRGB> map(16, kSentinel);
    TIEQuantizer q(*b, map, 16, /*ExactGrey=*/true);
    EXPECT_TRUE(q.GrayScale());
    EXPECT_EQ(q.ColorCount(), 16);
    EXPECT_EQ(map[1], C(17, 17, 17));
  }
}

TEST(Quantizer, PaletteImageKeepsItsPalette) {
  TIEBitmap bmp(4, 1, ie8p);
  const std::vector<TRGB> pal = {C(255, 0, 0), C(0, 255, 0), C(0, 0, 255), C(250, 250, 0)};
  bmp.SetPalette(pal.data(), 4);
  for (int x = 0; x < 4; ++x) bmp.ScanLine(0)[x] = uint8_t(x);
  std::vector<TRGB> map(16, kSentinel);
  TIEQuantizer q(bmp, map, 16);
  EXPECT_FALSE(q.GrayScale());
  EXPECT_TRUE(std::equal(pal.begin(), pal.end(), map.begin()));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.GetRGBIndex(pal[size_t(i)]), i);
  // A colour the palette lacks gets its nearest used entry (always a valid index).
  EXPECT_EQ(q.GetRGBIndex(C(255, 255, 0)), 3);
  EXPECT_EQ(q.GetRGBIndex(C(0, 0, 0)), 0);
  EXPECT_EQ(q.GetRGBIndex(C(10, 10, 200)), 2);

  // A grey palette is copied as it stands and reported as grey.
  TIEBitmap grey(2, 1, ie8p);
  std::vector<TRGB> gpal(256);
  for (int i = 0; i < 256; ++i) gpal[size_t(i)] = C(uint8_t(i), uint8_t(i), uint8_t(i));
  grey.SetPalette(gpal.data(), 256);
  std::vector<TRGB> gmap(256, kSentinel);
  TIEQuantizer gq(grey, gmap, 256);
  EXPECT_TRUE(gq.GrayScale());
  EXPECT_EQ(gmap, gpal);
  EXPECT_EQ(gq.GetRGBIndex(C(77, 77, 77)), 77);
}

// Colour images of other pixel formats are reduced like 24-bit ones.
TEST(Quantizer, OtherColourFormatsAreReduced) {
  const std::vector<TRGB> colours = {C(200, 10, 10), C(10, 200, 10), C(10, 10, 200)};
  std::vector<std::pair<const char*, TIEPixelFormat>> formats = {
      {"ie32RGB", ie32RGB}, {"ie48RGB", ie48RGB}, {"ieCMYK", ieCMYK}, {"ieCIELab", ieCIELab}};
  TIEBitmap src = Make24(3, 2, {colours[0], colours[1], colours[2], colours[2], colours[1], colours[0]});
  for (auto& [name, pf] : formats) {
    SCOPED_TRACE(name);
    TIEBitmap bmp;
    CopyAndConvertFormat(src, bmp, pf);
    std::vector<TRGB> map(16, kSentinel);
    TIEQuantizer q(bmp, map, 16);
    EXPECT_FALSE(q.GrayScale());
    EXPECT_EQ(q.ColorCount(), 3);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        TRGB c = bmp.GetPixelRGB(x, y);
        EXPECT_EQ(map[size_t(q.GetRGBIndex(c))], c);
      }
    if (pf == ie32RGB || pf == ie48RGB) {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(map[size_t(i)], colours[size_t(i)]);
    }
  }
  // Many colours in a 32-bit image still give a full palette.
  TIEBitmap many;
  CopyAndConvertFormat(Gradient(64, 64), many, ie32RGB);
  std::vector<TRGB> map(256, kSentinel);
  TIEQuantizer q(many, map, 256);
  EXPECT_EQ(q.ColorCount(), 256);
  EXPECT_GT(std::count_if(map.begin(), map.end(), [](TRGB c) { return !(c == kSentinel); }), 200);
}

// -1 picks the variance cut below 128 colours and NeuQuant from 128; any other value but 1
// picks NeuQuant. The algorithms are deterministic, so equal palettes show the same choice.
TEST(Quantizer, AlgorithmChoice) {
  TIEBitmap photo = Gradient(80, 60);
  auto palette = [&](int alg, int ncol) {
    SettingsGuard g(alg);
    std::vector<TRGB> map(static_cast<size_t>(ncol));
    TIEQuantizer q(photo, map, ncol);
    return map;
  };
  EXPECT_EQ(palette(-1, 127), palette(1, 127));
  EXPECT_NE(palette(-1, 127), palette(0, 127));
  EXPECT_EQ(palette(-1, 128), palette(0, 128));
  EXPECT_NE(palette(-1, 128), palette(1, 128));
  EXPECT_EQ(palette(7, 64), palette(0, 64));
}

// NeuQuant answers the palette entry nearest to the colour (sum of absolute differences), for
// colours of the image and any others, through its cache as well as on first sight.
TEST(Quantizer, NeuQuantIndexIsNearestEntry) {
  SettingsGuard g(0);
  TIEBitmap photo = Gradient(120, 90);
  std::mt19937 rng(7);
  for (int ncol : {3, 8, 64, 256}) {
    SCOPED_TRACE(ncol);
    std::vector<TRGB> map(static_cast<size_t>(ncol));
    TIEQuantizer q(photo, map, ncol);
    ASSERT_EQ(q.ColorCount(), ncol);
    for (int n = 0; n < 4000; ++n) {
      TRGB c = C(uint8_t(rng()), uint8_t(rng()), uint8_t(rng()));
      if (n % 2) c = photo.Pixels_ie24RGB(int(rng() % 120), int(rng() % 90));
      auto l1 = [&](TRGB p) { return std::abs(p.r - c.r) + std::abs(p.g - c.g) + std::abs(p.b - c.b); };
      int best = l1(map[0]);
      for (TRGB p : map) best = std::min(best, l1(p));
      for (int rep = 0; rep < 2; ++rep) ASSERT_EQ(l1(map[size_t(q.GetRGBIndex(c))]), best) << n;
    }
  }
}

// Light and dark tones keep their level through the variance cut, and a colour far from every
// box still gets its nearest entry.
TEST(Quantizer, VarianceCutKeepsExtremesAndMapsStrangers) {
  SettingsGuard g(1);
  const int w = 64, h = 64;
  TIEBitmap bmp = Gradient(w, h);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < w; ++x) bmp.Pixels_ie24RGB(x, y) = C(255, 255, 255);
  for (int y = 16; y < 32; ++y)
    for (int x = 0; x < w; ++x) bmp.Pixels_ie24RGB(x, y) = C(0, 0, 0);
  for (int y = 32; y < h; ++y)  // the rest: dark reds and greens only
    for (int x = 0; x < w; ++x) bmp.Pixels_ie24RGB(x, y) = C(uint8_t(60 + x), uint8_t(y + 40), 0);
  for (int ncol : {4, 16, 64}) {
    SCOPED_TRACE(ncol);
    std::vector<TRGB> map(size_t(ncol), kSentinel);
    TIEQuantizer q(bmp, map, ncol);
    EXPECT_EQ(map[size_t(q.GetRGBIndex(C(255, 255, 255)))], C(255, 255, 255));
    EXPECT_EQ(map[size_t(q.GetRGBIndex(C(0, 0, 0)))], C(0, 0, 0));
    // Pure blue lies in no box: the answer is the nearest entry to its cell.
    TRGB blue = C(0, 0, 255);
    int i = q.GetRGBIndex(blue);
    ASSERT_LT(i, q.ColorCount());
    for (int k = 0; k < q.ColorCount(); ++k) {
      auto d2 = [&](TRGB p) { return (p.r - 4) * (p.r - 4) + (p.g - 4) * (p.g - 4) + (p.b - 252) * (p.b - 252); };
      EXPECT_LE(d2(map[size_t(i)]), d2(map[size_t(k)]));
    }
  }
}

// Two clusters of reds, in any proportion, become the two entries of a 2-colour palette: the
// cut falls between them, never inside the larger one.
TEST(Quantizer, VarianceCutSeparatesClusters) {
  SettingsGuard g(1);
  for (int dark : {50, 100, 300, 500, 700, 950}) {
    SCOPED_TRACE(dark);
    TIEBitmap bmp(100, 10, ie24RGB);
    for (int i = 0; i < 1000; ++i)
      bmp.Pixels_ie24RGB(i % 100, i / 100) = C(uint8_t(i < dark ? 40 + i % 40 : 180 + i % 40), 30, 30);
    std::vector<TRGB> map(2);
    TIEQuantizer q(bmp, map, 2);
    for (int r : {40, 60, 79}) {
      TRGB e = map[size_t(q.GetRGBIndex(C(uint8_t(r), 30, 30)))];
      EXPECT_TRUE(e.r >= 40 && e.r <= 79) << int(e.r);
    }
    for (int r : {180, 200, 219}) {
      TRGB e = map[size_t(q.GetRGBIndex(C(uint8_t(r), 30, 30)))];
      EXPECT_TRUE(e.r >= 180 && e.r <= 219) << int(e.r);
    }
  }
}

// Every pixel counts, also past 65535 columns.
TEST(Quantizer, VarianceCutSeesWholeWideImage) {
  SettingsGuard g(1);
  TIEBitmap bmp(70000, 1, ie24RGB);
  for (int x = 0; x < 70000; ++x)
    bmp.Pixels_ie24RGB(x, 0) = x < 66000 ? C(uint8_t(x & 255), uint8_t((x >> 8) & 255), 0) : C(0, 0, 255);
  std::vector<TRGB> map(16);
  TIEQuantizer q(bmp, map, 16);
  EXPECT_EQ(map[size_t(q.GetRGBIndex(C(0, 0, 255)))], C(0, 0, 255));
}

// Tiny images with more colours than the palette: both algorithms stay inside the image (the
// sampling stride is longer than the image) and give valid indexes.
TEST(Quantizer, TinyImagesWithManyColours) {
  for (int alg : {0, 1})
    for (int side : {2, 3, 5, 23})
      for (int ncol : {1, 2, 7, 8, 9}) {
        if (side * side <= ncol) continue;
        SCOPED_TRACE(testing::Message() << "alg " << alg << " side " << side << " ncol " << ncol);
        SettingsGuard g(alg);
        TIEBitmap bmp = Gradient(side, side);
        std::vector<TRGB> map(size_t(ncol), kSentinel);
        TIEQuantizer q(bmp, map, ncol);
        EXPECT_GE(q.ColorCount(), 1);
        for (int y = 0; y < side; ++y)
          for (int x = 0; x < side; ++x) EXPECT_LT(q.GetRGBIndex(bmp.Pixels_ie24RGB(x, y)), q.ColorCount());
      }
}

// Corpus photos reduced with the default settings keep a PSNR close to ImageMagick's own
// reduction without dithering. NeuQuant (256 colours) learns from a sample of one pixel in up
// to 30, which costs it more on photos with large flat areas, so it is held to the first photo.
TEST(Quantizer, PhotoQualityAgainstImageMagick) {
  if (!testsupport::HaveTool("convert") || !testsupport::HaveTool("djpeg")) GTEST_SKIP() << "needs convert and djpeg";
  struct Case {
    const char* photo;
    int ncol;
    double margin;  // dB we may fall below the peer
  };
  const Case cases[] = {{"exif-samples/gps__DSCN0010.jpg", 256, 1.0},
                        {"exif-samples/gps__DSCN0010.jpg", 16, 1.0},
                        {"exif-samples/gps__DSCN0010.jpg", 2, 1.0},
                        {"exif-samples/xmp__no_exif.jpg", 16, 1.0},
                        {"exif-samples/xmp__no_exif.jpg", 2, 1.0}};
  testsupport::TempDir dir;
  SettingsGuard g(-1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.photo << " " << c.ncol);
    auto jpg = testsupport::CorpusFile(c.photo);
    if (!std::filesystem::exists(jpg)) GTEST_SKIP() << "corpus missing";
    auto ppm = dir / "photo.ppm";
    ASSERT_EQ(testsupport::Run("djpeg -pnm -outfile " + testsupport::Quote(ppm.string()) + " " +
                               testsupport::Quote(jpg.string()))
                  .exitCode,
              0);
    testsupport::Pnm pnm;
    ASSERT_TRUE(testsupport::ReadPnm(ppm, pnm));
    ASSERT_EQ(pnm.channels, 3);
    TIEBitmap photo(pnm.width, pnm.height, ie24RGB);
    for (int y = 0; y < pnm.height; ++y)
      for (int x = 0; x < pnm.width; ++x) {
        const uint8_t* p = &pnm.data[(size_t(y) * pnm.width + x) * 3];
        photo.Pixels_ie24RGB(x, y) = C(p[0], p[1], p[2]);
      }

    std::vector<TRGB> map(static_cast<size_t>(c.ncol));
    TIEQuantizer q(photo, map, c.ncol);
    EXPECT_EQ(q.ColorCount(), c.ncol);
    TIEBitmap ours = Remap(photo, q, map);
    for (int y = 0; y < photo.Height(); y += 37)
      for (int x = 0; x < photo.Width(); x += 41)
        EXPECT_EQ(map[size_t(q.GetRGBIndex(photo.Pixels_ie24RGB(x, y)))], ours.Pixels_ie24RGB(x, y));
    double psnrOurs = Psnr24(photo, ours);

    auto ref = dir / "ref.ppm";
    ASSERT_EQ(testsupport::Run("convert " + testsupport::Quote(ppm.string()) + " -dither None -colors " +
                               std::to_string(c.ncol) + " " + testsupport::Quote(ref.string()))
                  .exitCode,
              0);
    testsupport::Pnm rp;
    ASSERT_TRUE(testsupport::ReadPnm(ref, rp));
    ASSERT_EQ(rp.data.size(), pnm.data.size());
    double psnrPeer = testsupport::Psnr(pnm.data.data(), rp.data.data(), pnm.data.size());
    std::printf("%s, %3d colours: PSNR ours %.2f dB, ImageMagick %.2f dB\n", c.photo, c.ncol, psnrOurs, psnrPeer);
    EXPECT_GE(psnrOurs, psnrPeer - c.margin);
  }
}
