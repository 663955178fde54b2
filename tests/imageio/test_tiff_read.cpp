// The TIFF reader: pages made by ImageMagick and libtiff (every byte order, BigTIFF, strips and
// tiles, each pixel layout) decode as ImageMagick decodes them; parameters and metadata of
// hand-built files; damaged and hostile files fail cleanly; the whole corpus loads safely.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "imageio/tiff/tiff_exif.h"
#include "imageio/metadata/icc.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff.h"
#include "imageio/codecs/tifflzw.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// ---- a hand builder of little-endian TIFF / BigTIFF files ----

struct E {
  uint16_t tag = 0, type = 0;
  // Counts values, not bytes: three rationals have count 3 and 24 bytes in val.
  uint64_t count = 0;
  std::vector<uint8_t> val;  // little-endian values
  int ifdRef = -1;           // value = offset of that directory
  int blobRef = -1;          // value = offset of that blob
};

// Appends the low n bytes of x, lowest first. By default the argument's type sets the width, so
// uint16_t(42) gives 2A 00 and a cast at the call decides the size in the file. Widening to 64
// bits first lets n exceed the size of T, as when Build writes 8-byte positions.
template <typename T>
void PutLE(std::vector<uint8_t>& v, T x, int n = sizeof(T)) {
  for (int i = 0; i < n; ++i) v.push_back(uint8_t(uint64_t(x) >> (8 * i)));
}

// Type 3 is SHORT. The count comes from the number of values, so a list such as {8, 8, 8} gives
// one entry with count 3 and 6 bytes.
E Short(uint16_t tag, std::vector<uint16_t> vals) {
  E e{tag, 3, vals.size(), {}};
  for (auto v : vals) PutLE(e.val, v);
  return e;
}
// Type 4 is LONG, four bytes per value, so a single one fits inside a classic entry and two go out
// of line.
E Long(uint16_t tag, std::vector<uint32_t> vals) {
  E e{tag, 4, vals.size(), {}};
  for (auto v : vals) PutLE(e.val, v);
  return e;
}
// Pairs are numerator, then denominator. Type 5 is unsigned; for type 10, the signed kind, the
// caller passes the two's complement bits, so uint32_t(-7) over 10 reads back as -0.7.
E Rational(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> vals, uint16_t type = 5) {
  E e{tag, type, vals.size(), {}};
  for (auto [n, d] : vals) {
    PutLE(e.val, n);
    PutLE(e.val, d);
  }
  return e;
}
// The terminating zero belongs to the count, as TIFF asks: "S" is stored with count 2.
E Ascii(uint16_t tag, const std::string& s) {
  E e{tag, 2, s.size() + 1, {}};
  e.val.assign(s.begin(), s.end());
  e.val.push_back(0);
  return e;
}
// The count is the number of bytes, which is right for one-byte types alone: 7 (UNDEFINED) by
// default, or 1 (BYTE) where a test passes it.
E Undef(uint16_t tag, const std::vector<uint8_t>& b, uint16_t type = 7) { return E{tag, type, b.size(), b}; }
// k is an index into TiffLayout::ifds. The value stays empty here, because the directory's offset
// is unknown until Build has placed everything.
E IfdPtr(uint16_t tag, int k) {
  E e{tag, 4, 1, {}};
  e.ifdRef = k;
  return e;
}
// Works like IfdPtr, with k counting TiffLayout::blobs. It holds a single offset, so a page with
// several strips or tiles needs its offsets written by hand.
E BlobPtr(uint16_t tag, int k) {
  E e{tag, 4, 1, {}};
  e.blobRef = k;
  return e;
}

// The plan that Build turns into bytes. Entries refer to directories and blobs by index, so tests
// can change sizes or add parts without working out offsets.
struct TiffLayout {
  bool big = false;
  std::vector<std::vector<E>> ifds;
  // Indexes into ifds in the order of the next-IFD links; the first is the one the header points
  // to. A directory left out, such as an EXIF or GPS one, is still written, but can be reached
  // only through an IfdPtr entry.
  std::vector<int> chain = {0};
  std::vector<std::vector<uint8_t>> blobs;
};

