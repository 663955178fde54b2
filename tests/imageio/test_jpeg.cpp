// JPEG reader and writer, checked against libjpeg-turbo's tools, ImageMagick and exiftool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern "C" {
#include <jpeglib.h>
}

#include "imageio/metadata/icc.h"
#include "imageio/imageio.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "test_support.h"

namespace ts = testsupport;
namespace fs = std::filesystem;

namespace {

bool HaveTools() { return ts::HaveTool("djpeg") && ts::HaveTool("cjpeg") && ts::HaveTool("identify"); }

// A deterministic photo-like test picture: gradients with some texture.
TIEBitmap MakePicture(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      p[3 * x + 0] = uint8_t((x * 255) / std::max(1, w - 1));                          // blue
      p[3 * x + 1] = uint8_t((y * 255) / std::max(1, h - 1));                          // green
      p[3 * x + 2] = uint8_t(128 + 100 * std::sin(x * 0.15) * std::cos(y * 0.11));  // red
    }
  }
  return b;
}

void WritePpm(const fs::path& f, const TIEBitmap& b) {
  std::ofstream o(f, std::ios::binary);
  o << "P6\n" << b.Width() << " " << b.Height() << "\n255\n";
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* p = b.ScanLine(y);
    for (int x = 0; x < b.Width(); ++x) o.put(char(p[3 * x + 2])).put(char(p[3 * x + 1])).put(char(p[3 * x]));
  }
}

// Interleaved samples of a bitmap as a PNM holds them (R,G,B or grey).
std::vector<uint8_t> Samples(const TIEBitmap& b, int channels) {
  std::vector<uint8_t> out;
  out.reserve(size_t(b.Width()) * b.Height() * channels);
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* p = b.ScanLine(y);
    for (int x = 0; x < b.Width(); ++x) {
      if (b.PixelFormat() == ie8g) {
        out.push_back(p[x]);
      } else if (channels == 1) {
        // Grey in a colour bitmap: a pixel whose three channels differ shows as a wrong sample.
        const uint8_t g = p[3 * x + 1];
        out.push_back(p[3 * x] == g && p[3 * x + 2] == g ? g : uint8_t(~g));
      } else {
        out.push_back(p[3 * x + 2]);
        out.push_back(p[3 * x + 1]);
        out.push_back(p[3 * x]);
      }
    }
  }
  return out;
}

int MaxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 256;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

// djpeg's decode of a file as a PNM; false when djpeg refuses it.
bool Djpeg(const fs::path& jpg, const std::string& opts, const fs::path& out, ts::Pnm& pnm, std::string* log = nullptr) {
  auto r = ts::Run("djpeg -dct int " + opts + " -pnm -outfile " + ts::Quote(out.string()) + " " + ts::Quote(jpg.string()));
  if (log) *log = r.output;
  // Exit code 2: decoded with warnings.
  return (r.exitCode == 0 || r.exitCode == 2) && ts::ReadPnm(out, pnm);
}

struct Loaded {
  TImageIO io;
  bool ok = false;
};

void Load(Loaded& l, const fs::path& f) { l.ok = l.io.LoadFromFileJpeg(f); }

std::string Identify(const fs::path& f, const std::string& format) {
  auto r = ts::Run("identify -format " + ts::Quote(format) + " " + ts::Quote(f.string()) + " 2>/dev/null");
  return r.output;
}

// Native CMYK keeps the file's (Adobe-inverted) samples, which ImageMagick reports as inks; the
// converted colours match ImageMagick's sRGB.
void ExpectCmykAsImageMagick(const fs::path& f, ts::TempDir& tmp) {
  Loaded n;
  n.io.Params().IsNativePixelFormat = true;
  Load(n, f);
  ASSERT_TRUE(n.ok);
  ASSERT_EQ(n.io.IEBitmap()->PixelFormat(), ieCMYK);
  ts::Run("convert " + ts::Quote(f.string()) + " -depth 8 cmyk:" + ts::Quote((tmp / "c.raw").string()));
  auto ink = ts::ReadFileBytes(tmp / "c.raw");
  const TIEBitmap& b = *n.io.IEBitmap();
  ASSERT_EQ(ink.size(), size_t(b.Width()) * b.Height() * 4);
  int diff = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width() * 4; ++x)
      diff = std::max(diff, std::abs(int(255 - b.ScanLine(y)[x]) - int(ink[size_t(y) * b.Width() * 4 + x])));
  EXPECT_LE(diff, 1);
  Loaded rgb;
  Load(rgb, f);
  ASSERT_TRUE(rgb.ok);
  ts::Run("convert " + ts::Quote(f.string()) + " -colorspace sRGB -depth 8 " + ts::Quote((tmp / "c.ppm").string()));
  ts::Pnm ref;
  ASSERT_TRUE(ts::ReadPnm(tmp / "c.ppm", ref));
  auto ours = Samples(*rgb.io.IEBitmap(), 3);
  ASSERT_EQ(ours.size(), ref.data.size());
  EXPECT_GT(ts::Psnr(ours.data(), ref.data.data(), ours.size()), 40.0);
}

// For the life of the object, large pictures have their lower rows decoded by a second decoder
// whether or not the machine has a processor to spare at the moment.
struct SecondDecoderAlways {
  SecondDecoderAlways() { SetJpegSecondDecoder(TIEJpegSecondDecoder::Always); }
  ~SecondDecoderAlways() { SetJpegSecondDecoder(TIEJpegSecondDecoder::WhenSpare); }
};

// ---- reading ----------------------------------------------------------------------------------

// Every corpus JPEG decodes exactly as djpeg decodes it (same library, same settings), including
// progressive, restart-interval and damaged files; CMYK files as ImageMagick reads their inks.
TEST(JpegRead, CorpusMatchesDjpeg) {
  if (!HaveTools()) GTEST_SKIP() << "djpeg/identify missing";
  auto files = ts::CorpusFiles({".jpg", ".jpeg", ".jpe", ".jfif"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  ts::TempDir tmp;
  SecondDecoderAlways always;  // the large camera files through the two-decoder path
  int compared = 0;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.string());
    Loaded l;
    Load(l, f);
    TIOParamsVals& p = l.io.Params();
    if (l.ok && (p.JPEG_ColorSpace == ioJPEG_CMYK || p.JPEG_ColorSpace == ioJPEG_YCbCrK)) {
      ExpectCmykAsImageMagick(f, tmp);
      ++compared;
      continue;
    }
    ts::Pnm ref;
    std::string log;
    if (!Djpeg(f, "", tmp / "ref.pnm", ref, &log)) {
      EXPECT_FALSE(l.ok) << "djpeg refuses this file: " << log;
      continue;
    }
    ASSERT_TRUE(l.ok) << "djpeg reads it: " << log;
    const TIEBitmap& b = *l.io.IEBitmap();
    ASSERT_EQ(b.Width(), ref.width);
    ASSERT_EQ(b.Height(), ref.height);
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(MaxDiff(Samples(b, ref.channels), ref.data), 0);
    bool warned = log.find("arning") != std::string::npos || log.find("Corrupt") != std::string::npos ||
                  log.find("Premature") != std::string::npos;
    if (warned) {
      EXPECT_GT(p.JPEG_WarningTot, 0) << log;
    }
    ++compared;
  }
  EXPECT_GT(compared, 50);
}

