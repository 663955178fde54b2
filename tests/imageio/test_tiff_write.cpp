// TIFF writer: pages checked by libtiff (tiffinfo -D) and decoded by ImageMagick, strip plans,
// PackBits, tags-only blocks, and the page operations (insert, replace, count, delete) on files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff.h"
#include "imageio/tiff/tiff_write.h"
#include "imageio/codecs/tifflzw.h"
#include "imageio/metadata/tiffifd.h"
#include "platform/bitmap.h"
#include "platform/streams.h"
#include "test_support.h"

using testsupport::Quote;
// Commands passed here use redirections, pipes and &&, so they are written as shell text; paths go
// through Quote first.
inline testsupport::CommandResult Sh(const std::string& c) { return testsupport::Run(c); }

namespace {

// A 24-bit test image with many colours and an odd size.
TIEBitmap Gradient(int w, int h) {
  // The content depends only on w and h, so a test can build the same page again later instead of
  // keeping it. The casts wrap values modulo 256: at x=36, y=22 red is 274, stored as 18.
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      TRGB& p = b.Pixels_ie24RGB(x, y);
      p.r = uint8_t(x * 7 + y);
      // Neighbouring pixels differ by 40 and drop by 120 after each fourth one (0, 40, 80, 120,
      // 0), so horizontal differences are not constant as they mostly are in red.
      p.g = uint8_t(y * 5 + (x & 3) * 40);
      p.b = uint8_t((x ^ y) * 3);
    }
  return b;
}

// Encodes one page into memory and saves it only when the encoder reports exactly one page and did
// not abort, so a false result leaves no new file. Both b and p are passed as non-const, and the
// encoder may change p to show what it really wrote.
bool Write(const std::filesystem::path& f, TIEBitmap& b, TIOParamsVals& p) {
  TMemoryStream ms;
  bool aborting = false;
  TProgressRec pr(aborting);
  const int n = EncodeTiffStream(ms, false, &b, pr, p);
  if (aborting || n != 1) return false;
  ms.SaveToFile(f);
  return true;
}

// tiffinfo -D must read every page without a complaint.
void ExpectLibtiffClean(const std::filesystem::path& f) {
  // Standard error is folded into the output because libtiff prints its warnings and errors there;
  // without it the two text checks below would have nothing to look at.
  auto r = Sh("tiffinfo -D " + Quote(f.string()) + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find("Warning"), std::string::npos) << r.output;
  // Leaving out the first letter matches both "Error" and "error".
  EXPECT_EQ(r.output.find("rror"), std::string::npos) << r.output;
}

// ImageMagick's decode of a page as interleaved 8-bit samples (RGB, or RGBA with alpha).
std::vector<uint8_t> MagickPixels(const std::filesystem::path& f, int page, bool alpha, int& w, int& h) {
  // PPM has no alpha channel, so pages with alpha go through PAM. The file is put beside f, which
  // in these tests means inside the temporary directory.
  const auto out = f.parent_path() / ("ref" + std::to_string(page) + (alpha ? ".pam" : ".ppm"));
  auto r = Sh("convert " + Quote(f.string() + "[" + std::to_string(page) + "]") + " -depth 8 " +
               (alpha ? "-alpha on " : "-alpha off -type TrueColor ") + Quote(out.string()) + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  testsupport::Pnm pnm;
  // On an unreadable result w and h keep the caller's values. Callers start them at 0, so a later
  // size or pixel comparison fails instead of passing by chance.
  if (!testsupport::ReadPnm(out, pnm)) return {};
  w = pnm.width;
  h = pnm.height;
  // A single-channel result is widened to three equal samples, 90 becoming 90, 90, 90, so that it
  // has the same layout as ExpectedRgb gives for grey pages.
  if (!alpha && pnm.channels == 1) {
    std::vector<uint8_t> rgb;
    for (uint8_t v : pnm.data) rgb.insert(rgb.end(), {v, v, v});
    return rgb;
  }
  return pnm.data;
}

// Builds the reference for MagickPixels: rows from the top, red, green, blue, then alpha if asked
// for. With alpha set the bitmap must have an alpha channel, since the pointer to it is used
// without a check.
std::vector<uint8_t> ExpectedRgb(const TIEBitmap& b, bool alpha) {
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      if (b.PixelFormat() == ie16g) {
        // Dividing by 257 scales 16 bits to 8: 65535 / 257 is 255, and 2827 / 257 is 11.
        const uint8_t g = uint8_t(reinterpret_cast<const uint16_t*>(b.ScanLine(y))[x] / 257);
        v.insert(v.end(), {g, g, g});
        continue;
      }
      const TRGB c = b.GetPixelRGB(x, y);
      v.insert(v.end(), {c.r, c.g, c.b});
      if (alpha) v.push_back(b.AlphaChannelPtr()->ScanLine(y)[x]);
    }
  return v;
}

// The starting values stand for "tag absent". Photometric and extra start at -1 because 0 is a
// legal value for both, and predictor starts at 1 because TIFF defines that as the default when
// the tag is missing.
struct PageTags {
  int64_t width = 0, height = 0, bps = 0, spp = 0, photometric = -1, compression = 0, predictor = 1;
  int64_t rowsPerStrip = 0, strips = 0, extra = -1, colormap = 0;
  int64_t ifdPos = 0, lastStripEnd = 0;
};

// Reads one directory back through the library's own IFD reader. If the directory cannot be read
// the defaults come back, so the caller's comparisons of width, compression and so on fail rather
// than this function.
PageTags ReadTags(const std::vector<uint8_t>& bytes, int page = 0) {
  TMemoryStream ms(bytes);
  TIETIFFIFDReader r;
  int count = 0;
  PageTags t;
  if (!ReadTiffIfd(ms, count, page, r)) return t;
  t.width = r.ReadInteger(256, 0, 0);
  t.height = r.ReadInteger(257, 0, 0);
  t.bps = r.ReadInteger(258, 0, 0);
  t.spp = r.ReadInteger(277, 0, 0);
  t.photometric = r.ReadInteger(262, 0, -1);
  t.compression = r.ReadInteger(259, 0, 0);
  t.predictor = r.ReadInteger(317, 0, 1);
  t.rowsPerStrip = r.ReadInteger(278, 0, 0);
  t.extra = r.ReadInteger(338, 0, -1);
  // FindTAG gives a negative index for a missing tag, which has to be ruled out before asking for
  // its element count. Tag 273 has one offset per strip, so its count is the number of strips.
  const int si = r.FindTAG(273);
  t.strips = si >= 0 ? r.GetDataNum(si) : 0;
  const int ci = r.FindTAG(320);
  t.colormap = ci >= 0 ? r.GetDataNum(ci) : 0;
  // The end of the last strip is its offset (273) plus its byte count (279), both taken at the
  // zero-based index strips - 1; with no strips that index would be -1.
  if (t.strips > 0)
    t.lastStripEnd = r.ReadInteger(273, t.strips - 1, 0) + r.ReadInteger(279, t.strips - 1, 0);
  // Header bytes 4 to 7 hold the offset of the first directory, whatever page was asked for, and
  // are put together here in little-endian order only. The cast on the top byte keeps the shift
  // out of the sign bit of int, so offsets of 2 GB and more stay positive.
  t.ifdPos = bytes.size() >= 8 ? int64_t(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | uint32_t(bytes[7]) << 24) : 0;
  return t;
}

// One row of the format table: what is asked of the writer (bits, samples, photometric,
// compression) and the raw tag values the file must then contain. They are kept apart because the
// writer may answer with something else than was asked.
struct FormatCase {
  // The name becomes both the file name and the suffix of the gtest case, so it must be unique and
  // made of letters, digits and underscores.
  const char* name;
  // Stored as a function so that the table holds no bitmaps and each test builds its own.
  std::function<TIEBitmap()> make;
  int bits, samples;
  TIOTIFFPhotometInterpret photometric;
  TIOTIFFCompression compression;
  // The LZW encoder is handed over as a function pointer in the parameters, separately from the
  // compression value, so a row has to say whether it is needed.
  bool useLzw;
  int64_t wantPhotometric, wantBps, wantSpp, wantCompression;
  bool alpha;
};

