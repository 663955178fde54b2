// Icon and cursor files: the corpus against ImageMagick, our icons in icotool and ImageMagick,
// the directory and size rules, masks, backgrounds and hostile directories.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "formats/ico/ico.h"
#include "formats/png/png.h"
#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "platform/byteorder.h"
#include "platform/exceptions.h"
#include "format_contract.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace testsupport;

namespace {

// Tests reading and writing of icons and cursors, mostly on files built in memory. MakeIcon lays
// out a one-image file byte by byte, LoadIco decodes it and keeps the bitmap, parameters and mask
// together, and EncodeIcon goes the other way from a bitmap to bytes. Where outside tools are
// present, MagickIco has ImageMagick decode the same image and IcoDiff reduces the comparison to
// one worst difference. Tests that need files work in a scoped temporary directory, and those
// relying on a missing tool or corpus skip themselves or that part.
struct IcoTmp {
  fs::path dir;
  IcoTmp() {
    // The process id keeps test processes running at once apart; rand() separates directories made
    // within one process, since several can be alive together (a test's own and the one inside
    // MagickIco).
    dir = fs::temp_directory_path() / ("brimova_ico_" + std::to_string(::getpid()) + "_" + std::to_string(rand()));
    fs::create_directories(dir);
  }
  ~IcoTmp() {
    // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path operator/(const std::string& n) const { return dir / n; }
};

// Everything one decode yields. A null mask means the decoder delivered none, which the
// comparisons treat as fully opaque unless the bitmap has an alpha channel.
struct IcoLoaded {
  bool ok = false;
  TIEBitmap bmp;
  TIOParamsVals p;
  std::unique_ptr<TIEMask> mask;
};

// Decodes image `index` and reports failure through `ok`, which is the inverse of the aborting
// flag; exceptions from the decoder pass through to the caller. With `preview` only the parameters
// are filled and the bitmap stays empty.
std::unique_ptr<IcoLoaded> LoadIco(const std::vector<uint8_t>& bytes, int index = 0, bool cursor = false,
                                   std::function<void(TIOParamsVals&)> setup = {}, bool preview = false) {
  auto l = std::make_unique<IcoLoaded>();
  bool aborting = false;
  TProgressRec pr(aborting);
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  l->p.SetImageIndex(index);
  // Runs after the index is set and before decoding, so a test can override any parameter, the
  // index included.
  if (setup) setup(l->p);
  if (cursor)
    DecodeCurStream(s, l->bmp, l->p, preview, pr, l->mask, preview);
  else
    DecodeIcoStream(s, l->bmp, l->p, preview, pr, l->mask, preview, false);
  l->ok = !aborting;
  return l;
}

// at() checks the last byte to be written, so an offset that runs over the end throws instead of
// corrupting memory; stepping back then gives the address of the first byte.
void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) { StoreLE16(&v.at(at + 1) - 1, uint16_t(x)); }
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { StoreLE32(&v.at(at + 3) - 3, x); }

// A one-image icon (type 1) or cursor (type 2) holding a DIB of `bits` with the given entry and
// header sizes; pixel and AND bytes zero unless filled by `fill`.
std::vector<uint8_t> MakeIcon(int entryW, int entryH, int hdrW, int hdrH, int bits, int type = 1, int colors = 0,
                              std::function<void(std::vector<uint8_t>&, size_t pixels, size_t andRows)> fill = {}) {
  // The header height counts the colour rows and the AND rows together, so the picture is half as
  // high: hdrH 32 gives 16 rows.
  const int w = hdrW, h = hdrH / 2;
  // Both kinds of row are padded to 4 bytes. A 4-pixel row at 24 bits takes 12 bytes and its AND
  // row 4; at 16 pixels the colour row is 48 bytes.
  const size_t rowlen = size_t(((w * bits + 31) / 32) * 4), andlen = size_t(((w + 31) / 32) * 4);
  // Four bytes per palette entry and 2^bits entries: 64 bytes at 4 bits, 1024 at 8. Deeper images
  // have no palette.
  const size_t pal = bits <= 8 ? size_t(4) << bits : 0;
  std::vector<uint8_t> f(22 + 40 + pal + rowlen * size_t(h) + andlen * size_t(h), 0);
  Put16(f, 2, uint32_t(type));
  Put16(f, 4, 1);
  // The sizes are cut to one byte, so a caller passes 0 to stand for 256. They are independent of
  // the header's sizes on purpose, letting tests make the two disagree.
  f[6] = uint8_t(entryW), f[7] = uint8_t(entryH), f[8] = uint8_t(colors);
  if (type == 1) Put16(f, 10, 1), Put16(f, 12, uint32_t(bits));
  else Put16(f, 10, 5), Put16(f, 12, 7);  // hot spot
  // The image size covers all that follows the 6-byte file header and the single 16-byte directory
  // entry; the next line points to that same offset, 22.
  Put32(f, 14, uint32_t(f.size() - 22));
  Put32(f, 18, 22);
  Put32(f, 22, 40);
  Put32(f, 26, uint32_t(hdrW));
  Put32(f, 30, uint32_t(hdrH));
  Put16(f, 34, 1);
  Put16(f, 36, uint32_t(bits));
  if (bits <= 8) {
    // Palette: entry i = (i*40, 255 - i*40, 7) as R, G, B.
    for (size_t i = 0; i < (size_t(1) << bits); ++i) {
      // Bytes are stored blue, green, red, starting at 62 = 22 + 40. Values wrap at 256, so entry
      // 15 becomes 7, 167, 88. Expected TRGB values in the tests list blue first as well, so entry
      // 2 reads {7, 175, 80}.
      f[62 + 4 * i] = 7, f[63 + 4 * i] = uint8_t(255 - i * 40), f[64 + 4 * i] = uint8_t(i * 40);
    }
    // Two-colour icons get plain black and white instead, so that a pixel bit of 1 means white.
    if (bits == 1) f[62] = f[63] = f[64] = 0, f[66] = f[67] = f[68] = 255;
  }
  // Called last, with the offsets of the colour rows and the AND rows, so it can overwrite
  // anything set above. Both blocks run bottom-up: the first row in the file is the lowest on
  // screen.
  if (fill) fill(f, 62 + pal, 62 + pal + rowlen * size_t(h));
  return f;
}

struct IcoRgba {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
};
// Has ImageMagick write image `index` as raw RGBA while printing its size to standard output.
// Returns false if the tool fails, prints no size, or leaves a byte count other than w * h * 4, so
// a true result can be indexed by its own size.
bool MagickIco(const fs::path& f, int index, IcoRgba& out) {
  IcoTmp t;
  const fs::path raw = t / "x.rgba";
  auto r = ts::Run("convert " + Quote(f.string() + "[" + std::to_string(index) + "]") +
                   " -set colorspace sRGB -depth 8 -print '%w %h' rgba:" + Quote(raw.string()) + " 2>/dev/null");
  if (r.exitCode != 0 || sscanf(r.output.c_str(), "%d %d", &out.w, &out.h) != 2) return false;
  out.px = ReadFileBytes(raw);
  return out.px.size() == size_t(out.w) * out.h * 4;
}

// Differences between our image (with mask or alpha channel) and ImageMagick's: alpha, and
// colour where opaque.
int IcoDiff(const IcoLoaded& l, const IcoRgba& m) {
  // Returns the largest single-channel difference, 0 meaning identical. The loops run over our
  // bitmap's size while indexing m.px, so the two sizes have to agree beforehand.
  int worst = 0;
  for (int y = 0; y < l.bmp.Height(); ++y)
    for (int x = 0; x < l.bmp.Width(); ++x) {
      const uint8_t* q = &m.px[(size_t(y) * m.w + x) * 4];
      // The mask wins over an alpha channel, and an image with neither counts as opaque.
      const int a = l.mask ? l.mask->GetPixel(x, y)
                           : l.bmp.HasAlphaChannel() ? l.bmp.AlphaChannelPtr()->ScanLine(y)[x] : 255;
      worst = std::max(worst, std::abs(a - q[3]));
      // Colour under a fully transparent pixel is not compared: our reader puts the background
      // colour there, and ImageMagick need not.
      if (a == 0) continue;
      const TRGB c = l.bmp.GetPixelRGB(x, y);
      worst = std::max({worst, std::abs(c.r - q[0]), std::abs(c.g - q[1]), std::abs(c.b - q[2])});
    }
  return worst;
}

// Encodes one bitmap into several images; sizes[i] goes with bits[i], so the two lists need the
// same length. The stream is rewound before its bytes are copied out.
std::vector<uint8_t> EncodeIcon(TIEBitmap& bmp, TIOParamsVals& p, std::vector<TSize> sizes, std::vector<int32_t> bits) {
  bool aborting = false;
  TProgressRec pr(aborting);
  TMemoryStream ms;
  EncodeIcoStream(ms, bmp, p, pr, sizes, bits);
  EXPECT_FALSE(aborting);
  std::vector<uint8_t> out(size_t(ms.Size()));
  ms.SetPosition(0);
  ms.Read(out.data(), int64_t(out.size()));
  return out;
}

// Each channel varies differently with x and y, so swapped channels or axes show up. The optional
// alpha has three vertical bands: at width 64, columns 0-15 are 0, 16-31 are 128 and the rest 255.
TIEBitmap Picture(int w, int h, bool withAlpha) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 4), uint8_t(y * 4), uint8_t(128 + (x ^ y))};
  if (withAlpha)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b.AlphaChannel().ScanLine(y)[x] = x < w / 4 ? 0 : x < w / 2 ? 128 : 255;
  return b;
}

}  // namespace

