// CCITT G3/G4 codec: strips written by libtiff, our strips read by libtiff, damage.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "imageio/codecs/ccitt.h"
#include "platform/streams.h"
#include "test_minitiff.h"
#include "test_support.h"

using testsupport::Concat;
using testsupport::MiniTiff;
using testsupport::Quote;
using testsupport::ReadMiniTiff;
using testsupport::WriteMiniTiff;
inline testsupport::CommandResult Sh(const std::string& c) { return testsupport::Run(c); }

namespace {

// --- Codec helpers ---

enum Kind { kMH, kG31D, kG32D, kG4 };

size_t RowBytes(int w) { return (size_t(w) + 7) / 8; }

// Decodes `rows` rows of one strip (1 = white); the strip is copied to an exact-size buffer so
// that any read past it is caught.
std::vector<uint8_t> DecodeStrip(const std::vector<uint8_t>& strip, Kind kind, int width, int rows, int fillOrder,
                                 int* errors) {
  std::vector<uint8_t> in(strip);
  size_t rb = RowBytes(width);
  std::vector<uint8_t> out(rb * rows), ref(rb, 0xFF);
  int64_t bit = 0, byte = 0;
  for (int r = 0; r < rows; ++r) {
    uint8_t* row = out.data() + rb * r;
    switch (kind) {
      case kMH:
        byte += CcittDecode1DRowBytes(row, in.data() + byte, int64_t(in.size()) - byte, fillOrder, width, errors);
        break;
      case kG31D: bit = CcittDecode1DRow(row, in.data(), int64_t(in.size()), fillOrder, bit, width, errors); break;
      case kG32D:
      case kG4:
        bit = CcittDecode2DRow(row, in.data(), int64_t(in.size()), kind == kG32D, fillOrder, bit, ref.data(), width,
                               errors);
        break;
    }
  }
  if (kind == kG32D || kind == kG4) {
    // The form that keeps the reference as changing elements gives the same rows.
    TCcittDecodeState st;
    std::vector<uint8_t> again(out.size());
    int64_t b = 0;
    int errs2 = 0;
    for (int r = 0; r < rows; ++r)
      b = CcittDecode2DRow(again.data() + rb * r, in.data(), int64_t(in.size()), kind == kG32D, fillOrder, b, st, width,
                           &errs2);
    EXPECT_EQ(again, out);
    EXPECT_EQ(b, bit);
  }
  return out;
}

// Encodes rows (1 = black) into one strip.
std::vector<uint8_t> EncodeStrip(const uint8_t* rows, int nrows, int width, Kind kind, int fillOrder) {
  TMemoryStream out;
  bool error = false;
  TCcittEncodeState st;
  size_t rb = RowBytes(width);
  for (int r = 0; r < nrows; ++r) {
    const uint8_t* row = rows + rb * r;
    switch (kind) {
      case kMH: CcittEncode1DRow(row, width, out, fillOrder, error); break;
      case kG31D: CcittEncodeG3Row1D(row, width, out, fillOrder, error, st); break;
      case kG32D: CcittEncodeG3Row(row, width, out, fillOrder, error, st); break;
      case kG4: CcittEncodeG4Row(row, width, out, fillOrder, error, st); break;
    }
  }
  if (kind == kG31D) CcittEncodeG3Row1D(nullptr, width, out, fillOrder, error, st);
  if (kind == kG32D) CcittEncodeG3Row(nullptr, width, out, fillOrder, error, st);
  if (kind == kG4) CcittEncodeG4Row(nullptr, width, out, fillOrder, error, st);
  EXPECT_FALSE(error);
  EXPECT_TRUE(st.RefRow.empty());
  return out.Bytes();
}

// Compares rows ignoring the padding bits; `invert` compares a decoded row (1 = white) with raw
// data (1 = black).
bool SameRows(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width, int rows, bool invert,
              std::string* where = nullptr) {
  size_t rb = RowBytes(width);
  if (a.size() < rb * rows || b.size() < rb * rows) return false;
  for (int r = 0; r < rows; ++r)
    for (int x = 0; x < width; ++x) {
      int pa = (a[rb * r + x / 8] >> (7 - x % 8)) & 1, pb = (b[rb * r + x / 8] >> (7 - x % 8)) & 1;
      if ((pa ^ (invert ? 1 : 0)) != pb) {
        if (where) *where = "row " + std::to_string(r) + " x " + std::to_string(x);
        return false;
      }
    }
  return true;
}

std::vector<uint8_t> Random1Bit(int width, int rows, uint32_t seed, int density) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(RowBytes(width) * rows);
  // Runs of random length make every code length likely.
  bool black = false;
  int left = 0;
  for (int r = 0; r < rows; ++r)
    for (int x = 0; x < width; ++x) {
      if (left-- <= 0) {
        black = !black;
        left = int(rng() % (rng() % 4 == 0 ? 3000 : density));
      }
      if (black) v[RowBytes(width) * r + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  return v;
}

}  // namespace

TEST(Ccitt, HandBuiltRows) {
  // An all-white row of 1728 pixels: make-up 1728 (010011011) and terminating 0 (00110101).
  std::vector<uint8_t> data = {0b01001101, 0b10011010, 0b10000000};
  std::vector<uint8_t> row(216);
  int errors = 0;
  EXPECT_EQ(CcittDecode1DRow(row.data(), data.data(), int64_t(data.size()), 1, 0, 1728, &errors), 17);
  EXPECT_EQ(errors, 0);
  EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](uint8_t b) { return b == 0xFF; }));

  // A white run of 2600 encodes as make-up 2560 and terminating 40.
  std::vector<uint8_t> in(RowBytes(2600), 0);
  TMemoryStream s;
  bool error = false;
  CcittEncode1DRow(in.data(), 2600, s, 1, error);
  // 000000011111 00101001 -> 20 bits, padded
  EXPECT_EQ(s.Bytes(), (std::vector<uint8_t>{0x01, 0xF2, 0x90}));

  // A row that starts black begins with a white run of 0 (00110101), then black 8 (000101).
  std::vector<uint8_t> blk = {0xFF};
  TMemoryStream s2;
  CcittEncode1DRow(blk.data(), 8, s2, 1, error);
  EXPECT_EQ(s2.Bytes(), (std::vector<uint8_t>{0x35, 0x14}));
  EXPECT_FALSE(error);

  // An EOL in the middle of a 1D row ends it in the current colour: white 2 (0111), then EOL
  // while black is due -> pixels 2.. are black.
  std::vector<uint8_t> eol = {0b01110000, 0b00000001};
  std::vector<uint8_t> r16(2);
  errors = 0;
  int64_t end = CcittDecode1DRow(r16.data(), eol.data(), 2, 1, 0, 16, &errors);
  EXPECT_EQ(end, 4);  // the EOL stays for the next row
  EXPECT_EQ(r16, (std::vector<uint8_t>{0xC0, 0x00}));
  EXPECT_EQ(errors, 1);
}

