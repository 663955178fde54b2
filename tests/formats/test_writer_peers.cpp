// The writers of the everyday formats (PNM, GIF, BMP, PCX, ICO, TIFF) over the variants their
// records offer, each saved from the same small sources through the front end and then read by
// the peer programs: each peer must take every file, and ImageMagick must show the source's
// pixels (exactly where the format stores them losslessly, alpha included). Peers run once per
// format over all its files.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <sstream>

#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"
#include "platform/view.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

struct Source {
  std::string name;
  TIEBitmap bmp;
  int bps = 8, spp = 3;
  std::vector<TRGB> colorMap;  // what a palette file's load leaves in the record
};

TRGB PhotoAt(int x, int y) { return TRGB{uint8_t(x * 5 + y * 9), uint8_t(y * 15 + x), uint8_t(x * 7 + y * 3)}; }

const TRGB kTwelve[12] = {{0, 0, 255},   {0, 255, 0},   {255, 0, 0},   {0, 255, 255}, {255, 0, 255}, {255, 255, 0},
                          {20, 40, 60},  {200, 100, 50}, {90, 90, 10},  {0, 128, 255}, {255, 255, 255}, {0, 0, 0}};

TIEBitmap Rgb24(int w, int h, const std::function<TRGB(int, int)>& f) {
  TIEBitmap b;
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = f(x, y);
  return b;
}

const std::vector<Source>& Sources() {
  static const std::vector<Source> all = [] {
    std::vector<Source> s;
    s.push_back({"photo", Rgb24(33, 17, PhotoAt), 8, 3, {}});
    s.push_back({"grey", Rgb24(33, 17, [](int x, int y) {
                   const uint8_t v = uint8_t(x * 7 + y * 13);
                   return TRGB{v, v, v};
                 }), 8, 1, {}});
    Source mono{"mono", {}, 1, 1, {}};
    mono.bmp.Allocate(33, 17, ie1g);
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 33; ++x)
        if ((x * y + x) % 3 == 0) mono.bmp.ScanLine(y)[x / 8] |= uint8_t(0x80 >> (x % 8));
    s.push_back(std::move(mono));
    s.push_back({"palette", Rgb24(33, 17, [](int x, int y) { return kTwelve[(x / 3 + y) % 12]; }), 8, 1,
                 std::vector<TRGB>(std::begin(kTwelve), std::end(kTwelve))});
    Source rgba{"rgba", Rgb24(33, 17, [](int x, int y) { return kTwelve[(x + 2 * y) % 12]; }), 8, 3, {}};
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 33; ++x) rgba.bmp.AlphaChannel().ScanLine(y)[x] = uint8_t((x + y) % 3 * 255 / 2);
    s.push_back(std::move(rgba));
    Source g16{"grey16", {}, 16, 1, {}};
    g16.bmp.Allocate(33, 17, ie16g);
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 33; ++x) reinterpret_cast<uint16_t*>(g16.bmp.ScanLine(y))[x] = uint16_t(x * 1999 + y * 3001);
    s.push_back(std::move(g16));
    s.push_back({"1x1", Rgb24(1, 1, PhotoAt), 8, 3, {}});
    // Noisy enough that no compression makes it tiny (a reader refuses data far smaller than
    // the image).
    s.push_back({"4001x3", Rgb24(4001, 3, [](int x, int y) {
                   const TRGB p = PhotoAt(x, y);
                   const uint32_t n = uint32_t(x * 2654435761u + uint32_t(y) * 40503u) >> 27;
                   return TRGB{uint8_t(p.b ^ n), uint8_t(p.g ^ (n >> 1)), uint8_t(p.r ^ (n << 1))};
                 }), 8, 3, {}});
    return s;
  }();
  return all;
}

int Colours(const TIEBitmap& b) {
  std::set<uint32_t> c;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB p = b.GetPixelRGB(x, y);
      c.insert(uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | p.b);
    }
  return int(c.size());
}

enum class Alpha { None, Binary, Full };
enum class Kind { Exact, Near, ValidOnly };
struct Expect {
  Kind kind = Kind::Exact;
  Alpha alpha = Alpha::None;
  double psnr = 0;  // for Near
};

// What a palette of maxColours (with one entry for transparency when binary alpha is kept)
// shows of a source.
Expect Reduced(const Source& s, int maxColours, Alpha a) {
  if (maxColours == 2 && s.name != "mono") return {Kind::ValidOnly, a};
  const int room = maxColours - (a == Alpha::Binary && s.bmp.HasAlphaChannel() ? 1 : 0);
  if (maxColours && Colours(s.bmp) > room) return {Kind::Near, a, 18};
  return {Kind::Exact, a};
}

