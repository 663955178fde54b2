// Camera raw reader: output stage, SuperCCD turn, CIFF metadata, and whole decodes checked
// against LibRaw's own dcraw_emu and exiftool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

#include "formats/raw/raw.h"
#include "formats/raw/raw_output.h"
#include "imageio/imageio.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/metadata/makernote.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// ---- fixtures -------------------------------------------------------------------------------

// A little-endian TIFF builder: entries are sorted, values over 4 bytes go after the IFD.
struct TiffBuilder {
  struct E {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> data;
  };
  std::vector<E> e;
  void Add(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> data) {
    e.push_back({tag, type, count, std::move(data)});
  }
  static std::vector<uint8_t> U16(std::initializer_list<uint16_t> v) {
    std::vector<uint8_t> b;
    for (auto x : v) b.push_back(uint8_t(x)), b.push_back(uint8_t(x >> 8));
    return b;
  }
  static std::vector<uint8_t> U32(std::initializer_list<uint32_t> v) {
    std::vector<uint8_t> b;
    for (auto x : v)
      for (int i = 0; i < 4; ++i) b.push_back(uint8_t(x >> (8 * i)));
    return b;
  }
  // Image data first (at offset 8), then the IFD and its values.
  std::vector<uint8_t> Build(const std::vector<uint8_t>& image) {
    std::sort(e.begin(), e.end(), [](const E& a, const E& b) { return a.tag < b.tag; });
    std::vector<uint8_t> out = {'I', 'I', 42, 0, 0, 0, 0, 0};
    out.insert(out.end(), image.begin(), image.end());
    if (out.size() & 1) out.push_back(0);
    const uint32_t ifd = uint32_t(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(ifd >> (8 * i));
    size_t extra = ifd + 2 + 12 * e.size() + 4;
    std::vector<uint8_t> tail;
    auto put = [&](std::vector<uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); };
    put(U16({uint16_t(e.size())}));
    for (auto& x : e) {
      put(U16({x.tag, x.type}));
      put(U32({x.count}));
      if (x.data.size() <= 4) {
        auto d = x.data;
        d.resize(4, 0);
        put(d);
      } else {
        put(U32({uint32_t(extra + tail.size())}));
        tail.insert(tail.end(), x.data.begin(), x.data.end());
        if (tail.size() & 1) tail.push_back(0);
      }
    }
    put(U32({0}));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
};

// A CFA DNG of W x H 16-bit samples (RGGB) with a smooth colour gradient.
std::vector<uint8_t> MakeCfaDng(int W, int H) {
  std::vector<uint8_t> img;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int c = (y & 1) * 2 + (x & 1);  // 0 R, 1 G, 2 G, 3 B
      double v = c == 0 ? 800 + 40 * x : (c == 3 ? 600 + 50 * y : 1000 + 20 * (x + y));
      const uint16_t s = uint16_t(std::min(v, 4000.0));
      img.push_back(uint8_t(s)), img.push_back(uint8_t(s >> 8));
    }
  TiffBuilder t;
  auto text = [](const char* s) {
    std::vector<uint8_t> b(s, s + std::strlen(s) + 1);
    return b;
  };
  t.Add(254, 4, 1, TiffBuilder::U32({0}));
  t.Add(256, 3, 1, TiffBuilder::U16({uint16_t(W)}));
  t.Add(257, 3, 1, TiffBuilder::U16({uint16_t(H)}));
  t.Add(258, 3, 1, TiffBuilder::U16({16}));
  t.Add(259, 3, 1, TiffBuilder::U16({1}));
  t.Add(262, 3, 1, TiffBuilder::U16({32803}));
  t.Add(271, 2, 8, text("Brimova"));
  t.Add(272, 2, 5, text("Test"));
  t.Add(273, 4, 1, TiffBuilder::U32({8}));
  t.Add(277, 3, 1, TiffBuilder::U16({1}));
  t.Add(278, 3, 1, TiffBuilder::U16({uint16_t(H)}));
  t.Add(279, 4, 1, TiffBuilder::U32({uint32_t(img.size())}));
  t.Add(33421, 3, 2, TiffBuilder::U16({2, 2}));
  t.Add(33422, 1, 4, {0, 1, 1, 2});
  t.Add(50706, 1, 4, {1, 1, 0, 0});
  t.Add(50708, 2, 13, text("Brimova Test"));
  t.Add(50717, 3, 1, TiffBuilder::U16({4095}));
  return t.Build(img);
}

