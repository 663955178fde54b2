// TIFF LZW decoder over arbitrary bytes, and an encode/decode round trip of the same bytes.
// Input: byte 0 = row length - 1 (1..256), byte 1 bit 0 = fill order 2; the rest is the strip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imageio/codecs/tifflzw.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int rowLen = data[0] + 1;
  int fillOrder = (data[1] & 1) ? 2 : 1;
  // An exact-size copy: any read past the strip is caught.
  std::vector<uint8_t> strip(data + 2, data + size);
  void* id = nullptr;
  for (int r = 0; r < 4096; ++r) {
    uint8_t* row = DecodeTiffLzw(strip.data(), int64_t(strip.size()), rowLen, &id, fillOrder);
    if (!row) break;
    volatile uint8_t sink = row[rowLen - 1];
    (void)sink;
  }
  (void)TiffLzwDecodeStatus(id);
  DecodeTiffLzw(nullptr, 0, 0, &id, fillOrder);

  // Whatever the bytes, encoding then decoding gives them back.
  if (strip.empty()) return 0;
  TMemoryStream out;
  void* eid = nullptr;
  size_t chunk = size_t(rowLen);
  for (size_t i = 0; i < strip.size(); i += chunk)
    EncodeTiffLzw(strip.data() + i, int(std::min(chunk, strip.size() - i)), &out, &eid);
  EncodeTiffLzw(nullptr, 0, &out, &eid);
  std::vector<uint8_t> code = out.Bytes();
  void* did = nullptr;
  uint8_t* all = DecodeTiffLzw(code.data(), int64_t(code.size()), int(strip.size()), &did, 1);
  if (!all || std::memcmp(all, strip.data(), strip.size()) != 0 || TiffLzwDecodeStatus(did) != ieLzwOk) abort();
  DecodeTiffLzw(nullptr, 0, 0, &did, 1);
  return 0;
}
