// The APP1 EXIF block of a camera JPEG (fields and thumbnail), as the thumbnail strip reads every
// file's. Whole-page TIFF loads from memory: a 4000 x 3000 RGB photo uncompressed, in LZW strips with the
// predictor, and in PackBits; a 4000 x 3000 grey page in tiles. BRIMOVA_BENCH_TIFF=<file> adds that
// file (time `tiffcp -c none <file> /dev/null`-style decodes or `convert <file> null:` beside it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "imageio/tiff/tiff_exif.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff.h"
#include "imageio/codecs/tifflzw.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

// Measures whole-page TIFF loads and the parsing of one EXIF block, all from memory. MakeTiff
// builds little-endian files by hand from Sample, without the project's TIFF writer; only its LZW
// encoder is borrowed. LoadLoop then decodes the bytes again and again, and also serves a file
// named in the environment. The EXIF case stands apart: it cuts the APP1 segment out of a JPEG
// once and times only the parsing.
constexpr int kW = 4000, kH = 3000;

// One directory entry before it is written. Type 3 is a 16-bit and type 4 a 32-bit integer; value
// holds the number itself, or a file offset when the data does not fit in four bytes.
struct Tag {
  uint16_t tag, type;
  uint32_t count, value;
};

// Low byte first, to match the "II" header; Put32 builds on it, so 0x12345678 becomes 78 56 34 12.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, uint16_t(v));
  Put16(b, uint16_t(v >> 16));
}

// A photo-like sample: smooth with a little noise, so that the codecs have real work.
uint8_t Sample(int x, int y, int c) {
  // The top three bits of the hash add noise of 0 to 7, and the sum wraps to a byte.
  const uint32_t h = uint32_t(x * 73856093u) ^ uint32_t(y * 19349663u) ^ uint32_t(c * 83492791u);
  return uint8_t((x / 16 + y / 12 + c * 40) + (h >> 29));
}

