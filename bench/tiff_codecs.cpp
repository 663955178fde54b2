// Decode and encode of a 6000 x 4000 (24 MP) RGB page in each lossless coding we write:
// uncompressed, LZW with the predictor, Deflate with the predictor, PackBits; decode of an A0 G4
// fax page (9933 x 14043, 300 dpi). The pages are made by our writer; with
// BRIMOVA_BENCH_TIFF_OUT=<folder> they are also saved there (tiff_<name>.tif) so that
// bench/tiff_vs_libtiff.sh can time libtiff on the very same files. With
// BRIMOVA_BENCH_TIFF_IN=<folder>, a file tiff_<name>.tif found there is decoded instead of ours
// (the script passes pages libtiff wrote).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imageio/params.h"
#include "imageio/tiff/tiff.h"
#include "imageio/tiff/tiff_write.h"
#include "imageio/codecs/tifflzw.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

// Measures TIFF decode and encode speed on generated pages. Two pages are drawn once and kept for
// the whole run. For decoding, Encode turns one of them into TIFF bytes, File caches those bytes
// by name or takes them from a folder, and Decode reads them again in each timed pass. EncodeBench
// goes round the cache and writes the colour page into one stream that it rewinds. Pages and files
// are prepared before the timed loops, so their cost stays out of the results.
constexpr int kW = 6000, kH = 4000;

// A photo-like picture: smooth with a little noise, so that the codecs have real work.
const TIEBitmap& Picture() {
  static const std::unique_ptr<TIEBitmap> pic = [] {
    auto b = std::make_unique<TIEBitmap>(kW, kH, ie24RGB);
    for (int y = 0; y < kH; ++y) {
      uint8_t* r = b->ScanLine(y);
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < 3; ++c) {
          // The hash is taken in unsigned arithmetic, where overflow wraps by definition, so each
          // run gives the same pixels. Its top two bits add noise of 0 to 3 to a slow gradient.
          // The sum is cut to a byte: at x = 5999, y = 3999, c = 2 the gradient is 187 + 166 + 80
          // = 433, stored as 177 before noise.
          const uint32_t h = uint32_t(x * 73856093u) ^ uint32_t(y * 19349663u) ^ uint32_t(c * 83492791u);
          r[3 * x + c] = uint8_t((x / 32 + y / 24 + c * 40) + (h >> 30));
        }
    }
    return b;
  }();
  return *pic;
}

