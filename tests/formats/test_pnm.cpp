// PBM/PGM/PPM, WBMP and raw bitmaps against hand-made bytes and the netpbm and ImageMagick
// tools; the metafile header tests against hand-built headers and the corpus.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format_contract.h"
#include "formats/pnm/pnm.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// Checks bitmap and metafile code by passing byte vectors through in-memory streams and comparing
// pixels, parameters and the abort flag. Small helpers wrap each encoder or decoder: they build
// the stream, pass a TRun's parameters and progress record, and hand back bytes or a success flag.
// Noise makes repeatable input, while Pixels and Rgb turn bitmaps into plain vectors that can be
// compared with each other or with an outside tool's output. Peer and corpus tests run
// command-line tools on files in a temporary folder and skip when a tool they ask for is missing.
// The last tests go through TImageIO instead of the stream functions.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The state for one codec call. Codecs receive only params and progress, and report failure
// through progress, which is tied to this object's aborting flag. The flag must stay declared
// before progress, since members are initialised in that order. Use a fresh TRun per call so that
// old parameters or an old abort do not leak into the next check.
struct TRun {
  bool aborting = false;
  TIOParamsVals params;
  TProgressRec progress{aborting};
};

// Success means only that the abort flag stayed clear, so callers still check the pixels or
// parameters themselves. With preview set, the parameters are filled and the bitmap is left
// without pixels.
bool DecodePxm(const std::vector<uint8_t>& data, TIEBitmap& b, TRun& run, bool preview = false) {
  TMemoryStream s(data);
  DecodePxmStream(s, b, run.params, run.progress, preview);
  return !run.aborting;
}

// Returns whatever was written, even after an abort. A caller that expects success has to look at
// run.aborting as well.
std::vector<uint8_t> EncodePxm(TIEBitmap& b, TRun& run) {
  TMemoryStream s;
  EncodePxmStream(s, b, run.params, run.progress);
  return s.Bytes();
}

// The fixed seed makes a failing run repeatable. The fill covers whole rows including their
// padding, so two bitmaps must be compared through Pixels and not by raw row memory.
TIEBitmap Noise(int w, int h, TIEPixelFormat pf, unsigned seed = 1) {
  TIEBitmap b(w, h, pf);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = b.ScanLine(y);
    for (int i = 0; i < b.Rowlen(); ++i) r[i] = uint8_t(rng());
  }
  // Random bytes read as floats could be NaN or infinite, which neither compare equal nor survive
  // a text form. They are replaced by values from 0 to 0.999 in steps of 0.001.
  if (pf == ie32f)
    for (int y = 0; y < h; ++y) {
      float* f = reinterpret_cast<float*>(b.ScanLine(y));
      for (int x = 0; x < w; ++x) f[x] = float(rng() % 1000) / 1000.0f;
    }
  return b;
}

// The meaningful bytes of each row (padding and the bits past the width left out).
std::vector<uint8_t> Pixels(const TIEBitmap& b) {
  std::vector<uint8_t> out;
  // An alignment of 8 bits gives the row length without padding: a 13-pixel ie24RGB row is 39
  // bytes here, whatever the bitmap's own rows use.
  const size_t n = IERowLen(b.Width(), b.PixelFormat(), 8);
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.ScanLine(y);
    out.insert(out.end(), r, r + n);
    // Keeps only the used high bits of the last byte: at width 37 five bits are used, so the mask
    // is 0xFF << 3, or 0xF8. The test for a remainder matters, because at a width of 40 the shift
    // would be 8 and the mask would clear a full byte of real pixels.
    if (b.PixelFormat() == ie1g && b.Width() % 8) out.back() &= uint8_t(0xFF << (8 - b.Width() % 8));
  }
  return out;
}

// ImageMagick's decode of a file as 8-bit RGB.
bool MagickRgb(const std::filesystem::path& f, Pnm& out) {
  TempDir t;
  const auto ppm = t / "m.ppm";
  // Depth 8 forces one byte per sample, so the result lines up with Rgb byte for byte. Alpha is
  // switched off because a pixmap has no place for it.
  if (testsupport::Run("convert " + Quote(f.string()) + " -alpha off -depth 8 " + Quote("ppm:" + ppm.string())).exitCode != 0)
    return false;
  return ReadPnm(ppm, out);
}

// Our 24-bit (or 1-bit) bitmap as R,G,B bytes.
std::vector<uint8_t> Rgb(const TIEBitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      // A TRGB is laid out B, G, R, so the channels are named one by one here to get the R, G, B
      // order of a PPM raster. Going through GetPixelRGB also lets 1-bit and 48-bit bitmaps be
      // compared as 8-bit colour.
      const TRGB c = b.GetPixelRGB(x, y);
      out.insert(out.end(), {c.r, c.g, c.b});
    }
  return out;
}

void ExpectNear(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int tol) {
  // The size check protects the indexing below. A failed ASSERT leaves only this helper, so the
  // calling test carries on with its next statement.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(int(a[i]), int(b[i]), tol) << "byte " << i;
}

// ---- PNM ------------------------------------------------------------------------------------

