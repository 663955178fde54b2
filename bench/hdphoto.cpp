// HD Photo decode and encode of a 6000 x 4000 RGB picture at quality 0.9 (and a lossless encode).
// BRIMOVA_BENCH_HDP may name an HD Photo file to decode instead; with BRIMOVA_BENCH_HDP_SAVE set,
// the encoded synthetic file is written there (bench/hdphoto_vs_jxr.sh times JxrDecApp on it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "formats/hdphoto/hdphoto.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace {

// Times decoding and encoding of one large picture held in memory. Picture() and File() each build
// their data on the first call and return the same object afterwards, so all iterations share one
// input. File() holds either the named file's bytes or the lossy result of Encode(), which itself
// starts from Picture(). Both benchmarks make these calls before their loops, which keeps the
// one-time work out of the timing.
const TIEBitmap& Picture() {
  static const TIEBitmap b = [] {
    TIEBitmap r(6000, 4000, ie24RGB);
    uint32_t seed = 1;
    for (int y = 0; y < r.Height(); ++y) {
      uint8_t* p = r.ScanLine(y);
      for (int x = 0; x < r.Width(); ++x) {
        seed = seed * 1664525u + 1013904223u;
        // The top four bits give 0 to 15, shifted to -8 to 7: the first seed, 1015568748, gives 3
        // and so n = -5. All three channels share this n.
        const int n = int(seed >> 28) - 8;
        p[3 * x] = uint8_t(std::clamp(x / 24 + n, 0, 255));
        p[3 * x + 1] = uint8_t(std::clamp(y / 16 + n, 0, 255));
        p[3 * x + 2] = uint8_t(std::clamp(int(128 + 90 * std::sin(x * 0.01) * std::cos(y * 0.013)) + n, 0, 255));
      }
    }
    return r;
  }();
  return b;
}

std::vector<uint8_t> Encode(bool lossless) {
  TIEBitmap b;
  b.Assign(Picture());
  TIOParamsVals p;
  p.HDP_ImageQuality = 0.9;
  p.HDP_Lossless = lossless;
  bool ab = false;
  TProgressRec pr(ab);
  TMemoryStream out;
  EncodeHdPhotoStream(out, b, p, pr);
  return out.Bytes();
}

const std::vector<uint8_t>& File() {
  static const std::vector<uint8_t> data = [] {
    const char* path = std::getenv("BRIMOVA_BENCH_HDP");
    if (path && *path) {
      std::ifstream in(path, std::ios::binary);
      return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return Encode(false);
  }();
  return data;
}

// Runs during static initialization, before the benchmarks start, and so also does File()'s
// one-time work then.
const bool kSaved = [] {
  const char* save = std::getenv("BRIMOVA_BENCH_HDP_SAVE");
  if (!save || !*save) return false;
  std::ofstream out(save, std::ios::binary);
  const auto& d = File();
  out.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
  return true;
}();

void BM_HdPhotoDecode(benchmark::State& state) {
  const auto& f = File();
  for (auto _ : state) {
    // A new stream for each pass starts again at the first byte.
    TIEMemStream s(f.data(), int64_t(f.size()));
    TIEBitmap b;
    TIOParamsVals p;
    bool ab = false;
    TProgressRec pr(ab);
    DecodeHdPhotoStream(s, b, p, false, pr);
    if (ab) state.SkipWithError("decode failed");
  }
}

void BM_HdPhotoEncode(benchmark::State& state) {
  Picture();
  for (auto _ : state) benchmark::DoNotOptimize(Encode(state.range(0) != 0).size());
}

}  // namespace

BENCHMARK(BM_HdPhotoDecode)->Unit(benchmark::kMillisecond);
// Arg 0 times the lossy encode, Arg 1 the lossless one.
BENCHMARK(BM_HdPhotoEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
