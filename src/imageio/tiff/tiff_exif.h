#pragma once
// EXIF, GPS and Interop metadata: which tag of which directory fills which EXIF field of the
// parameter record, the metadata blocks carried by TIFF tags (IPTC, XMP, ICC, annotations, maker
// note), the APP1 EXIF block of JPEG files, EXIF of TIFF-structured camera files, EXIF dates,
// GPS coordinates and the EXIF orientation.
//
// The writing half (WriteExifTags, SaveExifToBuffer, ...) lives in tiff_exif_write.h.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/ie_types.h"

class TIOParamsVals;
class TIETIFFIFDReader;
class TIETagsHandler;
class TIEBitmap;
class TStream;

// The directory a tag belongs to.
enum TIEExifIfd : uint8_t { ieeIFD0, ieeEXIF, ieeGPS, ieeInterop };

// One known tag: its directory, code, the type EXIF gives it (TIFF_SHORT, TIFF_SRATIONAL, ...),
// the number of values (0 = variable) and the field of TIOParamsVals it fills.
struct TIEExifTagInfo {
  TIEExifIfd Ifd;
  uint16_t Tag;
  uint16_t Type;
  uint16_t Count;
  const char* Field;
};
// Every tag that the reader maps to a field, in directory and tag order.
std::span<const TIEExifTagInfo> ExifTagTable();
// The row of a tag, or null.
const TIEExifTagInfo* FindExifTag(TIEExifIfd ifd, uint16_t tag);

// Pointer tags.
constexpr uint16_t kTagExifIFD = 34665;
constexpr uint16_t kTagGpsIFD = 34853;
constexpr uint16_t kTagInteropIFD = 40965;
constexpr uint16_t kTagMakerNote = 37500;
constexpr uint16_t kTagUserComment = 37510;

// ---- field readers (the TIFF reader calls them on the directories it has opened) ----

// IFD0 rows of the tag table (description, make, model, orientation, resolution, XP tags, ...).
// Resolutions are stored as read; FinishExifResolution converts centimetres afterwards.
void ReadExifIfd0Fields(TIETIFFIFDReader& ifd0, TIOParamsVals& params);
// The EXIF directory: its fields, UserComment and maker note.
void ReadExifIfdFields(TIETIFFIFDReader& exif, TIOParamsVals& params);
// The GPS directory (only when it holds entries; then the coordinates are normalised).
void ReadGpsIfdFields(TIETIFFIFDReader& gps, TIOParamsVals& params);
void ReadInteropIfdFields(TIETIFFIFDReader& interop, TIOParamsVals& params);
// Fills EXIF_RawEntries with the entries of the EXIF set that the record does not model, as read:
// IFD0's EXIF tags (exif: whether the EXIF directory is a directory of its own, else IFD0's
// EXIF tags were read as fields), every tag of the EXIF, GPS and Interop directories without a
// field, and the modelled tags whose value the record cannot tell from "absent" (zero, empty;
// a GPS value without its reference letter). Call after the field readers.
void ReadExifRawEntries(TIETIFFIFDReader& ifd0, TIETIFFIFDReader& exif, bool exifSeparate, TIETIFFIFDReader& gps,
                        TIETIFFIFDReader& interop, TIOParamsVals& params);
// A resolution unit of 3 (centimetres) turns EXIF_X/YResolution into dots per inch and the unit
// into 2 (so no later step converts again); DpiX/DpiY become the rounded values (halves to even),
// the global default for 0. Returns the factor applied (2.54 or 1).
double FinishExifResolution(TIOParamsVals& params);

// Tag 37510 into EXIF_UserCommentCode and EXIF_UserComment. Trailing zero characters (and the
// blanks some cameras pad with) are not part of the text.
void ReadUserComment(TIETIFFIFDReader& exif, TIOParamsVals& params);
// The maker note: the handler is cleared, then receives the note's bytes when they lie inside
// the stream.
void ReadMakerNote(TIETIFFIFDReader& ifd, uint16_t tag, TIETagsHandler& handler);
void ReadIptcTag(TIETIFFIFDReader& ifd, TIOParamsVals& params);           // 33723
void ReadXmpTag(TIETIFFIFDReader& ifd, TIOParamsVals& params);            // 700
void ReadIccTag(TIETIFFIFDReader& ifd, TIOParamsVals& params);            // 34675
void ReadImagingAnnotTag(TIETIFFIFDReader& ifd, TIOParamsVals& params);   // 32932
void ReadImageAnnotTag(TIETIFFIFDReader& ifd, TIOParamsVals& params);     // global ObjectsTIFFTag

// "2.2.0.0" <-> the 4 bytes of GPSVersionID.
std::string GpsVersionToText(std::span<const uint8_t, 4> version);
std::array<uint8_t, 4> TextToGpsVersion(const std::string& text);

// ---- blocks ----

// The data begin with "Exif" and a zero byte.
bool IsExifBlock(const void* data, int64_t length);
// Reads an APP1 EXIF block ("Exif\0\0" + TIFF) into params: its EXIF fields, EXIF_HasEXIFData
// and the IFD1 thumbnail into EXIF_Bitmap (turned upright). False, params unchanged, when the
// data do not begin with "Exif".
bool LoadExifFromBuffer(const void* data, int64_t length, TIOParamsVals& params);
// Offset from the stream's position of the first TIFF header in the next 131072 bytes, or -1.
// The position is restored.
int64_t FindTiffHeader(TStream& stream);
// EXIF fields and the smaller non-black of the IFD0/IFD1 images (at most 400 pixels) of the
// TIFF structure at the stream's position. Always true; the position is restored.
bool LoadExifFromTiffStream(TStream& stream, TIOParamsVals& params, bool WithXMP);
// Every parameter of the TIFF structure at the stream's position, for the image index params
// hold. Always true; the position is restored.
bool LoadTiffStreamParams(TStream& stream, TIOParamsVals& params);

// Copies EXIF_Tags, EXIF_HasEXIFData, every EXIF/GPS/Interop/XP field, the UserComment and the
// maker note from src to dst; with CopyBitmap dst's EXIF_Bitmap becomes a copy of src's (or none).
// Orientation and resolutions go through their setters (TIFF_Orientation, DpiX, DpiY follow).
void CopyExifData(const TIOParamsVals& src, TIOParamsVals& dst, bool CopyBitmap);

// Turns a bitmap stored with an EXIF orientation (1..8) upright; other values do nothing.
void ApplyExifOrientation(TIEBitmap& bitmap, int orientation);
// A digest of a thumbnail's size, pixel format and pixels, and of the orientation it goes with:
// tells whether the bitmap is still the one read from a file's thumbnail stream, under the same
// orientation tag (the reader turns thumbnails upright; the stream is stored as taken).
uint64_t ExifThumbnailDigest(const TIEBitmap& bitmap, int orientation);
