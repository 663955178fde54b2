// GIF: the LZW codec, the frame reader, the writer and the frame editors, checked against
// giflib's and netpbm's tools and ImageMagick where they are installed.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "formats/gif/gif.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

void StartHooks() { GifFormatModule().Startup(); }

std::vector<uint8_t> RandomIndexes(size_t n, int bits, unsigned seed, bool runs = false) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    if (runs && i > 0 && rng() % 4 != 0) v[i] = v[i - 1];
    else v[i] = uint8_t(rng() % (1u << bits));
  }
  return v;
}

std::vector<uint8_t> EncodeIndexes(const std::vector<uint8_t>& idx, int w, int h, bool interlaced, int bits) {
  TMemoryStream s;
  EncodeGifLzw(s, h, w, interlaced, idx.data(), bits);
  return s.Bytes();
}

// A GIF around one LZW block, screen = image, global table of 2^bits grey levels.
std::vector<uint8_t> WrapGif(const std::vector<uint8_t>& lzw, int w, int h, int bits, bool interlaced = false) {
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
                            uint8_t(0x80 | ((bits - 1) << 4) | (bits - 1)), 0, 0};
  for (int i = 0; i < (1 << bits); ++i) {
    const uint8_t v = uint8_t(i * 255 / ((1 << bits) - 1));
    g.insert(g.end(), {v, v, v});
  }
  g.insert(g.end(), {0x2C, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
                     uint8_t(interlaced ? 0x40 : 0)});
  g.insert(g.end(), lzw.begin(), lzw.end());
  g.push_back(0x3B);
  return g;
}

struct Loaded {
  bool ok = false;
  int frames = 0;
  TIEBitmap bmp;
  std::unique_ptr<TIEMask> mask;
  std::unique_ptr<TIOParamsVals> params = std::make_unique<TIOParamsVals>();
};

Loaded LoadGif(const std::vector<uint8_t>& bytes, int index = 0, bool native = false, bool preview = false) {
  StartHooks();
  Loaded r;
  r.params->SetGIF_ImageIndex(index);
  r.params->IsNativePixelFormat = native;
  TMemoryStream s(bytes);
  bool aborting = false;
  TProgressRec pr(aborting);
  DecodeGifStream(s, r.bmp, r.frames, *r.params, pr, preview, r.mask, false);
  r.ok = !aborting;
  return r;
}

std::vector<uint8_t> SaveGif(TIEBitmap& bmp, TIOParamsVals& p, bool* okOut = nullptr) {
  StartHooks();
  TMemoryStream s;
  bool aborting = false;
  TProgressRec pr(aborting);
  EncodeGifStream(s, bmp, p, pr);
  if (okOut) *okOut = !aborting;
  return s.Bytes();
}

// The decoded frame as interleaved R,G,B.
std::vector<uint8_t> Rgb(const TIEBitmap& b) {
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelRGB(x, y);
      v.insert(v.end(), {c.r, c.g, c.b});
    }
  return v;
}

TIEBitmap RandomColours(int w, int h, int colours, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<TRGB> pal{size_t(colours), TRGB{}};
  for (auto& c : pal) c = TRGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = pal[rng() % size_t(colours)];
  return b;
}

bool WritePpm(const fs::path& p, const TIEBitmap& b) {
  std::ofstream f(p, std::ios::binary);
  f << "P6\n" << b.Width() << " " << b.Height() << "\n255\n";
  const auto v = Rgb(b);
  f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
  return bool(f);
}

// ---- LZW ------------------------------------------------------------------------------------