// A pattern of blocks 3 pixels wide and 2 high. The width of 61 is 7 whole bytes and 5 bits, so
// each row ends in a partly used byte.
TIEBitmap Bilevel() {
  TIEBitmap b(61, 19, ie1g);
  for (int y = 0; y < 19; ++y)
    for (int x = 0; x < 61; ++x) b.SetPixels_ie1g(x, y, ((x / 3) ^ (y / 2)) & 1);
  return b;
}
TIEBitmap Grey8() {
  TIEBitmap b(33, 17, ie8g);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 33; ++x) b.ScanLine(y)[x] = uint8_t(x * 7 + y * 3);
  return b;
}
TIEBitmap Grey16() {
  TIEBitmap b(21, 9, ie16g);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 21; ++x) reinterpret_cast<uint16_t*>(b.ScanLine(y))[x] = uint16_t((x * 11 + y * 5) * 257);
  return b;
}
// Five colours fit a 4-bit palette as well as an 8-bit one, so the palette cases can expect exact
// pixels back. Colours come in runs of four pixels and shift by one block per row.
TIEBitmap FewColours() {
  TIEBitmap b(40, 13, ie24RGB);
  // TRGB lists its members as blue, green, red, so {0, 0, 255} is red.
  const TRGB pal[5] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {10, 20, 30}, {200, 100, 50}};
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 40; ++x) b.Pixels_ie24RGB(x, y) = pal[(x / 4 + y) % 5];
  return b;
}
// Alpha rises from 0 at the left edge to 28 * 9 = 252 at the right, which fits a byte without
// wrapping.
TIEBitmap WithAlpha() {
  TIEBitmap b = Gradient(29, 11);
  TIEBitmap& a = b.AlphaChannel();
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 29; ++x) a.ScanLine(y)[x] = uint8_t(x * 9);
  return b;
}

// Some rows expect other values than they request. The two fax rows ask for black-is-zero and
// expect photometric 0, white-is-zero. The alpha rows ask for 3 samples and expect 4, as the alpha
// channel adds one.
const FormatCase kCases[] = {
    {"rgb", [] { return Gradient(37, 23); }, 8, 3, ioTIFF_RGB, ioTIFF_UNCOMPRESSED, false, 2, 8, 3, 1, false},
    {"rgb_packbits", [] { return Gradient(37, 23); }, 8, 3, ioTIFF_RGB, ioTIFF_PACKBITS, false, 2, 8, 3, 32773, false},
    {"rgb_lzw", [] { return Gradient(37, 23); }, 8, 3, ioTIFF_RGB, ioTIFF_LZW, true, 2, 8, 3, 5, false},
    {"bilevel", Bilevel, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, false, 1, 1, 1, 1, false},
    {"bilevel_packbits", Bilevel, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_PACKBITS, false, 1, 1, 1, 32773, false},
    {"bilevel_g4", Bilevel, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G4FAX, false, 0, 1, 1, 4, false},
    {"bilevel_g3_2d", Bilevel, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G3FAX2D, false, 0, 1, 1, 3, false},
    {"grey8", Grey8, 8, 1, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, false, 1, 8, 1, 1, false},
    {"grey8_packbits", Grey8, 8, 1, ioTIFF_BLACKISZERO, ioTIFF_PACKBITS, false, 1, 8, 1, 32773, false},
    {"grey16", Grey16, 16, 1, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, false, 1, 16, 1, 1, false},
    {"palette8", FewColours, 8, 1, ioTIFF_RGBPALETTE, ioTIFF_UNCOMPRESSED, false, 3, 8, 1, 1, false},
    {"palette4_packbits", FewColours, 4, 1, ioTIFF_RGBPALETTE, ioTIFF_PACKBITS, false, 3, 4, 1, 32773, false},
    {"rgba", WithAlpha, 8, 3, ioTIFF_RGB, ioTIFF_UNCOMPRESSED, false, 2, 8, 4, 1, true},
    {"rgba_lzw_no_predictor", WithAlpha, 8, 3, ioTIFF_RGB, ioTIFF_LZW, true, 2, 8, 4, 5, true},
};

// The fixture is empty; it only carries the FormatCase parameter to the test body.
class TiffWriteFormats : public ::testing::TestWithParam<FormatCase> {};

}  // namespace

