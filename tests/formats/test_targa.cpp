// Targa reading and writing against hand-built files, the netpbm and ImageMagick tools and the
// corpus.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format_contract.h"
#include "formats/targa/targa.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"
#include "platform/textutil.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// Builds Targa files byte by byte or through the encoder, runs them through the decoder and
// compares pixels, alpha and parameters with expected values or with what ImageMagick and netpbm
// read. A TTgaRun carries the state of one decode or encode: progress is built on aborting, so a
// failure inside the codec shows up in that flag, and aborting must stay declared before progress.
// Pictures are flattened to top-down R, G, B bytes and masks to one byte per pixel, so results
// compare as plain vectors. The last tests go through TImageIO instead, where alpha is a channel
// of the bitmap. Tests that need external tools or a corpus skip without them.
struct TTgaRun {
  bool aborting = false;
  TIOParamsVals params;
  TProgressRec progress{aborting};
  std::unique_ptr<TIEMask> mask;
};

// Success is read from run.aborting, which is not reset here, so a run that has failed once would
// report failure again: take a new TTgaRun for each decode. Any alpha found ends up in run.mask,
// not in the bitmap.
bool DecodeTga(const std::vector<uint8_t>& data, TIEBitmap& b, TTgaRun& run, bool preview = false) {
  TMemoryStream s(data);
  DecodeTgaStream(s, b, run.params, run.progress, preview, run.mask, false);
  return !run.aborting;
}

// The bytes come back whether or not the encode succeeded; callers look at run.aborting to tell. A
// null mask means no alpha is passed to the encoder.
std::vector<uint8_t> EncodeTga(TIEBitmap& b, TTgaRun& run, const TIEMask* mask = nullptr) {
  TMemoryStream s;
  EncodeTgaStream(s, b, run.params, run.progress, mask);
  return s.Bytes();
}

// Fills in the 18-byte header with an empty ID field and a zero origin. Numbers of two bytes go
// low byte first: a map start of 254 becomes FE 00, a length of 300 becomes 2C 01.
std::vector<uint8_t> Header(int type, int depth, int w, int h, int desc, int mapType = 0, int first = 0, int len = 0,
                            int entry = 0) {
  return {0, uint8_t(mapType), uint8_t(type), uint8_t(first), uint8_t(first >> 8), uint8_t(len), uint8_t(len >> 8),
          uint8_t(entry), 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), uint8_t(depth),
          uint8_t(desc)};
}

// Goes through GetPixelRGB, so bitmaps of other pixel formats flatten to the same three bytes per
// pixel; a grey level of 10 gives 10, 10, 10.
std::vector<uint8_t> Rgb(const TIEBitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelRGB(x, y);
      out.insert(out.end(), {c.r, c.g, c.b});
    }
  return out;
}

// Copies Width() bytes from the start of each row, so whatever may follow the pixels in a scan
// line stays out of the comparison.
std::vector<uint8_t> Alpha(const TIEMask& m) {
  std::vector<uint8_t> out;
  for (int y = 0; y < m.Height(); ++y) out.insert(out.end(), m.ScanLine(y), m.ScanLine(y) + m.Width());
  return out;
}

// Columns 5 to 9, 15 to 19 and so on hold one colour per row; the others are noise with the given
// number of levels per channel. Few levels keep the colour count within a palette: 2 levels give 0
// or 128, so at most 8 noise colours, plus one colour for each row. The fixed seed makes the
// picture repeatable.
TIEBitmap Picture(int w, int h, unsigned seed, int levels = 256) {
  TIEBitmap b(w, h, ie24RGB);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      // Runs of equal pixels as well as noise, so that both packet kinds occur.
      b.Pixels_ie24RGB(x, y) = (x / 5) % 2 ? TRGB{uint8_t(y * 9), 40, 200}
                                           : TRGB{uint8_t(rng() % levels * (256 / levels)), uint8_t(rng() % levels * (256 / levels)),
                                                  uint8_t(rng() % levels * (256 / levels))};
  return b;
}

