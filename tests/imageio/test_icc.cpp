// Colour profiles (bytes, header texts, transforms) and the row colour converter.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "imageio/metadata/icc.h"
#include "imageio/params.h"
#include "platform/streams.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// Compares colour profiles and the row converter with independent references: exiftool for header
// texts, transicc for transforms, ImageMagick for Lab values, and fixed tables for the formulas.
// Profiles come from the corpus, from lcms2 or from a CMYK profile built here out of naive ink
// formulas, and are handed over as bytes through a load. Later tests cover damaged headers, the
// refusal of impossible output formats, and the state a profile keeps once it has been applied.
// Settings shared by the whole process are put back after use.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs in two passes: with a null buffer the engine only reports the size, then it fills a buffer
// of that size. The profile is closed here, so the caller must not use or close the handle
// afterwards.
std::vector<uint8_t> SaveProfile(cmsHPROFILE h) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(h, nullptr, &n);
  std::vector<uint8_t> b(n);
  cmsSaveProfileToMem(h, b.data(), &n);
  cmsCloseProfile(h);
  return b;
}

// Values printed by transicc for the given input lines (one colour per line).
std::vector<std::vector<double>> Transicc(const std::string& in, const std::string& out, const std::string& lines,
                                          const TempDir& dir) {
  // The same name is used on each call, so a second call in one test overwrites the input of the
  // first.
  auto inFile = dir / "in.txt";
  WriteFileBytes(inFile, std::vector<uint8_t>(lines.begin(), lines.end()));
  auto r = testsupport::Run("transicc -n -i " + Quote(in) + " -o " + Quote(out) + " < " + Quote(inFile.string()) +
                            " 2>/dev/null");
  std::vector<std::vector<double>> res;
  std::istringstream s(r.output);
  std::string line;
  while (std::getline(s, line)) {
    std::istringstream ls(line);
    std::vector<double> v;
    double x;
    while (ls >> x) v.push_back(x);
    // Lines that do not begin with a number yield no values and are dropped. Callers therefore
    // check the number of rows before they index into the result.
    if (!v.empty()) res.push_back(v);
  }
  return res;
}

// A CMYK output profile (Lab connection space) built from the naive ink formulas, so that
// CMYK transforms can be compared with transicc without a press profile.
int SampleCmykToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  // The cargo is the transform from sRGB to Lab in doubles; it must stay open while the table is
  // sampled.
  auto toLab = static_cast<cmsHTRANSFORM>(cargo);
  double k = in[3] / 65535.0, rgb[3];
  // Each ink removes its own primary and black scales all three: full cyan without black gives 0,
  // 1, 1.
  for (int i = 0; i < 3; ++i) rgb[i] = (1 - in[i] / 65535.0) * (1 - k);
  cmsCIELab lab;
  cmsDoTransform(toLab, rgb, &lab, 1);
  // The version 2 encoding of Lab goes with the profile version 2.1 set below.
  cmsFloat2LabEncodedV2(out, &lab);
  // A zero here would tell the engine to stop sampling.
  return 1;
}
int SampleLabToCmyk(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  auto toRgb = static_cast<cmsHTRANSFORM>(cargo);
  cmsCIELab lab;
  cmsLabEncoded2FloatV2(&lab, in);
  double rgb[3];
  cmsDoTransform(toRgb, &lab, rgb, 1);
  // Lab nodes outside sRGB give values below 0 or above 1. The 0.0 in the list and the min on the
  // next line keep black between 0 and 1.
  double m = std::max({rgb[0], rgb[1], rgb[2], 0.0});
  double k = 1 - std::min(m, 1.0);
  // Black takes the common part and the inks share the rest: rgb 0.5, 0.25, 0 gives black 0.5,
  // cyan 0, magenta 0.5 and yellow 1. At full black the division would be by zero, so the inks are
  // set to 0.
  for (int i = 0; i < 3; ++i)
    out[i] = cmsUInt16Number(std::lround(65535 * (k >= 1 ? 0 : std::clamp((1 - rgb[i] - k) / (1 - k), 0.0, 1.0))));
  out[3] = cmsUInt16Number(std::lround(65535 * k));
  return 1;
}
// Builds the profile in memory from two sampled tables, one for each direction, so that a CMYK
// test needs no press profile on the machine. The result is the serialised profile.
std::vector<uint8_t> MakeCmykProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile(), lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHTRANSFORM toRgb = cmsCreateTransform(lab, TYPE_Lab_DBL, srgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(h, 2.1);  // CLUT-only pipelines are saved as 16-bit LUTs
  cmsSetDeviceClass(h, cmsSigOutputClass);
  cmsSetColorSpace(h, cmsSigCmykData);
  cmsSetPCS(h, cmsSigLabData);
  cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsMLU* desc = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(desc, "en", "US", "Test CMYK");
  cmsWriteTag(h, cmsSigProfileDescriptionTag, desc);
  cmsMLUfree(desc);
  cmsPipeline* a2b = cmsPipelineAlloc(nullptr, 4, 3);
  // Nine grid points on each of four inks make 9^4 = 6561 nodes. The table is allocated empty, and
  // the sampler fills it through the callback.
  cmsStage* c1 = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(c1, SampleCmykToLab, toLab, 0);
  // From here the pipeline owns the stage, so only the pipeline is freed later.
  cmsPipelineInsertStage(a2b, cmsAT_BEGIN, c1);
  cmsPipeline* b2a = cmsPipelineAlloc(nullptr, 3, 4);
  // With three inputs a finer grid is affordable: 17^3 = 4913 nodes.
  cmsStage* c2 = cmsStageAllocCLut16bit(nullptr, 17, 3, 4, nullptr);
  cmsStageSampleCLut16bit(c2, SampleLabToCmyk, toRgb, 0);
  cmsPipelineInsertStage(b2a, cmsAT_BEGIN, c2);
  cmsWriteTag(h, cmsSigAToB0Tag, a2b);
  cmsWriteTag(h, cmsSigBToA0Tag, b2a);
  // Writing a tag stores a copy, so the pipelines can be freed before the profile is saved.
  cmsPipelineFree(a2b);
  cmsPipelineFree(b2a);
  // The transforms served as cargo for the sampling and may be closed only now that both tables
  // are filled.
  cmsDeleteTransform(toLab);
  cmsDeleteTransform(toRgb);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);
  return SaveProfile(h);
}

