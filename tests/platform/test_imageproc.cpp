#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/bitmap.h"
#include "platform/imageproc.h"
#include "test_support.h"

using testsupport::HaveTool;
using testsupport::Quote;
using testsupport::TempDir;

namespace {

TIEBitmap FromPnm(const testsupport::Pnm& p) {
  TIEBitmap b(p.width, p.height, ie24RGB);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const uint8_t* s = &p.data[(size_t(y) * p.width + x) * 3];
      b.Pixels_ie24RGB(x, y) = TRGB{s[2], s[1], s[0]};
    }
  return b;
}

// PSNR of a 24-bit bitmap against interleaved R,G,B samples.
double PsnrAgainst(const TIEBitmap& b, const testsupport::Pnm& p) {
  std::vector<uint8_t> mine;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      TRGB c = b.GetPixelRGB(x, y);
      mine.insert(mine.end(), {c.r, c.g, c.b});
    }
  return testsupport::Psnr(mine.data(), p.data.data(), mine.size());
}

// A 24-bit bitmap whose pixel (x, y) holds x in blue, y in green and x + y in red.
TIEBitmap Coordinates(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x), uint8_t(y), uint8_t(x + y)};
  return b;
}

}  // namespace

TEST(Resample, MatchesImageMagickOnAPhoto) {
  const auto jpg = testsupport::CorpusFile("exif-samples/gps__DSCN0010.jpg");
  if (!std::filesystem::exists(jpg) || !HaveTool("djpeg") || !HaveTool("convert"))
    GTEST_SKIP() << "needs the corpus, djpeg and ImageMagick";
  TempDir dir;
  ASSERT_EQ(testsupport::Run("djpeg -pnm -outfile " + Quote((dir / "in.ppm").string()) + " " + Quote(jpg.string())).exitCode, 0);
  testsupport::Pnm in;
  ASSERT_TRUE(testsupport::ReadPnm(dir / "in.ppm", in));
  ASSERT_EQ(in.channels, 3);
  const TIEBitmap src = FromPnm(in);

  struct Case {
    TResampleFilter filter;
    const char* magickFilter;
    int w, h;
    double minPsnr;
  };
  const Case cases[] = {
      {rfLanczos3, "Lanczos", 213, 161, 45},  // downscale by about 3
      {rfLanczos3, "Lanczos", 1001, 700, 45},  // upscale
      {rfTriangle, "Triangle", 300, 220, 45},
      {rfMitchell, "Mitchell", 300, 220, 45},
      {rfBicubic, "Catrom", 300, 220, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.magickFilter) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string out = (dir / "ref.ppm").string();
    ASSERT_EQ(testsupport::Run("convert " + Quote((dir / "in.ppm").string()) + " -filter " + c.magickFilter + " -resize " +
                  std::to_string(c.w) + "x" + std::to_string(c.h) + "! -depth 8 " + Quote(out))
                  .exitCode,
              0);
    testsupport::Pnm ref;
    ASSERT_TRUE(testsupport::ReadPnm(out, ref));
    TIEBitmap dst;
    IEResample(src, dst, c.w, c.h, c.filter);
    ASSERT_EQ(dst.Width(), c.w);
    ASSERT_EQ(dst.Height(), c.h);
    ASSERT_EQ(dst.PixelFormat(), ie24RGB);
    EXPECT_GT(PsnrAgainst(dst, ref), c.minPsnr);
  }
}