TEST(PxmRead, BinarySamplesAreScaledToFullRange) {
  // One header and raster with the expected first samples. Scaling is value * full / maximum, cut
  // down to a whole number: 5 of 15 gives 5 * 255 / 15 = 85, and 0x01F4 (500) of 1000 gives 127 in
  // 8 bits or 32767 in 16 bits. Samples wider than a byte are big-endian in the file.
  struct Case {
    std::string head;
    std::vector<uint8_t> raster;
    bool native;
    TIEPixelFormat pf;
    // The word samples of ie48RGB are listed in R, G, B order, the reverse of the ie24RGB bytes.
    // This is why the same raster appears as 65535, 0, 32767 in one row and 127, 0, 255 in
    // another.
    std::vector<uint16_t> want;  // first samples: B,G,R bytes for ie24RGB, words otherwise
  } cases[] = {
      {"P6 2 1 255\n", {0xFF, 0, 0, 0, 0, 0xFF}, false, ie24RGB, {0, 0, 255, 255, 0, 0}},
      {"P5 2 1 1\n", {0, 1}, false, ie24RGB, {0, 0, 0, 255, 255, 255}},
      // A pixel map with a small maximum is as bright as a grey map with the same one.
      {"P6 1 1 15\n", {15, 0, 5}, false, ie24RGB, {85, 0, 255}},
      {"P5 1 1 1000\n", {0x03, 0xE8}, true, ie16g, {65535}},
      {"P5 1 1 1000\n", {0x01, 0xF4}, false, ie24RGB, {127, 127, 127}},
      {"P6 1 1 1000\n", {0x03, 0xE8, 0, 0, 0x01, 0xF4}, true, ie48RGB, {65535, 0, 32767}},
      {"P6 1 1 1000\n", {0x03, 0xE8, 0, 0, 0x01, 0xF4}, false, ie24RGB, {127, 0, 255}},
      {"P6 1 1 65535\n", {0x12, 0x34, 0, 0, 0xFF, 0xFF}, true, ie48RGB, {0x1234, 0, 0xFFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    std::vector<uint8_t> data = Bytes(c.head);
    data.insert(data.end(), c.raster.begin(), c.raster.end());
    TRun run;
    // Without the native flag even a grey map arrives as ie24RGB. With it, 16-bit samples keep
    // their depth as ie16g or ie48RGB.
    run.params.IsNativePixelFormat = c.native;
    TIEBitmap b;
    ASSERT_TRUE(DecodePxm(data, b, run));
    ASSERT_EQ(b.PixelFormat(), c.pf);
    const uint8_t* r = b.ScanLine(0);
    for (size_t i = 0; i < c.want.size(); ++i) {
      uint16_t v = r[i];
      // 16-bit samples are stored in the machine's own byte order in memory, so two bytes are
      // copied into v. For ie24RGB the single byte read above already is the sample.
      if (c.pf != ie24RGB) std::memcpy(&v, r + 2 * i, 2);
      EXPECT_EQ(v, c.want[i]) << "sample " << i;
    }
  }
}

TEST(PxmRead, TextFormsCommentsAndParameters) {
  TRun run;
  TIEBitmap b;
  // With a maximum of 10, the sample 5 becomes 5 * 255 / 10 = 127 and 99 counts as 10, giving 255.
  // The blanks around the comment text are dropped, and the 300 dpi checked below does not come
  // from the file, which states no resolution.
  ASSERT_TRUE(DecodePxm(Bytes("P3\n#   first comment   \n# second\n2 1\n10\n10 0 5 99 10 0\n"), b, run));
  EXPECT_EQ(run.params.PXM_Comments, (std::vector<std::string>{"first comment", "second"}));
  EXPECT_EQ(run.params.BitsPerSample, 8);
  EXPECT_EQ(run.params.SamplesPerPixel, 3);
  EXPECT_EQ(run.params.DpiX(), 300);
  // Values above the maximum are clamped, not wrapped.
  EXPECT_EQ(Rgb(b), (std::vector<uint8_t>{255, 0, 127, 255, 255, 0}));

  TRun r1;
  // The digits of a text bitmap may stand apart or run together, as the two rows show. A file
  // digit of 1 is black and becomes a clear bit: 0 1 0 turns into bits 101 (0xA0), and 110 into
  // 001 (0x20).
  ASSERT_TRUE(DecodePxm(Bytes("P1 3 2\n0 1 0\n110\n"), b, r1));
  ASSERT_EQ(b.PixelFormat(), ie1g);
  EXPECT_EQ(Pixels(b), (std::vector<uint8_t>{0xA0, 0x20}));  // "0" is white

  TRun r2;
  // The last token ends at the end of the stream with no separator after it, and must still count
  // as a sample.
  ASSERT_TRUE(DecodePxm(Bytes("P2 2 1 4 4 abc"), b, r2));
  EXPECT_EQ(Rgb(b), (std::vector<uint8_t>{255, 255, 255, 0, 0, 0}));  // not a number: 0

  // Parameters only: the size and comments, no pixels.
  TRun r3;
  // The input stops right after its header, so success here also shows that a preview does not
  // need the raster.
  TIEBitmap none;
  ASSERT_TRUE(DecodePxm(Bytes("P6 #c\n 7000 5000 255\n"), none, r3, true));
  EXPECT_EQ(r3.params.Width, 7000);
  EXPECT_EQ(r3.params.Height, 5000);
  EXPECT_TRUE(none.IsEmpty());
}

TEST(PxmRead, DamagedFilesFail) {
  // Each literal becomes a std::string up to its first zero byte, so raster bytes here must not be
  // \x00. A case that needs one has to be built with an explicit length, as the write tests do.
  const std::string cases[] = {
      "P6 2 1 0\n\x01\x02\x03\x04\x05\x06",  // maximum 0
      "P5 2 1 70000\n\x01\x02\x03\x04",      // maximum above 65535
      "P5 0 1 255\n",                         // empty width
      "P7 2 1 255\n\x01\x02",                 // unknown magic
      "P6 2 1 255\n\x01\x02\x03",             // short raster
      "P5 60000 60000 255\nxx",               // a size the stream cannot hold
      "P3 2 1 255\n1 2 3 4",                  // text raster ends early
      "P1 9 9\n0101",
      "",
      // Signed header numbers: none of them is the number without its sign.
      "P6 2 -1 255\n\x01\x02\x03\x04\x05\x06",
      "P6 -2 1 255\n\x01\x02\x03\x04\x05\x06",
      "P5 2 1 -1\n\x01\x02",
      "P5 2 1 +255\n\x01\x02",
      "P5 2 - 1 255\n\x01\x02",
      "P4 8 -1\n\x01",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    TRun run;
    TIEBitmap b;
    EXPECT_FALSE(DecodePxm(Bytes(c), b, run));
  }
}

TEST(PxmRead, ContentTest) {
  // Comments may come before the magic, but other text may not. The P4 case passes with only two
  // numbers, because a bitmap has no maximum, while a zero or negative size is enough to be
  // refused.
  const std::pair<std::string, bool> cases[] = {
      {"P6\n# x\n4 4\n255\n", true}, {"P4 4 4\n", true}, {"#c\nP2 1 1 255 0", true}, {"P6 0 4 255", false},
      {"P8 4 4 255", false},         {"JFIF P6 4 4", false}, {"P6 4", false}, {"P6 4 -4 255", false},
  };
  for (const auto& [text, want] : cases) {
    TMemoryStream s(Bytes(text));
    s.SetPosition(0);
    EXPECT_EQ(IsPxmStream(s), want) << text;
    // Restoring the position matters because the tests for other formats and the decoder itself
    // read from the same stream afterwards.
    EXPECT_EQ(s.Position(), 0);
  }
  // A large file of separators is given up on quickly and the position restored.
  TMemoryStream big(std::vector<uint8_t>(64 << 20, ' '));
  EXPECT_FALSE(IsPxmStream(big));
  EXPECT_EQ(big.Position(), 0);

  // A comment comes back as one token: the # followed by its trimmed text. This is how the decoder
  // can tell comments from numbers.
  TMemoryStream tok(Bytes("  #  note  \r\nP5\tx"));
  std::string t;
  ReadPxmToken(tok, t);
  EXPECT_EQ(t, "#note");
  ReadPxmToken(tok, t);
  EXPECT_EQ(t, "P5");
  // The sixteen bytes are 13 up to the line feed, 2 for P5 and 1 for the tab, leaving x unread.
  // Exactly one separator may be eaten, since a binary raster starts right after the one that
  // follows the header and its first bytes can look like white space.
  EXPECT_EQ(tok.Position(), 16);  // the byte that ended it is consumed
}

TEST(PxmWrite, HeaderLayoutAndForms) {
  TRun run;
  run.params.BitsPerSample = 8;
  run.params.SamplesPerPixel = 1;
  run.params.PXM_Comments = {"a", "b"};
  TIEBitmap grey(2, 1, ie24RGB);
  grey.Fill(TRGB{10, 10, 10});
  std::vector<uint8_t> out = EncodePxm(grey, run);
  // The explicit length takes in the raster bytes after the header: 21 bytes of header and
  // comments plus one grey byte for each of the 2 pixels.
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("P5 \n# a\n\n# b\n2 1 255\n\x0A\x0A", 23));

  // An RGB bitmap with 1 x 1 parameters becomes a real bitmap, not RGB bytes cut short.
  TRun r1;
  r1.params.BitsPerSample = r1.params.SamplesPerPixel = 1;
  TIEBitmap rgb(9, 1, ie24RGB);
  rgb.Fill(TRGB{255, 255, 255});
  // One black pixel among eight white ones. PBM stores black as 1, so the nine pixels pack into
  // 0x80 and 0x00. The expected string needs its length of 9, or it would end before that final
  // zero byte.
  rgb.Pixels_ie24RGB(0, 0) = TRGB{};
  out = EncodePxm(rgb, r1);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("P4 9 1\n\x80\x00", 9));

  // A 48-bit bitmap with 8 x 1 parameters is converted, never read as 24-bit rows.
  TRun r2;
  r2.params.BitsPerSample = 8;
  r2.params.SamplesPerPixel = 1;
  TIEBitmap deep(3, 2, ie48RGB);
  // Three pixels of three words make 9 words per row. White must come out as one 0xFF byte per
  // pixel, 6 in total. Rows misread as 24-bit would also give 0xFF, so the header and byte count
  // are part of the check.
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 9; ++i) reinterpret_cast<uint16_t*>(deep.ScanLine(y))[i] = 0xFFFF;
  out = EncodePxm(deep, r2);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("P5 3 2 255\n") + std::string(6, '\xFF'));

  // 16 x 3 from 24-bit: each sample x 257, big-endian, R G B.
  TRun r3;
  r3.params.BitsPerSample = 16;
  r3.params.SamplesPerPixel = 3;
  TIEBitmap one(1, 1, ie24RGB);
  // The initialiser is in B, G, R order, so red is 1 and is written first, as 1 * 257 = 0x0101.
  // The factor 257 maps 255 exactly to 65535.
  one.Pixels_ie24RGB(0, 0) = TRGB{3, 2, 1};
  out = EncodePxm(one, r3);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("P6 1 1 65535\n\x01\x01\x02\x02\x03\x03", 19));

  // 16 x 1 from 24-bit (16-bit grey that a load delivered as colour): grey x 257, big-endian.
  TRun r5;
  r5.params.BitsPerSample = 16;
  r5.params.SamplesPerPixel = 1;
  TIEBitmap g(1, 1, ie24RGB);
  g.Pixels_ie24RGB(0, 0) = TRGB{7, 7, 7};
  out = EncodePxm(g, r5);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("P5 1 1 65535\n\x07\x07", 15));

  // 8 x 1 with a colour map of colours (a palette image's record) keeps the colours.
  TRun r6;
  r6.params.BitsPerSample = 8;
  r6.params.SamplesPerPixel = 1;
  // The first entry is pure red in B, G, R order. One sample per pixel would normally ask for a
  // grey map, so the P6 output shows that colour wins over the recorded sample count.
  const TRGB map[2] = {TRGB{0, 0, 255}, TRGB{0, 0, 0}};
  r6.params.SetColorMap(map, 2);
  TIEBitmap red(1, 1, ie24RGB);
  red.Pixels_ie24RGB(0, 0) = map[0];
  out = EncodePxm(red, r6);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("P6 1 1 255\n\xFF\x00\x00", 14));

  TRun r4;
  TIEBitmap empty;
  EncodePxm(empty, r4);
  // An empty bitmap is reported through the abort flag and does not throw, so the returned bytes
  // are ignored.
  EXPECT_TRUE(r4.aborting);
}