// ImageMagick keeps a bottom-up file's rows as stored and only notes the orientation.
bool Magick(const std::filesystem::path& f, Pnm& rgb, Pnm* alpha = nullptr) {
  TempDir t;
  // Colours and alpha are taken in two conversions, because a PPM has no room for alpha. Turning
  // alpha off keeps the stored colours of transparent pixels rather than blending them.
  if (testsupport::Run("convert " + Quote(f.string()) + " -auto-orient -alpha off -depth 8 " + Quote("ppm:" + (t / "c.ppm").string())).exitCode != 0 ||
      !ReadPnm(t / "c.ppm", rgb))
    return false;
  if (!alpha) return true;
  return testsupport::Run("convert " + Quote(f.string()) + " -auto-orient -alpha extract -depth 8 " + Quote("pgm:" + (t / "a.pgm").string())).exitCode == 0 &&
         ReadPnm(t / "a.pgm", *alpha);
}

TEST(TgaRead, OriginsRunLengthAcrossRowsAndMirroring) {
  // A 3 x 2 picture, top row red green blue, bottom row white black grey.
  const uint8_t top[] = {0, 0, 255, 0, 255, 0, 255, 0, 0}, bottom[] = {255, 255, 255, 0, 0, 0, 128, 128, 128};
  const std::vector<uint8_t> want = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 128, 128, 128};
  // Stores the same picture in the order the descriptor announces, so the four files must all
  // decode to want. Bit 0x20 means the top row comes first, bit 0x10 that each row runs from right
  // to left.
  auto build = [&](int desc) {
    std::vector<uint8_t> f = Header(2, 24, 3, 2, desc);
    const uint8_t* rows[2] = {desc & 0x20 ? top : bottom, desc & 0x20 ? bottom : top};
    for (const uint8_t* r : rows)
      for (int x = 0; x < 3; ++x) {
        // With 0x10 set, the first pixel stored is source column 2, the rightmost one.
        const int sx = desc & 0x10 ? 2 - x : x;
        f.insert(f.end(), r + sx * 3, r + sx * 3 + 3);
      }
    return f;
  };
  for (int desc : {0x00, 0x20, 0x10, 0x30}) {
    TTgaRun run;
    TIEBitmap b;
    ASSERT_TRUE(DecodeTga(build(desc), b, run)) << desc;
    EXPECT_EQ(Rgb(b), want) << desc;
  }
  // Run-length: a run of 3 grey pixels crosses from the first row into the second.
  std::vector<uint8_t> rle = Header(11, 8, 3, 2, 0x20);
  // 0x01 is a raw packet of two pixels (10, 20), 0x82 a run of three pixels of 30, and 0x00 a raw
  // packet of one (40). The rows become 10 20 30 and 30 30 40, so a decoder that restarted its
  // packets at each row would fail.
  rle.insert(rle.end(), {0x01, 10, 20, 0x82, 30, 0x00, 40});
  TTgaRun run;
  TIEBitmap g;
  ASSERT_TRUE(DecodeTga(rle, g, run));
  EXPECT_EQ(Rgb(g), (std::vector<uint8_t>{10, 10, 10, 20, 20, 20, 30, 30, 30, 30, 30, 30, 30, 30, 30, 40, 40, 40}));
  EXPECT_TRUE(run.params.TGA_GrayLevel);
  EXPECT_TRUE(run.params.TGA_Compressed);

  // A right-to-left 32-bit image mirrors its alpha with its colours.
  std::vector<uint8_t> a = Header(2, 32, 2, 1, 0x38);
  // Descriptor 0x38 is top-down (0x20), right-to-left (0x10) and 8 alpha bits. Pixels are stored
  // B, G, R, A, so the second one, 4 5 6 200, comes out leftmost as RGB 6, 5, 4 with alpha 200.
  a.insert(a.end(), {1, 2, 3, 10, 4, 5, 6, 200});
  TTgaRun ra;
  TIEBitmap ba;
  ASSERT_TRUE(DecodeTga(a, ba, ra));
  ASSERT_TRUE(ra.mask);
  EXPECT_EQ(Rgb(ba), (std::vector<uint8_t>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Alpha(*ra.mask), (std::vector<uint8_t>{200, 10}));

  // Every alpha 0: loaded without alpha. Fully opaque alpha is kept.
  for (uint8_t av : {uint8_t(0), uint8_t(255)}) {
    std::vector<uint8_t> z = Header(2, 32, 1, 1, 0x28);
    z.insert(z.end(), {1, 2, 3, av});
    TTgaRun rz;
    TIEBitmap bz;
    ASSERT_TRUE(DecodeTga(z, bz, rz));
    // The mask pointer itself tells whether the picture has alpha: null for the all-zero case, set
    // for the opaque one.
    EXPECT_EQ(rz.mask != nullptr, av != 0);
  }
}

