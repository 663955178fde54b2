// Downscaling a large 24-bit image with Lanczos-3 and with the quick linear filter.
// Peer reference for the same work: time convert -size 6000x4000 plasma: -filter Lanczos -resize 1500x1000! x.ppm
#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/bitmap.h"
#include "platform/imageproc.h"

namespace {

const TIEBitmap& Source() {
  static const TIEBitmap src = [] {
    TIEBitmap b(6000, 4000, ie24RGB);
    uint32_t seed = 12345;
    for (int y = 0; y < b.Height(); ++y) {
      uint8_t* r = b.ScanLine(y);
      for (int x = 0; x < b.Width() * 3; ++x) {
        seed = seed * 1664525u + 1013904223u;
        r[x] = uint8_t((x / 3 + y) / 40 + (seed >> 28));  // gradients with some noise
      }
    }
    return b;
  }();
  return src;
}

void BM_Resample(benchmark::State& state, TResampleFilter filter) {
  const TIEBitmap& src = Source();
  const int w = int(state.range(0)), h = int(state.range(1));
  TIEBitmap dst;
  for (auto _ : state) {
    IEResample(src, dst, w, h, filter);
    benchmark::DoNotOptimize(dst.ScanLine(0));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.DataSize()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Resample, Lanczos3, rfLanczos3)->Args({1500, 1000})->Args({600, 400})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resample, FastLinear, rfFastLinear)->Args({1500, 1000})->Args({600, 400})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resample, Nearest, rfNone)->Args({1500, 1000})->Unit(benchmark::kMillisecond);

// Quarter turns run on every load of a photo with an EXIF orientation.
static void BM_Rotate90(benchmark::State& state) {
  TIEBitmap b(Source());
  for (auto _ : state) {
    IERotate(b, 90);
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.DataSize()));
}
BENCHMARK(BM_Rotate90)->Unit(benchmark::kMillisecond);
