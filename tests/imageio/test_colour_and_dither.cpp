// The bitmap's dither method from the front ends to the writers, the input profile a decoder did
// not apply kept on the bitmap, and CMYK without a profile converted through the press profile
// (checked against jpgicc with the same profile).
#include <gtest/gtest.h>

#include <tuple>

#include "imageio/imageio.h"
#include "imageio/metadata/icc.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "platform/settings.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Colour changes along row y of a 1-bit image.
int Transitions(const TIEBitmap& b, int y) {
  int n = 0;
  for (int x = 1; x < b.Width(); ++x) n += b.Pixels_ie1g(x, y) != b.Pixels_ie1g(x - 1, y);
  return n;
}

}  // namespace

TEST(DitherMethod, ReachesTheImagesAMultiImageSaveWrites) {
  TempDir dir;
  TImageMView grid;
  const int idx = grid.AppendImage();
  TIEBitmap& ramp = grid.GetBitmap(idx);
  ramp.Allocate(64, 8, ie24RGB);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 64; ++x) ramp.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 4), uint8_t(x * 4), uint8_t(x * 4)};
  TImageMIO mio(&grid);
  EXPECT_EQ(mio.DefaultDitherMethod, ieThreshold);
  mio.GetParams(idx)->BitsPerSample = 1;
  mio.GetParams(idx)->SamplesPerPixel = 1;

  struct Case {
    TIEDitherMethod method;
    bool ordered;
  };
  for (const Case c : {Case{ieThreshold, false}, Case{ieOrdered, true}}) {
    SCOPED_TRACE(c.ordered);
    mio.DefaultDitherMethod = c.method;
    const fs::path out = dir / (c.ordered ? "ordered.tif" : "threshold.tif");
    mio.SaveToFileTIFF(out);
    ASSERT_FALSE(mio.Aborting);
    TImageIO io;
    io.Params().IsNativePixelFormat = true;
    ASSERT_TRUE(io.LoadFromFile(out));
    ASSERT_EQ(io.IEBitmap()->PixelFormat(), ie1g);
    if (c.ordered) {
      EXPECT_GT(Transitions(*io.IEBitmap(), 3), 10);  // a pattern, not a cut
    } else {
      EXPECT_EQ(Transitions(*io.IEBitmap(), 3), 1);
      EXPECT_FALSE(io.IEBitmap()->Pixels_ie1g(31, 3));  // grey 124: black
      EXPECT_TRUE(io.IEBitmap()->Pixels_ie1g(32, 3));   // grey 128: white
    }
  }
  // The grid's own image is untouched by the saves.
  EXPECT_EQ(grid.GetBitmap(idx).PixelFormat(), ie24RGB);
}

TEST(DitherMethod, FrontEndHandsItToItsBitmapAndKeepsItOverLoads) {
  TempDir dir;
  TImageIO io;
  EXPECT_EQ(io.DefaultDitherMethod(), ieThreshold);
  io.SetDefaultDitherMethod(ieOrdered);
  EXPECT_EQ(io.IEBitmap()->DefaultDitherMethod, ieOrdered);
  io.IEBitmap()->Allocate(8, 8, ie24RGB);
  io.SaveToFile(dir / "a.png");
  ASSERT_FALSE(io.Aborting);
  ASSERT_TRUE(io.LoadFromFile(dir / "a.png"));
  EXPECT_EQ(io.IEBitmap()->DefaultDitherMethod, ieOrdered);
  // Copies and conversions carry it.
  TIEBitmap copy(*io.IEBitmap());
  copy.ConvertToPixelFormat(ie8g);
  EXPECT_EQ(copy.DefaultDitherMethod, ieOrdered);
}

