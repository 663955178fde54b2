// Writing a large 24-bit page (4000 x 3000) into memory: uncompressed, PackBits, LZW and Deflate
// with the predictor; Deflate also held to one CPU, which must not be slower per CPU than with
// the pieces compressed side by side. The peer's time for the same work:
// `tiffcp -c none|packbits|lzw:2|zip:2 big.tif out.tif` on a file of that size
// (bench/tiff_deflate_vs_tiffcp.sh times whole processes).
#include <benchmark/benchmark.h>

#include <sched.h>

#include "imageio/params.h"
#include "imageio/tiff/tiff_write.h"
#include "imageio/codecs/tifflzw.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace {

TIEBitmap& Photo() {
  static TIEBitmap b = [] {
    TIEBitmap bmp(4000, 3000, ie24RGB);
    for (int y = 0; y < bmp.Height(); ++y) {
      uint8_t* r = bmp.ScanLine(y);
      for (int x = 0; x < bmp.Width() * 3; ++x) r[x] = uint8_t((x / 3 + y) / 8 + (x % 3) * 20);  // smooth, like a photo
    }
    return bmp;
  }();
  return b;
}

void Write(benchmark::State& state, TIOTIFFCompression c) {
  TIEBitmap& b = Photo();
  TMemoryStream ms;
  for (auto _ : state) {
    ms.Clear();
    TIOParamsVals p;
    p.TIFF_Compression = c;
    p.TIFF_LZWCompFunc = EncodeTiffLzw;
    bool aborting = false;
    TProgressRec pr(aborting);
    EncodeTiffStream(ms, false, &b, pr, p);
    benchmark::DoNotOptimize(ms.Memory());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.Width()) * b.Height() * 3);
  state.counters["out_MB"] = double(ms.Size()) / 1e6;
}

void BM_TiffWriteUncompressed(benchmark::State& s) { Write(s, ioTIFF_UNCOMPRESSED); }
void BM_TiffWritePackBits(benchmark::State& s) { Write(s, ioTIFF_PACKBITS); }
void BM_TiffWriteLzwPredictor(benchmark::State& s) { Write(s, ioTIFF_LZW); }
void BM_TiffWriteDeflatePredictor(benchmark::State& s) { Write(s, ioTIFF_DEFLATE); }
// The writer sizes its threads by the calling thread's CPU set: one CPU, no threads.
void BM_TiffWriteDeflateOneCpu(benchmark::State& s) {
  cpu_set_t old, one;
  CPU_ZERO(&one);
  const bool pinned = sched_getaffinity(0, sizeof(old), &old) == 0 && sched_getcpu() >= 0;
  if (pinned) {
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof(one), &one);
  }
  Write(s, ioTIFF_DEFLATE);
  if (pinned) sched_setaffinity(0, sizeof(old), &old);
}

}  // namespace

BENCHMARK(BM_TiffWriteUncompressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffWritePackBits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffWriteLzwPredictor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffWriteDeflatePredictor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TiffWriteDeflateOneCpu)->Unit(benchmark::kMillisecond)->UseRealTime();
