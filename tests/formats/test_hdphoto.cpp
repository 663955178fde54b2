// HD Photo: our reader against files made by JxrEncApp, our writer against JxrDecApp, EXIF
// through the TIFF-like container, and damaged input.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <cstring>

#include "format_contract.h"
#include "formats/hdphoto/hdphoto.h"
#include "formats/hdphoto/hdphoto_sandbox.h"
#include "imageio/format_module.h"
#include "imageio/imageio.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// A colourful test picture (with a soft gradient so that lossy coding has work to do).
TIEBitmap Picture(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = b.ScanLine(y) + 3 * x;
      p[0] = uint8_t(x * 255 / std::max(1, w - 1));
      p[1] = uint8_t(y * 255 / std::max(1, h - 1));
      p[2] = uint8_t((x + y) * 4);
    }
  return b;
}

struct Decoded {
  TIEBitmap bmp;
  TIOParamsVals params;
  bool aborting = false;
};

void DecodeBytes(const std::vector<uint8_t>& bytes, Decoded& d, bool preview = false) {
  TIEMemStream ms(bytes.data(), int64_t(bytes.size()));
  TProgressRec pr(d.aborting);
  DecodeHdPhotoStream(ms, d.bmp, d.params, preview, pr);
}

std::vector<uint8_t> EncodeBytes(TIEBitmap& b, TIOParamsVals& p, bool* aborting = nullptr) {
  TMemoryStream ms;
  bool ab = false;
  TProgressRec pr(ab);
  EncodeHdPhotoStream(ms, b, p, pr);
  if (aborting) *aborting = ab;
  return ms.Bytes();
}

// Reads a PNM (P5/P6, 8 or 16 bits) written by ImageMagick: samples as ints.
bool ReadPnmAny(const fs::path& f, int& w, int& h, int& ch, std::vector<int>& v) {
  const auto b = ReadFileBytes(f);
  if (b.size() < 3 || b[0] != 'P') return false;
  ch = b[1] == '6' ? 3 : 1;
  size_t i = 2;
  int nums[3], k = 0;
  while (k < 3 && i < b.size()) {
    while (i < b.size() && std::isspace(b[i])) ++i;
    int n = 0;
    while (i < b.size() && std::isdigit(b[i])) n = n * 10 + (b[i++] - '0');
    nums[k++] = n;
  }
  ++i;
  w = nums[0], h = nums[1];
  const bool wide = nums[2] > 255;
  const size_t n = size_t(w) * h * ch;
  if (b.size() < i + n * (wide ? 2 : 1)) return false;
  v.resize(n);
  for (size_t j = 0; j < n; ++j) v[j] = wide ? (b[i + 2 * j] << 8 | b[i + 2 * j + 1]) : b[i + j];
  return true;
}

bool HavePeers() { return HaveTool("JxrEncApp") && HaveTool("JxrDecApp") && HaveTool("convert"); }

// ---- reader against JxrEncApp ---------------------------------------------------------------