TEST(Resample, FormatsFlatAreasAndAlpha) {
  // A flat image stays flat under every filter (unity gain, no ringing), in every kept format.
  const TResampleFilter filters[] = {rfNone,    rfTriangle, rfHermite, rfBell,       rfBSpline, rfLanczos3,
                                     rfMitchell, rfNearest, rfLinear,  rfFastLinear, rfBilinear, rfBicubic};
  for (TIEPixelFormat pf : {ie8g, ie16g, ie24RGB, ie32RGB, ie48RGB, ieCMYK}) {
    TIEBitmap src(37, 23, pf);
    src.Fill(TRGB{40, 90, 200});
    src.AlphaChannel().ScanLine(0)[0] = 0;
    const TRGB want = src.GetPixelRGB(5, 5);
    for (TResampleFilter f : filters) {
      SCOPED_TRACE(std::to_string(pf) + " filter " + std::to_string(f));
      for (auto [w, h] : {std::pair{11, 7}, std::pair{80, 50}, std::pair{1, 1}}) {
        TIEBitmap dst;
        IEResample(src, dst, w, h, f);
        ASSERT_EQ(dst.Width(), w);
        ASSERT_EQ(dst.Height(), h);
        EXPECT_EQ(dst.PixelFormat(), pf == ieCMYK ? ie24RGB : pf);
        EXPECT_EQ(dst.GetPixelRGB(w - 1, h - 1), want);
        ASSERT_TRUE(dst.HasAlphaChannel());
        if (w > 1) {
          EXPECT_EQ(dst.AlphaChannel().ScanLine(h - 1)[w - 1], 255);
        }
      }
    }
  }
  // 1-bit images keep their format under nearest neighbour, in place.
  TIEBitmap bw(16, 16, ie1g);
  bw.SetPixels_ie1g(15, 15, true);
  IEResample(bw, 8, 8, rfNone);
  EXPECT_EQ(bw.PixelFormat(), ie1g);
  EXPECT_TRUE(bw.Pixels_ie1g(7, 7));
  EXPECT_FALSE(bw.Pixels_ie1g(6, 7));
  IEResample(bw, 0, 5, rfLanczos3);
  EXPECT_TRUE(bw.IsEmpty());
}

TEST(Resample, NearestAndFastLinearSamplePositions) {
  const TIEBitmap src = Coordinates(8, 4);
  TIEBitmap d;
  IEResample(src, d, 4, 2, rfNone);  // centre sampling: 1, 3, 5, 7
  EXPECT_EQ(d.GetPixelRGB(0, 0).b, 1);
  EXPECT_EQ(d.GetPixelRGB(3, 1).b, 7);
  EXPECT_EQ(d.GetPixelRGB(3, 1).g, 3);
  // The quick linear filter averages the two nearest pixels when halving.
  IEResample(src, d, 4, 2, rfFastLinear);
  EXPECT_EQ(d.GetPixelRGB(0, 0).b, 1);  // (0 + 1) / 2 rounded up by the half
  EXPECT_EQ(d.GetPixelRGB(2, 0).b, 5);
  // Upscaling a ramp with the linear filter keeps it monotonic.
  IEResample(src, d, 32, 4, rfTriangle);
  for (int x = 1; x < 32; ++x) EXPECT_GE(d.GetPixelRGB(x, 0).b, d.GetPixelRGB(x - 1, 0).b);
}

TEST(FloatToRational, Table) {
  struct Case {
    double v;
    int32_t n, d;
  };
  const Case cases[] = {
      {0.0, 0, 1},          {3.0, 3, 1},           {-7.0, -7, 1},       {0.5, 1, 2},
      {-0.75, -3, 4},       {1.0 / 3.0, 1, 3},     {72.0, 72, 1},       {2.8, 14, 5},
      {1e-20, 1, 999999999}, {-1e-20, -1, 999999999}, {2e19, 999999999, 1}, {-2e19, -999999999, 1},
      {1e12, 2147483647, 1},
  };
  for (const Case& c : cases) {
    int32_t n = 99, d = 99;
    FloatToRational(c.v, n, d);
    EXPECT_EQ(n, c.n) << c.v;
    EXPECT_EQ(d, c.d) << c.v;
  }
  // Irrational values: within 5e-9, or as close as 31-bit terms allow; denominators positive.
  for (double v : {M_PI, -M_E, std::sqrt(2.0), 0.001234567, 12345.678901, 1e-7, 123456789.123}) {
    int32_t n, d;
    FloatToRational(v, n, d);
    ASSERT_GT(d, 0) << v;
    EXPECT_EQ(n < 0, v < 0) << v;
    EXPECT_LT(std::fabs(double(n) / d - v), std::max(5e-9, std::fabs(v) / 2147483647.0 * 2)) << v;
  }
}