std::vector<uint8_t> MakeJpeg(int w, int h, uint8_t shade) {
  TIEBitmap b(w, h, ie24RGB);
  b.Fill(TRGB{shade, uint8_t(shade / 2), 40});
  TMemoryStream ms;
  bool ab = false;
  TProgressRec pr(ab);
  TIOParamsVals p;
  EncodeJpegStream(ms, b, p, pr);
  return ms.Bytes();
}

// A CRW-layout file: header, root heap holding a JPEG, a sub-heap 0x300A with the texts, the
// EXIF image size and the two camera records, and another JPEG. Self names a sub-heap that
// spans the whole root heap again (it must not send the walk round in circles).
std::vector<uint8_t> MakeCiff(bool bigEndian, bool selfLoop = false) {
  auto u16 = [&](std::vector<uint8_t>& b, uint16_t v) {
    if (bigEndian) b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v));
    else b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8));
  };
  auto u32 = [&](std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i)));
  };
  struct Rec {
    uint16_t type;
    std::vector<uint8_t> data;
  };
  // A heap: records' data, then the directory, then its offset.
  auto heap = [&](const std::vector<Rec>& recs) {
    std::vector<uint8_t> h;
    std::vector<std::pair<uint32_t, uint32_t>> at;
    for (auto& r : recs) {
      at.push_back({uint32_t(h.size()), uint32_t(r.data.size())});
      h.insert(h.end(), r.data.begin(), r.data.end());
      if (h.size() & 1) h.push_back(0);
    }
    const uint32_t dir = uint32_t(h.size());
    u16(h, uint16_t(recs.size()));
    for (size_t i = 0; i < recs.size(); ++i) {
      u16(h, recs[i].type);
      u32(h, at[i].second);
      u32(h, at[i].first);
    }
    u32(h, dir);
    return h;
  };
  std::vector<uint8_t> settings, shot;
  for (uint16_t i = 0; i < 8; ++i) u16(settings, uint16_t(100 + i));
  for (uint16_t i = 0; i < 6; ++i) u16(shot, uint16_t(200 + i));
  std::vector<uint8_t> size;
  u32(size, 3072);
  u32(size, 2048);
  auto txt = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end() + 0); };
  std::vector<uint8_t> makeModel = txt(std::string("Canon\0Canon EOS 300D DIGITAL\0", 29));
  std::vector<Rec> inner = {{0x0805, txt(std::string("A description\0junk", 18))},
                            {0x080A, makeModel},
                            {0x080B, txt(std::string("Firmware 1.1.1\0", 15))},
                            {0x1810, size},
                            {0x102D, settings},
                            {0x102A, shot}};
  std::vector<Rec> root = {{0x2007, MakeJpeg(64, 48, 200)}, {0x300A, heap(inner)}, {0x2008, MakeJpeg(16, 12, 90)}};
  std::vector<uint8_t> rootHeap = heap(root);
  if (selfLoop) {
    // One more entry: sub-heap 0x300B at offset 0 spanning everything before the directory.
    std::vector<Rec> loop = root;
    loop.push_back({0x300B, {}});
    rootHeap = heap(loop);
    // Patch the last entry to cover the whole heap (offset 0, size = heap length).
    uint32_t dir = 0;
    const size_t n = rootHeap.size();
    for (int i = 0; i < 4; ++i)
      dir |= uint32_t(rootHeap[n - 4 + i]) << (bigEndian ? 24 - 8 * i : 8 * i);
    const size_t last = dir + 2 + 10 * (loop.size() - 1);
    std::vector<uint8_t> patch;
    u32(patch, uint32_t(n));
    u32(patch, 0);
    std::copy(patch.begin(), patch.end(), rootHeap.begin() + long(last) + 2);
  }
  std::vector<uint8_t> f;
  f.push_back(bigEndian ? 'M' : 'I'), f.push_back(bigEndian ? 'M' : 'I');
  u32(f, 26);
  const char sig[] = "HEAPCCDR";
  f.insert(f.end(), sig, sig + 8);
  f.resize(26, 0);
  f.insert(f.end(), rootHeap.begin(), rootHeap.end());
  return f;
}