// Each page is judged in three ways: libtiff must read it without complaint, its tags must match
// the table, and ImageMagick must decode it to the pixels of the source bitmap. The last does not
// involve the library's own reader, so a mistake shared by writer and reader would still show.
TEST_P(TiffWriteFormats, LibtiffAcceptsAndMagickDecodesTheSamePixels) {
  const FormatCase& c = GetParam();
  testsupport::TempDir dir;
  TIEBitmap b = c.make();
  TIOParamsVals p;
  p.BitsPerSample = c.bits;
  p.SamplesPerPixel = c.samples;
  p.TIFF_PhotometInterpret = c.photometric;
  p.TIFF_Compression = c.compression;
  p.TIFF_LZWCompFunc = c.useLzw ? EncodeTiffLzw : nullptr;
  const auto f = dir / (std::string(c.name) + ".tif");
  // Stops the case here, since the later steps all read this file.
  ASSERT_TRUE(Write(f, b, p));
  ExpectLibtiffClean(f);

  const PageTags t = ReadTags(testsupport::ReadFileBytes(f));
  EXPECT_EQ(t.width, b.Width());
  EXPECT_EQ(t.height, b.Height());
  EXPECT_EQ(t.bps, c.wantBps);
  EXPECT_EQ(t.spp, c.wantSpp);
  EXPECT_EQ(t.compression, c.wantCompression);
  EXPECT_EQ(t.photometric, c.wantPhotometric);
  // A TIFF colour map has red, green and blue entries for each possible index: 3 * 16 = 48 for 4
  // bits and 3 * 256 = 768 for 8 bits, however few colours the page uses.
  if (t.photometric == 3) {
    EXPECT_EQ(t.colormap, 3 * (1 << t.bps));
  }
  // The predictor goes with LZW on 8-bit RGB only, never with alpha.
  EXPECT_EQ(t.predictor, c.wantCompression == 5 && !c.alpha ? 2 : 1);
  // ExtraSamples value 2 means unassociated alpha, that is, colours not multiplied by their alpha.
  if (c.alpha) {
    EXPECT_EQ(t.extra, 2);
  }
  // The IFD follows the image data.
  EXPECT_GE(t.ifdPos, t.lastStripEnd);

  int w = 0, h = 0;
  const auto got = MagickPixels(f, 0, c.alpha, w, h);
  ASSERT_EQ(w, b.Width());
  ASSERT_EQ(h, b.Height());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both pixel arrays; the case name
  // is enough to find it.
  EXPECT_TRUE(got == ExpectedRgb(b, c.alpha)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Pages, TiffWriteFormats, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both pages are written with default parameters, so sample count and depth have to follow from
// the bitmap's own pixel format.
TEST(TiffWrite, CmykAnd48BitPagesKeepTheirSamples) {
  testsupport::TempDir dir;
  {
    TIEBitmap b(9, 5, ieCMYK);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 9 * 4; ++x) b.ScanLine(y)[x] = uint8_t(x * 7 + y * 13);
    TIOParamsVals p;
    const auto f = dir / "cmyk.tif";
    ASSERT_TRUE(Write(f, b, p));
    ExpectLibtiffClean(f);
    const PageTags t = ReadTags(testsupport::ReadFileBytes(f));
    EXPECT_EQ(t.photometric, 5);
    EXPECT_EQ(t.spp, 4);
    auto r = Sh("convert " + Quote(f.string()) + " -depth 8 cmyk:" + Quote((dir / "c.raw").string()) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Raw output has no header, so its size must be exactly width * height * 4 = 180 bytes; that
    // is asserted before indexing into it.
    const auto raw = testsupport::ReadFileBytes(dir / "c.raw");
    ASSERT_EQ(raw.size(), size_t(9 * 5 * 4));
    // ImageMagick's bytes are the complement of the bitmap's: a byte of 0 in the bitmap must read
    // as 255, full ink. The comparison therefore also proves that the writer inverts CMYK samples
    // on the way out.
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 36; ++x) ASSERT_EQ(raw[size_t(y * 36 + x)], 255 - b.ScanLine(y)[x]) << x << "," << y;
  }
  {
    // Seven pixels of three samples make 21 values a row. The largest is 20 * 3001 + 3 * 17 =
    // 60071, so nothing wraps, and the low bytes vary too, so a page cut down to 8 bits would be
    // noticed.
    TIEBitmap b(7, 4, ie48RGB);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 21; ++x) reinterpret_cast<uint16_t*>(b.ScanLine(y))[x] = uint16_t(x * 3001 + y * 17);
    TIOParamsVals p;
    const auto f = dir / "rgb48.tif";
    ASSERT_TRUE(Write(f, b, p));
    ExpectLibtiffClean(f);
    EXPECT_EQ(ReadTags(testsupport::ReadFileBytes(f)).bps, 16);
    // Little-endian output matches the in-memory order of the bitmap's 16-bit samples on a
    // little-endian machine, which lets memcmp compare whole rows of 7 * 6 = 42 bytes.
    auto r = Sh("convert " + Quote(f.string()) + " -depth 16 -endian LSB rgb:" + Quote((dir / "r.raw").string()) +
                 " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto raw = testsupport::ReadFileBytes(dir / "r.raw");
    ASSERT_EQ(raw.size(), size_t(7 * 4 * 6));
    for (int y = 0; y < 4; ++y) EXPECT_EQ(0, std::memcmp(raw.data() + y * 42, b.ScanLine(y), 42)) << y;
  }
}

TEST(TiffWrite, StripPlans) {
  // A stripCount of 0 leaves the plan to the writer. For 1000 x 1000 the expected 200 rows of 3000
  // bytes make strips of 600,000 bytes. With 3 strips asked for 100 rows, 100 / 3 gives 33 rows
  // each, and the one row left over makes the fourth strip.
  struct Case {
    int w, h, stripCount;
    int64_t rows, strips;
  } cases[] = {
      {1000, 1000, 0, 200, 5},  // 3,000,000 bytes of rows in strips of about 512 KB
      {10, 100, 3, 33, 4},      // the remainder gets a strip of its own
      {10, 1, 0, 1, 1},
  };
  for (const Case& c : cases) {
    TIEBitmap b = Gradient(c.w, c.h);
    TIOParamsVals p;
    p.TIFF_StripCount = c.stripCount;
    TMemoryStream ms;
    bool aborting = false;
    TProgressRec pr(aborting);
    ASSERT_EQ(EncodeTiffStream(ms, false, &b, pr, p), 1);
    const PageTags t = ReadTags(ms.Bytes());
    EXPECT_EQ(t.rowsPerStrip, c.rows) << c.w << "x" << c.h;
    EXPECT_EQ(t.strips, c.strips) << c.w << "x" << c.h;
    // The directory must start at or after the end of the last strip in multi-strip files too.
    EXPECT_GE(t.ifdPos, t.lastStripEnd);
  }
}

// Deflate pages larger than the writer's compression pieces (about 1 MB of rows): the one strip
// must still be a single zlib stream that zlib, libtiff and our reader take back bit for bit.
TEST(TiffWrite, DeflateStripSpanningManyPiecesReadsBackExactly) {
  testsupport::TempDir dir;
  // A fixed seed makes the noise the same on each run. The state is shared by all cases through
  // the capture by reference, so adding or moving a case changes the pixels of those after it.
  uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is used because the low bits of a generator of this kind repeat after short
    // periods.
    return uint8_t(seed >> 24);
  };
  // A photo-like page: smooth with grain; random bytes, which deflate stores rather than codes.
  auto photo = [&](int w, int h) {
    // Slow ramps with 3, 2 and 4 bits of noise on red, green and blue: compressible, but not so
    // regular that the stream becomes trivially small.
    TIEBitmap b(w, h, ie24RGB);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        TRGB& p = b.Pixels_ie24RGB(x, y);
        p.r = uint8_t(x / 3 + (noise() & 7));
        p.g = uint8_t(y / 2 + (noise() & 3));
        p.b = uint8_t((x + y) / 5 + (noise() & 15));
      }
    return b;
  };
  auto random = [&](int w, int h) {
    TIEBitmap b(w, h, ie24RGB);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w * 3; ++x) b.ScanLine(y)[x] = noise();
    return b;
  };
  // Each case holds more than 1,048,576 bytes of rows, the smallest being random with 640 * 700 *
  // 3 = 1,344,000. In rows_wider_than_a_piece a single row is already 360000 * 3 = 1,080,000
  // bytes. Keep new cases above that size, or they no longer span several pieces.
  struct Case {
    const char* name;
    std::function<TIEBitmap()> make;
    int level;
    int64_t predictor;
  } cases[] = {
      {"photo_default", [&] { return photo(700, 800); }, 1, 2},
      {"photo_fastest", [&] { return photo(700, 800); }, 0, 2},
      {"photo_best", [&] { return photo(517, 1203); }, 2, 2},
      {"random", [&] { return random(640, 700); }, 1, 2},
      {"rows_wider_than_a_piece", [&] { return photo(360000, 3); }, 1, 2},
      {"grey16", [&] {
         // 16-bit grey is expected without a predictor (value 1), unlike the 8-bit RGB cases.
         TIEBitmap g(1100, 600, ie16g);
         for (int y = 0; y < 600; ++y)
           for (int x = 0; x < 1100; ++x)
             reinterpret_cast<uint16_t*>(g.ScanLine(y))[x] = uint16_t(x * 50 + y * 7 + (noise() & 31));
         return g;
       }, 1, 1},
  };
  // Collects one tiffcmp call per case, so libtiff's comparison of all pages runs as a single
  // command after the loop.
  std::string compare;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap b = c.make();
    TIOParamsVals p;
    p.BitsPerSample = b.PixelFormat() == ie16g ? 16 : 8;
    p.SamplesPerPixel = b.PixelFormat() == ie16g ? 1 : 3;
    p.TIFF_PhotometInterpret = b.PixelFormat() == ie16g ? ioTIFF_BLACKISZERO : ioTIFF_RGB;
    const auto plain = dir / (std::string(c.name) + "_plain.tif");
    // The plain copy has to be written before compression is set on the same parameter object; it
    // is the reference for both the reader check and tiffcmp.
    ASSERT_TRUE(Write(plain, b, p));
    p.TIFF_Compression = ioTIFF_DEFLATE;
    p.TIFF_ZIPCompression = c.level;
    const auto f = dir / (std::string(c.name) + ".tif");
    ASSERT_TRUE(Write(f, b, p));
    const auto bytes = testsupport::ReadFileBytes(f);
    const PageTags t = ReadTags(bytes);
    // 32946 is the older of the two TIFF codes for Deflate; the other is 8.
    EXPECT_EQ(t.compression, 32946);
    EXPECT_EQ(t.predictor, c.predictor);
    // The inflate check below reads only strip 0, so it covers the whole page only if there is
    // exactly one strip.
    ASSERT_EQ(t.strips, 1);
    EXPECT_EQ(t.rowsPerStrip, b.Height());

    // zlib takes the strip as one stream, its checksum included, and ends exactly at its end.
    TMemoryStream ms(bytes);
    TIETIFFIFDReader r;
    int n = 0;
    ASSERT_TRUE(ReadTiffIfd(ms, n, 0, r));
    const int64_t off = r.ReadInteger(273, 0, 0), size = r.ReadInteger(279, 0, 0);
    ASSERT_LE(off + size, int64_t(bytes.size()));
    const size_t rowBytes = size_t(b.Width()) * (b.PixelFormat() == ie16g ? 2 : 3);
    // One spare byte lets a stream that yields too much data show itself: the total must come to
    // raw.size() - 1, which for 700 x 800 RGB is 1,680,000 out of a buffer of 1,680,001.
    std::vector<uint8_t> raw(rowBytes * size_t(b.Height()) + 1);
    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    // zlib declares its input pointer without const by default, though inflate does not write
    // through it.
    z.next_in = const_cast<Bytef*>(bytes.data() + off);
    z.avail_in = uInt(size);
    z.next_out = raw.data();
    z.avail_out = uInt(raw.size());
    // With Z_FINISH the whole stream has to decode in this one call. Z_STREAM_END together with no
    // input left means the strip's byte count neither cuts the stream short nor includes bytes
    // after it.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);
    EXPECT_EQ(z.total_out, raw.size() - 1);
    inflateEnd(&z);

    // Our reader gives the same bitmap as from the uncompressed copy.
    TImageIO io, ref;
    ASSERT_TRUE(io.LoadFromFile(f));
    ASSERT_TRUE(ref.LoadFromFile(plain));
    const TIEBitmap &back = *io.IEBitmap(), &want = *ref.IEBitmap();
    ASSERT_EQ(back.Width(), b.Width());
    ASSERT_EQ(back.Height(), b.Height());
    ASSERT_EQ(back.PixelFormat(), want.PixelFormat());
    for (int y = 0; y < b.Height(); ++y)
      ASSERT_EQ(0, std::memcmp(back.ScanLine(y), want.ScanLine(y), size_t(want.Rowlen()))) << y;
    compare += "tiffcmp " + Quote(plain.string()) + " " + Quote(f.string()) + " >/dev/null && ";
  }
  // libtiff decodes every page to the same samples as our uncompressed copy.
  const auto res = Sh(compare + "echo same 2>&1");
  EXPECT_EQ(res.exitCode, 0) << res.output;
  EXPECT_NE(res.output.find("same"), std::string::npos) << res.output;
}

