// The descriptors of the PNM folder's file types.
#include <memory>

#include "formats/pnm/pnm.h"
#include "imageio/params.h"
#include "platform/bitmap.h"

namespace {

void ReadPxm(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
  DecodePxmStream(s, b, p, pr, false);
}
// With the preview flag set, DecodePxmStream returns once the header has filled the parameters,
// before it allocates, so the empty bitmap stays empty.
void ReadPxmParams(TStream& s, TIOParamsVals& p, TProgressRec& pr) {
  TIEBitmap none;
  DecodePxmStream(s, none, p, pr, true);
}
void ReadWbmp(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
  DecodeWbmpStream(s, b, p, pr, false);
}
void ReadWbmpParams(TStream& s, TIOParamsVals& p, TProgressRec& pr) {
  TIEBitmap none;
  DecodeWbmpStream(s, none, p, pr, true);
}
void WriteWbmp(TStream& s, TIEBitmap& b, TIOParamsVals&, TProgressRec& pr) { EncodeWbmpStream(s, b, pr); }
// The bitmap must arrive with its size and pixel format set, because headerless data cannot supply
// them; an empty one aborts the load.
void ReadRaw(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
  DecodeRawBitmapStream(s, b, p, pr);
}

constexpr TIEFormatModule Make(TIOFileType type) {
  TIEFormatModule m;
  m.FileType = type;
  return m;
}

}  // namespace

const TIEFormatModule& PxmFormatModule() {
  // Built at compile time, so the returned reference stays valid for the whole run and does not
  // depend on initialisation order.
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule d = Make(ioPXM);
    d.IsStream = IsPxmStream;
    d.Read = ReadPxm;
    d.ReadParams = ReadPxmParams;
    d.Write = EncodePxmStream;
    return d;
  }();
  return m;
}

const TIEFormatModule& WbmpFormatModule() {
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule d = Make(ioWBMP);
    d.Read = ReadWbmp;
    d.ReadParams = ReadWbmpParams;
    d.Write = WriteWbmp;
    return d;
  }();
  return m;
}

// No content test or parameters reader is set: raw pixels carry no signature or size to read.
const TIEFormatModule& BmpRawFormatModule() {
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule d = Make(ioBMPRAW);
    d.Read = ReadRaw;
    d.Write = EncodeRawBitmapStream;
    return d;
  }();
  return m;
}

// A plain metafile without the placeable key passes IsWmfStream, yet ReadMetafileParams aborts on
// it because no size is stated.
const TIEFormatModule& WmfFormatModule() {
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule d = Make(ioWMF);
    d.IsStream = IsWmfStream;
    d.ReadParams = ReadMetafileParams;
    return d;
  }();
  return m;
}

const TIEFormatModule& EmfFormatModule() {
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule d = Make(ioEMF);
    d.IsStream = IsEmfStream;
    // Shared with WMF: the reader checks the signature itself and sets FileType from that.
    d.ReadParams = ReadMetafileParams;
    return d;
  }();
  return m;
}
