// Loading a large photo at thumbnail size (168 x 100, the strip; 300 x 200, the grid) against a
// full load of the same file, and ImageMagick's own size-hinted JPEG load on it for reference.
// BRIMOVA_BENCH_JPEG may name the file; otherwise the largest corpus photo is used.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "imageio/loadatsize.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"

namespace fs = std::filesystem;

namespace {

fs::path Photo() {
  if (const char* p = std::getenv("BRIMOVA_BENCH_JPEG"); p && *p) return p;
  return fs::path(BRIMOVA_TESTDATA_DIR) / "corpus" / "exif-samples" / "tests__67-0_length_string.jpg";  // 4032 x 2012
}

struct Init {
  Init() { ImageIOInitialize(); }
} gInit;

void BM_FullLoad(benchmark::State& state) {
  const fs::path f = Photo();
  for (auto _ : state) {
    TIEBitmap b;
    if (!LoadBitmapFromFile(b, f)) state.SkipWithError("cannot load the photo");
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
}
BENCHMARK(BM_FullLoad)->Unit(benchmark::kMillisecond);

void BM_LoadForSize(benchmark::State& state) {
  const fs::path f = Photo();
  const int w = int(state.range(0)), h = int(state.range(1));
  for (auto _ : state) {
    TIEBitmap b;
    if (!LoadBitmapForSize(b, f, w, h, true)) state.SkipWithError("cannot load the photo");
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
}
BENCHMARK(BM_LoadForSize)->Args({168, 100})->Args({300, 200})->Unit(benchmark::kMillisecond);

// The peer: one process per iteration, so the time includes its start-up.
void BM_ImageMagickSizeHint(benchmark::State& state) {
  const std::string cmd = "convert -define jpeg:size=168x100 '" + Photo().string() + "' null: 2>/dev/null";
  if (std::system("command -v convert >/dev/null 2>&1") != 0) {
    state.SkipWithError("ImageMagick not installed");
    return;
  }
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("convert failed");
  }
}
BENCHMARK(BM_ImageMagickSizeHint)->Unit(benchmark::kMillisecond);

}  // namespace