TEST(Ccitt, RoundTripAllModes) {
  struct Case {
    int width, rows, density;
  };
  const Case cases[] = {{1, 5, 2}, {7, 9, 3}, {8, 8, 5}, {1728, 20, 40}, {2600, 6, 200}, {333, 40, 6}, {6000, 3, 9000}};
  for (const auto& c : cases)
    for (Kind kind : {kMH, kG31D, kG32D, kG4})
      for (int fo : {1, 2}) {
        SCOPED_TRACE(std::to_string(c.width) + " kind " + std::to_string(kind) + " fo " + std::to_string(fo));
        auto img = Random1Bit(c.width, c.rows, uint32_t(c.width * 7 + kind), c.density);
        auto code = EncodeStrip(img.data(), c.rows, c.width, kind, fo);
        int errors = 0;
        auto back = DecodeStrip(code, kind, c.width, c.rows, fo, &errors);
        std::string where;
        EXPECT_TRUE(SameRows(back, img, c.width, c.rows, true, &where)) << where;
        EXPECT_EQ(errors, 0);
      }
}

TEST(Ccitt, StripEndings) {
  std::vector<uint8_t> rows(3, 0);  // three white rows of 8
  // G3 2D: EOL+1, EOL+0, EOL+0, then the final EOL, padded.
  auto g3 = EncodeStrip(rows.data(), 3, 8, kG32D, 1);
  // EOL1 (13 bits) white 8 (10011) | EOL0 V0 | EOL0 V0 | EOL, pad
  std::string bits = "0000000000011" "10011" "0000000000010" "1" "0000000000010" "1" "000000000001";
  while (bits.size() % 8) bits += '0';
  std::vector<uint8_t> want;
  for (size_t i = 0; i < bits.size(); i += 8) want.push_back(uint8_t(std::stoi(bits.substr(i, 8), nullptr, 2)));
  EXPECT_EQ(g3, want);
  // G4: V0 per row, then two EOLs, padded to a byte.
  auto g4 = EncodeStrip(rows.data(), 3, 8, kG4, 1);
  bits = "111" "000000000001" "000000000001";
  while (bits.size() % 8) bits += '0';
  want.clear();
  for (size_t i = 0; i < bits.size(); i += 8) want.push_back(uint8_t(std::stoi(bits.substr(i, 8), nullptr, 2)));
  EXPECT_EQ(g4, want);
}

