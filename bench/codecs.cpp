// TIFF LZW and CCITT codec throughput.
// With BRIMOVA_BENCH_LZW_TIFF / BRIMOVA_BENCH_G4_TIFF naming classic TIFF files (LZW, or G4),
// their strips are decoded (bench/codecs_vs_libtiff.sh uses this to compare with tiffcp on the
// same data); otherwise synthetic images are used.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "imageio/codecs/ccitt.h"
#include "imageio/codecs/tifflzw.h"
#include "imageio/metadata/tiffifd.h"
#include "platform/streams.h"

namespace {

// Measures LZW and G4 decoding and encoding on strips held in memory. The strips come from a TIFF
// file named in the environment or, failing that, from a synthetic image run through the matching
// encoder, and are kept in function statics so that this happens once. The decoders walk the
// strips in order and place rows one after another in a whole-image buffer. LZW encoding starts
// from the decoded strips, while G4 encoding draws its own page.
struct Strips {
  uint32_t width = 0, height = 0, rowsPerStrip = 0, rowBytes = 0, fillOrder = 1;
  std::vector<std::vector<uint8_t>> data;
};

// The strips of the first image of a classic TIFF file, through the library's IFD reader (tags
// of any type and length, every value checked against the file).
bool LoadStrips(const char* path, Strips& s, bool bilevel) {
  // An unset or empty variable ends here, and the caller then makes its synthetic image.
  if (!path || !*path) return false;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TIEMemStream ms(f.data(), int64_t(f.size()));
  TIETIFFIFDReader ifd;
  int count = 0;
  if (!ReadTiffIfd(ms, count, 0, ifd)) return false;
  const int64_t w = ifd.ReadInteger(256, 0, 0), h = ifd.ReadInteger(257, 0, 0);
  const int64_t bps = ifd.ReadInteger(258, 0, bilevel ? 1 : 8), spp = ifd.ReadInteger(277, 0, 1);
  const int64_t rps = ifd.ReadInteger(278, 0, h);
  // These limits also bound the row size: at most 2^20 * 8 * 16 bits, or 2^24 bytes, which fits
  // the 32-bit fields and the int the codecs take.
  if (w <= 0 || h <= 0 || w > 1 << 20 || h > 1 << 20 || bps <= 0 || bps > 16 || spp <= 0 || spp > 8) return false;
  s.width = uint32_t(w);
  s.height = uint32_t(h);
  s.fillOrder = uint32_t(ifd.ReadInteger(266, 0, 1));
  // A missing, zero or oversized value means one strip for the whole image.
  s.rowsPerStrip = rps <= 0 || rps > h ? s.height : uint32_t(rps);
  // Rows are padded to whole bytes: 4961 bilevel pixels take (4961 + 7) / 8 = 621 bytes.
  s.rowBytes = uint32_t((w * spp * bps + 7) / 8);
  std::vector<int64_t> offs, counts;
  ifd.ReadArrayIntegers(offs, 273);
  ifd.ReadArrayIntegers(counts, 279);
  // Only strips that lie wholly inside the file are taken. Both numbers are known to be
  // non-negative before the cast, so the unsigned sum cannot wrap.
  for (size_t i = 0; i < offs.size() && i < counts.size(); ++i)
    if (offs[i] >= 0 && counts[i] > 0 && uint64_t(offs[i]) + uint64_t(counts[i]) <= f.size())
      s.data.emplace_back(f.begin() + offs[i], f.begin() + offs[i] + counts[i]);
  return !s.data.empty();
}

// A photo-like RGB image: smooth gradients with a little noise.
std::vector<uint8_t> SyntheticRgb(int w, int h) {
  std::vector<uint8_t> v(size_t(w) * h * 3);
  std::mt19937 rng(5);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The random low bits break up the gradients, so that LZW does not see perfectly regular
      // rows.
      uint8_t* p = &v[(size_t(y) * w + x) * 3];
      p[0] = uint8_t((x + y) / 8 + (rng() & 3));
      p[1] = uint8_t(x / 5);
      p[2] = uint8_t(y / 7 + (rng() & 1));
    }
  return v;
}

