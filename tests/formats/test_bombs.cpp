// Decompression bombs: a file under 1 KB that declares a huge image must fail fast and cheaply in
// every reader, while a real image of that format above the readers' small-image allowance
// still loads. Each load runs in a forked child so that its time and peak memory are its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

namespace {

using Bytes = std::vector<uint8_t>;

void Be16(Bytes& b, size_t at, uint32_t v) { b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v); }
void Be32(Bytes& b, size_t at, uint32_t v) { Be16(b, at, v >> 16), Be16(b, at + 2, v & 0xFFFF); }
void Le16(Bytes& b, size_t at, uint32_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
void Le32(Bytes& b, size_t at, uint32_t v) { Le16(b, at, v & 0xFFFF), Le16(b, at + 2, v >> 16); }
size_t Find(const Bytes& b, const std::string& s, size_t from = 0) {
  for (size_t i = from; i + s.size() <= b.size(); ++i)
    if (std::memcmp(b.data() + i, s.data(), s.size()) == 0) return i;
  ADD_FAILURE() << "marker not found";
  return 0;
}

// A picture that compresses as photographs do (gradients with fine detail), not as flat colour.
TIEBitmap Picture(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  uint32_t seed = 1;
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b.ScanLine(y);
    for (int x = 0; x < w; ++x, p += 3) {
      seed = seed * 1103515245u + 12345u;
      const int n = int(seed >> 28);
      p[0] = uint8_t(x * 255 / w + n), p[1] = uint8_t(y * 255 / h + n), p[2] = uint8_t((x ^ y) + n);
    }
  }
  return b;
}

Bytes Saved(const fs::path& dir, const std::string& ext, int w, int h) {
  const fs::path f = dir / ("small" + ext);
  TImageIO io;
  *io.IEBitmap() = Picture(w, h);
  io.SaveToFile(f);
  EXPECT_FALSE(io.Aborting) << ext;
  return ReadFileBytes(f);
}

// Each maker writes a small file of its format that declares W x H.
using TMaker = std::function<Bytes(const fs::path& dir, uint32_t W, uint32_t H)>;