struct Variant {
  std::string name;
  std::function<void(TIOParamsVals&)> set;
  std::function<Expect(const Source&)> expect;
  // Checks of the record after the save: what was written.
  std::function<void(const Source&, const TIOParamsVals&)> after;
  // Files of this variant that ImageMagick decodes otherwise than the other peers do.
  std::function<bool(const Source&)> magickMisreads;
};

struct Saved {
  fs::path file;
  const Source* src;
  const Variant* var;
  Expect expect;
};

std::string Trace(const Saved& s) { return s.var->name + " / " + s.src->name + " (" + s.file.filename().string() + ")"; }

// Saves every source in every variant through the front end, by the file name's extension.
std::vector<Saved> SaveAll(const TempDir& dir, const std::string& ext, const std::vector<Variant>& variants,
                           bool iconSizes = false) {
  std::vector<Saved> out;
  for (const Variant& v : variants)
    for (const Source& s : Sources()) {
      if (iconSizes && (s.bmp.Width() > 256 || s.bmp.Height() > 256)) continue;  // icons end at 256
      SCOPED_TRACE(v.name + " / " + s.name);
      TImageIO io;
      io.IEBitmap()->Assign(s.bmp);
      TIOParamsVals& p = io.Params();
      p.BitsPerSample = s.bps;
      p.SamplesPerPixel = s.spp;
      if (s.colorMap.empty()) p.FreeColorMap();
      else p.SetColorMap(s.colorMap.data(), int(s.colorMap.size()));
      if (iconSizes) p.ICO_Sizes[0] = TSize{s.bmp.Width(), s.bmp.Height()};
      if (v.set) v.set(p);
      std::string stem = v.name + "_" + s.name;
      for (char& c : stem)
        if (c == ' ') c = '_';
      const fs::path f = dir / (stem + ext);
      io.SaveToFile(f);
      EXPECT_FALSE(io.Aborting);
      if (io.Aborting || !fs::exists(f)) continue;
      if (v.after) v.after(s, p);
      out.push_back({f, &s, &v, v.expect(s)});
    }
  return out;
}

std::string FileList(const std::vector<Saved>& saved) {
  std::string list;
  for (const Saved& s : saved) list += " " + Quote(s.file.string());
  return list;
}

// Runs a peer once per file in one shell, printing "BAD file" for each file it refuses.
void ExpectEachAccepted(const std::string& tool, const std::vector<Saved>& saved) {
  const CommandResult r = testsupport::Run("for f in" + FileList(saved) + "; do " + tool +
                              " \"$f\" >/dev/null 2>&1 || echo \"BAD $f\"; done");
  EXPECT_EQ(r.output.find("BAD"), std::string::npos) << tool << " refused:\n" << r.output;
}

// The source's pixels as 8-bit RGBA, as a file of the expected kind shows them.
std::vector<uint8_t> ExpectedRgba(const Source& s, Alpha a) {
  const TIEBitmap& b = s.bmp;
  std::vector<uint8_t> v;
  v.reserve(size_t(b.Width()) * size_t(b.Height()) * 4);
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      if (b.PixelFormat() == ie16g) {
        const uint8_t g = uint8_t((reinterpret_cast<const uint16_t*>(b.ScanLine(y))[x] * 255u + 32767u) / 65535u);
        v.insert(v.end(), {g, g, g});
      } else {
        const TRGB p = b.GetPixelRGB(x, y);
        v.insert(v.end(), {p.r, p.g, p.b});
      }
      uint8_t al = b.HasAlphaChannel() ? b.AlphaChannelPtr()->ScanLine(y)[x] : 255;
      if (a == Alpha::None) al = 255;
      if (a == Alpha::Binary) al = al == 255 ? 255 : 0;
      v.push_back(al);
    }
  return v;
}