TEST(TgaRead, ColourMapsAndSixteenBitPixels) {
  // Map of 3 entries from index 254: entry 256 is beyond the palette and skipped.
  std::vector<uint8_t> f = Header(1, 8, 2, 1, 0x20, 1, 254, 3, 24);
  // Nine bytes of map entries, then two pixels. Pixel values count from index 0 and not from the
  // map's first entry: 254 picks 1 2 3 and 255 picks 4 5 6.
  f.insert(f.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 254, 255});
  TTgaRun run;
  TIEBitmap b;
  ASSERT_TRUE(DecodeTga(f, b, run));
  EXPECT_EQ(Rgb(b), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  EXPECT_FALSE(run.params.TGA_GrayLevel);
  // The count is still three, although the third entry has no place in the palette.
  EXPECT_EQ(run.params.ColorMapCount(), 3);

  // 32-bit map entries carry alpha.
  std::vector<uint8_t> m = Header(1, 8, 2, 1, 0x20, 1, 0, 2, 32);
  // Two map entries in B, G, R, A order, then the pixels 0 and 1. One alpha is not zero, so the
  // mask is kept, including the 0 of the first pixel.
  m.insert(m.end(), {1, 2, 3, 0, 4, 5, 6, 128, 0, 1});
  TTgaRun rm;
  ASSERT_TRUE(DecodeTga(m, b, rm));
  ASSERT_TRUE(rm.mask);
  EXPECT_EQ(Alpha(*rm.mask), (std::vector<uint8_t>{0, 128}));

  // 5-5-5 pixels: each channel x 8, the top bit ignored.
  std::vector<uint8_t> s = Header(2, 16, 1, 1, 0x20);
  // Low byte first, so the pixel is 0x83E0. Green is 31, and 31 x 8 = 248: full intensity does not
  // reach 255.
  s.insert(s.end(), {0xE0, 0x83});  // 1 00000 11111 00000
  TTgaRun rs;
  ASSERT_TRUE(DecodeTga(s, b, rs));
  EXPECT_EQ(Rgb(b), (std::vector<uint8_t>{0, 248, 0}));
  EXPECT_EQ(rs.params.BitsPerSample, 5);
  EXPECT_EQ(rs.params.SamplesPerPixel, 3);
}

TEST(TgaRead, DamagedFilesFail) {
  std::vector<std::vector<uint8_t>> cases = {
      Header(4, 24, 1, 1, 0),                   // image type
      Header(2, 12, 1, 1, 0),                   // depth
      Header(3, 4, 2, 1, 0),                    // 4-bit pixels
      Header(2, 24, 0, 1, 0),                   // no width
      Header(2, 24, 2, 2, 0),                   // no pixels
      Header(10, 24, 65535, 65535, 0),          // a size the stream cannot hold
      Header(1, 8, 1, 1, 0, 1, 0, 300, 24),     // a map longer than the file
      Header(1, 8, 1, 1, 0, 1, 0, 2, 8),        // map entries of 8 bits
      {0, 0, 2},
  };
  std::vector<uint8_t> rle = Header(10, 24, 4, 4, 0);
  // 0x83 repeats one pixel four times, which fills a single row of the 4 x 4 picture; the data end
  // before the other three.
  rle.insert(rle.end(), {0x83, 1, 2, 3});  // one row of four
  cases.push_back(rle);
  for (const auto& c : cases) {
    TTgaRun run;
    TIEBitmap b;
    // A fresh run and bitmap per case keep one failure from leaking into the next.
    EXPECT_FALSE(DecodeTga(c, b, run)) << testing::PrintToString(c);
  }
}

