// The PNG reader (parameters only, default and native pixel formats) and a re-encode of what it
// decoded.
//
// Seeds in corpus/png_read/ were made with ImageMagick and netpbm from
// `convert -size 12x7 gradient:red-blue src.ppm`:
//   rgb.png          pnmtopng -text kv.txt (a tEXt chunk)
//   interlaced.png   pnmtopng -interlace -background=rgb:12/34/56
//   palette.png      convert src.ppm -colors 5 PNG8:palette.png
//   grey16a.png      convert src.ppm -colorspace gray -alpha set -depth 16 PNG:grey16a.png
//   mono.png         convert src.ppm -monochrome -interlace PNG mono.png
//   truncated.png    the first 60 bytes of rgb.png
//   exif_after_idat.png  convert -size 8x8 xc:red -strip, with the EXIF of an exiftool-tagged
//                    JPEG (exiftool -b -EXIF) as an eXIf chunk put before IEND
#include <cstddef>
#include <cstdint>

#include "formats/png/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool limited = [] {
    TIEBitmap::SetAllocationLimit(64u << 20);
    return true;
  }();
  (void)limited;
  for (int mode = 0; mode < 3; ++mode) {
    TIEMemStream s(data, int64_t(size));
    bool ab = false;
    TProgressRec pr(ab);
    TIEBitmap b;
    TIOParamsVals p;
    p.IsNativePixelFormat = mode == 2;
    DecodePngStream(s, b, p, pr, mode == 0);
    if (mode == 1 && !ab && !b.IsEmpty() && size_t(b.Width()) * size_t(b.Height()) < 65536) {
      TMemoryStream out;
      bool wab = false;
      TProgressRec wpr(wab);
      try {
        EncodePngStream(out, b, p, wpr, nullptr);
      } catch (...) {
        __builtin_trap();  // what we decoded must encode
      }
    }
  }
  return 0;
}
