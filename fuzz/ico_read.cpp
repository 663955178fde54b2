// The icon and cursor readers: directory, PNG and bitmap entries, resource forms, every image
// of the directory, and the content tests.
//
// Seeds in corpus/ico_read/ were made with ImageMagick and icoutils from
// `convert -size 20x20 gradient:red-blue -alpha set -channel A -fx 'i/w' src.png`:
//   multi.ico     convert src.png -define icon:auto-resize=32,16 multi.ico
//   png256.ico    convert src.png -resize 256x256 png256.ico (a PNG entry)
//   pal.ico       icotool -c -b 8 -o pal.ico pal8.png (convert src.png -alpha off -colors 8 -type Palette pal8.png)
//   mono.ico      icotool -c -b 1 -o mono.ico (from a 2-colour image)
//   cursor.cur    icotool -c --cursor --hotspot-x=5 --hotspot-y=7 -o cursor.cur src.png
#include <cstddef>
#include <cstdint>

#include "formats/ico/ico.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool limited = [] {
    TIEBitmap::SetAllocationLimit(64u << 20);
    return true;
  }();
  (void)limited;
  TIEMemStream probe(data, int64_t(size));
  const bool ico = IsIcoStream(probe), cur = IsCurStream(probe);
  const int count = size >= 6 ? std::min(GetIcoImageCount(probe), 8) : 1;
  for (int i = 0; i < std::max(count, 1); ++i) {
    for (int mode = 0; mode < 4; ++mode) {
      TIEMemStream s(data, int64_t(size));
      bool ab = false;
      TProgressRec pr(ab);
      TIEBitmap b;
      TIOParamsVals p;
      p.SetImageIndex(i);
      p.IsNativePixelFormat = mode & 1;
      p.IsResource = mode == 3;
      std::unique_ptr<TIEMask> mask;
      try {
        if (cur && !ico)
          DecodeCurStream(s, b, p, mode == 2, pr, mask, mode == 2);
        else
          DecodeIcoStream(s, b, p, mode == 2, pr, mask, mode == 2, mode == 1);
      } catch (const std::exception&) {
        // "Unsupported pixel format" and "Not valid 256x256 Icon" are the reader's own answers.
      }
      if (mask && !b.IsEmpty() && (mask->Width() != b.Width() || mask->Height() != b.Height())) __builtin_trap();
    }
  }
  return 0;
}