TEST(ColorProfile, AnInputProfileNotAppliedStaysWithTheBitmap) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  const fs::path a98 = "/usr/share/color/icc/ghostscript/a98.icc";
  if (!fs::exists(a98)) GTEST_SKIP() << "no RGB profile to embed";
  TempDir dir;
  const fs::path tagged = dir / "tagged.jpg", plain = dir / "plain.jpg";
  auto r = testsupport::Run("convert -size 16x16 xc:'#c04020' -profile " + Quote(a98.string()) + " " + Quote(tagged.string()) +
               " && convert -size 16x16 xc:'#c04020' " + Quote(plain.string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::vector<uint8_t> profile = ReadFileBytes(a98);

  TIEImageGlobalSettings& g = IEGlobalSettings();
  const bool cms = g.EnableCMS;
  TImageIO io;
  g.EnableCMS = false;  // nothing converts the pixels: the profile must reach the caller
  ASSERT_TRUE(io.LoadFromFile(tagged));
  EXPECT_EQ(io.IEBitmap()->ColorProfile, profile);
  TIEICC icc;
  icc.LoadFromBuffer(io.IEBitmap()->ColorProfile.data(), int64_t(io.IEBitmap()->ColorProfile.size()));
  EXPECT_TRUE(icc.IsValid());
  // The next image brings none.
  ASSERT_TRUE(io.LoadFromFile(plain));
  EXPECT_TRUE(io.IEBitmap()->ColorProfile.empty());
  // Converted while decoding: spent, not kept.
  g.EnableCMS = true;
  ASSERT_TRUE(io.LoadFromFile(tagged));
  EXPECT_TRUE(io.IEBitmap()->ColorProfile.empty());
  g.EnableCMS = cms;
}

TEST(CmykPressProfile, CmykJpegWithoutProfileMatchesJpgicc) {
  if (!HaveTool("convert") || !HaveTool("jpgicc")) GTEST_SKIP() << "ImageMagick or jpgicc missing";
  if (IECMYKProfileData().empty()) GTEST_SKIP() << "no press profile at " << IECMYKProfilePath();
  TempDir dir;
  const fs::path cmyk = dir / "cmyk.jpg", ref = dir / "ref.jpg";
  // Flat 16 x 16 blocks: JPEG keeps them nearly exact, so the comparison measures the colours.
  const char* colours[] = {"#e03020", "#20a040", "#3050d0", "#f0e060", "#808080", "#202020", "#d0f0f0", "#a05090"};
  std::string draw;
  for (int i = 0; i < 8; ++i)
    draw += " -fill '" + std::string(colours[i]) + "' -draw 'rectangle " + std::to_string(16 * (i % 4)) + "," +
            std::to_string(16 * (i / 4)) + " " + std::to_string(16 * (i % 4) + 15) + "," +
            std::to_string(16 * (i / 4) + 15) + "'";
  auto r = testsupport::Run("convert -size 64x32 xc:white" + draw + " -colorspace CMYK -quality 100 -sampling-factor 1x1 " +
               Quote(cmyk.string()) + " && jpgicc -q 100 -i " + Quote(IECMYKProfilePath()) + " " +
               Quote(cmyk.string()) + " " + Quote(ref.string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;

  TImageIO peer;
  ASSERT_TRUE(peer.LoadFromFile(ref));
  TImageIO formula, profiled;
  ASSERT_TRUE(formula.LoadFromFile(cmyk));
  UseCMYKProfile = true;
  ASSERT_TRUE(profiled.LoadFromFile(cmyk));
  UseCMYKProfile = false;
  int worstProfile = 0, worstFormula = 0;
  for (int i = 0; i < 8; ++i) {
    const int x = 16 * (i % 4) + 8, y = 16 * (i / 4) + 8;
    const TRGB p = peer.IEBitmap()->GetPixelRGB(x, y);
    const TRGB a = profiled.IEBitmap()->GetPixelRGB(x, y);
    const TRGB f = formula.IEBitmap()->GetPixelRGB(x, y);
    for (auto [u, v, w] : {std::tuple{p.r, a.r, f.r}, std::tuple{p.g, a.g, f.g}, std::tuple{p.b, a.b, f.b}}) {
      worstProfile = std::max(worstProfile, std::abs(int(u) - int(v)));
      worstFormula = std::max(worstFormula, std::abs(int(u) - int(w)));
    }
  }
  EXPECT_LE(worstProfile, 4);
  EXPECT_GT(worstFormula, 12);  // the press profile is really what made the difference
}