TEST(IcoRead, CorpusMatchesImageMagick) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  const auto files = CorpusFiles({".ico", ".cur"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  int images = 0;
  for (const auto& f : files) {
    const bool cursor = f.extension() == ".cur";
    const auto bytes = ReadFileBytes(f);
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    const bool isIcon = cursor ? IsCurStream(s) : IsIcoStream(s);
    // A file that is not recognised as an icon or cursor is still tried once, so that our result
    // and ImageMagick's can be compared for it too.
    const int count = isIcon ? GetIcoImageCount(s) : 1;
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(f.string() + "[" + std::to_string(i) + "]");
      auto l = LoadIco(bytes, i, cursor);
      IcoRgba m;
      const bool theirs = MagickIco(f, i, m);
      if (!l->ok || !theirs) {
        std::cout << f.filename().string() << "[" << i << "]" << (l->ok ? " loads" : " fails")
                  << (theirs ? ", ImageMagick reads it\n" : ", ImageMagick fails\n");
        // A file ImageMagick reads must load (the bomb is refused by both or by us alone).
        if (theirs && f.filename() != "decompression_bomb.ico") ADD_FAILURE();
        continue;
      }
      if (isIcon) {
        EXPECT_EQ(l->p.ImageCount(), count);
      }
      // Parameters only: the same size and count, no pixels (PNG entries included).
      auto pv = LoadIco(bytes, i, cursor, {}, true);
      EXPECT_TRUE(pv->bmp.IsEmpty());
      EXPECT_EQ(pv->p.Width, l->bmp.Width());
      EXPECT_EQ(pv->p.ImageCount(), l->p.ImageCount());
      // These two have to stop the test on failure, because IcoDiff would otherwise index the
      // reference with the wrong size.
      ASSERT_EQ(l->bmp.Width(), m.w);
      ASSERT_EQ(l->bmp.Height(), m.h);
      EXPECT_LE(IcoDiff(*l, m), 0);
      ++images;
    }
  }
  std::cout << "icon and cursor images matching ImageMagick: " << images << "\n";
  // Keeps the test from passing when nearly every image was skipped by the continue above.
  EXPECT_GT(images, 5);
}

