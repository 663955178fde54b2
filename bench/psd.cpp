// PSD decode of a large layered document (merged image only, and every layer) and PackBits
// encode of the same document. BRIMOVA_BENCH_PSD may name the file (bench/psd_vs_imagemagick.sh
// uses this to compare with ImageMagick on the same file); otherwise a 4000 x 3000 RGB picture
// with 8 layers is made with our writer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "formats/psd/psd.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace {

TIEBitmap Picture(int w, int h, int seed) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      // Flat areas and gradients, as layers of real documents have.
      p[3 * x] = uint8_t(((x + seed * 37) / 64) * 16);
      p[3 * x + 1] = uint8_t(y * 255 / h);
      p[3 * x + 2] = uint8_t(x < w / 2 ? seed * 20 : 255 - x % 256);
    }
  }
  return b;
}

struct Document {
  TIEBitmap merged;
  TIELayerList layers;
};

Document& Made() {
  static Document d = [] {
    Document doc;
    doc.merged = Picture(4000, 3000, 0);
    for (int i = 0; i < 8; ++i) {
      auto l = std::make_unique<TIELayer>();
      l->Bitmap = Picture(i == 0 ? 4000 : 1500, i == 0 ? 3000 : 1000, i);
      l->PosX = i * 250;
      l->PosY = i * 200;
      doc.layers.push_back(std::move(l));
    }
    return doc;
  }();
  return d;
}

const std::vector<uint8_t>& File() {
  static const std::vector<uint8_t> data = [] {
    const char* path = std::getenv("BRIMOVA_BENCH_PSD");
    if (path && *path) {
      std::ifstream in(path, std::ios::binary);
      return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    TMemoryStream m;
    TIOParamsVals p;
    bool aborting = false;
    TProgressRec pr(aborting);
    EncodePsdStream(m, p, pr, Made().layers, &Made().merged);
    return m.Bytes();
  }();
  return data;
}

void Decode(benchmark::State& state, bool layers) {
  const auto& f = File();
  for (auto _ : state) {
    TIEMemStream s(f.data(), int64_t(f.size()));
    TIOParamsVals p;
    bool aborting = false;
    TProgressRec pr(aborting);
    TIEBitmap bmp;
    TIELayerList list;
    DecodePsdStream(s, &bmp, p, layers ? &list : nullptr, layers, pr);
    if (aborting) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bmp.ScanLine(0));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}

void BM_PsdDecodeMerged(benchmark::State& state) { Decode(state, false); }
void BM_PsdDecodeLayers(benchmark::State& state) { Decode(state, true); }

void BM_PsdEncode(benchmark::State& state) {
  Document& d = Made();
  for (auto _ : state) {
    TMemoryStream m;
    TIOParamsVals p;
    bool aborting = false;
    TProgressRec pr(aborting);
    EncodePsdStream(m, p, pr, d.layers, &d.merged);
    benchmark::DoNotOptimize(m.Memory());
  }
}

}  // namespace

BENCHMARK(BM_PsdDecodeMerged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsdDecodeLayers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsdEncode)->Unit(benchmark::kMillisecond);
