// The layered-image file over arbitrary bytes: the whole layer list, one layer through the
// front end's reader, and the parameters-only read.
#include <cstddef>
#include <cstdint>

#include "formats/layers/layers.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // Layers stored as PNG or JPEG files are read through the installed modules.
  static const bool started = (ImageIOInitialize(), true);
  (void)started;
  TIEBitmap::SetAllocationLimit(uint64_t(64) << 20);
  {
    TIEMemStream s(data, int64_t(size));
    if (!IsLayersStream(s)) return 0;
    TIELayerList layers;
    LayersLoadFromStream(s, layers);
  }
  const TIEFormatModule& m = LyrFormatModule();
  for (int index : {0, 1}) {
    TIEMemStream s(data, int64_t(size));
    TIOParamsVals params;
    params.SetImageIndex(index);
    bool aborting = false;
    TProgressRec progress(aborting);
    TIEBitmap bmp;
    std::unique_ptr<TIEMask> mask;
    m.Read(s, bmp, params, progress, mask);
    TIEMemStream s2(data, int64_t(size));
    bool aborting2 = false;
    TProgressRec progress2(aborting2);
    m.ReadParams(s2, params, progress2);
  }
  return 0;
}
