// The HD Photo reader over arbitrary bytes: parameters only, full decode native and converted,
// and the reduced-size thumbnail decode.
#include <cstddef>
#include <cstdint>

#include "formats/hdphoto/hdphoto.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // Hostile sizes must fail, not take the machine; small images reach every path.
  static const bool limited = [] {
    TIEBitmap::SetAllocationLimit(uint64_t(1) << 20);
    return true;
  }();
  (void)limited;
  for (int variant = 0; variant < 4; ++variant) {
    TIEMemStream s(data, int64_t(size));
    TIOParamsVals params;
    params.IsNativePixelFormat = variant == 1;
    params.SetGetThumbnail(variant == 3);
    bool aborting = false;
    TProgressRec progress(aborting);
    TIEBitmap bmp;
    DecodeHdPhotoStream(s, bmp, params, variant == 0, progress);
  }
  return 0;
}
