// The PNG descriptor for the front end.
#include "formats/png/png.h"

namespace {

// Fits the PNG decoder and encoder to the function signatures of the format descriptor.
void ReadPng(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
             std::unique_ptr<TIEMask>& /*Mask*/) {
  // Mask is left unset, because transparency arrives in Bitmap's alpha channel.
  DecodePngStream(Stream, Bitmap, Params, Progress, false);
}

void ReadPngParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  // The preview read returns before it allocates pixels, so this bitmap stays empty.
  TIEBitmap none;
  DecodePngStream(Stream, none, Params, Progress, true);
}

void WritePng(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  // Stays null when the bitmap has no alpha channel; the encoder only borrows it.
  std::unique_ptr<TIEMask> mask;
  if (Bitmap.HasAlphaChannel()) {
    mask = std::make_unique<TIEMask>();
    Bitmap.CopyToTIEMask(*mask);
  }
  EncodePngStream(Stream, Bitmap, Params, Progress, mask.get());
}

}  // namespace

const TIEFormatModule& PngFormatModule() {
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule d;
    d.FileType = ioPNG;
    d.IsStream = IsPngStream;
    d.Read = ReadPng;
    d.ReadParams = ReadPngParams;
    d.Write = WritePng;
    return d;
  }();
  return m;
}
