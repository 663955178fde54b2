#pragma once
// PNG files through libpng: reader, writer, content test and the module descriptor.
#include "imageio/format_module.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

// True when the stream's next four bytes are the start of the PNG signature. Moves the
// position back by the bytes it read.
bool IsPngStream(TStream& Stream);

// Reads one PNG from the stream's position. Never raises: damaged input sets Progress.Aborting.
// Preview fills the parameters only. A four-channel image gets its alpha in Bitmap's alpha
// channel, as does a palette image with transparency read natively.
void DecodePngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     bool Preview);

// Writes Bitmap as one PNG. AlphaMask (or null) holds the transparency. Library errors raise
// EInvalidGraphic "Error on creating PNG"; a short write sets Progress.Aborting.
void EncodePngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     const TIEMask* AlphaMask);

const TIEFormatModule& PngFormatModule();