// A fixture made by cjpeg from our test picture.
fs::path MakeJpeg(ts::TempDir& tmp, const std::string& name, const std::string& cjpegOpts, int w = 160, int h = 120) {
  fs::path ppm = tmp / (name + ".ppm");
  WritePpm(ppm, MakePicture(w, h));
  fs::path jpg = tmp / (name + ".jpg");
  auto r = ts::Run("cjpeg " + cjpegOpts + " -outfile " + ts::Quote(jpg.string()) + " " + ts::Quote(ppm.string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return jpg;
}

// CMYK files as ImageMagick writes them, and YCCK files as we write them.
TEST(JpegRead, CmykAndYcckMatchImageMagick) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  WritePpm(tmp / "src.ppm", MakePicture(96, 64));
  fs::path cmyk = tmp / "cmyk.jpg";
  ASSERT_EQ(ts::Run("convert " + ts::Quote((tmp / "src.ppm").string()) + " -colorspace CMYK -quality 95 " +
                    ts::Quote(cmyk.string())).exitCode, 0);
  {
    SCOPED_TRACE("cmyk");
    ExpectCmykAsImageMagick(cmyk, tmp);
  }
  TImageIO io;
  io.IEBitmap()->Assign(MakePicture(96, 64));
  io.Params().JPEG_ColorSpace = ioJPEG_YCbCrK;
  io.Params().JPEG_Quality = 95;
  fs::path ycck = tmp / "ycck.jpg";
  io.SaveToFileJpeg(ycck);
  ASSERT_FALSE(io.Aborting);
  SCOPED_TRACE("ycck");
  ExpectCmykAsImageMagick(ycck, tmp);
}

// The colour spaces and coding modes of the files libjpeg writes, each decoded as djpeg does.
TEST(JpegRead, CodingVariantsMatchDjpeg) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  struct Case {
    const char* name;
    const char* opts;
    TIOJPEGColorspace cs;
    bool progressive;
  } cases[] = {
      {"baseline", "-quality 85", ioJPEG_YCbCr, false},
      {"progressive", "-progressive", ioJPEG_YCbCr, true},
      {"restart", "-restart 1", ioJPEG_YCbCr, false},
      {"gray", "-grayscale", ioJPEG_GRAYLEV, false},
      {"rgb", "-rgb", ioJPEG_RGB, false},
      {"s444", "-sample 1x1", ioJPEG_YCbCr, false},
      {"arith", "-arithmetic", ioJPEG_YCbCr, false},
      {"odd", "-sample 2x1 -optimize", ioJPEG_YCbCr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = MakeJpeg(tmp, c.name, c.opts, 161, 119);
    ts::Pnm ref;
    ASSERT_TRUE(Djpeg(f, "", tmp / "ref.pnm", ref));
    Loaded l;
    Load(l, f);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.io.Params().JPEG_ColorSpace, c.cs);
    EXPECT_EQ(l.io.Params().JPEG_Progressive, c.progressive);
    EXPECT_EQ(l.io.Params().OriginalWidth, 161);
    EXPECT_EQ(MaxDiff(Samples(*l.io.IEBitmap(), ref.channels), ref.data), 0);
    // Grey files stay grey when the caller asks for the native pixel format.
    Loaded n;
    n.io.Params().IsNativePixelFormat = true;
    Load(n, f);
    EXPECT_EQ(n.io.IEBitmap()->PixelFormat(), c.cs == ioJPEG_GRAYLEV ? ie8g : ie24RGB);
    EXPECT_EQ(MaxDiff(Samples(*n.io.IEBitmap(), ref.channels), ref.data), 0);
  }
}

// DCT scaling: fixed factors decode as djpeg -scale does; the automatic choice takes the
// smallest decode that still covers the requested size.
TEST(JpegRead, Scaling) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  fs::path f = MakeJpeg(tmp, "scale", "-quality 90", 400, 300);
  struct Fixed {
    TIOJPEGScale scale;
    const char* opt;
    int denom;
  } fixed[] = {{ioJPEG_HALF, "-scale 1/2", 2}, {ioJPEG_QUARTER, "-scale 1/4", 4}, {ioJPEG_EIGHTH, "-scale 1/8", 8}};
  for (const Fixed& c : fixed) {
    SCOPED_TRACE(c.opt);
    ts::Pnm ref;
    ASSERT_TRUE(Djpeg(f, c.opt, tmp / "ref.pnm", ref));
    Loaded l;
    l.io.Params().JPEG_Scale = c.scale;
    Load(l, f);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.io.Params().JPEG_Scale_Used, c.denom);
    EXPECT_EQ(l.io.IEBitmap()->Width(), ref.width);
    EXPECT_EQ(l.io.Params().Width, ref.width);
    EXPECT_EQ(l.io.Params().OriginalWidth, 400);
    EXPECT_EQ(MaxDiff(Samples(*l.io.IEBitmap(), 3), ref.data), 0);
  }
  struct Auto {
    int reqW, reqH, denom, outW, outH;
  } autos[] = {{50, 37, 8, 50, 38}, {60, 37, 4, 100, 75}, {200, 150, 2, 200, 150}, {401, 1, 1, 400, 300}, {0, 0, 1, 400, 300}};
  for (const Auto& a : autos) {
    SCOPED_TRACE(std::to_string(a.reqW) + "x" + std::to_string(a.reqH));
    Loaded l;
    l.io.Params().JPEG_Scale = ioJPEG_AUTOCALC;
    l.io.Params().Width = a.reqW;
    l.io.Params().Height = a.reqH;
    bool native = false;
    TProgressRec pr(native);
    TIEWideFileStream s(f, fmOpenRead);
    TIEBitmap b;
    DecodeJpegStream(s, nullptr, b, false, -1, false, false, false, false, false, false, pr, l.io.Params());
    EXPECT_FALSE(native);
    EXPECT_EQ(l.io.Params().JPEG_Scale_Used, a.denom);
    EXPECT_EQ(b.Width(), a.outW);
    EXPECT_EQ(b.Height(), a.outH);
  }
}