// One page whose blocks (strips or tiles) are encoded by `encode` from their raw rows.
std::vector<uint8_t> MakeTiff(int spp, int compression, int predictor, int blockW, int blockH, bool tiled) {
  // The first eight bytes are kept for the header, which is filled in last, when the directory's
  // offset is known. After them come the blocks, the offset, count and bit-depth arrays, and the
  // directory.
  std::vector<uint8_t> file(8);
  std::vector<uint32_t> offs, counts;
  // Both counts round up. Tiles of 256 give 16 across and 12 down, 192 in all; strips of 64 rows
  // give 47.
  const int across = tiled ? (kW + blockW - 1) / blockW : 1;
  const int down = (kH + blockH - 1) / blockH;
  const int bw = tiled ? blockW : kW;
  std::vector<uint8_t> raw, row(size_t(bw) * spp);
  for (int by = 0; by < down; ++by)
    for (int bx = 0; bx < across; ++bx) {
      raw.clear();
      // Tiles are stored at full size even at the page edge, while the last strip holds only the
      // rows that remain: 3000 - 46 * 64 = 56.
      const int rows = tiled ? blockH : std::min(blockH, kH - by * blockH);
      for (int r = 0; r < rows; ++r) {
        // Rows past the bottom repeat the last one, and the clamp on x below does the same at the
        // right edge, so tile padding holds plausible samples.
        const int y = std::min(by * blockH + r, kH - 1);
        for (int x = 0; x < bw; ++x)
          for (int c = 0; c < spp; ++c) row[size_t(x) * spp + c] = Sample(std::min(bx * bw + x, kW - 1), y, c);
        // Horizontal differencing runs from right to left because each sample needs its left
        // neighbour still unchanged. With one channel, 10 12 15 becomes 10 2 3. The first pixel
        // stays as it is, and differences wrap modulo 256.
        if (predictor == 2)
          for (size_t i = row.size() - 1; i >= size_t(spp); --i) row[i] = uint8_t(row[i] - row[i - spp]);
        raw.insert(raw.end(), row.begin(), row.end());
      }
      // The offset is noted before the block is appended, and the count is taken afterwards from
      // how far the file grew.
      offs.push_back(uint32_t(file.size()));
      if (compression == 5) {
        TMemoryStream ms;
        // A new handle for each block makes every strip or tile a separate LZW stream. It links
        // the two calls; the second passes no data and ends the stream.
        void* id = nullptr;
        EncodeTiffLzw(raw.data(), int(raw.size()), &ms, &id);
        EncodeTiffLzw(nullptr, 0, &ms, &id);
        file.insert(file.end(), ms.Bytes().begin(), ms.Bytes().end());
      } else if (compression == 32773) {
        // Literal runs of up to 128 bytes (the decoder's common path).
        for (size_t i = 0; i < raw.size(); i += 128) {
          const size_t n = std::min<size_t>(128, raw.size() - i);
          // A PackBits header of 0 to 127 announces one more literal byte than its value, so a
          // full run of 128 is written as 127. A strip of 768,000 raw bytes takes 6000 such
          // headers.
          file.push_back(uint8_t(n - 1));
          file.insert(file.end(), raw.begin() + long(i), raw.begin() + long(i + n));
        }
      } else {
        file.insert(file.end(), raw.begin(), raw.end());
      }
      counts.push_back(uint32_t(file.size() - offs.back()));
    }
  const uint32_t offArr = uint32_t(file.size());
  for (uint32_t o : offs) Put32(file, o);
  const uint32_t cntArr = uint32_t(file.size());
  for (uint32_t c : counts) Put32(file, c);
  // Three 16-bit depths need six bytes, too many for an entry's value field, so the RGB entry
  // points here; the grey entry holds its 8 directly.
  const uint32_t bitsArr = uint32_t(file.size());
  for (int c = 0; c < spp; ++c) Put16(file, 8);
  std::vector<Tag> tags = {{256, 4, 1, kW},
                           {257, 4, 1, kH},
                           {258, 3, uint32_t(spp), spp > 2 ? bitsArr : 8},
                           {259, 3, 1, uint32_t(compression)},
                           {262, 3, 1, spp == 1 ? 1u : 2u},
                           {277, 3, 1, uint32_t(spp)},
                           {317, 3, 1, uint32_t(predictor)}};
  const uint32_t n = uint32_t(offs.size());
  if (tiled) {
    tags.push_back({322, 3, 1, uint32_t(blockW)});
    tags.push_back({323, 3, 1, uint32_t(blockH)});
    // A single block's offset and count go straight into the entry, as one 32-bit number fits
    // there; with more blocks the entry points to the array.
    tags.push_back({324, 4, n, n == 1 ? offs[0] : offArr});
    tags.push_back({325, 4, n, n == 1 ? counts[0] : cntArr});
  } else {
    tags.push_back({273, 4, n, n == 1 ? offs[0] : offArr});
    tags.push_back({278, 4, 1, uint32_t(blockH)});
    tags.push_back({279, 4, n, n == 1 ? counts[0] : cntArr});
  }
  // TIFF wants directory entries in ascending tag order, and the strip tags 273 to 279 were added
  // after 317.
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
  // The directory must begin on an even offset, and compressed blocks can leave the file at an odd
  // length.
  if (file.size() & 1) file.push_back(0);
  const uint32_t ifd = uint32_t(file.size());
  Put16(file, uint16_t(tags.size()));
  for (const Tag& t : tags) {
    Put16(file, t.tag);
    Put16(file, t.type);
    Put32(file, t.count);
    // A single 16-bit value fills the first half of the four-byte field, and the rest is padding.
    if (t.type == 3 && t.count == 1) {
      Put16(file, uint16_t(t.value));
      Put16(file, 0);
    } else {
      Put32(file, t.value);
    }
  }
  // A next-directory offset of zero marks this as the only page.
  Put32(file, 0);
  file[0] = file[1] = 'I';
  file[2] = 42;
  file[3] = 0;
  file[4] = uint8_t(ifd);
  file[5] = uint8_t(ifd >> 8);
  file[6] = uint8_t(ifd >> 16);
  file[7] = uint8_t(ifd >> 24);
  return file;
}

