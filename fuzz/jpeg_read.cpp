// The JPEG reader (header-only and full decodes, scaled and native), the segment scanners and
// the metadata injection copy over arbitrary bytes.
//
// Seeds in corpus/jpeg_read/ were made from `convert -size 24x16 gradient:red-blue src.ppm`:
//   gray.jpg                 cjpeg -grayscale -quality 50
//   progressive_restart.jpg  cjpeg -progressive -restart 1 -quality 60
//   rgb_arith.jpg            cjpeg -rgb -arithmetic
//   cmyk.jpg                 convert src.ppm -colorspace CMYK -quality 60
//   truncated.jpg            the first 300 bytes of cjpeg -quality 60 -sample 2x1
//   large_split.jpg          convert -size 2048x1416 gradient:red-blue, cjpeg -quality 30
//                            -restart 4 (large enough for the second decoder of the lower rows)
//   metadata.jpg             that file with exiftool -Artist -IPTC:Caption-Abstract -XMP:Title
//                            -ICC_Profile<=.../ghostscript/srgb.icc -ThumbnailImage<=itself
#include <cstddef>
#include <cstdint>

#include "imageio/jpeg/jpeg.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Keep hostile headers from asking for huge decodes.
  static const bool limited = [] {
    TIEBitmap::SetAllocationLimit(64u << 20);
    // Large pictures take the two-decoder path whatever the machine's load.
    SetJpegSecondDecoder(TIEJpegSecondDecoder::Always);
    return true;
  }();
  (void)limited;
  TIEMemStream s(data, int64_t(size));
  {
    bool ab = false;
    TProgressRec pr(ab);
    TIEBitmap b;
    TIOParamsVals p;
    DecodeJpegStream(s, nullptr, b, false, -1, true, true, false, true, false, true, pr, p);
  }
  {
    s.SetPosition(0);
    bool ab = false;
    TProgressRec pr(ab);
    TIEBitmap b;
    TIOParamsVals p;
    p.JPEG_Scale = (size & 1) ? ioJPEG_QUARTER : ioJPEG_FULLSIZE;
    p.SetEnableAdjustOrientation((size & 4) != 0);
    DecodeJpegStream(s, nullptr, b, (size & 2) != 0, -1, true, true, (size & 8) != 0, true, false, false, pr, p);
  }
  s.SetPosition(0);
  (void)MeasureJpegStream(s);
  {
    bool ab = false;
    TProgressRec pr(ab);
    TIEIPTCInfoList iptc;
    iptc.AddStringItem(2, 120, "fuzz");
    TMemoryStream out;
    s.SetPosition(0);
    InjectIptcIntoJpeg(s, out, iptc, pr);
    TIOParamsVals p;
    TMemoryStream out2;
    s.SetPosition(0);
    InjectExifIntoJpeg(s, out2, p, pr);
  }
  return 0;
}