TEST(GifLzw, RoundTripsEveryDepthSizeAndInterlace) {
  struct Case {
    int w, h, bits;
    bool interlaced, runs;
  };
  const Case cases[] = {{1, 1, 1, false, false},   {7, 3, 2, false, false},   {13, 9, 4, true, true},
                        {300, 200, 8, false, false}, {300, 200, 8, false, true}, {640, 480, 5, true, false},
                        {1000, 700, 8, true, false},  {5, 1, 8, true, false},     {2, 4, 3, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bits " << c.bits << " interlaced " << c.interlaced);
    const auto idx = RandomIndexes(size_t(c.w) * size_t(c.h), c.bits, unsigned(c.w * 31 + c.h), c.runs);
    const auto lzw = EncodeIndexes(idx, c.w, c.h, c.interlaced, c.bits);
    TMemoryStream s(lzw);
    std::vector<uint8_t> out(idx.size() + 9, 0xEE);
    ASSERT_TRUE(DecodeGifLzw(s, c.h, c.w, c.interlaced, out.data()));
    EXPECT_EQ(s.Position(), int64_t(lzw.size()));
    EXPECT_TRUE(std::equal(idx.begin(), idx.end(), out.begin()));
    // Sub-blocks stay within 254 bytes and the block ends with its terminator.
    size_t p = 1;
    while (lzw[p] != 0) {
      EXPECT_LE(lzw[p], 254);
      p += size_t(lzw[p]) + 1;
    }
    EXPECT_EQ(p + 1, lzw.size());
  }
}

// An encoder that never clears: once the table is full it goes on with 12-bit codes, as some
// encoders do (the clear code is deferred until the end).
std::vector<uint8_t> EncodeWithoutClear(const std::vector<uint8_t>& idx, int m) {
  std::vector<uint8_t> bytes;
  uint64_t acc = 0;
  int nacc = 0, width = m + 1;
  auto put = [&](uint32_t code) {
    acc |= uint64_t(code) << nacc;
    nacc += width;
    while (nacc >= 8) {
      bytes.push_back(uint8_t(acc));
      acc >>= 8;
      nacc -= 8;
    }
  };
  const uint32_t clear = 1u << m;
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> dict;
  uint32_t next = clear + 2;
  put(clear);
  uint32_t cur = idx[0];
  for (size_t i = 1; i < idx.size(); ++i) {
    auto it = dict.find({cur, idx[i]});
    if (it != dict.end()) {
      cur = it->second;
      continue;
    }
    put(cur);
    if (next < 4096) {
      dict[{cur, idx[i]}] = next++;
      if (next > (1u << width) && width < 12) ++width;  // the decoder widens one code later
    }
    cur = idx[i];
  }
  put(cur);
  put(clear + 1);
  if (nacc > 0) bytes.push_back(uint8_t(acc));
  std::vector<uint8_t> out = {uint8_t(m)};
  for (size_t p = 0; p < bytes.size(); p += 255) {
    const size_t n = std::min<size_t>(255, bytes.size() - p);
    out.push_back(uint8_t(n));
    out.insert(out.end(), bytes.begin() + std::ptrdiff_t(p), bytes.begin() + std::ptrdiff_t(p + n));
  }
  out.push_back(0);
  return out;
}

TEST(GifLzw, DecodesPastAFullTableWithoutClearCode) {
  const int w = 400, h = 300;
  const auto idx = RandomIndexes(size_t(w) * h, 8, 7);
  const auto lzw = EncodeWithoutClear(idx, 8);
  TMemoryStream s(lzw);
  std::vector<uint8_t> out(idx.size());
  ASSERT_TRUE(DecodeGifLzw(s, h, w, false, out.data()));
  EXPECT_EQ(out, idx);

  if (!HaveTool("gif2rgb")) GTEST_SKIP() << "gif2rgb not installed";
  TempDir dir;
  WriteFileBytes(dir / "d.gif", WrapGif(lzw, w, h, 8));
  const auto r = testsupport::Run("gif2rgb -1 -o " + Quote((dir / "d.rgb").string()) + " " + Quote((dir / "d.gif").string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto rgb = ReadFileBytes(dir / "d.rgb");
  ASSERT_EQ(rgb.size(), idx.size() * 3);
  for (size_t i = 0; i < idx.size(); ++i) ASSERT_EQ(rgb[i * 3], idx[i]) << i;
}

TEST(GifLzw, DamagedDataIsRefusedWithTheStreamUntouched) {
  const std::vector<std::vector<uint8_t>> bad = {
      {1, 1, 0x00, 0},           // code size 1
      {12, 1, 0x00, 0},          // code size 12
      {2, 2, 0xC4, 0x01, 0},     // clear, 0, then code 7 while the next free code is 6
      {2, 3, 0x2C, 0xFF, 0xFF, 0},  // clear, end with data left
  };
  for (const auto& b : bad) {
    TMemoryStream s(b);
    s.SetPosition(0);
    std::vector<uint8_t> out(16);
    EXPECT_FALSE(DecodeGifLzw(s, 4, 4, false, out.data()));
    EXPECT_EQ(s.Position(), 0);
  }
  // Data that stops early leaves the rest of the pixels zero and is not damage.
  auto idx = RandomIndexes(64 * 64, 8, 3);
  auto lzw = EncodeIndexes(idx, 64, 64, false, 8);
  lzw.resize(40);
  TMemoryStream s(lzw);
  std::vector<uint8_t> out(idx.size(), 0xAA);
  EXPECT_TRUE(DecodeGifLzw(s, 64, 64, false, out.data()));
  EXPECT_EQ(out.back(), 0);
}

}  // namespace