// Sets a process-wide switch for the length of a scope. The destructor restores it even when a
// failed assertion returns from the test early.
struct EnableCmsScope {
  // Runs before the constructor body, so it captures the setting as it was before the change.
  bool old = IEGlobalSettings().EnableCMS;
  explicit EnableCmsScope(bool on) { IEGlobalSettings().EnableCMS = on; }
  ~EnableCmsScope() { IEGlobalSettings().EnableCMS = old; }
};

TEST(Icc, CorpusProfilesKeepTheirBytesAndHeaderTextsMatchExiftool) {
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  TempDir dir;
  // The .icc files of the corpus and the profiles embedded in its images, extracted by exiftool.
  std::vector<std::filesystem::path> profiles = CorpusFiles({".icc", ".icm"});
  const std::string mark = "@@ICCSEP@@\n";
  auto images = CorpusFiles({".jpg", ".jpeg", ".tif", ".tiff", ".psd", ".png"});
  std::string args;
  // One argument per line, with -execute closing the command for each image. -echo3 prints the
  // separator after the image is processed, so an image without a profile still leaves one.
  for (const auto& f : images) args += "-b\n-ICC_Profile\n" + f.string() + "\n-echo3\n@@ICCSEP@@\n-execute\n";
  WriteFileBytes(dir / "args", std::vector<uint8_t>(args.begin(), args.end()));
  testsupport::Run("exiftool -q -q -@ " + Quote((dir / "args").string()) + " > " + Quote((dir / "out").string()) +
                   " 2>/dev/null");
  auto outBytes = ReadFileBytes(dir / "out");
  std::string out(outBytes.begin(), outBytes.end());
  size_t pos = 0;
  int n = 0;
  // Cuts the output at the separators. Profiles are binary, so they can be split only by the
  // marker and not by lines.
  for (size_t m; (m = out.find(mark, pos)) != std::string::npos; pos = m + mark.size()) {
    // Two separators with nothing between them mean an image without a profile.
    if (m > pos) {
      auto p = dir / ("e" + std::to_string(n++) + ".icc");
      WriteFileBytes(p, std::vector<uint8_t>(out.begin() + long(pos), out.begin() + long(m)));
      profiles.push_back(p);
    }
  }
  // Guards against passing on an empty corpus or a failed extraction.
  ASSERT_GT(profiles.size(), 5u);

  // One line per profile, fields split by a marker (texts may hold line breaks).
  std::string exArgs;
  // With -f a missing tag prints as "-", so every readable profile yields four fields. The # asks
  // for the raw value, which can be compared with the signature in the header.
  for (const auto& p : profiles)
    exArgs += "-f\n-p\n${ICC_Profile:ProfileDescription}@@F@@${ICC_Profile:ProfileCopyright}@@F@@"
              "${ICC_Profile:ColorSpaceData#}@@F@@${ICC_Profile:ProfileConnectionSpace#}@@F@@\n" +
              p.string() + "\n-echo3\n@@ICCSEP@@\n-execute\n";
  WriteFileBytes(dir / "args2", std::vector<uint8_t>(exArgs.begin(), exArgs.end()));
  auto r = testsupport::Run("exiftool -q -q -@ " + Quote((dir / "args2").string()) + " 2>/dev/null");
  std::vector<std::vector<std::string>> texts;
  pos = 0;
  for (size_t m; (m = r.output.find(mark, pos)) != std::string::npos; pos = m + mark.size()) {
    // Profiles exiftool cannot read leave an error line before their fields.
    std::string chunk = r.output.substr(pos, m - pos), kept;
    std::istringstream cs(chunk);
    for (std::string l; std::getline(cs, l);)
      if (l.rfind("Error: ", 0) != 0 && l.rfind("Warning: ", 0) != 0) kept += l + "\n";
    chunk = kept;
    std::vector<std::string> fields;
    // Each field ends with the five-character marker, so the step past it is b + 5; text after the
    // last marker is ignored.
    for (size_t a = 0, b; (b = chunk.find("@@F@@", a)) != std::string::npos; a = b + 5) fields.push_back(Trim(chunk.substr(a, b - a)));
    texts.push_back(fields);
  }
  // Texts and profiles are matched by position alone, so one lost separator would shift each pair
  // after it.
  ASSERT_EQ(texts.size(), profiles.size());

  int described = 0;
  for (size_t i = 0; i < profiles.size(); ++i) {
    SCOPED_TRACE(profiles[i].string());
    auto bytes = ReadFileBytes(profiles[i]);
    TIEICC icc;
    icc.LoadFromBuffer(bytes.data(), int64_t(bytes.size()));
    ASSERT_EQ(icc.RawLength(), int64_t(bytes.size()));
    EXPECT_EQ(std::memcmp(icc.Raw(), bytes.data(), bytes.size()), 0);
    TMemoryStream ms;
    icc.SaveToStream(ms, true);
    ASSERT_EQ(ms.Size(), int64_t(bytes.size()));
    // The length-prefixed form reads back the same bytes.
    TMemoryStream ms2;
    // The flag selects the form: true writes the bare profile, false puts its length in front.
    icc.SaveToStream(ms2, false);
    ms2.SetPosition(0);
    TIEICC back;
    ASSERT_TRUE(back.LoadFromStream(ms2, false));
    EXPECT_EQ(back.RawLength(), icc.RawLength());
    EXPECT_EQ(back.IsValid(), icc.IsValid());

    const auto& t = texts[i];
    if (t.size() != 4) continue;  // not a profile exiftool reads
    if (t[2] != "-") {
      EXPECT_EQ(Trim(icc.InputColorSpace()), t[2]);
    }
    if (t[3] != "-") {
      EXPECT_EQ(Trim(icc.OutputColorSpace()), t[3]);
    }
    // Compared only where both sides found a text, since either may lack one; the counter keeps
    // this from skipping them all unnoticed.
    if (!icc.Description().empty() && t[0] != "-") {
      EXPECT_EQ(Trim(icc.Description()), t[0]);
      ++described;
    }
    if (!icc.Copyright().empty() && t[1] != "-") {
      EXPECT_EQ(Trim(icc.Copyright()), t[1]);
    }
  }
  EXPECT_GT(described, 3);
}

