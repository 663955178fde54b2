// Palette building and per-pixel index mapping of TIEQuantizer on a real photo (decoded from the
// corpus with djpeg) and on an image of few colours (the exact-palette path).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imageio/codecs/quantizer.h"
#include "platform/settings.h"

namespace {

// Reads a binary PPM (maxval 255) into a 24-bit bitmap.
bool ReadPpm(const std::string& path, TIEBitmap& bmp) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  if (!(f >> magic >> w >> h >> maxval) || magic != "P6" || maxval != 255 || w <= 0 || h <= 0) return false;
  f.get();
  std::vector<uint8_t> row(size_t(w) * 3);
  bmp.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    if (!f.read(reinterpret_cast<char*>(row.data()), std::streamsize(row.size()))) return false;
    uint8_t* d = bmp.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      d[x * 3] = row[size_t(x) * 3 + 2];
      d[x * 3 + 1] = row[size_t(x) * 3 + 1];
      d[x * 3 + 2] = row[size_t(x) * 3];
    }
  }
  return true;
}

// The largest corpus photo (2048 x 1536), or a synthetic field of the same size without djpeg.
const TIEBitmap& Photo() {
  static TIEBitmap bmp = [] {
    TIEBitmap b;
    std::string jpg = std::string(BRIMOVA_TESTDATA_DIR) + "/corpus/exif-samples/Reconyx_HC500_Hyperfire.jpg";
    auto ppm = std::filesystem::temp_directory_path() / ("bench_quantizer_" + std::to_string(::getpid()) + ".ppm");
    std::string cmd = "djpeg -pnm -outfile '" + ppm.string() + "' '" + jpg + "' 2>/dev/null";
    bool ok = std::system(cmd.c_str()) == 0 && ReadPpm(ppm.string(), b);
    std::filesystem::remove(ppm);
    if (!ok) {
      b.Allocate(2048, 1536, ie24RGB);
      for (int y = 0; y < 1536; ++y)
        for (int x = 0; x < 2048; ++x)
          b.Pixels_ie24RGB(x, y) = TRGB{uint8_t((x * 7 + y) & 255), uint8_t(y / 6), uint8_t(x / 8)};
    }
    return b;
  }();
  return bmp;
}

const TIEBitmap& FewColours() {
  static TIEBitmap bmp = [] {
    TIEBitmap b(2048, 1536, ie24RGB);
    for (int y = 0; y < 1536; ++y)
      for (int x = 0; x < 2048; ++x) b.Pixels_ie24RGB(x, y) = TRGB{uint8_t((x / 64) * 8), uint8_t((y / 256) * 40), 200};
    return b;
  }();
  return bmp;
}

// Arg 0: palette size; arg 1: algorithm (-1 default choice, 0 NeuQuant, 1 variance cut).
void BM_BuildPalette(benchmark::State& state) {
  const TIEBitmap& photo = Photo();
  IEGlobalSettings().ColorReductionAlgorithm = int(state.range(1));
  std::vector<TRGB> map(256);
  for (auto _ : state) {
    TIEQuantizer q(photo, map, int(state.range(0)));
    benchmark::DoNotOptimize(map.data());
  }
  IEGlobalSettings().ColorReductionAlgorithm = -1;
  state.SetItemsProcessed(int64_t(state.iterations()) * photo.Width() * photo.Height());
}
BENCHMARK(BM_BuildPalette)->Args({256, -1})->Args({16, -1})->Args({2, -1})->Args({256, 1})->Args({16, 0})
    ->Unit(benchmark::kMillisecond);

// Index of every pixel, row by row, as a palette writer asks for it.
void BM_MapPixels(benchmark::State& state) {
  const TIEBitmap& photo = Photo();
  IEGlobalSettings().ColorReductionAlgorithm = int(state.range(1));
  std::vector<TRGB> map(256);
  TIEQuantizer q(photo, map, int(state.range(0)));
  std::vector<uint8_t> idx(size_t(photo.Width()));
  for (auto _ : state) {
    for (int y = 0; y < photo.Height(); ++y)
      q.GetRGBIndexes(reinterpret_cast<const TRGB*>(photo.ScanLine(y)), photo.Width(), idx.data());
    benchmark::DoNotOptimize(idx.data());
  }
  IEGlobalSettings().ColorReductionAlgorithm = -1;
  state.SetItemsProcessed(int64_t(state.iterations()) * photo.Width() * photo.Height());
}
BENCHMARK(BM_MapPixels)->Args({256, -1})->Args({16, -1})->Args({2, -1})->Unit(benchmark::kMillisecond);

// The same through the per-pixel call.
void BM_MapPixelsOneByOne(benchmark::State& state) {
  const TIEBitmap& photo = Photo();
  std::vector<TRGB> map(256);
  TIEQuantizer q(photo, map, int(state.range(0)));
  for (auto _ : state) {
    int64_t sum = 0;
    for (int y = 0; y < photo.Height(); ++y) {
      const TRGB* row = reinterpret_cast<const TRGB*>(photo.ScanLine(y));
      for (int x = 0; x < photo.Width(); ++x) sum += q.GetRGBIndex(row[x]);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * photo.Width() * photo.Height());
}
BENCHMARK(BM_MapPixelsOneByOne)->Arg(256)->Arg(16)->Unit(benchmark::kMillisecond);

// An image of 192 colours: the exact palette and its lookups.
void BM_ExactPalette(benchmark::State& state) {
  const TIEBitmap& bmp = FewColours();
  std::vector<TRGB> map(256);
  std::vector<uint8_t> idx(size_t(bmp.Width()));
  for (auto _ : state) {
    TIEQuantizer q(bmp, map, 256);
    for (int y = 0; y < bmp.Height(); ++y)
      q.GetRGBIndexes(reinterpret_cast<const TRGB*>(bmp.ScanLine(y)), bmp.Width(), idx.data());
    benchmark::DoNotOptimize(idx.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * bmp.Width() * bmp.Height());
}
BENCHMARK(BM_ExactPalette)->Unit(benchmark::kMillisecond);

}  // namespace
