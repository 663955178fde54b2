// Directory parsing of a TIFF with 100,000 strips: the entries plus the strip offset and byte
// count arrays, in both byte orders (tiffdump of the same file is the peer's time).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "imageio/metadata/tiffifd.h"
#include "platform/streams.h"

namespace {

// Builds a small TIFF in memory, with no pixel data, and times reading its directory and the two
// long arrays it points to. The file is built before the timed loop, so a pass covers parsing
// alone. The benchmark argument picks the byte order: 0 is little-endian, 1 big-endian.
constexpr uint32_t kStrips = 100000;

std::vector<uint8_t> ManyStrips(bool be) {
  std::vector<uint8_t> b;
  auto u16 = [&](uint16_t v) {
    if (be) {
      b.push_back(uint8_t(v >> 8));
      b.push_back(uint8_t(v));
    } else {
      b.push_back(uint8_t(v));
      b.push_back(uint8_t(v >> 8));
    }
  };
  auto u32 = [&](uint32_t v) {
    if (be) {
      u16(uint16_t(v >> 16));
      u16(uint16_t(v));
    } else {
      u16(uint16_t(v));
      u16(uint16_t(v >> 16));
    }
  };
  // The header takes 8 bytes, so the offsets start at 8, the counts at 400,008 and the directory
  // at 800,008. The writes below must keep this order and these sizes.
  const uint32_t offsets = 8, counts = offsets + 4 * kStrips, ifd = counts + 4 * kStrips;
  u16(be ? 0x4D4D : 0x4949);
  u16(42);
  u32(ifd);
  for (uint32_t i = 0; i < kStrips; ++i) u32(1000 + i);
  for (uint32_t i = 0; i < kStrips; ++i) u32(1);
  const uint16_t shorts[][2] = {{256, 1}, {257, kStrips & 0xFFFF}, {258, 8}, {259, 1}, {262, 1}, {277, 1}, {278, 1}};
  u16(uint16_t(std::size(shorts) + 2));
  for (auto& s : shorts) {
    u16(s[0]);
    u16(TIFF_SHORT);
    u32(1);
    // A single SHORT fills the first two bytes of the four-byte value field in both byte orders,
    // so the padding comes after it.
    u16(s[1]);
    u16(0);
  }
  u16(273); u16(TIFF_LONG); u32(kStrips); u32(offsets);
  u16(279); u16(TIFF_LONG); u32(kStrips); u32(counts);
  u32(0);
  return b;
}

void BM_ReadManyStrips(benchmark::State& state) {
  const bool be = state.range(0) != 0;
  const std::vector<uint8_t> file = ManyStrips(be);
  std::vector<int64_t> offsets, counts;
  for (auto _ : state) {
    TIEMemStream s(file.data(), int64_t(file.size()));
    TIETIFFIFDReader r;
    int n = 0;
    ReadTiffIfd(s, n, 0, r);
    r.ReadArrayIntegers(offsets, 273);
    r.ReadArrayIntegers(counts, 279);
    benchmark::DoNotOptimize(offsets.data());
    benchmark::DoNotOptimize(counts.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 8 * kStrips);
}
BENCHMARK(BM_ReadManyStrips)->Arg(0)->Arg(1);

}  // namespace
