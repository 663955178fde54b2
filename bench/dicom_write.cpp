// DICOM writing: a multi-frame 16-bit file as RLE (the PackBits rows are the hot path) and as
// native samples, into memory. BRIMOVA_BENCH_DICOM_RLE may name a DICOM file whose frames are
// written instead of the ones made here; bench/dicom_write_vs_dcmcrle.sh times dcmcrle on the
// same file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "formats/dicom/dicom.h"
#include "formats/dicom/dicom_write.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"
#include "platform/streams.h"

namespace {

// CT-like frames: a smooth body with noise in the low bits and a flat background.
std::vector<TIEBitmap> MadeFrames(int w, int h, int n) {
  std::mt19937 rng(1);
  std::vector<TIEBitmap> frames;
  for (int k = 0; k < n; ++k) {
    TIEBitmap b(w, h, ie16g);
    for (int y = 0; y < h; ++y) {
      uint8_t* row = b.ScanLine(y);
      for (int x = 0; x < w; ++x) {
        const int dx = x - w / 2, dy = y - h / 2;
        const bool inside = dx * dx + dy * dy < (w / 3) * (w / 3);
        StoreLE16(row + 2 * x, uint16_t(inside ? 1000 + x + y + k + (rng() & 15) : 0));
      }
    }
    frames.push_back(std::move(b));
  }
  return frames;
}

std::vector<TIEBitmap> FileFrames(const char* path) {
  std::vector<TIEBitmap> frames;
  TMemoryStream file;
  file.LoadFromFile(path);
  const int n = GetDicomImageCount(file);
  for (int k = 0; k < n; ++k) {
    bool aborting = false;
    TProgressRec pr(aborting);
    TIOParamsVals p(nullptr);
    p.SetImageIndex(k);
    TIEBitmap b;
    file.SetPosition(0);
    DecodeDicomStream(file, p, b, false, pr);
    if (aborting) break;
    frames.push_back(std::move(b));
  }
  return frames;
}

std::vector<TIEBitmap>& Frames() {
  static std::vector<TIEBitmap> frames = [] {
    const char* path = std::getenv("BRIMOVA_BENCH_DICOM_RLE");
    return path ? FileFrames(path) : MadeFrames(512, 512, 16);
  }();
  return frames;
}

void WriteAll(benchmark::State& state, TIEDicomCompression ts) {
  auto& frames = Frames();
  if (frames.empty()) {
    state.SkipWithError("no frames");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    TMemoryStream ms;
    TIOParamsVals p(nullptr);
    p.SetDICOM_Compression(ts);
    const TIEBitmap& f = frames[0];
    p.BitsPerSample = f.PixelFormat() == ie16g ? 16 : 8;
    p.SamplesPerPixel = f.PixelFormat() == ie24RGB ? 3 : 1;
    p.Width = f.Width();
    p.Height = f.Height();
    bool aborting = false;
    TProgressRec pr(aborting);
    auto c = BeginDicomWrite(ms, p, int(frames.size()), pr);
    for (auto& b : frames) WriteDicomImage(c.get(), b);
    EndDicomWrite(std::move(c));
    if (aborting) state.SkipWithError("write failed");
    bytes += int64_t(frames.size()) * f.Width() * f.Height() * (p.BitsPerSample / 8) * p.SamplesPerPixel;
    benchmark::DoNotOptimize(ms.Memory());
  }
  state.SetBytesProcessed(bytes);
}

void BM_DicomWriteRle(benchmark::State& state) { WriteAll(state, iedcRLE); }
void BM_DicomWriteNative(benchmark::State& state) { WriteAll(state, iedcUncompressed); }

}  // namespace

BENCHMARK(BM_DicomWriteRle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DicomWriteNative)->Unit(benchmark::kMillisecond);