// A cut file: what was decoded is kept, the rest filled by libjpeg, and the warning counted.
TEST(JpegRead, TruncatedKeepsDecodedRows) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  for (const char* opts : {"-quality 90", "-progressive"}) {
    SCOPED_TRACE(opts);
    fs::path f = MakeJpeg(tmp, "full", opts, 320, 240);
    auto bytes = ts::ReadFileBytes(f);
    bytes.resize(bytes.size() / 2);
    fs::path t = tmp / "cut.jpg";
    ts::WriteFileBytes(t, bytes);
    ts::Pnm ref;
    std::string log;
    ASSERT_TRUE(Djpeg(t, "", tmp / "ref.pnm", ref, &log));
    EXPECT_NE(log.find("Premature end"), std::string::npos) << log;
    Loaded l;
    Load(l, t);
    EXPECT_TRUE(l.ok);
    EXPECT_GT(l.io.Params().JPEG_WarningTot, 0);
    EXPECT_EQ(l.io.IEBitmap()->Height(), 240);
    EXPECT_EQ(MaxDiff(Samples(*l.io.IEBitmap(), 3), ref.data), 0);
  }
}

// The warnings libjpeg counts when one decoder reads the file from top to bottom, as BGR rows.
int OneDecoderWarnings(const fs::path& f) {
  FILE* fp = std::fopen(f.c_str(), "rb");
  if (!fp) return -1;
  jpeg_decompress_struct d{};
  jpeg_error_mgr e{};
  d.err = jpeg_std_error(&e);
  e.output_message = [](j_common_ptr) {};
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, fp);
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&d);
  std::vector<uint8_t> row(size_t(d.output_width) * 3);
  JSAMPROW r = row.data();
  while (d.output_scanline < d.output_height) jpeg_read_scanlines(&d, &r, 1);
  jpeg_finish_decompress(&d);
  const int n = int(e.num_warnings);
  jpeg_destroy_decompress(&d);
  std::fclose(fp);
  return n;
}

// Large single-scan pictures have their lower rows decoded on a second thread. Every coding
// variant reads as djpeg reads it; damage (data changed in the upper or the lower rows, or cut
// short) reads and warns as one decoder does; and the stream ends right after the EOI.
TEST(JpegRead, LargePicturesMatchDjpeg) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  SecondDecoderAlways always;
  const int w = 2048, h = 1416;  // 8.7 MB of 24-bit rows
  struct Case {
    const char* name;
    const char* opts;
    bool native;
  } cases[] = {
      {"baseline", "-quality 85", false}, {"restart", "-restart 1", false}, {"gray", "-grayscale", false},
      {"graynative", "-grayscale", true}, {"s444", "-sample 1x1", false}, {"s422", "-sample 2x1", false},
      {"s440", "-sample 1x2", false},     {"rgb", "-rgb", false},
  };
  fs::path baseline;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = MakeJpeg(tmp, c.name, c.opts, w, h);
    if (baseline.empty()) baseline = f;  // the first case
    ts::Pnm ref;
    ASSERT_TRUE(Djpeg(f, "", tmp / "ref.pnm", ref));
    Loaded l;
    l.io.Params().IsNativePixelFormat = c.native;
    Load(l, f);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.io.Params().JPEG_WarningTot, 0);
    EXPECT_EQ(MaxDiff(Samples(*l.io.IEBitmap(), ref.channels), ref.data), 0);
  }
  // One decoder alone gives the same bytes.
  {
    Loaded two, one;
    Load(two, baseline);
    SetJpegSecondDecoder(TIEJpegSecondDecoder::Never);
    Load(one, baseline);
    SetJpegSecondDecoder(TIEJpegSecondDecoder::Always);
    ASSERT_TRUE(two.ok && one.ok);
    EXPECT_EQ(std::memcmp(two.io.IEBitmap()->ScanLine(0), one.io.IEBitmap()->ScanLine(0), one.io.IEBitmap()->DataSize()),
              0);
  }
  const auto good = ts::ReadFileBytes(baseline);
  // Damage in the upper rows, in the lower rows, and the data cut short in the lower rows.
  const struct {
    const char* name;
    int percent;
    bool cut;
  } damages[] = {{"changed early", 30, false}, {"changed late", 75, false}, {"cut", 75, true}};
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    auto bytes = good;
    const size_t at = bytes.size() * size_t(damage.percent) / 100;
    if (damage.cut) {
      bytes.resize(at);
    } else {
      // Entropy-coded bytes changed without making markers.
      for (size_t i = at; i < at + 200; ++i)
        if (bytes[i] != 0xFF && bytes[i - 1] != 0xFF) bytes[i] = uint8_t((bytes[i] & 0x7F) ^ 0x2A);
    }
    fs::path t = tmp / "damaged.jpg";
    ts::WriteFileBytes(t, bytes);
    ts::Pnm ref;
    ASSERT_TRUE(Djpeg(t, "", tmp / "ref.pnm", ref));
    Loaded l;
    Load(l, t);
    EXPECT_TRUE(l.ok);
    EXPECT_GT(l.io.Params().JPEG_WarningTot, 0);
    EXPECT_EQ(l.io.Params().JPEG_WarningTot, OneDecoderWarnings(t));
    EXPECT_EQ(MaxDiff(Samples(*l.io.IEBitmap(), 3), ref.data), 0);
  }
  std::vector<uint8_t> data(100, 0x11);
  data.insert(data.end(), good.begin(), good.end());
  data.insert(data.end(), {'T', 'A', 'I', 'L'});
  TIEMemStream s(data.data(), int64_t(data.size()));
  TImageIO io;
  ASSERT_TRUE(io.LoadFromStreamJpeg(s));
  EXPECT_EQ(s.Position(), int64_t(100 + good.size()));
  ts::Pnm ref;
  ASSERT_TRUE(Djpeg(baseline, "", tmp / "ref.pnm", ref));
  EXPECT_EQ(MaxDiff(Samples(*io.IEBitmap(), 3), ref.data), 0);
}

// Input that is not a JPEG, or is damaged, fails with Aborting and never crashes or hangs.
TEST(JpegRead, BadInputAborts) {
  std::vector<std::vector<uint8_t>> inputs = {
      {},                                                    // empty
      {'G', 'I', 'F', '8', '9', 'a', 0, 0},                  // another format
      {0xFF, 0xD8, 0xFF},                                    // SOI and nothing else
      {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xD9},      // a length of 0
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0, 0, 0, 0, 1, 1, 0x11, 0, 0xFF, 0xD9},  // 0 x 0 frame
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    TIEMemStream s(inputs[i].data(), int64_t(inputs[i].size()));
    TImageIO io;
    EXPECT_FALSE(io.LoadFromStreamJpeg(s));
    EXPECT_TRUE(io.Aborting);
  }
}