TEST(PxmWrite, RoundTripsThroughUs) {
  const TIEPixelFormat formats[] = {ie1g, ie24RGB, ie48RGB, ie16g};
  for (TIEPixelFormat pf : formats) {
    // A width of 37 is not a multiple of 8, so the 1-bit case also covers a partly used last byte.
    TIEBitmap src = Noise(37, 5, pf);
    TRun w;
    // The record must state the source's own depth and sample count, because the encoder converts
    // to what the record asks for and a mismatch would lose data before the comparison.
    w.params.BitsPerSample = pf == ie1g ? 1 : pf == ie48RGB || pf == ie16g ? 16 : 8;
    w.params.SamplesPerPixel = pf == ie1g || pf == ie16g ? 1 : 3;
    std::vector<uint8_t> file = EncodePxm(src, w);
    ASSERT_FALSE(w.aborting);
    TRun r;
    // Needed for the 16-bit formats, which would otherwise be delivered as ie24RGB and fail the
    // format check.
    r.params.IsNativePixelFormat = true;
    TIEBitmap back;
    ASSERT_TRUE(DecodePxm(file, back, r));
    ASSERT_EQ(back.PixelFormat(), pf);
    EXPECT_EQ(Pixels(back), Pixels(src)) << pf;
  }
}

TEST(PxmPeers, NetpbmAndMagickReadWhatWeWrite) {
  if (!HaveTool("pamfile") || !HaveTool("pamtopnm") || !HaveTool("convert")) GTEST_SKIP() << "netpbm or ImageMagick missing";
  TempDir t;
  // One sample in the record: grey pixels give a grey map, colours a pixel map (they are kept).
  struct Case {
    int bps, spp;
    TIEPixelFormat pf;
    bool grey;
    const char* pamfile;
  } cases[] = {{1, 1, ie1g, false, "PBM raw, 41 by 7"},
               {8, 1, ie24RGB, true, "PGM raw, 41 by 7  maxval 255"},
               {8, 1, ie24RGB, false, "PPM raw, 41 by 7  maxval 255"},
               {8, 3, ie24RGB, false, "PPM raw, 41 by 7  maxval 255"},
               {16, 3, ie48RGB, false, "PPM raw, 41 by 7  maxval 65535"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pamfile);
    TIEBitmap src = Noise(41, 7, c.pf, unsigned(c.bps));
    if (c.grey)
      for (int y = 0; y < src.Height(); ++y)
        for (int x = 0; x < src.Width(); ++x) std::memset(src.ScanLine(y) + 3 * x, src.ScanLine(y)[3 * x], 3);
    TRun w;
    w.params.BitsPerSample = c.bps;
    w.params.SamplesPerPixel = c.spp;
    w.params.PXM_Comments = {"made here"};
    const auto f = t / "ours.pnm";
    WriteFileBytes(f, EncodePxm(src, w));
    const CommandResult info = testsupport::Run("pamfile " + Quote(f.string()));
    ASSERT_EQ(info.exitCode, 0) << info.output;
    EXPECT_NE(info.output.find(c.pamfile), std::string::npos) << info.output;
    // Converting the file makes netpbm read the raster too, so a raster that is too short would
    // show up here.
    ASSERT_EQ(testsupport::Run("pamtopnm " + Quote(f.string()) + " > /dev/null").exitCode, 0);
    // Same pixels in ImageMagick (as 8-bit RGB; grey from our own conversion).
    TRun r;
    TIEBitmap back;
    ASSERT_TRUE(DecodePxm(ReadFileBytes(f), back, r));
    Pnm m;
    ASSERT_TRUE(MagickRgb(f, m));
    EXPECT_EQ(m.data, Rgb(back));
  }
}