TEST(Icc, StreamFormsAreBoundedByWhatTheStreamHolds) {
  const auto& adobe = IEAdobeRGB1998ProfileData();
  ASSERT_EQ(adobe.size(), 580u);
  // Standard form from a position inside the stream: only the remaining bytes.
  TMemoryStream s;
  s.WriteBuffer("junk", 4);
  s.WriteBuffer(adobe.data(), int64_t(adobe.size()));
  // Steps over the four junk bytes, so exactly 580 bytes remain. The bare form carries no length
  // of its own and takes what is left.
  s.SetPosition(4);
  TIEICC icc;
  ASSERT_TRUE(icc.LoadFromStream(s, true));
  EXPECT_EQ(icc.RawLength(), 580);
  EXPECT_TRUE(icc.IsValid());
  EXPECT_EQ(icc.Description(), "Compatible with Adobe RGB (1998)");
  // A length prefix larger than the stream: nothing is allocated or kept.
  TMemoryStream bad;
  // Read low byte first this is 2,147,483,647, while only 100 bytes follow.
  uint8_t len[4] = {0xFF, 0xFF, 0xFF, 0x7F};
  bad.WriteBuffer(len, 4);
  bad.WriteBuffer(adobe.data(), 100);
  bad.SetPosition(0);
  EXPECT_FALSE(icc.LoadFromStream(bad, false));
  // The object still held the 580 bytes of the load before. A failed load has to drop them and not
  // leave the old profile in place.
  EXPECT_EQ(icc.RawLength(), 0);
  EXPECT_FALSE(icc.IsValid());
}