TEST(Ccitt, ReferenceStartingBlack) {
  // Rows whose reference begins black test b1 at pixel 0: every 2D mode must see that change.
  const int w = 40;
  std::vector<uint8_t> img(RowBytes(w) * 4, 0);
  img[0] = 0xF0;             // row 0 starts black
  img[5] = 0xFF;             // row 1 starts black, longer
  img[10] = 0x00, img[11] = 0x0F;  // row 2 white start
  img[15] = 0x80;            // row 3 single black pixel at 0
  for (Kind kind : {kG32D, kG4}) {
    auto code = EncodeStrip(img.data(), 4, w, kind, 1);
    int errors = 0;
    auto back = DecodeStrip(code, kind, w, 4, 1, &errors);
    EXPECT_TRUE(SameRows(back, img, w, 4, true));
    EXPECT_EQ(errors, 0);
  }
}

TEST(Ccitt, UncompressedModeDecodes) {
  // G4 row of 8: entry into uncompressed mode (0000001111), then codewords: "1" = black,
  // "01" = white+black, "0000001"+"0" = exit with 0 white, next colour white; then V0 to the end.
  std::string bits = "0000001111" "1" "01" "00000010" "1";
  while (bits.size() % 8) bits += '0';
  std::vector<uint8_t> data;
  for (size_t i = 0; i < bits.size(); i += 8) data.push_back(uint8_t(std::stoi(bits.substr(i, 8), nullptr, 2)));
  std::vector<uint8_t> row(1), ref(1, 0xFF);
  int errors = 0;
  CcittDecode2DRow(row.data(), data.data(), int64_t(data.size()), false, 1, 0, ref.data(), 8, &errors);
  EXPECT_EQ(row[0], 0x5F);  // black, white, black, then white to the end
  EXPECT_EQ(errors, 0);
}

