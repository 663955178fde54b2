#pragma once
// Windows and OS/2 bitmap files: reader, writer, the RLE codecs and the module descriptor.
#include <cstdint>
#include <memory>

#include "imageio/format_module.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

// "BM" and more than a file header's worth of bytes at the stream's position (restored).
bool IsBmpStream(TStream& Stream);

// Reads one bitmap from the stream's position. Size: bytes of the whole bitmap in the stream
// (below 1: take the file header's size). NoFileHeader (or Params.IsResource): the stream
// starts with the info header. A 32-bit image's fourth bytes come back in AlphaMask unless
// IgnoreAlpha; the mask is dropped when it carries nothing. Never raises; damaged input sets
// Progress.Aborting.
void DecodeBmpStream(TStream& Stream, TIEBitmap& Bitmap, int64_t Size, TIOParamsVals& IOParams, TProgressRec& Progress,
                     bool Preview, bool NoFileHeader, std::unique_ptr<TIEMask>& AlphaMask, bool IgnoreAlpha);

// Writes Bitmap as a bitmap file at the stream's position. SaveAlpha: the fourth byte of 32-bit
// pixels carries the alpha channel (else 255). A short write sets Progress.Aborting.
void EncodeBmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     bool SaveAlpha);

// RLE decoding of Size bytes into Bitmap (file row 0 is the bottom row unless TopDown). With a
// colour map the pixels become its colours (ie24RGB), else the indexes are stored (ie8p).
// Returns false when the data ended before the end-of-bitmap escape.
bool DecodeBmpRLE(const uint8_t* Data, int64_t Size, TIEBitmap& Bitmap, bool TopDown, bool Rle4, const TRGB* ColorMap,
                  TProgressRec& Progress);

// One row of one-byte indexes as RLE8 or RLE4 into Out (room for 2 x Width + 4 bytes); returns
// the encoded length including the end-of-row escape.
int EncodeBmpRLE8Row(const uint8_t* Row, int Width, uint8_t* Out);
int EncodeBmpRLE4Row(const uint8_t* Row, int Width, uint8_t* Out);

const TIEFormatModule& BmpFormatModule();
