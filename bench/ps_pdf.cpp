// Writing one large page as PostScript and as PDF in every compression the writers offer:
// colour pages (run-length, JPEG; PDF also uncompressed and LZW) and bilevel pages (CCITT G4
// and G3 2-D). BRIMOVA_BENCH_PPM and BRIMOVA_BENCH_PBM may name the colour and the bilevel
// picture (bench/ps_pdf_vs_magick.sh uses this to time ImageMagick on the same files); otherwise
// a 4000 x 3000 photo-like picture and an A4 page at 600 dpi of text-like blocks are made.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "formats/pdf/pdf.h"
#include "formats/ps/ps.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace {

// The picture a variable names, in pixel format pf; false when none is named.
bool Named(const char* variable, TIEPixelFormat pf, TIEBitmap& out) {
  const char* path = std::getenv(variable);
  if (!path || !*path) return false;
  ImageIOInitialize();
  TImageIO io;
  if (io.LoadFromFile(path)) out.Assign(*io.IEBitmap());
  if (!out.IsEmpty() && out.PixelFormat() != pf) out.ConvertToPixelFormat(pf);
  return true;
}

const TIEBitmap& Colour() {
  static const TIEBitmap b = [] {
    TIEBitmap out;
    if (Named("BRIMOVA_BENCH_PPM", ie24RGB, out)) return out;
    out.Allocate(4000, 3000, ie24RGB);
    std::mt19937 rng(1);
    for (int y = 0; y < out.Height(); ++y) {
      uint8_t* p = out.ScanLine(y);
      for (int x = 0; x < out.Width(); ++x) {
        const int n = int(rng() % 9) - 4;  // mild noise over gradients, as photographs have
        p[3 * x] = uint8_t(std::clamp(x * 255 / out.Width() + n, 0, 255));
        p[3 * x + 1] = uint8_t(std::clamp(y * 255 / out.Height() + n, 0, 255));
        p[3 * x + 2] = uint8_t(std::clamp((x + y) % 256 + n, 0, 255));
      }
    }
    return out;
  }();
  return b;
}

// A scanned-page look: text-like blocks of black on white.
const TIEBitmap& Bilevel() {
  static const TIEBitmap b = [] {
    TIEBitmap out;
    if (Named("BRIMOVA_BENCH_PBM", ie1g, out)) return out;
    out.Allocate(4960, 7016, ie1g);  // A4 at 600 dpi
    std::mt19937 rng(2);
    for (int y = 0; y < out.Height(); ++y) {
      const bool line = (y / 40) % 2 == 0 && y % 40 > 8;
      for (int x = 0; x < out.Width(); ++x) {
        const bool ink = line && x > 300 && x < 4660 && (x / 23 + y / 40) % 7 != 0 && rng() % 3 == 0;
        out.SetPixels_ie1g(x, y, !ink);
      }
    }
    return out;
  }();
  return b;
}

void Run(benchmark::State& state, const TIEBitmap& src, bool pdf, int compression) {
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TIEBitmap b(src);  // the writers may convert their input
    TMemoryStream out;
    TIOParamsVals p;
    p.PS_Compression = TIOPSCompression(compression);
    p.PDF_Compression = TIOPDFCompression(compression);
    bool aborting = false;
    TProgressRec pr(aborting);
    state.ResumeTiming();
    if (pdf) EncodePdfStream(out, b, p, pr);
    else EncodePsStream(out, b, p, pr);
    if (aborting) state.SkipWithError("write failed");
    bytes = out.Size();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.DataSize()));
  state.counters["out_MB"] = double(bytes) / 1e6;
}

void BM_PsWriteRle(benchmark::State& s) { Run(s, Colour(), false, ioPS_RLE); }
void BM_PsWriteJpeg(benchmark::State& s) { Run(s, Colour(), false, ioPS_JPEG); }
void BM_PsWriteG4(benchmark::State& s) { Run(s, Bilevel(), false, ioPS_G4FAX); }
void BM_PsWriteG3(benchmark::State& s) { Run(s, Bilevel(), false, ioPS_G3FAX2D); }
void BM_PdfWriteUncompressed(benchmark::State& s) { Run(s, Colour(), true, ioPDF_UNCOMPRESSED); }
void BM_PdfWriteRle(benchmark::State& s) { Run(s, Bilevel(), true, ioPDF_RLE); }
void BM_PdfWriteJpeg(benchmark::State& s) { Run(s, Colour(), true, ioPDF_JPEG); }
void BM_PdfWriteLzw(benchmark::State& s) { Run(s, Colour(), true, ioPDF_LZW); }
void BM_PdfWriteG4(benchmark::State& s) { Run(s, Bilevel(), true, ioPDF_G4FAX); }
void BM_PdfWriteG3(benchmark::State& s) { Run(s, Bilevel(), true, ioPDF_G3FAX2D); }

}  // namespace

BENCHMARK(BM_PsWriteRle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsWriteJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsWriteG4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsWriteG3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfWriteUncompressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfWriteRle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfWriteJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfWriteLzw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfWriteG4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfWriteG3)->Unit(benchmark::kMillisecond);
