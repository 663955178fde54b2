// The paths that a small picture's whole load or save goes through, each into a fresh bitmap or
// stream, as a process that handles one picture meets them: a fresh bitmap filled row by row
// (1, 6 and 24 MP), JPEG decodes of 1 MP and of 24 MP (two decoders, pages brought in ahead of
// them), a TIFF LZW decode of 1 MP, a G4 encode of an A4 page at 600 dpi, a one-page PDF written
// from a 6 MP bitmap and a PPM written from one. bench/small_pictures_vs_peers.sh sets the same
// work, whole processes, against the streaming peers. The short pass of the sanitized tests runs
// every case once on small pictures (BRIMOVA_BENCH_SMALL=1), so that none rots; the large JPEG
// stays large enough there for its second decoder (3 MP).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/pdf/pdf.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace {

bool Small() {
  const char* v = std::getenv("BRIMOVA_BENCH_SMALL");
  return v && *v && *v != '0';
}

// Scales a size down to a few thousand pixels for the short pass.
int Side(int n) { return Small() ? std::max(8, n / 50) : n; }

TIEBitmap Photo(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  uint32_t seed = 7;
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b.ScanLine(y);
    for (int x = 0; x < w * 3; ++x) {
      seed = seed * 1664525u + 1013904223u;
      p[x] = uint8_t((x / 3 + y) / 8 + (seed >> 29));
    }
  }
  return b;
}

// An A4 page at 600 dpi of text-like blocks (1 = white).
TIEBitmap Page() {
  TIEBitmap b(Side(4960), Side(7016), ie1g);
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* r = b.ScanLine(y);
    std::memset(r, 0xFF, size_t(b.Rowlen()));
    if (y % 80 < 40)
      for (int x = 0; x < b.Width() / 8; ++x)
        if ((x * 7 + y / 80) % 5 < 2) r[x] = 0;
  }
  return b;
}

std::vector<uint8_t> Encoded(const TIEBitmap& b, int fileType, TIOTIFFCompression tiff) {
  ImageIOInitialize();
  TImageIO io;
  io.IEBitmap()->Assign(b);
  io.Params().TIFF_Compression = tiff;
  io.Params().JPEG_Quality = 90;
  TMemoryStream ms;
  io.SaveToStream(ms, fileType);
  return ms.Bytes();
}

void Load(benchmark::State& state, const std::vector<uint8_t>& file) {
  ImageIOInitialize();
  for (auto _ : state) {
    TImageIO io;
    TIEMemStream s(file.data(), int64_t(file.size()));
    if (!io.LoadFromStream(s) || io.IEBitmap()->IsEmpty()) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(io.IEBitmap()->ScanLine(0));
  }
}

// A fresh bitmap filled as a decoder fills it: the cost of its pages.
void BM_FreshBitmap(benchmark::State& state) {
  const int mp = int(state.range(0));
  const int w = Side(mp == 1 ? 1200 : mp == 6 ? 3000 : 6000), h = Side(mp == 1 ? 800 : mp == 6 ? 2000 : 4000);
  for (auto _ : state) {
    TIEBitmap b;
    b.AllocateUninitialized(w, h, ie24RGB);
    for (int y = 0; y < h; ++y) std::memset(b.ScanLine(y), y, size_t(w) * 3);
    benchmark::DoNotOptimize(b.ScanLine(h - 1));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 3);
}
BENCHMARK(BM_FreshBitmap)->Arg(1)->Arg(6)->Arg(24)->Unit(benchmark::kMillisecond);

void BM_JpegDecode1MP(benchmark::State& state) {
  static const std::vector<uint8_t> f = Encoded(Photo(Side(1200), Side(800)), ioJPEG, ioTIFF_UNCOMPRESSED);
  Load(state, f);
}
BENCHMARK(BM_JpegDecode1MP)->Unit(benchmark::kMillisecond);

void BM_JpegDecode24MP(benchmark::State& state) {
  static const std::vector<uint8_t> f =
      Encoded(Small() ? Photo(2048, 1416) : Photo(6000, 4000), ioJPEG, ioTIFF_UNCOMPRESSED);
  Load(state, f);
}
BENCHMARK(BM_JpegDecode24MP)->Unit(benchmark::kMillisecond);

void BM_TiffLzwDecode1MP(benchmark::State& state) {
  static const std::vector<uint8_t> f = Encoded(Photo(Side(1200), Side(800)), ioTIFF, ioTIFF_LZW);
  Load(state, f);
}
BENCHMARK(BM_TiffLzwDecode1MP)->Unit(benchmark::kMillisecond);

void BM_G4EncodeA4(benchmark::State& state) {
  ImageIOInitialize();
  static const TIEBitmap page = Page();
  for (auto _ : state) {
    TImageIO io;
    io.IEBitmap()->Assign(page);
    io.Params().TIFF_Compression = ioTIFF_G4FAX;
    io.Params().BitsPerSample = 1;
    io.Params().SamplesPerPixel = 1;
    TMemoryStream ms;
    io.SaveToStream(ms, ioTIFF);
    // A G4 page is far smaller than its rows: anything else is not a G4 page.
    if (io.Aborting || ms.Size() == 0 || ms.Size() > int64_t(page.Rowlen()) * page.Height() / 4)
      state.SkipWithError("encode failed");
  }
}
BENCHMARK(BM_G4EncodeA4)->Unit(benchmark::kMillisecond);

// The default, uncompressed one-page PDF, written from the bitmap as it goes.
void BM_PdfWritePage6MP(benchmark::State& state) {
  static TIEBitmap photo = Photo(Side(3000), Side(2000));
  for (auto _ : state) {
    TIOParamsVals p;
    bool ab = false;
    TProgressRec pr(ab);
    TMemoryStream ms;
    EncodePdfStream(ms, photo, p, pr);
    if (ab || ms.Size() < int64_t(photo.Width()) * photo.Height() * 3) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_PdfWritePage6MP)->Unit(benchmark::kMillisecond);

// A PPM from a 6 MP bitmap: its rows change red and blue on the way out.
void BM_PpmWrite6MP(benchmark::State& state) {
  ImageIOInitialize();
  static TIEBitmap photo = Photo(Side(3000), Side(2000));
  for (auto _ : state) {
    TImageIO io;
    io.IEBitmap()->Assign(photo);
    TMemoryStream ms;
    io.SaveToStream(ms, ioPXM);
    if (io.Aborting || ms.Size() < int64_t(photo.Width()) * photo.Height() * 3) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_PpmWrite6MP)->Unit(benchmark::kMillisecond);

}  // namespace
