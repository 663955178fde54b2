// TIFF codecs: Deflate and JPEG strips and tiles, separate planes in tiles, old-style JPEG pages,
// damaged compressed data, and pages we write with every compression, checked by libtiff
// (tiffinfo -D, tiffcp) and ImageMagick.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "imageio/params.h"
#include "imageio/tiff/tiff.h"
#include "imageio/tiff/tiff_write.h"
#include "imageio/metadata/tiffifd.h"
#include "imageio/codecs/tifflzw.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// Outcome of one decode. ok is false when the decoder raised the abort flag, and mask stays null
// for a page without alpha. The owning pointers make it movable but not copyable.
struct Loaded {
  bool ok = false;
  TIEBitmap bmp;
  std::unique_ptr<TIEMask> mask;
  std::unique_ptr<TIOParamsVals> params = std::make_unique<TIOParamsVals>();
};

// Decodes the first page from memory. With native set the page keeps its own pixel format, such as
// ie8g for grey, which tests need when they compare scan lines directly.
Loaded LoadBytes(const std::vector<uint8_t>& bytes, bool native = false) {
  Loaded r;
  r.params->SetDefaultParams();
  r.params->IsNativePixelFormat = native;
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  bool aborting = false;
  // The progress record refers to the local flag, so the decoder's abort shows up in aborting,
  // which is read after the call.
  TProgressRec progress(aborting);
  int numi = 0;
  DecodeTiffStream(&r.bmp, s, numi, nullptr, false, false, false, false, r.mask, false, progress, *r.params);
  r.ok = !aborting;
  return r;
}

Loaded LoadFile(const std::filesystem::path& p, bool native = false) { return LoadBytes(ReadFileBytes(p), native); }

// The assertion leaves only this helper: the test is marked as failed, but its next statements
// still run.
void Sh(const std::string& cmd) {
  const CommandResult r = Run(cmd);
  ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
}

// Our bitmap as interleaved R,G,B.
std::vector<uint8_t> Rgb(const TIEBitmap& b) {
  std::vector<uint8_t> v;
  v.reserve(size_t(b.Width()) * b.Height() * 3);
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelRGB(x, y);
      v.insert(v.end(), {c.r, c.g, c.b});
    }
  return v;
}