TEST(PxmPeers, WeReadNetpbmVariantsAsMagickDoes) {
  if (!HaveTool("pnmtoplainpnm") || !HaveTool("pamdepth") || !HaveTool("convert")) GTEST_SKIP() << "tools missing";
  TempDir t;
  TIEBitmap src = Noise(23, 9, ie24RGB, 7);
  TRun w;
  const auto in = t / "in.ppm";
  WriteFileBytes(in, EncodePxm(src, w));
  const std::string cmds[] = {
      "pnmtoplainpnm IN", "pamdepth 1000 IN", "pamdepth 15 IN", "ppmtopgm IN | pamdepth 1",
      "ppmtopgm IN | pamdepth 300 | pnmtoplainpnm", "ppmtopgm IN | pamthreshold | pamtopnm", "ppmtopgm IN | pamthreshold | pamtopnm | pnmtoplainpnm",
  };
  // The loop takes a copy because the placeholder is replaced in place. The trace is set first, so
  // a failure shows the short form of the command.
  for (std::string cmd : cmds) {
    SCOPED_TRACE(cmd);
    cmd.replace(cmd.find("IN"), 2, Quote(in.string()));
    const auto f = t / "v.pnm";
    // The parentheses make both redirections apply to the whole pipeline and not just to its last
    // tool. The exit code tested next is that of the last command in the pipe.
    const CommandResult made = testsupport::Run("sh -c " + Quote("(" + cmd + ") 2>/dev/null > " + Quote(f.string())));
    if (made.exitCode != 0) continue;  // an older netpbm without one of the tools
    TRun r;
    TIEBitmap b;
    ASSERT_TRUE(DecodePxm(ReadFileBytes(f), b, r));
    Pnm m;
    ASSERT_TRUE(MagickRgb(f, m));
    // ImageMagick rounds where we truncate: one level apart at most.
    ExpectNear(Rgb(b), m.data, 1);
  }
}

