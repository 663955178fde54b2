// The bitmap descriptor for the front end.
#include "formats/bmp/bmp.h"

namespace {

void ReadBmp(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
             std::unique_ptr<TIEMask>& Mask) {
  DecodeBmpStream(Stream, Bitmap, 0, Params, Progress, false, false, Mask, !Params.BMP_HandleTransparency);
}

void ReadBmpParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  TIEBitmap none;
  std::unique_ptr<TIEMask> mask;
  DecodeBmpStream(Stream, none, 0, Params, Progress, true, false, mask, true);
}

// The writer picks 32 bits only for a bitmap with an alpha channel, so those bits carry it;
// BMP_HandleTransparency decides only whether a load takes the fourth byte as alpha.
void WriteBmp(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  EncodeBmpStream(Stream, Bitmap, Params, Progress, true);
}

}  // namespace

const TIEFormatModule& BmpFormatModule() {
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule d;
    d.FileType = ioBMP;
    d.IsStream = IsBmpStream;
    d.Read = ReadBmp;
    d.ReadParams = ReadBmpParams;
    d.Write = WriteBmp;
    return d;
  }();
  return m;
}