// The SOI may sit up to 150 bytes into the data, and the stream ends up after the EOI.
TEST(JpegRead, FindsSoiAndStopsAfterEoi) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  auto jpg = ts::ReadFileBytes(MakeJpeg(tmp, "a", "-quality 75", 32, 16));
  std::vector<uint8_t> data(100, 0x11);
  data.insert(data.end(), jpg.begin(), jpg.end());
  data.insert(data.end(), {'T', 'A', 'I', 'L'});
  TIEMemStream s(data.data(), int64_t(data.size()));
  EXPECT_EQ(FindJpegSoi(s, true), 100);
  EXPECT_EQ(FindJpegSoi(s, false), -1);
  s.SetPosition(100);
  EXPECT_EQ(FindJpegSoi(s, false), 0);
  EXPECT_EQ(MeasureJpegStream(s), int64_t(jpg.size()));
  s.SetPosition(0);
  TImageIO io;
  ASSERT_TRUE(io.LoadFromStreamJpeg(s));
  EXPECT_EQ(s.Position(), int64_t(100 + jpg.size()));
  EXPECT_EQ(io.IEBitmap()->Width(), 32);
  // Far beyond 150 bytes the content test says no.
  std::vector<uint8_t> late(200, 0);
  late.insert(late.end(), jpg.begin(), jpg.end());
  TIEMemStream s2(late.data(), int64_t(late.size()));
  EXPECT_FALSE(IsJpegStream(s2));
}

// JFIF densities: dots per centimetre convert to DPI (truncated), inches stay, an aspect-ratio
// header leaves the default resolution.
TEST(JpegRead, Density) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  fs::path png = tmp / "src.ppm";
  WritePpm(png, MakePicture(16, 16));
  struct Case {
    const char* args;
    int dpi;
  } cases[] = {{"-units PixelsPerCentimeter -density 118", 299},
               {"-units PixelsPerInch -density 300x150", 300},
               {"-units PixelsPerInch -density 72", 72}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    fs::path f = tmp / "d.jpg";
    ASSERT_EQ(ts::Run("convert " + ts::Quote(png.string()) + " " + c.args + " " + ts::Quote(f.string())).exitCode, 0);
    Loaded l;
    Load(l, f);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.io.Params().DpiX(), c.dpi);
  }
  Loaded l;
  Load(l, MakeJpeg(tmp, "aspect", "-quality 50", 16, 16));  // cjpeg writes 1:1 without a unit
  EXPECT_EQ(l.io.Params().DpiX(), IEGlobalSettings().DefaultDPIX);
}

// Embedded profiles are read as exiftool extracts them (also chunked ones over 64 KB).
TEST(JpegRead, CorpusIccProfiles) {
  if (!ts::HaveTool("exiftool")) GTEST_SKIP();
  ts::TempDir tmp;
  int seen = 0;
  for (const fs::path& f : ts::CorpusFiles({".jpg", ".jpeg"})) {
    Loaded l;
    Load(l, f);
    if (!l.ok || !l.io.Params().HasInputICCProfile()) continue;
    SCOPED_TRACE(f.string());
    ts::Run("exiftool -q -q -b -ICC_Profile " + ts::Quote(f.string()) + " > " + ts::Quote((tmp / "p.icc").string()));
    auto want = ts::ReadFileBytes(tmp / "p.icc");
    const TIEICC& icc = l.io.Params().InputICCProfile();
    EXPECT_TRUE(std::vector<uint8_t>(icc.Raw(), icc.Raw() + icc.RawLength()) == want);
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

// With colour management on, pixels go through the embedded profile, which is then marked
// applied and dropped from the markers (so a re-save does not tag converted pixels with it).
TEST(JpegRead, ColorManagementAppliesProfile) {
  const fs::path a98 = "/usr/share/color/icc/ghostscript/a98.icc";
  if (!ts::HaveTool("exiftool") || !HaveTools() || !fs::exists(a98)) GTEST_SKIP();
  ts::TempDir tmp;
  fs::path f = MakeJpeg(tmp, "cms", "-quality 90", 64, 48);
  ASSERT_EQ(ts::Run("exiftool -q -overwrite_original '-ICC_Profile<=" + a98.string() + "' " + ts::Quote(f.string())).exitCode, 0);
  TIEImageGlobalSettings& g = IEGlobalSettings();
  bool saved = g.EnableCMS;
  Loaded plain, managed;
  g.EnableCMS = false;
  Load(plain, f);
  g.EnableCMS = true;
  Load(managed, f);
  g.EnableCMS = saved;
  ASSERT_TRUE(plain.ok && managed.ok);
  EXPECT_GE(plain.io.Params().JPEG_MarkerList().IndexOf(0xE2), 0);
  if (!managed.io.Params().InputICCProfile().IsValid()) GTEST_SKIP() << "no colour engine";
  EXPECT_LT(managed.io.Params().JPEG_MarkerList().IndexOf(0xE2), 0);
  EXPECT_TRUE(managed.io.Params().InputICCProfile().IsApplied());
  EXPECT_GT(MaxDiff(Samples(*plain.io.IEBitmap(), 3), Samples(*managed.io.IEBitmap(), 3)), 4);
}

// 8 decodes at once, each on its own objects, give the single-thread result.
TEST(JpegRead, ConcurrentDecodes) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  fs::path f = MakeJpeg(tmp, "mt", "-progressive -quality 92", 640, 480);
  Loaded one;
  Load(one, f);
  ASSERT_TRUE(one.ok);
  std::vector<uint8_t> want = Samples(*one.io.IEBitmap(), 3);
  std::vector<int> diffs(8, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 3; ++k) {
        Loaded l;
        Load(l, f);
        diffs[size_t(t)] = l.ok ? std::max(diffs[size_t(t)], MaxDiff(Samples(*l.io.IEBitmap(), 3), want)) : 999;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int d : diffs) EXPECT_EQ(d, 0);
}

// Progress is whole percentages, each reported once, ending at 100; a one-row image reports 100
// once.
TEST(JpegRead, Progress) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  for (int h : {1, 97}) {
    SCOPED_TRACE(h);
    fs::path f = MakeJpeg(tmp, "p", "-quality 60", 40, h);
    bool ab = false;
    TProgressRec pr(ab);
    std::vector<int> seen;
    pr.fOnProgress = [&](void*, int per) { seen.push_back(per); };
    TIEWideFileStream s(f, fmOpenRead);
    TIEBitmap b;
    TIOParamsVals p;
    EXPECT_EQ(DecodeJpegStream(s, nullptr, b, false, -1, true, true, false, true, false, false, pr, p), h);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    if (h == 1) {
      EXPECT_EQ(seen.size(), 1u);
    }
  }
}