TEST(Icc, DamagedHeadersAreReadWithinBounds) {
  std::vector<uint8_t> p(300, 0);
  // Bytes 16 to 19 of the header hold the data colour space and bytes 20 to 23 the connection
  // space.
  std::memcpy(&p[16], "RGB XYZ ", 8);
  // Profile numbers are stored high byte first, whatever the machine uses.
  auto be = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
  };
  be(128, 999);  // far more entries than the profile holds
  // The tag table starts at 132 with 12 bytes per entry: signature, offset, size. This entry
  // covers bytes 200 to 299, exactly up to the end of the profile.
  std::memcpy(&p[132], "desc", 4);
  be(136, 200);
  be(140, 100);  // desc text runs to the end without a zero byte
  std::memcpy(&p[200], "desc", 4);
  // The text follows 12 bytes of tag header, so it starts at 212 and 300 - 212 = 88 letters fit.
  // The character count at 208 stays zero, so the text expected below has to be limited by the tag
  // and not by that field.
  std::memset(&p[212], 'A', 88);
  std::memcpy(&p[144], "cprt", 4);
  // 0xFFFFFFF0 + 0x20 comes to 0x10 in 32 bits, which would pass a plain comparison with the
  // profile size.
  be(148, 0xFFFFFFF0u);  // offset + size wraps in 32 bits
  be(152, 0x20);
  TIEICC icc;
  icc.LoadFromBuffer(p.data(), int64_t(p.size()));
  EXPECT_EQ(icc.InputColorSpace(), "RGB ");
  EXPECT_EQ(icc.Description(), std::string(88, 'A'));
  EXPECT_TRUE(icc.Copyright().empty());
  EXPECT_FALSE(icc.IsValid());
  EXPECT_EQ(icc.RawLength(), 300);  // kept and saved even though the engine refused it
  // 128 bytes or less: no colour spaces or texts.
  TIEICC small;
  // The same bytes cut to the 128 of the header: the colour space is present at offset 16, yet it
  // must not be reported.
  small.LoadFromBuffer(p.data(), 128);
  EXPECT_TRUE(small.InputColorSpace().empty());
  EXPECT_TRUE(small.Description().empty());
}

TEST(Icc, CheckTransformMatchesDataSpaceToRowFormat) {
  auto cmyk = MakeCmykProfile();
  TIEICC c, rgb, srgb;
  c.LoadFromBuffer(cmyk.data(), int64_t(cmyk.size()));
  rgb.Assign_AdobeRGB1998();
  srgb.Assign_sRGBProfile();
  ASSERT_TRUE(c.IsValid());
  EXPECT_EQ(c.Description(), "Test CMYK");
  // The two flags give the expected answer of the CMYK profile and of the RGB profile for each row
  // format.
  struct Case {
    TIEColorSpace f;
    bool cmykOk, rgbOk;
  } cases[] = {{iecmsRGB, false, true},       {iecmsBGR, false, true},    {iecmsCMYK, true, false},
               {iecmsCMYK6, true, false},     {iecmsCIELab, false, false}, {iecmsGray8, false, false},
               {iecmsRGB48, false, true},     {iecmsRGB48_SE, false, true}, {iecmsYCBCR, false, false}};
  for (const auto& k : cases) {
    EXPECT_EQ(c.CheckTransform(k.f), k.cmykOk) << k.f;
    EXPECT_EQ(rgb.CheckTransform(k.f), k.rgbOk) << k.f;
    EXPECT_TRUE(srgb.CheckTransform(k.f));  // no colour space known: agrees with all
  }
  EXPECT_FALSE(rgb.CheckTransform(TIEColorSpace(9)));
}