TEST(HdPhotoRead, FilesOfEachFormatDecodeAsTheReferenceDecoder) {
  if (!HavePeers()) GTEST_SKIP() << "jxrlib tools or ImageMagick missing";
  TempDir dir;
  const auto d = dir.path().string();
  // Sources made by ImageMagick, encoded by JxrEncApp in several pixel formats and qualities;
  // the reference is JxrDecApp's decode of the same file to 8- or 16-bit samples.
  struct Case {
    const char* make;  // ImageMagick command making src.*
    const char* src;
    int format;        // JxrEncApp -c
    const char* q;
    TIEPixelFormat native;
    int channels;      // of the reference PNM
  } cases[] = {
      {"convert -size 40x30 gradient:red-blue -type TrueColor BMP3:%s/src.bmp", "src.bmp", 0, "1", ie24RGB, 3},
      {"convert -size 40x30 gradient:red-blue -type TrueColor BMP3:%s/src.bmp", "src.bmp", 0, "0.8", ie24RGB, 3},
      // Wide enough that the rows come back from the helper in several bands, the last one short.
      {"convert -size 2000x70 gradient:red-blue +noise Gaussian -type TrueColor BMP3:%s/src.bmp", "src.bmp", 0, "0.8",
       ie24RGB, 3},
      {"convert -size 33x17 gradient:yellow-navy -depth 8 %s/src.tif", "src.tif", 9, "1", ie24RGB, 3},
      {"convert -size 40x30 gradient:white-black -depth 8 -type Grayscale %s/src.pgm", "src.pgm", 2, "1", ie8g, 1},
      {"convert -size 40x30 gradient:white-black -depth 16 -type Grayscale %s/src.pgm", "src.pgm", 3, "1", ie16g, 1},
      {"convert -size 40x30 gradient:orange-teal -depth 16 %s/src.ppm", "src.ppm", 10, "1", ie48RGB, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.make) + " -c " + std::to_string(c.format) + " -q " + c.q);
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, c.make, d.c_str());
    ASSERT_EQ(testsupport::Run(cmd).exitCode, 0);
    const auto enc = testsupport::Run("cd " + Quote(d) + " && JxrEncApp -i " + c.src + " -o ref.jxr -c " +
                                      std::to_string(c.format) + " -q " + c.q);
    ASSERT_EQ(enc.exitCode, 0) << enc.output;
    const auto bytes = ReadFileBytes(dir / "ref.jxr");

    for (bool native : {true, false}) {
      Decoded ours;
      ours.params.IsNativePixelFormat = native;
      DecodeBytes(bytes, ours);
      ASSERT_FALSE(ours.aborting);
      EXPECT_EQ(ours.bmp.PixelFormat(), native ? c.native : ie24RGB);
      EXPECT_EQ(ours.params.Width, ours.bmp.Width());
    }
    const auto dec = testsupport::Run("cd " + Quote(d) + " && JxrDecApp -i ref.jxr -o ref.tif && convert ref.tif " +
                                      (c.channels == 1 ? "pgm:ref.pnm" : "ppm:ref.pnm"));
    ASSERT_EQ(dec.exitCode, 0) << dec.output;
    int w, h, ch;
    std::vector<int> ref;
    ASSERT_TRUE(ReadPnmAny(dir / "ref.pnm", w, h, ch, ref));
    Decoded ours;
    ours.params.IsNativePixelFormat = true;
    DecodeBytes(bytes, ours);
    ASSERT_EQ(ours.bmp.Width(), w);
    ASSERT_EQ(ours.bmp.Height(), h);
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < ch; ++k) {
          const uint8_t* row = ours.bmp.ScanLine(y);
          int v;
          switch (c.native) {
            case ie8g: v = row[x]; break;
            case ie16g: v = reinterpret_cast<const uint16_t*>(row)[x]; break;
            case ie48RGB: v = reinterpret_cast<const uint16_t*>(row)[3 * x + k]; break;
            default: v = row[3 * x + 2 - k]; break;  // B,G,R against R,G,B
          }
          worst = std::max(worst, std::abs(v - ref[(size_t(y) * w + x) * ch + k]));
        }
    EXPECT_EQ(worst, 0);
  }
}

TEST(HdPhotoRead, AlphaBlackWhiteAndThumbnail) {
  if (!HavePeers()) GTEST_SKIP() << "jxrlib tools or ImageMagick missing";
  TempDir dir;
  const auto d = dir.path().string();
  // 32bppBGRA from a 32-bit BMP with a transparent half.
  ASSERT_EQ(testsupport::Run("convert -size 16x16 xc:none -size 16x16 xc:blue +append -define bmp:format=bmp4 " + Quote(d + "/a.bmp") +
                             " && cd " + Quote(d) + " && JxrEncApp -i a.bmp -o a.jxr -c 22 -q 1").exitCode, 0);
  Decoded a;
  a.params.IsNativePixelFormat = true;
  DecodeBytes(ReadFileBytes(dir / "a.jxr"), a);
  ASSERT_FALSE(a.aborting);
  ASSERT_EQ(a.bmp.PixelFormat(), ie24RGB);
  ASSERT_TRUE(a.bmp.HasAlphaChannel());
  EXPECT_LT(a.bmp.AlphaChannel().ScanLine(5)[2], 16);
  EXPECT_GT(a.bmp.AlphaChannel().ScanLine(5)[30], 240);

  // Black and white stays 1-bit, with 1 = white, native or not.
  ASSERT_EQ(testsupport::Run("convert -size 24x8 xc:white -fill black -draw 'rectangle 0,0 7,7' -monochrome pbm:- | convert - -compress none " + Quote(d + "/bw.tif") +
                             " && cd " + Quote(d) + " && JxrEncApp -i bw.tif -o bw.jxr -c 1 -q 1").exitCode, 0);
  Decoded bw;
  DecodeBytes(ReadFileBytes(dir / "bw.jxr"), bw);
  ASSERT_FALSE(bw.aborting);
  ASSERT_EQ(bw.bmp.PixelFormat(), ie1g);
  EXPECT_FALSE(bw.bmp.Pixels_ie1g(2, 2));
  EXPECT_TRUE(bw.bmp.Pixels_ie1g(20, 2));

  // A thumbnail is a reduced decode of the whole picture.
  ASSERT_EQ(testsupport::Run("convert -size 1100x600 gradient:red-blue -type TrueColor BMP3:" + Quote(d + "/big.bmp") +
                             " && cd " + Quote(d) + " && JxrEncApp -i big.bmp -o big.jxr -q 1").exitCode, 0);
  Decoded t;
  t.params.SetGetThumbnail(true);
  DecodeBytes(ReadFileBytes(dir / "big.jxr"), t);
  ASSERT_FALSE(t.aborting);
  EXPECT_EQ(t.bmp.Width(), 275);  // 1100 / 4
  EXPECT_EQ(t.bmp.Height(), 150);
  EXPECT_EQ(t.params.OriginalWidth, 1100);
}

