#pragma once
// Windows icon (ICO) and cursor (CUR) files: readers, the icon writers, the image count and the
// two module descriptors. Icon images are PNG streams or device-independent bitmaps with an AND
// mask; they go through the PNG and BMP modules where those apply.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "imageio/format_module.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

// An icon (type 1) or cursor (type 2) directory begins at the position (restored).
bool IsIcoStream(TStream& Stream);
bool IsCurStream(TStream& Stream);

// The count field of the directory header at the position, unchecked; the position is restored.
int GetIcoImageCount(TStream& Stream);

// Reads image ICO_ImageIndex. An index outside the directory reads nothing and reports nothing.
// Transparency comes back in Mask (unless NoMask); a fully opaque icon has none. With Strict256
// a 256 x 256 image that only fills its top corner raises EIEException "Not valid 256x256 Icon".
// A native read of a bit count other than 1, 4, 8, 24 or 32 raises "Unsupported pixel format".
// Damaged input sets Progress.Aborting.
void DecodeIcoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, bool Preview, TProgressRec& Progress,
                     std::unique_ptr<TIEMask>& Mask, bool NoMask, bool Strict256);

// Reads cursor CUR_ImageIndex (hot spot into CUR_XHotSpot/CUR_YHotSpot). The mask is always
// returned unless NoMask.
void DecodeCurStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, bool Preview, TProgressRec& Progress,
                     std::unique_ptr<TIEMask>& Mask, bool NoMask);

// Writes Bitmap resampled to each of Sizes (at most 256 x 256) with the matching BitCounts
// (1, 4, 8, 24 or 32; 0 takes the record's samples and bits).
void EncodeIcoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                     std::span<const TSize> Sizes, std::span<const int32_t> BitCounts);

// One image of a multi-image icon: its bitmap and its record (samples and bits choose the kind).
struct TIcoImage {
  TIEBitmap* Bitmap = nullptr;
  TIOParamsVals* Params = nullptr;
};

// Multi-image icon writing in steps (header and room for the directory, one image per call, the
// directory at the end), for writers that receive the images one at a time.
class TIcoMultiWriter {
public:
  void Begin(TStream& Stream, int Count, TProgressRec& Progress);
  void Add(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);
  void End(TStream& Stream, TProgressRec& Progress);

  struct Entry {
    int width = 0, height = 0, bits = 0;
    uint32_t size = 0, offset = 0;
  };

private:
  int64_t start_ = 0;
  int count_ = 0;
  std::vector<Entry> entries_;
};

// Writes each image at its own size (larger than 256 is reduced to fit).
void EncodeIcoStreamMulti(TStream& Stream, std::span<const TIcoImage> Images, TProgressRec& Progress);

const TIEFormatModule& IcoFormatModule();
const TIEFormatModule& CurFormatModule();