// Works in two passes: the first gives a position to each blob and directory, the second writes
// them in that same order. The file is header, blobs, then each IFD followed by its long values.
// The layout is taken by value because entries get sorted and pointers filled in. A change to the
// size of anything written must be made in both passes.
std::vector<uint8_t> Build(TiffLayout layout) {
  const bool big = layout.big;
  const int posSize = big ? 8 : 4;
  const size_t entrySize = big ? 20 : 12;
  // Pointers are LONG in classic files, LONG8 in BigTIFF.
  for (auto& ifd : layout.ifds)
    for (E& e : ifd)
      if (e.ifdRef >= 0 || e.blobRef >= 0) {
        // Type 16 is LONG8. The zero bytes stand in at the final width, so the measuring pass
        // already counts the pointer as an inline value.
        e.type = big ? 16 : 4;
        e.val.assign(size_t(posSize), 0);
      }
  std::vector<uint64_t> blobOff, ifdOff;
  // The header takes 8 bytes, or 16 in BigTIFF, and blob 0 follows at once. A test that writes
  // blob offsets by hand relies on this.
  uint64_t pos = big ? 16 : 8;
  for (auto& b : layout.blobs) {
    blobOff.push_back(pos);
    // Odd lengths are padded to keep the next offset even, so a 3-byte blob takes 4. The writing
    // pass adds the same pad byte.
    pos += b.size() + (b.size() & 1);
  }
  for (auto& ifd : layout.ifds) {
    // TIFF wants the entries in ascending tag order. Sorting here lets tests append tags in any
    // order, and means that indexes into an ifd hold only until Build, which sorts its own copy.
    std::sort(ifd.begin(), ifd.end(), [](const E& a, const E& b) { return a.tag < b.tag; });
    ifdOff.push_back(pos);
    // The directory takes its entry count, the entries and the next-IFD link. A classic one with 9
    // entries needs 2 + 108 + 4 = 114 bytes before its long values.
    pos += (big ? 8 : 2) + ifd.size() * entrySize + posSize;
    for (E& e : ifd)
      if (e.val.size() > size_t(posSize)) pos += e.val.size() + (e.val.size() & 1);
  }
  std::vector<uint8_t> out;
  out.push_back('I');
  out.push_back('I');
  if (big) {
    // The BigTIFF header has version 43, the offset size 8 and a zero word before its 8-byte
    // position; the classic one has 42 and a 4-byte position.
    PutLE(out, uint16_t(43));
    PutLE(out, uint16_t(8));
    PutLE(out, uint16_t(0));
    PutLE(out, uint64_t(ifdOff[size_t(layout.chain[0])]));
  } else {
    PutLE(out, uint16_t(42));
    PutLE(out, uint32_t(ifdOff[size_t(layout.chain[0])]));
  }
  for (auto& b : layout.blobs) {
    out.insert(out.end(), b.begin(), b.end());
    if (b.size() & 1) out.push_back(0);
  }
  for (size_t k = 0; k < layout.ifds.size(); ++k) {
    auto& ifd = layout.ifds[k];
    // Checks that both passes agree. If they drift apart, the pointers already written lead to the
    // wrong bytes.
    EXPECT_EQ(out.size(), ifdOff[k]);
    // Long values start right after the next-IFD link. They are gathered in data while the entries
    // are written, so an entry's pointer is this position plus what data holds so far.
    uint64_t dataPos = ifdOff[k] + (big ? 8 : 2) + ifd.size() * entrySize + posSize;
    std::vector<uint8_t> data;
    if (big)
      PutLE(out, uint64_t(ifd.size()));
    else
      PutLE(out, uint16_t(ifd.size()));
    for (E& e : ifd) {
      // All positions are known by now, so a pointer may lead forward, backward or to its own
      // directory, which the sub-IFD loop case uses.
      if (e.ifdRef >= 0) e.val.clear(), PutLE(e.val, ifdOff[size_t(e.ifdRef)], posSize);
      if (e.blobRef >= 0) e.val.clear(), PutLE(e.val, blobOff[size_t(e.blobRef)], posSize);
      PutLE(out, e.tag);
      PutLE(out, e.type);
      PutLE(out, e.count, posSize);
      if (e.val.size() <= size_t(posSize)) {
        // Short values sit at the start of the value field with zeros behind them: the SHORT 8
        // becomes 08 00 00 00 in a classic file.
        std::vector<uint8_t> v = e.val;
        v.resize(size_t(posSize), 0);
        out.insert(out.end(), v.begin(), v.end());
      } else {
        PutLE(out, dataPos + data.size(), posSize);
        data.insert(data.end(), e.val.begin(), e.val.end());
        if (e.val.size() & 1) data.push_back(0);
      }
    }
    // Zero ends the chain. With chain {0, 1}, directory 0 links to 1 and directory 1 gets zero, as
    // does a directory that is not in the chain.
    uint64_t next = 0;
    for (size_t c = 0; c + 1 < layout.chain.size(); ++c)
      if (size_t(layout.chain[c]) == k) next = ifdOff[size_t(layout.chain[c + 1])];
    PutLE(out, next, posSize);
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// A minimal grey page: w x h 8-bit pixels in one strip (blob 0).
TiffLayout GreyPage(int w, int h, std::vector<uint8_t> pixels) {
  TiffLayout s;
  s.blobs.push_back(std::move(pixels));
  // Tests replace entries by position, so this order matters: 2 is bits per sample, 3 compression,
  // 4 photometric, 5 strip offset, 7 rows per strip and 8 strip byte count. New entries belong at
  // the end.
  s.ifds.push_back({Long(256, {uint32_t(w)}), Long(257, {uint32_t(h)}), Short(258, {8}), Short(259, {1}),
                    Short(262, {1}), BlobPtr(273, 0), Short(277, {1}), Long(278, {uint32_t(h)}),
                    Long(279, {uint32_t(w * h)})});
  return s;
}

struct Loaded {
  bool ok = false;
  int numi = 0;
  TIEBitmap bmp;
  // Stays null when the page yields no alpha mask, so tests check it before use.
  std::unique_ptr<TIEMask> mask;
  std::unique_ptr<TIOParamsVals> params = std::make_unique<TIOParamsVals>();
};

// Decodes from the stream's current position, which lets a test start inside a larger buffer. The
// setup runs after the defaults, or they would overwrite its choices. Failure comes back through
// the aborting flag, and the result is returned either way, so numi and params can be examined
// after a failed load.
Loaded Load(TStream& s, const std::function<void(TIOParamsVals&)>& setup = {}, bool preview = false,
            bool translateBase = false) {
  Loaded r;
  r.params->SetDefaultParams();
  if (setup) setup(*r.params);
  bool aborting = false;
  TProgressRec progress(aborting);
  DecodeTiffStream(&r.bmp, s, r.numi, nullptr, false, false, false, translateBase, r.mask, preview, progress,
                   *r.params);
  r.ok = !aborting;
  return r;
}

Loaded LoadBytes(const std::vector<uint8_t>& bytes, const std::function<void(TIOParamsVals&)>& setup = {},
                 bool preview = false) {
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  return Load(s, setup, preview);
}

Loaded LoadFile(const std::filesystem::path& p, const std::function<void(TIOParamsVals&)>& setup = {}) {
  TIEWideFileStream s(p, fmOpenRead);
  return Load(s, setup);
}

// A failed ASSERT returns from this helper alone. The calling test is marked as failed but runs on
// with whatever files exist.
void Sh(const std::string& cmd) {
  const CommandResult r = Run(cmd);
  ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
}

// Largest channel difference between our bitmap (as RGB) and a reference PPM/PAM, and whether
// the sizes agree.
int MaxDiff(const TIEBitmap& bmp, const Pnm& ref) {
  // Channels differ by 255 at most, so 1000 marks a size mismatch that no tolerance in use can let
  // pass.
  if (bmp.Width() != ref.width || bmp.Height() != ref.height) return 1000;
  int worst = 0;
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x) {
      const TRGB c = bmp.GetPixelRGB(x, y);
      const uint8_t* p = &ref.data[(size_t(y) * ref.width + x) * ref.channels];
      // References with fewer than three channels are grey, so their first sample is compared with
      // all three of ours.
      const int rr = p[0], gg = ref.channels >= 3 ? p[1] : p[0], bb = ref.channels >= 3 ? p[2] : p[0];
      worst = std::max({worst, std::abs(c.r - rr), std::abs(c.g - gg), std::abs(c.b - bb)});
    }
  return worst;
}

bool HavePeers() { return HaveTool("convert") && HaveTool("tiffcp"); }

// Gives each test a temporary directory of its own and the 37 x 23 picture src.png. A skip in
// SetUp also keeps the test body from running, so the tests need not look for convert and tiffcp
// themselves.
class TiffPeers : public ::testing::Test {
protected:
  void SetUp() override {
    if (!HavePeers()) GTEST_SKIP() << "ImageMagick or libtiff tools missing";
    src = dir / "src.png";
    // An asymmetric picture with every colour different along both axes.
    Sh("convert -size 37x23 xc: -sparse-color bilinear '0,0 red 36,0 blue 0,22 lime 36,22 white' -depth 8 " +
       Quote(src.string()));
  }
  // Our decode of f (page `page`) against ImageMagick's.
  void ExpectLikePeer(const std::filesystem::path& f, int page = 0, int tolerance = 0,
                      const std::function<void(TIOParamsVals&)>& setup = {}) {
    // The name is reused by each call, which works because the comparison ends before the next
    // call overwrites the file.
    const auto ref = dir / "ref.ppm";
    Sh("convert " + Quote(f.string() + "[" + std::to_string(page) + "]") + " -alpha off -depth 8 " +
       Quote(ref.string()));
    Pnm pnm;
    ASSERT_TRUE(ReadPnm(ref, pnm));
    // The page is set first, so a setup passed by the test can still override it.
    Loaded l = LoadFile(f, [&](TIOParamsVals& p) {
      p.SetImageIndex(page);
      if (setup) setup(p);
    });
    ASSERT_TRUE(l.ok) << f;
    EXPECT_LE(MaxDiff(l.bmp, pnm), tolerance) << f;
  }
  // The same for many files (their first pages), with ImageMagick run once for all.
  template <class Made>
  void ExpectAllLikePeer(const std::vector<Made>& made) {
    std::string cmd = "convert";
    // Taking just the first page of each input gives one output per file, which keeps the number
    // in ref%d.ppm equal to the index in made. A multi-page input without [0] would shift all
    // later references.
    for (const Made& m : made) cmd += " " + Quote(m.file.string() + "[0]");
    Sh(cmd + " -alpha off -depth 8 +adjoin " + Quote((dir / "ref%d.ppm").string()));
    for (size_t i = 0; i < made.size(); ++i) {
      SCOPED_TRACE(made[i].trace);
      Pnm pnm;
      EXPECT_TRUE(ReadPnm(dir / ("ref" + std::to_string(i) + ".ppm"), pnm));
      Loaded l = LoadFile(made[i].file);
      EXPECT_TRUE(l.ok) << made[i].file;
      // A file that fails to load is recorded and passed over, so the remaining files are still
      // compared.
      if (l.ok) {
        EXPECT_LE(MaxDiff(l.bmp, pnm), made[i].tolerance) << made[i].file;
      }
    }
  }
  TempDir dir;
  std::filesystem::path src;
};

// ---- pixels against the peers ----

TEST_F(TiffPeers, EveryLayoutAndCodingDecodesAsImageMagickDoes) {
  struct Case {
    const char* name;
    const char* convertArgs;  // how the base page is made from src.png
    int tolerance;            // 16-bit samples and 16-bit colour maps may round either way
    bool bytes;               // 8 or 16 bits per sample (the predictor needs whole bytes)
    bool planar;              // libtiff can rewrite it with separate planes
  };
  const Case cases[] = {
      {"rgb8", "-type TrueColor -depth 8", 0, true, true},
      {"grey8", "-colorspace Gray -type Grayscale -depth 8", 0, true, false},
      {"grey16", "-blur 0x0.7 -colorspace Gray -type Grayscale -depth 16", 1, true, false},
      {"rgb16", "-blur 0x0.7 -type TrueColor -depth 16", 1, true, false},
      {"bilevel", "-monochrome -depth 1", 0, false, false},
      {"palette", "-colors 16 -type Palette", 1, false, false},
      {"palette8", "-colors 200 -type Palette -depth 8", 1, true, false},
      {"grey4", "-colorspace Gray -type Grayscale -depth 4", 0, false, false},
      {"palette2", "-colors 4 -type Palette -depth 2", 1, false, false},
      {"rgba", "-alpha set -channel A -fx 'i/w' +channel -depth 8", 0, true, true},
  };
  // libtiff rewrites each page in every coding and layout the reader handles.
  struct Variant {
    const char* args;
    // A variant is dropped when it needs what the case lacks: lzw:2, the predictor, is not tried
    // on bilevel, and separate planes are tried just on rgb8 and rgba.
    bool needsBytes, needsPlanar;
  };
  // In tiffcp's options, -B writes big-endian, -8 BigTIFF, -r sets the rows per strip, and -t with
  // -w and -l makes tiles. With 5 rows per strip the 23 rows end in a short strip of 3, and 16 x
  // 16 tiles overhang the 37 x 23 page at the right and bottom.
  const Variant variants[] = {{"-c none", false, false},          {"-c packbits", false, false},
                              {"-c lzw", false, false},           {"-c lzw:2", true, false},
                              {"-B -c none", false, false},       {"-B -c lzw:2", true, false},
                              {"-8 -c none", false, false},       {"-8 -B -c packbits", false, false},
                              {"-c none -r 5", false, false},     {"-t -w 16 -l 16 -c none", false, false},
                              {"-t -w 16 -l 16 -c packbits", false, false},
                              {"-B -t -w 32 -l 16 -c lzw", false, false},
                              {"-c none -p separate", false, true}, {"-c lzw:2 -p separate -B", true, true}};
  // Every file is made first (libtiff's rewrites in one shell), then ImageMagick decodes them all
  // in one run.
  struct Made {
    std::filesystem::path file;
    std::string trace;
    int tolerance;
  };
  std::vector<Made> made;
  // The rewrites are joined with semicolons, so without set -e the shell would report the last
  // command's status and hide an earlier failure.
  std::string rewrites = "set -e";
  for (const Case& c : cases) {
    const auto base = dir / (std::string(c.name) + ".tif");
    Sh("convert " + Quote(src.string()) + " " + c.convertArgs + " -compress none " + Quote(base.string()));
    made.push_back({base, c.name, c.tolerance});
    for (const Variant& v : variants) {
      if ((v.needsBytes && !c.bytes) || (v.needsPlanar && !c.planar)) continue;
      // made grows with each file, so its size gives every variant a distinct name. They must all
      // exist side by side, since the comparison comes after the loop.
      const auto out = dir / (std::string(c.name) + "_v" + std::to_string(made.size()) + ".tif");
      rewrites += std::string("; tiffcp ") + v.args + " " + Quote(base.string()) + " " + Quote(out.string());
      made.push_back({out, std::string(c.name) + " " + v.args, c.tolerance});
    }
  }
  Sh(rewrites);
  ExpectAllLikePeer(made);
}

TEST_F(TiffPeers, BilevelCcittPagesDecode) {
  const auto base = dir / "bw.tif";
  Sh("convert " + Quote(src.string()) + " -monochrome -depth 1 -compress none " + Quote(base.string()));
  // These cover one-dimensional and two-dimensional Group 3, Group 4, and Group 3 with fill bits
  // before the line ends.
  for (const char* v : {"-c g3", "-c g3:2d", "-c g4", "-c g3:2d:fill"}) {
    const auto out = dir / "bw_v.tif";
    Sh(std::string("tiffcp ") + v + " " + Quote(base.string()) + " " + Quote(out.string()));
    SCOPED_TRACE(v);
    ExpectLikePeer(out);
  }
  // WhiteIsZero twin of a BlackIsZero page: the same picture.
  const auto miw = dir / "miw.tif";
  Sh("convert " + Quote(src.string()) + " -monochrome -compress Group4 -define quantum:polarity=min-is-white " +
     Quote(miw.string()));
  ExpectLikePeer(miw);
}

TEST_F(TiffPeers, AlphaGoesToTheMaskAndCmykToInks) {
  const auto rgba = dir / "rgba.tif";
  Sh("convert " + Quote(src.string()) + " -alpha set -channel A -fx 'i/w' +channel -depth 8 -compress none " +
     Quote(rgba.string()));
  ExpectLikePeer(rgba);
  Loaded l = LoadFile(rgba);
  ASSERT_TRUE(l.ok && l.mask);
  const auto alphaRef = dir / "a.pgm";
  Sh("convert " + Quote(rgba.string()) + " -alpha extract -depth 8 " + Quote(alphaRef.string()));
  Pnm a;
  ASSERT_TRUE(ReadPnm(alphaRef, a));
  ASSERT_EQ(l.mask->Width(), a.width);
  int worst = 0;
  // The alpha is a ramp from left to right, so a shifted or mirrored mask would show up as a
  // difference.
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      worst = std::max(worst, std::abs(l.mask->GetPixel(x, y) - a.data[size_t(y) * a.width + x]));
  EXPECT_EQ(worst, 0);

  // Native CMYK keeps the inks (stored inverted) exactly as the file holds them.
  const auto cmyk = dir / "cmyk.tif";
  Sh("convert " + Quote(src.string()) + " -colorspace CMYK -depth 8 -compress none " + Quote(cmyk.string()));
  const auto raw = dir / "cmyk.raw";
  Sh("convert " + Quote(cmyk.string()) + " -depth 8 cmyk:" + Quote(raw.string()));
  const std::vector<uint8_t> inks = ReadFileBytes(raw);
  Loaded c = LoadFile(cmyk, [](TIOParamsVals& p) { p.IsNativePixelFormat = true; });
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.bmp.PixelFormat(), ieCMYK);
  // 37 x 23 pixels of four inks make 3404 bytes. This must hold before the loop below indexes into
  // inks.
  ASSERT_EQ(inks.size(), size_t(37 * 23 * 4));
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37 * 4; ++x)
      ASSERT_EQ(c.bmp.ScanLine(y)[x], 255 - inks[size_t(y) * 37 * 4 + x]) << x << "," << y;
  // Without the native flag the same page comes back converted to 24-bit RGB.
  Loaded c24 = LoadFile(cmyk);
  EXPECT_TRUE(c24.ok);
  EXPECT_EQ(c24.bmp.PixelFormat(), ie24RGB);
}