TEST(IcoRead, SizeRules) {
  struct Case {
    const char* what;
    int entryW, entryH, hdrW, hdrH;
    int w, h;
  } cases[] = {
      {"entry bytes 0 mean 256", 0, 0, 256, 512, 256, 256},
      {"header wins over the entry", 32, 32, 48, 96, 48, 48},
      {"matching sizes", 16, 16, 16, 32, 16, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = LoadIco(MakeIcon(c.entryW, c.entryH, c.hdrW, c.hdrH, 24));
    ASSERT_TRUE(l->ok);
    EXPECT_EQ(l->bmp.Width(), c.w);
    EXPECT_EQ(l->bmp.Height(), c.h);
    // ICO_Sizes reports the directory entry, not the decoded bitmap: in the second case it holds
    // 32 x 32 while the bitmap is 48 x 48.
    EXPECT_EQ(l->p.ICO_Sizes[0], (TSize{c.entryW ? c.entryW : 256, c.entryH ? c.entryH : 256}));
    EXPECT_EQ(l->p.ICO_BitCount[0], 24);
  }
  // A header of 2048 or more keeps the entry's size (and is not trusted for allocation).
  auto big = MakeIcon(32, 32, 32, 64, 24);
  // Offset 26 is the header's width field and offset 30 its height, both inside the DIB header
  // that starts at 22.
  Put32(big, 26, 4000);
  auto l = LoadIco(big, 0, false, {}, true);
  EXPECT_EQ(l->p.Width, 32);
  // An entry of 0 with a huge header width: refused, not allocated.
  auto huge = MakeIcon(0, 0, 32, 64, 24);
  Put32(huge, 26, 100000);
  Put32(huge, 30, 200000);
  EXPECT_FALSE(LoadIco(huge)->ok);
}

TEST(IcoRead, MasksAndBackgrounds) {
  // 32-bit, alpha all zero: the AND rows decide (pixel (0, bottom row) transparent).
  auto f32 = MakeIcon(4, 4, 4, 8, 32, 1, 0, [](std::vector<uint8_t>& f, size_t px, size_t andRows) {
    // Sets only the first byte of each of the 16 four-byte pixels, leaving each alpha byte zero.
    for (size_t i = 0; i < 64; i += 4) f[px + i] = 200;
    // The top bit of the first AND row is x = 0 on the bottom row, which is y = 3 in a picture 4
    // high.
    f[andRows] = 0x80;
  });
  auto l = LoadIco(f32);
  ASSERT_TRUE(l->ok);
  ASSERT_TRUE(l->mask);
  EXPECT_EQ(l->mask->GetPixel(0, 3), 0);
  EXPECT_EQ(l->mask->GetPixel(1, 3), 255);

  // Fully opaque: no mask for an icon, a mask for a cursor.
  EXPECT_FALSE(LoadIco(MakeIcon(4, 4, 4, 8, 24))->mask);
  auto cur = LoadIco(MakeIcon(4, 4, 4, 8, 24, 2), 0, true);
  ASSERT_TRUE(cur->ok);
  EXPECT_TRUE(cur->mask);
  EXPECT_EQ(cur->p.CUR_XHotSpot, 5);
  EXPECT_EQ(cur->p.CUR_YHotSpot, 7);

  // 1-bit: pixel 0 transparent (AND 1, XOR 0), pixel 1 inverting (AND 1, XOR 1), pixel 2 white.
  auto f1 = MakeIcon(4, 2, 4, 4, 1, 1, 2, [](std::vector<uint8_t>& f, size_t px, size_t andRows) {
    // 0x60 sets pixels 1 and 2, and 0xC0 in the AND rows marks pixels 0 and 1. Both rows are the
    // same, so row order plays no part here.
    f[px] = f[px + 4] = 0x60;
    f[andRows] = f[andRows + 4] = 0xC0;
  });
  struct Bg {
    TRGB bg;
    bool transparent, inverting;
  } bgs[] = {{{255, 255, 255}, true, false}, {{0, 0, 0}, false, true}};
  // A transparent pixel takes the background and an inverting one its opposite: on white, pixel 0
  // is white and pixel 1 black; on black they swap. Pixel 2 has AND 0 and stays white on both.
  for (const auto& b : bgs) {
    auto one = LoadIco(f1, 0, false, [&](TIOParamsVals& p) { p.ICO_Background = b.bg; });
    ASSERT_TRUE(one->ok);
    ASSERT_EQ(one->bmp.PixelFormat(), ie1g);
    EXPECT_EQ(one->bmp.Pixels_ie1g(0, 0), b.transparent);
    EXPECT_EQ(one->bmp.Pixels_ie1g(1, 0), b.inverting);
    EXPECT_TRUE(one->bmp.Pixels_ie1g(2, 0));
    EXPECT_EQ(one->mask->GetPixel(0, 0), 0);
  }

  // 8-bit to 24-bit: transparent pixels take the background.
  auto f8 = MakeIcon(2, 1, 2, 2, 8, 1, 0, [](std::vector<uint8_t>& f, size_t px, size_t andRows) {
    // Pixel 0 uses entry 3 but is masked out, so that colour must not appear; pixel 1 shows entry
    // 2.
    f[px] = 3, f[px + 1] = 2;
    f[andRows] = 0x80;
  });
  auto e8 = LoadIco(f8, 0, false, [](TIOParamsVals& p) { p.ICO_Background = TRGB{1, 2, 3}; });
  ASSERT_TRUE(e8->ok);
  EXPECT_EQ(e8->bmp.Pixels_ie24RGB(0, 0), (TRGB{1, 2, 3}));
  EXPECT_EQ(e8->bmp.Pixels_ie24RGB(1, 0), (TRGB{7, 175, 80}));
  // In native format the palette index itself is kept, 2 here, instead of being turned into a
  // 24-bit colour.
  auto n8 = LoadIco(f8, 0, false, [](TIOParamsVals& p) { p.IsNativePixelFormat = true; });
  EXPECT_EQ(n8->bmp.PixelFormat(), ie8p);
  EXPECT_EQ(n8->bmp.ScanLine(0)[1], 2);
}

TEST(IcoRead, CursorBitCountDecidesOverColourCount) {
  // The entry says 2 colours, the bitmap is 4-bit: decoded as 4-bit colour, palette of 16.
  auto f = MakeIcon(2, 1, 2, 2, 4, 2, 2, [](std::vector<uint8_t>& f, size_t px, size_t) { f[px] = 0x5F; });
  auto l = LoadIco(f, 0, true);
  ASSERT_TRUE(l->ok);
  EXPECT_EQ(l->bmp.PixelFormat(), ie24RGB);
  EXPECT_EQ(l->p.ColorMapCount(), 16);
  EXPECT_EQ(l->bmp.Pixels_ie24RGB(0, 0), (TRGB{7, 55, 200}));
  EXPECT_EQ(l->bmp.Pixels_ie24RGB(1, 0), (TRGB{7, uint8_t(255 - 15 * 40), uint8_t(15 * 40)}));

  // A cursor resource begins with its hot spot.
  std::vector<uint8_t> res = {9, 0, 11, 0};
  auto dib = MakeIcon(2, 1, 2, 2, 24, 2);
  // Skips the 22 directory bytes, so the DIB header directly follows the four hot-spot bytes. The
  // directory's own hot spot of 5, 7 is dropped with them, and the values checked below can only
  // come from the resource prefix.
  res.insert(res.end(), dib.begin() + 22, dib.end());
  auto r = LoadIco(res, 0, true, [](TIOParamsVals& p) { p.IsResource = true; });
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->p.CUR_XHotSpot, 9);
  EXPECT_EQ(r->p.CUR_YHotSpot, 11);
  EXPECT_EQ(r->bmp.Width(), 2);
}

