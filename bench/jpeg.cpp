// JPEG decode (full size and 1/8 DCT scaling, also 8 decodes at once) and encode (quality 98,
// 4:2:0) of a large photo. BRIMOVA_BENCH_JPEG may name the JPEG file (bench/jpeg_vs_djpeg.sh
// uses this to compare with djpeg/cjpeg on the same file); otherwise a 6000 x 4000 picture is
// made and encoded once at quality 95.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "imageio/jpeg/jpeg.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace {

const std::vector<uint8_t>& Photo() {
  static const std::vector<uint8_t> data = [] {
    const char* path = std::getenv("BRIMOVA_BENCH_JPEG");
    if (path && *path) {
      std::ifstream in(path, std::ios::binary);
      return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    TIEBitmap b(6000, 4000, ie24RGB);
    uint32_t seed = 1;
    for (int y = 0; y < b.Height(); ++y) {
      uint8_t* p = b.ScanLine(y);
      for (int x = 0; x < b.Width(); ++x) {
        seed = seed * 1664525u + 1013904223u;
        int n = int(seed >> 28) - 8;
        p[3 * x] = uint8_t(std::clamp(x / 24 + n, 0, 255));
        p[3 * x + 1] = uint8_t(std::clamp(y / 16 + n, 0, 255));
        p[3 * x + 2] = uint8_t(std::clamp(int(128 + 90 * std::sin(x * 0.01) * std::cos(y * 0.013)) + n, 0, 255));
      }
    }
    TIOParamsVals p;
    p.JPEG_ColorSpace = ioJPEG_YCbCr;
    p.JPEG_Quality = 95;
    bool ab = false;
    TProgressRec pr(ab);
    TMemoryStream out;
    EncodeJpegStream(out, b, p, pr);
    return out.Bytes();
  }();
  return data;
}

void Decode(benchmark::State& state, TIOJPEGScale scale) {
  const auto& jpg = Photo();
  for (auto _ : state) {
    TIEMemStream s(jpg.data(), int64_t(jpg.size()));
    TIEBitmap b;
    TIOParamsVals p;
    p.JPEG_Scale = scale;
    bool ab = false;
    TProgressRec pr(ab);
    benchmark::DoNotOptimize(
        DecodeJpegStream(s, nullptr, b, false, -1, false, false, false, false, false, false, pr, p));
    if (ab) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(jpg.size()));
}

void BM_JpegDecode(benchmark::State& state) { Decode(state, ioJPEG_FULLSIZE); }
void BM_JpegDecodeEighth(benchmark::State& state) { Decode(state, ioJPEG_EIGHTH); }
BENCHMARK(BM_JpegDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecodeEighth)->Unit(benchmark::kMillisecond);
// Distinct objects on 8 threads: should scale with the cores.
BENCHMARK(BM_JpegDecode)->Name("BM_JpegDecodeThreads")->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_JpegEncode(benchmark::State& state) {
  static TIEBitmap src = [] {
    const auto& jpg = Photo();
    TIEMemStream s(jpg.data(), int64_t(jpg.size()));
    TIEBitmap b;
    TIOParamsVals p;
    bool ab = false;
    TProgressRec pr(ab);
    DecodeJpegStream(s, nullptr, b, false, -1, false, false, false, false, false, false, pr, p);
    return b;
  }();
  TMemoryStream out;
  for (auto _ : state) {
    out.SetSize(0);
    out.SetPosition(0);
    TIOParamsVals p;
    p.JPEG_ColorSpace = ioJPEG_YCbCr;
    p.JPEG_Quality = 98;
    p.JPEG_CromaSubsampling = ioJPEG_HIGH;
    bool ab = false;
    TProgressRec pr(ab);
    EncodeJpegStream(out, src, p, pr);
    if (ab) state.SkipWithError("encode failed");
  }
  state.counters["bytes_out"] = double(out.Size());
}
BENCHMARK(BM_JpegEncode)->Unit(benchmark::kMillisecond);

}  // namespace