TEST_F(TiffPeers, NativeFormatsKeepTheFileSamples) {
  const auto g16 = dir / "g16.tif";
  Sh("convert " + Quote(src.string()) + " -colorspace Gray -depth 16 -compress none " + Quote(g16.string()));
  const auto pal = dir / "pal.tif";
  Sh("convert " + Quote(src.string()) + " -colors 100 -type Palette -compress none " + Quote(pal.string()));
  // Both byte orders hold the same samples, so the decoded rows must match one reference made from
  // the first file. A missing byte swap shows up in one of the two rounds.
  for (const char* order : {"", "-B"}) {
    const auto g16b = dir / "g16b.tif";
    Sh(std::string("tiffcp ") + order + " " + Quote(g16.string()) + " " + Quote(g16b.string()));
    Loaded l = LoadFile(g16b, [](TIOParamsVals& p) { p.IsNativePixelFormat = true; });
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(l.bmp.PixelFormat(), ie16g);
    const auto raw = dir / "g16.raw";
    Sh("convert " + Quote(g16.string()) + " -depth 16 -endian LSB gray:" + Quote(raw.string()));
    const auto ref = ReadFileBytes(raw);
    // Compares the 74 bytes of samples in a row and leaves out any padding after them.
    for (int y = 0; y < 23; ++y) ASSERT_EQ(std::memcmp(l.bmp.ScanLine(y), &ref[size_t(y) * 37 * 2], 37 * 2), 0);
  }
  Loaded p = LoadFile(pal, [](TIOParamsVals& q) { q.IsNativePixelFormat = true; });
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.bmp.PixelFormat(), ie8p);
  EXPECT_GE(p.params->ColorMapCount(), 16);
  // One step of difference is allowed, because 16-bit colour map values may round either way.
  ExpectLikePeer(pal, 0, 1, [](TIOParamsVals& q) { q.IsNativePixelFormat = true; });
}

