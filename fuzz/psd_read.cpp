// The PSD/PSB reader over arbitrary bytes: merged image (converted and native), every layer
// with masks, one selected layer, and parameters only.
#include <cstddef>
#include <cstdint>

#include "formats/psd/psd.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // Hostile sizes must fail, not take the machine.
  TIEBitmap::SetAllocationLimit(uint64_t(64) << 20);
  for (int variant = 0; variant < 4; ++variant) {
    TIEMemStream s(data, int64_t(size));
    if (!IsPsdStream(s) && variant > 0) break;
    TIOParamsVals params;
    params.IsNativePixelFormat = variant == 1;
    if (variant == 2) params.PSD_SelectLayer = "Layer 1";
    bool aborting = false;
    TProgressRec progress(aborting);
    TIEBitmap bmp;
    TIELayerList layers;
    if (variant == 3)
      DecodePsdStream(s, nullptr, params, nullptr, false, progress);
    else
      DecodePsdStream(s, &bmp, params, &layers, variant != 0, progress);
  }
  return 0;
}
