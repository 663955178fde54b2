// Lossless JPEG frame decoding. BRIMOVA_BENCH_LJPEG may name a DICOM file with one lossless
// frame (bench/dicom_ljpeg_vs_dcmdjpeg.sh uses this to time dcmdjpeg on the same file); the
// frame's own header gives its size. Without one named, it decodes a small lossless frame of
// the corpus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "formats/dicom/dicom_ljpeg.h"
#include "platform/streams.h"

namespace {

uint32_t LE32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

struct TFrame {
  std::vector<uint8_t> bytes;
  int w = 0, h = 0, nc = 0, precision = 0;
};

// The fragments of the file's one encapsulated frame, joined, and its SOF3 dimensions.
const TFrame& Frame() {
  static const TFrame f = [] {
    TFrame r;
    // Without a file named, the corpus's small lossless RGB frame keeps the benchmark running.
    const char* path = std::getenv("BRIMOVA_BENCH_LJPEG");
    if (!path || !*path) path = BRIMOVA_TESTDATA_DIR "/corpus/pydicom/SC_rgb_jpeg_gdcm.dcm";
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint8_t tag[] = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    auto it = std::search(b.begin(), b.end(), std::begin(tag), std::end(tag));
    if (it == b.end()) return r;
    size_t p = size_t(it - b.begin()) + 12;
    for (int item = 0; p + 8 <= b.size(); ++item) {
      const uint32_t t = LE32(&b[p]), len = LE32(&b[p + 4]);
      if (t != 0xE000FFFE || p + 8 + len > b.size()) break;
      if (item > 0) r.bytes.insert(r.bytes.end(), b.begin() + long(p + 8), b.begin() + long(p + 8 + len));
      p += 8 + len;
    }
    for (size_t i = 0; i + 9 < r.bytes.size(); ++i)
      if (r.bytes[i] == 0xFF && r.bytes[i + 1] == 0xC3) {
        r.precision = r.bytes[i + 4];
        r.h = r.bytes[i + 5] << 8 | r.bytes[i + 6];
        r.w = r.bytes[i + 7] << 8 | r.bytes[i + 8];
        r.nc = r.bytes[i + 9];
        break;
      }
    return r;
  }();
  return f;
}

void BM_LosslessJpegDecode(benchmark::State& state) {
  const TFrame& f = Frame();
  if (f.w == 0) {
    state.SkipWithError("set BRIMOVA_BENCH_LJPEG to a DICOM file with a lossless frame");
    return;
  }
  const size_t n = size_t(f.w) * size_t(f.h) * size_t(f.nc);
  std::vector<uint16_t> o16(f.precision > 8 ? n : 0);
  std::vector<uint8_t> o8(f.precision > 8 ? 0 : n);
  TIELosslessJpegOutput o;
  o.Width = f.w;
  o.Height = f.h;
  o.Components = f.nc;
  o.Capacity = n;
  o.Output16 = o16.empty() ? nullptr : o16.data();
  o.Output8 = o8.empty() ? nullptr : o8.data();
  for (auto _ : state) {
    TIEMemStream s(f.bytes.data(), int64_t(f.bytes.size()));
    if (!DecodeLosslessJpeg(s, o, nullptr, int64_t(f.bytes.size()))) state.SkipWithError("decode failed");
  }
}
BENCHMARK(BM_LosslessJpegDecode)->Unit(benchmark::kMillisecond);

}  // namespace
