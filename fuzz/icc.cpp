// Colour profile loading over arbitrary bytes: header texts, both stream forms, and a row
// transform to sRGB when the colour engine accepts the profile.
// Seeds (fuzz/corpus/icc): rgb1998.icc is data/icc/compatibleWithAdobeRGB1998.icc;
// truncated_header.icc its first 140 bytes; gray_v4.icc and lab_v4.icc saved by LittleCMS
// (cmsCreateGrayProfile with gamma 2.2, cmsCreateLab4Profile) through cmsSaveProfileToFile.
#include <cstddef>
#include <cstdint>

#include "imageio/metadata/icc.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEICC icc;
  icc.LoadFromBuffer(data, int64_t(size));
  (void)icc.Description().size();
  (void)icc.Copyright().size();
  // The destination profile is built once: the loop is for the input alone.
  static TIEICC& srgb = *[] {
    auto* p = new TIEICC;
    p->Assign_sRGBProfile();
    return p;
  }();
  static const uint8_t row[24] = {0, 0, 0, 0, 255, 255, 255, 255, 128, 64, 32, 16, 1, 2, 3, 4, 200, 100, 50, 25, 9, 8, 7, 6};
  uint8_t out[32];
  for (TIEColorSpace f : {iecmsBGR, iecmsCMYK, iecmsGray8, iecmsCIELab, iecmsRGB48})
    if (icc.IsValid() && icc.CheckTransform(f)) icc.Transform(srgb, f, iecmsBGR, 0, 0, row, out, 4);
  icc.FreeTransform();
  // The length-prefixed form of the same bytes.
  TIEMemStream s(data, int64_t(size));
  TIEICC other;
  other.LoadFromStream(s, false);
  TIEICC copy;
  copy.Assign(icc);
  return 0;
}