TEST_F(TiffPeers, MultiPageFilesSelectPagesAndCountThem) {
  const auto a = dir / "a.tif", b = dir / "b.tif", c = dir / "c.tif", multi = dir / "multi.tif";
  Sh("convert " + Quote(src.string()) + " -compress none " + Quote(a.string()));
  Sh("convert " + Quote(src.string()) + " -flop -colorspace Gray -compress none " + Quote(b.string()));
  // The exclamation mark makes convert ignore the aspect ratio. The page is then exactly 20 wide,
  // which is how the test below recognises the third page.
  Sh("convert " + Quote(src.string()) + " -resize 20x10! -compress none " + Quote(c.string()));
  Sh("tiffcp -c packbits " + Quote(a.string()) + " " + Quote(b.string()) + " " + Quote(c.string()) + " " +
     Quote(multi.string()));
  for (const char* order : {"", "-B -8"}) {
    const auto m = dir / "m.tif";
    Sh(std::string("tiffcp ") + order + " " + Quote(multi.string()) + " " + Quote(m.string()));
    for (int page = 0; page < 3; ++page) ExpectLikePeer(m, page);
    Loaded third = LoadFile(m, [](TIOParamsVals& p) { p.SetImageIndex(2); });
    EXPECT_EQ(third.params->ImageCount(), 3);
    EXPECT_EQ(third.numi, 3);
    EXPECT_EQ(third.bmp.Width(), 20);
    // Indexes start at 0, so 3 is one past the last page. It has to fail rather than fall back to
    // another page.
    Loaded beyond = LoadFile(m, [](TIOParamsVals& p) { p.SetImageIndex(3); });
    EXPECT_FALSE(beyond.ok);
  }
}

TEST_F(TiffPeers, OrientationTurnsPagesUprightOnce) {
  // Indexed by the orientation value itself. Values run from 1 to 8, so entry 0 is a filler.
  const char* names[] = {"", "TopLeft", "TopRight", "BottomRight", "BottomLeft",
                         "LeftTop", "RightTop", "RightBottom", "LeftBottom"};
  for (int o = 1; o <= 8; ++o) {
    const auto f = dir / "o.tif";
    Sh("convert " + Quote(src.string()) + " -compress none -orient " + names[o] + " " + Quote(f.string()));
    const auto ref = dir / "ref.ppm";
    Sh("convert " + Quote(f.string()) + " -auto-orient -depth 8 " + Quote(ref.string()));
    Pnm pnm;
    ASSERT_TRUE(ReadPnm(ref, pnm));
    Loaded l = LoadFile(f, [](TIOParamsVals& p) { p.SetEnableAdjustOrientation(true); });
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(MaxDiff(l.bmp, pnm), 0) << "orientation " << o;
    // The pixels are upright now: a save must not turn them again.
    EXPECT_EQ(l.params->TIFF_Orientation(), 1);
    EXPECT_EQ(l.params->EXIF_Orientation(), 1);
    // Without the adjustment the tag keeps the file's value, so a caller can still turn the
    // picture itself.
    Loaded keep = LoadFile(f);
    EXPECT_EQ(keep.params->TIFF_Orientation(), o);
  }
}

TEST_F(TiffPeers, MetadataBlocksReachTheRecord) {
  if (!HaveTool("exiftool")) GTEST_SKIP();
  const auto f = dir / "meta.tif";
  Sh("convert " + Quote(src.string()) + " -compress none " + Quote(f.string()));
  Sh("exiftool -q -overwrite_original -XMP-dc:Title=XmpTitle -IPTC:ObjectName=IptcName " +
     Quote(f.string()));
  Loaded l = LoadFile(f);
  ASSERT_TRUE(l.ok);
  EXPECT_NE(l.params->XMP_Info().find("XmpTitle"), std::string::npos);
  // Record 2, dataset 5 is the IPTC ObjectName that exiftool wrote above.
  EXPECT_EQ(l.params->ReadIPTCField(2, 5), "IptcName");
  const auto icc = CorpusFile("pillow/hopper.iccprofile.tif");
  if (std::filesystem::exists(icc)) {
    // The profile's length is counted by exiftool and wc, independently of our reader; stoll stops
    // at the newline that wc prints.
    const CommandResult len = testsupport::Run("exiftool -b -ICC_Profile " + Quote(icc.string()) + " | wc -c");
    Loaded h = LoadFile(icc);
    ASSERT_TRUE(h.params->HasInputICCProfile());
    EXPECT_EQ(h.params->InputICCProfile().RawLength(), std::stoll(len.output));
  }
}

TEST_F(TiffPeers, ResolutionInCentimetresBecomesDotsPerInchOnce) {
  const auto f = dir / "cm.tif";
  Sh("convert " + Quote(src.string()) + " -units PixelsPerCentimeter -density 118.11 -compress none " +
     Quote(f.string()));
  Loaded l = LoadFile(f);
  ASSERT_TRUE(l.ok);
  // 118.11 x 2.54 is 299.9994. The whole-number DPI rounds to 300, while the EXIF field checked
  // next keeps the fraction.
  EXPECT_EQ(l.params->DpiX(), 300);
  EXPECT_NEAR(l.params->EXIF_XResolution(), 118.11 * 2.54, 1e-3);
  // The unit follows the values, so no later reader converts a second time.
  EXPECT_EQ(l.params->EXIF_ResolutionUnit, 2);
  const auto none = dir / "nores.tif";
  TiffLayout s = GreyPage(2, 2, {1, 2, 3, 4});
  WriteFileBytes(none, Build(s));
  Loaded d = LoadFile(none);
  // A page with no resolution tags takes the DPI from the global settings.
  EXPECT_EQ(d.params->DpiX(), IEGlobalSettings().DefaultDPIX);
}

// ---- hand-built files: parameters, faults, hostile values ----