// ---- writer against JxrDecApp ---------------------------------------------------------------

TEST(HdPhotoWrite, WrittenFilesDecodeInJxrDecApp) {
  if (!HavePeers()) GTEST_SKIP() << "jxrlib tools or ImageMagick missing";
  TempDir dir;
  TIEBitmap pic = Picture(45, 31);
  struct Case {
    bool lossless;
    double quality;
    double minPsnr;
  } cases[] = {{true, 0.9, INFINITY}, {false, 0.9, 35}, {false, 0.3, 24}};
  for (auto c : cases) {
    SCOPED_TRACE(c.quality);
    TIOParamsVals p;
    p.HDP_Lossless = c.lossless;
    p.HDP_ImageQuality = c.quality;
    WriteFileBytes(dir / "out.jxr", EncodeBytes(pic, p));
    const auto r = testsupport::Run("cd " + Quote(dir.path().string()) + " && JxrDecApp -i out.jxr -o dec.tif && convert dec.tif ppm:dec.ppm");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    int w, h, ch;
    std::vector<int> ref;
    ASSERT_TRUE(ReadPnmAny(dir / "dec.ppm", w, h, ch, ref));
    ASSERT_EQ(w, 45);
    ASSERT_EQ(h, 31);
    std::vector<uint8_t> a, b;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) a.push_back(pic.ScanLine(y)[3 * x + 2 - k]), b.push_back(uint8_t(ref[(size_t(y) * w + x) * 3 + k]));
    const double psnr = Psnr(a.data(), b.data(), a.size());
    if (std::isinf(c.minPsnr)) EXPECT_TRUE(std::isinf(psnr)) << psnr;
    else EXPECT_GT(psnr, c.minPsnr);
  }
  // CMYK: our ink bytes are the complements of the codec's, so JxrDecApp's separated TIFF holds
  // 255 minus what we wrote.
  TIEBitmap cmyk = Picture(24, 24);
  cmyk.ConvertToPixelFormat(ieCMYK);
  cmyk.ScanLine(3)[7] = 17;
  TIOParamsVals p;
  p.HDP_Lossless = true;
  WriteFileBytes(dir / "cmyk.jxr", EncodeBytes(cmyk, p));
  const auto r = testsupport::Run("cd " + Quote(dir.path().string()) +
                                  " && JxrDecApp -i cmyk.jxr -o cmyk.tif && convert cmyk.tif -depth 8 cmyk:cmyk.raw");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto ref = ReadFileBytes(dir / "cmyk.raw");
  ASSERT_EQ(ref.size(), size_t(24 * 24 * 4));
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 96; ++x) ASSERT_EQ(cmyk.ScanLine(y)[x], 255 - ref[size_t(y) * 96 + x]) << x << "," << y;
}

