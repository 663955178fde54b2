// Bitmap reader and writer: the BMP suites of the corpus against ImageMagick, our files read
// back by ImageMagick and netpbm, the RLE codecs and hostile headers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>

#include "formats/bmp/bmp.h"
#include "format_contract.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace testsupport;

namespace {

struct BmpTmp {
  fs::path dir;
  BmpTmp() {
    dir = fs::temp_directory_path() / ("brimova_bmp_" + std::to_string(::getpid()) + "_" + std::to_string(rand()));
    fs::create_directories(dir);
  }
  ~BmpTmp() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path operator/(const std::string& n) const { return dir / n; }
};

struct Loaded {
  bool ok = false;
  TIEBitmap bmp;
  TIOParamsVals p;
  std::unique_ptr<TIEMask> mask;
};

std::unique_ptr<Loaded> DecodeBytes(const std::vector<uint8_t>& bytes, bool ignoreAlpha = true, bool native = false) {
  auto lp = std::make_unique<Loaded>();
  Loaded& l = *lp;
  bool aborting = false;
  TProgressRec pr(aborting);
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  l.p.IsNativePixelFormat = native;
  DecodeBmpStream(s, l.bmp, 0, l.p, pr, false, false, l.mask, ignoreAlpha);
  l.ok = !aborting;
  return lp;
}

std::vector<uint8_t> Encode(TIEBitmap& bmp, TIOParamsVals& p, bool saveAlpha = false) {
  bool aborting = false;
  TProgressRec pr(aborting);
  TMemoryStream ms;
  EncodeBmpStream(ms, bmp, p, pr, saveAlpha);
  EXPECT_FALSE(aborting);
  std::vector<uint8_t> out(size_t(ms.Size()));
  ms.SetPosition(0);
  ms.Read(out.data(), int64_t(out.size()));
  return out;
}

struct Rgba {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
};
bool Magick(const fs::path& f, Rgba& out) {
  BmpTmp t;
  const fs::path raw = t / "x.rgba";
  auto r = ts::Run("convert " + Quote(f.string()) + " -set colorspace sRGB -depth 8 -print '%w %h' rgba:" +
                   Quote(raw.string()) + " 2>/dev/null");
  if (r.exitCode != 0 || sscanf(r.output.c_str(), "%d %d", &out.w, &out.h) != 2) return false;
  out.px = ReadFileBytes(raw);
  return out.px.size() == size_t(out.w) * out.h * 4;
}

int MaxDiff(const Loaded& l, const Rgba& m, bool withAlpha) {
  int worst = 0;
  for (int y = 0; y < l.bmp.Height(); ++y)
    for (int x = 0; x < l.bmp.Width(); ++x) {
      const TRGB c = l.bmp.GetPixelRGB(x, y);
      const uint8_t* q = &m.px[(size_t(y) * m.w + x) * 4];
      if (withAlpha) {
        const int a = l.mask ? l.mask->GetPixel(x, y) : 255;
        worst = std::max(worst, std::abs(a - q[3]));
        if (a == 0) continue;
      }
      worst = std::max({worst, std::abs(c.r - q[0]), std::abs(c.g - q[1]), std::abs(c.b - q[2])});
    }
  return worst;
}

// A bitmap file by hand: file header, 40-byte info header, table, pixels.
std::vector<uint8_t> MakeBmp(int32_t w, int32_t h, int bits, uint32_t compression, const std::vector<TRGB>& table,
                             const std::vector<uint8_t>& pixels, uint32_t colorsUsed = 0) {
  std::vector<uint8_t> f(54 + table.size() * 4);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); };
  f[0] = 'B', f[1] = 'M';
  put32(10, uint32_t(f.size()));
  put32(14, 40);
  put32(18, uint32_t(w));
  put32(22, uint32_t(h));
  put16(26, 1);
  put16(28, uint16_t(bits));
  put32(30, compression);
  put32(34, uint32_t(pixels.size()));
  put32(46, colorsUsed ? colorsUsed : uint32_t(table.size()));
  for (size_t i = 0; i < table.size(); ++i) {
    f[54 + 4 * i] = table[i].b, f[55 + 4 * i] = table[i].g, f[56 + 4 * i] = table[i].r;
  }
  f.insert(f.end(), pixels.begin(), pixels.end());
  put32(2, uint32_t(f.size()));
  return f;
}

}  // namespace