TEST(TiffRead, BigTiffAndEmbeddedTiffsReadTheirSubDirectoriesAtTheirOwnBase) {
  for (bool big : {false, true}) {
    TiffLayout s = GreyPage(2, 1, {10, 20});
    // 34665 points to the EXIF directory, 34853 to GPS, and 40965 inside the EXIF one to
    // interoperability. The numbers 1, 2 and 3 are places in ifds, so the push_back calls below
    // must keep their order.
    s.ifds[0].push_back(IfdPtr(34665, 1));
    s.ifds[0].push_back(IfdPtr(34853, 2));
    s.ifds.push_back({Rational(33434, {{1, 250}}), Rational(37380, {{uint32_t(-7), 10}}, 10),
                      Undef(36864, {'0', '2', '3', '0'}), IfdPtr(40965, 3)});
    s.ifds.push_back({Undef(0, {2, 3, 0, 0}, 1), Ascii(1, "S"), Rational(2, {{10, 1}, {30, 1}, {0, 1}}),
                      Ascii(3, "E"), Rational(4, {{20, 1}, {15, 1}, {0, 1}})});
    s.ifds.push_back({Ascii(1, "R98"), Undef(2, {'0', '1', '0', '0'})});
    s.big = big;
    const std::vector<uint8_t> tiff = Build(s);
    // The same TIFF alone and behind 33 bytes of something else.
    for (int prefix : {0, 33}) {
      SCOPED_TRACE(std::string(big ? "BigTIFF" : "classic") + " prefix " + std::to_string(prefix));
      std::vector<uint8_t> bytes(size_t(prefix), 0xAB);
      bytes.insert(bytes.end(), tiff.begin(), tiff.end());
      TIEMemStream ms(bytes.data(), int64_t(bytes.size()));
      // Offsets inside the TIFF count from its own header. The stream is set there and
      // translateBase passed as true; a reader that took them from the start of the stream would
      // land 33 bytes too early.
      ms.SetPosition(prefix);
      Loaded l = Load(ms, {}, false, true);
      ASSERT_TRUE(l.ok);
      const TIOParamsVals& p = *l.params;
      EXPECT_EQ(p.TIFF_BigTIFF, big);
      EXPECT_TRUE(p.EXIF_HasEXIFData);
      EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime(), 1.0 / 250);
      EXPECT_DOUBLE_EQ(p.EXIF_ExposureBiasValue(), -0.7);
      EXPECT_EQ(p.EXIF_ExifVersion, "0230");
      EXPECT_EQ(p.EXIF_GPSVersionID, "2.3.0.0");
      EXPECT_EQ(p.EXIF_GPSLatitudeRef, "S");
      // 10 degrees and 30 minutes make 10.5, negative because the reference is S. The longitude,
      // 20 degrees 15 minutes E, stays positive at 20.25.
      EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitude(), -10.5);
      EXPECT_DOUBLE_EQ(p.EXIF_GPSLongitude(), 20.25);
      // A coordinate the file does not have stays absent.
      EXPECT_EQ(p.EXIF_GPSDestLatitudeRef, "");
      EXPECT_EQ(p.EXIF_InteropIndex, "R98");
      EXPECT_EQ(p.EXIF_InteropVersion, "0100");
      EXPECT_EQ(l.bmp.GetPixelRGB(1, 0).g, 20);
      // Parameters only, from the embedded position, restore the stream position.
      TIOParamsVals q;
      // The decode above has moved the stream, so it is set back to the TIFF header before the
      // parameters are read.
      ms.SetPosition(prefix);
      LoadTiffStreamParams(ms, q);
      EXPECT_EQ(ms.Position(), prefix);
      EXPECT_DOUBLE_EQ(q.EXIF_ExposureTime(), 1.0 / 250);
      EXPECT_EQ(q.Width, 2);
    }
  }
}

TEST(TiffRead, FieldsOfTheMainDirectory) {
  TiffLayout s = GreyPage(3, 2, {0, 50, 100, 150, 200, 250});
  auto& d = s.ifds[0];
  d.push_back(Ascii(269, "doc"));
  d.push_back(Ascii(270, "a picture"));
  d.push_back(Ascii(271, "Maker"));
  d.push_back(Ascii(285, "page"));
  // One tag holds two numbers: page 4 and the total of 9.
  d.push_back(Short(297, {4, 9}));
  // Unit 3 is the centimetre. It applies to the resolutions and the positions below, so 11811/100
  // becomes 299.9994 dots per inch.
  d.push_back(Short(296, {3}));
  d.push_back(Rational(282, {{11811, 100}}));
  d.push_back(Rational(283, {{11811, 100}}));
  d.push_back(Rational(286, {{254, 100}}));  // 2.54 cm = 1 inch
  d.push_back(Rational(287, {{762, 100}}));  // 7.62 cm = 3 inches
  d.push_back(Short(18246, {3}));
  // The XP tags hold UTF-16 text as plain bytes, so each character goes in as two, low byte first,
  // with a two-byte zero at the end.
  std::vector<uint8_t> xp;
  for (char16_t ch : std::u16string(u"Titl\u00e9")) PutLE(xp, uint16_t(ch));
  PutLE(xp, uint16_t(0));
  d.push_back(Undef(40091, xp, 1));
  Loaded l = LoadBytes(Build(s), {}, true);
  ASSERT_TRUE(l.ok);
  const TIOParamsVals& p = *l.params;
  EXPECT_EQ(p.TIFF_DocumentName, "doc");
  EXPECT_EQ(p.TIFF_ImageDescription, "a picture");
  EXPECT_EQ(p.EXIF_ImageDescription, "a picture");
  EXPECT_EQ(p.EXIF_Make, "Maker");
  EXPECT_EQ(p.TIFF_PageName, "page");
  EXPECT_EQ(p.TIFF_PageNumber, 4);
  EXPECT_EQ(p.TIFF_PageCount, 9);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_NEAR(p.EXIF_XResolution(), 299.9994, 1e-9);
  // Positions in centimetres end up in inches, the unit the writer stores.
  EXPECT_EQ(p.TIFF_XPos, 1);
  EXPECT_EQ(p.TIFF_YPos, 3);
  EXPECT_EQ(p.EXIF_XPRating, 3);
  EXPECT_EQ(p.EXIF_XPTitle, u"Titl\u00e9");
  EXPECT_EQ(p.Width, 3);
  EXPECT_EQ(p.TIFF_ByteOrder, ioLittleEndian);
  // Make and description sit in the main directory. Without a pointer to an EXIF directory they do
  // not count as EXIF data.
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  // Preview leaves the bitmap alone.
  EXPECT_TRUE(l.bmp.IsEmpty());
}

