#pragma once
// Process-wide settings of the image library. They are written at start-up and shut-down
// (and by tests); readers and writers only read them, from any thread.
#include <cstdint>

#include "platform/imageproc.h"

class TStream;
class TIOParamsVals;

// Formats of the row colour converter.
enum TIEColorSpace {
  iecmsRGB,
  iecmsBGR,
  iecmsCMYK,
  iecmsCMYK6,
  iecmsCIELab,
  iecmsGray8,
  iecmsRGB48,
  iecmsRGB48_SE,
  iecmsYCBCR,
};

// Converts one row of `width` pixels between two formats; params may be null.
using TIEConvertColorFunction = void (*)(const void* inBuf, TIEColorSpace inFormat, void* outBuf,
                                         TIEColorSpace outFormat, int width, TIOParamsVals* params);

// TIFF LZW hooks. The decoder returns a pointer to lineSize decoded bytes of one strip, or null
// at the end of the data or on damaged data; `id` carries its state between calls (null on the
// first call, which starts on compBuf with compSize bytes; a call with compBuf null frees it).
using TTIFFLZWDecompFunc = uint8_t* (*)(const uint8_t* compBuf, int64_t compSize, int lineSize, void** id,
                                        int fillOrder);
// The encoder appends the LZW code of indata to outStream; a call with indata null ends the
// code (EndOfInformation) and frees the state.
using TTIFFLZWCompFunc = void (*)(const uint8_t* indata, int inputLen, TStream* outStream, void** id);

// GIF LZW hooks: decode Width x Height indexes from the stream into fdata (false on damaged
// data), and encode them with the given bits per pixel.
using TGIFLZWDecompFunc = bool (*)(TStream& stream, int height, int width, bool interlaced, uint8_t* fdata);
using TGIFLZWCompFunc = void (*)(TStream& stream, int height, int width, bool interlaced, const uint8_t* fdata,
                                 int bitsPerPixel);

enum TIEEXIFInteropUsage { ieiiNone, ieiiApplyOnly, ieiiApplyAndReset };

struct TIEImageGlobalSettings {
  int DefaultDPIX = 300;
  int DefaultDPIY = 300;
  TResampleFilter DefaultResampleFilter = rfFastLinear;
  int MaxImageEMFSize = 8000;
  bool UseRelativeStreams = false;
  // Grey coefficients in percent.
  int RedToGrayCoef = 21;
  int GreenToGrayCoef = 71;
  int BlueToGrayCoef = 8;
  int ObjectsTIFFTag = 40101;
  int ColorReductionAlgorithm = -1;
  int ColorReductionQuality = -1;
  bool EnableCMS = false;
  TIEEXIFInteropUsage EXIFInteroperabilityIndexUsage = ieiiNone;
  // Screen resolution used where a format records it.
  int SystemDPIX = 96;
  int SystemDPIY = 96;
  TIEConvertColorFunction ConvertColorFunction = nullptr;  // filled by the colour code at start-up
  TTIFFLZWDecompFunc DefTIFF_LZWDECOMPFUNC = nullptr;
  TTIFFLZWCompFunc DefTIFF_LZWCOMPFUNC = nullptr;
  TGIFLZWDecompFunc DefGIF_LZWDECOMPFUNC = nullptr;
  TGIFLZWCompFunc DefGIF_LZWCOMPFUNC = nullptr;
};

// The single settings object.
TIEImageGlobalSettings& IEGlobalSettings();