TEST(BmpRead, CorpusMatchesImageMagick) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  const auto files = CorpusFiles({".bmp"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  int matched = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    const std::string name = f.filename().string();
    const bool good = name.rfind("bmp__g__", 0) == 0, bad = name.rfind("bmp__b__", 0) == 0;
    auto lp = DecodeBytes(ReadFileBytes(f), /*ignoreAlpha=*/false);
    Loaded& l = *lp;
    Rgba m;
    // ImageMagick takes this file's OS/2 2.x colour table as 3-byte entries; the suite's
    // reference picture shows the 4-byte reading.
    const bool theirs = name == "bmp__q__pal8os2v2.bmp" ? Magick(f.parent_path() / "bmp__html__pal8.png", m) : Magick(f, m);
    if (good) {
      EXPECT_TRUE(l.ok);
    }
    if (!l.ok || !theirs) {
      std::cout << name << (l.ok ? " loads" : " fails") << (theirs ? ", ImageMagick reads it\n" : ", ImageMagick fails\n");
      continue;
    }
    if (bad) continue;  // loading a bad file is fine as long as it is safe
    ASSERT_EQ(l.bmp.Width(), m.w);
    ASSERT_EQ(l.bmp.Height(), m.h);
    // 16-bit channels are widened by shifting (ImageMagick scales): up to 7 apart.
    // Wider bit fields (11 bits) are narrowed by shifting too: 1 apart.
    int tolerance = l.p.BitsPerSample == 5 ? 7 : l.p.SamplesPerPixel == 4 ? 1 : 0;
    if (name == "bmp__q__pal8os2v2.bmp") tolerance = 1;  // the reference's palette is rounded
    // Files whose fourth byte ImageMagick reads as alpha.
    const bool alpha = l.mask != nullptr;
    // A narrow alpha field (4 bits) is scaled over the whole range, so that its maximum stays
    // opaque; ImageMagick shifts it (15 becomes 240).
    if (alpha && l.p.BitsPerSample == 5) tolerance = 15;
    EXPECT_LE(MaxDiff(l, m, alpha), tolerance);
    ++matched;
  }
  std::cout << "BMP files matching ImageMagick: " << matched << " of " << files.size() << "\n";
  EXPECT_GT(matched, 20);
}

TEST(BmpRead, HeaderVariantsAndPalettes) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  BmpTmp t;
  const fs::path src = t / "src.png";
  ASSERT_EQ(ts::Run("convert -size 23x9 gradient:red-blue " + Quote(src.string())).exitCode, 0);
  struct Case {
    const char* args;  // convert output options
    int tolerance;
  } cases[] = {
      {"-define bmp:subtype=RGB565 BMP:", 7},  // bit fields inside a 124-byte header
      {"-define bmp:subtype=RGB555 BMP:", 7},
      {"-colors 200 -type Palette BMP:", 0},  // V5 header, 256-entry table
      {"-colors 100 -type Palette -compress RLE BMP3:", 0},
      {"-colors 9 -type Palette BMP2:", 0},  // OS/2 1.x
      {"-colors 2 -type Palette BMP3:", 0},
      {"-flip -define bmp:top-down=true BMP3:", 0},
      {"BMP3:", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string args = c.args;
    const auto colon = args.rfind(' ');
    const std::string opts = colon == std::string::npos ? "" : args.substr(0, colon);
    const std::string fmt = colon == std::string::npos ? args : args.substr(colon + 1);
    const fs::path f = t / "t.bmp";
    ASSERT_EQ(ts::Run("convert " + Quote(src.string()) + " " + opts + " " + fmt + Quote(f.string())).exitCode, 0);
    auto lp = DecodeBytes(ReadFileBytes(f));
    Loaded& l = *lp;
    ASSERT_TRUE(l.ok);
    Rgba m;
    ASSERT_TRUE(Magick(f, m));
    EXPECT_LE(MaxDiff(l, m, false), c.tolerance);
  }
}