TEST(TgaRead, RowsACutShortFileDoesNotReachAreBlack) {
  // The bitmap first holds a white image of the same size, so its block is reused: the rows the
  // data never reach must not keep those pixels.
  std::vector<uint8_t> white = Header(2, 24, 4, 4, 0);
  // 4 x 4 pixels of 3 bytes are 48 bytes of white.
  white.insert(white.end(), 48, 0xFF);
  TIEBitmap b;
  TTgaRun first;
  ASSERT_TRUE(DecodeTga(white, b, first));
  std::vector<uint8_t> cut = Header(10, 24, 4, 4, 0);  // bottom-up: the one row stored is the last
  cut.insert(cut.end(), {0x83, 1, 2, 3});
  TTgaRun run;
  // The decode reports failure and still leaves a bitmap of full size with the rows it could read,
  // which the checks below rely on.
  EXPECT_FALSE(DecodeTga(cut, b, run));
  ASSERT_EQ(b.Width(), 4);
  ASSERT_EQ(b.Height(), 4);
  // 36 zero bytes are the three upper rows of 4 pixels x 3 channels; the stored row follows as the
  // bottom one.
  std::vector<uint8_t> want(36, 0);
  for (int x = 0; x < 4; ++x) want.insert(want.end(), {3, 2, 1});  // stored as B, G, R
  EXPECT_EQ(Rgb(b), want);
}

TEST(TgaRead, ContentTest) {
  struct Case {
    std::vector<uint8_t> data;
    bool want;
  } cases[] = {{Header(2, 24, 1, 1, 0), true},  {Header(9, 8, 1, 1, 0, 1), true}, {Header(2, 15, 1, 1, 0), false},
               {Header(2, 24, 0, 1, 0), false}, {Header(2, 24, 1, 1, 0, 2), false}, {{0, 0, 2, 0}, false}};
  // The header alone decides: the accepted cases have no pixel data at all. Depth 15, a zero
  // width, map type 2 and a stream shorter than the header are turned down.
  for (const Case& c : cases) {
    TMemoryStream s(c.data);
    EXPECT_EQ(IsTgaStream(s), c.want);
    // The test must put the stream back at its start, so that whoever reads it next sees the file
    // from the first byte.
    EXPECT_EQ(s.Position(), 0);
  }
}