// The writer must not fail on a compression that does not suit the page. It writes a valid page
// another way and reports the choice back through the same parameter object.
TEST(TiffWrite, RequestsThePageCannotTakeFallBack) {
  struct Case {
    const char* name;
    TIEPixelFormat pf;
    int bits;
    TIOTIFFCompression c;
    int64_t wantCompression, wantPhotometric;
  } cases[] = {
      {"grey page as G4 is written plain", ie8g, 8, ioTIFF_G4FAX, 1, 1},
      {"palette page as JPEG is written plain", ie24RGB, 8, ioTIFF_JPEG, 1, 3},
      {"palette page as Deflate stays Deflate", ie24RGB, 8, ioTIFF_DEFLATE, 32946, 3},
  };
  for (const Case& c : cases) {
    TIEBitmap b = c.pf == ie8g ? Grey8() : FewColours();
    TIOParamsVals p;
    p.BitsPerSample = c.bits;
    p.SamplesPerPixel = c.pf == ie8g || c.wantPhotometric == 3 ? 1 : 3;
    // The photometric asked for is derived from the one expected, so these cases vary the
    // compression while the colour model has to survive the fallback.
    p.TIFF_PhotometInterpret = c.wantPhotometric == 3 ? ioTIFF_RGBPALETTE : ioTIFF_BLACKISZERO;
    p.TIFF_Compression = c.c;
    TMemoryStream ms;
    bool aborting = false;
    TProgressRec pr(aborting);
    ASSERT_EQ(EncodeTiffStream(ms, false, &b, pr, p), 1) << c.name;
    const PageTags t = ReadTags(ms.Bytes());
    EXPECT_EQ(t.compression, c.wantCompression) << c.name;
    EXPECT_EQ(t.photometric, c.wantPhotometric) << c.name;
    // The caller sees what was written.
    EXPECT_EQ(p.TIFF_Compression, c.wantCompression == 1 ? ioTIFF_UNCOMPRESSED : c.c) << c.name;
  }
  // A grey page held in 24-bit colour (as loads deliver it) asked for as JPEG is a grey JPEG page.
  TIEBitmap grey24;
  // The conversion gives a bitmap with three bytes per pixel. Only SamplesPerPixel = 1 below tells
  // the writer to make a one-channel page from it.
  CopyAndConvertFormat(Grey8(), grey24, ie24RGB);
  TIOParamsVals p;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 1;
  p.TIFF_Compression = ioTIFF_JPEG;
  TMemoryStream ms;
  bool aborting = false;
  TProgressRec pr(aborting);
  ASSERT_EQ(EncodeTiffStream(ms, false, &grey24, pr, p), 1);
  const PageTags t = ReadTags(ms.Bytes());
  // 7 is the TIFF code for JPEG as now used; the old-style form has code 6.
  EXPECT_EQ(t.compression, 7);
  EXPECT_EQ(t.photometric, 1);
  EXPECT_EQ(p.TIFF_Compression, ioTIFF_JPEG);
  EXPECT_EQ(p.SamplesPerPixel, 1);
}

TEST(TiffWrite, PackBitsRows) {
  // An independent PackBits decoder, so the encoder is not checked against its own counterpart.
  // Control bytes are signed: n from 0 to 127 copies the next n + 1 bytes, -1 to -127 repeats the
  // next byte 1 - n times, and -128 does nothing.
  auto decode = [](const std::vector<uint8_t>& in) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < in.size();) {
      const int8_t n = int8_t(in[i++]);
      if (n >= 0) {
        out.insert(out.end(), in.begin() + long(i), in.begin() + long(i) + n + 1);
        i += size_t(n) + 1;
      } else if (n != -128) {
        out.insert(out.end(), size_t(1 - n), in[i++]);
      }
    }
    return out;
  };
  // A control byte covers at most 128 bytes, so 300 equal bytes need at least three packets, for
  // instance 128 + 128 + 44. The empty row at the end is filled just below.
  std::vector<std::vector<uint8_t>> rows = {
      {},
      {7},
      {1, 1, 1},                      // short runs stay literal
      {5, 5, 5, 5},                   // a run of 4 is a run
      std::vector<uint8_t>(300, 9),   // runs longer than 128 split
      {},
  };
  // Each value differs from the one before by 37 modulo 251, so there are no runs at all and the
  // 400 bytes have to be coded as several literal packets.
  for (int i = 0; i < 400; ++i) rows.back().push_back(uint8_t(i * 37 % 251));  // literals over 128
  for (const auto& r : rows) {
    std::vector<uint8_t> enc;
    // For the empty row data() may be null, so the encoder must not read anything when the length
    // is 0.
    PackBitsEncodeRow(r.data(), int(r.size()), enc);
    EXPECT_EQ(decode(enc), r) << r.size();
  }
  std::vector<uint8_t> enc;
  const uint8_t four[4] = {5, 5, 5, 5};
  PackBitsEncodeRow(four, 4, enc);
  // The round trip alone would also accept the literal form 3, 5, 5, 5, 5. This pins the shorter
  // one: -3 means 1 + 3 = 4 copies of the byte that follows.
  EXPECT_EQ(enc, (std::vector<uint8_t>{uint8_t(-3), 5}));
}

