// Lossless JPEG frames: dcmtk-encoded DICOM frames (every predictor, 8/16 bits, grey and RGB,
// point transform) must decode as dcmdjpeg decodes them; hand-made frames cover restart
// intervals, table selectors and damaged data.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "formats/dicom/dicom_ljpeg.h"
#include "platform/streams.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// ---- a small lossless encoder for the hand-made frames ----

struct TTable {
  // counts[i] is the number of codes of length i + 1, and syms lists the categories in code order.
  // These two arrays go into the DHT segment as they are.
  uint8_t counts[16];
  uint8_t syms[17];
  // code and len are indexed by category (0 to 16), not by position in syms, so the encoder can
  // look up a difference's category directly.
  uint16_t code[17];
  uint8_t len[17];
};

// A table whose codes run from 2 to 12 bits, so both the 8-bit lookahead and the long path
// are used; Order permutes which category gets which code.
TTable MakeTable(const std::vector<int>& order) {
  // Order must hold each of 0 to 16 once. A category left out would keep length 0, and Put would
  // then write nothing for it.
  TTable t{};
  const uint8_t counts[16] = {0, 2, 2, 2, 2, 2, 2, 2, 1, 0, 0, 2, 0, 0, 0, 0};
  std::memcpy(t.counts, counts, 16);
  for (int i = 0; i < 17; ++i) t.syms[i] = uint8_t(order[size_t(i)]);
  // Codes are canonical: they count up within a length and double when the length grows. Length 2
  // gives 00 and 01, length 3 then starts at 100, length 4 at 1100, and the two 12-bit codes are
  // 4072 and 4073.
  int code = 0, k = 0;
  for (int l = 1; l <= 16; ++l, code <<= 1)
    for (int i = 0; i < counts[l - 1]; ++i, ++code, ++k) {
      t.code[t.syms[k]] = uint16_t(code);
      t.len[t.syms[k]] = uint8_t(l);
    }
  return t;
}

// Collects bits, highest first, into entropy-coded bytes. Markers are pushed straight into out,
// which is correct only after Align, when no partial byte is pending.
class TBitWriter {
public:
  std::vector<uint8_t> out;
  void Put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = (acc_ << 1) | ((v >> i) & 1);
      if (++nbits_ == 8) Flush1();
    }
  }
  // Pads the last byte with 1 bits and does nothing when already on a byte boundary. The loop ends
  // because Flush1 resets nbits_ to 0 at the eighth bit.
  void Align() {
    while (nbits_) Put(1, 1);
  }

private:
  void Flush1() {
    out.push_back(uint8_t(acc_));
    // A data byte of 0xFF is followed by a zero byte so that a decoder doesn't take it for the
    // start of a marker.
    if (acc_ == 0xFF) out.push_back(0);
    acc_ = 0;
    nbits_ = 0;
  }
  uint32_t acc_ = 0;
  int nbits_ = 0;
};

// Here a is the sample to the left, b the one above and c the one above and to the left. The
// shifts round down for negative values too: with a = 10, b = 7, c = 10, selector 5 gives 10 + (-3
// >> 1) = 8. Selector 7 falls to the default.
int PredictRef(int ss, int a, int b, int c) {
  switch (ss) {
    case 1: return a;
    case 2: return b;
    case 3: return c;
    case 4: return a + b - c;
    case 5: return a + ((b - c) >> 1);
    case 6: return b + ((a - c) >> 1);
    default: return (a + b) >> 1;
  }
}

struct TFrameSpec {
  // restart counts pixels between restart markers, and 0 means none. pt is the point transform,
  // the number of low bits dropped from samples before encoding.
  int w = 0, h = 0, nc = 1, precision = 8, predictor = 1, pt = 0, restart = 0;
  // tables and tableIds run in parallel, and compTable needs nc entries, each naming an id rather
  // than a position in tables.
  std::vector<TTable> tables;       // emitted in this order, with these ids
  std::vector<int> tableIds;        // id of each emitted table
  std::vector<int> compTable = {0}; // Td of each component
};

void Seg(std::vector<uint8_t>& o, uint8_t marker, const std::vector<uint8_t>& body) {
  o.push_back(0xFF);
  o.push_back(marker);
  // The stored length counts its own two bytes but not the marker, hence the + 2.
  o.push_back(uint8_t((body.size() + 2) >> 8));
  o.push_back(uint8_t(body.size() + 2));
  o.insert(o.end(), body.begin(), body.end());
}

