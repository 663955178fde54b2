// DICOM reading: every frame of a multi-frame file (BRIMOVA_BENCH_DICOM may name one; by
// default a 512 x 512 x 32-frame 16-bit file made here), an RLE frame, the grey value mapping
// alone, and the parse of a header with many elements. bench/dicom_vs_dcmtk.sh times dcmj2pnm
// on the same file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "formats/dicom/dicom.h"
#include "formats/dicom/dicom_read.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace {

// Explicit little-endian elements after the preamble.
struct TWriter {
  std::vector<uint8_t> b;
  TWriter() {
    b.assign(128, 0);
    b.insert(b.end(), {'D', 'I', 'C', 'M'});
  }
  void U16(uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
  // Low half first, to match U16: 256 becomes the bytes 00 01 00 00.
  void U32(uint32_t v) { U16(uint16_t(v)); U16(uint16_t(v >> 16)); }
  void Head(uint16_t g, uint16_t e, const char* vr, uint32_t len) {
    U16(g);
    U16(e);
    b.insert(b.end(), {uint8_t(vr[0]), uint8_t(vr[1])});
    const std::string v(vr);
    // These types have two reserved bytes and a 32-bit length, a header of 12 bytes; the others
    // written here have a 16-bit length and a header of 8, so their values must stay below 64 KiB.
    if (v == "OB" || v == "OW" || v == "SQ" || v == "UN" || v == "UT") {
      U16(0);
      U32(len);
    } else {
      U16(uint16_t(len));
    }
  }
  void Text(uint16_t g, uint16_t e, const char* vr, std::string s) {
    // DICOM values have even length: the 11 characters of MONOCHROME2 are written as 12, and the
    // length in the header includes the pad.
    if (s.size() % 2) s += ' ';
    Head(g, e, vr, uint32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  void US(uint16_t g, uint16_t e, uint16_t v) {
    Head(g, e, "US", 2);
    U16(v);
  }
  // Writes the image description in ascending tag order, as a data set requires. The pixel data
  // element is left to the caller and must follow.
  void Image(int w, int h, int bits, int frames) {
    US(0x0028, 0x0002, 1);
    Text(0x0028, 0x0004, "CS", "MONOCHROME2");
    Text(0x0028, 0x0008, "IS", std::to_string(frames));
    US(0x0028, 0x0010, uint16_t(h));
    US(0x0028, 0x0011, uint16_t(w));
    US(0x0028, 0x0100, uint16_t(bits));
    // 16-bit samples declare 12 stored bits, which is why the callers' random values stay below
    // 4096.
    US(0x0028, 0x0101, uint16_t(bits == 16 ? 12 : bits));
    US(0x0028, 0x0103, 0);
    Text(0x0028, 0x1050, "DS", "1000");
    Text(0x0028, 0x1051, "DS", "3000");
  }
};

std::vector<uint8_t> MultiFrameFile() {
  // A file named in the environment replaces the synthetic one entirely.
  if (const char* p = std::getenv("BRIMOVA_BENCH_DICOM"); p && *p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  const int w = 512, h = 512, frames = 32;
  TWriter d;
  // This transfer syntax is explicit little-endian, the layout that the writer produces.
  d.Text(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
  d.Image(w, h, 16, frames);
  // The length must match the samples that follow: 512 * 512 * 32 * 2 = 16777216 bytes.
  d.Head(0x7FE0, 0x0010, "OW", uint32_t(w * h * frames * 2));
  std::mt19937 rng(7);
  for (int i = 0; i < w * h * frames; ++i) d.U16(uint16_t(rng() % 4096));
  return d.b;
}

void DecodeAll(benchmark::State& state, const std::vector<uint8_t>& file) {
  TIEMemStream probe(file.data(), int64_t(file.size()));
  // The frames are counted once, outside the timing.
  const int frames = GetDicomImageCount(probe);
  if (frames <= 0) {
    state.SkipWithError("not a DICOM file");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < frames; ++i) {
      // Each frame gets a new stream, parameters and bitmap, so the time includes parsing the
      // header again for each one.
      TIEMemStream s(file.data(), int64_t(file.size()));
      TIOParamsVals p;
      p.SetImageIndex(i);
      TIEBitmap b;
      bool abort = false;
      TProgressRec pr(abort);
      DecodeDicomStream(s, p, b, false, pr);
      if (abort) state.SkipWithError("decode failed");
    }
  }
  state.counters["frames"] = frames;
}

void BM_DicomAllFrames(benchmark::State& state) {
  static const std::vector<uint8_t> file = MultiFrameFile();
  DecodeAll(state, file);
}
BENCHMARK(BM_DicomAllFrames)->Unit(benchmark::kMillisecond);

// One 1024 x 1024 8-bit RLE frame of short runs and literals.
void BM_DicomRleFrame(benchmark::State& state) {
  // Built once, although the library may enter the function several times.
  static const std::vector<uint8_t> file = [] {
    const int w = 1024, h = 1024;
    std::vector<uint8_t> seg;
    std::mt19937 rng(3);
    for (int done = 0; done < w * h;) {
      // A packet covers 2 to 65 pixels, cut to what is left, so that the total is exactly w * h.
      const int n = std::min<int>(int(rng() % 64) + 2, w * h - done);
      if (rng() % 2) {
        const int run = std::min(n, 128);
        // A run of n is stored as 1 - n and then the value: 65 gives -64, the byte 0xC0. A final
        // run of one gives 0, which reads as a literal of one byte and so yields the same pixel.
        seg.push_back(uint8_t(int8_t(1 - run)));
        seg.push_back(uint8_t(rng()));
        done += run;
      } else {
        const int lit = std::min(n, 128);
        // A literal stores its length less one: ten bytes follow a 9.
        seg.push_back(uint8_t(lit - 1));
        for (int i = 0; i < lit; ++i) seg.push_back(uint8_t(rng()));
        done += lit;
      }
    }
    // The RLE header is 64 bytes of little-endian 32-bit numbers: the segment count, here 1, then
    // the segment offsets. The only segment starts right after the header, at 64.
    std::vector<uint8_t> frame(64, 0);
    frame[0] = 1;
    frame[4] = 64;
    frame.insert(frame.end(), seg.begin(), seg.end());
    // Padded before the item's length is written below, because that length must be even and
    // include the pad.
    if (frame.size() % 2) frame.push_back(0);
    TWriter d;
    d.Text(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.5");
    d.Image(w, h, 8, 1);
    // The all-ones length means undefined: the data is a sequence of items that ends at a
    // delimiter.
    d.Head(0x7FE0, 0x0010, "OB", 0xFFFFFFFF);
    // An empty offset table, the frame's item, the delimiter.
    d.U16(0xFFFE);
    d.U16(0xE000);
    d.U32(0);
    d.U16(0xFFFE);
    d.U16(0xE000);
    d.U32(uint32_t(frame.size()));
    d.b.insert(d.b.end(), frame.begin(), frame.end());
    d.U16(0xFFFE);
    d.U16(0xE0DD);
    d.U32(0);
    return d.b;
  }();
  DecodeAll(state, file);
}
BENCHMARK(BM_DicomRleFrame)->Unit(benchmark::kMillisecond);

// The grey mapping alone: rescale, window and stretch of a 2048 x 2048 16-bit image.
void BM_DicomValueMapping(benchmark::State& state) {
  TIEBitmap src(2048, 2048, ie16g);
  std::mt19937 rng(5);
  for (int y = 0; y < src.Height(); ++y) {
    auto* r = reinterpret_cast<uint16_t*>(src.ScanLine(y));
    for (int x = 0; x < src.Width(); ++x) r[x] = uint16_t(rng() % 4096);
  }
  TDicomMapping m;
  m.BitsStored = 12;
  m.WindowCenter = 1000;
  m.WindowWidth = 3000;
  m.RescaleIntercept = -1024;
  TIOParamsVals p;
  for (auto _ : state) {
    state.PauseTiming();
    // The mapping changes the bitmap in place, so each iteration needs the raw values again; the
    // copy is kept out of the time.
    TIEBitmap b(src);
    state.ResumeTiming();
    ApplyDicomValueMapping(b, p, m);
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
}
BENCHMARK(BM_DicomValueMapping)->Unit(benchmark::kMillisecond);

// The parameters-only read of a data set of 5000 text elements and a few sequences.
void BM_DicomHeaderParse(benchmark::State& state) {
  static const std::vector<uint8_t> file = [] {
    TWriter d;
    d.Text(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
    // Elements run from 0x1000 to 0x2387, each distinct and in ascending order.
    for (int i = 0; i < 5000; ++i) d.Text(0x0011, uint16_t(0x1000 + i), "LO", "value " + std::to_string(i));
    d.Image(16, 16, 8, 1);
    // 16 x 16 pixels of one byte make the 256 bytes that are appended as zeros.
    d.Head(0x7FE0, 0x0010, "OB", 256);
    d.b.resize(d.b.size() + 256, 0);
    return d.b;
  }();
  for (auto _ : state) {
    TIEMemStream s(file.data(), int64_t(file.size()));
    TIOParamsVals p;
    TIEBitmap b;
    bool abort = false;
    TProgressRec pr(abort);
    DecodeDicomStream(s, p, b, true, pr);
    if (abort) state.SkipWithError("parse failed");
  }
}
BENCHMARK(BM_DicomHeaderParse)->Unit(benchmark::kMillisecond);

}  // namespace