TEST(BmpRead, TwoColourPalettesKeepTheirColours) {
  const std::vector<uint8_t> row = {0xA0, 0, 0, 0};  // pixels 1 0 1 0
  struct Case {
    std::vector<TRGB> table;
    TIEPixelFormat pf;
    TRGB first, second;
  } cases[] = {
      {{{0, 0, 0}, {255, 255, 255}}, ie1g, {255, 255, 255}, {0, 0, 0}},
      {{{255, 255, 255}, {0, 0, 0}}, ie1g, {0, 0, 0}, {255, 255, 255}},  // white, black: inverted
      {{{255, 0, 0}, {0, 0, 255}}, ie24RGB, {0, 0, 255}, {255, 0, 0}},   // blue and red
  };
  for (const auto& c : cases) {
    auto lp = DecodeBytes(MakeBmp(4, 1, 1, 0, c.table, row));
    Loaded& l = *lp;
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.bmp.PixelFormat(), c.pf);
    EXPECT_EQ(l.bmp.GetPixelRGB(0, 0), c.first);
    EXPECT_EQ(l.bmp.GetPixelRGB(1, 0), c.second);
  }
}

TEST(BmpRead, HostileHeadersFailCleanly) {
  // Indexes past a short colour table read as black, not past the table.
  {
    auto lp = DecodeBytes(MakeBmp(4, 1, 8, 0, {{1, 2, 3}, {4, 5, 6}}, {0, 1, 200, 255}));
    Loaded& l = *lp;
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.bmp.GetPixelRGB(2, 0), TRGB{});
    EXPECT_EQ(l.p.ColorMapCount(), 2);
  }
  const std::vector<uint8_t> px(64, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  } cases[] = {
      {"negative width", MakeBmp(-4, 2, 24, 0, {}, px)},
      {"height INT_MIN", MakeBmp(4, INT_MIN, 24, 0, {}, px)},
      {"huge size, tiny body", MakeBmp(60000, 60000, 24, 0, {}, px)},
      {"huge RLE", MakeBmp(60000, 60000, 8, 1, {}, {0, 1})},
      {"unknown bit count", MakeBmp(4, 4, 7, 0, {}, px)},
      {"compression against bit count", MakeBmp(4, 4, 24, 1, {}, px)},
      {"bad header size", [] {
         auto f = MakeBmp(4, 4, 24, 0, {}, std::vector<uint8_t>(64));
         f[14] = 7;
         return f;
       }()},
      {"not BM", [] {
         auto f = MakeBmp(4, 4, 24, 0, {}, std::vector<uint8_t>(64));
         f[0] = 'X';
         return f;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(DecodeBytes(c.file)->ok);
  }
}

TEST(BmpRle, DecoderHandlesEscapes) {
  // 6 x 3, bottom-up. Row 0: run of 3 x 7, then end of row (pixels 3..5 untouched).
  // Row 1: delta (2, 0) then absolute 3 pixels 1 2 3. Row 2 reached by a delta that runs off
  // the image: decoding stops there.
  const std::vector<uint8_t> data = {3, 7, 0, 0, 0, 2, 2, 0, 0, 3, 1, 2, 3, 0, 0, 0, 0, 2, 0, 9};
  TIEBitmap bmp(6, 3, ie8p);
  bool aborting = false;
  TProgressRec pr(aborting);
  DecodeBmpRLE(data.data(), int64_t(data.size()), bmp, false, false, nullptr, pr);
  auto row = [&](int y) { return std::vector<uint8_t>(bmp.ScanLine(y), bmp.ScanLine(y) + 6); };
  EXPECT_EQ(row(2), (std::vector<uint8_t>{7, 7, 7, 0, 0, 0}));
  EXPECT_EQ(row(1), (std::vector<uint8_t>{0, 0, 1, 2, 3, 0}));
  EXPECT_EQ(row(0), (std::vector<uint8_t>(6, 0)));

  // RLE4: run of 5 alternating nibbles, absolute 3 pixels.
  const std::vector<uint8_t> d4 = {5, 0x12, 0, 3, 0x34, 0x50, 0, 1};
  TIEBitmap b4(8, 1, ie8p);
  DecodeBmpRLE(d4.data(), int64_t(d4.size()), b4, false, true, nullptr, pr);
  EXPECT_EQ(std::vector<uint8_t>(b4.ScanLine(0), b4.ScanLine(0) + 8), (std::vector<uint8_t>{1, 2, 1, 2, 1, 3, 4, 5}));
}

TEST(BmpRle, EncoderRunsAndLiterals) {
  std::vector<uint8_t> row(300, 9);
  std::vector<uint8_t> out(2 * row.size() + 8);
  int n = EncodeBmpRLE8Row(row.data(), 300, out.data());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), (std::vector<uint8_t>{255, 9, 45, 9, 0, 0}));

  const std::vector<uint8_t> lit = {1, 2, 3, 4, 4};
  n = EncodeBmpRLE8Row(lit.data(), 5, out.data());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), (std::vector<uint8_t>{0, 3, 1, 2, 3, 0, 2, 4, 0, 0}));
  n = EncodeBmpRLE4Row(lit.data(), 5, out.data());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), (std::vector<uint8_t>{0, 3, 0x12, 0x30, 2, 0x44, 0, 0}));
  const std::vector<uint8_t> two = {5, 6};
  n = EncodeBmpRLE4Row(two.data(), 2, out.data());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), (std::vector<uint8_t>{2, 0x56, 0, 0}));
  n = EncodeBmpRLE8Row(two.data(), 2, out.data());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), (std::vector<uint8_t>{1, 5, 1, 6, 0, 0}));
}