TEST(TgaExtension, FieldsRoundTripAndDefaults) {
  // Author and descriptor are longer than their fields on purpose, to show that they are cut to 40
  // and 254 characters instead of running into what follows.
  TTgaRun w;
  w.params.TGA_Author = "An author whose name is longer than forty characters";
  w.params.TGA_ImageName = "job";
  w.params.TGA_Date = EncodeDateTime(2021, 3, 4, 5, 6, 7);
  w.params.TGA_Background = TRGB{30, 20, 10};
  w.params.TGA_Gamma = 2.2;
  w.params.TGA_AspectRatio = 7.5;  // beyond what 10000ths can hold in 16 bits
  w.params.TGA_Descriptor = std::string(300, 'x');
  w.params.BitsPerSample = 8;
  w.params.SamplesPerPixel = 3;
  TIEBitmap src = Picture(4, 3, 1);
  const std::vector<uint8_t> f = EncodeTga(src, w);
  ASSERT_FALSE(w.aborting);
  EXPECT_EQ(f[0], 255);  // 254 characters and the zero byte
  ASSERT_GE(f.size(), 26u + 495u);
  // The footer is the last 26 bytes: two 4-byte offsets, of which the first points to the
  // extension area, then the 18-byte signature.
  const uint8_t* foot = f.data() + f.size() - 26;
  // The length is given explicitly because the signature includes its closing zero byte, at which
  // a plain C string would stop.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(foot + 8), 18), std::string("TRUEVISION-XFILE.\0", 18));
  uint32_t ext;
  std::memcpy(&ext, foot, 4);
  // The 495-byte extension area sits directly before the footer.
  ASSERT_EQ(ext, f.size() - 26 - 495);
  const uint8_t* e = f.data() + ext;
  auto u16 = [&](int at) { return int(e[at] | e[at + 1] << 8); };
  EXPECT_EQ(u16(0), 495);
  // Ratios are stored as a numerator and a denominator of 16 bits each. Gamma 2.2 is 22000 /
  // 10000; aspect 7.5 over 10000 would need 75000, above 65535, so it is written as 7500 / 1000.
  EXPECT_EQ(u16(478), 22000);
  EXPECT_EQ(u16(480), 10000);
  EXPECT_EQ(u16(474), 7500);
  EXPECT_EQ(u16(476), 1000);

  TTgaRun r;
  TIEBitmap b;
  ASSERT_TRUE(DecodeTga(f, b, r));
  EXPECT_EQ(r.params.TGA_Author, w.params.TGA_Author.substr(0, 40));
  EXPECT_EQ(r.params.TGA_ImageName, "job");
  EXPECT_DOUBLE_EQ(r.params.TGA_Date, w.params.TGA_Date);
  EXPECT_EQ(r.params.TGA_Background, (TRGB{30, 20, 10}));
  EXPECT_DOUBLE_EQ(r.params.TGA_Gamma, 2.2);
  EXPECT_DOUBLE_EQ(r.params.TGA_AspectRatio, 7.5);
  EXPECT_EQ(r.params.TGA_Descriptor, std::string(254, 'x'));
  EXPECT_EQ(Rgb(b), Rgb(src));

  // 31 February keeps today; without a footer the defaults stand.
  std::vector<uint8_t> bad = f;
  // Low bytes of the month and the day; their high bytes are already zero. The file held 4 March,
  // so these two writes make it 31 February.
  bad[ext + 367] = 2;
  bad[ext + 369] = 31;
  TTgaRun rb;
  ASSERT_TRUE(DecodeTga(bad, b, rb));
  const double today = std::floor(NowDateTime());
  EXPECT_GE(rb.params.TGA_Date, today);
  std::vector<uint8_t> plain = Header(2, 24, 1, 1, 0);
  plain.insert(plain.end(), {1, 2, 3});
  TTgaRun rp;
  // A value set beforehand shows that the decoder puts the defaults back instead of leaving old
  // parameters in place.
  rp.params.TGA_Gamma = 9;
  ASSERT_TRUE(DecodeTga(plain, b, rp));
  EXPECT_DOUBLE_EQ(rp.params.TGA_Gamma, 2.2);
  EXPECT_DOUBLE_EQ(rp.params.TGA_AspectRatio, 1);
  EXPECT_GE(rp.params.TGA_Date, today);
}