TEST(Icc, CmykAndLabRowsMatchTransicc) {
  if (!HaveTool("transicc")) GTEST_SKIP() << "transicc missing";
  TempDir dir;
  TIEICC srgb;
  srgb.Assign_sRGBProfile();

  // CMYK rows hold inverted inks (255 = no ink); transicc takes ink percentages.
  auto cmyk = MakeCmykProfile();
  auto cmykPath = dir / "cmyk.icc";
  WriteFileBytes(cmykPath, cmyk);
  TIEICC c;
  ASSERT_TRUE(c.LoadFromFile(cmykPath));
  // Five pixels: no ink, full cyan, magenta and yellow, black alone, and two mixtures.
  const uint8_t cmykRow[] = {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 0, 200, 100, 50, 230, 30, 220, 128, 180};
  const int w = 5;
  uint8_t bgr[w * 3];
  ASSERT_TRUE(c.Transform(srgb, iecmsCMYK, iecmsBGR, 0, 0, cmykRow, bgr, w));
  std::string lines;
  for (int x = 0; x < w; ++x) {
    // Turns the stored byte into an ink percentage: 200 becomes (255 - 200) * 100 / 255, about
    // 21.6.
    for (int i = 0; i < 4; ++i) lines += std::to_string((255 - cmykRow[4 * x + i]) * 100.0 / 255.0) + " ";
    lines += "\n";
  }
  auto ref = Transicc(cmykPath.string(), "*sRGB", lines, dir);
  ASSERT_EQ(ref.size(), size_t(w));
  // The rows hold blue first and transicc prints red first, so channel i is compared with byte 2 -
  // i of the pixel.
  for (int x = 0; x < w; ++x)
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(bgr[3 * x + 2 - i], ref[size_t(x)][size_t(i)], 1.6) << x << "," << i;
  // The row helper gives the same through the same profile.
  uint8_t viaHelper[w * 3];
  CmykRowToBgrIcc(cmykRow, viaHelper, w, c);
  EXPECT_EQ(std::memcmp(viaHelper, bgr, sizeof(bgr)), 0);

  // Lab rows: L 0..255, a and b signed bytes (the extremes included).
  auto lab = SaveProfile(cmsCreateLab4Profile(nullptr));
  TIEICC l;
  l.LoadFromBuffer(lab.data(), int64_t(lab.size()));
  ASSERT_TRUE(l.IsValid());
  // Lightness uses the full byte and shares the array with the signed a and b, hence the casts:
  // int8_t(255) is stored as -1 and read back as 255 below.
  const int8_t labRow[] = {int8_t(255), 0, 0, int8_t(128), -128, 127, int8_t(128), 0, 0, 60, 40, -60, int8_t(200), -20, 90};
  const int lw = 5;
  uint8_t out[lw * 3];
  ASSERT_TRUE(l.Transform(srgb, iecmsCIELab, iecmsBGR, 0, 0, labRow, out, lw));
  lines.clear();
  // Lightness is read back unsigned and scaled to 0 to 100, so 128 becomes about 50.2; a and b are
  // passed on as signed numbers.
  for (int x = 0; x < lw; ++x)
    lines += std::to_string(uint8_t(labRow[3 * x]) * 100.0 / 255.0) + " " + std::to_string(labRow[3 * x + 1]) + " " +
             std::to_string(labRow[3 * x + 2]) + "\n";
  ref = Transicc("*Lab", "*sRGB", lines, dir);
  ASSERT_EQ(ref.size(), size_t(lw));
  // transicc may report values outside 0 to 255 for colours beyond sRGB. A byte cannot hold those,
  // so the reference is clamped before the comparison.
  for (int x = 0; x < lw; ++x)
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(out[3 * x + 2 - i], std::clamp(ref[size_t(x)][size_t(i)], 0.0, 255.0), 1.6) << x << "," << i;
}

TEST(Icc, TransformWritesEveryOutputItCanOrAnswersFalse) {
  TIEICC adobe, srgb, gray;
  adobe.Assign_AdobeRGB1998();
  srgb.Assign_sRGBProfile();
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  // SaveProfile closes the grey profile but not the curve, which is freed separately on the next
  // line.
  auto g = SaveProfile(cmsCreateGrayProfile(cmsD50_xyY(), curve));
  cmsFreeToneCurve(curve);
  gray.LoadFromBuffer(g.data(), int64_t(g.size()));
  const uint8_t white[] = {255, 255, 255, 0, 0, 0};
  uint8_t out[12];
  // Grey output through a grey destination.
  std::memset(out, 0x55, sizeof(out));
  ASSERT_TRUE(adobe.Transform(gray, iecmsBGR, iecmsGray8, 0, 0, white, out, 2));
  EXPECT_GE(out[0], 254);
  EXPECT_EQ(out[1], 0);
  // 16-bit output.
  ASSERT_TRUE(adobe.Transform(srgb, iecmsBGR, iecmsRGB48, 0, 0, white, out, 2));
  uint16_t r;
  // Copied out because the row is an array of bytes and may not be aligned for a 16-bit read.
  std::memcpy(&r, out, 2);
  EXPECT_GE(r, 65000);
  // CMYK or Lab requested of an RGB destination: refused, the row untouched.
  std::memset(out, 0x55, sizeof(out));
  EXPECT_FALSE(adobe.Transform(srgb, iecmsBGR, iecmsCMYK, 0, 0, white, out, 2));
  EXPECT_FALSE(adobe.Transform(srgb, iecmsBGR, iecmsCIELab, 0, 0, white, out, 2));
  EXPECT_EQ(out[0], 0x55);
  // Two CMYK pixels would fill 8 bytes, so byte 7 is the last one a wrongly accepted request could
  // have changed.
  EXPECT_EQ(out[7], 0x55);
}

