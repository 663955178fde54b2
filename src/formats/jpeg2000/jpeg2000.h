#pragma once
// JPEG 2000: the JP2 file format and the bare code stream (J2K, JPC, J2C), coded by OpenJPEG.
// The DICOM reader and writer use the same reader and writer for their JPEG 2000 frames.
#include <memory>

#include "imageio/format_module.h"
#include "imageio/progress.h"

class TStream;
class TIEBitmap;
class TIEMask;
class TIOParamsVals;

// The JP2 signature box (BE u32 12, 'jP  ', 0x0D0A870A) / the SOC and SIZ markers at the
// stream's position; the position is restored.
bool IsJp2Stream(TStream& Stream);
bool IsJ2kStream(TStream& Stream);

// Decodes a JP2 file or a code stream from the stream's position into Bitmap (ie1g, ie8g,
// ie16g or ie24RGB) and fills the record; with Preview only the record. An opacity component
// comes back through Mask (dropped when fully opaque; Mask may be null). Failure sets
// Progress.Aborting.
void DecodeJpeg2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, bool Preview,
                          TProgressRec& Progress, std::unique_ptr<TIEMask>* Mask = nullptr);

// Decodes in bands of Rows rows (0: bands sized by memory, the default), so that small test
// images take the banded path.
void SetJpeg2000BandRowsForTests(int Rows);

// Encodes Bitmap (ie1g, ie8g, ie16g or ie24RGB) with J2000_ColorSpace, J2000_Rate and
// J2000_ScalableBy; Format 0 writes a JP2 file, 1 a code stream. JP2 output seeks back, so the
// stream must be seekable. Failure sets Progress.Aborting.
void EncodeJpeg2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, int Format,
                          TProgressRec& Progress);

const TIEFormatModule& Jp2FormatModule();
const TIEFormatModule& J2kFormatModule();
