#pragma once
// What the layered file's reader shares with its format descriptor.
#include <cstdint>

#include "formats/psd/psd_layers.h"

class TStream;
class TIOParamsVals;

struct TLayersReadOptions {
  int Index = -1;  // the one layer whose image is read; -1 for all
  bool NativePixelFormat = false;  // layer files keep their pixel format (masks always do)
};

// Reads a layered file at the stream's position into Out (replaced only on success); Count
// receives the header's layer count once the header is read. With Params, the layer Index
// fills its size, samples and resolution; ParamsOnly then reads no pixels at all. Damaged
// data answers false or throws.
bool LayersReadFile(TStream& Stream, const TLayersReadOptions& Options, TIELayerList& Out, int32_t& Count,
                    TIOParamsVals* Params, bool ParamsOnly);
// True for a file type whose module both reads and writes, and which can hold a layer image.
bool LayersCanStoreAs(int32_t FileType);
// Size and samples of a pixel format, as a load reports them.
void LayersParamsFrom(int Width, int Height, int PixelFormat, TIOParamsVals& Params);