TEST(BmpWrite, EveryKindReadsBackInPeers) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  BmpTmp t;
  const int W = 17, H = 9;  // odd width: 4-bit rows end in a high nibble
  TIEBitmap rgb(W, H, ie24RGB), few(W, H, ie24RGB), mono(W, H, ie1g), grey(W, H, ie8g), rgb48(W, H, ie48RGB);
  const TRGB colours[5] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {40, 80, 120}, {255, 255, 255}};
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      rgb.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 15), uint8_t(y * 28), uint8_t(x * y)};
      few.Pixels_ie24RGB(x, y) = colours[(x / 3 + y) % 5];
      mono.SetPixels_ie1g(x, y, (x * y) % 3 == 1);
      grey.ScanLine(y)[x] = uint8_t(x * 15 + y);
      reinterpret_cast<TRGB48*>(rgb48.ScanLine(y))[x] = TRGB48{uint16_t(x * 3855), 0x8080, uint16_t(y * 7000)};
    }
  TIEBitmap alpha = rgb;
  for (int x = 0; x < W; ++x) alpha.AlphaChannel().ScanLine(3)[x] = uint8_t(x * 10);

  struct Case {
    const char* name;
    TIEBitmap* bmp;
    int spp, bps;
    TIOBMPVersion version;
    TIOBMPCompression compression;
    const char* magickCompression;  // in identify -verbose
  } cases[] = {
      {"24", &rgb, 3, 8, ioBMP_BM3, ioBMP_UNCOMPRESSED, "None"},
      {"24 from 48", &rgb48, 3, 8, ioBMP_BM3, ioBMP_UNCOMPRESSED, "None"},
      {"32 alpha", &alpha, 4, 8, ioBMP_BM3, ioBMP_UNCOMPRESSED, nullptr},  // bit fields: "Undefined" there
      {"8", &few, 1, 8, ioBMP_BM3, ioBMP_UNCOMPRESSED, "None"},
      {"8 grey", &grey, 1, 8, ioBMP_BM3, ioBMP_UNCOMPRESSED, "None"},
      {"8 rle", &few, 1, 8, ioBMP_BM3, ioBMP_RLE, "RLE"},
      {"4", &few, 1, 4, ioBMP_BM3, ioBMP_UNCOMPRESSED, "None"},
      {"4 rle", &few, 1, 4, ioBMP_BM3, ioBMP_RLE, "RLE"},
      {"1", &mono, 1, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, "None"},
      {"1 two colours", &few, 1, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, "None"},
      {"os2 v1 8", &few, 1, 8, ioBMP_BMOS2V1, ioBMP_RLE, nullptr},  // no RLE in the core header
      {"os2 v2 24", &rgb, 3, 8, ioBMP_BMOS2V2, ioBMP_UNCOMPRESSED, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParamsVals p;
    p.SamplesPerPixel = c.spp;
    p.BitsPerSample = c.bps;
    p.BMP_Version = c.version;
    p.BMP_Compression = c.compression;
    p.SetDpi(150);
    TIEBitmap src = *c.bmp;
    if (std::string(c.name) == "1 two colours") {
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) src.Pixels_ie24RGB(x, y) = colours[(x + y) % 2 ? 0 : 3];
    }
    const auto bytes = Encode(src, p, /*saveAlpha=*/true);
    const fs::path f = t / "w.bmp";
    WriteFileBytes(f, bytes);

    // Ours back.
    auto lp = DecodeBytes(bytes, false);
    Loaded& l = *lp;
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.p.DpiX(), c.version == ioBMP_BMOS2V1 ? 300 : 150);  // the core header has no resolution
    // ImageMagick and ours agree, and both show the source's pixels.
    Rgba m;
    ASSERT_TRUE(Magick(f, m));
    EXPECT_EQ(MaxDiff(l, m, c.bmp == &alpha), 0);
    int bad = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const TRGB a = src.GetPixelRGB(x, y), b = l.bmp.GetPixelRGB(x, y);
        bad += !(a == b);
      }
    EXPECT_EQ(bad, 0);
    if (c.magickCompression) {
      auto id = ts::Run("identify -verbose " + Quote(f.string()) + " | grep -i 'compression:'");
      EXPECT_NE(id.output.find(c.magickCompression), std::string::npos) << id.output;
    }
    if (HaveTool("bmptopnm") && c.version != ioBMP_BMOS2V2) {  // netpbm has no 64-byte header
      EXPECT_EQ(ts::Run("bmptopnm " + Quote(f.string()) + " >/dev/null 2>&1").exitCode, 0);
    }
  }
}