// Strip decoding stops after MaxRows rows without an error from the library.
TEST(JpegRead, MaxRowsStopsEarly) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  fs::path f = MakeJpeg(tmp, "m", "-quality 60", 40, 64);
  bool ab = false;
  TProgressRec pr(ab);
  TIEWideFileStream s(f, fmOpenRead);
  TIEBitmap b;
  TIOParamsVals p;
  EXPECT_EQ(DecodeJpegStream(s, nullptr, b, false, 16, false, false, false, false, false, false, pr, p), 16);
  EXPECT_FALSE(ab);
  EXPECT_EQ(b.Height(), 64);
}

// A decode into a bitmap that holds an older picture of the same size reuses its memory: the
// result must not show the old pixels, neither in rows left undecoded nor in the row padding.
TEST(JpegRead, DecodeOverAnOlderPictureKeepsNothingOfIt) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  fs::path f = MakeJpeg(tmp, "r", "-quality 80", 42, 64);  // 126-byte rows padded to 128
  auto decode = [&](TIEBitmap& b, int maxRows) {
    bool ab = false;
    TProgressRec pr(ab);
    TIEWideFileStream s(f, fmOpenRead);
    TIOParamsVals p;
    return DecodeJpegStream(s, nullptr, b, false, maxRows, false, false, false, false, false, false, pr, p);
  };
  TIEBitmap fresh;
  ASSERT_EQ(decode(fresh, -1), 64);
  TIEBitmap b(42, 64, ie24RGB);
  std::memset(b.ScanLine(0), 0xCD, b.DataSize());
  const uint8_t* block = b.ScanLine(0);
  ASSERT_EQ(decode(b, 16), 16);
  EXPECT_EQ(b.ScanLine(0), block);  // same block
  EXPECT_EQ(std::memcmp(b.ScanLine(0), fresh.ScanLine(0), size_t(b.Rowlen()) * 16), 0);
  const std::vector<uint8_t> zeros(size_t(b.Rowlen()) * 48, 0);
  EXPECT_EQ(std::memcmp(b.ScanLine(16), zeros.data(), zeros.size()), 0);
  std::memset(b.ScanLine(0), 0xCD, b.DataSize());
  ASSERT_EQ(decode(b, -1), 64);
  EXPECT_EQ(std::memcmp(b.ScanLine(0), fresh.ScanLine(0), b.DataSize()), 0);
}

// ---- writing ----------------------------------------------------------------------------------

// Each colour space, subsampling and quality is read by ImageMagick with the same size, colour
// space and sampling factors, and decodes close to the source picture.
TEST(JpegWrite, OptionsAsIdentifySeesThem) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  struct Case {
    TIOJPEGColorspace cs;
    TIOJPEGCromaSubsampling sub;
    int quality;
    bool progressive;
    const char* colorspace;
    const char* sampling;
    double minPsnr;
  } cases[] = {
      {ioJPEG_YCbCr, ioJPEG_MEDIUM, 90, false, "sRGB", "2x1,1x1,1x1", 30},
      {ioJPEG_YCbCr, ioJPEG_HIGH, 75, false, "sRGB", "2x2,1x1,1x1", 28},
      {ioJPEG_YCbCr, ioJPEG_NONE, 98, true, "sRGB", "1x1,1x1,1x1", 38},
      {ioJPEG_RGB, ioJPEG_HIGH, 95, false, "sRGB", "1x1,1x1,1x1", 35},
      {ioJPEG_GRAYLEV, ioJPEG_HIGH, 90, false, "Gray", "1x1", 0},
      {ioJPEG_CMYK, ioJPEG_MEDIUM, 95, false, "CMYK", "1x1,1x1,1x1,1x1", 0},
      {ioJPEG_YCbCrK, ioJPEG_MEDIUM, 95, false, "CMYK", "2x2,1x1,1x1,2x2", 0},
  };
  TIEBitmap pic = MakePicture(150, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.colorspace) + " " + c.sampling);
    TImageIO io;
    io.IEBitmap()->Assign(pic);
    TIOParamsVals& p = io.Params();
    p.JPEG_ColorSpace = c.cs;
    p.JPEG_CromaSubsampling = c.sub;
    p.JPEG_Quality = c.quality;
    p.JPEG_Progressive = c.progressive;
    p.SetDpi(200);
    fs::path f = tmp / "w.jpg";
    io.SaveToFileJpeg(f);
    ASSERT_FALSE(io.Aborting);
    std::string id = Identify(f, "%w %h %[colorspace] %[jpeg:sampling-factor] %Q %x %[interlace]");
    std::ostringstream want;
    // libjpeg writes no JFIF header (and so no density) for RGB and YCCK files.
    bool jfif = c.cs != ioJPEG_RGB && c.cs != ioJPEG_YCbCrK;
    want << "150 100 " << c.colorspace << " " << c.sampling << " " << c.quality << " " << (jfif ? 200 : 72) << " "
         << (c.progressive ? "JPEG" : "None");
    EXPECT_EQ(id, want.str());
    if (c.minPsnr > 0) {
      ts::Pnm ref;
      ASSERT_TRUE(Djpeg(f, "", tmp / "ref.pnm", ref));
      auto src = Samples(pic, 3);
      EXPECT_GT(ts::Psnr(src.data(), ref.data.data(), src.size()), c.minPsnr);
    }
    Loaded back;
    Load(back, f);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.io.Params().JPEG_ColorSpace, c.cs);
  }
}

// With the same options our entropy-coded data is byte for byte what cjpeg writes.
TEST(JpegWrite, SameCodeAsCjpeg) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  TIEBitmap pic = MakePicture(203, 131);
  WritePpm(tmp / "src.ppm", pic);
  struct Case {
    const char* opts;
    TIOJPEGCromaSubsampling sub;
    bool progressive, optimize;
  } cases[] = {{"-quality 90 -sample 2x2", ioJPEG_HIGH, false, false},
               {"-quality 98 -sample 2x1 -optimize", ioJPEG_MEDIUM, false, true},
               {"-quality 80 -sample 1x1 -progressive", ioJPEG_NONE, true, true}};
  auto fromDqt = [](const std::vector<uint8_t>& b) {
    for (size_t i = 0; i + 1 < b.size(); ++i)
      if (b[i] == 0xFF && b[i + 1] == 0xDB) return std::vector<uint8_t>(b.begin() + long(i), b.end());
    return std::vector<uint8_t>();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts);
    ASSERT_EQ(ts::Run(std::string("cjpeg -dct int ") + c.opts + " -outfile " + ts::Quote((tmp / "ref.jpg").string()) +
                      " " + ts::Quote((tmp / "src.ppm").string()))
                  .exitCode,
              0);
    TImageIO io;
    io.IEBitmap()->Assign(pic);
    io.Params().JPEG_ColorSpace = ioJPEG_YCbCr;
    io.Params().JPEG_Quality = std::atoi(c.opts + 9);
    io.Params().JPEG_CromaSubsampling = c.sub;
    io.Params().JPEG_Progressive = c.progressive;
    io.Params().JPEG_OptimalHuffman = c.optimize;
    TMemoryStream out;
    io.SaveToStreamJpeg(out);
    ASSERT_FALSE(io.Aborting);
    auto ours = fromDqt(out.Bytes());
    auto ref = fromDqt(ts::ReadFileBytes(tmp / "ref.jpg"));
    ASSERT_FALSE(ref.empty());
    EXPECT_TRUE(ours == ref);
  }
}

