// The PSD descriptor for the front end: the merged image in, the bitmap out (its alpha channel
// kept as the document's transparency). Layered loads and saves call DecodePsdStream and
// EncodePsdStream with a layer list directly.
#include "formats/psd/psd.h"
#include "imageio/params.h"
#include "platform/bitmap.h"

namespace {

void ReadPsd(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
             std::unique_ptr<TIEMask>&) {
  DecodePsdStream(Stream, &Bitmap, Params, nullptr, false, Progress);
}

void ReadPsdParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  DecodePsdStream(Stream, nullptr, Params, nullptr, false, Progress);
}

void WritePsd(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  // A grey source that the default load turned into RGB (the record says one sample) is saved
  // as a grey document while its pixels are still all grey; its transparency goes along.
  if (Bitmap.PixelFormat() == ie24RGB && Params.SamplesPerPixel == 1 && Bitmap.IsGrayScale()) {
    TIEBitmap grey;
    grey.Assign(Bitmap);
    grey.ConvertToPixelFormat(ie8g);
    if (grey.PixelFormat() == ie8g) return EncodePsdStream(Stream, Params, Progress, TIELayerList(), &grey);
  }
  EncodePsdStream(Stream, Params, Progress, TIELayerList(), &Bitmap);
}

void ReadPsdLayers(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                   TIELayerList& Layers) {
  DecodePsdStream(Stream, &Bitmap, Params, &Layers, true, Progress);
}

void WritePsdLayers(TStream& Stream, const TIEBitmap* Merged, TIOParamsVals& Params, TProgressRec& Progress,
                    const TIELayerList& Layers) {
  EncodePsdStream(Stream, Params, Progress, Layers, Merged);
}

}  // namespace

const TIEFormatModule& PsdFormatModule() {
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule d;
    d.FileType = ioPSD;
    d.IsStream = IsPsdStream;
    d.Read = ReadPsd;
    d.ReadParams = ReadPsdParams;
    d.Write = WritePsd;
    d.ReadLayers = ReadPsdLayers;
    d.WriteLayers = WritePsdLayers;
    return d;
  }();
  return m;
}