// Encodes samples (already in the range of P - Pt bits) into a complete frame.
std::vector<uint8_t> Encode(const TFrameSpec& f, const std::vector<int>& s) {
  std::vector<uint8_t> o = {0xFF, 0xD8};
  std::vector<uint8_t> sof = {uint8_t(f.precision), uint8_t(f.h >> 8), uint8_t(f.h), uint8_t(f.w >> 8),
                              uint8_t(f.w), uint8_t(f.nc)};
  // Each component has an id counted from 1, sampling factors 1x1 and quantisation table 0, which
  // lossless coding doesn't use.
  for (int c = 0; c < f.nc; ++c) sof.insert(sof.end(), {uint8_t(c + 1), 0x11, 0});
  Seg(o, 0xC3, sof);
  for (size_t i = 0; i < f.tables.size(); ++i) {
    // The id alone fills this byte, so its high half, the table class, is 0.
    std::vector<uint8_t> b = {uint8_t(f.tableIds[i])};
    b.insert(b.end(), f.tables[i].counts, f.tables[i].counts + 16);
    b.insert(b.end(), f.tables[i].syms, f.tables[i].syms + 17);
    Seg(o, 0xC4, b);
  }
  if (f.restart) Seg(o, 0xDD, {uint8_t(f.restart >> 8), uint8_t(f.restart)});
  std::vector<uint8_t> sos = {uint8_t(f.nc)};
  for (int c = 0; c < f.nc; ++c) {
    sos.push_back(uint8_t(c + 1));
    // The table selector belongs in the high four bits. The low four select an AC table, which
    // lossless coding doesn't have.
    sos.push_back(uint8_t(f.compTable[size_t(c)] << 4));
  }
  sos.insert(sos.end(), {uint8_t(f.predictor), 0, uint8_t(f.pt)});
  Seg(o, 0xDA, sos);

  // Looks a table up by id, since tables may be emitted in any order. An unknown id falls back to
  // the first table.
  auto table = [&](int c) -> const TTable& {
    for (size_t i = 0; i < f.tables.size(); ++i)
      if (f.tableIds[i] == f.compTable[size_t(c)]) return f.tables[i];
    return f.tables[0];
  };
  TBitWriter bw;
  // The first prediction is half the range of the transformed samples: precision 10 with point
  // transform 2 gives 1 << 7 = 128.
  const int init = 1 << (f.precision - f.pt - 1);
  int left = f.restart, rst = 0;
  bool start = true, firstLine = true;
  auto at = [&](int x, int y, int c) { return s[(size_t(y) * size_t(f.w) + size_t(x)) * size_t(f.nc) + size_t(c)]; };
  for (int y = 0; y < f.h; ++y, firstLine = false)
    for (int x = 0; x < f.w; ++x) {
      // The check comes before a pixel is coded, so no marker follows the last one. With 10 x 9
      // pixels and an interval of 20, markers stand before rows 2, 4, 6 and 8.
      if (f.restart && left == 0) {
        bw.Align();
        bw.out.push_back(0xFF);
        // Restart markers cycle through D0 to D7.
        bw.out.push_back(uint8_t(0xD0 + (rst++ & 7)));
        left = f.restart;
        // Prediction begins afresh after a marker: the next pixel uses init and the rest of its
        // row uses the left neighbour, as in the first row of the image.
        start = firstLine = true;
      }
      --left;
      for (int c = 0; c < f.nc; ++c) {
        // The order of these cases keeps at() inside the image. start takes the first pixel, so
        // firstLine never reads left of column 0, and the chosen predictor applies only where all
        // three neighbours exist.
        int pred = start ? init
                   : firstLine ? at(x - 1, y, c)
                   : x == 0    ? at(x, y - 1, c)
                               : PredictRef(f.predictor, at(x - 1, y, c), at(x, y - 1, c), at(x - 1, y - 1, c));
        // Differences are taken modulo 65536 and brought into -32768 to 32767. A sample of 65535
        // predicted as 0 gives -1, which needs only category 1.
        int d = (at(x, y, c) - pred) & 0xFFFF;
        if (d >= 0x8000) d -= 0x10000;
        int cat = 0;
        // Category 16 stands for -32768 alone, so no extra bits follow its code. Otherwise the
        // category is the bit length of the absolute difference.
        if (d == -32768) cat = 16;
        else
          for (int a = d < 0 ? -d : d; a; a >>= 1) ++cat;
        const TTable& t = table(c);
        bw.Put(t.code[cat], t.len[cat]);
        // Positive differences are written as they are, negative ones offset by (1 << cat) - 1. In
        // category 3, 5 becomes 101 and -5 becomes -5 + 8 - 1 = 2, or 010.
        if (cat > 0 && cat < 16) bw.Put(uint32_t(d > 0 ? d : d + (1 << cat) - 1), cat);
      }
      // Cleared only after all components, because each component of the first pixel is predicted
      // from init.
      start = false;
    }
  bw.Align();
  o.insert(o.end(), bw.out.begin(), bw.out.end());
  o.push_back(0xFF);
  o.push_back(0xD9);
  return o;
}

