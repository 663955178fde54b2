// The TIFF reader over arbitrary bytes: pages 0 and 1, parameters only and full decode, native
// and converted pixel formats, one tile.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "imageio/params.h"
#include "imageio/registry.h"
#include "imageio/tiff/tiff.h"
#include "imageio/codecs/tifflzw.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (ImageIOInitialize(), true);  // codec hooks (JPEG strips, thumbnails)
  (void)started;
  if (size > (1u << 20)) return 0;
  // Hostile sizes must fail, not take the machine.
  TIEBitmap::SetAllocationLimit(uint64_t(64) << 20);
  if (!IEGlobalSettings().DefTIFF_LZWDECOMPFUNC) IEGlobalSettings().DefTIFF_LZWDECOMPFUNC = DecodeTiffLzw;
  for (int variant = 0; variant < 4; ++variant) {
    TIEMemStream s(data, int64_t(size));
    TIOParamsVals params;
    params.SetImageIndex(variant == 3 ? 1 : 0);
    params.IsNativePixelFormat = variant == 2;
    params.SetEnableAdjustOrientation(variant == 1);
    if (variant == 3) params.TIFF_GetTile = 1;
    bool aborting = false;
    TProgressRec progress(aborting);
    std::unique_ptr<TIEMask> mask;
    TIEBitmap bmp;
    int numi = 0;
    DecodeTiffStream(&bmp, s, numi, nullptr, false, variant == 1, false, false, mask, variant == 0, progress,
                     params);
  }
  return 0;
}
