// Reading only the parameters of a large photo against a full load of the same file, for JPEG
// and TIFF. BRIMOVA_BENCH_JPEG / BRIMOVA_BENCH_TIFF may name the files; otherwise a 6000 x 4000
// picture is made once, saved with EXIF fields, and used for both.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/registry.h"

namespace fs = std::filesystem;

namespace {

// Compares reading an image's parameters with loading its pixels, on one JPEG and one TIFF. The
// constructor settles both paths, writing a made picture for each one the environment does not
// name, and the destructor deletes what was written. TheFiles holds the single shared instance,
// built when the first benchmark asks for a path, before that benchmark's timed loop.
struct Files {
  fs::path jpeg, tiff;
  fs::path dir;
  Files() {
    ImageIOInitialize();
    const char* j = std::getenv("BRIMOVA_BENCH_JPEG");
    const char* t = std::getenv("BRIMOVA_BENCH_TIFF");
    if (j && *j && t && *t) {
      jpeg = j;
      tiff = t;
      return;
    }
    // The process id keeps two runs at the same time from sharing a folder, which the first to
    // finish would delete under the other.
    dir = fs::temp_directory_path() / ("brimova-bench-params-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    TImageIO io;
    // A reference to the bitmap io owns, so the pixels written here are what SaveToFile stores
    // below.
    TIEBitmap& b = *io.IEBitmap();
    b.Allocate(6000, 4000, ie24RGB);
    for (int y = 0; y < b.Height(); ++y) {
      uint8_t* p = b.ScanLine(y);
      for (int x = 0; x < b.Width(); ++x) {
        p[3 * x] = uint8_t(x * 7 + y);
        p[3 * x + 1] = uint8_t(y / 3);
        p[3 * x + 2] = uint8_t((x ^ y) & 0xFF);
      }
    }
    io.Params().EXIF_HasEXIFData = true;
    io.Params().EXIF_Make = "Bench";
    io.Params().EXIF_Model = "Large photo";
    jpeg = j && *j ? fs::path(j) : dir / "photo.jpg";
    tiff = t && *t ? fs::path(t) : dir / "photo.tif";
    if (!(j && *j)) io.SaveToFile(jpeg);
    if (!(t && *t)) io.SaveToFile(tiff);
  }
  ~Files() {
    std::error_code ec;
    // An empty dir means both files were named and nothing was created. The error_code form keeps
    // a failed delete from throwing out of the destructor.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Files& TheFiles() {
  static Files f;
  return f;
}

void ParamsOnly(benchmark::State& state, const fs::path& f) {
  TImageIO io;
  for (auto _ : state) {
    io.ParamsFromFile(f);
    if (io.Params().FileType == 0) state.SkipWithError("not readable");
    benchmark::DoNotOptimize(io.Params().Width);
  }
}

void FullLoad(benchmark::State& state, const fs::path& f) {
  TImageIO io;
  for (auto _ : state) {
    if (!io.LoadFromFile(f)) state.SkipWithError("not readable");
    benchmark::DoNotOptimize(io.IEBitmap()->ScanLine(0));
  }
}

void BM_ParamsOnlyJpeg(benchmark::State& s) { ParamsOnly(s, TheFiles().jpeg); }
void BM_FullLoadJpeg(benchmark::State& s) { FullLoad(s, TheFiles().jpeg); }
void BM_ParamsOnlyTiff(benchmark::State& s) { ParamsOnly(s, TheFiles().tiff); }
void BM_FullLoadTiff(benchmark::State& s) { FullLoad(s, TheFiles().tiff); }

}  // namespace

// The parameter reads are reported in microseconds and the full loads in milliseconds, so scale by
// 1000 when comparing them.
BENCHMARK(BM_ParamsOnlyJpeg)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullLoadJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParamsOnlyTiff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullLoadTiff)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