TEST(HdPhotoWrite, RoundTripsKeepPixelsAlphaAndInks) {
  // Lossless round trips through our own reader, one per writable format.
  for (TIEPixelFormat pf : {ie1g, ie8g, ie16g, ie24RGB, ieCMYK, ie48RGB}) {
    SCOPED_TRACE(int(pf));
    TIEBitmap src = Picture(20, 18);
    src.ConvertToPixelFormat(pf);
    if (pf == ieCMYK) src.ScanLine(3)[7] = 17;  // an ink value that inverting would change
    TIOParamsVals p;
    p.HDP_Lossless = true;
    Decoded d;
    d.params.IsNativePixelFormat = true;
    DecodeBytes(EncodeBytes(src, p), d);
    ASSERT_FALSE(d.aborting);
    ASSERT_EQ(d.bmp.PixelFormat(), pf);
    for (int y = 0; y < src.Height(); ++y)
      ASSERT_EQ(std::memcmp(d.bmp.ScanLine(y), src.ScanLine(y), size_t(src.Rowlen())), 0) << "row " << y;
  }
  // Alpha travels as 32bppBGRA.
  TIEBitmap rgba = Picture(16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) rgba.AlphaChannel().ScanLine(y)[x] = uint8_t(x * 16);
  TIOParamsVals p;
  p.HDP_Lossless = true;
  Decoded d;
  d.params.IsNativePixelFormat = true;
  DecodeBytes(EncodeBytes(rgba, p), d);
  ASSERT_TRUE(d.bmp.HasAlphaChannel());
  EXPECT_EQ(d.bmp.AlphaChannel().ScanLine(4)[9], 144);
  // A palette image has no codec format: it is stored as RGB.
  TIEBitmap pal = Picture(10, 10);
  pal.ConvertToPixelFormat(ie8p);
  bool ab = true;
  const auto bytes = EncodeBytes(pal, p, &ab);
  EXPECT_FALSE(ab);
  Decoded q;
  DecodeBytes(bytes, q);
  EXPECT_EQ(q.bmp.PixelFormat(), ie24RGB);
}

TEST(HdPhotoWrite, ExifAndResolutionSurviveTheContainer) {
  TIEBitmap pic = Picture(24, 20);
  TIOParamsVals p;
  p.EXIF_Make = "Brimova";
  p.EXIF_Model = "HDP 1";
  p.EXIF_Artist = "Someone";
  p.SetDpiX(150);
  p.SetDpiY(150);
  const auto bytes = EncodeBytes(pic, p);
  Decoded d;
  DecodeBytes(bytes, d);
  ASSERT_FALSE(d.aborting);
  EXPECT_EQ(d.params.EXIF_Make, "Brimova");
  EXPECT_EQ(d.params.EXIF_Artist, "Someone");
  EXPECT_EQ(d.params.DpiX(), 150);
  if (!HaveTool("exiftool") || !HaveTool("JxrDecApp")) GTEST_SKIP() << "exiftool or JxrDecApp missing";
  TempDir dir;
  WriteFileBytes(dir / "e.jxr", bytes);
  const auto r = testsupport::Run("exiftool -s -s -s -Make -Model -Artist " + Quote((dir / "e.jxr").string()));
  EXPECT_EQ(r.output, "Brimova\nHDP 1\nSomeone\n");
  // The image offsets still lead to the picture after the injection.
  EXPECT_EQ(testsupport::Run("cd " + Quote(dir.path().string()) + " && JxrDecApp -i e.jxr -o e.bmp").exitCode, 0);
}

