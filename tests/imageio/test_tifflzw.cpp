// TIFF LZW codec: round trips, strips written by libtiff, our strips read by libtiff, damage.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "imageio/codecs/tifflzw.h"
#include "platform/exceptions.h"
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

std::vector<uint8_t> Encode(const std::vector<uint8_t>& data, size_t chunk) {
  TMemoryStream out;
  void* id = nullptr;
  for (size_t i = 0; i < data.size(); i += chunk) {
    size_t n = std::min(chunk, data.size() - i);
    EncodeTiffLzw(data.data() + i, int(n), &out, &id);
  }
  EncodeTiffLzw(nullptr, 0, &out, &id);
  EXPECT_EQ(id, nullptr);
  return out.Bytes();
}

// Decodes rows of rowLen bytes until the decoder stops; the code is copied to an exactly sized
// buffer so that any read past it is caught.
std::vector<uint8_t> Decode(const std::vector<uint8_t>& code, int rowLen, size_t rows, int fillOrder = 1,
                            TIELzwDecodeStatus* status = nullptr) {
  std::vector<uint8_t> in(code);
  std::vector<uint8_t> out;
  void* id = nullptr;
  for (size_t r = 0; r < rows; ++r) {
    uint8_t* row = DecodeTiffLzw(in.data(), int64_t(in.size()), rowLen, &id, fillOrder);
    if (!row) break;
    out.insert(out.end(), row, row + rowLen);
  }
  if (status) *status = TiffLzwDecodeStatus(id);
  DecodeTiffLzw(nullptr, 0, 0, &id, fillOrder);
  EXPECT_EQ(id, nullptr);
  return out;
}

std::vector<uint8_t> Pattern(const std::string& kind, size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) {
    if (kind == "zeros")
      v[i] = 0;
    else if (kind == "random")
      v[i] = uint8_t(rng());
    else if (kind == "ramp")
      v[i] = uint8_t(i * 7 + i / 256);
    else if (kind == "fewsymbols")
      v[i] = uint8_t("abcab"[rng() % 5]);
    else  // text-like: random words from a small alphabet, many distinct strings
      v[i] = uint8_t('a' + (rng() % 23) * (rng() % 3 != 0));
  }
  return v;
}

void ReverseEach(std::vector<uint8_t>& v) {
  for (auto& b : v) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r |= uint8_t(((b >> i) & 1) << (7 - i));
    b = r;
  }
}

}  // namespace

TEST(TiffLzw, RoundTripVariedData) {
  struct Case {
    std::string kind;
    size_t size;
    int rowLen;
    size_t chunk;
  };
  // Zeros give long strings and KwKwK codes; random data passes every width change and forces
  // table resets; odd row lengths and chunk sizes make rows and calls cut codes anywhere.
  const Case cases[] = {
      {"zeros", 100000, 1000, 1000},   {"random", 300000, 3000, 3000}, {"random", 70001, 7, 13},
      {"ramp", 200000, 640, 640},      {"text", 250000, 999, 4096},    {"fewsymbols", 50000, 50, 1},
      {"random", 1, 1, 1},             {"zeros", 5000, 5000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.size));
    auto data = Pattern(c.kind, c.size);
    auto code = Encode(data, c.chunk);
    ASSERT_GE(code.size(), 2u);
    EXPECT_EQ(code[0], 0x80);  // the 9-bit Clear code comes first
    size_t rows = c.size / c.rowLen;
    TIELzwDecodeStatus st;
    auto back = Decode(code, c.rowLen, rows, 1, &st);
    EXPECT_EQ(st, ieLzwOk);
    ASSERT_EQ(back.size(), rows * c.rowLen);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
    // FillOrder 2 twin.
    auto rev = code;
    ReverseEach(rev);
    EXPECT_EQ(Decode(rev, c.rowLen, rows, 2), back);
  }
}

