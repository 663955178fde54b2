#pragma once
// PSD (version 1) and PSB (version 2, the large-document form) documents: the merged image,
// the layers, and resolution, IPTC, ICC, XMP and the JPEG thumbnail from the image resources.
#include <cstdint>

#include "formats/psd/psd_layers.h"
#include "imageio/format_module.h"
#include "imageio/progress.h"

class TStream;
class TIEBitmap;
class TIOParamsVals;

// The 26-byte file header, values in native order once read.
struct TPSDHeader {
  char Signature[4] = {};
  uint16_t Version = 0;
  uint8_t Reserved[6] = {};
  uint16_t Channels = 0;
  uint32_t Rows = 0;
  uint32_t Columns = 0;
  uint16_t Depth = 0;
  uint16_t Mode = 0;
};

// Colour modes of the header.
enum : uint16_t {
  psdBitmap = 0, psdGrayscale = 1, psdIndexed = 2, psdRGB = 3, psdCMYK = 4,
  psdMultichannel = 7, psdDuotone = 8, psdLab = 9
};

// Largest side of a PSD and of a PSB document.
constexpr uint32_t kPsdMaxSide = 30000;
constexpr uint32_t kPsbMaxSide = 300000;

// Content test: "8BPS", version 1 or 2, 1 to 24 channels, depth 1 to 16, mode below 10.
// The position is restored.
bool IsPsdStream(TStream& Stream);

// Reads a document from the stream's position. Bitmap (or null for parameters only) receives
// the merged image; Layers (or null) receives the layers when the file has at most one layer
// or LoadLayers is set, masks as separate layers right after their owner, layers without pixels
// (empty layers, group markers with their GroupMark) as layers with an empty bitmap. When no
// layer has pixels the merged image is read as well. Damaged data sets
// Progress.Aborting.
void DecodePsdStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& IOParams, TIELayerList* Layers,
                     bool LoadLayers, TProgressRec& Progress);

// Writes MergedBitmap (or, when null, layer 0's pixel format with no merged pixels) and the
// layers. The caller's layers are not changed: conversions work on copies. PSB when
// IOParams.PSD_LargeDocumentFormat is set. Failure sets Progress.Aborting.
void EncodePsdStream(TStream& Stream, TIOParamsVals& IOParams, TProgressRec& Progress, const TIELayerList& Layers,
                     const TIEBitmap* MergedBitmap);

const TIEFormatModule& PsdFormatModule();