// The segments we set travel into the file: exiftool reads back IPTC, XMP, the comment, the ICC
// profile and a second APP0; the JFIF header is written once.
TEST(JpegWrite, MetadataSegments) {
  if (!ts::HaveTool("exiftool")) GTEST_SKIP();
  ts::TempDir tmp;
  TImageIO io;
  io.IEBitmap()->Assign(MakePicture(64, 48));
  TIOParamsVals& p = io.Params();
  p.IPTC_Info().AddStringItem(2, 120, "A caption");
  p.SetXMP_Info(
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
      "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>image/jpeg</dc:format></rdf:Description></rdf:RDF>"
      "</x:xmpmeta><?xpacket end='w'?>");
  const char* com = "made here";
  p.JPEG_MarkerList().AddMarker(0xFE, com, int64_t(std::strlen(com)));
  const char app0[] = "OTHR\0extra";
  p.JPEG_MarkerList().AddMarker(0xE0, app0, sizeof app0);
  const auto& icc = IEAdobeRGB1998ProfileData();
  if (!icc.empty()) p.InputICCProfile().LoadFromBuffer(icc.data(), int64_t(icc.size()));
  fs::path f = tmp / "meta.jpg";
  io.SaveToFileJpeg(f);
  ASSERT_FALSE(io.Aborting);
  auto r = ts::Run("exiftool -s -s -s -IPTC:Caption-Abstract -XMP:Format -File:Comment -ICC_Profile:ProfileDescription " +
                   ts::Quote(f.string()));
  EXPECT_NE(r.output.find("A caption"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("image/jpeg"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("made here"), std::string::npos) << r.output;
  if (!icc.empty()) {
    EXPECT_NE(r.output.find("Adobe RGB"), std::string::npos) << r.output;
  }
  auto bytes = ts::ReadFileBytes(f);
  auto count = [&](const char* sig) {
    int n = 0;
    for (size_t i = 0; i + 4 + std::strlen(sig) < bytes.size(); ++i)
      if (bytes[i] == 0xFF && bytes[i + 1] == 0xE0 && std::memcmp(&bytes[i + 4], sig, std::strlen(sig)) == 0) ++n;
    return n;
  };
  EXPECT_EQ(count("JFIF"), 1);
  EXPECT_EQ(count("OTHR"), 1);
  // Read back: the second APP0 is kept in the list, the metadata parsed.
  Loaded l;
  Load(l, f);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.io.Params().JPEG_MarkerList().IndexOf(0xE0) >= 0, true);
  EXPECT_EQ(l.io.Params().ReadIPTCField(2, 120), "A caption");
  EXPECT_NE(l.io.Params().XMP_Info().find("image/jpeg"), std::string::npos);
  if (!icc.empty()) {
    ASSERT_TRUE(l.io.Params().HasInputICCProfile());
    EXPECT_EQ(l.io.Params().InputICCProfile().RawLength(), int64_t(icc.size()));
  }
}

// Profiles larger than one segment are cut into numbered APP2 chunks and joined again, byte
// for byte; exiftool sees the same profile. Too many chunks are refused.
TEST(JpegWrite, IccChunks) {
  ts::TempDir tmp;
  std::vector<uint8_t> profile(65000);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 7 + (i >> 9));
  TImageIO io;
  io.IEBitmap()->Assign(MakePicture(8, 8));
  io.Params().InputICCProfile().LoadFromBuffer(profile.data(), int64_t(profile.size()));
  ASSERT_TRUE(AddIccProfileMarkers(io.Params()));
  TIEMarkerList& list = io.Params().JPEG_MarkerList();
  ASSERT_EQ(list.Count(), 3);
  const int64_t sizes[] = {32000, 32000, 1000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list.MarkerLength(i), 14 + sizes[i]);
    EXPECT_EQ(list.MarkerData(i)[12], i + 1);
    EXPECT_EQ(list.MarkerData(i)[13], 3);
  }
  fs::path f = tmp / "icc.jpg";
  io.SaveToFileJpeg(f);
  ASSERT_FALSE(io.Aborting);
  TIOParamsVals back;
  TIEWideFileStream s(f, fmOpenRead);
  LoadJpegIccProfile(s, back);
  EXPECT_EQ(s.Position(), 0);
  ASSERT_TRUE(back.HasInputICCProfile());
  EXPECT_TRUE(std::vector<uint8_t>(back.InputICCProfile().Raw(), back.InputICCProfile().Raw() + 65000) == profile);
  if (ts::HaveTool("exiftool")) {
    // Our profile is not a real one: exiftool warns (silenced) but extracts the bytes.
    ts::Run("exiftool -q -q -b -ICC_Profile " + ts::Quote(f.string()) + " > " + ts::Quote((tmp / "out.icc").string()));
    auto got = ts::ReadFileBytes(tmp / "out.icc");
    EXPECT_TRUE(got == profile) << got.size();
  }
  std::vector<uint8_t> huge(255 * 32000 + 1, 1);
  TIOParamsVals big;
  big.InputICCProfile().LoadFromBuffer(huge.data(), int64_t(huge.size()));
  EXPECT_FALSE(AddIccProfileMarkers(big));
  EXPECT_EQ(big.JPEG_MarkerList().Count(), 0);
}

// Damaged APP2 chunk numbers are ignored, and segment lengths below 2 end the scan instead of
// looping.
TEST(JpegRead, IccScanOnDamagedSegments) {
  auto app2 = [](int seq, int count, uint8_t fill, size_t n) {
    std::vector<uint8_t> s = {0xFF, 0xE2, 0, 0};
    const char head[] = "ICC_PROFILE";
    s.insert(s.end(), head, head + 12);
    s.push_back(uint8_t(seq));
    s.push_back(uint8_t(count));
    s.insert(s.end(), n, fill);
    size_t len = s.size() - 2;
    s[2] = uint8_t(len >> 8);
    s[3] = uint8_t(len);
    return s;
  };
  std::vector<uint8_t> d = {0xFF, 0xD8};
  for (auto seg : {app2(2, 2, 'b', 3), app2(0, 2, 'x', 3), app2(9, 2, 'y', 3), app2(1, 2, 'a', 3)})
    d.insert(d.end(), seg.begin(), seg.end());
  d.insert(d.end(), {0xFF, 0xD9});
  TIEMemStream s(d.data(), int64_t(d.size()));
  TIOParamsVals p;
  LoadJpegIccProfile(s, p);
  ASSERT_TRUE(p.HasInputICCProfile());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.InputICCProfile().Raw()), 6), "aaabbb");
  for (uint8_t len : {0, 1}) {
    std::vector<uint8_t> bad = {0xFF, 0xD8, 0xFF, 0xE3, 0x00, len, 0xFF, 0xE3, 0x00, len};
    TIEMemStream b(bad.data(), int64_t(bad.size()));
    TIOParamsVals q;
    LoadJpegIccProfile(b, q);
    EXPECT_FALSE(q.HasInputICCProfile());
    EXPECT_LE(MeasureJpegStream(b), int64_t(bad.size()));
  }
}