TEST(Icc, ConvertBitmapReplacesOnlyAFullyConvertedImage) {
  TIEICC adobe, srgb;
  adobe.Assign_AdobeRGB1998();
  srgb.Assign_sRGBProfile();
  TIEBitmap bw(4, 2, ie1g);
  // A 1-bit picture cannot be converted; the call must answer false and leave the pixel format
  // alone.
  EXPECT_FALSE(adobe.ConvertBitmap(bw, ie24RGB, srgb));
  EXPECT_EQ(bw.PixelFormat(), ie1g);

  TIEBitmap b(3, 2, ie24RGB);
  b.Pixels_ie24RGB(0, 0) = TRGB{0, 200, 0};
  EXPECT_FALSE(adobe.ConvertBitmap(b, ieCIELab, srgb));  // no Lab destination profile
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{0, 200, 0}));
  // A refused conversion must not mark the profile as applied, or the valid conversion below would
  // be passed over.
  EXPECT_FALSE(adobe.IsApplied());

  ASSERT_TRUE(adobe.ConvertBitmap(b, ie24RGB, srgb));
  // A saturated wide-gamut green lies outside sRGB: red and blue clip, green stays high.
  TRGB px = b.Pixels_ie24RGB(0, 0);
  EXPECT_GT(px.g, 200);
  EXPECT_TRUE(adobe.IsApplied());
  // The transform is closed by the time the conversion returns; only the applied mark remains.
  EXPECT_FALSE(adobe.IsTransforming());
  // Copies do not carry the applied state.
  TIEICC copy;
  copy.Assign(adobe);
  EXPECT_FALSE(copy.IsApplied());
  EXPECT_EQ(copy.RawLength(), adobe.RawLength());
  TIEICC s2;
  s2.Assign(srgb);
  EXPECT_TRUE(s2.IsValid());  // the built-in sRGB has no bytes but copies as itself
  // ... and survives the length-prefixed stream form as a working RGB profile.
  TMemoryStream ms;
  // The built-in sRGB profile has no bytes of its own, so the stream must receive a real profile
  // for the load below to find a valid RGB one.
  srgb.SaveToStream(ms, false);
  ms.SetPosition(0);
  TIEICC s3;
  ASSERT_TRUE(s3.LoadFromStream(ms, false));
  EXPECT_TRUE(s3.IsValid());
  EXPECT_EQ(s3.InputColorSpace(), "RGB ");
}

TEST(RowConverter, FormulaPairs) {
  struct Case {
    const char* name;
    TIEColorSpace in, out;
    // Bytes in memory order. For CMYK to BGR each ink byte is scaled by the black byte: 200, 100,
    // 50 with 128 gives 200 * 128 / 255 = 100, then 50 and 25, stored as 25, 50, 100.
    std::vector<uint8_t> input, expected;
    int tolerance;
  } cases[] = {
      {"RGB->BGR", iecmsRGB, iecmsBGR, {1, 2, 3}, {3, 2, 1}, 0},
      {"BGR->BGR", iecmsBGR, iecmsBGR, {1, 2, 3}, {1, 2, 3}, 0},
      {"BGR->CMYK red", iecmsBGR, iecmsCMYK, {0, 0, 255}, {255, 0, 0, 255}, 0},
      {"BGR->CMYK black", iecmsBGR, iecmsCMYK, {0, 0, 0}, {255, 255, 255, 0}, 0},
      {"BGR->CMYK grey", iecmsBGR, iecmsCMYK, {100, 100, 100}, {255, 255, 255, 100}, 0},
      {"BGR->Lab white", iecmsBGR, iecmsCIELab, {255, 255, 255}, {255, 0, 0}, 0},
      {"BGR->Lab red", iecmsBGR, iecmsCIELab, {0, 0, 255}, {136, 80, 67}, 1},
      {"BGR->Gray", iecmsBGR, iecmsGray8, {10, 20, 30, 255, 255, 255}, {21, 255}, 0},
      {"CMYK->BGR no ink", iecmsCMYK, iecmsBGR, {255, 255, 255, 255}, {255, 255, 255}, 0},
      {"CMYK->BGR black", iecmsCMYK, iecmsBGR, {0, 0, 0, 255}, {0, 0, 0}, 0},
      {"CMYK->BGR mix", iecmsCMYK, iecmsBGR, {200, 100, 50, 128}, {25, 50, 100}, 0},
      {"CMYK6->BGR", iecmsCMYK6, iecmsBGR, {0, 0, 0, 0, 9, 9, 255, 0, 0, 0, 9, 9}, {255, 255, 255, 255, 255, 0}, 0},
      {"Lab->BGR white", iecmsCIELab, iecmsBGR, {255, 0, 0}, {255, 255, 255}, 1},
      {"Lab->BGR red", iecmsCIELab, iecmsBGR, {136, 80, 67}, {0, 0, 255}, 3},
      {"Gray->BGR", iecmsGray8, iecmsBGR, {7, 200}, {7, 7, 7, 200, 200, 200}, 0},
      {"RGB48->BGR", iecmsRGB48, iecmsBGR, {0x11, 0xA0, 0x22, 0xB0, 0x33, 0xC0}, {0xC0, 0xB0, 0xA0}, 0},
      {"RGB48_SE->BGR", iecmsRGB48_SE, iecmsBGR, {0xA0, 0x11, 0xB0, 0x22, 0xC0, 0x33}, {0xC0, 0xB0, 0xA0}, 0},
      {"YCbCr->BGR", iecmsYCBCR, iecmsBGR, {128, 128, 255, 76, 85, 255}, {128, 37, 255, 0, 0, 254}, 1},
      // Pairs the converter adds so that no caller receives an unwritten row.
      {"BGR->RGB", iecmsBGR, iecmsRGB, {1, 2, 3}, {3, 2, 1}, 0},
      {"Gray->Gray", iecmsGray8, iecmsGray8, {9}, {9}, 0},
      {"CMYK->CMYK", iecmsCMYK, iecmsCMYK, {1, 2, 3, 4}, {1, 2, 3, 4}, 0},
      {"RGB->Gray", iecmsRGB, iecmsGray8, {30, 20, 10}, {21}, 0},
      {"Gray->CMYK", iecmsGray8, iecmsCMYK, {0}, {255, 255, 255, 0}, 0},
      {"BGR->RGB48", iecmsBGR, iecmsRGB48, {1, 2, 0xFF}, {0xFF, 0xFF, 2, 2, 1, 1}, 0},
      {"BGR->YCbCr", iecmsBGR, iecmsYCBCR, {0, 0, 255}, {76, 85, 255}, 1},
  };
  for (const auto& k : cases) {
    // Four extra bytes of 0xEE follow the expected row, so a converter that writes too far changes
    // a known value.
    std::vector<uint8_t> in = k.input, out(k.expected.size() + 4, 0xEE);
    // The width is the input length divided by the bytes per pixel: 1 for grey, 4 for CMYK, 6 for
    // the six-byte formats and 3 for the rest. Twelve bytes of CMYK6 are therefore 2 pixels.
    DefaultConvertColor(in.data(), k.in, out.data(), k.out, int(k.input.size() / (k.in == iecmsGray8 ? 1 : k.in == iecmsCMYK ? 4 : (k.in == iecmsCMYK6 || k.in == iecmsRGB48 || k.in == iecmsRGB48_SE) ? 6 : 3)), nullptr);
    for (size_t i = 0; i < k.expected.size(); ++i) EXPECT_NEAR(out[i], k.expected[i], k.tolerance) << k.name << " byte " << i;
    EXPECT_EQ(out[k.expected.size()], 0xEE) << k.name << " wrote past the row";
    EXPECT_EQ(in, k.input) << k.name << " changed its input";
  }
}

