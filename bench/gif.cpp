// GIF: LZW decode and encode of a 4000 x 3000 8-bit frame, the whole frame read (indexes to a
// palette bitmap), and a 200-frame animation saved frame by frame (each frame inserted into the
// growing file, as the multi-image save does). With BRIMOVA_BENCH_GIF=<file> the frame is that
// file's first frame (bench/gif_vs_giflib.sh times giflib on the same file).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "formats/gif/gif.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

constexpr int kW = 4000, kH = 3000;

struct TBenchGif {
  std::vector<uint8_t> file;
  std::vector<uint8_t> indexes;
  int w = 0, h = 0;
  int64_t lzwAt = 0;  // position of the LZW block (code size byte)
};

// A photo-like index picture: smooth ramps with a little noise.
const TBenchGif& Gif() {
  static const std::unique_ptr<TBenchGif> g = [] {
    GifFormatModule().Startup();
    auto r = std::make_unique<TBenchGif>();
    if (const char* f = std::getenv("BRIMOVA_BENCH_GIF")) {
      TMemoryStream m;
      m.LoadFromFile(f);
      r->file = m.Bytes();
    } else {
      TIEBitmap b(kW, kH, ie8p);
      for (int i = 0; i < 256; ++i) b.Palette()[i] = TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)};
      b.SetPaletteUsed(256);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const uint32_t hsh = uint32_t(x * 73856093u) ^ uint32_t(y * 19349663u);
          b.ScanLine(y)[x] = uint8_t(x / 32 + y / 24 + (hsh >> 30));
        }
      TIOParamsVals p;
      p.BitsPerSample = 8;
      TMemoryStream s;
      bool aborting = false;
      TProgressRec pr(aborting);
      EncodeGifStream(s, b, p, pr);
      r->file = s.Bytes();
    }
    // Find the first image's LZW block and decode it once for the encoder's input.
    const std::vector<uint8_t>& d = r->file;
    size_t p = 13 + ((d[10] & 0x80) ? size_t(3 << ((d[10] & 7) + 1)) : 0);
    while (p < d.size() && d[p] == 0x21) {
      p += 2;
      while (p < d.size() && d[p] != 0) p += size_t(d[p]) + 1;
      ++p;
    }
    r->w = d[p + 5] | (d[p + 6] << 8);
    r->h = d[p + 7] | (d[p + 8] << 8);
    p += 10 + ((d[p + 9] & 0x80) ? size_t(3 << ((d[p + 9] & 7) + 1)) : 0);
    r->lzwAt = int64_t(p);
    r->indexes.resize(size_t(r->w) * size_t(r->h));
    TIEMemStream s(d.data(), int64_t(d.size()));
    s.SetPosition(r->lzwAt);
    DecodeGifLzw(s, r->h, r->w, false, r->indexes.data());
    return r;
  }();
  return *g;
}

void BM_GifLzwDecode(benchmark::State& state) {
  const TBenchGif& g = Gif();
  std::vector<uint8_t> out(g.indexes.size());
  for (auto _ : state) {
    TIEMemStream s(g.file.data(), int64_t(g.file.size()));
    s.SetPosition(g.lzwAt);
    benchmark::DoNotOptimize(DecodeGifLzw(s, g.h, g.w, false, out.data()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_GifLzwDecode)->Unit(benchmark::kMillisecond);

void BM_GifReadFrame(benchmark::State& state) {
  const TBenchGif& g = Gif();
  for (auto _ : state) {
    TIEMemStream s(g.file.data(), int64_t(g.file.size()));
    TIOParamsVals p;
    p.IsNativePixelFormat = true;
    TIEBitmap b;
    std::unique_ptr<TIEMask> mask;
    bool aborting = false;
    TProgressRec pr(aborting);
    int frames = 0;
    DecodeGifStream(s, b, frames, p, pr, false, mask, false);
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
}
BENCHMARK(BM_GifReadFrame)->Unit(benchmark::kMillisecond);

void BM_GifLzwEncode(benchmark::State& state) {
  const TBenchGif& g = Gif();
  for (auto _ : state) {
    TMemoryStream s;
    EncodeGifLzw(s, g.h, g.w, false, g.indexes.data(), 8);
    benchmark::DoNotOptimize(s.Memory());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g.indexes.size()));
}
BENCHMARK(BM_GifLzwEncode)->Unit(benchmark::kMillisecond);

// 200 frames of 64 x 64, the first written whole, each later one inserted at the end.
void BM_GifSave200Frames(benchmark::State& state) {
  GifFormatModule().Startup();
  TIEBitmap b(64, 64, ie24RGB);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) b.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 4), uint8_t(y * 4), uint8_t(x ^ y)};
  for (auto _ : state) {
    TMemoryStream s;
    TIOParamsVals p;
    bool aborting = false;
    TProgressRec pr(aborting);
    EncodeGifStream(s, b, p, pr);
    for (int k = 1; k < 200; ++k) {
      p.SetGIF_ImageIndex(k);
      s.SetPosition(0);
      InsertGifFrame(s, b, p, pr);
    }
    benchmark::DoNotOptimize(s.Memory());
  }
}
BENCHMARK(BM_GifSave200Frames)->Unit(benchmark::kMillisecond);

}  // namespace
