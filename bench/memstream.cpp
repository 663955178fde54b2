// Saving large images into a growing memory stream: the cost per byte must not depend on the
// size (geometric growth, no zero-fill before the copy). Rows are appended as a writer does, for
// images of 1.5, 6 and 24 megapixels, next to a plain copy of the same bytes into fresh memory;
// a whole BMP save through the front end shows the same on a real writer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace {

// Width and height of the image for a megapixel count of 1.5 x 4^k (3:2 pictures).
void SizeOf(int k, int& w, int& h) {
  w = 1500 << k;
  h = 1000 << k;
}

const std::vector<uint8_t>& Row(int w) {
  static std::vector<uint8_t> row;
  if (row.size() < size_t(w) * 3) {
    row.resize(size_t(w) * 3);
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 7);
  }
  return row;
}

void BM_MemStreamAppendRows(benchmark::State& state) {
  int w, h;
  SizeOf(int(state.range(0)), w, h);
  const auto& row = Row(w);
  for (auto _ : state) {
    TMemoryStream s;
    for (int y = 0; y < h; ++y) s.WriteBuffer(row.data(), int64_t(w) * 3);
    benchmark::DoNotOptimize(s.Memory());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 3);
}
BENCHMARK(BM_MemStreamAppendRows)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same rows copied into one buffer of the final size, fresh each time.
void BM_CopyRowsIntoFreshBuffer(benchmark::State& state) {
  int w, h;
  SizeOf(int(state.range(0)), w, h);
  const auto& row = Row(w);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size_t(w) * h * 3]);
    for (int y = 0; y < h; ++y) std::memcpy(buf.get() + size_t(y) * w * 3, row.data(), size_t(w) * 3);
    benchmark::DoNotOptimize(buf.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 3);
}
BENCHMARK(BM_CopyRowsIntoFreshBuffer)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveBmpToMemory(benchmark::State& state) {
  int w, h;
  SizeOf(int(state.range(0)), w, h);
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) std::memcpy(b.ScanLine(y), Row(w).data(), size_t(w) * 3);
  static const bool started = (ImageIOInitialize(), true);
  (void)started;
  auto io = TImageIO::CreateFromBitmap(b);
  for (auto _ : state) {
    TMemoryStream s;
    io->SaveToStreamBMP(s);
    if (io->Aborting) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(s.Memory());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 3);
}
BENCHMARK(BM_SaveBmpToMemory)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