// Grey levels off the even ramp of the depth asked for keep that depth: the table in the file
// holds them as they are.
TEST(BmpWrite, GreyLevelsOffTheRampKeepTheirDepth) {
  TIEBitmap two(9, 4, ie24RGB), one(9, 4, ie24RGB);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 9; ++x) {
      two.Pixels_ie24RGB(x, y) = (x + y) % 2 ? TRGB{100, 100, 100} : TRGB{200, 200, 200};
      one.Pixels_ie24RGB(x, y) = TRGB{90, 90, 90};  // one shade: neither black nor white
    }
  for (auto [bits, pic] : {std::pair{1, &two}, std::pair{4, &two}, std::pair{1, &one}}) {
    SCOPED_TRACE(bits);
    TIEBitmap& src = *pic;
    TIOParamsVals p;
    p.SamplesPerPixel = 1;
    p.BitsPerSample = bits;
    const auto bytes = Encode(src, p, /*saveAlpha=*/false);
    ASSERT_GT(bytes.size(), 30u);
    EXPECT_EQ(bytes[28], bits);  // bits per pixel
    auto lp = DecodeBytes(bytes, false);
    ASSERT_TRUE(lp->ok);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 9; ++x) EXPECT_EQ(lp->bmp.GetPixelRGB(x, y), src.GetPixelRGB(x, y));
  }
}