TEST(TiffWrite, ContentTests) {
  testsupport::TempDir dir;
  TIEBitmap b = Gradient(8, 8);
  TIOParamsVals p;
  const auto f = dir / "a.tif";
  ASSERT_TRUE(Write(f, b, p));
  TMemoryStream ms;
  ms.LoadFromFile(f);
  // The test asks about the stream from its start, and the check must put the position back, so
  // that a caller can go on to decode from the same place.
  ms.SetPosition(0);
  EXPECT_TRUE(IsTiffStream(ms));
  EXPECT_EQ(ms.Position(), 0);
  EXPECT_FALSE(IsCameraRawTiffStream(ms));
  EXPECT_FALSE(IsHdPhotoStream(ms));

  // A colour-filter-array photometric marks a camera raw file.
  ASSERT_EQ(Sh("tiffset -s 262 32803 " + Quote(f.string()) + " 2>&1").exitCode, 0);
  TMemoryStream raw;
  raw.LoadFromFile(f);
  raw.SetPosition(0);
  EXPECT_TRUE(IsCameraRawTiffStream(raw));

  // Three ways to be wrong: a correct little-endian header whose directory offset 8 is just where
  // the data ends, 64 zero bytes without a byte-order mark, and a big-endian header whose offset
  // 0xFFFFFFF0 lies far beyond the 23 bytes and would be negative as a signed 32-bit number.
  for (const std::vector<uint8_t>& junk : {std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0},
                                           std::vector<uint8_t>(64, 0),
                                           std::vector<uint8_t>{'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3, 4,
                                                                5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}) {
    TMemoryStream j(junk);
    EXPECT_FALSE(IsTiffStream(j));
    EXPECT_FALSE(IsCameraRawTiffStream(j));
    EXPECT_FALSE(IsHdPhotoStream(j));
    // An unreadable stream counts as zero pages; there is no separate error value.
    EXPECT_EQ(GetTiffImageCount(j), 0);
  }
}

// ---- pages ----

namespace {

int LibtiffPages(const std::filesystem::path& f) {
  // One "=== TIFF directory n ===" line per page (EXIF directories print "TIFF Directory" too).
  auto r = Sh("tiffinfo " + Quote(f.string()) + " 2>/dev/null | grep -c '=== TIFF directory'");
  // grep -c prints 0 when nothing matches, and atoi also gives 0 for empty output, so a file
  // libtiff cannot list counts as having no pages.
  return std::atoi(r.output.c_str());
}

// A page filled with one colour (its identity in multi-page checks).
TIEBitmap Solid(uint8_t r, uint8_t g, uint8_t b, int w = 12, int h = 7) {
  TIEBitmap bmp(w, h, ie24RGB);
  // The arguments are given in the order blue, green, red to match the member order of TRGB.
  bmp.Fill(TRGB{b, g, r});
  return bmp;
}

// Looks only at the first pixel, which is enough for pages made by Solid. A failed decode gives an
// empty vector, which equals none of the expected colours.
std::vector<uint8_t> PageColour(const std::filesystem::path& f, int page) {
  int w = 0, h = 0;
  auto px = MagickPixels(f, page, false, w, h);
  if (px.size() < 3) return {};
  return {px[0], px[1], px[2]};
}

}  // namespace

TEST(TiffPages, InsertReplaceCountDelete) {
  testsupport::TempDir dir;
  const auto f = dir / "multi.tif";
  bool aborting = false;
  TProgressRec pr(aborting);
  // Each call starts from fresh parameters, so nothing the encoder writes back carries over to the
  // next page. The result is the page count after the insertion.
  auto insert = [&](TIEBitmap bmp, int index) {
    TIOParamsVals p;
    p.SetTIFF_ImageIndex(index);
    p.TIFF_Compression = ioTIFF_PACKBITS;
    return InsertTiffPageToFile(f, bmp, pr, p);
  };
  // The order of pages grows as red, then red green, then blue red green; the colour checks below
  // confirm it.
  EXPECT_EQ(insert(Solid(255, 0, 0), 0), 1);       // creates the file
  EXPECT_EQ(insert(Solid(0, 255, 0), 5), 2);       // past the end: appended
  EXPECT_EQ(insert(Solid(0, 0, 255), 0), 3);       // index 0: becomes the first page
  ASSERT_FALSE(aborting);
  ExpectLibtiffClean(f);
  EXPECT_EQ(LibtiffPages(f), 3);
  EXPECT_EQ(GetTiffImageCount(f), 3);
  EXPECT_EQ(PageColour(f, 0), (std::vector<uint8_t>{0, 0, 255}));
  EXPECT_EQ(PageColour(f, 1), (std::vector<uint8_t>{255, 0, 0}));
  EXPECT_EQ(PageColour(f, 2), (std::vector<uint8_t>{0, 255, 0}));

  // The new page is larger than the one it replaces, 30 x 20 against 12 x 7, so it cannot simply
  // be written over the old strips. The total stays 3.
  TIEBitmap grey = Solid(90, 90, 90, 30, 20);
  TIOParamsVals rp;
  EXPECT_EQ(ReplaceTiffPageInFile(f, 1, grey, pr, rp), 3);
  ExpectLibtiffClean(f);
  EXPECT_EQ(LibtiffPages(f), 3);
  EXPECT_EQ(PageColour(f, 1), (std::vector<uint8_t>{90, 90, 90}));

  // Deleting returns the number of pages that remain, and the page behind the deleted one moves
  // down to index 1.
  EXPECT_EQ(DeleteTiffPageInFile(f, 1), 2);
  ExpectLibtiffClean(f);
  EXPECT_EQ(LibtiffPages(f), 2);
  EXPECT_EQ(PageColour(f, 0), (std::vector<uint8_t>{0, 0, 255}));
  EXPECT_EQ(PageColour(f, 1), (std::vector<uint8_t>{0, 255, 0}));
}

TEST(TiffPages, DeleteKeepsStripsOfBothByteOrders) {
  testsupport::TempDir dir;
  const auto a = dir / "a.tif";
  TIEBitmap g = Gradient(50, 40);
  TIOParamsVals p;
  p.TIFF_StripCount = 4;
  ASSERT_TRUE(Write(a, g, p));
  // Three pages from libtiff, in big-endian order, with strips and LZW.
  const auto mm = dir / "mm.tif";
  // The -B switch writes big-endian, so the first file makes the editor read and keep offsets and
  // counts in the other byte order.
  ASSERT_EQ(Sh("tiffcp -B -c lzw " + Quote(a.string()) + " " + Quote(a.string()) + " " + Quote(a.string()) + " " +
                Quote(mm.string()) + " 2>&1")
                .exitCode,
            0);
  const auto ii = dir / "ii.tif";
  // Derived from the big-endian file, this one has the same three pages in little-endian order and
  // uncompressed.
  ASSERT_EQ(Sh("tiffcp -L -c none " + Quote(mm.string()) + " " + Quote(ii.string()) + " 2>&1").exitCode, 0);
  for (const auto& f : {mm, ii}) {
    TMemoryStream ms;
    ms.LoadFromFile(f);
    ms.SetPosition(0);
    ASSERT_EQ(GetTiffImageCount(ms), 3);
    // Both indices refer to the numbering before the call; deleting page 0 does not turn page 2
    // into page 1 for this list.
    const int pages[2] = {0, 2};
    EXPECT_EQ(DeleteTiffPages(ms, pages), 1) << f;
    const auto out = dir / ("out_" + f.filename().string());
    ms.SaveToFile(out);
    ExpectLibtiffClean(out);
    EXPECT_EQ(LibtiffPages(out), 1);
    int w = 0, h = 0;
    // All three pages show the same picture, so this proves that the kept strips still decode, not
    // which page was kept.
    EXPECT_TRUE(MagickPixels(out, 0, false, w, h) == ExpectedRgb(g, false)) << f;
  }
}