// Compares what a peer decoded (RGBA, or RGB when channels is 3) with the source.
void Compare(const Saved& s, const uint8_t* got, int channels, const std::string& peer) {
  SCOPED_TRACE(peer + ": " + Trace(s));
  if (s.expect.kind == Kind::ValidOnly) return;
  const std::vector<uint8_t> want = ExpectedRgba(*s.src, channels == 4 ? s.expect.alpha : Alpha::None);
  const size_t n = want.size() / 4;
  // 16-bit sources meet 8-bit peers through rounding on one side and truncation on the other.
  const int tolerance = s.src->bmp.PixelFormat() == ie16g && s.expect.kind == Kind::Exact ? 1 : 0;
  int worst = 0, alphaBad = 0;
  double sq = 0;
  size_t counted = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* g = got + i * size_t(channels);
    if (channels == 4 && g[3] != want[i * 4 + 3]) ++alphaBad;
    if (want[i * 4 + 3] == 0) continue;  // a transparent pixel's colour is not kept
    for (int c = 0; c < 3; ++c) {
      const int d = std::abs(int(g[c]) - int(want[i * 4 + size_t(c)]));
      worst = std::max(worst, d);
      sq += double(d) * d;
    }
    ++counted;
  }
  EXPECT_EQ(alphaBad, 0);
  if (s.expect.kind == Kind::Exact) {
    EXPECT_LE(worst, tolerance);
  } else if (counted) {
    const double mse = sq / double(counted * 3);
    const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GE(psnr, s.expect.psnr);
  }
}

// One ImageMagick process decodes every file; its raw output is the frames one after another.
void CompareWithMagick(const std::vector<Saved>& saved) {
  if (!HaveTool("convert") || saved.empty()) return;
  TempDir tmp;
  const fs::path raw = tmp / "all.rgba";
  const CommandResult r = testsupport::Run("convert" + FileList(saved) + " -depth 8 rgba:" + Quote(raw.string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::vector<uint8_t> bytes = ReadFileBytes(raw);
  size_t at = 0;
  for (const Saved& s : saved) {
    const size_t n = size_t(s.src->bmp.Width()) * size_t(s.src->bmp.Height()) * 4;
    ASSERT_LE(at + n, bytes.size()) << "ImageMagick gave fewer pixels than were saved, at " << Trace(s);
    if (!s.var->magickMisreads || !s.var->magickMisreads(*s.src)) Compare(s, bytes.data() + at, 4, "ImageMagick");
    at += n;
  }
  EXPECT_EQ(at, bytes.size());
}

Variant Plain(std::string name, std::function<void(TIOParamsVals&)> set, std::function<Expect(const Source&)> expect,
              std::function<void(const Source&, const TIOParamsVals&)> after = nullptr,
              std::function<bool(const Source&)> magickMisreads = nullptr) {
  return Variant{std::move(name), std::move(set), std::move(expect), std::move(after), std::move(magickMisreads)};
}

Expect Lossless(const Source&) { return {Kind::Exact, Alpha::None}; }

TEST(WriterPeers, PnmWritesTheClosestOfBitmapGreyMapAndPixelMap) {
  if (!HaveTool("pamfile")) GTEST_SKIP() << "netpbm not installed";
  TempDir dir;
  const std::vector<Variant> variants = {Plain("pnm", nullptr, Lossless)};
  const std::vector<Saved> saved = SaveAll(dir, ".pnm", variants);
  ASSERT_FALSE(saved.empty());
  const CommandResult r = testsupport::Run("pamfile" + FileList(saved));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::istringstream lines(r.output);
  std::string line;
  for (const Saved& s : saved) {
    ASSERT_TRUE(std::getline(lines, line)) << Trace(s);
    SCOPED_TRACE(line);
    const std::string& n = s.src->name;
    const char* kind = n == "mono" ? "PBM raw" : n == "grey" || n == "grey16" ? "PGM raw" : "PPM raw";
    EXPECT_NE(line.find(kind), std::string::npos);
    EXPECT_NE(line.find(n == "grey16" ? "maxval 65535" : n == "mono" ? "" : "maxval 255"), std::string::npos);
  }
  CompareWithMagick(saved);
  // 16-bit grey keeps every bit.
  for (const Saved& s : saved) {
    if (s.src->name != "grey16") continue;
    const CommandResult g = testsupport::Run("convert " + Quote(s.file.string()) + " -depth 16 -endian MSB gray:-");
    ASSERT_EQ(g.output.size(), size_t(33 * 17 * 2));
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 33; ++x) {
        const size_t i = size_t(y * 33 + x) * 2;
        EXPECT_EQ(uint16_t(uint8_t(g.output[i]) << 8 | uint8_t(g.output[i + 1])),
                  reinterpret_cast<const uint16_t*>(s.src->bmp.ScanLine(y))[x]);
      }
  }
}

TEST(WriterPeers, GifFramesReadByMagick) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  TempDir dir;
  auto expect = [](const Source& s) { return Reduced(s, s.bps == 1 ? 2 : 256, Alpha::Binary); };
  const std::vector<Variant> variants = {Plain("gif", nullptr, expect),
                                         Plain("interlaced", [](TIOParamsVals& p) { p.GIF_Interlaced = true; }, expect)};
  const std::vector<Saved> saved = SaveAll(dir, ".gif", variants);
  CompareWithMagick(saved);
}