// ImageMagick's decode as interleaved R,G,B.
std::vector<uint8_t> MagickRgb(const std::filesystem::path& f, const std::filesystem::path& dir, int& w, int& h) {
  const auto ref = dir / "ref.ppm";
  // Alpha is dropped and everything becomes 8-bit colour, so grey, palette and 16-bit pages can
  // all be compared with Rgb() byte by byte. Only the first page is converted.
  const CommandResult r = Run("convert -quiet " + Quote(f.string() + "[0]") + " -alpha off -depth 8 -type TrueColor " +
                              Quote(ref.string()) + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  Pnm pnm;
  // On failure w and h keep the caller's zeros, so the size checks in ExpectLikePeer fail too.
  if (!ReadPnm(ref, pnm)) return {};
  w = pnm.width;
  h = pnm.height;
  return pnm.data;
}

int MaxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Buffers of different size give 1000, more than two bytes can ever differ, so that no tolerance
  // lets them pass.
  if (a.size() != b.size()) return 1000;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

bool HavePeers() { return HaveTool("convert") && HaveTool("tiffcp") && HaveTool("tiffinfo"); }

// Makes the source picture once for each test in a folder of its own. A skip in SetUp also keeps
// the test body from running, so the tests need no tool check for these programs.
class TiffCodecPeers : public ::testing::Test {
protected:
  void SetUp() override {
    if (!HavePeers()) GTEST_SKIP() << "ImageMagick or libtiff tools missing";
    src = dir / "src.png";
    // Smooth enough for JPEG, asymmetric, and of a size no tile or MCU divides.
    Sh("convert -size 75x41 xc: -sparse-color bilinear '0,0 red 74,0 blue 0,40 lime 74,40 white' -depth 8 " +
       Quote(src.string()));
  }
  // Our decode of f against ImageMagick's: exact for lossless codings, close for JPEG.
  void ExpectLikePeer(const std::filesystem::path& f, bool lossy, int tolerance) {
    // Zero sizes can never match a decoded page, so a failed reference decode cannot slip through
    // the comparison.
    int w = 0, h = 0;
    const auto ref = MagickRgb(f, dir.path(), w, h);
    Loaded l = LoadFile(f);
    ASSERT_TRUE(l.ok) << f;
    ASSERT_EQ(l.bmp.Width(), w);
    ASSERT_EQ(l.bmp.Height(), h);
    const auto ours = Rgb(l.bmp);
    // JPEG decoders round differently, so lossy pages are held to 40 dB PSNR over the page and not
    // to a bound for each sample.
    if (lossy)
      EXPECT_GT(Psnr(ours.data(), ref.data(), ref.size()), 40.0);
    else
      EXPECT_LE(MaxDiff(ours, ref), tolerance);
  }
  TempDir dir;
  std::filesystem::path src;
};

// ---- pages made by libtiff ----

TEST_F(TiffCodecPeers, DeflateJpegAndPlanarTilesDecodeAsLibtiffDoes) {
  struct Base {
    const char* name;
    const char* convertArgs;
    // Largest difference allowed in an 8-bit sample. JPEG variants ignore it, as ExpectLikePeer
    // uses PSNR for them.
    int tolerance;
    bool bytes;   // whole-byte samples: the predictor applies
    bool planar;  // 8-bit samples, more than one: libtiff writes separate planes
    bool jpeg;    // 8-bit grey or colour: JPEG applies
  };
  const Base bases[] = {
      {"rgb8", "-type TrueColor -depth 8", 0, true, true, true},
      {"grey8", "-colorspace Gray -type Grayscale -depth 8", 0, true, false, true},
      {"rgb16", "-blur 0x0.7 -type TrueColor -depth 16", 1, true, false, false},
      {"rgba8", "-alpha set -channel A -fx 'i/w' +channel -depth 8", 0, true, true, false},
      {"rgba16", "-alpha set -channel A -fx 'i/w' +channel -depth 16", 1, true, false, false},
      {"cmyk8", "-colorspace CMYK -depth 8", 1, true, true, false},
      {"palette", "-colors 16 -type Palette", 1, false, false, false},
      {"bilevel", "-monochrome -depth 1", 0, false, false, false},
      {"grey4", "-colorspace Gray -type Grayscale -depth 4", 0, false, false, false},
  };
  // One set of tiffcp arguments with what it asks of the base page; the three flags are matched
  // against bytes, planar and jpeg of Base.
  struct Variant {
    const char* args;
    bool needsBytes, needsPlanar, jpeg;
  };
  const Variant variants[] = {
      {"-c zip", false, false, false},
      {"-c zip:2", true, false, false},
      {"-c zip:p9:2 -B", true, false, false},
      {"-c zip -r 7", false, false, false},
      {"-c zip -f lsb2msb", false, false, false},
      {"-c zip:2 -p separate", true, true, false},
      {"-t -w 16 -l 32 -c zip:2", true, false, false},
      {"-t -w 16 -l 16 -p separate -c none", true, true, false},
      {"-t -w 32 -l 16 -p separate -c zip:2 -B", true, true, false},
      {"-t -w 16 -l 16 -p separate -c lzw:2", true, true, false},
      {"-c jpeg -r 16", false, false, true},
      {"-c jpeg:r -r 8", false, false, true},
      {"-c jpeg:90 -r 32", false, false, true},
      {"-t -w 32 -l 32 -c jpeg", false, false, true},
  };
  for (const Base& b : bases) {
    const auto base = dir / (std::string(b.name) + ".tif");
    // The uncompressed base is made once, so each variant differs from it only in how tiffcp
    // stored the samples.
    Sh("convert " + Quote(src.string()) + " " + b.convertArgs + " -compress none " + Quote(base.string()));
    for (const Variant& v : variants) {
      // Leaves out pairs that do not apply: rgb8 runs all 14 variants, grey8 the 10 without
      // separate planes, and bilevel only the 3 plain zip ones.
      if ((v.needsBytes && !b.bytes) || (v.needsPlanar && !b.planar) || (v.jpeg && !b.jpeg)) continue;
      const auto out = dir / (std::string(b.name) + "_v.tif");
      Sh(std::string("tiffcp ") + v.args + " " + Quote(base.string()) + " " + Quote(out.string()));
      SCOPED_TRACE(std::string(b.name) + " " + v.args);
      ExpectLikePeer(out, v.jpeg, b.tolerance);
    }
  }
}

// A libtiff G4 page whose ImageDescription runs to thousands of characters (stored out of line,
// far longer than four bytes a value): the page and its strip arrays still read.
TEST_F(TiffCodecPeers, G4PageWithALongTextTagReads) {
  if (!HaveTool("tiffset")) GTEST_SKIP() << "tiffset missing";
  const auto plain = dir / "page.tif", g4 = dir / "g4.tif";
  Sh("convert " + Quote(src.string()) + " -monochrome -depth 1 -compress none " + Quote(plain.string()));
  Sh("tiffcp -c g4 " + Quote(plain.string()) + " " + Quote(g4.string()));
  const std::string text(3000, 'x');
  // Tag 270 is ImageDescription. It is set after the G4 coding, so the strips themselves stay as
  // libtiff wrote them.
  Sh("tiffset -s 270 " + text + " " + Quote(g4.string()));
  ExpectLikePeer(g4, false, 0);

  const auto bytes = ReadFileBytes(g4);
  // The pixels are right by now; the rest reads the directory directly to check the long text and
  // the strip arrays.
  TIEMemStream ms(bytes.data(), int64_t(bytes.size()));
  TIETIFFIFDReader ifd;
  int n = 0;
  ASSERT_TRUE(ReadTiffIfd(ms, n, 0, ifd));
  EXPECT_EQ(ifd.ReadString(270, true), text);
  std::vector<int64_t> offs, counts;
  ASSERT_GT(ifd.ReadArrayIntegers(offs, 273), 0);
  ASSERT_EQ(ifd.ReadArrayIntegers(counts, 279), int64_t(offs.size()));
  // Tags 273 and 279 are the strip offsets and byte counts; each strip has to end inside the file.
  for (size_t i = 0; i < offs.size(); ++i) EXPECT_LE(uint64_t(offs[i] + counts[i]), bytes.size());
}

TEST_F(TiffCodecPeers, JpegPagesKeepGreyAndRgbSamples) {
  // An RGB JPEG page (no colour transform) and a grey one, read in their native formats.
  const auto rgb = dir / "rgb.tif", grey = dir / "grey.tif";
  Sh("convert " + Quote(src.string()) + " -depth 8 -compress none " + Quote((dir / "b.tif").string()));
  Sh("tiffcp -c jpeg:r -r 8 " + Quote((dir / "b.tif").string()) + " " + Quote(rgb.string()));
  Sh("convert " + Quote(src.string()) + " -colorspace Gray -depth 8 -compress jpeg " + Quote(grey.string()));
  // Native loading must give one 8-bit channel; without that flag the check on ie8g would not tell
  // how the page was stored.
  Loaded g = LoadFile(grey, true);
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.bmp.PixelFormat(), ie8g);
  int w = 0, h = 0;
  const auto ref = MagickRgb(grey, dir.path(), w, h);
  EXPECT_GT(Psnr(Rgb(g.bmp).data(), ref.data(), ref.size()), 40.0);
  Loaded c = LoadFile(rgb);
  ASSERT_TRUE(c.ok);
  // Red stays in the top left corner: no channel swap, no YCbCr transform.
  const TRGB tl = c.bmp.GetPixelRGB(0, 0);
  // The corner is pure red, about (255, 0, 0). Swapped channels would put red near 0, and a YCbCr
  // transform applied to these samples would give 255 - 1.402 * 128, about 76; both miss the bound
  // of 200.
  EXPECT_GT(tl.r, 200);
  EXPECT_LT(tl.b, 60);
}