// RGBA goes out with a version 5 header whose bit fields give the alpha mask (the only form in
// which readers take the fourth byte as alpha), and headers that give an alpha mask load it
// even where the plain fourth byte is ignored.
TEST(BmpAlpha, RgbaSavedWithVersion5HeaderAndAlphaMasksHonoured) {
  const int W = 13, H = 5;
  TIEBitmap src(W, H, ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      src.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 19), uint8_t(y * 50), uint8_t(200 - x * y)};
      src.AlphaChannel().ScanLine(y)[x] = uint8_t((x * 20 + y * 3) % 256);
    }
  TIOParamsVals p;
  const auto bytes = Encode(src, p, /*saveAlpha=*/true);
  ASSERT_GE(bytes.size(), 14u + 124u);
  uint32_t v[6];
  std::memcpy(v, &bytes[14], 4);
  EXPECT_EQ(v[0], 124u);
  std::memcpy(v, &bytes[30], 4);
  EXPECT_EQ(v[0], 3u);
  std::memcpy(v, &bytes[54], 16);
  EXPECT_EQ(v[0], 0x00FF0000u);
  EXPECT_EQ(v[1], 0x0000FF00u);
  EXPECT_EQ(v[2], 0x000000FFu);
  EXPECT_EQ(v[3], 0xFF000000u);

  auto check = [&](const Loaded& l) {
    ASSERT_TRUE(l.ok);
    ASSERT_TRUE(l.mask);
    int bad = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        bad += !(l.bmp.GetPixelRGB(x, y) == src.GetPixelRGB(x, y)) ||
               l.mask->ScanLine(y)[x] != src.AlphaChannel().ScanLine(y)[x];
    EXPECT_EQ(bad, 0);
  };
  check(*DecodeBytes(bytes, /*ignoreAlpha=*/true));  // the default load
  check(*DecodeBytes(bytes, /*ignoreAlpha=*/false));

  BmpTmp t;
  const fs::path f = t / "v5.bmp";
  WriteFileBytes(f, bytes);
  if (ts::Run("/usr/bin/python3 -c 'import PIL' 2>/dev/null").exitCode == 0) {
    const auto r = ts::Run("/usr/bin/python3 -c " +
                       Quote("import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                             "print(im.mode)\nopen(sys.argv[2], 'wb').write(im.convert('RGBA').tobytes())\n") +
                       " " + Quote(f.string()) + " " + Quote((t / "p.rgba").string()) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "RGBA\n");
    const auto px = ReadFileBytes(t / "p.rgba");
    ASSERT_EQ(px.size(), size_t(W * H * 4));
    int bad = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const uint8_t* q = &px[size_t(y * W + x) * 4];
        const TRGB c = src.GetPixelRGB(x, y);
        bad += q[0] != c.r || q[1] != c.g || q[2] != c.b || q[3] != src.AlphaChannel().ScanLine(y)[x];
      }
    EXPECT_EQ(bad, 0);
  }

  // A 16-bit 1-5-5-5 file with a 56-byte header: its one alpha bit is clear or opaque.
  std::vector<uint8_t> f16(14 + 56 + 4, 0);
  auto put32 = [&](size_t at, uint32_t x) { std::memcpy(&f16[at], &x, 4); };
  auto put16 = [&](size_t at, uint16_t x) { std::memcpy(&f16[at], &x, 2); };
  f16[0] = 'B', f16[1] = 'M';
  put32(2, uint32_t(f16.size()));
  put32(10, 14 + 56);
  put32(14, 56);
  put32(18, 2);
  put32(22, 1);
  put16(26, 1);
  put16(28, 16);
  put32(30, 3);
  put32(54, 0x7C00), put32(58, 0x03E0), put32(62, 0x001F), put32(66, 0x8000);
  put16(70, 0x801F);  // opaque blue
  put16(72, 0x7C00);  // clear red
  auto l16 = DecodeBytes(f16, /*ignoreAlpha=*/true);
  ASSERT_TRUE(l16->ok);
  ASSERT_TRUE(l16->mask);
  EXPECT_EQ(l16->mask->ScanLine(0)[0], 255);
  EXPECT_EQ(l16->mask->ScanLine(0)[1], 0);
  EXPECT_EQ(l16->bmp.GetPixelRGB(0, 0), (TRGB{248, 0, 0}));
}

TEST(BmpModule, Contract) { formatcontract::CheckFormatContract({ioBMP, ".bmp", {ie1g, ie8g, ie8p, ie24RGB}, 0}); }
