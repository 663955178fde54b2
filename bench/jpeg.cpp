// JPEG decode (full size and 1/8 DCT scaling, into a fresh bitmap and again into the same one,
// also 8 decodes at once against one) and encode (quality 98 and 90, 4:2:0) of a large photo,
// with a plain decode by the library alone into one buffer as the floor. BRIMOVA_BENCH_JPEG may
// name the JPEG file (bench/jpeg_vs_djpeg.sh uses this to compare with djpeg/cjpeg on the same
// file); otherwise a 6000 x 4000 picture is made and encoded once at quality 95.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <jpeglib.h>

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
  state.SetItemsProcessed(int64_t(state.iterations()));  // images: per second across threads
}

void BM_JpegDecode(benchmark::State& state) { Decode(state, ioJPEG_FULLSIZE); }
void BM_JpegDecodeEighth(benchmark::State& state) { Decode(state, ioJPEG_EIGHTH); }
BENCHMARK(BM_JpegDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecodeEighth)->Unit(benchmark::kMillisecond);
// Distinct objects on 8 threads: should scale with the cores (compare items_per_second with the
// one-thread run below).
BENCHMARK(BM_JpegDecode)->Name("BM_JpegDecodeThreads")->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecode)->Name("BM_JpegDecodeOneThread")->Threads(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reloading an image of the same size into the same bitmap (a viewer stepping through photos).
void BM_JpegDecodeReuse(benchmark::State& state) {
  const auto& jpg = Photo();
  TIEBitmap b;
  for (auto _ : state) {
    TIEMemStream s(jpg.data(), int64_t(jpg.size()));
    TIOParamsVals p;
    bool ab = false;
    TProgressRec pr(ab);
    DecodeJpegStream(s, nullptr, b, false, -1, false, false, false, false, false, false, pr, p);
    if (ab) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(jpg.size()));
}
BENCHMARK(BM_JpegDecodeReuse)->Unit(benchmark::kMillisecond);

// The floor: a plain program's decode with the library alone, to blue-green-red rows in one
// buffer of its own (fresh each time, as a new bitmap is).
void BM_PlainLibjpegDecode(benchmark::State& state) {
  const auto& jpg = Photo();
  for (auto _ : state) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&d);
    const size_t stride = size_t(d.output_width) * 3;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[stride * d.output_height]);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = buf.get() + stride * d.output_scanline;
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(buf.get());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(jpg.size()));
}
BENCHMARK(BM_PlainLibjpegDecode)->Unit(benchmark::kMillisecond);

void Encode(benchmark::State& state, int quality) {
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
    p.JPEG_Quality = quality;
    p.JPEG_CromaSubsampling = ioJPEG_HIGH;
    bool ab = false;
    TProgressRec pr(ab);
    EncodeJpegStream(out, src, p, pr);
    if (ab) state.SkipWithError("encode failed");
  }
  state.counters["bytes_out"] = double(out.Size());
}
void BM_JpegEncode(benchmark::State& state) { Encode(state, 98); }
void BM_JpegEncodeQ90(benchmark::State& state) { Encode(state, 90); }
BENCHMARK(BM_JpegEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegEncodeQ90)->Unit(benchmark::kMillisecond);

}  // namespace