TEST(IcoRead, OtherStreamsAndDamage) {
  // "BM" goes to the bitmap reader.
  auto dib = MakeIcon(2, 1, 2, 2, 24);
  // Halves the height from 2 to 1, since a plain bitmap has no AND rows to count.
  Put32(dib, 30, 1);  // a plain bitmap's height
  std::vector<uint8_t> bm(14, 0);
  bm[0] = 'B', bm[1] = 'M';
  Put32(bm, 10, 14 + 40);
  // Copies the 40-byte header and one colour row: two 24-bit pixels are 6 bytes, padded to 8. The
  // AND row is left behind.
  bm.insert(bm.end(), dib.begin() + 22, dib.begin() + 22 + 40 + 8);
  // The total size can be stored only now that the rest is appended.
  Put32(bm, 2, uint32_t(bm.size()));
  auto l = LoadIco(bm);
  EXPECT_TRUE(l->ok);
  EXPECT_EQ(l->bmp.Width(), 2);

  // Index outside the directory: nothing read, no failure, record untouched.
  auto out = LoadIco(MakeIcon(4, 4, 4, 8, 24), 3);
  EXPECT_TRUE(out->ok);
  EXPECT_TRUE(out->bmp.IsEmpty());
  EXPECT_EQ(out->p.ImageCount(), 0);

  // The count of a stream that is not an icon: its fifth and sixth bytes.
  const uint8_t junk[8] = {1, 2, 3, 4, 0x34, 0x12, 0, 0};
  TIEMemStream js(junk, 8);
  EXPECT_EQ(GetIcoImageCount(js), 0x1234);
  EXPECT_EQ(js.Position(), 0);
  EXPECT_FALSE(IsIcoStream(js));

  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  } cases[] = {
      {"offset past the end", [] {
         auto f = MakeIcon(4, 4, 4, 8, 24);
         Put32(f, 18, 100000);
         return f;
       }()},
      {"cut colour rows", [] {
         auto f = MakeIcon(16, 16, 16, 32, 24);
         // Leaves 100 of the 768 bytes that 16 rows of 48 need, so the data ends within the third
         // row.
         f.resize(22 + 40 + 100);
         return f;
       }()},
      {"no bit count", MakeIcon(4, 4, 4, 8, 0)},
      {"not a directory", std::vector<uint8_t>(64, 0x41)},
      {"non-native 7 bits", MakeIcon(4, 4, 4, 8, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(LoadIco(c.file)->ok);
  }
  auto native16 = MakeIcon(4, 4, 4, 8, 16);
  TIEBitmap b;
  TIOParamsVals p;
  p.IsNativePixelFormat = true;
  bool aborting = false;
  TProgressRec pr(aborting);
  TIEMemStream s(native16.data(), int64_t(native16.size()));
  std::unique_ptr<TIEMask> m;
  // A 16-bit image requested in its native format is reported by an exception, whereas the damaged
  // files above raise the aborting flag.
  EXPECT_THROW(DecodeIcoStream(s, b, p, false, pr, m, false, false), std::exception);
}

TEST(IcoRead, Strict256RefusesACornerIcon) {
  auto make = [](int opaqueRowFromTop) {
    return MakeIcon(0, 0, 256, 512, 32, 1, 0, [=](std::vector<uint8_t>& f, size_t px, size_t) {
      const size_t k = size_t(255 - opaqueRowFromTop);  // file rows run bottom-up
      // One opaque pixel at the left edge: a row is 256 * 4 = 1024 bytes and the alpha is the
      // fourth byte of a pixel. Row 10 from the top is file row 245.
      f[px + k * 1024 + 3] = 255;
    });
  };
  for (int row : {10, 200}) {
    const auto f = make(row);
    TIEMemStream s(f.data(), int64_t(f.size()));
    TIEBitmap b;
    TIOParamsVals p;
    bool aborting = false;
    TProgressRec pr(aborting);
    std::unique_ptr<TIEMask> m;
    // Of the two rows tried, 10 must be refused under the strict test and 200 accepted; 66 merely
    // separates them.
    if (row < 66)
      EXPECT_THROW(DecodeIcoStream(s, b, p, false, pr, m, false, true), EIEException);
    else
      EXPECT_NO_THROW(DecodeIcoStream(s, b, p, false, pr, m, false, true));
    // A file load never asks for the test.
    TIEMemStream s2(f.data(), int64_t(f.size()));
    EXPECT_NO_THROW(DecodeIcoStream(s2, b, p, false, pr, m, false, false));
  }
}

TEST(IcoWrite, SizesAndBitCountsReadBackInPeers) {
  if (!HaveTool("icotool") || !HaveTool("convert")) GTEST_SKIP() << "icoutils or ImageMagick missing";
  IcoTmp t;
  TIEBitmap src = Picture(64, 64, true);
  TIOParamsVals p;
  p.SamplesPerPixel = 3;
  p.BitsPerSample = 8;
  // Each size is paired with the bit count at the same place below it, in the order icotool is
  // expected to list them.
  const auto bytes = EncodeIcon(src, p, {{16, 16}, {32, 32}, {48, 48}, {256, 256}, {24, 24}, {20, 20}},
                                {8, 32, 4, 32, 1, 24});
  const fs::path f = t / "multi.ico";
  WriteFileBytes(f, bytes);
  auto list = ts::Run("icotool -l " + Quote(f.string()));
  ASSERT_EQ(list.exitCode, 0) << list.output;
  for (const char* want : {"--index=1 --width=16 --height=16 --bit-depth=8 --palette-size=256",
                           "--index=2 --width=32 --height=32 --bit-depth=32",
                           "--index=3 --width=48 --height=48 --bit-depth=4 --palette-size=16",
                           "--index=4 --width=256 --height=256 --bit-depth=32",
                           "--index=5 --width=24 --height=24 --bit-depth=1 --palette-size=2",
                           "--index=6 --width=20 --height=20 --bit-depth=24"})
    EXPECT_NE(list.output.find(want), std::string::npos) << want << "\n" << list.output;
  // Directory entries are 16 bytes each after a 6-byte header, so this is the width byte of the
  // fourth one.
  EXPECT_EQ(bytes[6 + 3 * 16], 0);  // 256 stored as 0
  EXPECT_EQ(bytes[6 + 2], 255);     // 8-bit colour count byte
  EXPECT_EQ(ts::Run("icotool -x -o " + Quote(t.dir.string()) + " " + Quote(f.string())).exitCode, 0);

  // Each image back through ImageMagick and through our reader: same pixels and transparency.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto ours = LoadIco(bytes, i);
    ASSERT_TRUE(ours->ok);
    IcoRgba m;
    ASSERT_TRUE(MagickIco(f, i, m));
    EXPECT_LE(IcoDiff(*ours, m), 0);
  }
  // 8 bits from 24-bit: every pixel whose alpha is below 255 is entry 0, black, and transparent.
  auto e8 = LoadIco(bytes, 0, false, [](TIOParamsVals& q) { q.IsNativePixelFormat = true; });
  ASSERT_EQ(e8->bmp.PixelFormat(), ie8p);
  EXPECT_EQ(e8->bmp.Palette()[0], TRGB{});
  // At 16 x 16 the alpha bands shrink to columns 0-3, 4-7 and 8-15, so x = 1 lies in the
  // transparent band and x = 15 in the opaque one.
  EXPECT_EQ(e8->bmp.ScanLine(5)[1], 0);
  EXPECT_EQ(e8->mask->GetPixel(1, 5), 0);
  EXPECT_EQ(e8->mask->GetPixel(15, 5), 255);
  // 32 bits keep partial alpha.
  auto e32 = LoadIco(bytes, 1);
  // At 32 x 32 the half-transparent band is columns 8-15; column 10 is inside it, away from the
  // blending at its edges.
  EXPECT_EQ(e32->mask->GetPixel(10, 3), 128);
}

