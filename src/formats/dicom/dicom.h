#pragma once
// DICOM files: the data elements go into the image's tag list (DICOM_Tags), one frame of the
// pixel data into the bitmap. Native pixel data in either byte order, deflated data sets, and
// RLE, JPEG (baseline, extended, lossless) and JPEG 2000 frames are decoded; other transfer
// syntaxes fail with Aborting.
#include <filesystem>

#include "imageio/format_module.h"
#include "imageio/progress.h"

class TStream;
class TIEBitmap;
class TIOParamsVals;

// Reads frame IOParams.ImageIndex (limited to the last frame) of the file at the stream's
// position. With Preview only the record and the tags are filled.
void DecodeDicomStream(TStream& Stream, TIOParamsVals& IOParams, TIEBitmap& DstBitmap, bool Preview,
                       TProgressRec& Progress);

// "DICM" after the 128-byte preamble; the position is restored.
bool IsDicomStream(TStream& Stream);

// Number of frames of the file at the stream's position (0 when it cannot be read); the
// position is restored.
int GetDicomImageCount(TStream& Stream);
int GetDicomFileImageCount(const std::filesystem::path& FileName);

const TIEFormatModule& DicomFormatModule();