TEST(Ccitt, DamagedDataEndsCleanly) {
  const int w = 500, rows = 30;
  auto img = Random1Bit(w, rows, 99, 30);
  for (Kind kind : {kMH, kG31D, kG32D, kG4}) {
    auto code = EncodeStrip(img.data(), rows, w, kind, 1);
    std::mt19937 rng(kind);
    // Truncations and bit flips: decoding must stop inside the data and report damage.
    for (int trial = 0; trial < 40; ++trial) {
      auto bad = code;
      if (trial % 2)
        bad.resize(rng() % bad.size());
      else
        for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] ^= uint8_t(1 << (rng() % 8));
      int errors = 0;
      auto back = DecodeStrip(bad, kind, w, rows, 1, &errors);
      if (trial % 2 && bad.size() < code.size() - 1) {
        EXPECT_GT(errors, 0) << kind << " " << trial;
      }
    }
    // Garbage and empty input.
    std::vector<uint8_t> junk(64);
    for (auto& b : junk) b = uint8_t(rng());
    int errors = 0;
    DecodeStrip(junk, kind, w, rows, 2, &errors);
    EXPECT_GT(errors, 0);
    DecodeStrip({}, kind, w, rows, 1, &errors);
  }
}

class CcittPeer : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::HaveTool("tiffcp") || !testsupport::HaveTool("convert")) GTEST_SKIP() << "libtiff tools missing";
  }
  testsupport::TempDir dir;
};

TEST_F(CcittPeer, DecodesLibtiffStripsAndLibtiffReadsOurs) {
  struct Img {
    std::string make;
  };
  const std::string images[] = {
      "rose: -resize 701x -dither FloydSteinberg -monochrome",
      "-size 1728x120 xc:white -fill black -draw 'rectangle 10,10 900,100' -monochrome",
      "-size 2600x20 xc:white -fill black -draw 'rectangle 0,5 2599,9' -draw 'rectangle 2590,12 2599,15' -monochrome",
      "-seed 7 -size 7x30 xc:white +noise Random -monochrome",
  };
  struct Comp {
    std::string opt;
    Kind kind;
  };
  const Comp comps[] = {{"g3", kG31D}, {"g3:2d", kG32D}, {"g3:2d:fill", kG32D}, {"g3:1d:fill", kG31D}, {"g4", kG4}};
  int n = 0;
  for (const auto& make : images) {
    auto src = dir / "src.tif";
    ASSERT_EQ(Sh("convert " + make + " -depth 1 -compress None " + Quote(src)).exitCode, 0) << make;
    MiniTiff plainSrc;
    ASSERT_TRUE(ReadMiniTiff(src, plainSrc));
    auto raw = Concat(plainSrc.strips);
    int w = int(plainSrc.width), h = int(plainSrc.height);
    for (const auto& c : comps)
      for (std::string fo : {"msb2lsb", "lsb2msb"}) {
        SCOPED_TRACE(make + " " + c.opt + " " + fo);
        auto file = dir / ("c" + std::to_string(n++) + ".tif");
        ASSERT_EQ(Sh("tiffcp -c " + c.opt + " -f " + fo + " -r 16 " + Quote(src) + " " + Quote(file)).exitCode, 0);
        MiniTiff t;
        ASSERT_TRUE(ReadMiniTiff(file, t));
        std::vector<uint8_t> ours;
        int errors = 0;
        for (size_t s = 0; s < t.strips.size(); ++s) {
          int rows = std::min<int>(int(t.rowsPerStrip), h - int(s * t.rowsPerStrip));
          auto d = DecodeStrip(t.strips[s], c.kind, w, rows, int(t.fillOrder), &errors);
          ours.insert(ours.end(), d.begin(), d.end());
        }
        std::string where;
        EXPECT_TRUE(SameRows(ours, raw, w, h, true, &where)) << where;
        EXPECT_EQ(errors, 0);

        // Our strips of the same rows, read back by libtiff.
        MiniTiff o = plainSrc;
        o.compression = c.kind == kG4 ? 4 : 3;
        o.fillOrder = fo == "msb2lsb" ? 1 : 2;
        o.rowsPerStrip = 16;
        o.strips.clear();
        for (int y = 0; y < h; y += 16)
          o.strips.push_back(EncodeStrip(raw.data() + RowBytes(w) * y, std::min(16, h - y), w, c.kind, int(o.fillOrder)));
        auto oursFile = dir / "ours.tif", dec = dir / "dec.tif";
        WriteMiniTiff(oursFile, o, c.kind == kG32D ? 1 : 0);
        auto info = Sh("tiffinfo -D " + Quote(oursFile) + " 2>&1 >/dev/null");
        EXPECT_EQ(info.output, "");
        ASSERT_EQ(Sh("tiffcp -c none -f msb2lsb " + Quote(oursFile) + " " + Quote(dec)).exitCode, 0);
        MiniTiff d;
        ASSERT_TRUE(ReadMiniTiff(dec, d));
        EXPECT_TRUE(SameRows(Concat(d.strips), raw, w, h, false, &where)) << where;
      }
    // Compression 2 (byte-aligned modified Huffman) from our encoder through libtiff.
    std::string where;
    MiniTiff o = plainSrc;
    o.compression = 2;
    o.strips = {EncodeStrip(raw.data(), h, w, kMH, 1)};
    o.rowsPerStrip = uint32_t(h);
    WriteMiniTiff(dir / "mh.tif", o);
    ASSERT_EQ(Sh("tiffcp -c none " + Quote(dir / "mh.tif") + " " + Quote(dir / "mhd.tif")).exitCode, 0);
    MiniTiff d;
    ASSERT_TRUE(ReadMiniTiff(dir / "mhd.tif", d));
    EXPECT_TRUE(SameRows(Concat(d.strips), raw, w, h, false, &where)) << make << " " << where;
  }
}