// Native CMYK pixels are written as they are and read back unchanged in the inks; a non-native
// read converts them, InvertCMYK flips every sample first (the last pixel of a row included).
TEST(JpegWrite, NativeCmykRoundTrip) {
  TIEBitmap cmyk(37, 20, ieCMYK);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 37 * 4; ++x) cmyk.ScanLine(y)[x] = uint8_t(40 + (x * 3 + y * 5) % 180);
  TImageIO io;
  io.IEBitmap()->Assign(cmyk);
  io.Params().JPEG_ColorSpace = ioJPEG_CMYK;
  io.Params().JPEG_Quality = 100;
  TMemoryStream out;
  io.SaveToStreamJpeg(out);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.IEBitmap()->PixelFormat(), ieCMYK);  // the caller's bitmap is not converted
  out.SetPosition(0);
  TImageIO back;
  back.Params().IsNativePixelFormat = true;
  ASSERT_TRUE(back.LoadFromStreamJpeg(out));
  const TIEBitmap& b = *back.IEBitmap();
  ASSERT_EQ(b.PixelFormat(), ieCMYK);
  int diff = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 37 * 4; ++x) diff = std::max(diff, std::abs(int(b.ScanLine(y)[x]) - int(cmyk.ScanLine(y)[x])));
  EXPECT_LE(diff, 3);

  for (bool invert : {false, true}) {
    SCOPED_TRACE(invert);
    out.SetPosition(0);
    bool ab = false;
    TProgressRec pr(ab);
    TIEBitmap rgb;
    TIOParamsVals p;
    DecodeJpegStream(out, nullptr, rgb, false, -1, false, false, invert, false, false, false, pr, p);
    ASSERT_FALSE(ab);
    ASSERT_EQ(rgb.PixelFormat(), ie24RGB);
    std::vector<uint8_t> row(37 * 4), want(37 * 3);
    for (int y = 0; y < 20; ++y) {
      for (int i = 0; i < 37 * 4; ++i) row[size_t(i)] = invert ? uint8_t(255 - b.ScanLine(y)[i]) : b.ScanLine(y)[i];
      DefaultConvertColor(row.data(), iecmsCMYK, want.data(), iecmsBGR, 37, nullptr);
      EXPECT_EQ(std::memcmp(want.data(), rgb.ScanLine(y), want.size()), 0) << "row " << y;
    }
  }
}

// Pixel order survives every 3-channel path: pure colours come back as themselves.
TEST(JpegWrite, ChannelOrder) {
  TIEBitmap b(32, 16, ie24RGB);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) b.Pixels_ie24RGB(x, y) = x < 16 ? TRGB{0, 0, 255} : TRGB{255, 0, 0};  // red | blue
  for (TIOJPEGColorspace cs : {ioJPEG_YCbCr, ioJPEG_RGB}) {
    TImageIO io;
    io.IEBitmap()->Assign(b);
    io.Params().JPEG_ColorSpace = cs;
    io.Params().JPEG_Quality = 95;
    TMemoryStream out;
    io.SaveToStreamJpeg(out);
    out.SetPosition(0);
    TImageIO back;
    ASSERT_TRUE(back.LoadFromStreamJpeg(out));
    TRGB left = back.IEBitmap()->Pixels_ie24RGB(4, 8), right = back.IEBitmap()->Pixels_ie24RGB(28, 8);
    EXPECT_GT(left.r, 200);
    EXPECT_LT(left.b, 60);
    EXPECT_GT(right.b, 200);
    EXPECT_LT(right.r, 60);
  }
}

// Nothing is written for an empty bitmap; a stream header frames the image when asked for.
TEST(JpegWrite, EmptyBitmapAndStreamHeader) {
  TMemoryStream out;
  bool ab = false;
  TProgressRec pr(ab);
  TIEBitmap empty;
  TIOParamsVals p;
  EncodeJpegStream(out, empty, p, pr);
  EXPECT_TRUE(ab);
  EXPECT_EQ(out.Size(), 0);

  TImageIO io;
  io.IEBitmap()->Assign(MakePicture(20, 10));
  io.StreamHeaders = true;
  io.SaveToStreamJpeg(out);
  ASSERT_FALSE(io.Aborting);
  ASSERT_GT(out.Size(), 12);
  EXPECT_EQ(std::memcmp(out.Memory(), "JFIF", 4), 0);
  int32_t len = 0;
  std::memcpy(&len, out.Memory() + 8, 4);
  EXPECT_EQ(len, out.Size() - 12);
  out.WriteString("next");
  out.SetPosition(0);
  TImageIO back;
  ASSERT_TRUE(back.LoadFromStreamJpeg(out));
  EXPECT_EQ(out.Position(), 12 + len);
}