// ---- hand-built strips ----

template <typename T>
void PutLE(std::vector<uint8_t>& v, T x) {
  // Takes the bytes by shifting, low byte first, so the result does not depend on the host:
  // uint16_t 0x1234 is stored as 34 12.
  for (size_t i = 0; i < sizeof(T); ++i) v.push_back(uint8_t(uint64_t(x) >> (8 * i)));
}

// A little-endian TIFF of one page whose strips are given; entries (tag, type, values) beyond the
// geometry are added as they are (values inline when they fit).
struct Page {
  // With rowsPerStrip at 0 the page is one strip of h rows, and a predictor of 1 writes no
  // predictor tag.
  int w = 0, h = 0, bits = 8, spp = 1, photometric = 1, compression = 1, rowsPerStrip = 0, predictor = 1;
  std::vector<std::vector<uint8_t>> strips;
  // When false, tag 279 is left out altogether, so the reader has to find the strip's length by
  // other means.
  bool writeCounts = true;
  std::vector<int64_t> countOverride;  // replaces the true counts when not empty
  std::vector<std::pair<uint16_t, std::vector<uint32_t>>> longs;  // extra LONG tags
};

// Lays the file out as header, strips, out-of-line arrays and then the IFD. The IFD must stay
// last: two tests below rely on that to extend a finished page without moving any offset.
std::vector<uint8_t> BuildPage(const Page& p) {
  // Bytes 4 to 7 are the IFD's offset, zero for now and filled in once the position is known.
  std::vector<uint8_t> out = {'I', 'I', 42, 0, 0, 0, 0, 0};
  std::vector<uint32_t> offs, counts;
  for (const auto& s : p.strips) {
    offs.push_back(uint32_t(out.size()));
    counts.push_back(uint32_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    // Keeps each part on an even offset. The added byte is not in the strip's count, which was
    // taken before.
    if (out.size() & 1) out.push_back(0);
  }
  if (!p.countOverride.empty()) {
    counts.clear();
    for (int64_t c : p.countOverride) counts.push_back(uint32_t(c));
  }
  struct Ent {
    uint16_t tag, type;
    std::vector<uint32_t> v;
  };
  std::vector<Ent> e = {{256, 4, {uint32_t(p.w)}},
                        {257, 4, {uint32_t(p.h)}},
                        {258, 3, std::vector<uint32_t>(size_t(p.spp), uint32_t(p.bits))},
                        {259, 3, {uint32_t(p.compression)}},
                        {262, 3, {uint32_t(p.photometric)}},
                        {273, 4, offs},
                        {277, 3, {uint32_t(p.spp)}},
                        {278, 4, {uint32_t(p.rowsPerStrip > 0 ? p.rowsPerStrip : p.h)}}};
  if (p.writeCounts) e.push_back({279, 4, counts});
  if (p.predictor != 1) e.push_back({317, 3, {uint32_t(p.predictor)}});
  for (const auto& [tag, v] : p.longs) e.push_back({tag, 4, v});
  // TIFF wants the entries in ascending tag order, while the optional ones were appended at the
  // end.
  std::sort(e.begin(), e.end(), [](const Ent& a, const Ent& b) { return a.tag < b.tag; });
  // Out-of-line arrays first, then the IFD.
  std::vector<uint32_t> where(e.size(), 0);
  for (size_t i = 0; i < e.size(); ++i) {
    const size_t bytes = e[i].v.size() * (e[i].type == 3 ? 2 : 4);
    // Up to four bytes go into the entry itself: two SHORT values fit, three (an RGB page's
    // BitsPerSample) take six bytes and go out of line. where stays 0 for inline entries, which no
    // real array can have since the header is there.
    if (bytes <= 4) continue;
    where[i] = uint32_t(out.size());
    for (uint32_t x : e[i].v) e[i].type == 3 ? PutLE(out, uint16_t(x)) : PutLE(out, x);
  }
  const uint32_t ifd = uint32_t(out.size());
  std::memcpy(&out[4], &ifd, 4);
  PutLE(out, uint16_t(e.size()));
  for (size_t i = 0; i < e.size(); ++i) {
    PutLE(out, e[i].tag);
    PutLE(out, e[i].type);
    PutLE(out, uint32_t(e[i].v.size()));
    std::vector<uint8_t> val;
    if (where[i]) {
      PutLE(val, where[i]);
    } else {
      for (uint32_t x : e[i].v) e[i].type == 3 ? PutLE(val, uint16_t(x)) : PutLE(val, x);
      // A short inline value is filled up with zeros on the right, because the value field is
      // always four bytes and an entry twelve.
      val.resize(4, 0);
    }
    out.insert(out.end(), val.begin(), val.end());
  }
  // A zero offset to the next directory: this is the only page.
  PutLE(out, uint32_t(0));
  return out;
}

std::vector<uint8_t> Zip(const std::vector<uint8_t>& raw, int level = 6) {
  // n goes in as the room available, the worst case for this input, and comes back as the length
  // used, to which the vector is then cut.
  uLongf n = compressBound(uLong(raw.size()));
  std::vector<uint8_t> z(n);
  EXPECT_EQ(compress2(z.data(), &n, raw.data(), uLong(raw.size()), level), Z_OK);
  z.resize(n);
  return z;
}

std::vector<uint8_t> Ramp(size_t n, int step = 1) {
  std::vector<uint8_t> v(n);
  // Values wrap at 256: with a step of 3, entry 86 is 258 and is stored as 2.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * size_t(step));
  return v;
}

TEST(TiffCodecs, DeflateStripsAreBoundedByTheirRows) {
  const int w = 16, h = 8;
  const auto raw = Ramp(size_t(w) * h, 3);
  struct Case {
    const char* name;
    std::function<void(Page&)> change;
    bool ok;
    // Only h is taken literally. Any smaller number means that some row must differ, not how many
    // do.
    int rowsIntact;  // rows equal to the source
  };
  const Case cases[] = {
      {"whole", [](Page&) {}, true, h},
      {"two strips", [&](Page& p) {
         // Strips of 5 and 3 rows, 80 and 48 bytes, so the last one is shorter than rowsPerStrip
         // says.
         p.rowsPerStrip = 5;
         p.strips = {Zip({raw.begin(), raw.begin() + 5 * w}), Zip({raw.begin() + 5 * w, raw.end()})};
       }, true, h},
      // A stream that inflates past the strip's rows: the rest is never produced.
      {"inflates to more", [&](Page& p) {
         // The strip inflates to 128000 bytes while the page needs 128, and its start equals the
         // source, so all rows must still match.
         auto big = raw;
         big.resize(big.size() * 1000, 0x55);
         p.strips = {Zip(big)};
       }, true, h},
      {"ends early", [&](Page& p) { p.strips[0].resize(p.strips[0].size() / 2); }, true, 0},
      {"no byte counts", [](Page& p) { p.writeCounts = false; }, true, h},
      {"zero byte count", [](Page& p) { p.countOverride = {0}; }, true, h},
      {"count past the end", [](Page& p) { p.countOverride = {0x7FFFFFFF}; }, true, h},
      {"garbage", [](Page& p) { p.strips = {std::vector<uint8_t>(40, 0xFF)}; }, false, 0},
      {"predictor 3 on bytes", [](Page& p) { p.predictor = 3; }, false, 0},
  };
  // Both TIFF codes for Deflate, 8 and the older 32946, have to behave the same.
  for (int code : {8, 32946})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(code));
      Page p;
      p.w = w;
      p.h = h;
      p.compression = code;
      p.strips = {Zip(raw)};
      // Runs after the defaults are set, because some changes edit the strip already there, such
      // as the one that cuts it in half.
      c.change(p);
      // Native loading keeps one byte a pixel, so each scan line can be compared with w bytes of
      // raw.
      Loaded l = LoadBytes(BuildPage(p), true);
      EXPECT_EQ(l.ok, c.ok);
      if (!l.ok) continue;
      ASSERT_EQ(l.bmp.PixelFormat(), ie8g);
      int intact = 0;
      for (int y = 0; y < h; ++y) intact += std::memcmp(l.bmp.ScanLine(y), &raw[size_t(y) * w], w) == 0;
      if (c.rowsIntact == h)
        EXPECT_EQ(intact, h);
      else
        EXPECT_LT(intact, h);
    }
}