TEST(TiffLzw, EncodedStreamEndsWithEoiAndDecoderStopsThere) {
  // Two symbols, each 9 bits: Clear 'A' EOI plus padding = 27 bits -> 4 bytes.
  std::vector<uint8_t> one = {'A'};
  auto code = Encode(one, 1);
  // 100000000 001000001 100000001 + 5 zero bits
  EXPECT_EQ(code, (std::vector<uint8_t>{0x80, 0x10, 0x60, 0x20}));
  // A request after EndOfInformation gives nothing, and the short row is zero-filled.
  std::vector<uint8_t> in(code);
  void* id = nullptr;
  uint8_t* row = DecodeTiffLzw(in.data(), int64_t(in.size()), 4, &id, 1);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(row, row + 4), (std::vector<uint8_t>{'A', 0, 0, 0}));
  EXPECT_EQ(TiffLzwDecodeStatus(id), ieLzwTruncated);
  EXPECT_EQ(DecodeTiffLzw(in.data(), int64_t(in.size()), 4, &id, 1), nullptr);
  DecodeTiffLzw(nullptr, 0, 0, &id, 1);
  // No input at all still makes a valid empty stream: Clear, EOI.
  TMemoryStream out;
  void* eid = nullptr;
  EncodeTiffLzw(nullptr, 0, &out, &eid);
  EXPECT_EQ(out.Bytes(), (std::vector<uint8_t>{0x80, 0x40, 0x40}));
}

// Packs 9-bit codes MSB first.
static std::vector<uint8_t> Pack9(const std::vector<int>& codes) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (int c : codes) {
    acc = (acc << 9) | uint32_t(c);
    bits += 9;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  if (bits) out.push_back(uint8_t(acc << (8 - bits)));
  return out;
}

TEST(TiffLzw, DamagedAndOddStreams) {
  TIELzwDecodeStatus st;
  // A code beyond the table right after Clear.
  EXPECT_TRUE(Decode(Pack9({256, 300, 257}), 4, 1, 1, &st).empty());
  EXPECT_EQ(st, ieLzwDamaged);
  // A code above the next free code later on: the row is refused, not filled with stale bytes.
  EXPECT_TRUE(Decode(Pack9({256, 'a', 'b', 'c', 400, 257}), 5, 1, 1, &st).empty());
  EXPECT_EQ(st, ieLzwDamaged);
  // KwKwK: 'a' then code 258 = "aa" defined by its own use.
  EXPECT_EQ(Decode(Pack9({256, 'a', 258, 257}), 3, 1, 1, &st), (std::vector<uint8_t>{'a', 'a', 'a'}));
  EXPECT_EQ(st, ieLzwOk);
  // A repeated Clear is just another reset; a stream without a leading Clear still decodes.
  EXPECT_EQ(Decode(Pack9({256, 256, 'x', 'y', 257}), 2, 1), (std::vector<uint8_t>{'x', 'y'}));
  EXPECT_EQ(Decode(Pack9({'x', 'y', 258, 257}), 4, 1), (std::vector<uint8_t>{'x', 'y', 'x', 'y'}));
  // Old-style (LSB-first) data are refused rather than decoded into garbage.
  EXPECT_TRUE(Decode({0x00, 0x01, 0x02, 0x03}, 4, 1, 1, &st).empty());
  EXPECT_EQ(st, ieLzwUnsupported);
}

TEST(TiffLzw, StripAfterStripCodesAndDecodesAsTheFirst) {
  // Strip states are reused: thousands of strips (past the point where the encoder's hash is
  // wiped), strips left half done, damaged ones and table resets in between change nothing in
  // the bytes of the next strip either way.
  const auto small = Pattern("text", 700, 3);
  const auto first = Encode(small, 700);
  const auto big = Pattern("random", 40000, 5);  // resets the table within the strip
  for (int i = 0; i < 2600; ++i) {
    if (i % 500 == 7) {
      ASSERT_EQ(Decode(Encode(big, 4096), 400, 100), big);
      TMemoryStream out;
      void* id = nullptr;
      EncodeTiffLzw(big.data(), 3000, &out, &id);  // a short strip of the same data
      EncodeTiffLzw(nullptr, 0, &out, &id);
      EXPECT_TRUE(Decode(Pack9({256, 'a', 'b', 'c', 400, 257}), 5, 1).empty());
    }
    ASSERT_EQ(Encode(small, 1 + i % 700), first) << i;
  }
  TIELzwDecodeStatus st;
  EXPECT_EQ(Decode(first, 70, 10, 1, &st), small);
  EXPECT_EQ(st, ieLzwOk);
}