struct Decoded {
  TIEBitmap bmp;
  TIOParamsVals params;
  bool aborting = false;
};

void Decode(const std::vector<uint8_t>& bytes, Decoded& d, bool preview = false) {
  TIEMemStream ms(bytes.data(), int64_t(bytes.size()));
  TProgressRec pr(d.aborting);
  DecodeCameraRawStream(ms, d.bmp, d.params, preview, pr);
}

// ---- output stage ---------------------------------------------------------------------------

TEST(RawOutput, WhiteLevelTakesTheTopPercentile) {
  struct Case {
    double fraction;
    int expected;
  } cases[] = {{0.01, 1000 * 16}, {0.005, 2000 * 16}};
  // 10000 pixels: 60 at bin 2000, 60 at bin 1000, the rest at bin 10.
  std::vector<uint32_t> h(kRawHistogramBins, 0);
  h[2000] = 60, h[1000] = 60, h[10] = 9880;
  for (auto c : cases) EXPECT_EQ(RawWhiteLevel(h, 100, 100, c.fraction), c.expected) << c.fraction;
  // A black image gives white 1, not 0 (the curve divides by it).
  std::vector<uint32_t> black(kRawHistogramBins, 0);
  black[0] = 100;
  EXPECT_EQ(RawWhiteLevel(black, 10, 10, 0.01), 1);
}

TEST(RawOutput, GreyAtTheWhiteLevelComesOut255) {
  std::vector<uint16_t> img(4 * 64);
  auto* p = reinterpret_cast<uint16_t(*)[4]>(img.data());
  for (int i = 0; i < 64; ++i) p[i][0] = p[i][1] = p[i][2] = uint16_t(100 * (i + 1));
  const auto hist = RawBrightnessIndex(p, 64);
  const int white = RawWhiteLevel(hist, 8, 8, 0.01);
  TIEBitmap b8, b16;
  ASSERT_TRUE(RawOutputBitmap(p, 8, 8, 0, 1, 1, false, RawToneCurve(0.6, 1, white, false), b8));
  ASSERT_TRUE(RawOutputBitmap(p, 8, 8, 0, 1, 1, true, RawToneCurve(0.6, 1, white, true), b16));
  // The brightest pixel sits at the white level: full scale, within the bin's width.
  EXPECT_GE(b8.ScanLine(7)[7 * 3], 250);
  EXPECT_GE(reinterpret_cast<uint16_t*>(b16.ScanLine(7))[7 * 3], 64000);
  // Darker pixels stay darker, and grey stays grey.
  EXPECT_LT(b8.ScanLine(0)[3], b8.ScanLine(4)[3]);
  EXPECT_EQ(b8.ScanLine(3)[6], b8.ScanLine(3)[8]);
}

TEST(RawOutput, TrimAndAspectFillEveryPixel) {
  // 4 x 3 image, value = 1000 + 100*x + 10*y in every channel; trim 1 leaves 2 x 1.
  std::vector<uint16_t> img(4 * 12);
  auto* p = reinterpret_cast<uint16_t(*)[4]>(img.data());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      auto* q = p[y * 4 + x];
      q[0] = q[1] = q[2] = uint16_t(1000 + 100 * x + 10 * y);
      q[3] = 2000;
    }
  const auto flat = RawToneCurve(1.0, 1, 2000, true);  // gamma 1: linear
  struct Case {
    int h, v;
    bool native;
  } cases[] = {{1, 1, true}, {2, 1, true}, {1, 3, true}, {2, 2, false}};
  for (auto c : cases) {
    TIEBitmap b;
    ASSERT_TRUE(RawOutputBitmap(p, 4, 3, 1, c.h, c.v, c.native, c.native ? flat : RawToneCurve(1.0, 1, 2000, false), b));
    ASSERT_EQ(b.Width(), 2 * c.h);
    ASSERT_EQ(b.Height(), 1 * c.v);
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) {
        const int srcX = 1 + x / c.h;
        const double expect = (1000 + 100 * srcX + 10) * 442.0 / 2000 * (c.native ? 65535.0 / 255 : 1);
        const double got = c.native ? reinterpret_cast<uint16_t*>(b.ScanLine(y))[x * 3] : b.ScanLine(y)[x * 3];
        EXPECT_NEAR(got, std::min(expect, c.native ? 65535.0 : 255.0), 1.0)
            << "case " << c.h << "x" << c.v << " at " << x << "," << y;
      }
  }
  TIEBitmap none;
  EXPECT_FALSE(RawOutputBitmap(p, 2, 2, 1, 1, 1, false, flat, none));
  EXPECT_TRUE(none.IsEmpty());
}