TEST(IcoWrite, SourcesThatDoNotMatchTheEntryAreConverted) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  IcoTmp t;
  // A 1-bit source written at the default 8 bits, and sizes past 256.
  TIEBitmap mono(40, 40, ie1g);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) mono.SetPixels_ie1g(x, y, (x / 5 + y / 5) % 2);
  TIOParamsVals p;
  const auto bytes = EncodeIcon(mono, p, {{40, 40}, {300, 300}}, {8, 24});
  auto a = LoadIco(bytes, 0);
  ASSERT_TRUE(a->ok);
  // Row 7 crosses the 5-pixel checks, so both black and white are sampled; the size is unchanged
  // and the values have to be exact.
  for (int x = 0; x < 40; x += 3) EXPECT_EQ(a->bmp.GetPixelRGB(x, 7).r, mono.Pixels_ie1g(x, 7) ? 255 : 0);
  EXPECT_EQ(bytes[6 + 16], 0);  // clamped to 256
  auto b = LoadIco(bytes, 1);
  ASSERT_TRUE(b->ok);
  EXPECT_EQ(b->bmp.Width(), 256);

  // Multi-image list: an ie8p of 40 colours at 4 bits, an ie8g at 1 bit, an ie16g at 24 bits.
  TIEBitmap pal(10, 4, ie8p), grey(9, 3, ie8g), g16(5, 5, ie16g);
  TRGB colours[40];
  // With i up to 39 no channel wraps, and neighbouring colours differ by only 6 + 6 + 3 = 15 in
  // total.
  for (int i = 0; i < 40; ++i) colours[i] = TRGB{uint8_t(i * 6), uint8_t(255 - i * 6), uint8_t(i * 3)};
  pal.SetPalette(colours, 40);
  pal.SetPaletteUsed(40);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 10; ++x) pal.ScanLine(y)[x] = uint8_t(y * 10 + x);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 9; ++x) grey.ScanLine(y)[x] = x < 4 ? 20 : 230;
  TIOParamsVals pp, pg, p16;
  // Each record's samples times bits select the depth of its image: 1 x 4, 1 x 1 and 3 x 8 = 24.
  pp.SamplesPerPixel = 1, pp.BitsPerSample = 4;
  pg.SamplesPerPixel = 1, pg.BitsPerSample = 1;
  p16.SamplesPerPixel = 3, p16.BitsPerSample = 8;
  const TIcoImage images[] = {{&pal, &pp}, {&grey, &pg}, {&g16, &p16}};
  bool aborting = false;
  TProgressRec pr(aborting);
  TMemoryStream ms;
  EncodeIcoStreamMulti(ms, images, pr);
  ASSERT_FALSE(aborting);
  std::vector<uint8_t> multi(size_t(ms.Size()));
  ms.SetPosition(0);
  ms.Read(multi.data(), int64_t(multi.size()));
  const fs::path f = t / "list.ico";
  WriteFileBytes(f, multi);
  if (HaveTool("icotool")) {
    auto list = ts::Run("icotool -l " + Quote(f.string()));
    EXPECT_NE(list.output.find("--width=10 --height=4 --bit-depth=4"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("--width=9 --height=3 --bit-depth=1"), std::string::npos) << list.output;
  }
  // 40 colours in 16 entries: each pixel gets a near colour, not its index's low nibble.
  auto l0 = LoadIco(multi, 0);
  ASSERT_TRUE(l0->ok);
  int far = 0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 10; ++x) {
      const TRGB a = l0->bmp.GetPixelRGB(x, y), c = colours[y * 10 + x];
      // The limit of 60 is four palette steps. Taking the low nibble would fail it clearly: index
      // 17 would become 1, a distance of 96 + 96 + 48 = 240.
      far += std::abs(a.r - c.r) + std::abs(a.g - c.g) + std::abs(a.b - c.b) > 60;
    }
  EXPECT_EQ(far, 0);
  auto l1 = LoadIco(multi, 1);
  ASSERT_TRUE(l1->ok);
  EXPECT_EQ(l1->bmp.PixelFormat(), ie1g);
  EXPECT_FALSE(l1->bmp.Pixels_ie1g(0, 0));
  EXPECT_TRUE(l1->bmp.Pixels_ie1g(8, 2));
  for (int i = 0; i < 3; ++i) {
    IcoRgba m;
    // Only readability is checked here. The pixels of the 16-bit grey source were never filled, so
    // its content is not compared.
    EXPECT_TRUE(MagickIco(f, i, m)) << i;
  }
}

