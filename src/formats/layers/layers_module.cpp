// The layered-image file's descriptor: the front end loads one layer (Params.ImageIndex) as its
// image and saves its image as a one-layer file.
#include <filesystem>

#include "formats/layers/layers.h"
#include "formats/layers/layers_internal.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"
#include "platform/streams.h"

namespace {

void ReadLyr(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
             std::unique_ptr<TIEMask>& Mask) {
  try {
    TLayersReadOptions o;
    o.Index = Params.ImageIndex();
    o.NativePixelFormat = Params.IsNativePixelFormat;
    TIELayerList layers;
    int32_t count = 0;
    if (o.Index < 0 || !LayersReadFile(Stream, o, layers, count, &Params, false) || o.Index >= count) {
      Progress.Aborting = true;
      return;
    }
    TIEBitmap& b = layers[size_t(o.Index)]->Bitmap;
    if (b.IsEmpty()) {  // a layer without pixels is no image
      Progress.Aborting = true;
      return;
    }
    if (b.HasAlphaChannel() && !b.IsAlphaFull()) {
      Mask = std::make_unique<TIEMask>();
      b.CopyToTIEMask(*Mask);
    }
    b.RemoveAlphaChannel();
    Bitmap.Swap(b);
    Params.SetImageCount(count);
  } catch (...) {
    Progress.Aborting = true;
  }
}

void ReadLyrParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  try {
    TLayersReadOptions o;
    o.Index = Params.ImageIndex();
    o.NativePixelFormat = Params.IsNativePixelFormat;
    TIELayerList layers;
    int32_t count = 0;
    if (o.Index < 0 || !LayersReadFile(Stream, o, layers, count, &Params, true) || o.Index >= count) {
      Progress.Aborting = true;
      return;
    }
    Params.SetImageCount(count);
  } catch (...) {
    Progress.Aborting = true;
  }
}

void WriteLyr(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  TIELayerList layers;
  layers.push_back(std::make_unique<TIELayer>());
  // A grey source that the default load turned into RGB (the record says one sample) is stored
  // as grey while its pixels are still all grey (its transparency goes along).
  if (Bitmap.PixelFormat() == ie24RGB && Params.SamplesPerPixel == 1 && Bitmap.IsGrayScale()) {
    layers[0]->Bitmap.Assign(Bitmap);
    layers[0]->Bitmap.ConvertToPixelFormat(ie8g);
    if (!LayersSaveToStream(Stream, layers, kLayersDeflatedRaw)) Progress.Aborting = true;
    return;
  }
  // Lent to the layer for the write (no copy of the pixels), then given back.
  layers[0]->Bitmap.Swap(Bitmap);
  const bool ok = LayersSaveToStream(Stream, layers, kLayersDeflatedRaw);
  layers[0]->Bitmap.Swap(Bitmap);
  if (!ok) Progress.Aborting = true;
}

// Every layer; the front end merges them for the picture.
void ReadLyrLayers(TStream& Stream, TIEBitmap&, TIOParamsVals& Params, TProgressRec& Progress, TIELayerList& Layers) {
  try {
    if (!LayersLoadFromStream(Stream, Layers) || Layers.empty()) {
      Progress.Aborting = true;
      return;
    }
    const TIELayer& base = *Layers.front();
    Params.Width = base.PosX + base.Width();
    Params.Height = base.PosY + base.Height();
    Params.SetImageCount(int32_t(Layers.size()));
  } catch (...) {
    Progress.Aborting = true;
  }
}

void WriteLyrLayers(TStream& Stream, const TIEBitmap*, TIOParamsVals&, TProgressRec& Progress,
                    const TIELayerList& Layers) {
  if (!LayersSaveToStream(Stream, Layers, kLayersDeflatedRaw)) Progress.Aborting = true;
}

int LyrFrameCount(const std::filesystem::path& FileName) {
  try {
    TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    uint8_t head[kLayersHeaderSize];
    if (!IsLayersStream(f) || f.Read(head, kLayersHeaderSize) != kLayersHeaderSize) return 0;
    const int32_t n = int32_t(LoadLE32(head + 21));
    return n > 0 ? n : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

const TIEFormatModule& LyrFormatModule() {
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule d;
    d.FileType = ioLYR;
    d.IsStream = IsLayersStream;
    d.ReadLayers = ReadLyrLayers;
    d.WriteLayers = WriteLyrLayers;
    d.FrameCount = LyrFrameCount;
    d.Read = ReadLyr;
    d.ReadParams = ReadLyrParams;
    d.Write = WriteLyr;
    return d;
  }();
  return m;
}
