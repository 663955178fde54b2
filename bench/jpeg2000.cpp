// JPEG 2000 decode and encode of a large photo through our glue. BRIMOVA_BENCH_J2K may name a
// code stream (bench/jpeg2000_vs_opj.sh uses this to time opj_decompress on the same file);
// otherwise a 6000 x 4000 picture is made and encoded once at rate 0.07 (ratio 14.3).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "formats/jpeg2000/jpeg2000.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace {

// Times JPEG 2000 decoding and encoding between memory streams and bitmaps. The decode run reads
// the bytes kept by CodeStream, which come from the named file or from encoding one made picture,
// and they are ready before its timed loop starts. The encode run does not use that file: it
// compresses its own made picture at the same rate setting. The made pixels are the same on every
// run because the noise starts from a fixed seed.
TIEBitmap MakePicture(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  uint32_t seed = 1;
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, so n runs from -8 to 7. Without the clamps below, n = -8
      // at x = 0 would wrap to 248.
      const int n = int(seed >> 28) - 8;
      p[3 * x] = uint8_t(std::clamp(x / 24 + n, 0, 255));
      p[3 * x + 1] = uint8_t(std::clamp(y / 16 + n, 0, 255));
      p[3 * x + 2] = uint8_t(std::clamp(int(128 + 90 * std::sin(x * 0.01) * std::cos(y * 0.013)) + n, 0, 255));
    }
  }
  return b;
}

const std::vector<uint8_t>& CodeStream() {
  static const std::vector<uint8_t> data = [] {
    const char* path = std::getenv("BRIMOVA_BENCH_J2K");
    if (path && *path) {
      std::ifstream in(path, std::ios::binary);
      return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    TIEBitmap b = MakePicture(6000, 4000);
    TIOParamsVals p;
    p.J2000_Rate = 0.07;
    bool ab = false;
    TProgressRec pr(ab);
    TMemoryStream out;
    EncodeJpeg2000Stream(out, b, p, 1, pr);
    return out.Bytes();
  }();
  return data;
}

void BM_Jpeg2000Decode(benchmark::State& state) {
  const auto& j2k = CodeStream();
  for (auto _ : state) {
    TIEMemStream s(j2k.data(), int64_t(j2k.size()));
    TIEBitmap b;
    TIOParamsVals p;
    bool ab = false;
    TProgressRec pr(ab);
    DecodeJpeg2000Stream(s, b, p, false, pr);
    if (ab) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
}
BENCHMARK(BM_Jpeg2000Decode)->Unit(benchmark::kMillisecond);

void BM_Jpeg2000Encode(benchmark::State& state) {
  // Static because the benchmark library may call this function several times to settle the
  // iteration count. Its 6 million pixels are a quarter of the made decode picture's, so the two
  // times are not for equal work.
  static TIEBitmap b = MakePicture(3000, 2000);
  for (auto _ : state) {
    TIOParamsVals p;
    p.J2000_Rate = 0.07;
    bool ab = false;
    TProgressRec pr(ab);
    TMemoryStream out;
    EncodeJpeg2000Stream(out, b, p, 1, pr);
    if (ab) state.SkipWithError("encode failed");
  }
}
BENCHMARK(BM_Jpeg2000Encode)->Unit(benchmark::kMillisecond);

}  // namespace