// Consuming the image as its rows are used gives the same bitmap (a picture of many pages).
TEST(RawOutput, ConsumingTheImageGivesTheSameBitmap) {
  const int W = 300, H = 200;
  std::vector<uint16_t> a(size_t(W) * H * 4);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint16_t((i * 2654435761u) >> 20);
  std::vector<uint16_t> b = a;
  const auto curve = RawToneCurve(0.6, 1, 40000, false);
  TIEBitmap kept, consumed;
  ASSERT_TRUE(RawOutputBitmap(reinterpret_cast<uint16_t(*)[4]>(a.data()), W, H, 1, 1, 1, false, curve, kept));
  ASSERT_TRUE(RawOutputBitmap(reinterpret_cast<uint16_t(*)[4]>(b.data()), W, H, 1, 1, 1, false, curve, consumed, true));
  ASSERT_EQ(kept.Height(), consumed.Height());
  for (int y = 0; y < kept.Height(); ++y)
    ASSERT_EQ(std::memcmp(kept.ScanLine(y), consumed.ScanLine(y), size_t(kept.Rowlen())), 0) << y;
}

TEST(RawOutput, AspectFactors) {
  struct Case {
    double pa;
    int h, v;
  } cases[] = {{1, 1, 1}, {2, 2, 1}, {0.5, 1, 2}, {1e9, 8, 1}, {0, 1, 1}, {NAN, 1, 1}};
  for (auto c : cases) {
    auto f = RawAspectFactors(c.pa);
    EXPECT_EQ(f[0], c.h) << c.pa;
    EXPECT_EQ(f[1], c.v) << c.pa;
  }
}

// ---- SuperCCD turn --------------------------------------------------------------------------

TEST(RawFujiRotate, TurnsADiamondAndLeavesBlankTopsAlone) {
  // A dark first row: no tip to measure from, the bitmap stays as it was.
  TIEBitmap dark(6, 4, ie24RGB);
  dark.Fill(TRGB{0, 0, 0});
  dark.ScanLine(2)[3] = 9;
  const TIEBitmap before = dark;
  FujiRotate24(dark);
  EXPECT_EQ(dark.Width(), 6);
  EXPECT_EQ(std::memcmp(dark.ScanLine(2), before.ScanLine(2), 18), 0);

  // A full grey field: the turned image is 2R wide, 2W - 2L - 4 high, and every pixel of its
  // inner part is the same grey (copied or averaged from grey neighbours); column 0 is black.
  for (TIEPixelFormat pf : {ie24RGB, ie48RGB}) {
    const int W = 12, H = 12;
    TIEBitmap b(W, H, pf);
    for (int y = 0; y < H; ++y) {
      uint8_t* r = b.ScanLine(y);
      if (pf == ie24RGB) std::memset(r, 100, size_t(b.Rowlen()));
      else
        for (int i = 0; i < W * 3; ++i) reinterpret_cast<uint16_t*>(r)[i] = 30000;
    }
    if (pf == ie24RGB) FujiRotate24(b);
    else FujiRotate48(b);
    ASSERT_EQ(b.Width(), 2 * (W - 1));
    ASSERT_EQ(b.Height(), 2 * W - 4);
    auto at = [&](int x, int y) {
      return pf == ie24RGB ? int(b.ScanLine(y)[x * 3]) : int(reinterpret_cast<uint16_t*>(b.ScanLine(y))[x * 3]);
    };
    const int grey = pf == ie24RGB ? 100 : 30000;
    EXPECT_EQ(at(0, 5), 0);
    EXPECT_EQ(at(b.Width() / 2, b.Height() / 2), grey);
    EXPECT_EQ(at(b.Width() / 2 + 1, b.Height() / 2), grey);
    EXPECT_EQ(at(b.Width() / 2, b.Height() - 1), 0);  // the last row stays black
  }
}

// ---- CIFF -----------------------------------------------------------------------------------

