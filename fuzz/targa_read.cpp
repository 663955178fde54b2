// The Targa content test and reader over arbitrary bytes; what loads is written back and read
// again.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/targa/targa.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // Small images reach every path; large ones only slow the search down.
  static const bool limited = [] {
    TIEBitmap::SetAllocationLimit(uint64_t(1) << 20);
    return true;
  }();
  (void)limited;
  for (int variant = 0; variant < 3; ++variant) {
    TIEMemStream s(data, int64_t(size));
    IsTgaStream(s);
    TIOParamsVals params;
    bool aborting = false;
    TProgressRec progress(aborting);
    TIEBitmap bmp;
    std::unique_ptr<TIEMask> mask;
    DecodeTgaStream(s, bmp, params, progress, variant == 2, mask, variant == 1);
    if (aborting || variant != 0 || bmp.IsEmpty() || bmp.Width() * int64_t(bmp.Height()) > 65536) continue;
    TMemoryStream out;
    EncodeTgaStream(out, bmp, params, progress, mask.get());
    out.SetPosition(0);
    TIEBitmap again;
    std::unique_ptr<TIEMask> mask2;
    DecodeTgaStream(out, again, params, progress, false, mask2, false);
  }
  return 0;
}