// Mixes a slow walk (steps of up to 10) with a fully random value about one time in eight, so both
// small and large difference categories occur. The fixed seed makes each run repeat the same
// samples.
std::vector<int> Noise(size_t n, int bits, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int> v(n);
  int walk = 1 << (bits - 1);
  for (auto& s : v) {
    walk = std::clamp(walk + int(rng() % 21) - 10, 0, (1 << bits) - 1);
    s = (rng() % 8 == 0) ? int(rng() % (1u << bits)) : walk;
  }
  return v;
}

const std::vector<int> kIdentity = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Decodes into an output of exactly the expected size (so ASan sees any overrun).
bool Decode(const std::vector<uint8_t>& frame, int w, int h, int nc, bool sixteen, std::vector<uint16_t>& out16,
            std::vector<uint8_t>& out8, TProgressRec* progress = nullptr) {
  // Sizes and capacity are counted in samples, not bytes, for both output widths.
  const size_t n = size_t(w) * size_t(h) * size_t(nc);
  TIELosslessJpegOutput o;
  o.Width = w;
  o.Height = h;
  o.Components = nc;
  o.Capacity = n;
  if (sixteen) {
    // The filler is nonzero so that a test can tell samples the decoder cleared from samples it
    // never touched.
    out16.assign(n, 0xABCD);
    o.Output16 = out16.data();
  } else {
    out8.assign(n, 0xAB);
    o.Output8 = out8.data();
  }
  TIEMemStream s(frame.data(), int64_t(frame.size()));
  return DecodeLosslessJpeg(s, o, progress, int64_t(frame.size()));
}

// ---- DICOM files made by dcmtk ----

void Find(const std::vector<uint8_t>& b, const std::string& text, bool last, size_t& at) {
  // The pattern is compared as unsigned bytes. Where char is signed, 0xE0 in the string would be
  // negative and never equal the file's byte.
  const std::vector<uint8_t> pat(text.begin(), text.end());
  auto it = last ? std::find_end(b.begin(), b.end(), pat.begin(), pat.end())
                 : std::search(b.begin(), b.end(), pat.begin(), pat.end());
  at = it == b.end() ? std::string::npos : size_t(it - b.begin());
}

uint32_t LE32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

// The fragments of the only frame of an encapsulated file, joined.
std::vector<uint8_t> EncapsulatedFrame(const std::vector<uint8_t>& b) {
  size_t at;
  // Tag (7FE0,0010), VR OB, two reserved bytes and the undefined length. The explicit 12 is needed
  // because the text contains zero bytes.
  Find(b, std::string("\xE0\x7F\x10\x00OB\0\0\xFF\xFF\xFF\xFF", 12), false, at);
  if (at == std::string::npos) return {};
  std::vector<uint8_t> frame;
  size_t p = at + 12;
  for (int item = 0; p + 8 <= b.size(); ++item) {
    const uint32_t tag = LE32(&b[p]), len = LE32(&b[p + 4]);
    // Only item tags (FFFE,E000) continue the loop. The sequence delimiter, or a length running
    // past the file, ends it with what has been gathered.
    if (tag != 0xE000FFFE || p + 8 + len > b.size()) break;
    // Item 0 is the offset table, not image data.
    if (item > 0) frame.insert(frame.end(), b.begin() + long(p + 8), b.begin() + long(p + 8 + len));
    p += 8 + len;
  }
  return frame;
}