TEST(RawCiff, ReadsTextsSizeMakerNoteAndSmallerJpeg) {
  for (bool be : {false, true}) {
    const auto f = MakeCiff(be);
    TIEMemStream ms(f.data(), int64_t(f.size()));
    TIOParamsVals p;
    ReadCiffInfo(ms, p);
    EXPECT_EQ(ms.Position(), 0);
    EXPECT_EQ(p.EXIF_Make, "Canon");
    EXPECT_EQ(p.EXIF_Model, "Canon EOS 300D DIGITAL");
    EXPECT_EQ(p.EXIF_ImageDescription, "A description");
    EXPECT_EQ(p.EXIF_Software, "Firmware 1.1.1");
    EXPECT_EQ(p.EXIF_ExifImageWidth(), 3072);
    EXPECT_EQ(p.EXIF_ExifImageHeight(), 2048);
    ASSERT_TRUE(p.EXIF_MakerNote().TagExists(1));
    ASSERT_TRUE(p.EXIF_MakerNote().TagExists(4));
    EXPECT_EQ(p.EXIF_MakerNote().GetIntegerArray(1), (std::vector<int64_t>{100, 101, 102, 103, 104, 105, 106, 107}));
    EXPECT_EQ(p.EXIF_MakerNote().GetIntegerIndexed(4, 5), 205);
    ASSERT_TRUE(p.EXIF_Bitmap);
    EXPECT_EQ(p.EXIF_Bitmap->Width(), 16);
    EXPECT_EQ(p.EXIF_Bitmap->Height(), 12);

    TIEBitmap large;
    EXPECT_TRUE(ReadCiffInfoFromFile(large, ms));
    EXPECT_EQ(large.Width(), 64);
    EXPECT_EQ(large.Height(), 48);
  }
}

TEST(RawCiff, DamagedHeapsEndTheWalk) {
  // A heap that names itself as a sub-heap: the walk must end, and still find the records.
  const auto loop = MakeCiff(false, true);
  TIEMemStream ms(loop.data(), int64_t(loop.size()));
  TIOParamsVals p;
  ReadCiffInfo(ms, p);
  EXPECT_EQ(p.EXIF_Make, "Canon");

  // No signature: nothing is read.
  auto nosig = MakeCiff(false);
  std::memcpy(nosig.data() + 6, "HEAPXXXX", 8);
  TIEMemStream ms2(nosig.data(), int64_t(nosig.size()));
  TIOParamsVals q;
  ReadCiffInfo(ms2, q);
  EXPECT_TRUE(q.EXIF_Make.empty());
  EXPECT_FALSE(q.EXIF_MakerNote().TagExists(1));
  TIEBitmap none;
  EXPECT_FALSE(ReadCiffInfoFromFile(none, ms2));

  // Every truncation of the file reads safely (the sanitizers watch).
  const auto good = MakeCiff(true);
  for (size_t n = 0; n < good.size(); n += 7) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
    TIEMemStream cs(cut.data(), int64_t(cut.size()));
    TIOParamsVals r;
    ReadCiffInfo(cs, r);
    TIEBitmap b;
    ReadCiffInfoFromFile(b, cs);
  }
}

TEST(RawCiff, ExiftoolReadsTheSameFixture) {
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  TempDir dir;
  const auto f = MakeCiff(false);
  WriteFileBytes(dir / "fx.crw", f);
  const auto r = testsupport::Run("exiftool -s -s -s -Make -Model -Software " + Quote((dir / "fx.crw").string()));
  EXPECT_NE(r.output.find("Canon\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Canon EOS 300D DIGITAL"), std::string::npos) << r.output;
  // Its JpgFromRaw is the larger image, which is what the CRW loader picks.
  const auto j = testsupport::Run("exiftool -b -JpgFromRaw " + Quote((dir / "fx.crw").string()) + " > " +
                     Quote((dir / "big.jpg").string()) + " && identify -format '%w %h' " +
                     Quote((dir / "big.jpg").string()));
  if (HaveTool("identify")) EXPECT_NE(j.output.find("64 48"), std::string::npos) << j.output;
}

// ---- whole decodes --------------------------------------------------------------------------