// A page-like bilevel image (1 = black): lines of "text" blocks.
std::vector<uint8_t> SyntheticPage(int w, int h) {
  size_t rb = (size_t(w) + 7) / 8;
  std::vector<uint8_t> v(rb * h);
  std::mt19937 rng(9);
  // Text lines are 40 rows high at a pitch of 60, inside margins of 200 rows; a page of 7016 rows
  // gets 110 of them.
  for (int y = 200; y + 40 < h - 200; y += 60)
    for (int x = 200; x < w - 300;) {
      int len = 20 + int(rng() % 200);
      // Pixels are set from the high bit down: x = 10 is bit 0x20 of byte 1.
      for (int yy = y; yy < y + 40; ++yy)
        for (int xx = x; xx < x + len && xx < w; ++xx)
          if (((xx * 7 + yy * 3) % 11) < 6 || yy % 13 < 3) v[rb * yy + xx / 8] |= uint8_t(0x80 >> (xx % 8));
      x += len + 15 + int(rng() % 30);
    }
  return v;
}

const Strips& LzwStrips() {
  static const Strips s = [] {
    Strips s;
    if (LoadStrips(std::getenv("BRIMOVA_BENCH_LZW_TIFF"), s, false)) return s;
    s.width = 3000;
    s.height = 2000;
    s.rowsPerStrip = 256;
    s.rowBytes = s.width * 3;
    auto img = SyntheticRgb(int(s.width), int(s.height));
    // 2000 rows in strips of 256 make eight strips, the last with 208 rows.
    for (uint32_t y = 0; y < s.height; y += s.rowsPerStrip) {
      TMemoryStream out;
      // The encoder keeps its state behind `id` between rows. It starts at null for each strip, so
      // that strips can be decoded independently.
      void* id = nullptr;
      for (uint32_t r = y; r < std::min(s.height, y + s.rowsPerStrip); ++r)
        EncodeTiffLzw(img.data() + size_t(r) * s.rowBytes, int(s.rowBytes), &out, &id);
      // The call without data finishes the strip and must come before its bytes are taken.
      EncodeTiffLzw(nullptr, 0, &out, &id);
      s.data.push_back(out.Bytes());
    }
    return s;
  }();
  return s;
}

const Strips& G4Strips() {
  static const Strips s = [] {
    Strips s;
    if (LoadStrips(std::getenv("BRIMOVA_BENCH_G4_TIFF"), s, true)) return s;
    s.width = 4960;
    s.height = 7016;
    s.rowsPerStrip = s.height;
    s.rowBytes = (s.width + 7) / 8;
    auto img = SyntheticPage(int(s.width), int(s.height));
    TMemoryStream out;
    bool error = false;
    TCcittEncodeState st;
    // G4 codes a row by its differences from the row above, so all rows must pass through the same
    // state in order; the null row then closes the strip.
    for (uint32_t r = 0; r < s.height; ++r) CcittEncodeG4Row(img.data() + size_t(r) * s.rowBytes, int(s.width), out, 1, error, st);
    CcittEncodeG4Row(nullptr, int(s.width), out, 1, error, st);
    s.data.push_back(out.Bytes());
    return s;
  }();
  return s;
}

