#pragma once
// PCX images (a 128-byte header, plain or run-length plane lines, a 16-entry palette in the
// header and a 256-entry palette at the end) and DCX files (a table of page offsets followed by
// PCX images).
#include <cstdint>

#include "imageio/format_module.h"
#include "imageio/progress.h"

class TStream;
class TIEBitmap;
class TIOParamsVals;

// Reads one PCX image from the stream's position; Size is its byte size from there. With
// Preview only the record is filled.
void DecodePcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, int64_t Size,
                     TProgressRec& Progress, bool Preview);
// Writes one PCX image at the stream's position.
void EncodePcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress);

// The DCX magic and a page table whose offsets all lie inside the stream (position restored).
bool IsDcxStream(TStream& Stream);
// Pages listed before the table's 0 entry (at most 1024); the position is restored.
int GetDcxImageCount(TStream& Stream);
// Reads page DCX_ImageIndex (clamped to the pages there are) of the DCX at the stream's position.
void DecodeDcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     bool Preview);
// Rebuilds the DCX held in Stream (from position 0) with Bitmap as a new page at DCX_ImageIndex;
// an empty stream becomes a one-page DCX (whatever the index). A stream that is not a DCX, an index past the page
// count or a full table sets Aborting and leaves the stream alone.
void InsertDcxPage(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress);

const TIEFormatModule& PcxFormatModule();
const TIEFormatModule& DcxFormatModule();