TEST(RawDecode, CfaDngAgreesWithDcrawEmuLinearOutput) {
  const int W = 64, H = 48;
  const auto dng = MakeCfaDng(W, H);
  Decoded d;
  d.params.IsNativePixelFormat = true;
  d.params.RAW_Gamma = 1;  // gamma 1: our curve is a constant gain, so only the scale differs
  Decode(dng, d);
  ASSERT_FALSE(d.aborting);
  ASSERT_EQ(d.bmp.PixelFormat(), ie48RGB);
  EXPECT_EQ(d.params.BitsPerSample, 16);
  // The border pixel of each side goes (interpolation leaves it unreliable).
  EXPECT_EQ(d.bmp.Width(), W - 2);
  EXPECT_EQ(d.bmp.Height(), H - 2);
  EXPECT_EQ(d.params.Width, W - 2);
  EXPECT_EQ(d.params.OriginalWidth, W);
  EXPECT_EQ(d.params.RAW_Camera.rfind("Brimova Test", 0), 0u) << d.params.RAW_Camera;

  if (!HaveTool("dcraw_emu") || !HaveTool("convert")) GTEST_SKIP() << "dcraw_emu or convert missing";
  TempDir dir;
  WriteFileBytes(dir / "fx.dng", dng);
  auto r = testsupport::Run("cd " + Quote(dir.path().string()) + " && dcraw_emu -4 -T -q 0 fx.dng && convert fx.dng.tiff -depth 16 -endian LSB rgb:fx.rgb");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto ref = ReadFileBytes(dir / "fx.rgb");
  ASSERT_EQ(ref.size(), size_t(W) * H * 6);
  // Ours = theirs x k for one k: check that the ratio is the same everywhere it is measurable
  // (above 1000 to keep truncation under 0.1 %, below our clip).
  std::vector<double> ratios;
  for (int y = 0; y < H - 2; ++y)
    for (int x = 0; x < W - 2; ++x)
      for (int c = 0; c < 3; ++c) {
        const uint16_t ours = reinterpret_cast<const uint16_t*>(d.bmp.ScanLine(y))[x * 3 + c];
        uint16_t theirs;
        std::memcpy(&theirs, ref.data() + ((size_t(y) + 1) * W + x + 1) * 6 + c * 2, 2);
        if (theirs > 1000 && ours < 65000) ratios.push_back(double(ours) / theirs);
      }
  ASSERT_GT(ratios.size(), size_t(W * H));
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  for (double q : {ratios.front(), ratios.back()}) EXPECT_NEAR(q / median, 1.0, 0.005);
}

TEST(RawDecode, HalfSizePreviewAndEightBit) {
  const auto dng = MakeCfaDng(64, 48);
  Decoded half;
  half.params.RAW_HalfSize = true;
  Decode(dng, half);
  ASSERT_FALSE(half.aborting);
  EXPECT_EQ(half.bmp.PixelFormat(), ie24RGB);
  EXPECT_EQ(half.bmp.Width(), 32);  // (w + 1) >> 1, no trim
  EXPECT_EQ(half.bmp.Height(), 24);

  Decoded full, prev;
  Decode(dng, full);
  Decode(dng, prev, true);
  ASSERT_FALSE(prev.aborting);
  EXPECT_TRUE(prev.bmp.IsEmpty());
  EXPECT_EQ(prev.params.Width, full.bmp.Width());
  EXPECT_EQ(prev.params.Height, full.bmp.Height());
  EXPECT_EQ(prev.params.EXIF_Make, "Brimova");
}

TEST(RawDecode, SettingsOfOneDecodeDoNotCarryToTheNext) {
  // Decoders are kept and reused: a white balance asked for once must not stay.
  const auto dng = MakeCfaDng(64, 48);
  auto pixels = [](const TIEBitmap& b) {
    std::vector<uint8_t> v;
    for (int y = 0; y < b.Height(); ++y) v.insert(v.end(), b.ScanLine(y), b.ScanLine(y) + b.Width() * 3);
    return v;
  };
  Decoded plain, scaled, again;
  Decode(dng, plain);
  scaled.params.RAW_RedScale = 2;
  scaled.params.RAW_BlueScale = 0.5;
  Decode(dng, scaled);
  Decode(dng, again);
  ASSERT_FALSE(plain.aborting || scaled.aborting || again.aborting);
  EXPECT_NE(pixels(scaled.bmp), pixels(plain.bmp));
  EXPECT_EQ(pixels(again.bmp), pixels(plain.bmp));
}