TEST(WriterPeers, GifAnimationOfFramesOfDifferentSizesKeepsThemWholeWithTheirDelays) {
  if (!HaveTool("giftext") || !HaveTool("identify")) GTEST_SKIP() << "giflib tools or ImageMagick not installed";
  TempDir dir;
  TImageMView grid;
  const int sizes[3][2] = {{20, 10}, {33, 17}, {8, 40}};
  for (int k = 0; k < 3; ++k) {
    const int i = grid.AppendImage();
    grid.GetItem(i).bitmap =
        std::make_unique<TIEBitmap>(Rgb24(sizes[k][0], sizes[k][1], [k](int x, int y) { return kTwelve[(x + y + k) % 12]; }));
    grid.SetImageDelayTime(i, 200 + 100 * k);
  }
  TImageMIO mio(&grid);
  const fs::path f = dir / "anim.gif";
  mio.SaveToFile(f);
  ASSERT_FALSE(mio.Aborting);
  const CommandResult text = testsupport::Run("giftext " + Quote(f.string()));
  ASSERT_EQ(text.exitCode, 0) << text.output;
  EXPECT_NE(text.output.find("Screen Size - Width = 33, Height = 40."), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("DelayTime: 20\n"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("DelayTime: 40\n"), std::string::npos) << text.output;
  const CommandResult id = testsupport::Run("identify -format '%W %H %w %h %T\\n' " + Quote(f.string()));
  ASSERT_EQ(id.exitCode, 0) << id.output;
  EXPECT_EQ(id.output, "33 40 20 10 20\n33 40 33 17 30\n33 40 8 40 40\n");
  // A save to a stream settles the screen too.
  TMemoryStream s;
  mio.SaveToStreamGIF(s);
  ASSERT_FALSE(mio.Aborting);
  ASSERT_GE(s.Size(), 10);
  EXPECT_EQ(s.Bytes()[6] | s.Bytes()[7] << 8, 33);
  EXPECT_EQ(s.Bytes()[8] | s.Bytes()[9] << 8, 40);
}

TEST(WriterPeers, BmpVariantsReadByNetpbmAndMagick) {
  if (!HaveTool("bmptopnm") || !HaveTool("convert")) GTEST_SKIP() << "netpbm or ImageMagick not installed";
  TempDir dir;
  // The record's own depth: 32 bits (with alpha) or 24 for colour, 8 for one sample, 1 for bilevel.
  auto own = [](Alpha a) {
    return [a](const Source& s) {
      if (s.bps == 1) return Reduced(s, 2, Alpha::None);
      if (s.spp == 1) return Reduced(s, 256, Alpha::None);
      return Expect{Kind::Exact, a};
    };
  };
  auto depth = [](int bits, bool rle) {
    return [bits, rle](TIOParamsVals& p) {
      p.BitsPerSample = bits;
      p.SamplesPerPixel = 1;
      p.BMP_Compression = rle ? ioBMP_RLE : ioBMP_UNCOMPRESSED;
    };
  };
  auto reduced = [](int n) { return [n](const Source& s) { return Reduced(s, n, Alpha::None); }; };
  const std::vector<Variant> variants = {
      Plain("bm3", nullptr, own(Alpha::Full)),
      Plain("os2v1", [](TIOParamsVals& p) { p.BMP_Version = ioBMP_BMOS2V1; }, own(Alpha::None)),
      // ImageMagick takes the 64-byte header's palette rows and fourth bytes otherwise than
      // the 40-byte header's (Pillow reads both alike); only its colour rows are compared there.
      Plain("os2v2", [](TIOParamsVals& p) { p.BMP_Version = ioBMP_BMOS2V2; }, own(Alpha::Full), nullptr,
            [](const Source& s) { return s.spp == 1 || s.bmp.HasAlphaChannel(); }),
      Plain("8", depth(8, false), reduced(256)),
      Plain("rle8", depth(8, true), reduced(256)),
      Plain("4", depth(4, false), reduced(16)),
      Plain("rle4", depth(4, true), reduced(16)),
      Plain("1", depth(1, false), reduced(2)),
  };
  const std::vector<Saved> saved = SaveAll(dir, ".bmp", variants);
  std::vector<Saved> netpbm;  // netpbm has no reader of the 64-byte header
  for (const Saved& s : saved) {
    if (s.var->name != "os2v2") netpbm.push_back(s);
    // Colours important is 0 in every info header.
    const std::vector<uint8_t> b = ReadFileBytes(s.file);
    if (s.var->name != "os2v1") {
      ASSERT_GE(b.size(), 54u);
      EXPECT_EQ(b[50] | b[51] << 8 | b[52] << 16 | b[53] << 24, 0) << Trace(s);
    }
  }
  ExpectEachAccepted("bmptopnm", netpbm);
  CompareWithMagick(saved);
}

TEST(WriterPeers, PcxVariantsReadByNetpbmPillowAndMagick) {
  if (!HaveTool("pcxtoppm") || !HaveTool("convert")) GTEST_SKIP() << "netpbm or ImageMagick not installed";
  TempDir dir;
  auto own = [](const Source& s) {
    if (s.bps == 1) return Reduced(s, 2, Alpha::None);
    if (s.spp == 1 && s.bps == 8) return Reduced(s, 256, Alpha::None);
    return Expect{Kind::Exact, Alpha::None};
  };
  auto sixteen = [](const Source& s) { return Reduced(s, 16, Alpha::None); };
  auto four = [](TIOParamsVals& p) {
    p.BitsPerSample = 4;
    p.SamplesPerPixel = 1;
  };
  const std::vector<Variant> variants = {
      // ImageMagick ignores the header palette of 1-bit files; netpbm and Pillow read it.
      Plain("rle", nullptr, own, nullptr, [](const Source& s) { return s.bps == 1; }),
      Plain("plain", [](TIOParamsVals& p) { p.PCX_Compression = ioPCX_UNCOMPRESSED; }, own, nullptr,
            [](const Source& s) { return s.bps == 1; }),
      Plain("16", four, sixteen),
      Plain("16_plain", [four](TIOParamsVals& p) {
                          four(p);
                          p.PCX_Compression = ioPCX_UNCOMPRESSED;
                        }, sixteen),
  };
  const std::vector<Saved> saved = SaveAll(dir, ".pcx", variants);
  for (const Saved& s : saved) {
    const std::vector<uint8_t> b = ReadFileBytes(s.file);
    ASSERT_GE(b.size(), 128u);
    EXPECT_EQ(b[2], 1) << Trace(s);  // the encoding every reader takes
    if (s.var->name[0] == '1') {
      EXPECT_TRUE(b[3] == 1 && b[65] == 4) << Trace(s);  // four 1-bit planes
    }
  }
  ExpectEachAccepted("pcxtoppm", saved);
  CompareWithMagick(saved);
  // Pillow, when this machine has it: one interpreter decodes every file to RGB.
  if (testsupport::Run("/usr/bin/python3 -c 'import PIL' 2>/dev/null").exitCode != 0) return;
  TempDir tmp;
  const fs::path raw = tmp / "all.rgb";
  const std::string script =
      "import sys\nfrom PIL import Image\nout = open(sys.argv[1], 'wb')\n"
      "for f in sys.argv[2:]:\n    out.write(Image.open(f).convert('RGB').tobytes())\n";
  const CommandResult r = testsupport::Run("/usr/bin/python3 -c " + Quote(script) + " " + Quote(raw.string()) + FileList(saved));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::vector<uint8_t> bytes = ReadFileBytes(raw);
  size_t at = 0;
  for (const Saved& s : saved) {
    const size_t n = size_t(s.src->bmp.Width()) * size_t(s.src->bmp.Height()) * 3;
    ASSERT_LE(at + n, bytes.size());
    Compare(s, bytes.data() + at, 3, "Pillow");
    at += n;
  }
}

TEST(WriterPeers, IconsListedByIcotoolWithoutWarnings) {
  if (!HaveTool("icotool") || !HaveTool("convert")) GTEST_SKIP() << "icoutils or ImageMagick not installed";
  TempDir dir;
  auto bits = [](int n) { return [n](TIOParamsVals& p) { p.ICO_BitCount[0] = n; }; };
  const std::vector<Variant> variants = {
      Plain("32", bits(32), [](const Source&) { return Expect{Kind::Exact, Alpha::Full}; }),
      Plain("24", bits(24), [](const Source&) { return Expect{Kind::Exact, Alpha::Binary}; }),
      // Palette entry 0 is kept for transparent pixels.
      Plain("8", bits(8), [](const Source& s) { return Reduced(s, 255, Alpha::Binary); }),
      Plain("4", bits(4), [](const Source& s) { return Reduced(s, 15, Alpha::Binary); }),
  };
  const std::vector<Saved> saved = SaveAll(dir, ".ico", variants, true);
  const CommandResult r = testsupport::Run("icotool -l" + FileList(saved));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::istringstream lines(r.output);
  std::string line;
  size_t listed = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.rfind("--icon", 0), 0u) << line;  // anything else is a warning
    ++listed;
  }
  EXPECT_EQ(listed, saved.size());
  CompareWithMagick(saved);
}

