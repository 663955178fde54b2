#pragma once
// Truevision Targa files: 1-, 8-, 15/16-, 24- and 32-bit images, plain or run-length encoded,
// colour-mapped, true-colour or grey, any origin, with the version 2.0 footer and extension
// area (author, date, job name, key colour, aspect ratio, gamma).
#include <memory>

#include "imageio/format_module.h"
#include "imageio/progress.h"

class TStream;
class TIEBitmap;
class TIEMask;
class TIOParamsVals;

const TIEFormatModule& TgaFormatModule();

// True when the 18 bytes at the position look like a Targa header; the position is restored.
bool IsTgaStream(TStream& Stream);
// Reads one image from the position. Preview: the parameters only. AlphaMask receives the
// alpha of 32-bit pixels or colour-map entries unless IgnoreAlpha; it is dropped when every
// alpha value is 0.
void DecodeTgaStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     bool Preview, std::unique_ptr<TIEMask>& AlphaMask, bool IgnoreAlpha);
// Writes an ie24RGB or ie1g bitmap; with AlphaMask (of the bitmap's size) 24-bit images are
// stored as 32-bit.
void EncodeTgaStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     const TIEMask* AlphaMask);
