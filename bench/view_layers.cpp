// A view's layers merged into its picture (three 2000 x 1500 layers, one half opaque with an
// alpha channel), and a colour image turned black and white with each dither method.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/bitmap.h"
#include "platform/viewlayers.h"

namespace {

TIEBitmap Gradient(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x), uint8_t(y), uint8_t(x + y)};
  return b;
}

void BM_MergeLayers(benchmark::State& state) {
  TIELayerList layers;
  for (int i = 0; i < 3; ++i) {
    auto l = std::make_unique<TIELayer>();
    l->Bitmap = Gradient(2000, 1500);
    l->PosX = i * 100;
    l->PosY = i * 50;
    if (i == 1) {
      l->Opacity = 0.5;
      l->Bitmap.AlphaChannel().Fill(TRGB{200, 200, 200});
    }
    layers.push_back(std::move(l));
  }
  TIEBitmap out;
  for (auto _ : state) {
    MergeLayers(layers, 2000, 1500, out);
    benchmark::DoNotOptimize(out.ScanLine(0));
  }
  state.SetItemsProcessed(state.iterations() * 3 * 2000 * 1500);
}
BENCHMARK(BM_MergeLayers)->Unit(benchmark::kMillisecond);

void BM_ConvertTo1Bit(benchmark::State& state) {
  const TIEBitmap src = Gradient(4000, 3000);
  TIEBitmap work;
  for (auto _ : state) {
    work.Assign(src);
    work.DefaultDitherMethod = state.range(0) ? ieOrdered : ieThreshold;
    work.ConvertToPixelFormat(ie1g);
    benchmark::DoNotOptimize(work.ScanLine(0));
  }
  state.SetItemsProcessed(state.iterations() * 4000 * 3000);
}
BENCHMARK(BM_ConvertTo1Bit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
