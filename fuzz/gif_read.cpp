// The GIF reader over arbitrary bytes: frames 0 and 1, parameters only, native palette; then the
// frame insertion and the header update on a copy.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/gif/gif.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // Small frames are enough to reach every path; large ones only slow the search down. Set up
  // once: the loop is for the input alone.
  static const bool ready = [] {
    TIEBitmap::SetAllocationLimit(uint64_t(1) << 20);
    GifFormatModule().Startup();
    return true;
  }();
  (void)ready;
  for (int variant = 0; variant < 4; ++variant) {
    TIEMemStream s(data, int64_t(size));
    TIOParamsVals params;
    params.SetGIF_ImageIndex(variant == 3 ? 1 : 0);
    params.IsNativePixelFormat = variant == 2;
    bool aborting = false;
    TProgressRec progress(aborting);
    std::unique_ptr<TIEMask> mask;
    TIEBitmap bmp;
    int frames = 0;
    DecodeGifStream(s, bmp, frames, params, progress, variant == 1, mask, false);
  }
  {
    TMemoryStream copy(std::vector<uint8_t>(data, data + size));
    TIEBitmap add(3, 2, ie24RGB);
    add.AlphaChannel().ScanLine(0)[0] = 0;
    TIOParamsVals params;
    params.SetGIF_ImageIndex(1);
    bool aborting = false;
    TProgressRec progress(aborting);
    InsertGifFrame(copy, add, params, progress);
    copy.SetPosition(0);
    UpdateGifStreamHeader(copy, 0, 10, 10);
  }
  return 0;
}