TEST(RowConverter, RowsConvertInPlace) {
  struct Case {
    TIEColorSpace in;
    std::vector<uint8_t> row, expected;
  } cases[] = {
      {iecmsRGB, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
      {iecmsCMYK, {200, 100, 50, 128, 255, 255, 255, 255}, {25, 50, 100, 255, 255, 255}},
      {iecmsRGB48_SE, {0xA0, 1, 0xB0, 2, 0xC0, 3, 0x10, 1, 0x20, 2, 0x30, 3}, {0xC0, 0xB0, 0xA0, 0x30, 0x20, 0x10}},
  };
  for (auto& k : cases) {
    // Input and output are the same row, so a pixel must be read in full before it is written:
    // storing 3 over the 1 of {1, 2, 3} would otherwise lose it. Output pixels are no wider than
    // input pixels here, so going from left to right never overtakes the unread data.
    DefaultConvertColor(k.row.data(), k.in, k.row.data(), iecmsBGR, 2, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(k.row.begin(), k.row.begin() + 6), k.expected) << k.in;
  }
}

TEST(RowConverter, LabFormulaAgreesWithImageMagick) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  // sRGB with its own D65 white, as ImageMagick's Lab colour space.
  const int colours[][3] = {{255, 0, 0}, {30, 140, 200}, {250, 240, 10}, {12, 12, 12}, {128, 64, 190}};
  std::string cmd = "convert";
  for (const auto& c : colours)
    cmd += " xc:'rgb(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")'";
  // Joins the one-pixel images into a single row, so that the text output lists them in the order
  // of the table.
  cmd += " +append -colorspace Lab -depth 16 txt:- 2>/dev/null";
  auto r = testsupport::Run(cmd);
  std::istringstream s(r.output);
  int n = 0;
  for (std::string line; std::getline(s, line);) {
    // The text output also has a header line without a colour; it is skipped and does not advance
    // the index into the table.
    size_t p = line.find("cielab(");
    if (p == std::string::npos) continue;
    double L, a, b;
    ASSERT_EQ(std::sscanf(line.c_str() + p, "cielab(%lf,%lf,%lf)", &L, &a, &b), 3);
    const int* c = colours[n++];
    uint8_t bgr[3] = {uint8_t(c[2]), uint8_t(c[1]), uint8_t(c[0])}, lab[3], back[3];
    DefaultConvertColor(bgr, iecmsBGR, lab, iecmsCIELab, 1, nullptr);
    // ImageMagick gives lightness from 0 to 100 and the row stores it as 0 to 255, so 50 would be
    // about 127.5. The other two channels are signed bytes on the same scale.
    EXPECT_NEAR(lab[0], L * 255 / 100, 1.0) << line;
    EXPECT_NEAR(int8_t(lab[1]), a, 1.0) << line;
    EXPECT_NEAR(int8_t(lab[2]), b, 1.0) << line;
    DefaultConvertColor(lab, iecmsCIELab, back, iecmsBGR, 1, nullptr);
    // 8-bit Lab steps are coarse in saturated colours.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], bgr[k], 8) << line;
  }
  // Shows that all five colours were found and compared; with output in another form the loop
  // would check nothing.
  EXPECT_EQ(n, 5);
}

