// Decode of large PPM (binary and text) and Targa (plain and run-length) files, read from
// disk. The files come from BRIMOVA_BENCH_PPM, BRIMOVA_BENCH_P3, BRIMOVA_BENCH_TGA and
// BRIMOVA_BENCH_TGA_RLE (bench/pnm_targa_vs_magick.sh makes them); without them a 6000 x 4000
// picture is made and written by our own writers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "formats/pnm/pnm.h"
#include "formats/targa/targa.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

TIEBitmap Photo(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  uint32_t seed = 1;
  for (int y = 0; y < h; ++y) {
    uint8_t* r = b.ScanLine(y);
    for (int x = 0; x < w; ++x, r += 3) {
      seed = seed * 1664525u + 1013904223u;
      const int n = int(seed >> 29);
      r[0] = uint8_t(x * 255 / w + n);
      r[1] = uint8_t(y * 255 / h + n);
      r[2] = uint8_t((x + y) / 40 * 16);
    }
  }
  return b;
}

// The file named by the variable, or one we write once into the temp folder.
fs::path BenchFile(const char* var, const std::string& name, int w, int h) {
  if (const char* p = std::getenv(var)) return p;
  const fs::path f = fs::temp_directory_path() / ("brimova_bench_" + name);
  if (fs::exists(f)) return f;
  TIEBitmap b = Photo(w, h);
  TIOParamsVals params;
  bool aborting = false;
  TProgressRec pr(aborting);
  TIEWideFileStream s(f, fmCreate);
  if (name.ends_with(".tga")) {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 3;
    params.TGA_Compressed = name.find("rle") != std::string::npos;
    EncodeTgaStream(s, b, params, pr, nullptr);
  } else if (name.ends_with(".p3")) {
    // Text form, made by hand: our writer stores the binary forms only.
    std::string text = "P3 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
    s.WriteString(text);
    std::string row;
    for (int y = 0; y < h; ++y) {
      row.clear();
      const uint8_t* p = b.ScanLine(y);
      for (int x = 0; x < w * 3; ++x) row += std::to_string(p[x]) + (x % 15 == 14 ? "\n" : " ");
      s.WriteString(row);
    }
  } else {
    EncodePxmStream(s, b, params, pr);
  }
  return f;
}

void DecodePpm(benchmark::State& state, const char* var, const std::string& name, int w, int h) {
  const fs::path f = BenchFile(var, name, w, h);
  for (auto _ : state) {
    TIEWideFileStream s(f, fmOpenRead);
    TIOParamsVals params;
    bool aborting = false;
    TProgressRec pr(aborting);
    TIEBitmap b;
    DecodePxmStream(s, b, params, pr, false);
    if (aborting) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
}

void DecodeTga(benchmark::State& state, const char* var, const std::string& name) {
  const fs::path f = BenchFile(var, name, 6000, 4000);
  for (auto _ : state) {
    TIEWideFileStream s(f, fmOpenRead);
    TIOParamsVals params;
    bool aborting = false;
    TProgressRec pr(aborting);
    TIEBitmap b;
    std::unique_ptr<TIEMask> mask;
    DecodeTgaStream(s, b, params, pr, false, mask, false);
    if (aborting) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
}

void BM_PpmDecode(benchmark::State& state) { DecodePpm(state, "BRIMOVA_BENCH_PPM", "24mp.ppm", 6000, 4000); }
void BM_P3Decode(benchmark::State& state) { DecodePpm(state, "BRIMOVA_BENCH_P3", "4000x3000.p3", 4000, 3000); }
void BM_TgaDecode(benchmark::State& state) { DecodeTga(state, "BRIMOVA_BENCH_TGA", "24mp.tga"); }
void BM_TgaDecodeRle(benchmark::State& state) { DecodeTga(state, "BRIMOVA_BENCH_TGA_RLE", "24mp_rle.tga"); }

}  // namespace

BENCHMARK(BM_PpmDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P3Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TgaDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TgaDecodeRle)->Unit(benchmark::kMillisecond);