TEST(RawDecode, NonRawInputFailsCleanly) {
  const auto jpeg = MakeJpeg(32, 32, 100);
  std::vector<std::vector<uint8_t>> inputs = {jpeg, {}, std::vector<uint8_t>(100, 0xAB), MakeCiff(false)};
  for (const auto& in : inputs) {
    Decoded d;
    Decode(in, d);
    EXPECT_TRUE(d.aborting);
  }
  // The content test says no to a JPEG and leaves the position where it was.
  std::vector<uint8_t> padded(10, 0);
  padded.insert(padded.end(), jpeg.begin(), jpeg.end());
  TIEMemStream ms(padded.data(), int64_t(padded.size()));
  ms.SetPosition(10);
  EXPECT_FALSE(IsCameraRawStream(ms));
  EXPECT_EQ(ms.Position(), 10);
  const auto dng = MakeCfaDng(64, 48);
  TIEMemStream ds(dng.data(), int64_t(dng.size()));
  EXPECT_TRUE(IsCameraRawStream(ds));
}

// Image data cut short is no image: a DNG whose samples stop half-way, or whose data start past
// the end of the file, fails (LibRaw alone would hand back a full-size picture of zeros).
TEST(RawDecode, CutShortImageDataFails) {
  const auto dng = MakeCfaDng(64, 48);
  const size_t dataBytes = size_t(64) * 48 * 2;
  ASSERT_GT(dng.size(), dataBytes);
  for (size_t keep : {dng.size() - dataBytes / 2, dng.size() - dataBytes + 2, dng.size() - dataBytes}) {
    SCOPED_TRACE(keep);
    Decoded d;
    Decode(std::vector<uint8_t>(dng.begin(), dng.begin() + ptrdiff_t(keep)), d);
    EXPECT_TRUE(d.aborting);
  }
  Decoded whole;
  Decode(dng, whole);
  EXPECT_FALSE(whole.aborting);
}