TEST(TiffCodecs, PredictorUndoesEveryWholeByteStride) {
  // 16-bit RGBA and RGB, CMYK with alpha, grey with alpha.
  struct Case {
    int bits, spp, photometric;
    // Values for ExtraSamples, tag 338; 2 marks the last sample as unassociated alpha. Empty means
    // that the tag is not written.
    std::vector<uint32_t> extra;
  };
  const Case cases[] = {{16, 4, 2, {2}}, {8, 5, 5, {2}}, {16, 3, 2, {}}, {8, 2, 1, {2}}, {8, 3, 2, {}}, {16, 1, 1, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits x " + std::to_string(c.spp));
    const int w = 7, h = 3, bps = c.bits / 8;
    std::vector<uint8_t> raw(size_t(w) * h * c.spp * bps), diff;
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 37 + (i >> 3));
    diff = raw;
    // Horizontal differencing, little-endian samples.
    const int stride = c.spp;
    for (int y = 0; y < h; ++y) {
      uint8_t* r = &diff[size_t(y) * w * c.spp * bps];
      const uint8_t* o = &raw[size_t(y) * w * c.spp * bps];
      // Stops at stride: the first pixel of each row has no left neighbour and is stored as it is.
      for (int i = w * stride - 1; i >= stride; --i) {
        if (bps == 1) {
          // Differences wrap modulo 256. In the first row of the five-sample case sample 8 is 41
          // and sample 3 is 111, so 186 is stored, and 111 + 186 gives 41 again.
          r[i] = uint8_t(o[i] - o[i - stride]);
        } else {
          const uint16_t a = uint16_t(o[2 * i] | o[2 * i + 1] << 8), b = uint16_t(o[2 * (i - stride)] | o[2 * (i - stride) + 1] << 8);
          // The subtraction is made on whole 16-bit values, since a borrow from the low byte has
          // to reach the high one.
          const uint16_t d = uint16_t(a - b);
          r[2 * i] = uint8_t(d);
          r[2 * i + 1] = uint8_t(d >> 8);
        }
      }
    }
    auto page = [&](const std::vector<uint8_t>& data, int predictor) {
      Page p;
      p.w = w;
      p.h = h;
      p.bits = c.bits;
      p.spp = c.spp;
      p.photometric = c.photometric;
      p.compression = 8;
      p.predictor = predictor;
      p.strips = {Zip(data)};
      if (!c.extra.empty()) p.longs = {{338, c.extra}};
      return BuildPage(p);
    };
    // The same samples are stored plainly and differenced. Comparing the two decodes tests the
    // predictor alone, whatever the colour conversion does afterwards.
    Loaded plain = LoadBytes(page(raw, 1)), predicted = LoadBytes(page(diff, 2));
    ASSERT_TRUE(plain.ok && predicted.ok);
    EXPECT_EQ(Rgb(plain.bmp), Rgb(predicted.bmp));
    // An alpha sample must give a mask in both decodes or in neither; its rows are then compared
    // as well, since Rgb() does not cover them.
    ASSERT_EQ(bool(plain.mask), bool(predicted.mask));
    if (plain.mask) {
      for (int y = 0; y < h; ++y) {
        EXPECT_EQ(0, std::memcmp(plain.mask->ScanLine(y), predicted.mask->ScanLine(y), w));
      }
    }
  }
}