TEST(ImageProc, FlipsAndRotations) {
  const TIEBitmap src = Coordinates(5, 3);
  TIEBitmap b(src);
  IEFlipHorizontal(b);
  EXPECT_EQ(b.GetPixelRGB(0, 1), src.GetPixelRGB(4, 1));
  IEFlipVertical(b);
  EXPECT_EQ(b.GetPixelRGB(0, 0), src.GetPixelRGB(4, 2));

  for (TIEPixelFormat pf : {ie1g, ie8g, ie16g, ie32RGB, ie48RGB}) {
    SCOPED_TRACE(pf);
    TIEBitmap o;
    CopyAndConvertFormat(Coordinates(13, 3), o, pf);
    TIEBitmap f(o);
    IEFlipHorizontal(f);
    for (int x = 0; x < 13; ++x) EXPECT_EQ(f.GetPixelRGB(x, 2), o.GetPixelRGB(12 - x, 2)) << x;
  }

  // Counter-clockwise 90: the top-right corner comes to the top-left.
  b = src;
  IERotate(b, 90);
  ASSERT_EQ(b.Width(), 3);
  ASSERT_EQ(b.Height(), 5);
  EXPECT_EQ(b.GetPixelRGB(0, 0), src.GetPixelRGB(4, 0));
  EXPECT_EQ(b.GetPixelRGB(0, 4), src.GetPixelRGB(0, 0));
  b = src;
  IERotate(b, -90);  // clockwise: the bottom-left corner comes to the top-left
  EXPECT_EQ(b.GetPixelRGB(0, 0), src.GetPixelRGB(0, 2));
  b = src;
  IERotate(b, 180);
  EXPECT_EQ(b.GetPixelRGB(0, 0), src.GetPixelRGB(4, 2));
  IERotate(b, 540);
  EXPECT_EQ(b.GetPixelRGB(0, 0), src.GetPixelRGB(0, 0));

  // Larger than one tile of the rotation: every pixel lands where the turn puts it.
  const TIEBitmap big = Coordinates(150, 70);
  for (int turns = 1; turns <= 3; ++turns) {
    TIEBitmap r(big);
    IERotate(r, turns * 90);
    for (int y = 0; y < 70; ++y)
      for (int x = 0; x < 150; ++x) {
        const int nx = turns == 1 ? y : (turns == 2 ? 149 - x : 69 - y);
        const int ny = turns == 1 ? 149 - x : (turns == 2 ? 69 - y : x);
        ASSERT_EQ(r.GetPixelRGB(nx, ny), big.GetPixelRGB(x, y)) << turns << ": " << x << "," << y;
      }
  }

  // 1-bit images rotate exactly too, alpha follows.
  TIEBitmap bw(10, 3, ie1g);
  bw.SetPixels_ie1g(9, 0, true);
  bw.AlphaChannel().ScanLine(0)[9] = 7;
  IERotate(bw, 90);
  EXPECT_EQ(bw.PixelFormat(), ie1g);
  EXPECT_TRUE(bw.Pixels_ie1g(0, 0));
  EXPECT_EQ(bw.AlphaChannel().ScanLine(0)[0], 7);

  // Other angles enlarge the canvas with a black background.
  TIEBitmap w(20, 10, ie24RGB);
  w.Fill(TRGB{255, 255, 255});
  IERotate(w, 45);
  EXPECT_NEAR(w.Width(), 22, 1);
  EXPECT_NEAR(w.Height(), 22, 1);
  EXPECT_EQ(w.GetPixelRGB(0, 0), TRGB{});
  EXPECT_EQ(w.GetPixelRGB(w.Width() / 2, w.Height() / 2), (TRGB{255, 255, 255}));
}