TEST(TiffRead, DamagedAndHostilePagesFailCleanly) {
  struct Case {
    const char* name;
    // Edits a fresh 4 x 3 GreyPage before it is built, so the indexes used below follow the order
    // in which GreyPage lists its entries.
    std::function<void(TiffLayout&)> damage;
    bool ok;
  };
  const Case cases[] = {
      {"bits differ", [](TiffLayout& s) { s.ifds[0][2] = Short(258, {8, 8, 16}); }, false},
      {"bits agree", [](TiffLayout& s) {
         // The remove and append put the tag at the end of the list, where Build's sort has to
         // bring it back into place. The case is a control: one valid bit depth must still load.
         s.ifds[0].erase(std::remove_if(s.ifds[0].begin(), s.ifds[0].end(), [](const E& e) { return e.tag == 258; }),
                         s.ifds[0].end());
         s.ifds[0].push_back(Short(258, {8}));
       }, true},
      {"zero width", [](TiffLayout& s) { s.ifds[0][0] = Long(256, {0}); }, false},
      {"huge page", [](TiffLayout& s) {
         // Each side is 2147483647, about 4.6e18 pixels in all, a size to refuse and not to
         // allocate.
         s.ifds[0][0] = Long(256, {0x7FFFFFFF});
         s.ifds[0][1] = Long(257, {0x7FFFFFFF});
       }, false},
      {"no strip offsets", [](TiffLayout& s) { s.ifds[0].erase(s.ifds[0].begin() + 5); }, false},
      // Nothing of the page is in the file: a blank picture would report damage as success.
      {"strip offset beyond the file", [](TiffLayout& s) { s.ifds[0][5] = Long(273, {0x7FFFFFF0}); }, false},
      {"rows per strip all ones", [](TiffLayout& s) { s.ifds[0][7] = Long(278, {0xFFFFFFFF}); }, true},
      {"huge colour map bits", [](TiffLayout& s) {
         // 31 bits per index would call for 2^31 colours, while the map added below holds three
         // values in total.
         s.ifds[0][2] = Short(258, {31});
         s.ifds[0][4] = Short(262, {3});
         s.ifds[0].push_back(Short(320, {1, 2, 3}));
       }, false},
      {"unknown compression", [](TiffLayout& s) { s.ifds[0][3] = Short(259, {34712}); }, false},
      {"lzw garbage", [](TiffLayout& s) { s.ifds[0][3] = Short(259, {5}); }, false},
      {"sub-IFD loop", [](TiffLayout& s) { s.ifds[0].push_back(IfdPtr(34665, 0)); }, true},
      {"float samples", [](TiffLayout& s) { s.ifds[0][2] = Short(258, {32}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffLayout s = GreyPage(4, 3, std::vector<uint8_t>(12, 0x77));
    c.damage(s);
    Loaded l = LoadBytes(Build(s));
    EXPECT_EQ(l.ok, c.ok);
  }
  // Truncated copies of a good file never crash.
  const auto good = Build(GreyPage(4, 3, std::vector<uint8_t>(12, 0x77)));
  // The results are dropped, since what counts is that each call returns, from the empty file at n
  // = 0 to the one that lacks its last byte.
  for (size_t n = 0; n < good.size(); ++n) LoadBytes(std::vector<uint8_t>(good.begin(), good.begin() + long(n)));
}

TEST(TiffRead, ColourMapsOfEitherRange) {
  // Four entries, 16-bit values (high bytes taken) and 8-bit values (taken as they are).
  for (bool wide : {true, false}) {
    TiffLayout s = GreyPage(4, 1, {0x03, 0x1B, 0, 0});  // 2-bit indexes: 0 0 0 3 | 0 1 2 3
    s.ifds[0][2] = Short(258, {2});
    s.ifds[0][4] = Short(262, {3});
    // Four pixels of 2 bits fill one byte, so the strip is the leading 0x03: indexes 0, 0, 0 and
    // 3.
    s.ifds[0][8] = Long(279, {1});
    // TIFF stores all reds, then all greens, then all blues. Entry 1 is therefore red 20, green 60
    // and blue 100, written {100, 60, 20} below because TRGB lists blue first.
    std::vector<uint16_t> map = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    // Multiplying by 257 puts the value in both bytes: 10 becomes 0x0A0A, whose high byte is 10
    // again. Both rounds can then expect the same colours.
    if (wide)
      for (auto& v : map) v = uint16_t(v * 257);
    s.ifds[0].push_back(Short(320, map));
    Loaded l = LoadBytes(Build(s));
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(l.params->ColorMapCount(), 4);
    EXPECT_EQ(l.params->ColorMap()[1], (TRGB{100, 60, 20}));
    EXPECT_EQ(l.bmp.GetPixelRGB(3, 0), (TRGB{120, 80, 40}));
    EXPECT_EQ(l.bmp.GetPixelRGB(0, 0), (TRGB{90, 50, 10}));
  }
}

TEST(TiffRead, PremultipliedAlphaIsUndoneAndSingleTilesRead) {
  TiffLayout s;
  // The first pixel has alpha 128, and ExtraSamples 1 below marks its colours as already
  // multiplied by it. Undoing that gives 64 x 255 / 128 = 127.5 and 32 x 255 / 128 = 63.75,
  // expected as 127 and 63 with the fraction cut off.
  s.blobs.push_back({64, 32, 0, 128, 255, 255, 255, 255});
  s.ifds.push_back({Long(256, {2}), Long(257, {1}), Short(258, {8, 8, 8, 8}), Short(259, {1}), Short(262, {2}),
                    BlobPtr(273, 0), Short(277, {4}), Long(278, {1}), Long(279, {8}), Short(338, {1})});
  Loaded l = LoadBytes(Build(s));
  ASSERT_TRUE(l.ok && l.mask);
  EXPECT_EQ(l.bmp.GetPixelRGB(0, 0), (TRGB{0, 63, 127}));
  EXPECT_EQ(l.mask->GetPixel(0, 0), 128);
  EXPECT_EQ(l.mask->GetPixel(1, 0), 255);
  // An alpha that is opaque everywhere gives no mask; IgnoreAlpha gives none either.
  s.blobs[0] = {64, 32, 0, 255, 255, 255, 255, 255};
  EXPECT_FALSE(LoadBytes(Build(s)).mask);

  // A 32 x 16 grey page in two 16 x 16 tiles; tile 1 alone gives a 16 x 16 bitmap.
  TiffLayout t;
  t.blobs.push_back(std::vector<uint8_t>(256, 11));
  t.blobs.push_back(std::vector<uint8_t>(256, 22));
  // Built by hand because tag 324 needs two offsets and BlobPtr can hold one.
  E offs{324, 4, 2, {}};
  // Blobs follow the 8-byte header.
  PutLE(offs.val, uint32_t(8));
  // Blob 0 is 256 bytes, an even length without padding, so blob 1 starts at 264.
  PutLE(offs.val, uint32_t(8 + 256));
  t.ifds.push_back({Long(256, {32}), Long(257, {16}), Short(258, {8}), Short(259, {1}), Short(262, {1}),
                    Short(277, {1}), Short(322, {16}), Short(323, {16}), offs, Long(325, {256, 256})});
  Loaded whole = LoadBytes(Build(t));
  ASSERT_TRUE(whole.ok);
  // Column 31 lies in the right-hand tile, so 22 shows that the tiles are placed side by side and
  // not on top of each other.
  EXPECT_EQ(whole.bmp.GetPixelRGB(31, 15).r, 22);
  EXPECT_EQ(whole.bmp.GetPixelRGB(0, 0).r, 11);
  // Tiles are counted from 0, so this asks for the right-hand one.
  Loaded one = LoadBytes(Build(t), [](TIOParamsVals& p) { p.TIFF_GetTile = 1; });
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(one.bmp.Width(), 16);
  EXPECT_EQ(one.bmp.GetPixelRGB(0, 0).r, 22);
}

TEST(TiffRead, SubIfdPagesAndSmallGreySamples) {
  // IFD0 (2 x 1, grey 10 20) holds a SubIFD (3 x 1, grey 30 40 50).
  TiffLayout s = GreyPage(2, 1, {10, 20});
  TiffLayout sub = GreyPage(3, 1, {30, 40, 50});
  s.blobs.push_back(sub.blobs[0]);
  // The child's pixels became blob 1 when they joined the parent's list, so its strip pointer,
  // entry 5, has to change from blob 0.
  sub.ifds[0][5] = BlobPtr(273, 1);
  s.ifds.push_back(sub.ifds[0]);
  s.ifds[0].push_back(IfdPtr(330, 1));
  const auto bytes = Build(s);
  Loaded main = LoadBytes(bytes);
  EXPECT_EQ(main.bmp.Width(), 2);
  Loaded child = LoadBytes(bytes, [](TIOParamsVals& p) { p.TIFF_SubIndex = 0; });
  ASSERT_TRUE(child.ok);
  EXPECT_EQ(child.bmp.Width(), 3);
  EXPECT_EQ(child.bmp.GetPixelRGB(2, 0).r, 50);
  // The child hangs on the page and is not in the chain, so the file still counts one page.
  EXPECT_EQ(child.numi, 1);
  // A SubIFD index the page does not have leaves the page itself.
  EXPECT_EQ(LoadBytes(bytes, [](TIOParamsVals& p) { p.TIFF_SubIndex = 1; }).bmp.Width(), 2);

  // Grey samples of 2 to 6 bits span black to white; 7-bit samples are doubled.
  for (int bits : {2, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE(bits);
    const int maxv = (1 << bits) - 1;
    // Two samples, 0 and the maximum, packed most significant bit first.
    const uint32_t packed = uint32_t(maxv) << (16 - 2 * bits);
    // For 3 bits, packed is 7 << 10 = 0x1C00: 000, then 111, then unused bits. Two samples need 14
    // bits at most, so two bytes hold them at all depths and match the byte count GreyPage writes.
    TiffLayout g = GreyPage(2, 1, {uint8_t(packed >> 8), uint8_t(packed)});
    g.ifds[0][2] = Short(258, {uint16_t(bits)});
    Loaded l = LoadBytes(Build(g));
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.bmp.GetPixelRGB(0, 0).r, 0);
    // Doubling takes the 7-bit maximum 127 to 254, one short of white.
    EXPECT_EQ(l.bmp.GetPixelRGB(1, 0).r, bits == 7 ? 254 : 255);
  }
}

TEST(TiffRead, OneBitRgbPagesAndIgnoredAlpha) {
  // A 1-bit page that claims RGB: uncompressed it is read as WhiteIsZero, LZW-coded as BlackIsZero.
  const std::vector<uint8_t> bits = {0x0F};
  TMemoryStream lzw;
  void* id = nullptr;
  EncodeTiffLzw(bits.data(), 1, &lzw, &id);
  EncodeTiffLzw(nullptr, 0, &lzw, &id);
  for (bool coded : {false, true}) {
    // The pixel byte 0x0F is four zero bits, then four ones. Pixels 0 and 7 thus have opposite
    // values, and the checks below can tell which of them came out white.
    TiffLayout s = GreyPage(8, 1, coded ? lzw.Bytes() : bits);
    s.ifds[0][2] = Short(258, {1});
    s.ifds[0][4] = Short(262, {2});
    if (coded) {
      s.ifds[0][3] = Short(259, {5});
      // GreyPage set the byte count to w x h = 8. The length of the coded strip is known only
      // after encoding, so it is replaced here.
      s.ifds[0][8] = Long(279, {uint32_t(lzw.Bytes().size())});
    }
    Loaded l = LoadBytes(Build(s));
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.bmp.PixelFormat(), ie1g);
    EXPECT_EQ(l.params->TIFF_PhotometInterpret, coded ? ioTIFF_BLACKISZERO : ioTIFF_WHITEISZERO);
    // Bit 0 of the first pixel: white when zero means white, black when zero means black.
    EXPECT_EQ(l.bmp.Pixels_ie1g(0, 0), !coded);
    EXPECT_EQ(l.bmp.Pixels_ie1g(7, 0), coded);
  }
  // IgnoreAlpha: an RGBA page gives no mask.
  TiffLayout s;
  s.blobs.push_back({1, 2, 3, 4});
  s.ifds.push_back({Long(256, {1}), Long(257, {1}), Short(258, {8, 8, 8, 8}), Short(259, {1}), Short(262, {2}),
                    BlobPtr(273, 0), Short(277, {4}), Long(278, {1}), Long(279, {4}), Short(338, {2})});
  const auto bytes = Build(s);
  TIEMemStream ms(bytes.data(), int64_t(bytes.size()));
  TIOParamsVals p;
  bool aborting = false;
  TProgressRec progress(aborting);
  std::unique_ptr<TIEMask> mask;
  TIEBitmap bmp;
  int numi = 0;
  // Calls the decoder directly because Load passes a fixed false for the seventh argument, which
  // is true here to ignore the alpha.
  DecodeTiffStream(&bmp, ms, numi, nullptr, false, false, true, false, mask, false, progress, p);
  EXPECT_FALSE(aborting);
  EXPECT_FALSE(mask);
  EXPECT_EQ(bmp.GetPixelRGB(0, 0), (TRGB{3, 2, 1}));
}

TEST(TiffRead, LzwNeedsItsDecoder) {
  const auto saved = IEGlobalSettings().DefTIFF_LZWDECOMPFUNC;
  // The decoder hook is a global setting shared with the other tests. The check below is an
  // EXPECT, which does not return early, so the line that puts the hook back still runs after a
  // failure.
  IEGlobalSettings().DefTIFF_LZWDECOMPFUNC = nullptr;
  TiffLayout s = GreyPage(2, 1, {1, 2});
  s.ifds[0][3] = Short(259, {5});
  Loaded l = LoadBytes(Build(s), {}, true);
  EXPECT_FALSE(l.ok);
  IEGlobalSettings().DefTIFF_LZWDECOMPFUNC = saved;
}

// ---- EXIF blocks built by hand: thumbnails and EXIF tags kept in IFD0 ----

std::vector<uint8_t> ExifBlock(const TiffLayout& s) {
  // An EXIF block is a TIFF behind this six-byte mark. Offsets inside it count from the TIFF
  // header, so Build's output is appended unchanged.
  std::vector<uint8_t> b = {'E', 'x', 'i', 'f', 0, 0};
  const auto t = Build(s);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

// IFD0 with the given orientation and an uncompressed w x h RGB thumbnail in IFD1.
TiffLayout ThumbBlock(int w, int h, int orientation) {
  TiffLayout s;
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(x);  // red grows to the right
      p[1] = uint8_t(y);  // green downwards
      p[2] = 200;
    }
  s.blobs.push_back(px);
  // The exposure time, 33434, is placed straight in IFD0 with no EXIF pointer, which the tests
  // below read once as an EXIF block and once as a plain TIFF.
  s.ifds.push_back({Short(274, {uint16_t(orientation)}), Ascii(271, "Cam"), Rational(33434, {{1, 60}})});
  s.ifds.push_back({Long(256, {uint32_t(w)}), Long(257, {uint32_t(h)}), Short(258, {8, 8, 8}), Short(259, {1}),
                    Short(262, {2}), BlobPtr(273, 0), Short(277, {3}), Long(278, {uint32_t(h)}),
                    Long(279, {uint32_t(px.size())})});
  // Linking directory 1 after directory 0 is what makes it the thumbnail's IFD.
  s.chain = {0, 1};
  return s;
}

TEST(ExifBlock, ThumbnailsLoadUprightUpTo400Pixels) {
  {
    const auto b = ExifBlock(ThumbBlock(160, 120, 1));
    TIOParamsVals p;
    ASSERT_TRUE(LoadExifFromBuffer(b.data(), int64_t(b.size()), p));
    ASSERT_TRUE(p.EXIF_Bitmap);
    EXPECT_EQ(p.EXIF_Bitmap->Width(), 160);
    // Stored red is x and green is y, so the pixel at (7, 9) is red 7, green 9, blue 200. TRGB
    // lists blue first.
    EXPECT_EQ(p.EXIF_Bitmap->GetPixelRGB(7, 9), (TRGB{200, 9, 7}));
    // EXIF tags of an IFD0 without an EXIF pointer count when the data are an EXIF block.
    EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime(), 1.0 / 60);
    EXPECT_EQ(p.EXIF_Make, "Cam");
  }
  {
    // Stored turned (6): the thumbnail comes out upright, 8 wide and 20 high.
    const auto b = ExifBlock(ThumbBlock(20, 8, 6));
    TIOParamsVals p;
    ASSERT_TRUE(LoadExifFromBuffer(b.data(), int64_t(b.size()), p));
    ASSERT_EQ(p.EXIF_Bitmap->Width(), 8);
    ASSERT_EQ(p.EXIF_Bitmap->Height(), 20);
    // Stored row 0 becomes the rightmost column.
    EXPECT_EQ(p.EXIF_Bitmap->GetPixelRGB(7, 0), (TRGB{200, 0, 0}));
    // Orientation 6 moves the stored pixel (x, y) to (7 - y, x) in this 20 x 8 thumbnail, so the
    // end of the first row, x = 19, lands at the bottom right.
    EXPECT_EQ(p.EXIF_Bitmap->GetPixelRGB(7, 19), (TRGB{200, 0, 19}));
  }
  // One pixel over 400 on either side is enough to leave the bitmap empty. The block still loads
  // and its fields are read.
  for (auto [w, h] : {std::pair{401, 300}, std::pair{300, 401}}) {
    const auto b = ExifBlock(ThumbBlock(w, h, 1));
    TIOParamsVals p;
    ASSERT_TRUE(LoadExifFromBuffer(b.data(), int64_t(b.size()), p));
    ASSERT_TRUE(p.EXIF_Bitmap);
    EXPECT_TRUE(p.EXIF_Bitmap->IsEmpty());
    EXPECT_EQ(p.EXIF_Make, "Cam");
  }
  // No IFD1: fields, no thumbnail.
  TiffLayout one = ThumbBlock(10, 10, 1);
  // Directory 1 is still written to the block, but nothing links to it any more, so the reader
  // finds no thumbnail.
  one.chain = {0};
  const auto b = ExifBlock(one);
  TIOParamsVals p;
  ASSERT_TRUE(LoadExifFromBuffer(b.data(), int64_t(b.size()), p));
  EXPECT_TRUE(p.EXIF_Bitmap->IsEmpty());
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  // The same IFD0 in a plain TIFF file carries no EXIF fields.
  Loaded plain = LoadBytes(Build(one), {}, true);
  // An exposure time of -1 means that none was read.
  EXPECT_DOUBLE_EQ(plain.params->EXIF_ExposureTime(), -1);
  EXPECT_FALSE(plain.params->EXIF_HasEXIFData);
}

TEST(ExifBlock, CameraFileThumbnailIsTheSmallerNonBlackImage) {
  TiffLayout s = ThumbBlock(40, 30, 1);
  // IFD0 gets an all-black 20 x 10 image; IFD1 keeps the 40 x 30 picture.
  s.blobs.push_back(std::vector<uint8_t>(20 * 10 * 3, 0));
  // The black image has 200 pixels against 1200 in IFD1, so size alone would pick it. The width of
  // 40 expected below shows that being black rules it out.
  s.ifds[0].insert(s.ifds[0].end(), {Long(256, {20}), Long(257, {10}), Short(258, {8, 8, 8}), Short(259, {1}),
                                     Short(262, {2}), BlobPtr(273, 1), Short(277, {3}), Long(278, {10}),
                                     Long(279, {600})});
  std::vector<uint8_t> bytes(17, 0);
  const auto t = Build(s);
  bytes.insert(bytes.end(), t.begin(), t.end());
  TIEMemStream ms(bytes.data(), int64_t(bytes.size()));
  ms.SetPosition(17);
  // The header is reported relative to the current position: the stream stands at 17, where the
  // TIFF begins, and the answer is 0.
  EXPECT_EQ(FindTiffHeader(ms), 0);
  TIOParamsVals p;
  EXPECT_TRUE(LoadExifFromTiffStream(ms, p, false));
  // The caller's position in the stream is restored after reading.
  EXPECT_EQ(ms.Position(), 17);
  ASSERT_TRUE(p.EXIF_Bitmap);
  EXPECT_EQ(p.EXIF_Bitmap->Width(), 40);
  EXPECT_EQ(p.EXIF_Make, "Cam");
}

// ---- the corpus ----

TEST(TiffCorpus, EveryTiffLoadsOrFailsCleanlyAndDecodesAsThePeers) {
  const auto files = CorpusFiles({".tif", ".tiff", ".btf"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  const bool peers = HaveTool("convert");
  TempDir dir;
  int loaded = 0;
  // First pages to compare with ImageMagick's decode, which decodes them all in one run.
  std::vector<std::pair<std::filesystem::path, TIEBitmap>> compared;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    for (int page = 0; page < 3; ++page) {
      Loaded l = LoadFile(f, [&](TIOParamsVals& p) { p.SetImageIndex(page); });
      if (l.ok && page == 0) {
        ++loaded;
        EXPECT_FALSE(l.bmp.IsEmpty());
        // ImageMagick leaves 4-bit min-is-white pages uninverted, where libtiff inverts them, and
        // turns old-style JPEG pages green.
        const bool peersDisagree = f.filename().string().find("hopper4I") != std::string::npos ||
                                   l.params->TIFF_Compression == ioTIFF_OLDJPEG;
        // The bitmap is moved out, so nothing may read l.bmp after this line; the IsEmpty check
        // has to come first.
        if (peers && !peersDisagree) compared.emplace_back(f, std::move(l.bmp));
      }
      // Stops after the last page the file reports. A load that fails with no page counted also
      // ends here, since numi is then 0.
      if (page + 1 >= l.numi) break;
    }
  }
  std::vector<std::string> inputs;
  // One page is named per input, so refs[i] below belongs to compared[i]. An empty entry in refs
  // means that there is no reference from the joint run.
  for (const auto& c : compared) inputs.push_back(c.first.string() + "[0]");
  const auto refs = testsupport::MagickConvertEach(inputs, "-alpha off -depth 8", dir.path(), ".ppm");
  for (size_t i = 0; i < compared.size(); ++i) {
    const auto& [f, bmp] = compared[i];
    SCOPED_TRACE(f.string());
    Pnm pnm;
    if (!refs[i].empty() && ReadPnm(refs[i], pnm) && MaxDiff(bmp, pnm) <= 1) continue;
    // Not cleared by the run over all files: decoded alone, passed over where ImageMagick fails.
    const auto ref = dir / "ref.ppm";
    if (testsupport::Run("convert " + Quote(f.string() + "[0]") + " -alpha off -depth 8 " + Quote(ref.string())).exitCode != 0)
      continue;
    ASSERT_TRUE(ReadPnm(ref, pnm));
    EXPECT_LE(MaxDiff(bmp, pnm), 1);
  }
  // A reader that refused everything would pass all the checks above, so more than half of the
  // files must load.
  EXPECT_GT(loaded, int(files.size()) / 2);
}

// The LZW hook is installed by the library's start-up; the tests stand in for it.
[[maybe_unused]] const bool kLzwHook = [] {
  // Runs while the program's globals are set up, before main starts the tests. A hook that is
  // already installed is kept; the variable exists just to make this code run.
  if (!IEGlobalSettings().DefTIFF_LZWDECOMPFUNC) IEGlobalSettings().DefTIFF_LZWDECOMPFUNC = DecodeTiffLzw;
  return true;
}();

}  // namespace