TEST(TiffLzw, TruncatedStripsNeverReadPastTheirEnd) {
  auto data = Pattern("random", 20000, 7);
  auto code = Encode(data, 20000);
  for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(100), code.size() / 2, code.size() - 8}) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> part(code.begin(), code.begin() + cut);
    TIELzwDecodeStatus st;
    auto back = Decode(part, 100, 200, 1, &st);
    EXPECT_EQ(st, ieLzwTruncated);
    EXPECT_LE(back.size(), data.size());
    // What was decoded is right; the tail of the last (short) row is zero.
    size_t good = 0;
    while (good < back.size() && back[good] == data[good]) ++good;
    EXPECT_GE(good + 100, back.size());
    for (size_t i = good; i < back.size(); ++i)
      if (back[i] != 0) ADD_FAILURE() << "stale byte at " << i;
  }
}

namespace {
// A stream that takes only a limited number of bytes, like a full disk.
class ShortStream : public TMemoryStream {
public:
  explicit ShortStream(int64_t room) : room_(room) {}
  int64_t Write(const void* b, int64_t n) override {
    int64_t k = std::min(n, room_);
    room_ -= k;
    return TMemoryStream::Write(b, k);
  }

private:
  int64_t room_;
};
}  // namespace

TEST(TiffLzw, ShortWritesAreReported) {
  auto data = Pattern("random", 10000);
  for (int64_t room : {0, 100, 2000}) {
    ShortStream s(room);
    void* id = nullptr;
    bool thrown = false;
    try {
      for (int i = 0; i < 10; ++i) EncodeTiffLzw(data.data() + i * 1000, 1000, &s, &id);
      EncodeTiffLzw(nullptr, 0, &s, &id);
    } catch (const EWriteError&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown) << room;
    EXPECT_EQ(id, nullptr);  // the state is gone with the error
  }
}

class TiffLzwPeer : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::HaveTool("tiffcp") || !testsupport::HaveTool("convert")) GTEST_SKIP() << "libtiff tools missing";
  }
  testsupport::TempDir dir;
};

TEST_F(TiffLzwPeer, DecodesStripsWrittenByLibtiff) {
  auto src = dir / "src.tif";
  // A photo and noise: the noise strip is big enough for several table resets.
  ASSERT_EQ(Sh("convert rose: -resize 400x -depth 8 " + Quote(dir / "a.ppm") + " && convert -size 300x200 xc: +noise Random -depth 8 " +
                Quote(dir / "b.ppm"))
                .exitCode,
            0);
  struct Case {
    std::string image, options;
  };
  const Case cases[] = {{"a.ppm", "-r 7"},   {"a.ppm", "-r 100000"}, {"b.ppm", "-r 100000"},
                        {"a.ppm", "-f lsb2msb -r 16"}, {"b.ppm", "-p separate -r 50"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image + " " + c.options);
    auto lzw = dir / "lzw.tif", plain = dir / "plain.tif";
    ASSERT_EQ(Sh("convert " + Quote(dir / c.image) + " -compress None " + Quote(src)).exitCode, 0);
    ASSERT_EQ(Sh("tiffcp -c lzw " + c.options + " " + Quote(src) + " " + Quote(lzw)).exitCode, 0);
    ASSERT_EQ(Sh("tiffcp -c none -f msb2lsb " + Quote(lzw) + " " + Quote(plain)).exitCode, 0);
    MiniTiff t, p;
    ASSERT_TRUE(ReadMiniTiff(lzw, t));
    ASSERT_TRUE(ReadMiniTiff(plain, p));
    ASSERT_EQ(t.compression, 5u);
    bool planar = c.options.find("separate") != std::string::npos;
    int rowLen = int(t.width * (planar ? 1 : t.spp));
    std::vector<uint8_t> ours;
    for (auto& s : t.strips) {
      size_t rows = std::min<size_t>(t.rowsPerStrip, t.height - (ours.size() / rowLen) % t.height);
      TIELzwDecodeStatus st;
      auto d = Decode(s, rowLen, rows, int(t.fillOrder), &st);
      EXPECT_EQ(st, ieLzwOk);
      EXPECT_EQ(d.size(), rows * rowLen);
      ours.insert(ours.end(), d.begin(), d.end());
    }
    EXPECT_TRUE(Concat(p.strips) == ours);
  }
}