TEST(TiffCodecs, DamagedLzwAndFaxDataFail) {
  // A code beyond the table right after Clear.
  Page lzw;
  lzw.w = 8;
  lzw.h = 4;
  lzw.compression = 5;
  // Read as 9-bit codes from the high bit these are 256 (Clear), 255 and 384. Only a few codes
  // past 257 can exist by then, so 384 is invalid and the page has to fail.
  lzw.strips = {{0x80, 0x3F, 0xF0, 0x00, 0x00, 0x00}};
  EXPECT_FALSE(LoadBytes(BuildPage(lzw)).ok);
  // A short LZW strip yields the rows it has.
  TMemoryStream ms;
  void* id = nullptr;
  const auto two = Ramp(16);
  EncodeTiffLzw(two.data(), 16, &ms, &id);
  // The call without data ends the stream; id carries the encoder's state from the first call to
  // this one.
  EncodeTiffLzw(nullptr, 0, &ms, &id);
  // 16 bytes fill two of the four 8-pixel rows, so the strip is sound but too short for the page.
  lzw.strips = {ms.Bytes()};
  Loaded shortStrip = LoadBytes(BuildPage(lzw), true);
  ASSERT_TRUE(shortStrip.ok);
  // The last byte of the data, 8 + 7 = 15. Row 3 was never supplied and has to read as zeros.
  EXPECT_EQ(shortStrip.bmp.ScanLine(1)[7], 15);
  EXPECT_EQ(shortStrip.bmp.ScanLine(3)[7], 0);
  // A fax page with one damaged row loads, as fax readers take it; the other rows are intact.
  {
    TIEBitmap bw(64, 40, ie1g);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 64; ++x) bw.SetPixels_ie1g(x, y, ((x / 5) ^ (y / 3)) & 1);
    TIOParamsVals p;
    p.BitsPerSample = 1;
    p.SamplesPerPixel = 1;
    p.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
    p.TIFF_Compression = ioTIFF_G3FAX1D;
    TMemoryStream ms;
    bool aborting = false;
    TProgressRec pr(aborting);
    // The encoder works on a copy, so bw remains the reference for the row comparison below.
    TIEBitmap copy(bw);
    ASSERT_EQ(EncodeTiffStream(ms, false, &copy, pr, p), 1);
    std::vector<uint8_t> bytes = ms.Bytes();
    TMemoryStream rs(bytes);
    TIETIFFIFDReader r;
    int n = 0;
    ASSERT_TRUE(ReadTiffIfd(rs, n, 0, r));
    const int64_t off = r.ReadInteger(273, 0, 0), cnt = r.ReadInteger(279, 0, 0);
    // Inverts one byte halfway through the first strip, using the offset and count from the page's
    // own directory.
    bytes[size_t(off + cnt / 2)] ^= 0xFF;
    Loaded l = LoadBytes(bytes);
    ASSERT_TRUE(l.ok);
    int same = 0;
    // Eight bytes are the 64 one-bit pixels of a row.
    for (int y = 0; y < 40; ++y) same += std::memcmp(l.bmp.ScanLine(y), bw.ScanLine(y), 8) == 0;
    // At least half the rows must survive, yet not all 40, which would mean that the damage never
    // touched the picture.
    EXPECT_GE(same, 20);
    EXPECT_LT(same, 40);
  }
  // Fax codes that are not codes.
  for (int code : {2, 3, 4}) {
    Page fax;
    fax.w = 64;
    fax.h = 4;
    fax.bits = 1;
    fax.photometric = 0;
    fax.compression = code;
    fax.strips = {std::vector<uint8_t>(32, 0x00)};
    fax.strips[0][5] = 0x01;
    fax.strips[0][9] = 0x03;
    SCOPED_TRACE(code);
    EXPECT_FALSE(LoadBytes(BuildPage(fax)).ok);
  }
}