TEST(TgaWrite, FormsRoundTripThroughUs) {
  struct Case {
    int bps, spp;
    bool compressed, grey, alpha;
    int type, depth;
  } cases[] = {
      {8, 3, true, false, false, 10, 24}, {8, 3, false, false, false, 2, 24}, {8, 3, true, false, true, 2, 32},
      {8, 1, true, false, false, 9, 8},   {8, 1, false, true, false, 3, 8},   {4, 1, true, false, false, 1, 8},
      {1, 1, true, false, false, 3, 8},  // stored as grey levels: no other program reads 1-bit
  };
  // Asking for compression does not always give a run-length type: with alpha the expected type is
  // 2, with a 4-bit palette 1 and with 1-bit grey 3, all uncompressed.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bps << "x" << c.spp << " rle " << c.compressed << " grey " << c.grey);
    // Colour counts are chosen so that the palette can hold them exactly and the round trip loses
    // nothing: for 4 bits, 8 noise colours plus 7 row colours make 15 of 16; for 8 bits, 64 plus 7
    // make 71.
    TIEBitmap src = Picture(37, 7, 5, c.bps == 4 ? 2 : c.bps == 8 && c.spp == 1 ? 4 : 256);
    if (c.grey || c.bps == 1)
      for (int y = 0; y < src.Height(); ++y)
        for (int x = 0; x < src.Width(); ++x) {
          TRGB& p = src.Pixels_ie24RGB(x, y);
          // The red sample becomes the grey level; for 1 bit it is first cut at 128, so 127 turns
          // black and 128 white.
          p.g = p.b = p.r = c.bps == 1 ? (p.r >= 128 ? 255 : 0) : p.r;
        }
    TIEMask mask;
    if (c.alpha) {
      mask.Allocate(37, 7, 255);
      mask.SetPixel(3, 4, 0);
      // The last pixel of the bottom row, so a mask shifted or cut short by even one pixel is
      // noticed.
      mask.SetPixel(36, 6, 77);
    }
    TTgaRun w;
    w.params.BitsPerSample = c.bps;
    w.params.SamplesPerPixel = c.spp;
    w.params.TGA_Compressed = c.compressed;
    w.params.TGA_GrayLevel = c.grey;
    const std::vector<uint8_t> f = EncodeTga(src, w, c.alpha ? &mask : nullptr);
    ASSERT_FALSE(w.aborting);
    EXPECT_EQ(f[2], c.type);
    EXPECT_EQ(f[16], c.depth);
    // 0x20 marks rows stored from the top; with alpha, the low bits add the count of 8 alpha bits.
    EXPECT_EQ(f[17], c.depth == 32 ? 0x28 : 0x20);
    // Without a colour map, the five bytes that describe one must be zero.
    if (f[1] == 0) {
      EXPECT_EQ(std::vector<uint8_t>(f.begin() + 3, f.begin() + 8), std::vector<uint8_t>(5, 0));
    }
    TTgaRun r;
    TIEBitmap back;
    ASSERT_TRUE(DecodeTga(f, back, r));
    EXPECT_EQ(Rgb(back), Rgb(src));
    EXPECT_EQ(r.mask != nullptr, c.alpha);
    if (c.alpha && r.mask) {
      EXPECT_EQ(Alpha(*r.mask), Alpha(mask));
    }
  }
  // Only 24-bit and 1-bit bitmaps are taken.
  TIEBitmap grey(2, 2, ie8g);
  TTgaRun w;
  EXPECT_TRUE(EncodeTga(grey, w).empty());
  EXPECT_TRUE(w.aborting);
}

TEST(TgaPeers, MagickAndNetpbmReadWhatWeWrite) {
  if (!HaveTool("convert") || !HaveTool("tgatoppm")) GTEST_SKIP() << "ImageMagick or netpbm missing";
  TempDir t;
  struct Case {
    int bps, spp;
    bool rle, alpha, grey;
  } cases[] = {{8, 3, true, false, false}, {8, 3, false, false, false}, {8, 3, false, true, false},
               {8, 1, true, false, false}, {8, 1, false, false, false}, {8, 1, true, false, true},
               {1, 1, false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bps << "x" << c.spp << " rle " << c.rle << " alpha " << c.alpha);
    // A width of 301 needs both bytes of the header field. With 4 levels the palette cases stay at
    // 64 noise colours plus 40 row colours, 104 at most.
    TIEBitmap src = Picture(301, 40, 11, c.spp == 1 ? 4 : 256);
    if (c.grey)
      for (int y = 0; y < src.Height(); ++y)
        for (int x = 0; x < src.Width(); ++x) {
          TRGB& p = src.Pixels_ie24RGB(x, y);
          p.g = p.b = p.r = c.bps == 1 ? (p.r >= 128 ? 255 : 0) : p.r;
        }
    TIEMask mask;
    mask.Allocate(301, 40, 255);
    // Draws a diagonal that wraps every 40 columns over an opaque mask. The value wraps as a byte:
    // x = 300 lands in row 20 with alpha 300 - 256 = 44.
    for (int x = 0; x < 301; ++x) mask.SetPixel(x, x % 40, uint8_t(x));
    TTgaRun w;
    w.params.BitsPerSample = c.bps;
    w.params.SamplesPerPixel = c.spp;
    w.params.TGA_Compressed = c.rle;
    w.params.TGA_GrayLevel = c.grey;
    const auto f = t / "ours.tga";
    WriteFileBytes(f, EncodeTga(src, w, c.alpha ? &mask : nullptr));
    Pnm rgb, alpha;
    ASSERT_TRUE(Magick(f, rgb, c.alpha ? &alpha : nullptr));
    EXPECT_EQ(rgb.data, Rgb(src));
    if (c.alpha) {
      EXPECT_EQ(alpha.data, Alpha(mask));
    }
    // netpbm serves as a second reader for the colours only; alpha is checked through ImageMagick
    // above.
    ASSERT_EQ(testsupport::Run("sh -c " + Quote("tgatoppm " + Quote(f.string()) + " 2>/dev/null > " + Quote((t / "n.ppm").string()))).exitCode, 0);
    Pnm n;
    ASSERT_TRUE(ReadPnm(t / "n.ppm", n));
    EXPECT_EQ(n.data, Rgb(src));
  }
}