// The corpus's raw files are metadata samples of a few KB, their image data cut off: each fails
// cleanly (dcraw_emu "decodes" them, reporting the damage, into black or noise).
TEST(RawDecode, CorpusSamplesWithoutTheirImageDataFail) {
  const auto files = CorpusFiles({".crw", ".cr2", ".nef", ".raf", ".rw2", ".mrw", ".dng", ".orf", ".pef"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    const auto bytes = ReadFileBytes(f);
    if (bytes.size() > 100000) continue;  // a whole raw file is far larger
    Decoded d;
    Decode(bytes, d);
    EXPECT_TRUE(d.aborting);
  }
}

TEST(RawDecode, CorpusCrwMetadataAndJpegs) {
  const fs::path f = CorpusFile("exiftool-samples/CanonRaw.crw");
  if (!fs::exists(f)) GTEST_SKIP() << "no corpus";
  const auto bytes = ReadFileBytes(f);
  TIEMemStream ms(bytes.data(), int64_t(bytes.size()));
  TIOParamsVals p;
  ReadCiffInfo(ms, p);
  EXPECT_TRUE(p.EXIF_MakerNote().TagExists(1));
  EXPECT_TRUE(p.EXIF_MakerNote().TagExists(4));
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  const auto r = testsupport::Run("exiftool -s -s -s -Make -Model " + Quote(f.string()));
  EXPECT_EQ(r.output, p.EXIF_Make + "\n" + p.EXIF_Model + "\n");
  if (!p.EXIF_Software.empty()) {
    const auto fw = testsupport::Run("exiftool -s -s -s -CanonFirmwareVersion " + Quote(f.string()));
    EXPECT_EQ(fw.output, p.EXIF_Software + "\n");
  }
  // The CRW loader's JPEG is exiftool's JpgFromRaw, when the file has one.
  TempDir dir;
  const auto j = testsupport::Run("exiftool -b -JpgFromRaw " + Quote(f.string()) + " > " + Quote((dir / "j.jpg").string()) +
                                  " && identify -format '%w %h' " + Quote((dir / "j.jpg").string()) + " 2>/dev/null");
  int w = 0, h = 0;
  TIEBitmap big;
  const bool ours = ReadCiffInfoFromFile(big, ms);
  if (std::sscanf(j.output.c_str(), "%d %d", &w, &h) == 2) {
    ASSERT_TRUE(ours);
    EXPECT_EQ(big.Width(), w);
    EXPECT_EQ(big.Height(), h);
  }
}

TEST(RawDecode, ExifThumbnailRoadSkipsTheDecode) {
  const fs::path f = CorpusFile("exiftool-samples/CanonRaw.cr2");
  if (!fs::exists(f)) GTEST_SKIP() << "no corpus";
  const auto bytes = ReadFileBytes(f);
  // LibRaw does not take this stripped file; its EXIF thumbnail still comes back.
  Decoded d;
  d.params.SetRAW_GetExifThumbnail(true);
  Decode(bytes, d);
  Decoded plain;
  Decode(bytes, plain);
  EXPECT_TRUE(plain.aborting);
  if (d.aborting) GTEST_SKIP() << "no usable thumbnail in this file";
  EXPECT_TRUE(d.params.RAW_GetExifThumbnail());
  EXPECT_FALSE(d.bmp.IsEmpty());
  EXPECT_EQ(d.params.Width, d.bmp.Width());
  if (HaveTool("exiftool") && HaveTool("identify")) {
    TempDir dir;
    const auto r = testsupport::Run("exiftool -b -ThumbnailImage " + Quote(f.string()) + " > " + Quote((dir / "t.jpg").string()) +
                       " && identify -format '%w %h' " + Quote((dir / "t.jpg").string()));
    int w = 0, h = 0;
    if (std::sscanf(r.output.c_str(), "%d %d", &w, &h) == 2) {
      EXPECT_EQ(d.bmp.Width(), w);
      EXPECT_EQ(d.bmp.Height(), h);
    }
  }
}

// ---- through the front end -------------------------------------------------------------------

TEST(RawImageIO, LoadsByExtensionAndByContent) {
  // The synthetic DNG under a raw extension and under a neutral one (found by content: its TIFF
  // structure carries a colour filter, so it is a camera file, not a plain TIFF).
  const auto dng = MakeCfaDng(64, 48);
  TempDir dir;
  Decoded direct;
  Decode(dng, direct);
  ASSERT_FALSE(direct.aborting);
  for (const char* name : {"fx.nef", "fx.bin"}) {
    SCOPED_TRACE(name);
    const fs::path f = dir / name;
    WriteFileBytes(f, dng);
    EXPECT_EQ(DetectFileType(f), ioRAW);
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(f));
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.IEBitmap()->Width(), direct.bmp.Width());
    EXPECT_EQ(io.IEBitmap()->Height(), direct.bmp.Height());
    EXPECT_EQ(io.Params().EXIF_Make, "Brimova");
    if (f.extension() != ".nef") continue;  // the parameters-only read goes by the extension
    TImageIO params;
    params.ParamsFromFile(f);
    EXPECT_FALSE(params.Aborting);
    EXPECT_EQ(params.Params().Width, io.IEBitmap()->Width());
    EXPECT_TRUE(params.IEBitmap()->IsEmpty());
  }
  // Not a camera file under a raw name: a clean failure.
  WriteFileBytes(dir / "junk.crw", std::vector<uint8_t>(5000, 0x11));
  TImageIO junk;
  EXPECT_FALSE(junk.LoadFromFile(dir / "junk.crw"));
  EXPECT_TRUE(junk.Aborting);
}

TEST(RawImageIO, CorpusFilesAndTheCrwJpeg) {
  const auto files = CorpusFiles({".crw", ".cr2", ".nef", ".raf", ".rw2", ".mrw", ".dng"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    // The front end gives what the reader gives.
    Decoded direct;
    Decode(ReadFileBytes(f), direct);
    TImageIO io;
    const bool ok = io.LoadFromFile(f);
    EXPECT_EQ(ok, !io.Aborting);
    if (ok && !direct.aborting) {
      EXPECT_EQ(io.IEBitmap()->Width(), direct.bmp.Width());
      EXPECT_EQ(io.IEBitmap()->Height(), direct.bmp.Height());
    }
  }
  const fs::path crw = CorpusFile("exiftool-samples/CanonRaw.crw");
  if (!fs::exists(crw)) return;
  const auto bytes = ReadFileBytes(crw);
  TIEMemStream ms(bytes.data(), int64_t(bytes.size()));
  TIEBitmap big;
  const bool has = ReadCiffInfoFromFile(big, ms);
  TImageIO io;
  EXPECT_EQ(io.LoadJpegFromFileCRW(crw), has);
  if (has) EXPECT_EQ(io.IEBitmap()->Width(), big.Width());
}

}  // namespace