TEST(TiffCodecs, UncompressedYCbCrOfOddWidthMatchesLibtiff) {
  if (!HaveTool("tiff2rgba") || !HaveTool("convert")) GTEST_SKIP();
  TempDir dir;
  // 2 x 1 subsampling: each group is Y0 Y1 Cb Cr; an odd width ends in a group whose second
  // pixel lies outside the page.
  const int w = 5, h = 3;
  // A row has (5 + 1) / 2 = 3 groups of four bytes, 12 bytes in all. The second Y of the last
  // group has no pixel and must not spill into the next row.
  std::vector<uint8_t> raw;
  for (int y = 0; y < h; ++y)
    for (int g = 0; g < (w + 1) / 2; ++g)
      raw.insert(raw.end(), {uint8_t(40 + 50 * g + 10 * y), uint8_t(70 + 50 * g), uint8_t(90 + 40 * y), uint8_t(200 - 30 * g)});
  Page p;
  p.w = w;
  p.h = h;
  p.spp = 3;
  p.photometric = 6;
  p.strips = {raw};
  // The page with YCbCrSubSampling 2,1 (two SHORTs inline) added to its IFD, which comes last.
  auto withSubsampling = [&]() {
    // Page::longs can write only LONG values, while this tag takes two SHORTs, so the entry is put
    // into the finished page by hand.
    std::vector<uint8_t> b = BuildPage(p);
    const uint32_t ifd = uint32_t(b[4] | b[5] << 8 | b[6] << 16 | uint32_t(b[7]) << 24);
    const uint16_t n = uint16_t(b[ifd] | b[ifd + 1] << 8);
    // Everything before the directory is copied unchanged. The stored offsets all point into that
    // part, so a longer IFD leaves them valid.
    std::vector<uint8_t> out(b.begin(), b.begin() + ifd);
    PutLE(out, uint16_t(n + 1));
    std::vector<uint8_t> e530;
    PutLE(e530, uint16_t(530));
    PutLE(e530, uint16_t(3));
    PutLE(e530, uint32_t(2));
    PutLE(e530, uint16_t(2));
    PutLE(e530, uint16_t(1));
    bool put = false;
    for (int i = 0; i < n; ++i) {
      // Entries follow the two-byte count and take 12 bytes each.
      const size_t at = ifd + 2 + 12 * size_t(i);
      const uint16_t tag = uint16_t(b[at] | b[at + 1] << 8);
      // Keeps the tags in ascending order by inserting before the first higher one; if there is
      // none, the entry goes at the end after the loop.
      if (!put && tag > 530) {
        out.insert(out.end(), e530.begin(), e530.end());
        put = true;
      }
      out.insert(out.end(), b.begin() + long(at), b.begin() + long(at) + 12);
    }
    if (!put) out.insert(out.end(), e530.begin(), e530.end());
    PutLE(out, uint32_t(0));
    return out;
  };
  const std::vector<uint8_t> bytes = withSubsampling();
  const auto f = dir / "ycc.tif";
  WriteFileBytes(f, bytes);
  // libtiff does the YCbCr conversion here, and ImageMagick then reads only plain RGBA, so the
  // reference does not depend on its own handling of subsampling.
  Sh("tiff2rgba -c none " + Quote(f.string()) + " " + Quote((dir / "ref.tif").string()));
  int rw = 0, rh = 0;
  const auto ref = MagickRgb(dir / "ref.tif", dir.path(), rw, rh);
  Loaded l = LoadBytes(bytes);
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(rw, w);
  ASSERT_EQ(rh, h);
  EXPECT_LE(MaxDiff(Rgb(l.bmp), ref), 2);
}

// ---- old-style JPEG built from separate strips ----

TEST(TiffCodecs, OldStyleJpegStripsShareTheHeaderOfTheFirst) {
  if (!HaveTool("cjpeg") || !HaveTool("convert")) GTEST_SKIP();
  TempDir dir;
  const int w = 48, rps = 16, strips = 3, h = rps * strips;
  // Each strip is a JPEG of its own rows with the same tables; the page keeps strip 0's header
  // (to its start-of-scan) at JPEGInterchangeFormat and only the scan data of later strips.
  std::vector<std::vector<uint8_t>> jpegs;
  for (int i = 0; i < strips; ++i) {
    const auto f = dir / ("s" + std::to_string(i) + ".jpg");
    // Flat colours whose red is 40, 120 and 200 tell the strips apart. Without subsampling an MCU
    // is 8 x 8, so 16 rows end on a whole MCU.
    Sh("convert -size " + std::to_string(w) + "x" + std::to_string(rps) + " xc:'rgb(" + std::to_string(40 + 80 * i) +
       ",100,200)' ppm:- | cjpeg -quality 90 -sample 1x1 > " + Quote(f.string()));
    jpegs.push_back(ReadFileBytes(f));
  }
  // Finds the start-of-scan marker FF DA, searching after the two bytes of the start marker; 0
  // means that there is none.
  auto sos = [](const std::vector<uint8_t>& j) {
    for (size_t i = 2; i + 1 < j.size(); ++i)
      if (j[i] == 0xFF && j[i + 1] == 0xDA) return i;
    return size_t(0);
  };
  const size_t k0 = sos(jpegs[0]);
  ASSERT_GT(k0, 0u);
  const std::vector<uint8_t> header(jpegs[0].begin(), jpegs[0].begin() + long(k0));
  Page p;
  p.w = w;
  p.h = h;
  p.spp = 3;
  p.photometric = 6;
  p.compression = 6;
  p.rowsPerStrip = rps;
  // The first strip keeps its start-of-scan segment, so header and strip joined together make a
  // complete JPEG again.
  p.strips.push_back({jpegs[0].begin() + long(k0), jpegs[0].end()});
  for (int i = 1; i < strips; ++i) {
    const size_t k = sos(jpegs[size_t(i)]);
    // Skips the marker and its segment. The two-byte length is big-endian and includes itself: for
    // three components it is 12, so the scan data starts at k + 14.
    const size_t segEnd = k + 2 + (size_t(jpegs[size_t(i)][k + 2]) << 8 | jpegs[size_t(i)][k + 3]);
    p.strips.push_back({jpegs[size_t(i)].begin() + long(segEnd), jpegs[size_t(i)].end()});
  }
  // JPEGInterchangeFormat points at the header, stored after the IFD.
  auto build = [&](Page q) {
    q.longs = {{513, {0}}, {514, {uint32_t(header.size())}}};
    std::vector<uint8_t> bytes = BuildPage(q);
    // The page is built twice. A changed offset value does not alter the file's length, so the
    // size of the first build is where the header lands after the second.
    q.longs[0].second[0] = uint32_t(bytes.size());
    bytes = BuildPage(q);
    bytes.insert(bytes.end(), header.begin(), header.end());
    return bytes;
  };
  Loaded l = LoadBytes(build(p));
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.bmp.Width(), w);
  ASSERT_EQ(l.bmp.Height(), h);
  for (int i = 0; i < strips; ++i) {
    // Samples the middle of strip i, at rows 8, 24 and 40; a wrongly joined strip would show
    // another strip's red or a broken colour.
    const TRGB c = l.bmp.GetPixelRGB(w / 2, rps * i + rps / 2);
    EXPECT_NEAR(c.r, 40 + 80 * i, 4) << i;
    EXPECT_NEAR(c.b, 200, 4) << i;
  }
  // The last strip cut past half its rows still loads.
  Page cut = p;
  cut.strips.back().resize(cut.strips.back().size() * 3 / 4);
  EXPECT_TRUE(LoadBytes(build(cut)).ok);
  // Hostile: strip 0's first segment claims more than the file holds.
  Page bad = p;
  // Overwrites the length that follows the marker with 65535, far more than this small file has.
  bad.strips[0][2] = 0xFF;
  bad.strips[0][3] = 0xFF;
  // No result is checked: either outcome will do, as long as the decoder returns without reading
  // beyond its data.
  LoadBytes(build(bad));
}