// The container's directory holds only tags it defines: the TIFF image tags of an EXIF block
// (orientation, resolution and its unit, YCbCr positioning, ...) stay out, so that the reference
// decoder reads every file of ours without a word, while the descriptive tags and the EXIF and
// GPS blocks are kept.
TEST(HdPhotoWrite, OnlyContainerTagsSoTheReferenceDecoderIsSilent) {
  if (!HaveTool("JxrDecApp")) GTEST_SKIP() << "JxrDecApp missing";
  TempDir dir;
  TIEBitmap rgba = Picture(20, 14);
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 20; ++x) rgba.AlphaChannel().ScanLine(y)[x] = uint8_t(x * 12);
  for (TIEPixelFormat pf : {ie1g, ie8g, ie16g, ie24RGB, ie48RGB, ieCMYK, ienull}) {
    SCOPED_TRACE(int(pf));
    TIEBitmap src = pf == ienull ? rgba : Picture(20, 14);
    if (pf != ienull) src.ConvertToPixelFormat(pf);
    TIOParamsVals p;
    p.EXIF_HasEXIFData = true;
    p.EXIF_Make = "Brimova";
    p.EXIF_Software = "Viewer";
    p.EXIF_DateTime = "2024:05:06 07:08:09";
    p.EXIF_Copyright = "Someone";
    p.SetEXIF_Orientation(1);
    p.EXIF_ResolutionUnit = 2;
    p.SetEXIF_XResolution(200);
    p.SetEXIF_YResolution(200);
    p.EXIF_YCbCrPositioning = 1;
    p.EXIF_XPComment = u"comment";
    p.SetEXIF_ExposureTime(0.01);
    p.EXIF_GPSVersionID = "2.2.0.0";
    p.EXIF_GPSLatitudeRef = "N";
    p.EXIF_GPSLatitudeDegrees = 45;
    p.SetDpi(200);
    const fs::path f = dir / "t.jxr";
    WriteFileBytes(f, EncodeBytes(src, p));
    const auto r = testsupport::Run("cd " + Quote(dir.path().string()) + " && JxrDecApp -i t.jxr -o t.tif 2>&1");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "");
    Decoded d;
    DecodeBytes(ReadFileBytes(f), d);
    ASSERT_FALSE(d.aborting);
    EXPECT_EQ(d.params.EXIF_Make, "Brimova");
    EXPECT_EQ(d.params.EXIF_Copyright, "Someone");
    EXPECT_NEAR(d.params.EXIF_ExposureTime(), 0.01, 1e-9);
    EXPECT_EQ(d.params.EXIF_GPSLatitudeRef, "N");
    EXPECT_EQ(d.params.DpiX(), 200);  // from the container's own resolution
  }
  // A turned picture keeps its orientation (the one tag the reference decoder then names), so
  // that it is not shown on its side.
  {
    TIOParamsVals p;
    p.EXIF_HasEXIFData = true;
    p.EXIF_Make = "Brimova";
    p.SetEXIF_Orientation(6);
    TIEBitmap pic = Picture(20, 14);
    WriteFileBytes(dir / "turned.jxr", EncodeBytes(pic, p));
    Decoded d;
    DecodeBytes(ReadFileBytes(dir / "turned.jxr"), d);
    ASSERT_FALSE(d.aborting);
    EXPECT_EQ(d.params.EXIF_Orientation(), 6);
    if (HaveTool("exiftool"))
      EXPECT_EQ(testsupport::Run("exiftool -s -s -s -n -Orientation " + Quote((dir / "turned.jxr").string())).output,
                "6\n");
  }
  // A camera file whose Make and Model lack their closing zero byte (the reference decoder
  // stops on such text in the container).
  const fs::path kodak = CorpusFile("exif-samples/Kodak_CX7530.jpg");
  if (!fs::exists(kodak)) return;
  TImageIO io;
  ASSERT_TRUE(io.LoadFromFile(kodak));
  io.SaveToFile(dir / "k.jxr");
  ASSERT_FALSE(io.Aborting);
  const auto r = testsupport::Run("cd " + Quote(dir.path().string()) + " && JxrDecApp -i k.jxr -o k.tif 2>&1");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "");
  Decoded d;
  DecodeBytes(ReadFileBytes(dir / "k.jxr"), d);
  EXPECT_EQ(d.params.EXIF_Make, "EASTMAN KODAK COMPANY");
}

// Bits and samples are the file's, in the parameters-only read and the full load alike,
// whatever the bitmap is widened to.
TEST(HdPhotoRead, ParametersGiveTheFilesSamples) {
  TIEBitmap rgba = Picture(12, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) rgba.AlphaChannel().ScanLine(y)[x] = uint8_t(x * 20);
  struct Case {
    TIEPixelFormat pf;
    int bits, samples;
  } cases[] = {{ie1g, 1, 1},     {ie8g, 8, 1},     {ie16g, 16, 1}, {ie24RGB, 8, 3},
               {ie48RGB, 16, 3}, {ieCMYK, 8, 4},   {ienull, 8, 4}};  // ienull: RGB with alpha
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.pf));
    TIEBitmap src = c.pf == ienull ? rgba : Picture(12, 10);
    if (c.pf != ienull) src.ConvertToPixelFormat(c.pf);
    TIOParamsVals p;
    p.HDP_Lossless = true;
    const auto bytes = EncodeBytes(src, p);
    for (bool preview : {true, false}) {
      Decoded d;
      DecodeBytes(bytes, d, preview);
      ASSERT_FALSE(d.aborting);
      EXPECT_EQ(d.params.BitsPerSample, c.bits) << preview;
      EXPECT_EQ(d.params.SamplesPerPixel, c.samples) << preview;
    }
  }
}