TEST(TgaPeers, WeReadWhatTheyWrite) {
  if (!HaveTool("convert") || !HaveTool("pamtotga")) GTEST_SKIP() << "ImageMagick or netpbm missing";
  TempDir t;
  const auto png = t / "in.png";
  ASSERT_EQ(testsupport::Run("convert -size 61x23 plasma:fractal -seed 5 " + Quote(png.string())).exitCode, 0);
  // At most 40 colours, so that the -cmap commands can build a palette from this picture.
  ASSERT_EQ(testsupport::Run("convert " + Quote(png.string()) + " -colors 40 " + Quote((t / "few.ppm").string())).exitCode, 0);
  ASSERT_EQ(testsupport::Run("convert " + Quote(png.string()) + " " + Quote((t / "in.ppm").string())).exitCode, 0);
  const std::string cmds[] = {
      "pamtotga -rgb IN.ppm", "pamtotga -rgb -norle IN.ppm", "pamtotga -cmap FEW.ppm", "pamtotga -cmap -norle FEW.ppm",
      "ppmtopgm IN.ppm | pamtotga -mono", "ppmtopgm IN.ppm | pamtotga -mono -norle",
      "convert PNG -compress RLE tga:-", "convert PNG tga:-", "convert PNG -alpha set -channel A -fx 'i/w' +channel tga:-",
      "convert PNG -flip -orient BottomLeft tga:-", "pamflip -lr IN.ppm | pamtotga -rgb",
  };
  // Taken by value, as the placeholders are replaced in place.
  for (std::string cmd : cmds) {
    SCOPED_TRACE(cmd);
    for (auto [k, v] : {std::pair<std::string, std::string>{"IN.ppm", (t / "in.ppm").string()},
                        {"FEW.ppm", (t / "few.ppm").string()}, {"PNG", png.string()}}) {
      // The search starts again from the beginning after each replacement, so a path must not
      // contain its own placeholder or the loop would not end. The file names are in lower case
      // for the match to tell them apart.
      size_t at;
      while ((at = cmd.find(k)) != std::string::npos) cmd.replace(at, k.size(), Quote(v));
    }
    const auto f = t / "theirs.tga";
    // The parentheses make both redirections cover a whole pipeline, not just its last command.
    ASSERT_EQ(testsupport::Run("sh -c " + Quote("(" + cmd + ") 2>/dev/null > " + Quote(f.string()))).exitCode, 0);
    TTgaRun r;
    TIEBitmap b;
    const std::vector<uint8_t> bytes = ReadFileBytes(f);
    // The 18 header bytes are printed as integers when a decode fails, which shows the variant
    // that was refused.
    ASSERT_TRUE(DecodeTga(bytes, b, r)) << testing::PrintToString(std::vector<int>(bytes.begin(), bytes.begin() + 18));
    Pnm m, a;
    const bool alpha = cmd.find("-alpha") != std::string::npos;
    // The reference is ImageMagick's reading of the same Targa file, not the source picture, so
    // quantised and flipped variants need no expected data of their own.
    ASSERT_TRUE(Magick(f, m, alpha ? &a : nullptr));
    EXPECT_EQ(Rgb(b), m.data);
    if (alpha) {
      ASSERT_TRUE(r.mask);
      EXPECT_EQ(Alpha(*r.mask), a.data);
    }
  }
}