// An A0 fax page at 300 dpi: lines of letter-like strokes on white.
const TIEBitmap& FaxPage() {
  static const std::unique_ptr<TIEBitmap> pic = [] {
    constexpr int w = 9933, h = 14043;
    auto b = std::make_unique<TIEBitmap>(w, h, ie1g);
    for (int y = 0; y < h; ++y) {
      // Text lines repeat every 48 rows: 32 rows of strokes, then 16 rows left as the constructor
      // made them.
      const int line = y / 48, inLine = y % 48;
      if (inLine >= 32) continue;  // the gap between lines
      uint8_t* r = b->ScanLine(y);
      for (int x = 200; x < w - 200; ++x) {
        const int cell = x / 24, cx = x % 24;
        // The hash depends on the cell and the text line, not on the row, so a 24-pixel cell keeps
        // the same shape through all its 32 rows. Its low four bits choose a left bar, a top bar,
        // a diagonal that moves one pixel every two rows, and a bottom bar.
        const uint32_t hsh = uint32_t(cell * 2654435761u) ^ uint32_t(line * 40503u);
        const bool stroke = (cx < 3 && (hsh & 1)) || (inLine < 3 && (hsh & 2)) || (cx == inLine / 2 && (hsh & 4)) ||
                            (inLine > 28 && cx < 18 && (hsh & 8));
        // Cells whose hash divides by 7 stay blank, like spaces between words. Pixels are packed
        // from the high bit down: x = 203 is byte 25, mask 0x10.
        if (stroke && (hsh % 7) != 0) r[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    }
    return b;
  }();
  return *pic;
}

// Shared by Encode and EncodeBench, so the files that are decoded and the encodes that are timed
// use the same settings.
void Prepare(TIOParamsVals& p, TIOTIFFCompression c) {
  p.TIFF_Compression = c;
  p.TIFF_ZIPCompression = 1;
  p.TIFF_LZWCompFunc = EncodeTiffLzw;
}

std::vector<uint8_t> Encode(TIOTIFFCompression c) {
  TIEBitmap b;
  TIOParamsVals p;
  Prepare(p, c);
  // G4 codes bilevel data only, so this case takes the fax page and asks for one sample of one
  // bit; the other codings take the colour page.
  if (c == ioTIFF_G4FAX) {
    b.Assign(FaxPage());
    p.BitsPerSample = 1;
    p.SamplesPerPixel = 1;
    p.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
  } else {
    b.Assign(Picture());
  }
  TMemoryStream ms;
  bool aborting = false;
  TProgressRec pr(aborting);
  EncodeTiffStream(ms, false, &b, pr, p);
  return std::move(ms.Bytes());
}

const std::vector<uint8_t>& File(const std::string& name, TIOTIFFCompression c) {
  // Keyed by name alone, so a name must stand for one coding. Map nodes do not move on insertion,
  // so references returned earlier stay valid as more files are added.
  static std::map<std::string, std::vector<uint8_t>> files;
  auto it = files.find(name);
  if (it != files.end()) return it->second;
  // A file found here is used as it is and is not saved to the output folder; if it does not
  // exist, the page is encoded below.
  if (const char* in = std::getenv("BRIMOVA_BENCH_TIFF_IN")) {
    TMemoryStream ms;
    const auto path = std::filesystem::path(in) / ("tiff_" + name + ".tif");
    if (std::filesystem::exists(path)) {
      ms.LoadFromFile(path);
      return files[name] = std::move(ms.Bytes());
    }
  }
  std::vector<uint8_t>& f = files[name] = Encode(c);
  if (const char* out = std::getenv("BRIMOVA_BENCH_TIFF_OUT")) {
    TMemoryStream ms(f);
    ms.SaveToFile(std::filesystem::path(out) / ("tiff_" + name + ".tif"));
  }
  return f;
}

void Decode(benchmark::State& state, const std::string& name, TIOTIFFCompression c) {
  if (!IEGlobalSettings().DefTIFF_LZWDECOMPFUNC) IEGlobalSettings().DefTIFF_LZWDECOMPFUNC = DecodeTiffLzw;
  // Fetched before the loop, because the first call for a name may encode a whole page.
  const std::vector<uint8_t>& f = File(name, c);
  TIEBitmap bmp;
  for (auto _ : state) {
    TIEMemStream s(f.data(), int64_t(f.size()));
    TIOParamsVals p;
    bool aborting = false;
    TProgressRec pr(aborting);
    std::unique_ptr<TIEMask> mask;
    int numi = 0;
    DecodeTiffStream(&bmp, s, numi, nullptr, false, false, false, false, mask, false, pr, p);
    if (aborting) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bmp.ScanLine(0));
  }
  // Counts decoded row bytes rather than file bytes, so that codings with different compression
  // ratios can be compared.
  state.SetBytesProcessed(int64_t(state.iterations()) * bmp.Height() * int64_t(IERowLen(bmp.Width(), bmp.PixelFormat(), 8)));
}

void EncodeBench(benchmark::State& state, TIOTIFFCompression c) {
  TIEBitmap b;
  b.Assign(Picture());
  TMemoryStream ms;
  for (auto _ : state) {
    // Empties and rewinds the stream, so each pass writes a file from the start instead of
    // appending to the last one.
    ms.SetSize(0);
    ms.SetPosition(0);
    TIOParamsVals p;
    Prepare(p, c);
    bool aborting = false;
    TProgressRec pr(aborting);
    EncodeTiffStream(ms, false, &b, pr, p);
    if (aborting) state.SkipWithError("encode failed");
  }
  // Raw pixel bytes, 72,000,000 a pass. The 64-bit iteration count comes first, which keeps the
  // whole product in 64 bits.
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}

// The string is both the cache key and the middle of the file name, so "none" reads or writes
// tiff_none.tif; a script that exchanges files has to use the same names.
void BM_TiffDecodeNone(benchmark::State& s) { Decode(s, "none", ioTIFF_UNCOMPRESSED); }
void BM_TiffDecodeLzwPredictor(benchmark::State& s) { Decode(s, "lzw", ioTIFF_LZW); }
void BM_TiffDecodeDeflatePredictor(benchmark::State& s) { Decode(s, "zip", ioTIFF_ZIP); }
void BM_TiffDecodePackBits(benchmark::State& s) { Decode(s, "packbits", ioTIFF_PACKBITS); }
void BM_TiffDecodeG4(benchmark::State& s) { Decode(s, "g4", ioTIFF_G4FAX); }
void BM_TiffEncodeNone(benchmark::State& s) { EncodeBench(s, ioTIFF_UNCOMPRESSED); }
void BM_TiffEncodeLzwPredictor(benchmark::State& s) { EncodeBench(s, ioTIFF_LZW); }
void BM_TiffEncodeDeflatePredictor(benchmark::State& s) { EncodeBench(s, ioTIFF_ZIP); }
void BM_TiffEncodePackBits(benchmark::State& s) { EncodeBench(s, ioTIFF_PACKBITS); }

BENCHMARK(BM_TiffDecodeNone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffDecodeLzwPredictor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffDecodeDeflatePredictor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffDecodePackBits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffDecodeG4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffEncodeNone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffEncodeLzwPredictor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffEncodeDeflatePredictor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffEncodePackBits)->Unit(benchmark::kMillisecond);

}  // namespace
