// The CIFF (CRW) metadata walks over arbitrary bytes: the record reader and the search for the
// largest embedded JPEG. Both must stay inside the heap, whatever offsets and sizes it claims.
#include <cstddef>
#include <cstdint>

#include "formats/raw/raw.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (ImageIOInitialize(), true);  // the JPEG reader for the embedded images
  (void)started;
  if (size > (1u << 20)) return 0;
  TIEBitmap::SetAllocationLimit(uint64_t(64) << 20);
  {
    TIEMemStream s(data, int64_t(size));
    TIOParamsVals params;
    ReadCiffInfo(s, params);
  }
  {
    TIEMemStream s(data, int64_t(size));
    TIEBitmap bmp;
    ReadCiffInfoFromFile(bmp, s);
  }
  return 0;
}
