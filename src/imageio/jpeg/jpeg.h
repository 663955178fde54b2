#pragma once
// JPEG reader and writer over libjpeg (v62 API), the marker step of the save path, and the
// EXIF / IPTC injection into existing JPEG datastreams.
//
// Every call makes and frees its own library objects: distinct streams, bitmaps and parameter
// records may be decoded or encoded on several threads at once.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/exceptions.h"

class TStream;
class TIEBitmap;
class TIOParamsVals;
class TIEIPTCInfoList;
struct TProgressRec;
enum TIOJPEGColorspace : uint8_t;

// ---- reader and writer ----

// Decodes the JPEG datastream found within 150 bytes of the stream's position into Bitmap and
// fills Params (size, colour space, density, markers, metadata). Returns the number of rows
// decoded; failure sets Progress.Aborting (never raises).
//   TablesStream   an abbreviated datastream of tables read first (TIFF JPEGTables), or null
//   MaxRows        rows to decode at most (-1: all); fewer rows at the end set Aborting
//   ReadICC        gather the APP2 ICC profile into the input profile first
//   DropAppliedICC remove the APP2 markers once colour management converted the pixels
//   InvertCMYK     the file stores CMYK inverted against the usual (Adobe) storage
//   ReadMetadata   parse the markers into IPTC, EXIF, XMP and annotations
//   RawYCbCr       keep YCbCr samples unconverted (Y, Cb, Cr in each 3-byte pixel)
//   ParamsOnly     read the headers only; the bitmap is not touched
int DecodeJpegStream(TStream& Stream, TStream* TablesStream, TIEBitmap& Bitmap, bool NativePixelFormat, int MaxRows,
                     bool ReadICC, bool DropAppliedICC, bool InvertCMYK, bool ReadMetadata, bool RawYCbCr,
                     bool ParamsOnly, TProgressRec& Progress, TIOParamsVals& Params);

// When a large single-scan picture read whole has its lower rows decoded by a second decoder on
// its own thread: when the machine has a processor to spare and the second decoder keeps pace
// (the default), always (it then takes the rows whenever it gets to them first), or never.
// Process-wide; for tests and measurements.
enum class TIEJpegSecondDecoder { WhenSpare, Always, Never };
void SetJpegSecondDecoder(TIEJpegSecondDecoder use);

// Writes one JPEG datastream of Bitmap at the stream's position with the options and the markers
// (JPEG_MarkerList) of Params. Failure sets Progress.Aborting.
void EncodeJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);
// EncodeJpegStream with the colour space given; the record keeps the one it had.
void EncodeJpegStreamAs(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                        TIOJPEGColorspace ColorSpace);
// Encodes grey when the record asks for grey, otherwise YCbCr whatever colour space it asks for
// (a page description's three-component JPEG cannot take CMYK); the record is left as it was.
// True when the stream is grey.
bool EncodeJpegGreyOrYCbCr(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);

// With Search: the position of the first FF D8 FF among the 150 positions from the current one,
// or -1. Without: 0 when the bytes at the current position are FF D8 FF, else -1. The position
// is restored.
int64_t FindJpegSoi(TStream& Stream, bool Search);
// Content test: an SOI within the first 150 bytes.
bool IsJpegStream(TStream& Stream);

// Bytes from the current position to the end of the EOI marker (or of the data); the position
// is restored.
int64_t MeasureJpegStream(TStream& Stream);

// ICC profile chunks in APP2 segments: gathered from the datastream at the stream's position
// into the input profile (position restored), or written into JPEG_MarkerList from it. The
// writer refuses (false, markers unchanged) a profile too large for 255 chunks.
void LoadJpegIccProfile(TStream& Stream, TIOParamsVals& Params);
bool AddIccProfileMarkers(TIOParamsVals& Params);

// Helper for modules that embed JPEG data (TIFF strips and thumbnails, DICOM, PSD, PDF): the
// datastream at the stream's position decoded into ie24RGB (grey data into ie8g when the
// parameters ask for the native pixel format), without metadata. True on success.
bool DecodeJpegImage(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);

// ---- the save path's marker step ----

// Replaces the IPTC, EXIF, XMP and annotation segments of JPEG_MarkerList by the record's
// metadata and updates the Photoshop resolution resource (the save path's marker step). Other
// Photoshop resources of the APP13 segment are kept. ColorSpace: the one the encoder will write
// (its headers come before the EXIF segment). False when a block does not fit one segment.
bool PrepareJpegMarkersForSave(TIOParamsVals& Params, TIOJPEGColorspace ColorSpace);

// ---- metadata injection (no re-encoding: every other byte is copied as it is) ----

// Copy routines: read from In's position, write at Out's position. False when the input is not
// a JPEG that can take the block, is damaged, or the block is too large for one segment.
bool InjectIptcIntoJpeg(TStream& In, TStream& Out, const TIEIPTCInfoList& IPTC, TProgressRec& Progress);
bool InjectExifIntoJpeg(TStream& In, TStream& Out, TIOParamsVals& Params, TProgressRec& Progress);

// The APP1 EXIF payload ("Exif\0\0" + TIFF) for the record's EXIF fields, made to fit one
// segment; empty when the record has no EXIF data or the block cannot be made. TiffFilePos: where
// the block's TIFF structure will start in the JPEG file (offsets a camera counts from the file's
// start are made to match); 0 where the block is not a JPEG segment.
std::vector<uint8_t> BuildJpegExifBlock(TIOParamsVals& Params, int64_t TiffFilePos = 0);

// Installs the JPEG decoder and encoder into the TIFF code's hooks (JPEG strips, EXIF
// thumbnails); the JPEG module's start-up runs it.
void RegisterJpegCodecHooks();

// The JPEG format module.
struct TIEFormatModule;
const TIEFormatModule& JpegFormatModule();
