// The JPEG format module: content test, reader, parameters-only reader and writer; its start-up
// installs the codec into the TIFF code's hooks (JPEG strips and tiles, EXIF thumbnails).
#include "imageio/format_module.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff.h"
#include "imageio/tiff/tiff_write.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"

namespace {

void ReadJpeg(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
  DecodeJpegStream(s, nullptr, b, p.IsNativePixelFormat, -1, true, true, false, true, false, false, pr, p);
}

void ReadJpegParams(TStream& s, TIOParamsVals& p, TProgressRec& pr) {
  TIEBitmap untouched;  // the headers-only read leaves the bitmap alone
  DecodeJpegStream(s, nullptr, untouched, p.IsNativePixelFormat, -1, true, false, false, true, false, true, pr, p);
}

void WriteJpeg(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
  // A grey source (one sample, grey pixels) is written as one grey component, not as three
  // YCbCr ones; the record keeps the colour space it had. The markers are prepared for the
  // colour space written: its headers decide where the EXIF block lands in the file.
  const TIOJPEGColorspace asked = p.JPEG_ColorSpace;
  const bool grey = (asked == ioJPEG_YCbCr || asked == ioJPEG_RGB) && p.SamplesPerPixel == 1 && b.IsGrayScale();
  const TIOJPEGColorspace cs = grey ? ioJPEG_GRAYLEV : asked;
  bool ok = false;
  try {
    ok = PrepareJpegMarkersForSave(p, cs);
  } catch (const EIEException&) {
    ok = false;
  }
  if (!ok) {
    pr.Aborting = true;  // a metadata block too large for its segment
    return;
  }
  EncodeJpegStreamAs(s, b, p, pr, cs);
}

void StopJpeg() {
  SetTiffJpegDecoder(nullptr);
  SetTiffJpegEncoder(nullptr);
  SetTiffJpegStreamDecoder(nullptr, nullptr);
}

constexpr TIEFormatModule MakeModule() {
  TIEFormatModule m;
  m.FileType = ioJPEG;
  m.IsStream = IsJpegStream;
  m.Read = ReadJpeg;
  m.ReadParams = ReadJpegParams;
  m.Write = WriteJpeg;
  m.Startup = RegisterJpegCodecHooks;
  m.Shutdown = StopJpeg;
  return m;
}

}  // namespace

const TIEFormatModule& JpegFormatModule() {
  static constexpr TIEFormatModule module = MakeModule();
  return module;
}
