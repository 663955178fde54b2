// The Targa content test and reader over arbitrary bytes; what loads is written back and read
// again.
// Each input runs the header-only read and one full read: the input's own bytes pick whether
// the alpha channel is kept (then the image is also written and read back) or ignored, so the
// corpus covers both without paying for two decodes of every input.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/targa/targa.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace {

// FNV-1a over the input: a stable choice that follows what the mutator changed.
uint32_t InputHash(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // Small images reach every path; large ones (a run-length byte is up to 128 pixels) only slow
  // the search down.
  static const bool limited = [] {
    TIEBitmap::SetAllocationLimit(uint64_t(256) << 10);
    return true;
  }();
  (void)limited;
  const bool ignoreAlpha = (InputHash(data, size) & 1) != 0;
  TIOParamsVals params;
  bool aborting = false;
  TProgressRec progress(aborting);
  std::unique_ptr<TIEMask> mask;
  {
    TIEMemStream s(data, int64_t(size));
    IsTgaStream(s);
    TIEBitmap none;
    DecodeTgaStream(s, none, params, progress, true, mask, false);
    // The full read makes the same header checks first.
    if (aborting) return 0;
  }
  TIEMemStream s(data, int64_t(size));
  TIOParamsVals full;
  TIEBitmap bmp;
  DecodeTgaStream(s, bmp, full, progress, false, mask, ignoreAlpha);
  if (aborting || ignoreAlpha || bmp.IsEmpty() || bmp.Width() * int64_t(bmp.Height()) > 65536) return 0;
  TMemoryStream out;
  EncodeTgaStream(out, bmp, full, progress, mask.get());
  out.SetPosition(0);
  TIEBitmap again;
  std::unique_ptr<TIEMask> mask2;
  DecodeTgaStream(out, again, full, progress, false, mask2, false);
  return 0;
}