// ---- failures -------------------------------------------------------------------------------

TEST(HdPhotoRead, BadInputPreviewAndIndex) {
  TIEBitmap pic = Picture(40, 40);
  TIOParamsVals p;
  const auto good = EncodeBytes(pic, p);
  // Preview reads the header alone.
  Decoded pv;
  DecodeBytes(good, pv, true);
  ASSERT_FALSE(pv.aborting);
  EXPECT_TRUE(pv.bmp.IsEmpty());
  EXPECT_EQ(pv.params.Width, 40);
  // A frame that does not exist.
  Decoded bad;
  bad.params.SetImageIndex(3);
  DecodeBytes(good, bad);
  EXPECT_TRUE(bad.aborting);
  // Garbage, and every truncation, fail cleanly.
  std::vector<std::vector<uint8_t>> inputs = {{}, std::vector<uint8_t>(64, 0x49)};
  for (size_t n = 0; n < good.size(); n += std::max<size_t>(1, good.size() / 40)) inputs.emplace_back(good.begin(), good.begin() + long(n));
  for (const auto& in : inputs) {
    Decoded d;
    DecodeBytes(in, d);
    if (!d.aborting) {
      EXPECT_FALSE(d.bmp.IsEmpty());
    }
  }
  Decoded junk;
  DecodeBytes(std::vector<uint8_t>(300, 0x5A), junk);
  EXPECT_TRUE(junk.aborting);
}

TEST(HdPhotoWrite, WithoutTheCodecNothingIsWritten) {
  SetHdPhotoAvailableForTests(false);
  TIEBitmap pic = Picture(8, 8);
  TIOParamsVals p;
  bool ab = false;
  const auto bytes = EncodeBytes(pic, p, &ab);
  SetHdPhotoAvailableForTests(true);
  EXPECT_TRUE(ab);
  EXPECT_TRUE(bytes.empty());
}

}  // namespace

// ---- through the front end -------------------------------------------------------------------

namespace {

void WriteLossless(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
  p.HDP_Lossless = true;
  WriteHdPhoto(s, b, p, pr);
}

}  // namespace

TEST(HdPhotoImageIO, ContractLosslessAndAtDefaultQuality) {
  const std::vector<TIEPixelFormat> formats = {ie1g, ie8g, ie16g, ie24RGB, ieCMYK, ie48RGB};
  // The default quality (0.9) is lossy: pixels stay close.
  formatcontract::CheckFormatContract({ioHDP, ".jxr", formats, 12});
  // Lossless: the writer with HDP_Lossless set gives back every sample.
  TIEFormatModule lossless = HdpFormatModule();
  lossless.Write = WriteLossless;
  const TIEFormatModule before = InstallFormatModule(lossless);
  formatcontract::CheckFormatContract({ioHDP, ".wdp", formats, 0});
  InstallFormatModule(before);
}