TEST(PxmCorpus, LoadsEveryFileAsMagickDoes) {
  const auto files = CorpusFiles({".pnm", ".ppm", ".pgm", ".pbm"});
  if (files.empty() || !HaveTool("convert")) GTEST_SKIP() << "no corpus or ImageMagick";
  int loaded = 0, refused = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    TRun r;
    TIEBitmap b;
    const bool ok = DecodePxm(ReadFileBytes(f), b, r);
    Pnm m;
    const bool theirs = MagickRgb(f, m);
    if (!ok) {
      ++refused;
      // A refusal is accepted if ImageMagick fails too or returns no pixels. Files with "negative"
      // in their name are exempt, so we may refuse those even where ImageMagick loads them.
      EXPECT_FALSE(theirs && !m.data.empty() && f.filename().string().find("negative") == std::string::npos);
      continue;
    }
    ++loaded;
    ASSERT_TRUE(theirs);
    ExpectNear(Rgb(b), m.data, 1);
  }
  // The totals are printed because refusals accepted above would otherwise leave no trace in a
  // passing run.
  std::printf("PNM corpus: %d loaded, %d refused\n", loaded, refused);
}

// ---- WBMP -----------------------------------------------------------------------------------

TEST(WbmpRead, MultiByteIntegers) {
  // Each byte carries 7 bits, highest group first, and a set top bit means another byte follows:
  // 0x82 0x2C is 2 * 128 + 44 = 300. Four bytes are the limit, so the largest value is 2^28 - 1. A
  // fifth byte, or a stream that ends while more is promised, gives -1.
  const std::pair<std::vector<uint8_t>, int> cases[] = {
      {{0x00}, 0}, {{0x7F}, 127}, {{0x81, 0x00}, 128}, {{0x82, 0x2C}, 300}, {{0xFF, 0xFF, 0xFF, 0x7F}, (1 << 28) - 1},
      {{0x81}, -1}, {{0x81, 0x81, 0x81, 0x81, 0x01}, -1},
  };
  for (const auto& [bytes, want] : cases) {
    TMemoryStream s(bytes);
    EXPECT_EQ(ReadWbmpInt(s), want);
  }
}

TEST(WbmpRead, RoundTripKeepsLargeImagesWhole) {
  TIEBitmap src = Noise(300, 250, ie1g, 3);
  bool ab = false;
  TProgressRec pr(ab);
  TMemoryStream s;
  EncodeWbmpStream(s, src, pr);
  ASSERT_FALSE(ab);
  // Sizes above 127 take the two-byte form.
  EXPECT_EQ(std::vector<uint8_t>(s.Bytes().begin(), s.Bytes().begin() + 6),
            (std::vector<uint8_t>{0, 0, 0x82, 0x2C, 0x81, 0x7A}));
  TRun r;
  TIEBitmap back;
  // Writing left the position at the end of the stream, so it must be rewound before the decoder
  // can read the same stream.
  s.SetPosition(0);
  DecodeWbmpStream(s, back, r.params, r.progress, false);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(back.Width(), 300);
  EXPECT_EQ(back.Height(), 250);
  EXPECT_EQ(Pixels(back), Pixels(src));

  // A colour image is written as its 1-bit conversion.
  TIEBitmap rgb(10, 2, ie24RGB);
  rgb.Fill(TRGB{255, 255, 255});
  TMemoryStream s2;
  EncodeWbmpStream(s2, rgb, pr);
  // White is 1 here, the opposite of PBM. Ten white pixels fill 0xFF and the top two bits of 0xC0,
  // and the six unused bits are written as 0.
  EXPECT_EQ(s2.Bytes(), (std::vector<uint8_t>{0, 0, 10, 2, 0xFF, 0xC0, 0xFF, 0xC0}));
}

TEST(WbmpRead, DamagedFilesFail) {
  // The short raster case needs 2 bytes for each of 2 rows and has 3. In the last case both sides
  // are 2^28 - 1, so the size has to be checked against the stream before memory is set aside for
  // it.
  const std::vector<uint8_t> cases[] = {
      {0, 0, 0, 1},                    // width 0
      {1, 0, 8, 1, 0xFF},              // type 1
      {0, 0x80, 8, 1, 0xFF},           // fixed header runs on
      {0, 0, 16, 2, 0xFF, 0xFF, 0xFF},  // short raster
      {0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0},  // a size the stream cannot hold
  };
  for (const auto& c : cases) {
    TRun r;
    TIEBitmap b;
    TMemoryStream s(c);
    DecodeWbmpStream(s, b, r.params, r.progress, false);
    EXPECT_TRUE(r.aborting);
  }
}

TEST(WbmpPeers, NetpbmReadsOursAndWeReadTheirs) {
  if (!HaveTool("wbmptopbm") || !HaveTool("pbmtowbmp")) GTEST_SKIP() << "netpbm missing";
  TempDir t;
  TIEBitmap src = Noise(300, 20, ie1g, 9);
  bool ab = false;
  TProgressRec pr(ab);
  TMemoryStream s;
  EncodeWbmpStream(s, src, pr);
  const auto ours = t / "ours.wbmp";
  WriteFileBytes(ours, s.Bytes());
  ASSERT_EQ(testsupport::Run("wbmptopbm " + Quote(ours.string()) + " > " + Quote((t / "o.pbm").string())).exitCode, 0);
  TRun r;
  TIEBitmap viaNetpbm;
  // Going through PBM also checks the polarity, since the two formats store black and white the
  // opposite way round. An inverted encoder would still pass our own round trip but not this.
  ASSERT_TRUE(DecodePxm(ReadFileBytes(t / "o.pbm"), viaNetpbm, r));
  EXPECT_EQ(Pixels(viaNetpbm), Pixels(src));

  ASSERT_EQ(testsupport::Run("pbmtowbmp " + Quote((t / "o.pbm").string()) + " > " + Quote((t / "theirs.wbmp").string())).exitCode, 0);
  TRun r2;
  TIEBitmap theirs;
  TMemoryStream ts(ReadFileBytes(t / "theirs.wbmp"));
  DecodeWbmpStream(ts, theirs, r2.params, r2.progress, false);
  ASSERT_FALSE(r2.aborting);
  EXPECT_EQ(Pixels(theirs), Pixels(src));
}