void LoadLoop(benchmark::State& state, const std::vector<uint8_t>& file) {
  IEGlobalSettings().DefTIFF_LZWDECOMPFUNC = DecodeTiffLzw;
  TIEBitmap bmp;
  for (auto _ : state) {
    // The stream and parameters are new in each pass, so every decode starts at the first byte
    // with default settings; only the bitmap is carried over.
    TIEMemStream s(file.data(), int64_t(file.size()));
    TIOParamsVals params;
    bool aborting = false;
    TProgressRec progress(aborting);
    std::unique_ptr<TIEMask> mask;
    int numi = 0;
    DecodeTiffStream(&bmp, s, numi, nullptr, false, false, false, false, mask, false, progress, params);
    if (aborting) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.ScanLine(0));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}

void BM_TiffRgbUncompressed(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count; the file is built only on the first call. For strips the width argument has
  // no effect.
  static const auto file = MakeTiff(3, 1, 1, kW, 64, false);
  LoadLoop(state, file);
}
void BM_TiffRgbLzwPredictor(benchmark::State& state) {
  static const auto file = MakeTiff(3, 5, 2, kW, 64, false);
  LoadLoop(state, file);
}
void BM_TiffRgbPackBits(benchmark::State& state) {
  static const auto file = MakeTiff(3, 32773, 1, kW, 64, false);
  LoadLoop(state, file);
}
void BM_TiffGreyTiles(benchmark::State& state) {
  static const auto file = MakeTiff(1, 1, 1, 256, 256, true);
  LoadLoop(state, file);
}
void BM_TiffFile(benchmark::State& state) {
  const char* path = std::getenv("BRIMOVA_BENCH_TIFF");
  if (!path) {
    state.SkipWithError("BRIMOVA_BENCH_TIFF not set");
    // Once the error is set, this loop makes no passes.
    for (auto _ : state) {
    }
    return;
  }
  TMemoryStream ms;
  ms.LoadFromFile(path);
  LoadLoop(state, ms.Bytes());
}

void BM_ExifFromApp1(benchmark::State& state) {
  RegisterJpegCodecHooks();
  TMemoryStream f;
  f.LoadFromFile(std::string(BRIMOVA_TESTDATA_DIR) + "/corpus/exif-samples/Canon_40D.jpg");
  const std::vector<uint8_t>& j = f.Bytes();
  std::vector<uint8_t> app1;
  // Walks the JPEG segments from just after the two-byte start marker. The big-endian length
  // counts its own two bytes but not the marker, so a length of 16 means 14 bytes of payload at p
  // + 4 and the next marker at p + 18. The walk stops at the first APP1 that fits in the file.
  for (size_t p = 2; p + 4 <= j.size() && j[p] == 0xFF;) {
    const size_t len = size_t(j[p + 2]) << 8 | j[p + 3];
    if (j[p + 1] == 0xE1 && p + 2 + len <= j.size()) {
      app1.assign(j.begin() + long(p + 4), j.begin() + long(p + 2 + len));
      break;
    }
    p += 2 + len;
  }
  if (!IsExifBlock(app1.data(), int64_t(app1.size()))) {
    state.SkipWithError("no EXIF block");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    // New parameters in each pass, so no fields or thumbnail remain from the pass before.
    TIOParamsVals params;
    LoadExifFromBuffer(app1.data(), int64_t(app1.size()), params);
    benchmark::DoNotOptimize(params.EXIF_Bitmap.get());
  }
}

BENCHMARK(BM_ExifFromApp1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TiffRgbUncompressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffRgbLzwPredictor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffRgbPackBits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffGreyTiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffFile)->Unit(benchmark::kMillisecond);

}  // namespace
