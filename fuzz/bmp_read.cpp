// The bitmap reader (with and without the file header, alpha kept or ignored, native formats)
// and the RLE decoder over raw bytes.
//
// Seeds in corpus/bmp_read/ were made from `convert -size 13x7 gradient:red-blue src.ppm`:
//   rgb24.bmp      ppmtobmp -bpp=24
//   pal4.bmp       ppmtobmp -bpp=4 (after pnmquant 16)
//   os2.bmp        ppmtobmp -os2 -bpp=8 (after pnmquant 200)
//   rle8.bmp       convert src.ppm -colors 100 -type Palette -compress RLE BMP3:rle8.bmp
//   rgb565.bmp     convert src.ppm -define bmp:subtype=RGB565 BMP:rgb565.bmp
//   argb.bmp       convert src.ppm -alpha set -channel A -fx 0.5 BMP:argb.bmp
#include <cstddef>
#include <cstdint>

#include "formats/bmp/bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool limited = [] {
    TIEBitmap::SetAllocationLimit(64u << 20);
    return true;
  }();
  (void)limited;
  for (int mode = 0; mode < 4; ++mode) {
    TIEMemStream s(data, int64_t(size));
    bool ab = false;
    TProgressRec pr(ab);
    TIEBitmap b;
    TIOParamsVals p;
    p.IsNativePixelFormat = mode & 1;
    std::unique_ptr<TIEMask> mask;
    // Modes 2 and 3 read the bytes as a headerless DIB, as icons hold them.
    DecodeBmpStream(s, b, 0, p, pr, false, mode >= 2, mask, mode == 1);
    if (mask && (mask->Width() != b.Width() || mask->Height() != b.Height())) __builtin_trap();
  }
  if (size > 2) {
    TIEBitmap b(37, 11, data[0] & 1 ? ie8p : ie24RGB);
    std::vector<TRGB> cmap(256);
    bool ab = false;
    TProgressRec pr(ab);
    DecodeBmpRLE(data + 1, int64_t(size - 1), b, data[0] & 2, data[0] & 4, data[0] & 1 ? nullptr : cmap.data(), pr);
  }
  return 0;
}