TEST(CcittCorpus, DecodesFaxFilesLikeLibtiff) {
  if (!testsupport::HaveTool("tiffcp")) GTEST_SKIP();
  testsupport::TempDir dir;
  int files = 0;
  for (const auto& path : testsupport::CorpusFiles({".tif", ".tiff"})) {
    MiniTiff t;
    try {
      if (!ReadMiniTiff(path, t) || t.compression < 2 || t.compression > 4 || t.width == 0) continue;
    } catch (const std::exception&) {
      continue;
    }
    // Only strips whose options we can tell from the walker: libtiff says which are 2D.
    auto info = Sh("tiffinfo " + Quote(path.string()) + " 2>/dev/null").output;
    bool twoD = info.find("2-d") != std::string::npos;
    Kind kind = t.compression == 2 ? kMH : t.compression == 4 ? kG4 : twoD ? kG32D : kG31D;
    auto copy = Sh("tiffcp -c none -f msb2lsb " + Quote(path.string()) + ",0 " + Quote(dir / "p.tif"));
    if (copy.exitCode != 0) continue;
    // Where libtiff finds damage, its guesses are no reference: we must report damage too.
    bool damaged = !copy.output.empty();
    MiniTiff p;
    try {
      if (!ReadMiniTiff(dir / "p.tif", p)) continue;
    } catch (const std::exception&) {
      continue;
    }
    ++files;
    SCOPED_TRACE(path.string());
    int w = int(t.width), h = int(t.height);
    std::vector<uint8_t> ours;
    int errors = 0;
    for (size_t s = 0; s < t.strips.size(); ++s) {
      int rows = std::min<int>(int(t.rowsPerStrip), h - int(s * t.rowsPerStrip));
      auto d = DecodeStrip(t.strips[s], kind, w, rows, int(t.fillOrder), &errors);
      ours.insert(ours.end(), d.begin(), d.end());
    }
    if (damaged) {
      EXPECT_GT(errors, 0) << copy.output;
      continue;
    }
    std::string where;
    EXPECT_TRUE(SameRows(ours, Concat(p.strips), w, h, true, &where)) << where;
    EXPECT_EQ(errors, 0);
  }
  RecordProperty("compared_files", files);
  if (files == 0) GTEST_SKIP() << "no fax TIFF files in the corpus";
}
