// The strip and tile decoders over arbitrary compressed bytes: a well-formed page around them.
// Input: byte 0 picks the compression and the layout, bytes 1-2 the width and height (1..64),
// byte 3 the rows per strip and tiling; the rest is split into two strips (or tiles, or planes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "imageio/params.h"
#include "imageio/registry.h"
#include "imageio/tiff/tiff.h"
#include "imageio/codecs/tifflzw.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

// Wraps fuzzed strip data in a generated single-page TIFF, so mutations reach the decompressors
// instead of failing in the header. Four control bytes choose the tags and the rest becomes two
// blocks. The file is laid out as header, blocks, value arrays, then directory, since each later
// part stores offsets of earlier ones. The result is decoded twice, converted and native, and only
// a crash, hang or escaping exception fails the run.
struct Layout {
  uint16_t photometric, spp, bits;
};
constexpr uint16_t kCodes[] = {1, 2, 3, 4, 5, 6, 7, 8, 32773, 32946};
constexpr Layout kLayouts[] = {{1, 1, 8}, {2, 3, 8}, {0, 1, 1}, {1, 1, 1}, {3, 1, 4}, {2, 4, 16},
                               {5, 4, 8}, {6, 3, 8}, {1, 2, 8}, {1, 1, 12}, {2, 3, 16}, {8, 3, 8}};

// Low byte first, to match the 'II' byte order mark in the header.
void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (ImageIOInitialize(), true);  // codec hooks (JPEG strips, thumbnails)
  (void)started;
  // Four bytes are the control block; with exactly four, both blocks are empty.
  if (size < 4 || size > (1u << 20)) return 0;
  TIEBitmap::SetAllocationLimit(uint64_t(64) << 20);
  if (!IEGlobalSettings().DefTIFF_LZWDECOMPFUNC) IEGlobalSettings().DefTIFF_LZWDECOMPFUNC = DecodeTiffLzw;
  // Remainder and quotient choose independently: 47 gives kCodes[7] = 8 and kLayouts[4], the 4-bit
  // palette layout.
  const uint16_t code = kCodes[data[0] % std::size(kCodes)];
  const Layout lay = kLayouts[(data[0] / std::size(kCodes)) % std::size(kLayouts)];
  const uint32_t w = 1 + data[1] % 64, h = 1 + data[2] % 64;
  const bool tiled = data[3] & 0x80, planar = data[3] & 0x40, predictor = data[3] & 0x20, fill2 = data[3] & 0x10;
  const uint32_t rps = 1 + (data[3] & 0x0F) * 4;
  const uint8_t* payload = data + 4;
  const size_t n = size - 4;

  // Header, the two blocks, then the IFD.
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 0, 0, 0, 0};
  // An odd byte goes to the second block: n = 7 gives lengths 3 and 4 at offsets 8 and 11.
  const uint32_t off0 = 8, len0 = uint32_t(n / 2), off1 = off0 + len0, len1 = uint32_t(n - n / 2);
  f.insert(f.end(), payload, payload + n);
  // TIFF wants directories on even offsets; the pad byte lies outside both blocks.
  if (f.size() & 1) f.push_back(0);
  // Entries below rely on this order: offsets at +0, byte counts at +8, bits per sample at +16.
  const uint32_t arrays = uint32_t(f.size());
  Put32(f, off0);
  Put32(f, off1);
  Put32(f, len0);
  Put32(f, len1);
  for (int i = 0; i < lay.spp; ++i) Put16(f, lay.bits);
  const uint32_t ifd = uint32_t(f.size());
  // Fills in the directory offset, left zero until its position was known.
  std::memcpy(&f[4], &ifd, 4);
  struct Ent {
    uint16_t tag, type;
    uint32_t count, value;
  };
  std::vector<Ent> e = {{256, 4, 1, w},
                        {257, 4, 1, h},
                        {258, 3, lay.spp, lay.spp == 1 ? lay.bits : arrays + 16},
                        {259, 3, 1, code},
                        {262, 3, 1, lay.photometric},
                        {266, 3, 1, fill2 ? 2u : 1u},
                        {277, 3, 1, lay.spp},
                        {284, 3, 1, planar ? 2u : 1u}};
  if (tiled) {
    e.push_back({322, 3, 1, 16});
    e.push_back({323, 3, 1, 16});
    e.push_back({324, 4, 2, arrays});
    e.push_back({325, 4, 2, arrays + 8});
  } else {
    e.push_back({273, 4, 2, arrays});
    e.push_back({278, 4, 1, rps});
    e.push_back({279, 4, 2, arrays + 8});
  }
  if (predictor) e.push_back({317, 3, 1, 2});
  // Old-style JPEG also locates its stream by tags 513 and 514, here the first block.
  if (code == 6) {
    e.push_back({513, 4, 1, off0});
    e.push_back({514, 4, 1, len0});
  }
  // TIFF requires ascending tags, and the optional entries were appended out of order.
  std::sort(e.begin(), e.end(), [](const Ent& a, const Ent& b) { return a.tag < b.tag; });
  Put16(f, uint32_t(e.size()));
  for (const Ent& x : e) {
    Put16(f, x.tag);
    Put16(f, x.type);
    Put32(f, x.count);
    if (x.type == 3 && x.count == 1) {
      Put16(f, x.value);
      Put16(f, 0);
    } else {
      Put32(f, x.value);
    }
  }
  // A zero next-directory offset ends the chain after one page.
  Put32(f, 0);

  for (int native = 0; native < 2; ++native) {
    TIEMemStream s(f.data(), int64_t(f.size()));
    TIOParamsVals params;
    params.IsNativePixelFormat = native != 0;
    bool aborting = false;
    TProgressRec progress(aborting);
    std::unique_ptr<TIEMask> mask;
    TIEBitmap bmp;
    int numi = 0;
    DecodeTiffStream(&bmp, s, numi, nullptr, false, false, false, false, mask, false, progress, params);
  }
  return 0;
}
