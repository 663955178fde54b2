// The PNM, WBMP and raw bitmap readers and the metafile header tests over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "formats/pnm/pnm.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/streams.h"

// Runs the same bytes through three groups of readers: PNM and WBMP in three variants, the
// metafile tests, and raw bitmaps. Raw data has no header of its own, so its layout comes from the
// input's first bytes. Outputs are never compared.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  TIEBitmap::SetAllocationLimit(uint64_t(64) << 20);
  for (int variant = 0; variant < 3; ++variant) {
    TIEMemStream s(data, int64_t(size));
    TIOParamsVals params;
    params.IsNativePixelFormat = variant == 1;
    bool aborting = false;
    TProgressRec progress(aborting);
    TIEBitmap bmp;
    IsPxmStream(s);
    DecodePxmStream(s, bmp, params, progress, variant == 2);
    s.SetPosition(0);
    // The flag is shared through `progress`; clearing it lets the WBMP decode start fresh after a
    // failed PNM decode.
    aborting = false;
    DecodeWbmpStream(s, bmp, params, progress, variant == 2);
  }
  {
    TIEMemStream s(data, int64_t(size));
    TIOParamsVals params;
    bool aborting = false;
    TProgressRec progress(aborting);
    IsWmfStream(s);
    IsEmfStream(s);
    ReadMetafileParams(s, params, progress);
  }
  // Raw data: the first four bytes choose the bitmap and the layout.
  if (size >= 4) {
    static const TIEPixelFormat kFormats[] = {ie1g, ie8p, ie8g, ie16g, ie32f, ie24RGB, ieCMYK, ie48RGB, ieCIELab};
    TIOParamsVals params;
    params.BMPRAW_Planes = data[0] & 1 ? plPlanar : plInterleaved;
    params.BMPRAW_ChannelOrder = data[0] & 2 ? coBGR : coRGB;
    // The shift is not masked, so bits 4-5 also feed the alignment below: 0x35 gives 13 % 3 = 1
    // here and 8 << 3 = 64 there.
    params.BMPRAW_DataFormat = TIOBMPRAWDataFormat((data[0] >> 2) % 3);
    params.BMPRAW_RowAlign = 8 << ((data[0] >> 4) & 3);
    params.BMPRAW_HeaderSize = 4;
    TIEBitmap bmp(1 + data[1] % 40, 1 + data[2] % 40, kFormats[data[3] % 9]);
    TIEMemStream s(data, int64_t(size));
    bool aborting = false;
    TProgressRec progress(aborting);
    try {
      DecodeRawBitmapStream(s, bmp, params, progress);
    } catch (const EIEException&) {
      // hex text for floating-point samples
    }
  }
  return 0;
}