TEST(IcoModule, Contract) {
  // One entry at the picture's own size and a bit count that holds it without loss.
  formatcontract::CheckFormatContract(
      {ioICO, ".ico", {ie1g, ie8p, ie24RGB}, 0, true, [](TIOParamsVals& p, const TIEBitmap& picture) {
         p.ICO_Sizes[0] = TSize{picture.Width(), picture.Height()};
         const TIEPixelFormat pf = picture.PixelFormat();
         // The bit count follows the picture's pixel format, so neither resampling nor colour
         // reduction gets in the way of an exact round trip.
         p.ICO_BitCount[0] = pf == ie1g ? 1 : pf == ie8p ? 8 : 24;
       }});
}

TEST(IcoModule, ImageListLoadsAndSavesThroughTheMultiImageComponent) {
  IcoTmp t;
  TIEBitmap src = Picture(48, 48, true);
  TIOParamsVals p;
  p.SamplesPerPixel = 3;
  p.BitsPerSample = 8;
  const auto bytes = EncodeIcon(src, p, {{16, 16}, {32, 32}, {48, 48}}, {8, 32, 24});
  WriteFileBytes(t / "list.ico", bytes);

  TImageMView v;
  TImageMIO mio(&v);
  ASSERT_TRUE(mio.LoadFromFile(t / "list.ico"));
  ASSERT_EQ(v.ImageCount(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(v.GetBitmap(i).Width(), 16 * (i + 1));
    EXPECT_EQ(mio.GetParams(i)->FileType, ioICO);
  }

  // Saved back as one file: every image at its own size and kind, transparency kept.
  mio.SaveToFile(t / "back.ico");
  ASSERT_FALSE(mio.Aborting);
  if (HaveTool("icotool")) {
    auto list = ts::Run("icotool -l " + Quote((t / "back.ico").string()));
    EXPECT_EQ(list.exitCode, 0) << list.output;
    for (const char* want : {"--width=16 --height=16 --bit-depth=8", "--width=32 --height=32 --bit-depth=32",
                             "--width=48 --height=48 --bit-depth=24"})
      EXPECT_NE(list.output.find(want), std::string::npos) << want << "\n" << list.output;
  }
  const auto back = ReadFileBytes(t / "back.ico");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Compares decoded images rather than file bytes, so the two files may differ in layout or
    // palette order and still pass.
    auto a = LoadIco(bytes, i), b = LoadIco(back, i);
    ASSERT_TRUE(b->ok);
    ASSERT_EQ(b->bmp.Width(), a->bmp.Width());
    for (int y = 0; y < a->bmp.Height(); ++y)
      for (int x = 0; x < a->bmp.Width(); ++x) {
        const int alpha = a->mask ? a->mask->GetPixel(x, y) : 255;
        ASSERT_EQ(b->mask ? b->mask->GetPixel(x, y) : 255, alpha) << x << "," << y;
        // Colour counts only where something is visible; the alpha values were already required to
        // match exactly.
        if (alpha) {
          ASSERT_EQ(b->bmp.GetPixelRGB(x, y), a->bmp.GetPixelRGB(x, y)) << x << "," << y;
        }
      }
  }

  // A stream that is not an icon adds nothing.
  TMemoryStream junk(std::vector<uint8_t>(64, 0x5A));
  EXPECT_FALSE(mio.LoadFromStreamICO(junk));
  // The three images loaded earlier must survive the failed load.
  EXPECT_EQ(v.ImageCount(), 3);
}

TEST(IcoModule, CursorThroughTheFrontEnd) {
  const fs::path cur = CorpusFile("pillow/deerstalker.cur");
  if (!fs::exists(cur)) GTEST_SKIP() << "no corpus";
  IcoTmp t;
  // The neutral extension forces the loader to recognise the cursor by its content.
  fs::copy_file(cur, t / "c.dat");
  TImageIO io;
  ASSERT_TRUE(io.LoadFromFile(t / "c.dat"));
  EXPECT_EQ(io.Params().FileType, ioCUR);
  EXPECT_EQ(io.IEBitmap()->Width(), 32);
  TImageIO params;
  params.ParamsFromFile(cur);
  EXPECT_EQ(params.Params().FileType, ioCUR);
  EXPECT_EQ(params.Params().CUR_XHotSpot, io.Params().CUR_XHotSpot);
  EXPECT_EQ(params.Params().CUR_YHotSpot, io.Params().CUR_YHotSpot);
  // Cursors are read, not written: a save by extension fails and leaves no file.
  io.SaveToFile(t / "c.cur");
  EXPECT_TRUE(io.Aborting);
  EXPECT_FALSE(fs::exists(t / "c.cur"));
}