TEST(ImageProc, NegativeOfEachFormat) {
  for (TIEPixelFormat pf : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32RGB, ie32f, ie48RGB, ieCMYK}) {
    SCOPED_TRACE(pf);
    TIEBitmap b(3, 2, ie24RGB);
    b.Fill(TRGB{0, 0, 0});
    b.Pixels_ie24RGB(1, 1) = TRGB{255, 255, 255};
    b.ConvertToPixelFormat(pf);
    IENegative(b);
    EXPECT_EQ(b.GetPixelRGB(0, 0), (TRGB{255, 255, 255}));
    EXPECT_EQ(b.GetPixelRGB(1, 1), TRGB{});
  }
  TIEBitmap c(1, 1, ie24RGB);
  c.Pixels_ie24RGB(0, 0) = TRGB{10, 20, 30};
  IENegative(c);
  EXPECT_EQ(c.GetPixelRGB(0, 0), (TRGB{245, 235, 225}));
}

TEST(ImageProc, HistogramMatching) {
  // A dark ramp matched to a bright ramp takes the bright ramp's levels, channel by channel.
  TIEBitmap dark(64, 1, ie24RGB), bright(64, 1, ie24RGB);
  for (int x = 0; x < 64; ++x) {
    dark.Pixels_ie24RGB(x, 0) = TRGB{uint8_t(x), uint8_t(x / 2), 0};
    bright.Pixels_ie24RGB(x, 0) = TRGB{uint8_t(128 + x * 2), uint8_t(100 + x), 50};
  }
  IEMatchHistogram(dark, bright);
  for (int x = 0; x < 64; ++x) {
    EXPECT_EQ(dark.GetPixelRGB(x, 0).b, 128 + x * 2) << x;
    EXPECT_EQ(dark.GetPixelRGB(x, 0).r, 50) << x;
  }
  // The green channel had pairs of equal values: each pair maps to one level of the upper half.
  EXPECT_EQ(dark.GetPixelRGB(0, 0).g, dark.GetPixelRGB(1, 0).g);
  EXPECT_EQ(dark.GetPixelRGB(63, 0).g, 163);
}

TEST(ImageProc, ConvertToBWAndGrey) {
  EXPECT_EQ(IEGrayOf(TRGB{255, 255, 255}), 255);
  EXPECT_EQ(IEGrayOf(TRGB{0, 255, 0}), 255 * 71 / 100);
  TIEBitmap g(4, 1, ie8g);
  for (int x = 0; x < 4; ++x) g.ScanLine(0)[x] = uint8_t(x * 60);  // 0 60 120 180
  TIEBitmap bw;
  IEConvertToBW(g, bw, 100);
  ASSERT_EQ(bw.PixelFormat(), ie1g);
  EXPECT_EQ(bw.ScanLine(0)[0], 0x30);
  // Two colours: the brighter is white even when both are above the threshold.
  TIEBitmap two(2, 1, ie24RGB);
  two.Pixels_ie24RGB(0, 0) = TRGB{200, 200, 200};
  two.Pixels_ie24RGB(1, 0) = TRGB{250, 250, 250};
  IEConvertToBW(two, two);
  EXPECT_FALSE(two.Pixels_ie1g(0, 0));
  EXPECT_TRUE(two.Pixels_ie1g(1, 0));
}

TEST(ImageProc, SharpenRaisesEdgeContrastOnly) {
  TIEBitmap b(20, 20, ie24RGB);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) b.Pixels_ie24RGB(x, y) = x < 10 ? TRGB{100, 100, 100} : TRGB{150, 150, 150};
  IESharpen(b, 10, 2);
  EXPECT_EQ(b.GetPixelRGB(2, 5).r, 100);  // flat areas unchanged
  EXPECT_EQ(b.GetPixelRGB(17, 5).r, 150);
  EXPECT_LT(b.GetPixelRGB(9, 5).r, 100);  // undershoot on the dark side of the edge
  EXPECT_GT(b.GetPixelRGB(10, 5).r, 150);
}