Bytes PngBomb(const fs::path& dir, uint32_t W, uint32_t H) {
  Bytes b = Saved(dir, ".png", 16, 16);
  Be32(b, 16, W), Be32(b, 20, H);
  Be32(b, 29, uint32_t(crc32(0, b.data() + 12, 17)));  // IHDR's CRC over type and data
  return b;
}
Bytes JpegBomb(const fs::path& dir, uint32_t W, uint32_t H) {
  Bytes b = Saved(dir, ".jpg", 16, 16);
  const size_t sof = Find(b, "\xFF\xC0");
  Be16(b, sof + 5, H), Be16(b, sof + 7, W);
  b.resize(b.size() - 100);  // the scan cut short as well
  return b;
}
// SIZ with one tile over the whole image (many small tiles are refused for their count alone).
void PatchSiz(Bytes& b, uint32_t W, uint32_t H) {
  const size_t siz = Find(b, "\xFF\x51");
  Be32(b, siz + 6, W), Be32(b, siz + 10, H), Be32(b, siz + 14, 0), Be32(b, siz + 18, 0);
  Be32(b, siz + 22, W), Be32(b, siz + 26, H), Be32(b, siz + 30, 0), Be32(b, siz + 34, 0);
}
Bytes J2kBomb(const fs::path& dir, uint32_t W, uint32_t H) {
  Bytes b = Saved(dir, ".j2k", 16, 16);
  PatchSiz(b, W, H);
  return b;
}
Bytes Jp2Bomb(const fs::path& dir, uint32_t W, uint32_t H) {
  Bytes b = Saved(dir, ".jp2", 16, 16);
  const size_t ihdr = Find(b, "ihdr");
  Be32(b, ihdr + 4, H), Be32(b, ihdr + 8, W);
  PatchSiz(b, W, H);
  return b;
}
Bytes HdpBomb(const fs::path& dir, uint32_t W, uint32_t H) {
  Bytes b = Saved(dir, ".wdp", 16, 16);
  // The container's size tags (LONG or SHORT, value in place).
  const uint32_t ifd = uint32_t(b[4] | b[5] << 8 | b[6] << 16 | b[7] << 24);
  const unsigned n = b[ifd] | b[ifd + 1] << 8;
  for (unsigned i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const unsigned tag = b[e] | b[e + 1] << 8;
    if (tag == 0xBC80 || tag == 0xBC81) {
      Le16(b, e + 2, 4), Le32(b, e + 4, 1);
      Le32(b, e + 8, tag == 0xBC80 ? W : H);
    }
  }
  return b;
}
Bytes TiffBomb(const fs::path&, uint32_t W, uint32_t H) {
  // Hand-made: one LZW strip of a few bytes for the whole 8-bit grey page.
  Bytes b(8 + 2 + 9 * 12 + 4 + 64, 0);
  b[0] = b[1] = 'I', Le16(b, 2, 42), Le32(b, 4, 8);
  Le16(b, 8, 9);
  const uint32_t data = 8 + 2 + 9 * 12 + 4;
  const uint32_t tags[9][3] = {{256, 4, W},  {257, 4, H},    {258, 3, 8},    {259, 3, 5},   {262, 3, 1},
                               {273, 4, data}, {277, 3, 1}, {278, 4, H}, {279, 4, 64}};
  for (int i = 0; i < 9; ++i) {
    const size_t e = 10 + 12 * size_t(i);
    Le16(b, e, tags[i][0]), Le16(b, e + 2, tags[i][1]), Le32(b, e + 4, 1);
    if (tags[i][1] == 3) Le16(b, e + 8, tags[i][2]);
    else Le32(b, e + 8, tags[i][2]);
  }
  b[data] = 0x80;  // an LZW clear code, then nothing useful
  return b;
}
Bytes PnmBomb(const fs::path&, uint32_t W, uint32_t H) {
  const std::string head = "P5\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
  Bytes b(head.begin(), head.end());
  b.resize(b.size() + 200, 7);
  return b;
}
Bytes BmpBomb(const fs::path& dir, uint32_t W, uint32_t H) {
  Bytes b = Saved(dir, ".bmp", 8, 8);
  Le32(b, 18, W), Le32(b, 22, H);
  return b;
}
Bytes TgaBomb(const fs::path& dir, uint32_t W, uint32_t H) {
  Bytes b = Saved(dir, ".tga", 8, 8);
  Le16(b, 12, std::min<uint32_t>(W, 65535)), Le16(b, 14, std::min<uint32_t>(H, 65535));
  return b;
}
Bytes PcxBomb(const fs::path& dir, uint32_t W, uint32_t H) {
  Bytes b = Saved(dir, ".pcx", 8, 8);
  Le16(b, 4, 0), Le16(b, 6, 0), Le16(b, 8, std::min<uint32_t>(W, 65535) - 1), Le16(b, 10, std::min<uint32_t>(H, 65535) - 1);
  Le16(b, 66, (std::min<uint32_t>(W, 65534) + 1) & ~1u);  // bytes per line that fit the width
  return b;
}
Bytes GifBomb(const fs::path& dir, uint32_t W, uint32_t H) {
  Bytes b = Saved(dir, ".gif", 8, 8);
  const uint16_t w = uint16_t(std::min<uint32_t>(W, 65535)), h = uint16_t(std::min<uint32_t>(H, 65535));
  Le16(b, 6, w), Le16(b, 8, h);
  // The first image descriptor: after the global colour table and any extension blocks.
  size_t desc = 13 + ((b[10] & 0x80) ? 3u << ((b[10] & 7) + 1) : 0);
  while (desc < b.size() && b[desc] == 0x21) {
    desc += 2;
    while (desc < b.size() && b[desc]) desc += b[desc] + 1u;
    ++desc;
  }
  EXPECT_EQ(b[desc], 0x2C);
  Le16(b, desc + 5, w), Le16(b, desc + 7, h);
  return b;
}
Bytes PsdBomb(const fs::path& dir, uint32_t W, uint32_t H) {
  Bytes b = Saved(dir, ".psd", 8, 8);
  Be32(b, 14, H), Be32(b, 18, W);
  return b;
}

struct TBomb {
  const char* ext;
  TMaker make;
};
const TBomb kBombs[] = {
    {".png", PngBomb}, {".jpg", JpegBomb}, {".j2k", J2kBomb}, {".jp2", Jp2Bomb}, {".wdp", HdpBomb},
    {".tif", TiffBomb}, {".pgm", PnmBomb}, {".bmp", BmpBomb}, {".tga", TgaBomb}, {".pcx", PcxBomb},
    {".gif", GifBomb},  {".psd", PsdBomb},
};

