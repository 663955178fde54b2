// The HD Photo reader over arbitrary bytes: parameters only, full decode native and converted,
// and the reduced-size thumbnail decode. Each input takes one of the four, picked by its own
// bytes: every decode that gets past the container checks runs in a helper process, so one per
// input keeps the search fast while the corpus still reaches all four.
#include <cstddef>
#include <cstdint>

#include "formats/hdphoto/hdphoto.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Helpers start as copies of the zygote: made now, before the fuzzer's own tables fill this
  // process, it stays small, and so does the cost of each helper. The codec is warmed up in it
  // once, and each helper is forked ahead of the input it decodes.
  StartHdPhotoSandboxZygote();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // Hostile sizes must fail, not take the machine; small images reach every path.
  static const bool limited = [] {
    TIEBitmap::SetAllocationLimit(uint64_t(1) << 20);
    return true;
  }();
  (void)limited;
  // FNV-1a of the input: a stable pick that follows what the mutator changed.
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  const int variant = int(h % 4);
  TIEMemStream s(data, int64_t(size));
  TIOParamsVals params;
  params.IsNativePixelFormat = variant == 1;
  params.SetGetThumbnail(variant == 3);
  bool aborting = false;
  TProgressRec progress(aborting);
  TIEBitmap bmp;
  DecodeHdPhotoStream(s, bmp, params, variant == 0, progress);
  return 0;
}