// A failed save leaves the old file whole.
TEST(JpegWrite, FailedSaveKeepsOldFile) {
  ts::TempDir tmp;
  fs::path f = tmp / "keep.jpg";
  ts::WriteFileBytes(f, {1, 2, 3});
  TImageIO io;  // empty bitmap: nothing can be written
  io.SaveToFileJpeg(f);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(ts::ReadFileBytes(f), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// The helper for embedded JPEG data (TIFF strips, thumbnails) decodes without metadata.
TEST(JpegRead, EmbeddedHelper) {
  TImageIO io;
  io.IEBitmap()->Assign(MakePicture(24, 24));
  TMemoryStream out;
  io.SaveToStreamJpeg(out);
  out.SetPosition(0);
  TIEBitmap b;
  TIOParamsVals p;
  bool ab = false;
  TProgressRec pr(ab);
  EXPECT_TRUE(DecodeJpegImage(out, b, p, pr));
  EXPECT_EQ(b.Width(), 24);
  EXPECT_EQ(p.Width, 24);
  EXPECT_EQ(p.JPEG_MarkerList().Count(), 0);
}


// ---- EXIF -------------------------------------------------------------------------------------

// EXIF resolutions stand in when JFIF gives none (or 1:1); a JFIF density wins otherwise.
TEST(JpegExif, ResolutionAndFields) {
  struct Case {
    const char* file;
    int dpi;
    const char* make;
  } cases[] = {{"exif-samples/exif-org__canon-ixus.jpg", 180, "Canon"},
               {"pillow/exif-72dpi-int.jpg", 72, ""},
               {"exif-samples/Canon_PowerShot_S40.jpg", 72, "Canon"}};  // JFIF 72, EXIF 180
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path f = ts::CorpusFile(c.file);
    if (!fs::exists(f)) GTEST_SKIP();
    Loaded l;
    Load(l, f);
    ASSERT_TRUE(l.ok);
    EXPECT_TRUE(l.io.Params().EXIF_HasEXIFData);
    EXPECT_EQ(l.io.Params().DpiX(), c.dpi);
    EXPECT_EQ(l.io.Params().EXIF_Make.substr(0, std::strlen(c.make)), c.make);
  }
}

// The EXIF thumbnail stands in for the image when asked for, also for a JPEG that starts inside
// a larger stream; a file without one is read whole at the requested size.
TEST(JpegExif, ThumbnailShortcut) {
  if (!ts::HaveTool("exiftool") || !HaveTools()) GTEST_SKIP();
  fs::path f = ts::CorpusFile("exif-samples/exif-org__canon-ixus.jpg");
  if (!fs::exists(f)) GTEST_SKIP();
  ts::TempDir tmp;
  ts::Run("exiftool -q -q -b -ThumbnailImage " + ts::Quote(f.string()) + " > " + ts::Quote((tmp / "t.jpg").string()));
  std::string size = Identify(tmp / "t.jpg", "%w %h");
  auto bytes = ts::ReadFileBytes(f);
  bytes.insert(bytes.begin(), 40, 0x00);
  TMemoryStream s(bytes);
  s.SetPosition(0);
  TImageIO io;
  io.Params().SetJPEG_GetExifThumbnail(true);
  ASSERT_TRUE(io.LoadFromStreamJpeg(s));
  EXPECT_EQ(std::to_string(io.IEBitmap()->Width()) + " " + std::to_string(io.IEBitmap()->Height()), size);
  EXPECT_TRUE(io.Params().JPEG_GetExifThumbnail());

  fs::path plain = MakeJpeg(tmp, "plain", "-quality 80", 400, 300);
  auto pb = ts::ReadFileBytes(plain);
  pb.insert(pb.begin(), 40, 0x00);
  TMemoryStream ps(pb);
  TImageIO io2;
  io2.Params().SetJPEG_GetExifThumbnail(true);
  io2.Params().JPEG_Scale = ioJPEG_AUTOCALC;
  io2.Params().Width = 100;
  io2.Params().Height = 75;
  ASSERT_TRUE(io2.LoadFromStreamJpeg(ps));
  EXPECT_EQ(io2.IEBitmap()->Width(), 100);
  EXPECT_EQ(io2.Params().JPEG_Scale_Used, 4);
}

// The EXIF orientation turns the image upright when asked for, and is then 1.
TEST(JpegExif, Orientation) {
  if (!ts::HaveTool("exiftool") || !HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  fs::path f = MakeJpeg(tmp, "o", "-quality 80", 64, 32);
  ASSERT_EQ(ts::Run("exiftool -q -overwrite_original -n -Orientation=6 " + ts::Quote(f.string())).exitCode, 0);
  for (bool adjust : {false, true}) {
    SCOPED_TRACE(adjust);
    Loaded l;
    l.io.Params().SetEnableAdjustOrientation(adjust);
    Load(l, f);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.io.IEBitmap()->Width(), adjust ? 32 : 64);
    EXPECT_EQ(l.io.Params().Width, adjust ? 32 : 64);
    EXPECT_EQ(l.io.Params().EXIF_Orientation(), adjust ? 1 : 6);
  }
}

// A saved file carries the EXIF fields we set, and re-saving a camera file keeps its EXIF.
TEST(JpegExif, SavedFieldsReadByExiftool) {
  if (!ts::HaveTool("exiftool")) GTEST_SKIP();
  ts::TempDir tmp;
  TImageIO io;
  io.IEBitmap()->Assign(MakePicture(48, 32));
  TIOParamsVals& p = io.Params();
  p.EXIF_HasEXIFData = true;
  p.EXIF_Artist = "Somebody";
  p.EXIF_XPAuthor = u"Note text";
  p.MarkExifTag(40093);
  fs::path f = tmp / "e.jpg";
  io.SaveToFileJpeg(f);
  ASSERT_FALSE(io.Aborting);
  auto r = ts::Run("exiftool -q -q -s -s -s -Artist -XPAuthor " + ts::Quote(f.string()));
  EXPECT_NE(r.output.find("Somebody"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Note text"), std::string::npos) << r.output;

  fs::path cam = ts::CorpusFile("exif-samples/Canon_40D.jpg");
  if (!fs::exists(cam)) return;
  Loaded l;
  Load(l, cam);
  ASSERT_TRUE(l.ok);
  fs::path out = tmp / "cam.jpg";
  l.io.SaveToFileJpeg(out);
  ASSERT_FALSE(l.io.Aborting);
  EXPECT_EQ(ts::Run("exiftool -q -q -s -s -s -Model " + ts::Quote(out.string())).output,
            ts::Run("exiftool -q -q -s -s -s -Model " + ts::Quote(cam.string())).output);
}

// "R03" interoperability files get the Adobe RGB input profile when the setting asks for it.
TEST(JpegExif, InteropR03GivesAdobeRgb) {
  if (!ts::HaveTool("exiftool") || !HaveTools() || IEAdobeRGB1998ProfileData().empty()) GTEST_SKIP();
  ts::TempDir tmp;
  fs::path f = MakeJpeg(tmp, "r03", "-quality 80", 16, 16);
  ASSERT_EQ(ts::Run("exiftool -q -overwrite_original -InteropIndex=R03 -ExifVersion=0230 " + ts::Quote(f.string())).exitCode, 0);
  TIEImageGlobalSettings& g = IEGlobalSettings();
  TIEEXIFInteropUsage saved = g.EXIFInteroperabilityIndexUsage;
  for (TIEEXIFInteropUsage u : {ieiiNone, ieiiApplyOnly}) {
    g.EXIFInteroperabilityIndexUsage = u;
    Loaded l;
    Load(l, f);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.io.Params().EXIF_InteropIndex, "R03");
    EXPECT_EQ(l.io.Params().HasInputICCProfile() && l.io.Params().InputICCProfile().RawLength() > 0, u != ieiiNone);
  }
  g.EXIFInteroperabilityIndexUsage = saved;
}

}  // namespace