struct TOutcome {
  bool loaded = false;
  double seconds = 0;
  long growthKb = 0;  // peak resident size above the child's size at its start
  bool ran = false;
  char reason[200] = {};  // the load's failure in words
};

// Loads the file in a forked child and reports how it went.
TOutcome LoadInChild(const fs::path& file) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto t0 = std::chrono::steady_clock::now();
    TOutcome o;
    try {
      TImageIO io;
      o.loaded = io.LoadFromFile(file) && !io.Aborting && !io.IEBitmap()->IsEmpty();
      std::snprintf(o.reason, sizeof o.reason, "%s", io.FailureText().c_str());
    } catch (...) {
      o.loaded = false;
    }
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    o.growthKb = after.ru_maxrss - before.ru_maxrss;
    o.ran = true;
    [[maybe_unused]] const ssize_t n = ::write(fds[1], &o, sizeof o);
    ::_exit(0);
  }
  ::close(fds[1]);
  TOutcome o;
  if (::read(fds[0], &o, sizeof o) != ssize_t(sizeof o)) o = {};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return o;
}

TEST(DecompressionBombs, SmallFilesDeclaringHugeImagesFailFastAndCheaply) {
  testsupport::TempDir dir;
  for (const TBomb& bomb : kBombs)
    for (uint32_t side : {30000u, 65536u}) {
      SCOPED_TRACE(std::string(bomb.ext) + " " + std::to_string(side));
      const Bytes b = bomb.make(dir.path(), side, side);
      ASSERT_LT(b.size(), 1024u);
      const fs::path f = dir.path() / ("bomb" + std::string(bomb.ext));
      WriteFileBytes(f, b);
      const TOutcome o = LoadInChild(f);
      ASSERT_TRUE(o.ran);
      EXPECT_FALSE(o.loaded);
      // Said as what it is, not as damage (every format can declare the smaller side).
      if (side == 30000u) EXPECT_EQ(std::string(o.reason).rfind("too large", 0), 0u) << o.reason;
      EXPECT_LT(o.seconds, 1.0);
      EXPECT_LT(o.growthKb, 100 * 1024);
    }
}

TEST(DecompressionBombs, RealImagesAboveTheAllowanceStillLoad) {
  // 2100 x 2100 is past the size every reader takes without looking at its data.
  testsupport::TempDir dir;
  TImageIO io;
  *io.IEBitmap() = Picture(2100, 2100);
  for (const char* ext : {".png", ".jpg", ".j2k", ".wdp", ".tif", ".pgm", ".bmp", ".tga", ".pcx", ".gif", ".psd"}) {
    SCOPED_TRACE(ext);
    const fs::path f = dir.path() / (std::string("large") + ext);
    io.Params().J2000_Rate = 0.05;  // quick to code, still far from flat
    io.SaveToFile(f);
    ASSERT_FALSE(io.Aborting);
    TImageIO back;
    EXPECT_TRUE(back.LoadFromFile(f));
    EXPECT_EQ(back.IEBitmap()->Width(), 2100);
    EXPECT_EQ(back.IEBitmap()->Height(), 2100);
  }
}

}  // namespace

namespace {

TEST(DecompressionBombs, PnmSizesAtTheLimitsOfTheirFields) {
  // Sides up to 2^31 - 1 and 16-bit samples: products that overflow 64 bits or wrap to small
  // numbers must still be compared correctly against the few bytes present.
  testsupport::TempDir dir;
  const char* headers[] = {
      "P5\n2147483647 2147483647\n65535\n", "P6\n2147483647 2147483647\n65535\n", "P6\n2147483647 1\n65535\n",
      "P6\n1 2147483647\n65535\n",          "P4\n2147483647 2147483647\n",        "P3\n2147483647 2147483647\n255\n",
      "P6\n1431655766 1431655766\n65535\n",
  };
  for (const char* h : headers) {
    SCOPED_TRACE(h);
    Bytes b(h, h + std::strlen(h));
    b.resize(b.size() + 64, 1);
    const fs::path f = dir / "limits.ppm";
    WriteFileBytes(f, b);
    TImageIO io;
    EXPECT_FALSE(io.LoadFromFile(f));
    EXPECT_TRUE(io.IEBitmap()->IsEmpty() || io.IEBitmap()->Width() <= 1);
  }
}

}  // namespace