// ---- raw bitmaps ----------------------------------------------------------------------------

struct TRawCase {
  // The EncodeRaw and DecodeRaw helpers do not pass this on; the codec takes the pixel format from
  // the bitmap. A test must create its bitmap with the same format.
  TIEPixelFormat pf;
  TIOBMPRAWPlanes planes;
  TIOBMPRAWChannelOrder order;
  TIOBMPRAWDataFormat data;
  // Row alignment in bits, not bytes: at 32, a 6-byte row is padded to 8 bytes, and 8 means no
  // padding.
  int align;
};

// The aborting pointer is optional. Without it a failure can be seen only in the returned bytes.
std::vector<uint8_t> EncodeRaw(TIEBitmap& b, const TRawCase& c, bool* aborting = nullptr) {
  TRun run;
  run.params.BMPRAW_Planes = c.planes;
  run.params.BMPRAW_ChannelOrder = c.order;
  run.params.BMPRAW_DataFormat = c.data;
  run.params.BMPRAW_RowAlign = c.align;
  TMemoryStream s;
  EncodeRawBitmapStream(s, b, run.params, run.progress);
  if (aborting) *aborting = run.aborting;
  return s.Bytes();
}

// The bitmap must already have its final size and pixel format, because raw data describes
// neither. The header argument is the number of leading bytes to skip.
bool DecodeRaw(const std::vector<uint8_t>& data, TIEBitmap& b, const TRawCase& c, int header = 0) {
  TRun run;
  run.params.BMPRAW_Planes = c.planes;
  run.params.BMPRAW_ChannelOrder = c.order;
  run.params.BMPRAW_DataFormat = c.data;
  run.params.BMPRAW_RowAlign = c.align;
  run.params.BMPRAW_HeaderSize = header;
  TMemoryStream s(data);
  DecodeRawBitmapStream(s, b, run.params, run.progress);
  return !run.aborting;
}

TEST(RawBitmap, RoundTripsEveryLayout) {
  const TIEPixelFormat formats[] = {ie1g, ie8g, ie16g, ie32f, ie24RGB, ieCMYK, ie48RGB};
  for (TIEPixelFormat pf : formats)
    for (TIOBMPRAWPlanes pl : {plInterleaved, plPlanar})
      for (TIOBMPRAWChannelOrder co : {coRGB, coBGR})
        for (TIOBMPRAWDataFormat df : {dfBinary, dfTextDecimal, dfTextHex})
          for (int align : {8, 64}) {
            // Float samples are written as decimal text even in hex mode, and reading them as hex
            // throws, so this pair has no round trip.
            if (pf == ie32f && df == dfTextHex) continue;
            const TRawCase c{pf, pl, co, df, align};
            SCOPED_TRACE(testing::Message() << pf << " planes " << pl << " order " << co << " data " << df << " align " << align);
            TIEBitmap src = Noise(13, 4, pf, unsigned(pf));
            // Taken before encoding, so that an encoder swapping channels or bytes inside the
            // caller's rows is noticed.
            const TIEBitmap before = src;
            bool ab = false;
            const std::vector<uint8_t> file = EncodeRaw(src, c, &ab);
            ASSERT_FALSE(ab);
            EXPECT_EQ(Pixels(src), Pixels(before));  // the caller's rows are left alone
            TIEBitmap back(13, 4, pf);
            ASSERT_TRUE(DecodeRaw(file, back, c));
            EXPECT_EQ(Pixels(back), Pixels(src));
          }
}

TEST(RawBitmap, LayoutOfTheStoredData) {
  TIEBitmap b(2, 1, ie24RGB);
  b.Pixels_ie24RGB(0, 0) = TRGB{1, 2, 3};  // B G R
  b.Pixels_ie24RGB(1, 0) = TRGB{4, 5, 6};
  // Each pixel is written R, G, B, giving 3 2 1 and 6 5 4, and the 6 bytes are padded to 8 by the
  // 32-bit alignment. The planar cases below hold the same values as one run per channel, so red
  // comes out as 3, 6.
  EXPECT_EQ(EncodeRaw(b, {ie24RGB, plInterleaved, coRGB, dfBinary, 32}),
            (std::vector<uint8_t>{3, 2, 1, 6, 5, 4, 0, 0}));
  EXPECT_EQ(EncodeRaw(b, {ie24RGB, plPlanar, coRGB, dfBinary, 8}), (std::vector<uint8_t>{3, 6, 2, 5, 1, 4}));
  EXPECT_EQ(EncodeRaw(b, {ie24RGB, plPlanar, coBGR, dfBinary, 8}), (std::vector<uint8_t>{1, 4, 2, 5, 3, 6}));
  const std::vector<uint8_t> hex = EncodeRaw(b, {ie24RGB, plInterleaved, coBGR, dfTextHex, 8});
  EXPECT_EQ(std::string(hex.begin(), hex.end()), "0001\n0002\n0003\n0004\n0005\n0006\n");
  TIEBitmap f(1, 1, ie32f);
  *reinterpret_cast<float*>(f.ScanLine(0)) = 0.25f;
  const std::vector<uint8_t> dec = EncodeRaw(f, {ie32f, plInterleaved, coRGB, dfTextHex, 8});
  EXPECT_EQ(std::string(dec.begin(), dec.end()), "0.25\n");  // floats are decimal even in hex mode

  // A decimal comma reads like a point; hex text cannot hold floats.
  TIEBitmap g(2, 1, ie32f);
  // The stray x is skipped as a separator and does not count as a sample. This differs from the
  // text forms of PNM, where a word that is not a number reads as 0.
  ASSERT_TRUE(DecodeRaw(Bytes("0,5 x 1.25"), g, {ie32f, plInterleaved, coRGB, dfTextDecimal, 8}));
  EXPECT_EQ(reinterpret_cast<float*>(g.ScanLine(0))[0], 0.5f);
  EXPECT_EQ(reinterpret_cast<float*>(g.ScanLine(0))[1], 1.25f);
  // This refusal is an exception and not an abort, so a caller that checks only the flag would not
  // catch it.
  EXPECT_THROW(DecodeRaw(Bytes("0"), g, {ie32f, plInterleaved, coRGB, dfTextHex, 8}), EIEException);

  // A 54-byte header is skipped.
  std::vector<uint8_t> withHeader(54, 0xEE);
  withHeader.insert(withHeader.end(), {9, 8, 7});
  TIEBitmap one(1, 1, ie24RGB);
  ASSERT_TRUE(DecodeRaw(withHeader, one, {ie24RGB, plInterleaved, coRGB, dfBinary, 8}, 54));
  // The stored bytes 9, 8, 7 are red, green and blue, which is 7, 8, 9 in the B, G, R order of a
  // TRGB.
  EXPECT_EQ(one.Pixels_ie24RGB(0, 0), (TRGB{7, 8, 9}));
}