TEST(WriterPeers, TiffCompressionsReadByLibtiffAndMagick) {
  if (!HaveTool("tiffinfo") || !HaveTool("convert")) GTEST_SKIP() << "libtiff tools or ImageMagick not installed";
  TempDir dir;
  auto code = [](TIOTIFFCompression c) { return [c](TIOParamsVals& p) { p.TIFF_Compression = c; }; };
  auto lossless = [](const Source& s) {
    return Expect{Kind::Exact, s.bmp.HasAlphaChannel() ? Alpha::Full : Alpha::None};
  };
  // JPEG takes colour and grey pages (alpha is not kept); palette, bilevel and 16-bit pages are
  // written uncompressed, and the record says so.
  auto jpegExpect = [](const Source& s) {
    if (s.name == "palette" || s.name == "mono" || s.name == "grey16") return Expect{Kind::Exact, Alpha::None};
    // Colours changing at every pixel do not survive chroma subsampling.
    if (s.name == "rgba") return Expect{Kind::ValidOnly, Alpha::None};
    return Expect{Kind::Near, Alpha::None, 20};
  };
  auto jpegAfter = [](const Source& s, const TIOParamsVals& p) {
    const bool jpeg = !(s.name == "palette" || s.name == "mono" || s.name == "grey16");
    EXPECT_EQ(p.TIFF_Compression, jpeg ? ioTIFF_JPEG : ioTIFF_UNCOMPRESSED) << s.name;
    if (s.name == "grey") {
      EXPECT_EQ(p.SamplesPerPixel, 1);
    }
  };
  // Fax codings take bilevel pages only; anything else is written uncompressed, and the record
  // tells the caller.
  auto faxAfter = [](TIOTIFFCompression c) {
    return [c](const Source& s, const TIOParamsVals& p) {
      EXPECT_EQ(p.TIFF_Compression, s.name == "mono" ? c : ioTIFF_UNCOMPRESSED) << s.name;
    };
  };
  const std::vector<Variant> variants = {
      Plain("none", code(ioTIFF_UNCOMPRESSED), lossless),
      Plain("lzw", code(ioTIFF_LZW), lossless),
      Plain("packbits", code(ioTIFF_PACKBITS), lossless),
      Plain("zip", code(ioTIFF_ZIP), lossless),
      Plain("jpeg", code(ioTIFF_JPEG), jpegExpect, jpegAfter),
      Plain("g3", code(ioTIFF_G3FAX1D), lossless, faxAfter(ioTIFF_G3FAX1D)),
      Plain("g4", code(ioTIFF_G4FAX), lossless, faxAfter(ioTIFF_G4FAX)),
  };
  const std::vector<Saved> saved = SaveAll(dir, ".tif", variants);
  // libtiff cannot decode raw subsampled YCbCr of one pixel (its own such files neither).
  std::vector<Saved> decodable;
  for (const Saved& s : saved)
    if (!(s.var->name == "jpeg" && s.src->name == "1x1")) decodable.push_back(s);
  const CommandResult r = testsupport::Run("tiffinfo -D" + FileList(decodable));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find("Warning"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
  // The grey page asked for as JPEG is a one-sample JPEG page.
  for (const Saved& s : saved) {
    if (s.var->name != "jpeg" || s.src->name != "grey") continue;
    const CommandResult g = testsupport::Run("tiffinfo " + Quote(s.file.string()));
    EXPECT_NE(g.output.find("Compression Scheme: JPEG"), std::string::npos) << g.output;
    EXPECT_NE(g.output.find("Photometric Interpretation: min-is-black"), std::string::npos) << g.output;
    EXPECT_NE(g.output.find("Samples/Pixel: 1"), std::string::npos) << g.output;
  }
  CompareWithMagick(saved);
}

}  // namespace
