#pragma once
// The TIFF reader: one page of a TIFF or BigTIFF stream (either byte order) into a TIEBitmap and a
// TIOParamsVals, with its EXIF, GPS and Interop directories and metadata blocks. It also serves
// the EXIF blocks of JPEG files and TIFF structures inside camera files, with their thumbnails.
// The pixel side (strips and tiles of every compression) is tiff_strips.cpp.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imageio/progress.h"
#include "imageio/metadata/tiffifd.h"
#include "platform/bitmap.h"
#include "platform/settings.h"

class TIOParamsVals;
class TStream;

// Largest image the reader allocates (pixels); larger pages fail with Aborting before any
// allocation. The bitmap's own byte limit applies as well.
constexpr int64_t kTiffMaxPixels = int64_t(1) << 30;

// Reads one page. Bitmap may be null when Preview is set. numi receives the number of
// directories of the main chain. AlphaChannel: the caller's mask, or empty; the reader makes one
// when the page has alpha and none was given (the caller owns it). Failure only sets
// Progress.Aborting; stream exceptions pass through.
void DecodeTiffStream(TIEBitmap* Bitmap, TStream& Stream, int& numi, const TTIFFHeader* ProvidedHeader,
                      bool IsEXIFData, bool IsExifThumb, bool IgnoreAlpha, bool TranslateBase,
                      std::unique_ptr<TIEMask>& AlphaChannel, bool Preview, TProgressRec& Progress,
                      TIOParamsVals& IOParams);

// The state of one page being read; made and freed by DecodeTiffStream.
class TTIFFReaderContext {
public:
  int ImageWidth = 0, ImageHeight = 0;
  int SamplesPerPixel = 1;
  int BitsPerSample = 1;
  int RowsPerStrip = 0;
  int TileWidth = -1, TileLength = -1;
  uint16_t PhotometricInterpretation = 2;
  uint16_t PlanarConfiguration = 1;
  uint16_t Orientation = 1;
  uint16_t Compression = 1;
  int SampleFormat = 1;
  std::vector<int64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  std::vector<TRGB> ColorMap;  // blue, green, red
  int Predictor = 1;
  std::vector<uint8_t> JPEGTables;
  int T4Options = 0;
  int FillOrder = 1;
  std::string Software;
  int YCbCrSubSampling[2] = {2, 2};
  int JPEGProc = 0;
  int64_t JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0;
  TTIFFLZWDecompFunc LZWDecompFunc = nullptr;
  bool LittleEndian = true;
  TIOParamsVals* RefParams = nullptr;  // not owned
  TIEMask* AlphaChannel = nullptr;     // not owned
  bool IgnoreAlpha = true;
  int ExtraSamples = 0;
  int ExtraSamplesCount = 0;
  int ExtraSamplesVal[10] = {};
  TIETIFFIFDReader MainIFD, ExifIFD, GpsIFD, InteropIFD;

  // The stream being read and the base its offsets count from (the main reader's StreamBase).
  TStream* Stream = nullptr;
  int64_t StreamBase = 0;
  // Only this tile is decoded (TIFF_GetTile), or -1.
  int SingleTile = -1;
  // The page is an EXIF thumbnail: at most 400 pixels each way.
  bool ExifThumb = false;

  void ReadStream(TIEBitmap* Bitmap, TStream& Stream, int& numi, TIOParamsVals& IOParams, TProgressRec& Progress,
                  bool Preview, std::unique_ptr<TIEMask>& AlphaChannel, bool TranslateBase, bool IgnoreAlpha,
                  bool IsExifThumb, bool IsEXIFData, const TTIFFHeader* ProvidedHeader);

private:
  void ReadPage(TIEBitmap* Bitmap, TStream& Stream, int& numi, TIOParamsVals& IOParams, TProgressRec& Progress,
                bool Preview, std::unique_ptr<TIEMask>& AlphaChannel, bool TranslateBase, bool IsExifThumb,
                bool IsEXIFData, const TTIFFHeader* ProvidedHeader, bool IgnoreAlphaArg);
};

// ---- pixel decoding (tiff_strips.cpp) ----
// Each takes the parsed context, the allocated bitmap (pixel format chosen by the reader) and the
// progress record; failure only sets Progress.Aborting.

// Every strip of the page (chunky or planar).
void ReadTiffStrips(TTIFFReaderContext& ctx, TIEBitmap& bitmap, TProgressRec& progress);
// Whether the strip or tile bytes the file holds can fill the page it declares, given the most
// its compression can expand them: a small file declaring a huge page is refused before the
// bitmap is allocated.
bool TiffDataCanFillPage(const TTIFFReaderContext& ctx);
// Every tile of the page (chunky or in separate planes), or only ctx.SingleTile.
void ReadTiffTiles(TTIFFReaderContext& ctx, TIEBitmap& bitmap, TProgressRec& progress);
// A page of old-style JPEG (compression 6, or an interchange-format stream).
void ReadTiffOldJpeg(TTIFFReaderContext& ctx, TIEBitmap& bitmap, TProgressRec& progress);
// One JPEG-compressed block (compression 7, with the page's JPEGTables) put at pixel (x, y) of
// the bitmap, at most maxRows rows, clipped to the bitmap. False (Aborting set) on failure.
bool DecodeTiffJpegBlock(TTIFFReaderContext& ctx, TIEBitmap& bitmap, const uint8_t* data, int64_t size, int x, int y,
                         int maxRows, TProgressRec& progress);
// True when the strip decoder can decode this compression code.
bool TiffCompressionSupported(int compression);

// JPEG decoding of JPEG-in-TIFF blocks and EXIF thumbnails: a JPEG stream into a bitmap (24-bit
// B,G,R or 8-bit grey), with the record's size fields filled. The JPEG module installs it at
// start-up; without it such pages fail with Aborting.
using TTiffJpegDecoder = bool (*)(TStream& jpeg, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
void SetTiffJpegDecoder(TTiffJpegDecoder decoder);
TTiffJpegDecoder TiffJpegDecoder();
// The JPEG datastream decoder and measurer for JPEG strips, tiles and old-style JPEG pages (the
// shape of the JPEG module's DecodeJpegStream and MeasureJpegStream), installed by the JPEG
// module at start-up; without them such pages fail with Aborting.
using TTiffJpegStreamDecoder = int (*)(TStream& Stream, TStream* TablesStream, TIEBitmap& Bitmap,
                                       bool NativePixelFormat, int MaxRows, bool ReadICC, bool DropAppliedICC,
                                       bool InvertCMYK, bool ReadMetadata, bool RawYCbCr, bool ParamsOnly,
                                       TProgressRec& Progress, TIOParamsVals& Params);
using TTiffJpegMeasurer = int64_t (*)(TStream& Stream);
void SetTiffJpegStreamDecoder(TTiffJpegStreamDecoder Decoder, TTiffJpegMeasurer Measurer);

// The TIFF format module.
struct TIEFormatModule;
const TIEFormatModule& TiffFormatModule();