TEST_F(TiffLzwPeer, LibtiffReadsOurStrips) {
  ASSERT_EQ(Sh("convert rose: -resize 500x -depth 8 " + Quote(dir / "a.ppm")).exitCode, 0);
  ASSERT_EQ(Sh("convert -size 256x300 xc: +noise Random -depth 8 " + Quote(dir / "b.ppm")).exitCode, 0);
  for (std::string img : {"a.ppm", "b.ppm"}) {
    for (uint32_t rps : {1u, 13u, 100000u}) {
      SCOPED_TRACE(img + " " + std::to_string(rps));
      ASSERT_EQ(Sh("convert " + Quote(dir / img) + " -compress None " + Quote(dir / "src.tif")).exitCode, 0);
      MiniTiff src;
      ASSERT_TRUE(ReadMiniTiff(dir / "src.tif", src));
      auto pixels = Concat(src.strips);
      MiniTiff t = src;
      t.compression = 5;
      t.rowsPerStrip = std::min(rps, src.height);
      t.strips.clear();
      size_t rowLen = size_t(src.width) * src.spp;
      for (uint32_t y = 0; y < src.height; y += t.rowsPerStrip) {
        TMemoryStream out;
        void* id = nullptr;
        for (uint32_t r = y; r < std::min(src.height, y + t.rowsPerStrip); ++r)
          EncodeTiffLzw(pixels.data() + r * rowLen, int(rowLen), &out, &id);
        EncodeTiffLzw(nullptr, 0, &out, &id);
        t.strips.push_back(out.Bytes());
      }
      WriteMiniTiff(dir / "ours.tif", t);
      auto info = Sh("tiffinfo -D " + Quote(dir / "ours.tif") + " 2>&1 >/dev/null");
      EXPECT_EQ(info.output, "") << info.output;
      ASSERT_EQ(Sh("tiffcp -c none " + Quote(dir / "ours.tif") + " " + Quote(dir / "dec.tif")).exitCode, 0);
      MiniTiff d;
      ASSERT_TRUE(ReadMiniTiff(dir / "dec.tif", d));
      EXPECT_TRUE(Concat(d.strips) == pixels);
    }
  }
}

TEST(TiffLzwCorpus, DecodesLzwFilesOfTheCorpusLikeLibtiff) {
  if (!testsupport::HaveTool("tiffcp")) GTEST_SKIP();
  testsupport::TempDir dir;
  int files = 0;
  for (const auto& path : testsupport::CorpusFiles({".tif", ".tiff"})) {
    MiniTiff t, p;
    try {
      if (!ReadMiniTiff(path, t) || t.compression != 5 || t.strips.empty() || t.width == 0) continue;
    } catch (const std::exception&) {
      continue;  // a layout the small walker does not handle
    }
    SCOPED_TRACE(path.string());
    bool planar = t.planar == 2;
    size_t rowLen = (size_t(t.width) * (planar ? 1 : t.spp) * t.bps + 7) / 8;
    size_t stripsPerPlane = (t.height + t.rowsPerStrip - 1) / t.rowsPerStrip;
    std::vector<uint8_t> ours;
    bool clean = true;
    for (size_t i = 0; i < t.strips.size(); ++i) {
      size_t rows = std::min<size_t>(t.rowsPerStrip, t.height - (i % stripsPerPlane) * t.rowsPerStrip);
      TIELzwDecodeStatus st;
      auto d = Decode(t.strips[i], int(rowLen), rows, int(t.fillOrder), &st);
      clean = clean && st == ieLzwOk && d.size() == rows * rowLen;
      ours.insert(ours.end(), d.begin(), d.end());
    }
    // With a predictor the strips hold differences; libtiff's plain copy holds samples.
    if (t.predictor != 1) continue;
    // Same byte order as the source, so that 16-bit samples compare as stored.
    bool bigEndian = testsupport::ReadFileBytes(path).at(0) == 'M';
    auto r = Sh(std::string("tiffcp -c none -f msb2lsb ") + (bigEndian ? "-B " : "-L ") + Quote(path.string()) + ",0 " +
                Quote(dir / "p.tif"));
    try {
      if (r.exitCode != 0 || !ReadMiniTiff(dir / "p.tif", p)) continue;
    } catch (const std::exception&) {
      continue;
    }
    ++files;
    EXPECT_TRUE(clean);
    EXPECT_TRUE(Concat(p.strips) == ours);
  }
  RecordProperty("compared_files", files);
  if (files == 0) GTEST_SKIP() << "no LZW TIFF files in the corpus";
}