void BM_LzwDecode(benchmark::State& state) {
  const Strips& s = LzwStrips();
  std::vector<uint8_t> image(size_t(s.rowBytes) * s.height);
  for (auto _ : state) {
    uint32_t y = 0;
    for (const auto& strip : s.data) {
      void* id = nullptr;
      // The last strip may hold fewer rows than rowsPerStrip, hence the second test on the image
      // height.
      for (uint32_t r = 0; r < s.rowsPerStrip && y < s.height; ++r, ++y) {
        uint8_t* row = DecodeTiffLzw(strip.data(), int64_t(strip.size()), int(s.rowBytes), &id, int(s.fillOrder));
        // Leaves this strip only; the closing call below still runs for its decoder state.
        if (!row) break;
        std::memcpy(image.data() + size_t(y) * s.rowBytes, row, s.rowBytes);
      }
      DecodeTiffLzw(nullptr, 0, 0, &id, 1);
    }
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}
BENCHMARK(BM_LzwDecode)->Unit(benchmark::kMillisecond);

// The pixels of the LZW strips, decoded once.
std::vector<uint8_t> LzwPixels() {
  const Strips& s = LzwStrips();
  std::vector<uint8_t> image(size_t(s.rowBytes) * s.height);
  uint32_t y = 0;
  for (const auto& strip : s.data) {
    void* id = nullptr;
    for (uint32_t r = 0; r < s.rowsPerStrip && y < s.height; ++r, ++y) {
      uint8_t* row = DecodeTiffLzw(strip.data(), int64_t(strip.size()), int(s.rowBytes), &id, int(s.fillOrder));
      // A row that fails stays zero while y still advances, so later rows keep their place.
      if (row) std::memcpy(image.data() + size_t(y) * s.rowBytes, row, s.rowBytes);
    }
    DecodeTiffLzw(nullptr, 0, 0, &id, 1);
  }
  return image;
}

void BM_LzwEncode(benchmark::State& state) {
  const Strips& s = LzwStrips();
  std::vector<uint8_t> image = LzwPixels();
  // Room for the codes made up front: the growth of a memory stream is not the codec's work.
  TMemoryStream out;
  out.SetSize(int64_t(image.size()) * 2 + 4096);
  for (auto _ : state) {
    // Rewinding lets each iteration write over the same block.
    out.SetPosition(0);
    for (uint32_t y = 0; y < s.height; y += s.rowsPerStrip) {
      void* id = nullptr;
      for (uint32_t r = y; r < std::min(s.height, y + s.rowsPerStrip); ++r)
        EncodeTiffLzw(image.data() + size_t(r) * s.rowBytes, int(s.rowBytes), &out, &id);
      EncodeTiffLzw(nullptr, 0, &out, &id);
    }
    // The position, not the size, tells how much was written, since the size was set in advance.
    benchmark::DoNotOptimize(out.Position());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}
BENCHMARK(BM_LzwEncode)->Unit(benchmark::kMillisecond);

void BM_G4Decode(benchmark::State& state) {
  const Strips& s = G4Strips();
  std::vector<uint8_t> image(size_t(s.rowBytes) * s.height);
  for (auto _ : state) {
    uint32_t y = 0;
    for (const auto& strip : s.data) {
      // The reference row and the bit position start afresh with each strip. Within a strip each
      // call returns the bit where the next row begins, as G4 rows are not aligned to bytes.
      TCcittDecodeState ref;
      int64_t bit = 0;
      for (uint32_t r = 0; r < s.rowsPerStrip && y < s.height; ++r, ++y)
        bit = CcittDecode2DRow(image.data() + size_t(y) * s.rowBytes, strip.data(), int64_t(strip.size()), false,
                               int(s.fillOrder), bit, ref, int(s.width));
    }
    benchmark::DoNotOptimize(image.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * s.height);
}
BENCHMARK(BM_G4Decode)->Unit(benchmark::kMillisecond);

void BM_G4Encode(benchmark::State& state) {
  const int w = 4960, h = 7016;
  auto img = SyntheticPage(w, h);
  size_t rb = (size_t(w) + 7) / 8;
  for (auto _ : state) {
    // The stream starts empty in each iteration, so its growth is timed here, unlike in the LZW
    // encoder's benchmark.
    TMemoryStream out;
    bool error = false;
    TCcittEncodeState st;
    for (int r = 0; r < h; ++r) CcittEncodeG4Row(img.data() + rb * r, w, out, 1, error, st);
    CcittEncodeG4Row(nullptr, w, out, 1, error, st);
    benchmark::DoNotOptimize(out.Size());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * h);
}
BENCHMARK(BM_G4Encode)->Unit(benchmark::kMillisecond);

}  // namespace