// The native pixel data of an explicit little-endian file.
std::vector<uint8_t> NativePixels(const std::vector<uint8_t>& b) {
  size_t at;
  Find(b, std::string("\xE0\x7F\x10\x00", 4), true, at);
  if (at == std::string::npos || at + 12 > b.size()) return {};
  // The explicit header is tag (4), VR (2), reserved (2) and length (4), so the length is at
  // offset 8 and the pixels at 12.
  const uint32_t len = LE32(&b[at + 8]);
  if (at + 12 + len > b.size()) return {};
  return {b.begin() + long(at + 12), b.begin() + long(at + 12 + len)};
}

// Reads the third word of dcmdump's first line, after the tag and the VR. Empty output leaves -1.
int DcmNumber(const std::filesystem::path& f, const char* tag) {
  auto r = Run("dcmdump -q +P " + std::string(tag) + " " + Quote(f.string()));
  std::istringstream in(r.output);
  std::string t, vr;
  int v = -1;
  in >> t >> vr >> v;
  return v;
}

// Encodes Source with dcmcjpeg Options, decodes the frame with us and with dcmdjpeg, and
// compares every sample.
void CheckAgainstDcmtk(const std::filesystem::path& source, const std::string& options) {
  SCOPED_TRACE(source.filename().string() + " " + options);
  TempDir dir;
  const auto enc = dir / "enc.dcm", dec = dir / "dec.dcm";
  std::filesystem::path compressed = source;
  // Empty options mean that the source is already compressed and is decoded as it stands.
  if (!options.empty()) {
    ASSERT_EQ(testsupport::Run("dcmcjpeg " + options + " " + Quote(source.string()) + " " + Quote(enc.string())).exitCode, 0);
    compressed = enc;
  }
  ASSERT_EQ(testsupport::Run("dcmdjpeg " + Quote(compressed.string()) + " " + Quote(dec.string())).exitCode, 0);
  const int w = DcmNumber(compressed, "0028,0011"), h = DcmNumber(compressed, "0028,0010");
  const int nc = DcmNumber(compressed, "0028,0002"), bits = DcmNumber(compressed, "0028,0100");
  const auto frame = EncapsulatedFrame(ReadFileBytes(compressed));
  const auto ref = NativePixels(ReadFileBytes(dec));
  ASSERT_FALSE(frame.empty());
  std::vector<uint16_t> o16;
  std::vector<uint8_t> o8;
  ASSERT_TRUE(Decode(frame, w, h, nc, bits > 8, o16, o8));
  if (bits > 8) {
    // The byte comparison below relies on a little-endian host, since the file stores its 16-bit
    // samples that way.
    ASSERT_EQ(ref.size(), o16.size() * 2);
    EXPECT_EQ(std::memcmp(ref.data(), o16.data(), ref.size()), 0);
  } else {
    // The 53 x 37 grey image has 1961 samples and 1962 stored bytes, so the comparison below
    // covers only o8.size() bytes and ignores the padding.
    ASSERT_EQ(ref.size() & ~size_t(1), (o8.size() + 1) & ~size_t(1));  // padded to even length
    // dcmdjpeg leaves colour by pixel (R, G, B), as we deliver it.
    EXPECT_EQ(std::memcmp(ref.data(), o8.data(), o8.size()), 0);
  }
}

}  // namespace

TEST(LosslessJpegPeer, DecodesAsDcmtkForEveryPredictor) {
  if (!HaveTool("dcmcjpeg") || !HaveTool("dcmdjpeg") || !HaveTool("img2dcm") || !HaveTool("convert"))
    GTEST_SKIP() << "dcmtk or ImageMagick missing";
  const auto ct = CorpusFile("pydicom/CT_small.dcm"), mr = CorpusFile("pydicom/MR_small.dcm");
  if (!std::filesystem::exists(ct)) GTEST_SKIP() << "no corpus";
  TempDir dir;
  const auto rgb = dir / "rgb.dcm", grey = dir / "grey.dcm";
  ASSERT_EQ(testsupport::Run("convert -size 67x41 gradient:red-blue -attenuate 0.6 +noise Gaussian -type truecolor BMP3:" +
                Quote((dir / "rgb.bmp").string()) + " && img2dcm -i BMP " + Quote((dir / "rgb.bmp").string()) +
                " " + Quote(rgb.string()))
                .exitCode,
            0);
  ASSERT_EQ(testsupport::Run("convert -size 53x37 gradient: -attenuate 0.6 +noise Gaussian -colorspace gray -type palette "
                "-compress none BMP3:" + Quote((dir / "g.bmp").string()) + " && img2dcm -i BMP " +
                Quote((dir / "g.bmp").string()) + " " + Quote(grey.string()))
                .exitCode,
            0);
  for (int sv = 1; sv <= 7; ++sv) {
    const std::string opt = "+el +sv " + std::to_string(sv);
    CheckAgainstDcmtk(ct, opt);
    CheckAgainstDcmtk(rgb, opt);
    CheckAgainstDcmtk(grey, opt);
  }
  CheckAgainstDcmtk(mr, "+e1");                   // the SV1 transfer syntax
  CheckAgainstDcmtk(rgb, "+el +sv 4 +pt 2");       // point transform
  CheckAgainstDcmtk(ct, "+el +sv 6 +pt 3");
  const auto gdcm = CorpusFile("pydicom/SC_rgb_jpeg_gdcm.dcm");  // another encoder's RGB frame
  if (std::filesystem::exists(gdcm)) CheckAgainstDcmtk(gdcm, "");
}