TEST(TiffPages, FailuresLeaveTheFileAsItWas) {
  testsupport::TempDir dir;
  const auto a = dir / "a.tif";
  TIEBitmap g = Gradient(10, 10);
  TIOParamsVals p;
  ASSERT_TRUE(Write(a, g, p));
  const auto mm = dir / "mm.tif";
  ASSERT_EQ(Sh("tiffcp -B " + Quote(a.string()) + " " + Quote(a.string()) + " " + Quote(mm.string())).exitCode, 0);
  // Taken before any attempt, these bytes are the reference for the later checks that a refused
  // edit leaves the file alone.
  const auto before = testsupport::ReadFileBytes(mm);

  // Insertion needs a little-endian classic file.
  bool aborting = false;
  TProgressRec pr(aborting);
  TIOParamsVals ip;
  // A refusal is reported twice, by a count of 0 and by the flag behind pr; both must agree, and
  // the bytes must not change.
  EXPECT_EQ(InsertTiffPageToFile(mm, g, pr, ip), 0);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(testsupport::ReadFileBytes(mm), before);
  {
    // The stream form has to refuse in the same way as the file form, again without touching the
    // data.
    TMemoryStream ms(before);
    bool ab = false;
    TProgressRec pr2(ab);
    EXPECT_EQ(EncodeTiffStream(ms, true, &g, pr2, ip), 0);
    EXPECT_TRUE(ab);
    EXPECT_EQ(ms.Bytes(), before);
  }
  // Nor a BigTIFF, whose directories a classic page cannot join.
  const auto big = dir / "big.tif";
  ASSERT_EQ(Sh("tiffcp -8 " + Quote(a.string()) + " " + Quote(big.string())).exitCode, 0);
  const auto bigBefore = testsupport::ReadFileBytes(big);
  // The refusal above left the flag set, and pr still refers to it, so without this reset the next
  // check could pass on the old value.
  aborting = false;
  EXPECT_EQ(InsertTiffPageToFile(big, g, pr, ip), 0);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(testsupport::ReadFileBytes(big), bigBefore);
  // Removed so that the count of files at the end stays at the number expected there.
  std::filesystem::remove(big);
  // Deleting every page, or from something that is not a TIFF, changes nothing.
  const int all[2] = {0, 1};
  // These two indices cover the whole file, and a TIFF must keep at least one page, so the request
  // is refused as a whole.
  EXPECT_EQ(DeleteTiffPagesInFile(mm, all), 0);
  EXPECT_EQ(testsupport::ReadFileBytes(mm), before);
  const auto txt = dir / "t.tif";
  testsupport::WriteFileBytes(txt, {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(DeleteTiffPageInFile(txt, 0), 0);
  EXPECT_EQ(testsupport::ReadFileBytes(txt), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  // A chain that loops back on itself ends where it loops: the new page takes the looping link.
  std::vector<uint8_t> loop = testsupport::ReadFileBytes(a);
  const PageTags t = ReadTags(loop);
  // A classic directory is a 2-byte entry count, 12 bytes per entry, then the 4-byte offset of the
  // next directory. With 10 entries at offset 400 that field would be at 400 + 2 + 120 = 522.
  const size_t nextField = size_t(t.ifdPos) + 2 + 12 * size_t(loop[size_t(t.ifdPos)] | loop[size_t(t.ifdPos) + 1] << 8);
  // Header bytes 4 to 7 point to the first directory, so copying them makes the only page name
  // itself as its successor. Both fields have the same byte order, so a plain copy will do.
  std::memcpy(&loop[nextField], &loop[4], 4);
  TMemoryStream ls(loop);
  bool ab = false;
  TProgressRec pr3(ab);
  TIOParamsVals lp;
  // Index 9 lies past the end, which means append: the writer has to walk the chain to its last
  // page and must not go round for ever. The result of 2 is the old page and the new one.
  lp.SetTIFF_ImageIndex(9);
  EXPECT_EQ(EncodeTiffStream(ls, true, &g, pr3, lp), 2);
  ls.SaveToFile(dir / "loop.tif");
  ExpectLibtiffClean(dir / "loop.tif");
  EXPECT_EQ(LibtiffPages(dir / "loop.tif"), 2);
  std::filesystem::remove(dir / "loop.tif");
  // No leftovers beside the files.
  int files = 0;
  // is_regular_file gives a bool, so each regular file adds 1. What must remain is a.tif, mm.tif
  // and t.tif; a temporary file left by a refused edit would raise the count.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 3);
}

// The block is a complete little TIFF with a header and one directory, so the ordinary IFD reader
// can take it apart.
TEST(TiffWrite, TagsOnlyBlockCarriesTheMetadata) {
  TIOParamsVals p;
  p.SetXMP_Info("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>");
  p.TIFF_PageName = "page one";
  p.EXIF_HasEXIFData = true;
  p.EXIF_Artist = "Someone";
  const std::vector<uint8_t> block = SaveTiffMetadataBlock(p);
  ASSERT_GT(block.size(), 8u);
  EXPECT_EQ(block[0], 'I');
  // Only the low byte of the directory offset is looked at here; the reader below uses the whole
  // offset.
  EXPECT_EQ(block[4], 8);  // the IFD right after the header
  TMemoryStream ms(block);
  TIETIFFIFDReader r;
  int count = 0;
  ASSERT_TRUE(ReadTiffIfd(ms, count, 0, r));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(r.ReadString(285, true), "page one");
  EXPECT_EQ(r.ReadString(315, true), "Someone");
  std::vector<uint8_t> xmp;
  r.ReadRawDataAsArrayOfByte(700, xmp);
  // The XMP packet must come back with exactly its own length, without a terminator or padding.
  EXPECT_EQ(std::string(xmp.begin(), xmp.end()), p.XMP_Info());
  // The EXIF directory it points to is inside the block.
  const int64_t exif = r.ReadInteger(34665, 0, 0);
  // Offsets up to 8 would point into the header or at the main directory itself.
  EXPECT_GT(exif, 8);
  EXPECT_LT(exif, int64_t(block.size()));
}

// Runs the page operations through TImageIO, where the page index and the abort flag live in the
// object and stay set between calls. Each step therefore sets the index it needs.
TEST(TiffWrite, FrontEndOperations) {
  testsupport::TempDir dir;
  const auto f = dir / "io.tif";
  TImageIO io;
  *io.IEBitmap() = Solid(255, 0, 0);
  io.SaveToFileTIFF(f);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params().FileType, ioTIFF);
  *io.IEBitmap() = Solid(0, 255, 0);
  io.Params().SetTIFF_ImageIndex(1);
  // Index 1 is just past the only page, so green is appended; replacing index 0 then turns red
  // green into blue green.
  EXPECT_EQ(io.InsertToFileTIFF(f), 2);
  *io.IEBitmap() = Solid(0, 0, 255);
  io.Params().SetTIFF_ImageIndex(0);
  EXPECT_EQ(io.ReplaceFileTIFF(f), 2);
  ExpectLibtiffClean(f);
  EXPECT_EQ(PageColour(f, 0), (std::vector<uint8_t>{0, 0, 255}));
  EXPECT_EQ(PageColour(f, 1), (std::vector<uint8_t>{0, 255, 0}));

  // Streams: a failed replace (index past the end) leaves the bytes; a good one keeps the count.
  TMemoryStream ms;
  ms.LoadFromFile(f);
  const std::vector<uint8_t> before = ms.Bytes();
  io.Params().SetTIFF_ImageIndex(7);
  // Loading and the earlier operations may leave the position elsewhere, so it is put back to the
  // start before each stream operation.
  ms.SetPosition(0);
  EXPECT_EQ(io.ReplaceStreamTIFF(ms), 0);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(ms.Bytes(), before);
  io.Params().SetTIFF_ImageIndex(1);
  ms.SetPosition(0);
  // The failed call above left Aborting set; this one must start afresh and succeed.
  EXPECT_EQ(io.ReplaceStreamTIFF(ms), 2);
  ms.SetPosition(0);
  EXPECT_EQ(io.InsertToStreamTIFF(ms), 3);
  ms.SaveToFile(dir / "s.tif");
  ExpectLibtiffClean(dir / "s.tif");
  EXPECT_EQ(LibtiffPages(dir / "s.tif"), 3);

  // With stream headers the TIFF follows a 12-byte "TIFF" header.
  TMemoryStream hs;
  io.StreamHeaders = true;
  io.SaveToStreamTIFF(hs);
  ASSERT_FALSE(io.Aborting);
  // More than 20 bytes means there is something beyond the 12-byte header and the TIFF's own
  // 8-byte one.
  ASSERT_GT(hs.Size(), 20);
  EXPECT_EQ(std::string(hs.Bytes().begin(), hs.Bytes().begin() + 4), "TIFF");
  // Offsets inside the TIFF must count from its own start, not from the start of the stream; only
  // then is what remains after cutting 12 bytes a valid file.
  testsupport::WriteFileBytes(dir / "h.tif", std::vector<uint8_t>(hs.Bytes().begin() + 12, hs.Bytes().end()));
  ExpectLibtiffClean(dir / "h.tif");
}

TEST(TiffWrite, MetadataBlockReadsBackIntoARecord) {
  TIOParamsVals p;
  p.SetXMP_Info("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>");
  p.WriteIPTCField(2, 120, "caption");
  p.EXIF_HasEXIFData = true;
  p.EXIF_Artist = "Someone";
  // Negative exposure bias needs a signed rational in the file; -0.7 can be held as -7/10, which
  // is what allows the tight tolerance below.
  p.SetEXIF_ExposureBiasValue(-0.7);
  p.EXIF_GPSVersionID = "2.2.0.0";
  // EXIF stores a latitude as unsigned degrees, minutes and seconds with a separate N or S. So
  // -10.5 becomes 10 degrees 30 minutes south, and the sign has to be rebuilt on reading.
  p.SetEXIF_GPSLatitude(-10.5);
  p.EXIF_UserComment = u"123456789";
  const std::vector<uint8_t> block = SaveTiffMetadataBlock(p);
  TMemoryStream ms(block);
  TIOParamsVals q;
  bool aborting = false;
  TProgressRec pr(aborting);
  std::unique_ptr<TIEMask> mask;
  int numi = 0;
  // No bitmap is passed, since the block has tags but no pixels; the call is made only to fill q.
  DecodeTiffStream(nullptr, ms, numi, nullptr, false, false, true, false, mask, true, pr, q);
  EXPECT_EQ(q.XMP_Info(), p.XMP_Info());
  EXPECT_EQ(q.ReadIPTCField(2, 120), "caption");
  EXPECT_EQ(q.EXIF_Artist, "Someone");
  EXPECT_NEAR(q.EXIF_ExposureBiasValue(), -0.7, 1e-9);
  EXPECT_NEAR(q.EXIF_GPSLatitude(), -10.5, 1e-9);
  EXPECT_EQ(q.EXIF_UserComment, u"123456789");
}

TEST(TiffWrite, PageWithExifPassesLibtiffAndExiftool) {
  testsupport::TempDir dir;
  TIEBitmap b = Gradient(20, 10);
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Artist = "Someone";
  p.SetEXIF_ExposureBiasValue(-0.7);
  p.SetEXIF_ColorSpace(1);
  p.EXIF_UserComment = u"note";
  p.SetDpi(150);
  const auto f = dir / "exif.tif";
  ASSERT_TRUE(Write(f, b, p));
  ExpectLibtiffClean(f);
  // With -validate exiftool prints a summary that ends in OK only if it found nothing to report;
  // the other switches list the warnings for the failure message.
  auto v = Sh("exiftool -validate -warning -a " + Quote(f.string()) + " 2>&1");
  EXPECT_NE(v.output.find(": OK"), std::string::npos) << v.output;
  // -n gives plain numbers and -s3 bare values, one per line in the order asked for, so the whole
  // output can be compared at once. A missing tag would drop its line and break the match.
  auto r = Sh("exiftool -n -s3 -ExposureCompensation -UserComment -Artist -XResolution " +
              Quote(f.string()));
  EXPECT_EQ(r.output, "-0.7\nnote\nSomeone\n150\n");
  int w = 0, h = 0;
  EXPECT_TRUE(MagickPixels(f, 0, false, w, h) == ExpectedRgb(b, false));
}

TEST(TiffPages, DeleteCarriesTheExifOfKeptPages) {
  testsupport::TempDir dir;
  const auto f = dir / "exif2.tif";
  bool aborting = false;
  TProgressRec pr(aborting);
  for (const char* artist : {"First", "Second"}) {
    TIEBitmap b = Gradient(16, 9);
    TIOParamsVals p;
    // An index past the end appends, so the first round creates the file with "First" and the
    // second puts "Second" behind it.
    p.SetTIFF_ImageIndex(9);
    p.EXIF_HasEXIFData = true;
    p.SetEXIF_ColorSpace(1);
    p.EXIF_Artist = artist;
    p.SetEXIF_ExposureBiasValue(-1.25);
    ASSERT_GT(InsertTiffPageToFile(f, b, pr, p), 0);
  }
  // The kept page's EXIF directory is reached through an offset, so it has to be carried along and
  // the offset adjusted when the file is rebuilt. The artist shows that the right page stayed, the
  // exposure value that its EXIF data is still reachable.
  ASSERT_EQ(DeleteTiffPageInFile(f, 0), 1);
  ExpectLibtiffClean(f);
  auto v = Sh("exiftool -validate -warning -a " + Quote(f.string()) + " 2>&1");
  EXPECT_NE(v.output.find(": OK"), std::string::npos) << v.output;
  EXPECT_EQ(Sh("exiftool -n -s3 -Artist -ExposureCompensation " + Quote(f.string())).output, "Second\n-1.25\n");
}

// Old-style JPEG describes the data twice: tags 513 and 514 give the offset and length of a whole
// JPEG datastream, while the strip tags point into it. The test checks that the two descriptions
// fit together.
TEST(TiffWrite, OldStyleJpegPage) {
  testsupport::TempDir dir;
  TIEBitmap b = Gradient(32, 16);
  TIOParamsVals p;
  p.TIFF_Compression = ioTIFF_OLDJPEG;
  const auto f = dir / "ojpeg.tif";
  ASSERT_TRUE(Write(f, b, p));
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(f);
  TMemoryStream ms(bytes);
  TIETIFFIFDReader r;
  int n = 0;
  ASSERT_TRUE(ReadTiffIfd(ms, n, 0, r));
  EXPECT_EQ(r.ReadInteger(259, 0, 0), 6);
  const int64_t soi = r.ReadInteger(513, 0, 0), len = r.ReadInteger(514, 0, 0);
  // Checked before the bytes at these offsets are read.
  ASSERT_LE(soi + len, int64_t(bytes.size()));
  EXPECT_EQ(bytes[size_t(soi)], 0xFF);
  EXPECT_EQ(bytes[size_t(soi) + 1], 0xD8);
  // The strip is the datastream from its start-of-scan marker on.
  const int64_t strip = r.ReadInteger(273, 0, 0);
  EXPECT_EQ(bytes[size_t(strip)], 0xFF);
  EXPECT_EQ(bytes[size_t(strip) + 1], 0xDA);
  // Both descriptions must end at the same byte, so the strip covers the rest of the datastream
  // and no more.
  EXPECT_EQ(strip + r.ReadInteger(279, 0, 0), soi + len);
  // The datastream alone decodes to the page.
  testsupport::WriteFileBytes(dir / "j.jpg", std::vector<uint8_t>(bytes.begin() + soi, bytes.begin() + soi + len));
  EXPECT_EQ(Sh("identify -format '%w %h' " + Quote((dir / "j.jpg").string())).output, "32 16");
}

namespace {

// The AE metric is the number of differing pixels, which compare prints on standard error, hence
// the redirection. Only the exact text "0" counts as equal, so an error message also gives false.
bool SamePixels(const std::string& a, const std::string& b) {
  // -quiet keeps libtiff's warnings about the source file out of the AE count.
  return Sh("compare -quiet -metric AE " + Quote(a) + " " + Quote(b) + " null: 2>&1").output == "0";
}

}  // namespace

TEST(TiffPages, CorpusFilesCountInsertAndDelete) {
  testsupport::TempDir dir;
  // Our edits of every file are made first, then the peers look at all of them in a few runs:
  // libtiff counts the pages, ImageMagick reads the pages that must be alike and decodes the
  // appended ones. A file whose edits pass all that is done; any other goes through the checks
  // one by one.
  struct Edit {
    std::filesystem::path f;
    int pages = 0;
    std::filesystem::path appended, deleted;  // empty when not made
    // Kept from the edit itself, so the editor's own count can later be set against the number of
    // pages libtiff finds.
    int appendedCount = 0, deletedCount = 0;  // as our editor reported
    TIEBitmap page;
  };
  const auto files = testsupport::CorpusFiles({".tif", ".tiff"});
  // The counts come back in the order of files, so index i means the same file in both.
  const std::vector<int> pageCounts = testsupport::LibtiffPageCounts(files);
  std::vector<Edit> edits;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    SCOPED_TRACE(f.string());
    const int pages = pageCounts[i];
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(f);
    TMemoryStream ms(bytes);
    const int ours = GetTiffImageCount(ms);
    if (pages > 0) {
      EXPECT_EQ(ours, pages);
    }
    // A file in which libtiff finds no pages gives nothing to compare an edit with, so it is left
    // unedited.
    if (pages <= 0) continue;
    // Appending needs this form, with II and 42 at the start, as the writer refuses big-endian
    // files and BigTIFF.
    const bool classicLE = bytes.size() > 8 && bytes[0] == 'I' && bytes[1] == 'I' && bytes[2] == 42;
    // The number 42 is in byte 2 of a little-endian file and in byte 3 of a big-endian one.
    // BigTIFF has 43 there and is left out. Deletion works for both byte orders, so this test is
    // wider than the one above.
    const bool classic = bytes.size() > 8 && (bytes[2] == 42 || bytes[3] == 42);
    Edit e{f, pages, {}, {}, 0, 0, Gradient(23, 11)};
    if (classicLE) {
      // A page appended: the old pages decode as before, the new one as written.
      TMemoryStream edit(bytes);
      TIOParamsVals p;
      // Meant to lie past the last page of any corpus file, so that the page is appended.
      p.SetTIFF_ImageIndex(1000);
      bool aborting = false;
      TProgressRec pr(aborting);
      e.appendedCount = EncodeTiffStream(edit, true, &e.page, pr, p);
      e.appended = dir / ("appended" + std::to_string(i) + ".tif");
      edit.SaveToFile(e.appended);
    }
    // With a single page there would be nothing left after deleting one.
    if (classic && pages >= 2) {
      TMemoryStream edit(bytes);
      const int first[1] = {0};
      e.deletedCount = DeleteTiffPages(edit, first);
      e.deleted = dir / ("deleted" + std::to_string(i) + ".tif");
      edit.SaveToFile(e.deleted);
    }
    edits.push_back(std::move(e));
  }

  // The appended page as ImageMagick must read it: the same pixels as this picture of it.
  const auto written = dir / "written.ppm";
  {
    // Must have the same size as the page put into each Edit above; as Gradient depends only on
    // the size, the pixels are then the same too.
    const TIEBitmap page = Gradient(23, 11);
    const std::vector<uint8_t> rgb = ExpectedRgb(page, false);
    const std::string head = "P6\n23 11\n255\n";
    std::vector<uint8_t> ppm(head.begin(), head.end());
    ppm.insert(ppm.end(), rgb.begin(), rgb.end());
    testsupport::WriteFileBytes(written, ppm);
  }
  std::vector<std::filesystem::path> outs;
  // Entry 0 is the reference for the appended pages. Each appended file then adds three entries:
  // old page 0, the same page after the edit, and the new page, whose zero-based index is the old
  // page count. Each deletion adds two: old page 1 and the page that is now first.
  std::vector<std::string> alike = {written.string() + "[0]"};  // then pairs that must decode alike
  for (const Edit& e : edits) {
    if (!e.appended.empty()) {
      outs.push_back(e.appended);
      alike.insert(alike.end(), {e.f.string() + "[0]", e.appended.string() + "[0]",
                                 e.appended.string() + "[" + std::to_string(e.pages) + "]"});
    }
    if (!e.deleted.empty()) {
      outs.push_back(e.deleted);
      alike.insert(alike.end(), {e.f.string() + "[1]", e.deleted.string() + "[0]"});
    }
  }
  const std::vector<int> outPages = testsupport::LibtiffPageCounts(outs);
  const std::vector<std::string> sigs = testsupport::MagickSignatures(alike);

  int multi = 0, appended = 0;
  // These cursors rely on this loop visiting the edits in the same order as the loop that filled
  // the lists. An edit with both files uses outs 0 and 1 and signatures 1 to 5, so the next one
  // starts at o = 2 and a = 6.
  size_t o = 0, a = 1;  // next of outs, of alike
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.f.string());
    bool fine = true;
    if (!e.appended.empty()) {
      // The emptiness checks matter because two missing signatures would otherwise compare as
      // equal.
      fine = e.appendedCount == e.pages + 1 && outPages[o] == e.pages + 1 && !sigs[a].empty() &&
             sigs[a] == sigs[a + 1] && !sigs[0].empty() && sigs[a + 2] == sigs[0];
      // The cursors move on whether or not the comparison held; otherwise one bad file would shift
      // the results of all that follow.
      ++o, a += 3;
    }
    if (!e.deleted.empty()) {
      // fine goes first, so a failure of the appended file is not overwritten by a good deletion.
      fine = fine && e.deletedCount == e.pages - 1 && outPages[o] == e.pages - 1 && !sigs[a].empty() &&
             sigs[a] == sigs[a + 1];
      ++o, a += 2;
    }
    if (!fine) {
      const std::string f = e.f.string();
      // If ImageMagick cannot decode even the original, its signatures say nothing about our edit,
      // so the file is passed over and not counted. The cursors have already moved on by then.
      if (Sh("convert " + Quote(f + "[0]") + " null: 2>&1").exitCode != 0) continue;
      if (!e.appended.empty()) {
        // The slow path repeats the same conditions one at a time, so a failure names the exact
        // count or page that is wrong.
        ASSERT_EQ(e.appendedCount, e.pages + 1);
        EXPECT_EQ(LibtiffPages(e.appended), e.pages + 1);
        EXPECT_TRUE(SamePixels(f + "[0]", e.appended.string() + "[0]"));
        int w = 0, h = 0;
        EXPECT_TRUE(MagickPixels(e.appended, e.pages, false, w, h) == ExpectedRgb(e.page, false));
      }
      if (!e.deleted.empty()) {
        ASSERT_EQ(e.deletedCount, e.pages - 1);
        EXPECT_EQ(LibtiffPages(e.deleted), e.pages - 1);
        EXPECT_TRUE(SamePixels(f + "[1]", e.deleted.string() + "[0]"));
      }
    }
    appended += e.appended.empty() ? 0 : 1;
    multi += e.deleted.empty() ? 0 : 1;
  }
  // Guards against an empty or unsuitable corpus, with which the loops would run without checking
  // anything.
  EXPECT_GT(appended, 0);
  EXPECT_GT(multi, 0);
}