TEST(RawBitmap, RefusesWhatItCannotDescribe) {
  TIEBitmap b(4, 4, ie24RGB);
  // Exactly the 4 * 4 * 3 = 48 bytes the bitmap needs, so the cases that use it are refused for
  // their layout or header and not for missing data. The short case has one byte less.
  const std::vector<uint8_t> data(48, 1);
  EXPECT_FALSE(DecodeRaw(data, b, {ie24RGB, plInterleaved, coRGB, dfBinary, 7}));   // alignment
  EXPECT_FALSE(DecodeRaw(data, b, {ie24RGB, plInterleaved, coRGB, dfBinary, 0}));
  EXPECT_FALSE(DecodeRaw(std::vector<uint8_t>(47, 1), b, {ie24RGB, plInterleaved, coRGB, dfBinary, 8}));  // short
  EXPECT_FALSE(DecodeRaw(Bytes("1 2 3"), b, {ie24RGB, plInterleaved, coRGB, dfTextDecimal, 8}));
  EXPECT_FALSE(DecodeRaw(data, b, {ie24RGB, plInterleaved, coRGB, dfBinary, 8}, 100));  // header beyond the end
  TIEBitmap lab(2, 2, ieCIELab);
  EXPECT_FALSE(DecodeRaw(data, lab, {ieCIELab, plInterleaved, coRGB, dfBinary, 8}));
  bool ab = false;
  EncodeRaw(lab, {ieCIELab, plInterleaved, coRGB, dfBinary, 8}, &ab);
  EXPECT_TRUE(ab);
}

