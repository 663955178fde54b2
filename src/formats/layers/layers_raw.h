#pragma once
// The raw form of a bitmap as the layered-image file stores it, written to and read from byte
// callbacks so that the file code can stream it plain or through zlib without a second copy.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/ie_types.h"

class TIEBitmap;

// Receives the next bytes of a raw form; throws to stop.
using TLayersRawPut = std::function<void(const void* Data, size_t Count)>;
// Fills exactly Count bytes; false when the data ends first.
using TLayersRawGet = std::function<bool(void* Data, size_t Count)>;

// The tag that opens every raw form.
constexpr char kLayersRawTag[12] = {'T', 'I', 'E', 'B', 'I', 'T', 'M', 'A', 'P', 'R', 'A', 'W'};

// Bytes of Bitmap's raw form.
uint64_t LayersRawSize(const TIEBitmap& Bitmap);
void LayersWriteRaw(const TIEBitmap& Bitmap, const TLayersRawPut& Put);
// What the head of a raw form says.
struct TLayersRawHead {
  int Width = 0, Height = 0;
  int PixelFormat = 0;  // TIEPixelFormat ordinal
  int BitAlignment = 32;
  std::vector<TRGB> Palette;
  uint32_t PaletteUsed = 0;
  double BlackValue = 0, WhiteValue = 0;
  int32_t ChannelOffset[4] = {0, 0, 0, 0};
  bool EnableChannelOffset = false;
  int32_t Contrast = 0;
};
// Reads and checks the head (up to the rows).
bool LayersReadRawHead(TLayersRawHead& Head, const TLayersRawGet& Get);
// Reads a raw form into Bitmap (replaced only on success). MaxPixelBytes bounds what the
// header may ask to allocate (pixel and alpha rows together): the caller knows how much data
// can follow.
bool LayersReadRaw(TIEBitmap& Bitmap, const TLayersRawGet& Get, uint64_t MaxPixelBytes);
