// Saving and loading a layered-image file: four 4000 x 3000 colour layers with the deflated and
// the plain raw form. BRIMOVA_BENCH_PPM may name a picture, which then makes the one layer
// (bench/layers_vs_gzip.sh uses this to time gzip -6 on the same pixels).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "formats/layers/layers.h"
#include "imageio/imageio.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace {

// Times writing a layer list to a memory stream and reading it back, once for each of two storage
// codes. Layers builds the list on first use and every run shares it; Saved serialises that list
// once per code, so the load runs measure parsing alone. Save and Load both report throughput
// against the unpacked pixel size from PixelBytes, which keeps the deflated and plain figures
// comparable.
TIEBitmap Photo(int w, int h, int seed) {
  TIEBitmap b(w, h, ie24RGB);
  std::mt19937 rng{uint32_t(seed)};
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      const int n = int(rng() % 9) - 4;  // mild noise over gradients, as photographs have
      p[3 * x] = uint8_t(std::clamp(x * 255 / w + n, 0, 255));
      // The seed shifts this channel by 30 per layer, so the layers differ in more than noise.
      // Layer 3 adds 90: at y = 2400 of 3000 that is 204 + 90 = 294 before noise, which the clamp
      // holds at 255.
      p[3 * x + 1] = uint8_t(std::clamp(y * 255 / h + n + seed * 30, 0, 255));
      p[3 * x + 2] = uint8_t(std::clamp((x + y) % 256 + n, 0, 255));
    }
  }
  return b;
}

const TIELayerList& Layers() {
  static const TIELayerList l = [] {
    TIELayerList out;
    const char* path = std::getenv("BRIMOVA_BENCH_PPM");
    if (path && *path) {
      ImageIOInitialize();
      TImageIO io;
      out.push_back(std::make_unique<TIELayer>());
      // When the load fails the list still has its one layer, with the bitmap it was constructed
      // with.
      if (io.LoadFromFile(path)) out[0]->Bitmap.Assign(*io.IEBitmap());
      return out;
    }
    for (int i = 0; i < 4; ++i) {
      out.push_back(std::make_unique<TIELayer>());
      out.back()->Bitmap = Photo(4000, 3000, i);
      out.back()->PosX = i * 100;
    }
    return out;
  }();
  return l;
}

int64_t PixelBytes() {
  int64_t n = 0;
  for (const auto& l : Layers()) n += int64_t(l->Bitmap.DataSize());
  return n;
}

const std::vector<uint8_t>& Saved(int32_t code) {
  static std::vector<uint8_t> deflated, plain;
  // Any code other than the deflated one shares the plain vector, so a third code needs a vector
  // of its own or it would get whichever bytes were stored first.
  std::vector<uint8_t>& v = code == kLayersDeflatedRaw ? deflated : plain;
  if (v.empty()) {
    TMemoryStream m;
    LayersSaveToStream(m, Layers(), code);
    v = m.Bytes();
  }
  return v;
}

void Save(benchmark::State& state, int32_t code) {
  const TIELayerList& l = Layers();
  int64_t size = 0;
  for (auto _ : state) {
    TMemoryStream m;
    if (!LayersSaveToStream(m, l, code)) state.SkipWithError("save failed");
    // Copied out because m is destroyed at the end of each pass, while the counter is set after
    // the loop.
    size = m.Size();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * PixelBytes());
  state.counters["out_MB"] = double(size) / 1e6;
}

void Load(benchmark::State& state, int32_t code) {
  const std::vector<uint8_t>& bytes = Saved(code);
  for (auto _ : state) {
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    TIELayerList back;
    if (!LayersLoadFromStream(s, back)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * PixelBytes());
}

void BM_LayersSaveDeflated(benchmark::State& s) { Save(s, kLayersDeflatedRaw); }
void BM_LayersSavePlain(benchmark::State& s) { Save(s, kLayersPlainRaw); }
void BM_LayersLoadDeflated(benchmark::State& s) { Load(s, kLayersDeflatedRaw); }
void BM_LayersLoadPlain(benchmark::State& s) { Load(s, kLayersPlainRaw); }

}  // namespace

BENCHMARK(BM_LayersSaveDeflated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayersSavePlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayersLoadDeflated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayersLoadPlain)->Unit(benchmark::kMillisecond);
