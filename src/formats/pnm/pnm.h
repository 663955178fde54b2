#pragma once
// Portable bitmap/grey map/pixel map files (P1-P6), wireless bitmaps (WBMP type 0), raw bitmaps
// (headerless pixel data described by the caller's bitmap and the BMPRAW_ fields) and the
// content tests and header parsers of Windows metafiles (rendering them is elsewhere).
#include <memory>
#include <string>

#include "imageio/format_module.h"
#include "imageio/progress.h"

class TStream;
class TIEBitmap;
class TIOParamsVals;

// Descriptors, one per file type.
const TIEFormatModule& PxmFormatModule();
const TIEFormatModule& WbmpFormatModule();
const TIEFormatModule& BmpRawFormatModule();
const TIEFormatModule& WmfFormatModule();
const TIEFormatModule& EmfFormatModule();

// The next header token from the stream's position: "#" and the trimmed comment text, or a run
// of letters and digits (the byte that ends it is consumed); empty at the end of the stream.
void ReadPxmToken(TStream& Stream, std::string& Token);
// True when the stream (from its position) starts with a P1-P6 header of a positive size;
// the position is restored.
bool IsPxmStream(TStream& Stream);
// Preview: the header only (no pixels are allocated).
void DecodePxmStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                     bool Preview);
void EncodePxmStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);

// A WBMP multi-byte integer (7 bits a byte, most significant group first); -1 when the stream
// ends inside it or it runs past 4 bytes.
int ReadWbmpInt(TStream& Stream);
void DecodeWbmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                      bool Preview);
void EncodeWbmpStream(TStream& Stream, TIEBitmap& Bitmap, TProgressRec& Progress);

// The bitmap must already have its final size and pixel format.
void DecodeRawBitmapStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);
void EncodeRawBitmapStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);

// Metafile content tests; the position is restored.
bool IsEmfStream(TStream& Stream);
bool IsWmfStream(TStream& Stream);
// The size of a placeable WMF or an EMF from its header (pixels at 96 per inch).
void ReadMetafileParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress);
