// The Targa descriptor.
#include <memory>

#include "formats/targa/targa.h"
#include "imageio/params.h"
#include "platform/bitmap.h"

namespace {

// Fits the Targa decoder and encoder to the function pointers of a format descriptor, choosing
// between full read and preview and passing alpha along as a separate mask.
void ReadTga(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>& mask) {
  DecodeTgaStream(s, b, p, pr, false, mask, false);
}
void ReadTgaParams(TStream& s, TIOParamsVals& p, TProgressRec& pr) {
  // Placeholders for the decoder's reference parameters; a preview returns before it touches
  // either.
  TIEBitmap none;
  std::unique_ptr<TIEMask> mask;
  DecodeTgaStream(s, none, p, pr, true, mask, true);
}
// The front end hands the bitmap's alpha channel over as a mask.
void WriteTga(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
  if (!b.HasAlphaChannel()) {
    EncodeTgaStream(s, b, p, pr, nullptr);
    return;
  }
  TIEMask mask;
  b.CopyToTIEMask(mask);
  EncodeTgaStream(s, b, p, pr, &mask);
}

}  // namespace

const TIEFormatModule& TgaFormatModule() {
  // Built at compile time with static lifetime, so the returned reference stays valid.
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule d;
    d.FileType = ioTGA;
    d.IsStream = IsTgaStream;
    d.Read = ReadTga;
    d.ReadParams = ReadTgaParams;
    d.Write = WriteTga;
    return d;
  }();
  return m;
}
