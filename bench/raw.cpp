// Camera raw decode of a 12-megapixel CFA file: the full road (quick interpolation, 8-bit
// output), the half-size road and the parameters-only road (which must be far cheaper than a
// full decode). BRIMOVA_BENCH_RAW may name a raw file to decode instead; with
// BRIMOVA_BENCH_RAW_SAVE set, the synthetic file is also written there (bench/raw_vs_dcraw_emu.sh
// uses this to time the peer on the same file).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "formats/raw/raw.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"
#include "platform/streams.h"

namespace {

// An uncompressed little-endian DNG: one IFD of W x H 16-bit RGGB samples with gradients.
std::vector<uint8_t> MakeDng(int W, int H) {
  struct E {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const uint32_t dataBytes = uint32_t(W) * uint32_t(H) * 2;
  const uint32_t dataAt = 8;
  std::vector<E> e = {{254, 4, 1, 0},     {256, 4, 1, uint32_t(W)}, {257, 4, 1, uint32_t(H)},
                      {258, 3, 1, 16},    {259, 3, 1, 1},           {262, 3, 1, 32803},
                      {273, 4, 1, dataAt}, {277, 3, 1, 1},          {278, 4, 1, uint32_t(H)},
                      {279, 4, 1, dataBytes}, {33421, 3, 2, 2 | 2u << 16}, {33422, 1, 4, 0x02010100},
                      {50706, 1, 4, 0x00000101}, {50717, 3, 1, 4095}};
  std::vector<uint8_t> out(8 + dataBytes);
  std::memcpy(out.data(), "II*\0", 4);
  StoreLE32(out.data() + 4, 8 + dataBytes);
  uint32_t seed = 7;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int c = (y & 1) * 2 + (x & 1);
      int v = c == 0 ? 300 + x * 3000 / W : (c == 3 ? 300 + y * 3000 / H : 800 + (x + y) * 1500 / (W + H));
      v = std::clamp(v + int(seed >> 27) - 16, 0, 4095);
      uint8_t* p = out.data() + 8 + (size_t(y) * W + x) * 2;
      p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
    }
  uint8_t ifd[2 + 14 * 12 + 4] = {};
  ifd[0] = uint8_t(e.size());
  for (size_t i = 0; i < e.size(); ++i) {
    uint8_t* q = ifd + 2 + 12 * i;
    q[0] = uint8_t(e[i].tag), q[1] = uint8_t(e[i].tag >> 8), q[2] = uint8_t(e[i].type);
    StoreLE32(q + 4, e[i].count);
    StoreLE32(q + 8, e[i].value);
  }
  out.insert(out.end(), ifd, ifd + sizeof ifd);
  return out;
}

const std::vector<uint8_t>& RawFile() {
  static const std::vector<uint8_t> data = [] {
    const char* path = std::getenv("BRIMOVA_BENCH_RAW");
    if (path && *path) {
      std::ifstream in(path, std::ios::binary);
      return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return MakeDng(4000, 3000);
  }();
  return data;
}

// Writes the synthetic file before any benchmark runs, when asked.
const bool kSaved = [] {
  const char* save = std::getenv("BRIMOVA_BENCH_RAW_SAVE");
  if (!save || !*save) return false;
  std::ofstream out(save, std::ios::binary);
  const auto& d = RawFile();
  out.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
  return true;
}();

void Decode(benchmark::State& state, bool half, bool preview) {
  const auto& raw = RawFile();
  for (auto _ : state) {
    TIEMemStream s(raw.data(), int64_t(raw.size()));
    TIEBitmap b;
    TIOParamsVals p;
    p.RAW_HalfSize = half;
    bool ab = false;
    TProgressRec pr(ab);
    DecodeCameraRawStream(s, b, p, preview, pr);
    if (ab) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b.Width());
  }
}

void BM_RawDecodeFull(benchmark::State& state) { Decode(state, false, false); }
void BM_RawDecodeHalf(benchmark::State& state) { Decode(state, true, false); }
void BM_RawParamsOnly(benchmark::State& state) { Decode(state, false, true); }

}  // namespace

BENCHMARK(BM_RawDecodeFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDecodeHalf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawParamsOnly)->Unit(benchmark::kMillisecond);