TEST(HdPhotoImageIO, SaveLoadCountAndWithoutTheCodec) {
  ImageIOInitialize();
  TempDir dir;
  TImageIO out;
  out.IEBitmap()->Assign(Picture(30, 20));
  out.Params().HDP_Lossless = true;
  out.Params().EXIF_Make = "Brimova";
  out.SaveToFile(dir / "a.hdp");
  ASSERT_FALSE(out.Aborting);
  EXPECT_EQ(FileFrameCount(dir / "a.hdp"), 1);
  fs::copy_file(dir / "a.hdp", dir / "a.bin");
  for (const char* name : {"a.hdp", "a.bin"}) {
    SCOPED_TRACE(name);
    TImageIO in;
    ASSERT_TRUE(in.LoadFromFile(dir / name));
    EXPECT_EQ(in.Params().EXIF_Make, "Brimova");
    ASSERT_EQ(in.IEBitmap()->Width(), 30);
    EXPECT_EQ(std::memcmp(in.IEBitmap()->ScanLine(7), out.IEBitmap()->ScanLine(7), 90), 0);
  }
  // Without the codec the type is gone: nothing is written and reads fail cleanly.
  const TIEFormatModule saved = *FormatModule(ioHDP);
  RemoveFormatModule(ioHDP);
  EXPECT_FALSE(IsWicAvailable());
  TImageIO none;
  none.IEBitmap()->Assign(Picture(8, 8));
  none.SaveToFile(dir / "b.jxr");
  EXPECT_TRUE(none.Aborting);
  EXPECT_FALSE(fs::exists(dir / "b.jxr"));
  TImageIO in;
  EXPECT_FALSE(in.LoadFromFile(dir / "a.hdp"));
  InstallFormatModule(saved);
  EXPECT_TRUE(IsWicAvailable());
}

// ---- damaged files and the decoding helper ---------------------------------------------------

TEST(HdPhotoRead, DamagedFilesAbortWithoutEndingTheProcess) {
  // Made from intact.jxr (JxrEncApp -q 0.9 of a 32 x 24 gradient) by changing one byte: the
  // reference decoder aborts on the orientation code (a) and a field type (b), loops (hang) and
  // divides by zero (fpe) on damaged code-stream headers.
  TImageIO intact;
  ASSERT_TRUE(intact.LoadFromFile(TestData("hdphoto/intact.jxr")));
  EXPECT_EQ(intact.IEBitmap()->Width(), 32);
  for (const char* name : {"damaged-abort-a.jxr", "damaged-abort-b.jxr", "damaged-hang.jxr", "damaged-fpe.jxr"}) {
    SCOPED_TRACE(name);
    TImageIO io;
    EXPECT_FALSE(io.LoadFromFile(TestData(std::string("hdphoto/") + name)));
    EXPECT_TRUE(io.Aborting);
    // The header alone: refused where the container is damaged; the code-stream damage of the
    // other two shows only in their pixels.
    TImageIO info;
    info.ParamsFromFile(TestData(std::string("hdphoto/") + name));
    if (std::string(name).find("abort") != std::string::npos) EXPECT_TRUE(info.Aborting);
  }
  // Any single header byte changed: a clean failure or a picture of the file's size.
  const auto good = ReadFileBytes(TestData("hdphoto/intact.jxr"));
  for (size_t i = 0; i < std::min<size_t>(good.size(), 200); i += 3) {
    auto bad = good;
    bad[i] ^= 0x80;
    Decoded d;
    DecodeBytes(bad, d);
    if (!d.aborting) {
      EXPECT_LE(int64_t(d.bmp.Width()) * d.bmp.Height(), int64_t(1) << 22) << i;
    }
  }
}

namespace {

// A helper's end as the caller sees it: failed with a message holding `message`, or (empty
// message) succeeded, with 42 in the shared block and `bytes` in the memory file.
void ExpectHelperEnd(const TSandboxResult& r, const TSandboxIo& io, const char* message, const char* bytes) {
  if (*message) {
    EXPECT_FALSE(r.Ok);
    EXPECT_NE(r.Message.find(message), std::string::npos) << r.Message;
    return;
  }
  ASSERT_TRUE(r.Ok) << r.Message;
  EXPECT_EQ(*static_cast<int*>(io.Shared), 42);
  char buf[4] = {};
  EXPECT_EQ(::pread(io.OutFd, buf, 3, 0), 3);
  EXPECT_STREQ(buf, bytes);
}

}  // namespace