TEST(LosslessJpegDecode, HandMadeFramesRoundTrip) {
  struct Case {
    const char* what;
    int w, h, nc, precision, predictor, pt, restart;
    std::vector<int> compTable;
    std::vector<int> tableIds;
  } cases[] = {
      {"16-bit grey, predictor 1", 23, 9, 1, 16, 1, 0, 0, {0}, {0}},
      {"12-bit grey, predictor 7", 17, 11, 1, 12, 7, 0, 0, {0}, {0}},
      {"8-bit RGB, predictor 4", 13, 7, 3, 8, 4, 0, 0, {0, 0, 0}, {0}},
      // Restart intervals count pixels (one sample of each component), here one row each.
      {"RGB, restart every row", 13, 7, 3, 8, 5, 0, 13, {0, 0, 0}, {0}},
      {"grey, restart every 2 rows", 10, 9, 1, 16, 6, 0, 20, {0}, {0}},
      // Table selectors are honoured: a shared chroma table, and ids given out of order.
      {"RGB, shared chroma table", 11, 6, 3, 8, 2, 0, 0, {0, 1, 1}, {0, 1}},
      {"grey, tables out of order", 11, 6, 1, 8, 3, 0, 0, {0}, {1, 0}},
      {"point transform 2", 15, 5, 1, 10, 1, 2, 0, {0}, {0}},
  };
  // Gives the shortest codes to the largest categories, so decoding with the wrong table can't
  // pass unnoticed.
  std::vector<int> reversed(kIdentity.rbegin(), kIdentity.rend());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFrameSpec f;
    f.w = c.w;
    f.h = c.h;
    f.nc = c.nc;
    f.precision = c.precision;
    f.predictor = c.predictor;
    f.pt = c.pt;
    f.restart = c.restart;
    f.compTable = c.compTable;
    f.tableIds = c.tableIds;
    // The first table emitted is the identity one, whatever its id. With ids {1, 0}, component
    // table 0 is therefore the reversed one, and choosing by position would fail.
    for (size_t i = 0; i < c.tableIds.size(); ++i) f.tables.push_back(MakeTable(i == 0 ? kIdentity : reversed));
    const auto samples = Noise(size_t(c.w * c.h * c.nc), c.precision - c.pt, unsigned(c.w * 31 + c.predictor));
    const auto frame = Encode(f, samples);
    std::vector<uint16_t> o16;
    std::vector<uint8_t> o8;
    const bool sixteen = c.precision > 8;
    ASSERT_TRUE(Decode(frame, c.w, c.h, c.nc, sixteen, o16, o8));
    for (size_t i = 0; i < samples.size(); ++i) {
      const int got = sixteen ? o16[i] : o8[i];
      // The decoder shifts the point transform back: with pt = 2, an encoded 200 must come out as
      // 800.
      ASSERT_EQ(got, samples[i] << c.pt) << "sample " << i;
    }
  }
}

