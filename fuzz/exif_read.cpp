// The EXIF block reader over arbitrary bytes, behind the "Exif\0\0" header and as a
// TIFF-structured camera file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imageio/tiff/tiff_exif.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (ImageIOInitialize(), true);  // codec hooks (JPEG strips, thumbnails)
  (void)started;
  if (size > (1u << 20)) return 0;
  TIEBitmap::SetAllocationLimit(uint64_t(64) << 20);
  std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
  block.insert(block.end(), data, data + size);
  {
    TIOParamsVals params;
    LoadExifFromBuffer(block.data(), int64_t(block.size()), params);
  }
  {
    TIEMemStream s(data, int64_t(size));
    const int64_t at = FindTiffHeader(s);
    if (at >= 0) {
      s.SetPosition(at);
      TIOParamsVals params;
      LoadExifFromTiffStream(s, params, true);
    }
  }
  return 0;
}
