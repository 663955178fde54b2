#pragma once
// The layered-image file (LYR): every layer of a composition with its display attributes, each
// layer's pixels kept as the bitmap's raw form (plain or deflated) or as an image file of a
// format that this build both reads and writes. All numbers are little-endian.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "formats/psd/psd_layers.h"
#include "imageio/format_module.h"

class TStream;
class TIEBitmap;

// Layer image storage codes besides the file types.
constexpr int32_t kLayersDeflatedRaw = -1;
constexpr int32_t kLayersPlainRaw = -2;
// Version that this writer stores; readers take 1 and above.
constexpr int32_t kLayersVersion = 7;
constexpr int kLayersHeaderSize = 25;

// True when the stream holds the magic and a version above 0 at its position (which is
// restored); a stream shorter than the header answers false.
bool IsLayersStream(TStream& Stream);

// Writes the layers at the stream's position. CompressionFormat: kLayersDeflatedRaw,
// kLayersPlainRaw, or the file type of a format with both a reader and a writer (TIFF, 1, is
// stored as PNG, 8); with a file type, a layer without pixels (an empty layer, a group marker)
// is stored in the plain raw form, which no image file could hold. False (the stream then holds an unusable tail) for an empty list, a code
// that could not be read back, a layer whose stored image would exceed 4 GiB, a layer image the
// format's writer refuses, or a failed write. The layers are not changed.
bool LayersSaveToStream(TStream& Stream, const TIELayerList& Layers, int32_t CompressionFormat);
// The same into a file, written under a temporary name in the same folder and renamed: a
// failure leaves an existing file as it was.
bool LayersSaveToFile(const std::filesystem::path& FileName, const TIELayerList& Layers, int32_t CompressionFormat);

// Reads the file at the stream's position. On success replaces Layers and answers true; on a
// wrong magic, a version below 1, damaged or truncated data it answers false and leaves Layers
// as they were. Never throws for bad data.
bool LayersLoadFromStream(TStream& Stream, TIELayerList& Layers);
bool LayersLoadFromFile(const std::filesystem::path& FileName, TIELayerList& Layers);

// The bitmap's raw form: "TIEBITMAPRAW", version 0, palette (B,G,R per entry), size, pixel
// format ordinal (TIEPixelFormat, frozen), flags and display window, BitAlignment, the rows as
// the bitmap holds them, then the alpha channel (rows padded like the bitmap's). The bytes are
// appended to Out.
void SaveRAWToBufferOrStream(const TIEBitmap& Bitmap, std::vector<uint8_t>& Out);
// Reads a raw form from Data; false (Bitmap unchanged) when the tag differs, the version is
// negative, or the data is damaged or short.
bool LoadRAWFromBufferOrStream(TIEBitmap& Bitmap, const uint8_t* Data, size_t Size);

// Descriptor of type ioLYR for the front end: a load gives layer Params.ImageIndex (0 unless
// set) with its alpha channel, ImageCount the number of layers; a save writes the image as the
// one layer of a file, as deflated raw form.
const TIEFormatModule& LyrFormatModule();