TEST(HdPhotoSandbox, CrashesHangsAndRefusalsEndInTheHelper) {
  struct Case {
    std::function<bool(TSandboxIo&)> work;
    const char* message;  // part of the expected message; empty for success
  };
  const Case cases[] = {
      {[](TSandboxIo&) { return std::raise(SIGSEGV), true; }, "signal 11"},
      {[](TSandboxIo&) { return std::abort(), true; }, "signal 6"},
      {[](TSandboxIo&) {
         for (volatile unsigned i = 0;; i = i + 1u) {
         }
         return true;
       },
       "longer than 1 s"},
      {[](TSandboxIo&) { return false; }, "refused"},
      {[](TSandboxIo& io) {
         *static_cast<int*>(io.Shared) = 42;
         return ::ftruncate(io.OutFd, 3) == 0 && ::pwrite(io.OutFd, "abc", 3, 0) == 3;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TSandboxIo io;
    const TSandboxResult r = RunInSandbox(c.work, sizeof(int), 1, uint64_t(256) << 20, io);
    ExpectHelperEnd(r, io, c.message, "abc");
    FreeSandboxIo(io, sizeof(int));
  }
}

namespace {

// Set by the 'w' work: a helper that finds it set runs in memory another decode has used.
int gUsedByAnEarlierHelper = 0;

// Work for helpers forked from the zygote: plain functions, the case picked by the argument.
bool ZygoteWork(TSandboxIo& io, const uint8_t* args, size_t n, int input) {
  if (n != 1 || gUsedByAnEarlierHelper) return false;
  switch (args[0]) {
    case 's': std::raise(SIGSEGV); break;
    case 'a': std::abort();
    case 'h':
      for (volatile unsigned i = 0;; i = i + 1u) {
      }
    case 'r': return false;
    case 'w': gUsedByAnEarlierHelper = 1; break;
    default: break;
  }
  // Success: the input descriptor's bytes go to the shared block and the memory file.
  char buf[3] = {};
  if (input < 0 || ::pread(input, buf, 3, 0) != 3) return false;
  *static_cast<int*>(io.Shared) = 42;
  return ::ftruncate(io.OutFd, 3) == 0 && ::pwrite(io.OutFd, buf, 3, 0) == 3;
}

}  // namespace

TEST(HdPhotoSandbox, HelpersOfTheZygoteEndAloneAndTheNextDecodeIsSound) {
  ASSERT_TRUE(StartSandboxZygote());
  const int input = ::memfd_create("test-input", 0);
  ASSERT_GE(input, 0);
  ASSERT_EQ(::pwrite(input, "xyz", 3, 0), 3);
  struct Case {
    char work;
    const char* message;  // part of the expected message; empty for success
  };
  // A success after each failure: the zygote outlives its helpers and every helper starts clean,
  // also the one forked ahead while the one before it ran ('w' leaves its mark in memory).
  const Case cases[] = {{'s', "signal 11"}, {'k', ""}, {'a', "signal 6"},
                        {'k', ""},          {'h', "longer than 1 s"},
                        {'r', "refused"},   {'k', ""}, {'w', ""}, {'k', ""}, {'w', ""}, {'k', ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work);
    TSandboxIo io;
    const TSandboxResult r = RunInSandbox(ZygoteWork, &c.work, 1, input, sizeof(int), 1, uint64_t(256) << 20, io);
    ExpectHelperEnd(r, io, c.message, "xyz");
    FreeSandboxIo(io, sizeof(int));
  }
  ::close(input);
}

TEST(HdPhotoSandbox, HelpersForkedAheadFromTheWarmedZygoteDecodeEveryWay) {
  // Each round hands out the spare forked while the decode before it ran, a crash among them.
  ASSERT_TRUE(StartHdPhotoSandboxZygote());
  TIEBitmap src = Picture(40, 24);
  TIOParamsVals p;
  p.HDP_Lossless = true;
  const auto bytes = EncodeBytes(src, p);
  const auto crashing = ReadFileBytes(TestData("hdphoto/damaged-fpe.jxr"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Decoded full;
    full.params.IsNativePixelFormat = true;
    DecodeBytes(bytes, full);
    ASSERT_FALSE(full.aborting);
    for (int y = 0; y < src.Height(); ++y)
      ASSERT_EQ(std::memcmp(full.bmp.ScanLine(y), src.ScanLine(y), size_t(src.Rowlen())), 0) << "row " << y;
    Decoded thumb;
    thumb.params.SetGetThumbnail(true);
    DecodeBytes(bytes, thumb);
    EXPECT_FALSE(thumb.aborting);
    EXPECT_EQ(thumb.bmp.Width(), 40);
    Decoded header;
    DecodeBytes(bytes, header, true);
    EXPECT_FALSE(header.aborting);
    EXPECT_EQ(header.params.Width, 40);
    Decoded bad;
    DecodeBytes(crashing, bad);
    EXPECT_TRUE(bad.aborting);
  }
}
