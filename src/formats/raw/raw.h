#pragma once
// Camera raw files (CRW, CR2, NEF, RAF, MRW, DNG, ...). LibRaw decodes the sensor data; what it
// hands back is turned into a bitmap here: white level from our own brightness histogram, tone
// curve, border trim, pixel-aspect stretch and the 45-degree turn of SuperCCD images. The
// metadata come from the file's TIFF structure or, for CRW files, from their CIFF heap.
#include <memory>

#include "imageio/format_module.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

// The reader. Preview fills the parameters (camera, size, EXIF, EXIF_Bitmap) and allocates no
// pixels. A stream that LibRaw cannot identify or decode sets Progress.Aborting.
void DecodeCameraRawStream(TStream& InputStream, TIEBitmap& Bitmap, TIOParamsVals& Params, bool Preview,
                           TProgressRec& Progress);

// Content test: LibRaw identifies the stream. The position is restored. Detection asks it last:
// LibRaw also "identifies" some arbitrary files by their size alone.
bool IsCameraRawStream(TStream& Stream);

// CIFF (CRW) metadata at the stream's position: description, make, model, software, EXIF image
// size, the camera-settings and shot-info records as maker-note tags 1 and 4, and the smallest
// embedded JPEG as EXIF_Bitmap. A stream without the CIFF header leaves Params alone.
void ReadCiffInfo(TStream& Stream, TIOParamsVals& Params);
// The largest embedded JPEG of the CRW file at the stream's position into Bitmap; false (Bitmap
// untouched) when there is none or it cannot be decoded.
bool ReadCiffInfoFromFile(TIEBitmap& Bitmap, TStream& FileStream);

// The 45-degree turn of a SuperCCD image (ie24RGB / ie48RGB). A bitmap whose first row has no
// lit pixel (so no diamond to turn) is left as it is.
void FujiRotate24(TIEBitmap& Bitmap);
void FujiRotate48(TIEBitmap& Bitmap);

// The front end's shapes.
void ReadCameraRaw(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& Mask);
void ReadCameraRawParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress);
// TImageIO::LoadJpegFromFileCRW: the largest embedded JPEG; none sets Aborting.
void ReadCrwJpeg(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                 std::unique_ptr<TIEMask>& Mask);

// The camera raw file type's descriptor (content test, reader, parameters, embedded JPEG).
const TIEFormatModule& RawFormatModule();
