#pragma once
// HD Photo (WDP, HDP, JXR) through jxrlib. Its pixel-format GUIDs are those of the platform
// imaging component that the file format came with, so the mapping to our pixel formats is the
// same. The container is TIFF-like ("II", version 444): its EXIF and XMP go through the TIFF
// metadata code.
#include <filesystem>
#include <memory>

#include "imageio/format_module.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

// True when the codec works here (checked once). Tests may switch it off to see the format
// vanish: the descriptor is then not installed, and the coding functions fail with Aborting.
bool IsHdPhotoAvailable();
void SetHdPhotoAvailableForTests(bool Available);

// Frame ImageIndex of the stream into Bitmap (pixels only without Preview); the file's TIFF
// metadata into Params. Damaged data, a bad index or a pixel format we cannot take set
// Progress.Aborting.
void DecodeHdPhotoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, bool Preview,
                         TProgressRec& Progress);
// Writes Bitmap (ie1g, ie8g, ie16g, ie24RGB with or without alpha, ieCMYK, ie48RGB; anything
// else is converted to ie24RGB first) with HDP_ImageQuality / HDP_Lossless, then the record's EXIF
// into the written file. The stream must be readable and seekable.
void EncodeHdPhotoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);
// Frames of an HD Photo file; 0 when it cannot be read.
int GetHdPhotoFrameCount(const std::filesystem::path& FileName);

// Starts the decoding helpers' zygote (StartSandboxZygote) with one decode of a small built-in
// image done in it first: for a short-lived program that decodes many inputs (the fuzz target).
bool StartHdPhotoSandboxZygote();

// The front end's shapes.
void ReadHdPhoto(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                 std::unique_ptr<TIEMask>& Mask);
void ReadHdPhotoParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress);
void WriteHdPhoto(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);

// The HD Photo file type's descriptor; installed only when the codec is available.
const TIEFormatModule& HdpFormatModule();