TEST(RowConverter, ColourManagementOnlyForOutputsInTheDestinationSpace) {
  EnableCmsScope cms(true);
  // The same object serves the next calls because the profile inside it carries state from one row
  // to the next.
  TIOParamsVals params;
  params.InputICCProfile().Assign_AdobeRGB1998();
  const uint8_t in[] = {0, 200, 0};  // B,G,R: saturated green
  uint8_t out[4];
  DefaultConvertColor(in, iecmsBGR, out, iecmsBGR, 1, &params);
  EXPECT_NE(std::memcmp(out, in, 3), 0);  // converted to sRGB
  // The transform stays open between rows, so a caller converting a whole picture does not build
  // it anew for each one.
  EXPECT_TRUE(params.InputICCProfile().IsTransforming());
  // A writer asking for CMYK gets the formula, not a row of RGB values.
  DefaultConvertColor(in, iecmsBGR, out, iecmsCMYK, 1, &params);
  // The packed colour has blue in its low byte, so 0x00C800 is green 200 with no blue or red, the
  // same pixel as the input row.
  uint32_t expected = BgrToCmyk(0x00C800);
  EXPECT_EQ(std::memcmp(out, &expected, 4), 0);
  // Once applied, the profile is not used again.
  params.InputICCProfile().FreeTransform();
  // Closing a transform that has been in use marks the profile as applied, which keeps a second
  // pass from converting the same picture twice.
  EXPECT_TRUE(params.InputICCProfile().IsApplied());
  DefaultConvertColor(in, iecmsBGR, out, iecmsBGR, 1, &params);
  EXPECT_EQ(std::memcmp(out, in, 3), 0);
  // A file without a profile is taken to be in the default profile, when one is set.
  TIOParamsVals other;
  other.DefaultICCProfile().Assign_AdobeRGB1998();
  DefaultConvertColor(in, iecmsBGR, out, iecmsBGR, 1, &other);
  EXPECT_NE(std::memcmp(out, in, 3), 0);
  // Using the default profile must not create an input profile, or the picture would seem to have
  // brought one along.
  EXPECT_FALSE(other.HasInputICCProfile());
  // Without the engine the formulas serve.
  IESetColorEngineAvailable(false);
  TIEICC off;
  off.Assign_AdobeRGB1998();
  EXPECT_FALSE(off.IsValid());
  // The bytes are kept although no engine can open them, so the profile can still be saved.
  EXPECT_EQ(off.RawLength(), 580);
  // The switch is shared by the whole process, so later tests depend on its being turned on again.
  // The checks above are EXPECTs, which do not leave the test early.
  IESetColorEngineAvailable(true);
}

TEST(CmykHelpers, FormulasAndWeights) {
  uint8_t bgr[3];
  CmykToBgr(0xFFFFFFFFu, bgr);
  EXPECT_EQ(bgr[0] + bgr[1] + bgr[2], 3 * 255);
  // Cyan is the lowest byte and black the highest, and the inks are inverted, so the word reads
  // from the right as 0, 0, 255, 255.
  EXPECT_EQ(BgrToCmyk(0x0000FF), 0xFFFF0000u);  // pure blue: 0, 0, 255, 255
  EXPECT_EQ(BgrToCmyk(0xFF0000), 0xFF0000FFu);  // pure red: 255, 0, 0, 255
  EXPECT_EQ(BgrToCmyk(0), 0x00FFFFFFu);
  EXPECT_EQ(EnsureCmykTransforms(), !IECMYKProfileData().empty());  // the system's press profile, where installed
  // Weighted: each byte moves (converted - current) * weight >> 18 toward the converted value.
  const uint8_t cmyk[] = {0, 0, 0, 255, 255, 255, 255, 255};
  uint8_t row[] = {100, 100, 100, 100, 100, 100};
  // 1 << 18 is full weight and 1 << 17 is half. The first pixel moves from 100 halfway to 0, (0 -
  // 100) / 2 = -50, and ends at 50; the second goes all the way to 255.
  const int32_t weights[] = {1 << 17, 1 << 18};
  CmykRowToBgr(cmyk, row, 2, weights);
  EXPECT_EQ(row[0], 50);
  EXPECT_EQ(row[3], 255);
}

}  // namespace