TEST(RawBitmapPeers, MatchesMagickRawLayouts) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  TempDir t;
  const auto png = t / "in.png";
  ASSERT_EQ(testsupport::Run("convert -size 17x6 plasma:fractal -seed 3 " + Quote(png.string())).exitCode, 0);
  Pnm ref;
  // The reference is decoded from the stored PNG, which is also the source of the raw files below,
  // so the random picture is made only once.
  ASSERT_TRUE(MagickRgb(png, ref));
  struct Case {
    // ImageMagick options ending in a format prefix and colon, so the file path is appended
    // directly. The same text is used for writing and for reading back.
    std::string spec;
    TRawCase layout;
  } cases[] = {
      {"-depth 8 -interlace plane rgb:", {ie24RGB, plPlanar, coRGB, dfBinary, 8}},
      {"-depth 8 rgb:", {ie24RGB, plInterleaved, coRGB, dfBinary, 8}},
      {"-depth 8 bgr:", {ie24RGB, plInterleaved, coBGR, dfBinary, 8}},
      {"-depth 16 -endian LSB rgb:", {ie48RGB, plInterleaved, coRGB, dfBinary, 8}},
      {"-depth 16 -endian LSB -interlace plane rgb:", {ie48RGB, plPlanar, coRGB, dfBinary, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const auto raw = t / "x.raw";
    ASSERT_EQ(testsupport::Run("convert " + Quote(png.string()) + " " + c.spec + Quote(raw.string())).exitCode, 0);
    // Width and height must match the 17x6 picture made above, as the raw file states neither.
    TIEBitmap b(17, 6, c.layout.pf);
    ASSERT_TRUE(DecodeRaw(ReadFileBytes(raw), b, c.layout));
    ExpectNear(Rgb(b), ref.data, 1);  // 16-bit samples: ImageMagick rounds to 8 bits
    // And ImageMagick reads ours back as the same layout.
    WriteFileBytes(raw, EncodeRaw(b, c.layout));
    const auto back = t / "back.ppm";
    // The size and the layout options stand before the input name, because they tell ImageMagick
    // how to interpret a file without a header.
    ASSERT_EQ(testsupport::Run("convert -size 17x6 " + c.spec + Quote(raw.string()) + " -depth 8 " + Quote("ppm:" + back.string())).exitCode, 0);
    Pnm m;
    ASSERT_TRUE(ReadPnm(back, m));
    ExpectNear(m.data, ref.data, 1);
  }
}

// ---- metafile headers -----------------------------------------------------------------------

std::vector<uint8_t> WmfHeader(bool placeable) {
  std::vector<uint8_t> h;
  if (placeable) {
    h = {0xD7, 0xCD, 0xC6, 0x9A, 0, 0, 0, 0, 0, 0, 0xE8, 0x03, 0xF4, 0x01, 0xE8, 0x03, 0, 0, 0, 0, 0, 0};
  }
  const uint8_t m[18] = {1, 0, 9, 0, 0, 3, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  h.insert(h.end(), m, m + 18);
  return h;
}

TEST(MetafileHeaders, ContentTestsAndSizes) {
  struct Case {
    std::vector<uint8_t> data;
    bool wmf, emf;
  };
  // The signature is at offset 40 and the first byte is 1. The copy cut to 100 bytes still has
  // both, so it is refused for its length alone.
  std::vector<uint8_t> emf(108, 0);
  emf[0] = 1;
  std::memcpy(emf.data() + 40, " EMF", 4);
  std::vector<uint8_t> badParams = WmfHeader(false);
  // Changes one byte near the end of an otherwise accepted plain header, so the content test has
  // to look beyond the leading bytes.
  badParams[16] = 1;
  const Case cases[] = {
      {WmfHeader(true), true, false}, {WmfHeader(false), true, false}, {std::vector<uint8_t>(20, 0), false, false},
      {emf, false, true},             {badParams, false, false},       {std::vector<uint8_t>(emf.begin(), emf.begin() + 100), false, false},
  };
  for (const Case& c : cases) {
    TMemoryStream s(c.data);
    EXPECT_EQ(IsWmfStream(s), c.wmf);
    EXPECT_EQ(IsEmfStream(s), c.emf);
    EXPECT_EQ(s.Position(), 0);
  }
  // A placeable header's box of 1000 x 500 units at 1000 units per inch is 96 x 48 pixels.
  TRun r;
  TMemoryStream s(WmfHeader(true));
  ReadMetafileParams(s, r.params, r.progress);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.params.Width, 96);
  EXPECT_EQ(r.params.Height, 48);
  EXPECT_EQ(r.params.FileType, ioWMF);
  TRun plain;
  TMemoryStream p(WmfHeader(false));
  ReadMetafileParams(p, plain.params, plain.progress);
  // A plain header is recognised as a metafile but has no box, so there is no size to report and
  // the read aborts.
  EXPECT_TRUE(plain.aborting);

  for (const char* name : {"pillow/drawing.wmf", "pillow/drawing.emf"}) {
    const auto f = CorpusFile(name);
    if (!std::filesystem::exists(f)) continue;
    TMemoryStream cs(ReadFileBytes(f));
    const bool isWmf = std::string(name).ends_with("wmf");
    EXPECT_EQ(IsWmfStream(cs), isWmf) << name;
    EXPECT_EQ(IsEmfStream(cs), !isWmf) << name;
  }
}

// ---- through the front end ------------------------------------------------------------------

TEST(PxmModule, Contract) { formatcontract::CheckFormatContract({ioPXM, ".ppm", {ie1g, ie8g, ie24RGB, ie48RGB}, 0}); }

// A wireless bitmap has no content test (its header is a few small integers): it is known by
// its extension only.
TEST(WbmpModule, Contract) { formatcontract::CheckFormatContract({ioWBMP, ".wbmp", {ie1g}, 0, false}); }

// Raw bitmaps are left out of the shared contract: they have neither a header nor an extension,
// so nothing can find them by name or by content; the caller describes the data.
TEST(RawBitmapModule, ThroughTheFrontEnd) {
  TempDir t;
  const auto f = t / "pixels.bin";
  TImageIO out;
  out.IEBitmap()->Assign(Noise(9, 5, ie24RGB, 4));
  out.Params().BMPRAW_ChannelOrder = coBGR;
  out.SaveToFileBMPRAW(f);
  ASSERT_FALSE(out.Aborting);
  // 135 bytes means no header and no row padding: the 27-byte rows would take 28 bytes each if
  // they were aligned to 32 bits.
  EXPECT_EQ(ReadFileBytes(f).size(), 9u * 5u * 3u);

  // The load keeps the caller's prepared bitmap: its size and pixel format describe the data.
  TImageIO in;
  in.IEBitmap()->Allocate(9, 5, ie24RGB);
  // The channel order is not stored in the file, so the reader has to repeat the writer's setting
  // or red and blue would change places.
  in.Params().BMPRAW_ChannelOrder = coBGR;
  ASSERT_TRUE(in.LoadFromFileBMPRAW(f));
  EXPECT_EQ(Pixels(*in.IEBitmap()), Pixels(*out.IEBitmap()));
  EXPECT_EQ(in.IEBitmap()->PixelFormat(), ie24RGB);

  TImageIO none;
  EXPECT_FALSE(none.LoadFromFileBMPRAW(""));
  EXPECT_TRUE(none.Aborting);
}

// The metafile modules read the size from the header; the record keeps the screen resolution
// they set (no default resolution is applied on top).
TEST(MetafileModules, ParametersThroughTheFrontEnd) {
  TempDir t;
  const auto f = t / "box.wmf";
  WriteFileBytes(f, WmfHeader(true));
  EXPECT_EQ(DetectFileType(f), ioWMF);
  TImageIO io;
  io.ParamsFromFile(f);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params().FileType, ioWMF);
  EXPECT_EQ(io.Params().Width, 96);
  EXPECT_EQ(io.Params().Height, 48);
  EXPECT_EQ(io.Params().DpiX(), IEGlobalSettings().DefaultDPIX);

  // A plain metafile states no size.
  WriteFileBytes(f, WmfHeader(false));
  TImageIO plain;
  plain.ParamsFromFile(f);
  // The file keeps its name and extension and only its content has changed, so the type is cleared
  // because the header gives no size, not because of the name.
  EXPECT_EQ(plain.Params().FileType, 0);
}

}  // namespace