TEST(TgaCorpus, LoadsEveryFileAsMagickDoes) {
  const auto files = CorpusFiles({".tga"});
  if (files.empty() || !HaveTool("convert")) GTEST_SKIP() << "no corpus or ImageMagick";
  int loaded = 0, refused = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    TTgaRun r;
    TIEBitmap b;
    const bool ok = DecodeTga(ReadFileBytes(f), b, r);
    Pnm m, a;
    const bool theirs = Magick(f, m, r.mask ? &a : nullptr);
    if (!ok) {
      ++refused;
      // Refusing a file is accepted only when ImageMagick cannot read it either.
      EXPECT_FALSE(theirs);
      continue;
    }
    ++loaded;
    ASSERT_TRUE(theirs);
    if (r.params.SamplesPerPixel == 2) {
      // ImageMagick takes grey-and-alpha pixels for 5-5-5 colour; the grey picture they were
      // made from is the reference.
      std::string name = f.filename().string();
      // The reference name is cut at "_la_": "x_la_1.tga" is compared with "x_l.png" in the same
      // directory. Without a reference the file counts as loaded, but its pixels go unchecked.
      const auto ref = f.parent_path() / (name.substr(0, name.find("_la_")) + "_l.png");
      if (!std::filesystem::exists(ref)) continue;
      Pnm g;
      ASSERT_TRUE(Magick(ref, g));
      EXPECT_EQ(Rgb(b), g.data);
      continue;
    }
    EXPECT_EQ(Rgb(b), m.data);
    if (r.mask) {
      EXPECT_EQ(Alpha(*r.mask), a.data);
    }
  }
  std::printf("Targa corpus: %d loaded, %d refused\n", loaded, refused);
}

// ---- through the front end ------------------------------------------------------------------

TEST(TgaModule, Contract) { formatcontract::CheckFormatContract({ioTGA, ".tga", {ie1g, ie24RGB}, 0}); }

// The bitmap's alpha channel goes out as 32-bit pixels and comes back as the alpha channel;
// a Targa file under another extension is still found by its content.
TEST(TgaModule, AlphaAndDetectionThroughTheFrontEnd) {
  TempDir t;
  const auto f = t / "alpha.tga";
  TImageIO out;
  // A reference into out, used again at the end for the comparison, so out has to live as long as
  // the test does.
  TIEBitmap& b = *out.IEBitmap();
  b.Allocate(7, 4, ie24RGB);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 7; ++x) {
      b.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 30), uint8_t(y * 60), 99};
      // The largest value is 6 x 40 + 3 = 243, so nothing wraps and each pixel has an alpha of its
      // own; a swapped row or column would show.
      b.AlphaChannel().ScanLine(y)[x] = uint8_t(x * 40 + y);
    }
  out.SaveToFile(f);
  ASSERT_FALSE(out.Aborting);
  const std::vector<uint8_t> bytes = ReadFileBytes(f);
  ASSERT_GT(bytes.size(), 18u);
  EXPECT_EQ(bytes[16], 32);  // depth

  const auto renamed = t / "alpha.dat";
  // The same bytes under an extension that does not say Targa, which leaves the content to
  // identify them.
  WriteFileBytes(renamed, bytes);
  EXPECT_EQ(DetectFileType(renamed), ioTGA);
  TImageIO in;
  ASSERT_TRUE(in.LoadFromFile(renamed, -9));
  const TIEBitmap& got = *in.IEBitmap();
  ASSERT_EQ(got.Width(), 7);
  ASSERT_TRUE(got.HasAlphaChannel());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 7; ++x) {
      EXPECT_EQ(got.GetPixelRGB(x, y), b.GetPixelRGB(x, y)) << x << "," << y;
      EXPECT_EQ(got.AlphaChannelPtr()->ScanLine(y)[x], uint8_t(x * 40 + y)) << x << "," << y;
    }
  TImageIO params;
  params.ParamsFromFile(f);
  EXPECT_EQ(params.Params().FileType, ioTGA);
  // Alpha counts as a sample here: three colours and one alpha.
  EXPECT_EQ(params.Params().SamplesPerPixel, 4);
}

}  // namespace