// ---- pages we write ----

TIEBitmap Picture(int w, int h) {
  // Red rises along x, green along y, and blue swings between 28 and 228, so swapped channels or a
  // shifted row change the picture. The max() keeps a side of one pixel from dividing by zero.
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      TRGB& p = b.Pixels_ie24RGB(x, y);
      p.r = uint8_t(x * 255 / std::max(w - 1, 1));
      p.g = uint8_t(y * 255 / std::max(h - 1, 1));
      p.b = uint8_t(128 + 100 * std::sin(x * 0.1));
    }
  return b;
}

TEST(TiffCodecsWrite, EveryCompressionPassesLibtiffAndDecodesTheSame) {
  if (!HavePeers()) GTEST_SKIP();
  TempDir dir;
  struct Case {
    const char* name;
    TIEPixelFormat pf;
    TIOTIFFCompression c;
    int zipLevel;
    TIOJPEGColorspace cs;
    // The values expected in tags 259 and 262. ZIP and DEFLATE are both written as 32946, and the
    // colour space chosen for JPEG decides the photometric value.
    int64_t wantCode, wantPhotometric;
    bool lossy;
  };
  const Case cases[] = {
      {"none", ie24RGB, ioTIFF_UNCOMPRESSED, 0, ioJPEG_RGB, 1, 2, false},
      {"packbits", ie24RGB, ioTIFF_PACKBITS, 0, ioJPEG_RGB, 32773, 2, false},
      {"lzw", ie24RGB, ioTIFF_LZW, 0, ioJPEG_RGB, 5, 2, false},
      {"zip fastest", ie24RGB, ioTIFF_ZIP, 0, ioJPEG_RGB, 32946, 2, false},
      {"deflate default", ie24RGB, ioTIFF_DEFLATE, 1, ioJPEG_RGB, 32946, 2, false},
      {"zip best", ie24RGB, ioTIFF_ZIP, 2, ioJPEG_RGB, 32946, 2, false},
      {"zip grey", ie8g, ioTIFF_ZIP, 2, ioJPEG_RGB, 32946, 1, false},
      {"zip alpha", ie24RGB, ioTIFF_ZIP, 1, ioJPEG_RGB, 32946, 2, false},
      {"ccitt 1d", ie1g, ioTIFF_CCITT1D, 0, ioJPEG_RGB, 2, 0, false},
      {"g3 1d", ie1g, ioTIFF_G3FAX1D, 0, ioJPEG_RGB, 3, 0, false},
      {"g3 2d", ie1g, ioTIFF_G3FAX2D, 0, ioJPEG_RGB, 3, 0, false},
      {"g4", ie1g, ioTIFF_G4FAX, 0, ioJPEG_RGB, 4, 0, false},
      {"jpeg ycbcr", ie24RGB, ioTIFF_JPEG, 0, ioJPEG_YCbCr, 7, 6, true},
      {"jpeg rgb", ie24RGB, ioTIFF_JPEG, 0, ioJPEG_RGB, 7, 2, true},
      {"jpeg grey", ie8g, ioTIFF_JPEG, 0, ioJPEG_RGB, 7, 1, true},
      {"jpeg cmyk", ie24RGB, ioTIFF_JPEG, 0, ioJPEG_CMYK, 7, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap b = Picture(83, 37);
    TIOParamsVals p;
    if (c.pf == ie1g) {
      TIEBitmap bw(83, 37, ie1g);
      for (int y = 0; y < 37; ++y)
        for (int x = 0; x < 83; ++x) bw.SetPixels_ie1g(x, y, ((x / 5) ^ (y / 3)) & 1);
      b = bw;
      p.BitsPerSample = 1;
      p.SamplesPerPixel = 1;
      // Asks for black as zero, yet the fax cases expect photometric 0, white as zero, in the
      // file; the pixels must still come back unchanged.
      p.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
    } else if (c.pf == ie8g) {
      TIEBitmap g(83, 37, ie8g);
      for (int y = 0; y < 37; ++y)
        for (int x = 0; x < 83; ++x) g.ScanLine(y)[x] = uint8_t(x * 3 + y);
      b = g;
      p.BitsPerSample = 8;
      p.SamplesPerPixel = 1;
    }
    // The case's name switches alpha on, so renaming "zip alpha" would silently drop that part of
    // the test.
    const bool alpha = std::string(c.name).find("alpha") != std::string::npos;
    if (alpha) {
      TIEBitmap& a = b.AlphaChannel();
      for (int y = 0; y < 37; ++y)
        for (int x = 0; x < 83; ++x) a.ScanLine(y)[x] = uint8_t(x * 3);
    }
    p.TIFF_Compression = c.c;
    p.TIFF_ZIPCompression = c.zipLevel;
    p.TIFF_JPEGColorSpace = c.cs;
    p.TIFF_JPEGQuality = 95;
    // Given in the parameters, so the LZW case does not depend on a compressor in the global
    // settings.
    p.TIFF_LZWCompFunc = EncodeTiffLzw;
    TMemoryStream ms;
    bool aborting = false;
    TProgressRec pr(aborting);
    ASSERT_EQ(EncodeTiffStream(ms, false, &b, pr, p), 1);
    ASSERT_FALSE(aborting);
    const auto f = dir / "ours.tif";
    ms.SaveToFile(f);
    // The -D option makes tiffinfo read the image data too, so damaged strips are reported and not
    // just bad tags.
    const CommandResult info = testsupport::Run("tiffinfo -D " + Quote(f.string()) + " 2>&1");
    EXPECT_EQ(info.exitCode, 0) << info.output;
    EXPECT_EQ(info.output.find("Warning"), std::string::npos) << info.output;
    // The missing first letter lets the search find both "Error" and "error".
    EXPECT_EQ(info.output.find("rror"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Compression Scheme"), std::string::npos);
    {
      TMemoryStream rs(ms.Bytes());
      TIETIFFIFDReader r;
      int n = 0;
      ASSERT_TRUE(ReadTiffIfd(rs, n, 0, r));
      EXPECT_EQ(r.ReadInteger(259, 0, 0), c.wantCode);
      EXPECT_EQ(r.ReadInteger(262, 0, -1), c.wantPhotometric);
      if (c.wantCode == 32946 && c.pf == ie24RGB) {
        // Plain RGB is written with horizontal differencing, a page with alpha without it.
        EXPECT_EQ(r.ReadInteger(317, 0, 1), alpha ? 1 : 2);
      }
      if (alpha) {
        EXPECT_EQ(r.ReadInteger(277, 0, 0), 4);
      }
    }
    // libtiff decompresses our strips; ImageMagick reads its plain copy.
    const auto plain = dir / "plain.tif";
    // With the strips already expanded by libtiff, a difference found below points at our encoding
    // and not at ImageMagick's codecs.
    Sh("tiffcp -c none " + Quote(f.string()) + " " + Quote(plain.string()));
    int w = 0, h = 0;
    const auto theirs = MagickRgb(plain, dir.path(), w, h);
    ASSERT_EQ(w, 83);
    ASSERT_EQ(h, 37);
    const auto source = Rgb(b);
    Loaded ours = LoadFile(f);
    ASSERT_TRUE(ours.ok);
    const auto back = Rgb(ours.bmp);
    if (c.lossy) {
      // Compression itself costs quality, so 30 dB against the source is enough. Two decoders of
      // the same data must agree far more closely, hence 40 dB between them.
      EXPECT_GT(Psnr(theirs.data(), source.data(), source.size()), 30.0);
      EXPECT_GT(Psnr(back.data(), theirs.data(), theirs.size()), 40.0);
    } else {
      EXPECT_EQ(MaxDiff(theirs, source), 0);
      EXPECT_EQ(MaxDiff(back, source), 0);
    }
    if (alpha) {
      ASSERT_TRUE(ours.mask);
      // Alpha was set to x * 3, so column 10 holds 30 in every row.
      EXPECT_EQ(ours.mask->GetPixel(10, 3), 30);
    }
  }
}

// ---- the corpus ----

TEST(TiffCodecsCorpus, EveryTiffLoadsOrFailsCleanly) {
  const auto files = CorpusFiles({".tif", ".tiff", ".btf"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    Loaded l = LoadFile(f);
    // A file may fail to load, but one reported as loaded must have a picture.
    if (l.ok) {
      EXPECT_FALSE(l.bmp.IsEmpty());
    }
    // The second pass takes the native-format paths through the decoder; only its return matters,
    // not its result.
    Loaded n = LoadFile(f, true);
    (void)n;
  }
}

// The LZW hook is installed by the library's start-up; the tests stand in for it.
[[maybe_unused]] const bool kLzwHook = [] {
  // Runs while the program's globals are initialised, before any test, and leaves a hook alone
  // that is already there. The returned value serves only to give the constant its initialiser.
  if (!IEGlobalSettings().DefTIFF_LZWDECOMPFUNC) IEGlobalSettings().DefTIFF_LZWDECOMPFUNC = DecodeTiffLzw;
  return true;
}();

}  // namespace
