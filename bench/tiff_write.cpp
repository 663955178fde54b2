// Writing a large 24-bit page (4000 x 3000) into memory: uncompressed, PackBits and LZW with the
// predictor. The peer's time for the same work: `tiffcp -c none|packbits|lzw:2 big.tif out.tif`
// on a file of that size.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK(BM_TiffWriteUncompressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffWritePackBits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffWriteLzwPredictor)->Unit(benchmark::kMillisecond);
