// The PCX and DCX readers over arbitrary bytes, and a page inserted into the bytes as a DCX.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/pcx/pcx.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

// Drives the PCX decoder, then the DCX decoder for page indexes 0 and 1, then the DCX page insert.
// Each decode gets its own stream, parameters and abort flag, so a failed one cannot affect the
// next. No result is compared, so only a crash, hang or escaping exception counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  TIEBitmap::SetAllocationLimit(uint64_t(64) << 20);
  for (int variant = 0; variant < 2; ++variant) {
    TIEMemStream s(data, int64_t(size));
    TIOParamsVals params;
    bool aborting = false;
    TProgressRec progress(aborting);
    TIEBitmap bmp;
    DecodePcxStream(s, bmp, params, int64_t(size), progress, variant == 1);
  }
  for (int page = 0; page < 2; ++page) {
    TIEMemStream s(data, int64_t(size));
    TIOParamsVals params;
    params.SetDCX_ImageIndex(page);
    bool aborting = false;
    TProgressRec progress(aborting);
    TIEBitmap bmp;
    DecodeDcxStream(s, bmp, params, progress, false);
  }
  // Inserting edits the stream, and the fuzzer's input buffer must not be modified, so this works
  // on a copy.
  TMemoryStream copy(std::vector<uint8_t>(data, data + size));
  TIEBitmap add(3, 2, ie24RGB);
  TIOParamsVals params;
  params.SetDCX_ImageIndex(1);
  bool aborting = false;
  TProgressRec progress(aborting);
  InsertDcxPage(copy, add, params, progress);
  return 0;
}
