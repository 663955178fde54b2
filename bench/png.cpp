// PNG decode of a 24-megapixel RGB and RGBA image and PNG encode at default settings, and
// BMP decode of a 24-bit image. BRIMOVA_BENCH_PNG_RGB, BRIMOVA_BENCH_PNG_RGBA and
// BRIMOVA_BENCH_BMP may name the files (bench/png_vs_peer.sh uses them to time the peers on the
// same files); otherwise 6000 x 4000 pictures are made once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "formats/bmp/bmp.h"
#include "formats/png/png.h"

namespace {

// Times PNG decoding, PNG encoding and BMP decoding from byte vectors in memory. FileOr supplies
// each input, either read from a named file or produced by drawing a picture and encoding it, and
// function-level statics keep the result for later calls. The decode loops build a new stream and
// bitmap on each pass, so allocating the bitmap is part of the measured time. EncodePng serves
// twice: it prepares the PNG inputs and is itself the work timed by the encode run.
TIEBitmap Picture(bool alpha) {
  TIEBitmap b(6000, 4000, ie24RGB);
  uint32_t seed = 1;
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* p = b.ScanLine(y);
    for (int x = 0; x < b.Width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      // The top three bits give 0 to 7, so n runs from -4 to 3.
      const int n = int(seed >> 29) - 4;
      p[3 * x] = uint8_t(std::clamp(x / 24 + n, 0, 255));
      p[3 * x + 1] = uint8_t(std::clamp(y / 16 + n, 0, 255));
      p[3 * x + 2] = uint8_t(std::clamp(int(128 + 90 * std::sin(x * 0.01) * std::cos(y * 0.013)) + n, 0, 255));
    }
  }
  // Alpha rises along the diagonal in steps 40 pixels wide. The last pixel gets (5999 + 3999) / 40
  // = 249, so the value fits a byte without wrapping.
  if (alpha)
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) b.AlphaChannel().ScanLine(y)[x] = uint8_t((x + y) / 40);
  return b;
}

// The maker is passed as a callable and runs only when the variable is unset or empty, so a named
// file saves drawing and encoding a 24-megapixel picture.
std::vector<uint8_t> FileOr(const char* env, auto make) {
  const char* path = std::getenv(env);
  if (path && *path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return make();
}

std::vector<uint8_t> EncodePng(TIEBitmap& b) {
  TIOParamsVals p;
  p.SamplesPerPixel = 3;
  p.BitsPerSample = 8;
  bool ab = false;
  TProgressRec pr(ab);
  TMemoryStream out;
  std::unique_ptr<TIEMask> mask;
  // Alpha travels to the encoder as a separate mask. Without an alpha channel the pointer stays
  // null, and that is what the encoder receives.
  if (b.HasAlphaChannel()) {
    mask = std::make_unique<TIEMask>();
    b.CopyToTIEMask(*mask);
  }
  EncodePngStream(out, b, p, pr, mask.get());
  return out.Bytes();
}

const std::vector<uint8_t>& PngFile(bool alpha) {
  // Both statics are filled on the first call whichever one is asked for, so even an RGB-only run
  // prepares the RGBA file. This happens outside the timed loops.
  static const std::vector<uint8_t> rgb = FileOr("BRIMOVA_BENCH_PNG_RGB", [] {
    TIEBitmap b = Picture(false);
    return EncodePng(b);
  });
  static const std::vector<uint8_t> rgba = FileOr("BRIMOVA_BENCH_PNG_RGBA", [] {
    TIEBitmap b = Picture(true);
    return EncodePng(b);
  });
  return alpha ? rgba : rgb;
}

void Decode(benchmark::State& state, bool alpha) {
  const auto& png = PngFile(alpha);
  for (auto _ : state) {
    TIEMemStream s(png.data(), int64_t(png.size()));
    TIEBitmap b;
    TIOParamsVals p;
    bool ab = false;
    TProgressRec pr(ab);
    DecodePngStream(s, b, p, pr, false);
    if (ab) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
}
void BM_PngDecodeRGB(benchmark::State& state) { Decode(state, false); }
void BM_PngDecodeRGBA(benchmark::State& state) { Decode(state, true); }

void BM_PngEncodeRGB(benchmark::State& state) {
  // The source pixels come from decoding the RGB file rather than from Picture, so a file named in
  // the environment is also the image that gets encoded. The inner block releases the stream and
  // parameters before timing starts.
  TIEBitmap b;
  {
    const auto& png = PngFile(false);
    TIEMemStream s(png.data(), int64_t(png.size()));
    TIOParamsVals p;
    bool ab = false;
    TProgressRec pr(ab);
    DecodePngStream(s, b, p, pr, false);
  }
  for (auto _ : state) benchmark::DoNotOptimize(EncodePng(b).size());
}

void BM_BmpDecode(benchmark::State& state) {
  static const std::vector<uint8_t> bmp = FileOr("BRIMOVA_BENCH_BMP", [] {
    TIEBitmap b = Picture(false);
    TIOParamsVals p;
    p.SamplesPerPixel = 3;
    bool ab = false;
    TProgressRec pr(ab);
    TMemoryStream out;
    EncodeBmpStream(out, b, p, pr, false);
    return out.Bytes();
  });
  for (auto _ : state) {
    TIEMemStream s(bmp.data(), int64_t(bmp.size()));
    TIEBitmap b;
    TIOParamsVals p;
    bool ab = false;
    TProgressRec pr(ab);
    std::unique_ptr<TIEMask> mask;
    // The mask is declared inside the loop, so whatever the decoder puts in it is freed with each
    // pass and none is carried into the next.
    DecodeBmpStream(s, b, 0, p, pr, false, false, mask, true);
    if (ab) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
}

}  // namespace

BENCHMARK(BM_PngDecodeRGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecodeRGBA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngEncodeRGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BmpDecode)->Unit(benchmark::kMillisecond);