TEST(LosslessJpegDecode, DamagedFramesFailWithoutOverrun) {
  TFrameSpec f;
  f.w = 16;
  f.h = 8;
  f.precision = 8;
  f.tables = {MakeTable(kIdentity)};
  f.tableIds = {0};
  const auto samples = Noise(16 * 8, 8, 7);
  const auto good = Encode(f, samples);
  std::vector<uint16_t> o16;
  std::vector<uint8_t> o8;
  // The undamaged frame must decode first, or the failures below would prove nothing.
  ASSERT_TRUE(Decode(good, 16, 8, 1, false, o16, o8));

  // The frame's dimensions must be the caller's: never written past the output.
  EXPECT_FALSE(Decode(good, 16, 7, 1, false, o16, o8));
  EXPECT_FALSE(Decode(good, 8, 8, 1, false, o16, o8));
  EXPECT_FALSE(Decode(good, 16, 8, 3, false, o16, o8));

  // Data that ends early: false, the rows decoded so far kept, the rest cleared.
  std::vector<uint8_t> cut(good.begin(), good.begin() + long(good.size() - 40));
  EXPECT_FALSE(Decode(cut, 16, 8, 1, false, o16, o8));
  EXPECT_EQ(o8[0], samples[0]);
  EXPECT_EQ(o8.back(), 0);

  // Overwrites bytes in a copy without moving anything, so the offsets below hold. For example, 15
  // + 4 + 1 + 11 skips marker, length, id and eleven counts to reach the number of 12-bit codes;
  // raising it from 2 to 3 makes 18 codes.
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    auto b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + long(at));
    return b;
  };
  // Offsets in the frame: SOI 0, SOF3 2 (13 bytes with one component), DHT 15.
  struct Bad {
    const char* what;
    std::vector<uint8_t> frame;
  } bad[] = {
      {"too short", std::vector<uint8_t>(good.begin(), good.begin() + 31)},
      {"no marker where one is due", patched(2, {0x12})},
      {"baseline frame header", patched(3, {0xC0})},
      {"segment past the end", patched(4, {0xFF, 0xFF})},
      {"table with 18 codes", patched(15 + 4 + 1 + 11, {3})},
      {"category above 16", patched(15 + 4 + 1 + 16 + 16, {17})},
      {"precision 1", patched(2 + 4, {1})},
      {"predictor 0", patched(good.size() - 2 - 0, {0xFF})},
  };
  // The predictor byte sits 3 bytes before the end of the SOS segment; find the SOS marker.
  size_t sos = 0;
  for (size_t i = 0; i + 1 < good.size(); ++i)
    if (good[i] == 0xFF && good[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  ASSERT_GT(sos, 0u);
  // Replaces the placeholder in the last entry, so the index depends on the list's order. The
  // offset skips marker, length, component count and one component's two bytes.
  bad[7].frame = patched(sos + 2 + 2 + 1 + 2, {0});
  for (const auto& b : bad) EXPECT_FALSE(Decode(b.frame, 16, 8, 1, false, o16, o8)) << b.what;

  // A second scan header.
  auto twice = good;
  // The scan header is 10 bytes for one component, so the copy ends exactly where the original
  // begins.
  twice.insert(twice.begin() + long(sos), good.begin() + long(sos), good.begin() + long(sos + 10));
  EXPECT_FALSE(Decode(twice, 16, 8, 1, false, o16, o8));

  // Codes that match nothing in the table: the longest codes are 111111101000 and 111111101001.
  auto garbage = good;
  // Repeated 0xFE starts with 111111101111, above the largest code, and contains no 0xFF that
  // could pass for a marker. The end marker is kept.
  std::fill(garbage.begin() + long(sos + 10), garbage.end() - 2, 0xFE);
  EXPECT_FALSE(Decode(garbage, 16, 8, 1, false, o16, o8));
}

TEST(LosslessJpegDecode, ReportsProgressAndStopsOnAbort) {
  TFrameSpec f;
  f.w = 40;
  f.h = 30;
  f.precision = 16;
  f.tables = {MakeTable(kIdentity)};
  f.tableIds = {0};
  const auto frame = Encode(f, Noise(40 * 30, 16, 3));
  // Shared with the progress record: setting it inside the callback is how the second decode is
  // stopped.
  bool aborting = false;
  TProgressRec progress(aborting);
  std::vector<int> seen;
  progress.fOnProgress = [&](void*, int per) { seen.push_back(per); };
  std::vector<uint16_t> o16;
  std::vector<uint8_t> o8;
  ASSERT_TRUE(Decode(frame, 40, 30, 1, true, o16, o8, &progress));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());  // only on change
  EXPECT_LE(seen.back(), 100);

  progress.fOnProgress = [&](void*, int per) {
    if (per > 30) aborting = true;
  };
  EXPECT_FALSE(Decode(frame, 40, 30, 1, true, o16, o8, &progress));
  // The buffer was refilled with 0xABCD, so a zero here shows that the rows after the abort were
  // cleared.
  EXPECT_EQ(o16.back(), 0);
}
