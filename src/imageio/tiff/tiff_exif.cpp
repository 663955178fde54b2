// EXIF, GPS and Interop metadata: the tag table, the field readers, the APP1 block and the
// TIFF-structured camera files, dates, GPS coordinates and orientation.
#include "imageio/tiff/tiff_exif.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "imageio/metadata/annotations.h"
#include "imageio/metadata/icc.h"
#include "imageio/metadata/makernote.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff.h"
#include "imageio/metadata/tiffifd.h"
#include "platform/byteorder.h"
#include "platform/bitmap.h"
#include "platform/failure.h"
#include "platform/imageproc.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "platform/textutil.h"

namespace {

// Fills a parameter record with camera metadata from TIFF directories, whether they sit in an
// "Exif" block or in a TIFF-structured stream. LoadExifFromBuffer and LoadExifFromTiffStream
// decode into a scratch record, carry the EXIF fields over with CopyExifData and then decode small
// images separately. The directory readers fetch one tag at a time, with fixed defaults standing
// for absent values. ReadExifRawEntries has to follow them, because it looks at the user comment
// already loaded, and FinishExifResolution needs the resolution and its unit in place. The table
// ties each modelled tag to its directory, type and count.
constexpr TIEExifTagInfo kTags[] = {
    {ieeIFD0, 270, TIFF_ASCII, 0, "EXIF_ImageDescription"},
    {ieeIFD0, 271, TIFF_ASCII, 0, "EXIF_Make"},
    {ieeIFD0, 272, TIFF_ASCII, 0, "EXIF_Model"},
    {ieeIFD0, 274, TIFF_SHORT, 1, "EXIF_Orientation"},
    {ieeIFD0, 282, TIFF_RATIONAL, 1, "EXIF_XResolution"},
    {ieeIFD0, 283, TIFF_RATIONAL, 1, "EXIF_YResolution"},
    {ieeIFD0, 296, TIFF_SHORT, 1, "EXIF_ResolutionUnit"},
    {ieeIFD0, 305, TIFF_ASCII, 0, "EXIF_Software"},
    {ieeIFD0, 306, TIFF_ASCII, 20, "EXIF_DateTime"},
    {ieeIFD0, 315, TIFF_ASCII, 0, "EXIF_Artist"},
    {ieeIFD0, 318, TIFF_RATIONAL, 2, "EXIF_WhitePoint"},
    {ieeIFD0, 319, TIFF_RATIONAL, 6, "EXIF_PrimaryChromaticities"},
    {ieeIFD0, 529, TIFF_RATIONAL, 3, "EXIF_YCbCrCoefficients"},
    {ieeIFD0, 531, TIFF_SHORT, 1, "EXIF_YCbCrPositioning"},
    {ieeIFD0, 532, TIFF_RATIONAL, 6, "EXIF_ReferenceBlackWhite"},
    {ieeIFD0, 18246, TIFF_SHORT, 1, "EXIF_XPRating"},
    {ieeIFD0, 33432, TIFF_ASCII, 0, "EXIF_Copyright"},
    {ieeIFD0, 40091, TIFF_BYTE, 0, "EXIF_XPTitle"},
    {ieeIFD0, 40092, TIFF_BYTE, 0, "EXIF_XPComment"},
    {ieeIFD0, 40093, TIFF_BYTE, 0, "EXIF_XPAuthor"},
    {ieeIFD0, 40094, TIFF_BYTE, 0, "EXIF_XPKeywords"},
    {ieeIFD0, 40095, TIFF_BYTE, 0, "EXIF_XPSubject"},
    {ieeEXIF, 33434, TIFF_RATIONAL, 1, "EXIF_ExposureTime"},
    {ieeEXIF, 33437, TIFF_RATIONAL, 1, "EXIF_FNumber"},
    {ieeEXIF, 34850, TIFF_SHORT, 1, "EXIF_ExposureProgram"},
    {ieeEXIF, 34855, TIFF_SHORT, 0, "EXIF_ISOSpeedRatings"},
    {ieeEXIF, 36864, TIFF_UNDEFINED, 4, "EXIF_ExifVersion"},
    {ieeEXIF, 36867, TIFF_ASCII, 20, "EXIF_DateTimeOriginal"},
    {ieeEXIF, 36868, TIFF_ASCII, 20, "EXIF_DateTimeDigitized"},
    {ieeEXIF, 37122, TIFF_RATIONAL, 1, "EXIF_CompressedBitsPerPixel"},
    {ieeEXIF, 37377, TIFF_SRATIONAL, 1, "EXIF_ShutterSpeedValue"},
    {ieeEXIF, 37378, TIFF_RATIONAL, 1, "EXIF_ApertureValue"},
    {ieeEXIF, 37379, TIFF_SRATIONAL, 1, "EXIF_BrightnessValue"},
    {ieeEXIF, 37380, TIFF_SRATIONAL, 1, "EXIF_ExposureBiasValue"},
    {ieeEXIF, 37381, TIFF_RATIONAL, 1, "EXIF_MaxApertureValue"},
    {ieeEXIF, 37382, TIFF_RATIONAL, 1, "EXIF_SubjectDistance"},
    {ieeEXIF, 37383, TIFF_SHORT, 1, "EXIF_MeteringMode"},
    {ieeEXIF, 37384, TIFF_SHORT, 1, "EXIF_LightSource"},
    {ieeEXIF, 37385, TIFF_SHORT, 1, "EXIF_Flash"},
    {ieeEXIF, 37386, TIFF_RATIONAL, 1, "EXIF_FocalLength"},
    {ieeEXIF, 37500, TIFF_UNDEFINED, 0, "EXIF_MakerNote"},
    {ieeEXIF, 37510, TIFF_UNDEFINED, 0, "EXIF_UserComment"},
    {ieeEXIF, 37520, TIFF_ASCII, 0, "EXIF_SubsecTime"},
    {ieeEXIF, 37521, TIFF_ASCII, 0, "EXIF_SubsecTimeOriginal"},
    {ieeEXIF, 37522, TIFF_ASCII, 0, "EXIF_SubsecTimeDigitized"},
    {ieeEXIF, 40960, TIFF_UNDEFINED, 4, "EXIF_FlashPixVersion"},
    {ieeEXIF, 40961, TIFF_SHORT, 1, "EXIF_ColorSpace"},
    {ieeEXIF, 40962, TIFF_LONG, 1, "EXIF_ExifImageWidth"},
    {ieeEXIF, 40963, TIFF_LONG, 1, "EXIF_ExifImageHeight"},
    {ieeEXIF, 40964, TIFF_ASCII, 13, "EXIF_RelatedSoundFile"},
    {ieeEXIF, 41486, TIFF_RATIONAL, 1, "EXIF_FocalPlaneXResolution"},
    {ieeEXIF, 41487, TIFF_RATIONAL, 1, "EXIF_FocalPlaneYResolution"},
    {ieeEXIF, 41488, TIFF_SHORT, 1, "EXIF_FocalPlaneResolutionUnit"},
    {ieeEXIF, 41493, TIFF_RATIONAL, 1, "EXIF_ExposureIndex"},
    {ieeEXIF, 41495, TIFF_SHORT, 1, "EXIF_SensingMethod"},
    {ieeEXIF, 41728, TIFF_UNDEFINED, 1, "EXIF_FileSource"},
    {ieeEXIF, 41729, TIFF_UNDEFINED, 1, "EXIF_SceneType"},
    {ieeEXIF, 41986, TIFF_SHORT, 1, "EXIF_ExposureMode"},
    {ieeEXIF, 41987, TIFF_SHORT, 1, "EXIF_WhiteBalance"},
    {ieeEXIF, 41988, TIFF_RATIONAL, 1, "EXIF_DigitalZoomRatio"},
    {ieeEXIF, 41989, TIFF_SHORT, 1, "EXIF_FocalLengthIn35mmFilm"},
    {ieeEXIF, 41990, TIFF_SHORT, 1, "EXIF_SceneCaptureType"},
    {ieeEXIF, 41991, TIFF_SHORT, 1, "EXIF_GainControl"},
    {ieeEXIF, 41992, TIFF_SHORT, 1, "EXIF_Contrast"},
    {ieeEXIF, 41993, TIFF_SHORT, 1, "EXIF_Saturation"},
    {ieeEXIF, 41994, TIFF_SHORT, 1, "EXIF_Sharpness"},
    {ieeEXIF, 41996, TIFF_SHORT, 1, "EXIF_SubjectDistanceRange"},
    {ieeEXIF, 42016, TIFF_ASCII, 33, "EXIF_ImageUniqueID"},
    {ieeGPS, 0, TIFF_BYTE, 4, "EXIF_GPSVersionID"},
    {ieeGPS, 1, TIFF_ASCII, 2, "EXIF_GPSLatitudeRef"},
    {ieeGPS, 2, TIFF_RATIONAL, 3, "EXIF_GPSLatitude"},
    {ieeGPS, 3, TIFF_ASCII, 2, "EXIF_GPSLongitudeRef"},
    {ieeGPS, 4, TIFF_RATIONAL, 3, "EXIF_GPSLongitude"},
    {ieeGPS, 5, TIFF_BYTE, 1, "EXIF_GPSAltitudeRef"},
    {ieeGPS, 6, TIFF_RATIONAL, 1, "EXIF_GPSAltitude"},
    {ieeGPS, 7, TIFF_RATIONAL, 3, "EXIF_GPSTimeStamp"},
    {ieeGPS, 8, TIFF_ASCII, 0, "EXIF_GPSSatellites"},
    {ieeGPS, 9, TIFF_ASCII, 2, "EXIF_GPSStatus"},
    {ieeGPS, 10, TIFF_ASCII, 2, "EXIF_GPSMeasureMode"},
    {ieeGPS, 11, TIFF_RATIONAL, 1, "EXIF_GPSDOP"},
    {ieeGPS, 12, TIFF_ASCII, 2, "EXIF_GPSSpeedRef"},
    {ieeGPS, 13, TIFF_RATIONAL, 1, "EXIF_GPSSpeed"},
    {ieeGPS, 14, TIFF_ASCII, 2, "EXIF_GPSTrackRef"},
    {ieeGPS, 15, TIFF_RATIONAL, 1, "EXIF_GPSTrack"},
    {ieeGPS, 16, TIFF_ASCII, 2, "EXIF_GPSImgDirectionRef"},
    {ieeGPS, 17, TIFF_RATIONAL, 1, "EXIF_GPSImgDirection"},
    {ieeGPS, 18, TIFF_ASCII, 0, "EXIF_GPSMapDatum"},
    {ieeGPS, 19, TIFF_ASCII, 2, "EXIF_GPSDestLatitudeRef"},
    {ieeGPS, 20, TIFF_RATIONAL, 3, "EXIF_GPSDestLatitude"},
    {ieeGPS, 21, TIFF_ASCII, 2, "EXIF_GPSDestLongitudeRef"},
    {ieeGPS, 22, TIFF_RATIONAL, 3, "EXIF_GPSDestLongitude"},
    {ieeGPS, 23, TIFF_ASCII, 2, "EXIF_GPSDestBearingRef"},
    {ieeGPS, 24, TIFF_RATIONAL, 1, "EXIF_GPSDestBearing"},
    {ieeGPS, 25, TIFF_ASCII, 2, "EXIF_GPSDestDistanceRef"},
    {ieeGPS, 26, TIFF_RATIONAL, 1, "EXIF_GPSDestDistance"},
    {ieeGPS, 29, TIFF_ASCII, 11, "EXIF_GPSDateStamp"},
    {ieeInterop, 1, TIFF_ASCII, 0, "EXIF_InteropIndex"},
    {ieeInterop, 2, TIFF_UNDEFINED, 4, "EXIF_InteropVersion"},
};

// Reaches the record's resolution fields without their coupled setters, so that the resolution
// read (299.9994 per inch) and the rounded DPI (300) can both be kept.
struct ResolutionAccess : TIOParamsVals {
  // Naming the members through this derived struct is what permits access to them, and the
  // resulting member pointers apply to any TIOParamsVals, so p need not be a ResolutionAccess.
  static void Set(TIOParamsVals& p, double xres, double yres, int dpix, int dpiy) {
    // The DPI setters go first because they are coupled to the resolution fields; the direct
    // stores below then put the unrounded values back. In the other order the fractions would be
    // lost.
    p.SetDpiX(dpix);  // the attached view follows
    p.SetDpiY(dpiy);
    p.*(&ResolutionAccess::fEXIF_XResolution) = xres;
    p.*(&ResolutionAccess::fEXIF_YResolution) = yres;
  }
};

std::string Str(TIETIFFIFDReader& r, uint16_t tag) { return r.ReadString(tag, true); }

int32_t Int(TIETIFFIFDReader& r, uint16_t tag, int64_t idx, int32_t def) {
  return int32_t(r.ReadInteger(tag, idx, def));
}

// A missing tag and a value that is not finite, such as a rational with a zero denominator may
// give, both end as def, so callers never store a NaN or an infinity.
double Rat(TIETIFFIFDReader& r, uint16_t tag, int64_t idx, double def) {
  if (r.FindTAG(tag) < 0) return def;
  const double v = r.ReadRational(tag, idx, def);
  return std::isfinite(v) ? v : def;
}

// Ties go to the even neighbour under the default rounding mode: 72.5 gives 72 and 73.5 gives 74.
// Non-finite input or a magnitude above 2e9 gives 0, which keeps the cast within int range;
// FinishExifResolution then replaces that 0 with the default DPI.
int RoundHalfEven(double v) {
  if (!std::isfinite(v) || std::fabs(v) > 2e9) return 0;
  return int(std::nearbyint(v));
}

// Strips what pads a comment: zero characters and trailing blanks.
void TrimCommentTail(std::u16string& s) {
  while (!s.empty() && (s.back() == 0 || s.back() == u' ')) s.pop_back();
}

// An empty bitmap counts as black, so a caller can treat "nothing decoded" and "placeholder"
// alike. The scan stops at the first pixel with a nonzero channel, so only a truly black image is
// read to its end.
bool IsAllBlack(const TIEBitmap& b) {
  if (b.IsEmpty()) return true;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelRGB(x, y);
      if (c.r || c.g || c.b) return false;
    }
  return true;
}

// Decodes image `index` of the TIFF structure at the stream's position as a thumbnail (at most
// 400 pixels each way). False with an empty bitmap when it cannot be read.
bool ReadThumbnail(TStream& stream, int64_t start, int index, bool translateBase, TIEBitmap& out) {
  // A thumbnail that cannot be read is no reason for the picture's own load to fail.
  const TIEFailureScope tolerated;
  // Emptied before anything can fail, so an early exit does not leave the previous picture in out.
  out.FreeImage();
  bool aborting = false;
  TProgressRec progress(aborting);
  TIOParamsVals tmp;  // ownerless: its setters must not reach any view
  // Index 0 is the structure's first image and 1 the second, which is where EXIF keeps its
  // thumbnail.
  tmp.SetImageIndex(index);
  // The pixels are wanted as stored; LoadExifFromBuffer turns them afterwards through
  // ApplyExifOrientation, and adjusting here as well would turn them twice.
  tmp.TIFF_EnableAdjustOrientation = false;
  std::unique_ptr<TIEMask> mask;
  int numi = 0;
  // Positioned on every call, because an earlier decode of the same stream leaves it elsewhere;
  // LoadExifFromTiffStream calls this twice in a row with one start.
  stream.SetPosition(start);
  DecodeTiffStream(&out, stream, numi, nullptr, true, true, true, translateBase, mask, false, progress, tmp);
  // The directory's own size may be missing (IFD1 rarely has 256/257): check what came out.
  if (aborting || out.IsEmpty() || out.Width() > 400 || out.Height() > 400) {
    // A decoded image that is too large, say 401 by 300, is thrown away just like a failed one, so
    // false goes together with an empty bitmap.
    out.FreeImage();
    return false;
  }
  return true;
}

}  // namespace

// In a row, a count of 0 means the length varies. Fixed text counts include the terminating zero:
// a date such as "2020:01:02 03:04:05" is 19 characters and is listed as 20.
std::span<const TIEExifTagInfo> ExifTagTable() { return kTags; }

// The directory is part of the key because tag numbers repeat between directories: 1 is the
// latitude reference in GPS but the index in Interop. A null result means that no row models the
// tag. The pointer refers to the static table, so it stays valid and must not be freed.
const TIEExifTagInfo* FindExifTag(TIEExifIfd ifd, uint16_t tag) {
  for (const TIEExifTagInfo& t : kTags)
    if (t.Ifd == ifd && t.Tag == tag) return &t;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Field readers

void ReadExifIfd0Fields(TIETIFFIFDReader& r, TIOParamsVals& p) {
  // Every field here is overwritten, with a default where the tag is absent, so nothing from an
  // earlier load survives in them. The reader must be standing on the main directory.
  p.EXIF_ImageDescription = Str(r, 270);
  p.EXIF_Make = Str(r, 271);
  p.EXIF_Model = Str(r, 272);
  p.EXIF_DateTime = Str(r, 306);
  // An absent orientation reads as 1, the upright case, for which ApplyExifOrientation does
  // nothing.
  p.SetEXIF_Orientation(Int(r, 274, 0, 1));
  const TIEImageGlobalSettings& gs = IEGlobalSettings();
  const double xres = Rat(r, 282, 0, gs.DefaultDPIX);
  const double yres = Rat(r, 283, 0, gs.DefaultDPIY);
  // Both forms are stored: the resolution as read and its rounded DPI. The unit is not considered
  // yet, so a file in centimetres holds per-centimetre numbers here until FinishExifResolution
  // converts them.
  ResolutionAccess::Set(p, xres, yres, RoundHalfEven(xres), RoundHalfEven(yres));
  // 2 means inches and 3 centimetres; a file without the tag is taken as inches, which is the TIFF
  // default.
  p.EXIF_ResolutionUnit = Int(r, 296, 0, 2);
  p.EXIF_Software = Str(r, 305);
  p.EXIF_Artist = Str(r, 315);
  p.EXIF_Copyright = Str(r, 33432);
  // -1 marks "not in the file", since 0 is a possible rating.
  p.EXIF_XPRating = Int(r, 18246, 0, -1);
  p.EXIF_XPTitle = r.ReadWideString(40091);
  p.EXIF_XPComment = r.ReadWideString(40092);
  p.EXIF_XPAuthor = r.ReadWideString(40093);
  p.EXIF_XPKeywords = r.ReadWideString(40094);
  p.EXIF_XPSubject = r.ReadWideString(40095);
  // These array fields use -1 for each element that is absent. Chromaticities, coefficients and
  // reference levels in the file are unsigned rationals, so a real value cannot be mistaken for
  // the marker.
  for (int i = 0; i < 2; ++i) p.SetEXIF_WhitePoint(i, Rat(r, 318, i, -1));
  for (int i = 0; i < 6; ++i) p.SetEXIF_PrimaryChromaticities(i, Rat(r, 319, i, -1));
  for (int i = 0; i < 3; ++i) p.SetEXIF_YCbCrCoefficients(i, Rat(r, 529, i, -1));
  p.EXIF_YCbCrPositioning = Int(r, 531, 0, -1);
  for (int i = 0; i < 6; ++i) p.SetEXIF_ReferenceBlackWhite(i, Rat(r, 532, i, -1));
}

// Defaults double as "absent" markers, so they must lie outside the values a file can sensibly
// hold; changing one changes what the rest of the program takes for missing. The same reader may
// stand on IFD0 when a camera has put these tags there, the case that ReadExifRawEntries knows as
// exifSeparate being false.
void ReadExifIfdFields(TIETIFFIFDReader& r, TIOParamsVals& p) {
  p.SetEXIF_ExposureTime(Rat(r, 33434, 0, -1));
  p.SetEXIF_FNumber(Rat(r, 33437, 0, -1));
  p.SetEXIF_ExposureProgram(Int(r, 34850, 0, -1));
  p.SetEXIF_ISOSpeedRatings(0, Int(r, 34855, 0, 0));
  const int iso = r.FindTAG(34855);
  // The tag may hold one speed or several. The second is asked for only if the entry's count is
  // above one; otherwise it is 0, the same marker as for a missing first speed.
  p.SetEXIF_ISOSpeedRatings(1, iso >= 0 && r.GetDataNum(iso) > 1 ? Int(r, 34855, 1, 0) : 0);
  // The version is stored as four undefined-type bytes that are digits, so it is read as text and
  // not as a number.
  p.EXIF_ExifVersion = Str(r, 36864);
  p.EXIF_DateTimeOriginal = Str(r, 36867);
  p.EXIF_DateTimeDigitized = Str(r, 36868);
  p.SetEXIF_CompressedBitsPerPixel(Rat(r, 37122, 0, 0));
  p.SetEXIF_ShutterSpeedValue(Rat(r, 37377, 0, -1));
  p.SetEXIF_ApertureValue(Rat(r, 37378, 0, -1));
  // Brightness and exposure bias are signed, and -1 is an ordinary reading for them, so their
  // absent marker is -1000.
  p.SetEXIF_BrightnessValue(Rat(r, 37379, 0, -1000));
  p.SetEXIF_ExposureBiasValue(Rat(r, 37380, 0, -1000));
  p.SetEXIF_MaxApertureValue(Rat(r, 37381, 0, -1000));
  p.SetEXIF_SubjectDistance(Rat(r, 37382, 0, -1));
  p.SetEXIF_MeteringMode(Int(r, 37383, 0, -1));
  p.SetEXIF_LightSource(Int(r, 37384, 0, -1));
  p.SetEXIF_Flash(Int(r, 37385, 0, -1));
  p.SetEXIF_FocalLength(Rat(r, 37386, 0, -1));
  // The maker note is a structure of its own with offsets into the file, so it goes to its handler
  // and not into a plain field.
  ReadMakerNote(r, kTagMakerNote, p.EXIF_MakerNote());
  ReadUserComment(r, p);
  p.EXIF_SubsecTime = Str(r, 37520);
  p.EXIF_SubsecTimeOriginal = Str(r, 37521);
  p.EXIF_SubsecTimeDigitized = Str(r, 37522);
  p.EXIF_FlashPixVersion = Str(r, 40960);
  p.SetEXIF_ColorSpace(Int(r, 40961, 0, -1));
  p.SetEXIF_ExifImageWidth(Int(r, 40962, 0, 0));
  p.SetEXIF_ExifImageHeight(Int(r, 40963, 0, 0));
  p.EXIF_RelatedSoundFile = Str(r, 40964);
  p.SetEXIF_FocalPlaneXResolution(Rat(r, 41486, 0, -1));
  p.SetEXIF_FocalPlaneYResolution(Rat(r, 41487, 0, -1));
  p.SetEXIF_FocalPlaneResolutionUnit(Int(r, 41488, 0, -1));
  p.SetEXIF_ExposureIndex(Rat(r, 41493, 0, -1));
  p.SetEXIF_SensingMethod(Int(r, 41495, 0, -1));
  // File source and scene type are single undefined-type bytes holding a small code, hence the
  // integer read in contrast to the version tags.
  p.SetEXIF_FileSource(Int(r, 41728, 0, -1));
  p.SetEXIF_SceneType(Int(r, 41729, 0, -1));
  p.EXIF_ExposureMode = Int(r, 41986, 0, -1);
  p.EXIF_WhiteBalance = Int(r, 41987, 0, -1);
  p.EXIF_DigitalZoomRatio = Rat(r, 41988, 0, -1);
  p.EXIF_FocalLengthIn35mmFilm = Int(r, 41989, 0, -1);
  p.EXIF_SceneCaptureType = Int(r, 41990, 0, -1);
  p.EXIF_GainControl = Int(r, 41991, 0, -1);
  p.EXIF_Contrast = Int(r, 41992, 0, -1);
  p.EXIF_Saturation = Int(r, 41993, 0, -1);
  p.EXIF_Sharpness = Int(r, 41994, 0, -1);
  p.EXIF_SubjectDistanceRange = Int(r, 41996, 0, -1);
  p.EXIF_ImageUniqueID = Str(r, 42016);
}

// Without a GPS directory the record's GPS fields are left untouched: they are not reset here, so
// a caller that reuses a record must clear them itself.
void ReadGpsIfdFields(TIETIFFIFDReader& r, TIOParamsVals& p) {
  if (r.NumTags <= 0) return;
  const int v = r.FindTAG(0);
  if (v >= 0) {
    uint8_t ver[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) ver[i] = uint8_t(r.ReadInteger(0, i, 0));
    p.EXIF_GPSVersionID = GpsVersionToText(std::span<const uint8_t, 4>(ver, 4));
  } else {
    // This version is supplied, not read. ReadExifRawEntries adds a marker entry for the same
    // case, so that the difference is not lost.
    p.EXIF_GPSVersionID = "2.2.0.0";
  }
  p.EXIF_GPSLatitudeRef = Str(r, 1);
  p.EXIF_GPSLongitudeRef = Str(r, 3);
  p.EXIF_GPSDestLatitudeRef = Str(r, 19);
  p.EXIF_GPSDestLongitudeRef = Str(r, 21);
  // Each row binds references to three record fields, so the loop below writes straight into p.
  // The time stamp shares the loop because it too is three rationals: hours, minutes and seconds.
  struct Coord {
    uint16_t tag;
    double &d, &m, &s;
  } coords[] = {
      {2, p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes, p.EXIF_GPSLatitudeSeconds},
      {4, p.EXIF_GPSLongitudeDegrees, p.EXIF_GPSLongitudeMinutes, p.EXIF_GPSLongitudeSeconds},
      {20, p.EXIF_GPSDestLatitudeDegrees, p.EXIF_GPSDestLatitudeMinutes, p.EXIF_GPSDestLatitudeSeconds},
      {22, p.EXIF_GPSDestLongitudeDegrees, p.EXIF_GPSDestLongitudeMinutes, p.EXIF_GPSDestLongitudeSeconds},
      {7, p.EXIF_GPSTimeStampHour, p.EXIF_GPSTimeStampMinute, p.EXIF_GPSTimeStampSecond},
  };
  for (Coord& c : coords) {
    // Parts that are absent become 0. That cannot be told from a true zero here, so presence has
    // to be judged by the reference letters or by the raw entries.
    c.d = Rat(r, c.tag, 0, 0);
    c.m = Rat(r, c.tag, 1, 0);
    c.s = Rat(r, c.tag, 2, 0);
  }
  // No reference without an altitude: a save must not invent one (the altitude alone is carried
  // as read).
  p.EXIF_GPSAltitudeRef = r.FindTAG(5) >= 0 && r.FindTAG(6) >= 0 ? std::to_string(Int(r, 5, 0, 0)) : std::string();
  // The altitude is stored as read even if its reference is missing; ReadExifRawEntries then marks
  // both tags 5 and 6 as not modelled.
  p.EXIF_GPSAltitude = Rat(r, 6, 0, 0);
  p.EXIF_GPSDOP = Rat(r, 11, 0, 0);
  p.EXIF_GPSSpeed = Rat(r, 13, 0, 0);
  p.EXIF_GPSTrack = Rat(r, 15, 0, 0);
  p.EXIF_GPSImgDirection = Rat(r, 17, 0, 0);
  p.EXIF_GPSDestBearing = Rat(r, 24, 0, 0);
  p.EXIF_GPSDestDistance = Rat(r, 26, 0, 0);
  p.EXIF_GPSSatellites = Str(r, 8);
  p.EXIF_GPSStatus = Str(r, 9);
  p.EXIF_GPSMeasureMode = Str(r, 10);
  p.EXIF_GPSMapDatum = Str(r, 18);
  p.EXIF_GPSDateStamp = Str(r, 29);
  p.EXIF_GPSSpeedRef = Str(r, 12);
  p.EXIF_GPSTrackRef = Str(r, 14);
  p.EXIF_GPSImgDirectionRef = Str(r, 16);
  p.EXIF_GPSDestBearingRef = Str(r, 23);
  p.EXIF_GPSDestDistanceRef = Str(r, 25);

  // The normaliser gives every coordinate a reference letter; one the file does not have must
  // stay absent, or a later save would invent a destination point.
  // A placeholder with empty letters holds no position either (its values are carried as read).
  const bool had[4] = {!Str(r, 1).empty(), !Str(r, 3).empty(), !Str(r, 19).empty(), !Str(r, 21).empty()};
  // Has to come after the letters and the coordinate parts have been loaded, since it works on the
  // record's fields. The letters the file really had are taken from the reader, not from the
  // record this call changes.
  p.AdjustGPSCoordinates();
  // The order must match that of had, as the loop pairs the two arrays by index. Only letters are
  // cleared; degrees, minutes and seconds keep their values.
  AnsiString* refs[4] = {&p.EXIF_GPSLatitudeRef, &p.EXIF_GPSLongitudeRef, &p.EXIF_GPSDestLatitudeRef,
                         &p.EXIF_GPSDestLongitudeRef};
  for (int i = 0; i < 4; ++i)
    if (!had[i]) refs[i]->clear();
}

void ReadInteropIfdFields(TIETIFFIFDReader& r, TIOParamsVals& p) {
  p.EXIF_InteropIndex = Str(r, 1);
  p.EXIF_InteropVersion = Str(r, 2);
}

namespace {

// EXIF-directory tags a camera may put in IFD0 instead, and IFD0 tags of the EXIF family that
// no field models.
bool IsIfd0ExifTag(uint16_t tag) {
  // Accepted although they lie outside the ranges tested at the end.
  if (tag == 11 || tag == 18249 || tag == 50341) return true;  // ProcessingSoftware, RatingPercent, PrintIM
  // The GPS and Interop pointers fall inside the ranges below, but their values are offsets that
  // mean something only in the file they came from, so they are refused first.
  if (tag == 37724 || tag == kTagInteropIFD || tag == kTagExifIFD || tag == kTagGpsIFD) return false;
  // This tag number comes from the settings and could fall in the ranges as well;
  // ReadImageAnnotTag reads that block on its own.
  if (tag == IEGlobalSettings().ObjectsTIFFTag) return false;
  return (tag >= 33434 && tag <= 33437) || (tag >= 34850 && tag <= 34867) || (tag >= 36864 && tag <= 37522) ||
         (tag >= 40960 && tag <= 42080);
}

// The value reads as "absent" to the record: zero numbers (rationals: zero numerators), empty
// or blank text. Byte order does not matter for that.
bool ZeroValue(const std::vector<uint8_t>& v, int type) {
  if (type == TIFF_RATIONAL || type == TIFF_SRATIONAL) {
    // Looks at the first four bytes of each eight, the numerator. So 0/1 counts as zero while 5/0
    // does not, and one nonzero numerator among several is enough to make the whole value present.
    for (size_t i = 0; i + 8 <= v.size(); i += 8)
      if (v[i] || v[i + 1] || v[i + 2] || v[i + 3]) return false;
    return true;
  }
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0 || b == ' '; });
}

// Raw entries are kept in little-endian form whatever the file used, so entries from different
// files can be handled alike. Incomplete trailing units are left as they are.
void ValuesToLittleEndian(std::vector<uint8_t>& v, int type, bool fileLE) {
  if (fileLE) return;
  int unit = TiffTypeSize(type);
  // A rational is two separate 32-bit numbers. Reversing all eight bytes at once would swap
  // numerator and denominator, so each half is reversed alone.
  if (type == TIFF_RATIONAL || type == TIFF_SRATIONAL) unit = 4;
  // Bytes, text and undefined data have no unit to swap; an undefined value with its own inner
  // byte order therefore stays in the file's order.
  if (unit <= 1) return;
  // A big-endian SHORT stored as 00 06 becomes 06 00, and an array of them is handled two bytes at
  // a time.
  for (size_t i = 0; i + size_t(unit) <= v.size(); i += size_t(unit)) std::reverse(v.begin() + i, v.begin() + i + unit);
}

// One mebibyte, 1048576 bytes. Longer entries are skipped before their data is read, which bounds
// the memory a single entry can take.
constexpr int64_t kMaxRawEntryBytes = 1 << 20;

}  // namespace

void ReadExifRawEntries(TIETIFFIFDReader& ifd0, TIETIFFIFDReader& exif, bool exifSeparate, TIETIFFIFDReader& gps,
                        TIETIFFIFDReader& interop, TIOParamsVals& p) {
  // Cleared ahead of the BigTIFF exit, so such a file ends with an empty list and not with that of
  // the previous load.
  p.EXIF_RawEntries.clear();
  if (ifd0.IsBigTIFF) return;
  // GPS values whose reference letter the file lacks: the record holds no such value.
  std::vector<uint16_t> gpsUnmodelled;
  if (gps.NumTags > 0) {
    // Each of these reference tags is directly followed by the value it qualifies, so ref + 1
    // names the partner: 1 goes with 2 for latitude, 12 with 13 for speed, 25 with 26 for
    // destination distance.
    for (uint16_t ref : {1, 3, 12, 14, 16, 19, 21, 23, 25})
      if (gps.ReadString(ref, true).empty()) {
        gpsUnmodelled.push_back(ref);
        gpsUnmodelled.push_back(uint16_t(ref + 1));
      }
    // Altitude is handled apart because its reference is a byte and not a letter, so an empty-text
    // test does not fit. If either of the pair is missing, neither counts as modelled.
    if (gps.FindTAG(5) < 0 || gps.FindTAG(6) < 0) {
      gpsUnmodelled.push_back(5);
      gpsUnmodelled.push_back(6);
    }
  }
  // Walks one directory and appends what should be carried. An entry with Shadow set only records
  // that the tag was present, its value living in a field; one without it is the sole holder of
  // the value.
  auto take = [&](TIETIFFIFDReader& r, TIEExifIfd which) {
    if (r.IsBigTIFF) return;
    for (int i = 0; i < r.NumTags && i < int(r.IFD.size()); ++i) {
      const uint16_t tag = r.GetTagID(i);
      const int type = r.GetDataType(i);
      // A type of unknown size cannot be measured or byte-swapped, and a value of type IFD is an
      // offset that would be meaningless elsewhere.
      if (TiffTypeSize(type) <= 0 || type == TIFF_IFD) continue;
      // Pointers to the sub-directories would be stale in another file, and the maker note is kept
      // by its own handler.
      if (tag == kTagExifIFD || tag == kTagGpsIFD || tag == kTagInteropIFD || tag == kTagMakerNote) continue;
      const TIEExifTagInfo* row = FindExifTag(which, tag);
      // IFD0 also describes how this file's pixels are stored, for example strips and dimensions.
      // Those tags must not follow the metadata, so only modelled tags and the EXIF family pass.
      // The other directories have no such filter.
      if (which == ieeIFD0 && !IsIfd0ExifTag(tag) && !row) continue;
      if (which == ieeIFD0 && !row && !exifSeparate && FindExifTag(ieeEXIF, tag)) continue;  // read as a field
      if (r.GetDataLengthInBytes(i) > kMaxRawEntryBytes) continue;
      std::vector<uint8_t> data;
      r.ReadRawDataAsArrayOfByte(tag, data);
      // An entry that declares values but yields no bytes is dropped; one with a count of 0 is
      // legitimately empty and is kept.
      if (data.empty() && r.GetDataNum(i) != 0) continue;  // values not in the stream
      const bool unmodelled =
          which == ieeGPS && std::find(gpsUnmodelled.begin(), gpsUnmodelled.end(), tag) != gpsUnmodelled.end();
      // A modelled tag is written from its field; where its value reads as "absent" (zero, an
      // empty comment) the writer would drop it, so it is carried as it is.
      bool shadow = row && !unmodelled && !ZeroValue(data, type);
      // A comment made only of padding has nonzero code bytes and passes ZeroValue, yet its field
      // is empty. This is why ReadUserComment must have run on p before.
      if (shadow && tag == kTagUserComment && p.EXIF_UserComment.empty()) shadow = false;
      // Done after the zero test, which does not depend on order, and with the flag of the
      // directory's own reader.
      ValuesToLittleEndian(data, type, r.LittleEndian);
      TIOParamsVals::TExifRawEntry e;
      e.Ifd = uint8_t(which);
      e.Tag = tag;
      e.Type = uint16_t(type);
      e.Count = uint32_t(r.GetDataNum(i));
      e.Data = std::move(data);
      e.Shadow = shadow;
      p.EXIF_RawEntries.push_back(std::move(e));
    }
  };
  take(ifd0, ieeIFD0);
  // When the EXIF tags sit in IFD0 itself, the first pass has already seen them; a second pass
  // would add them twice.
  if (exifSeparate) take(exif, ieeEXIF);
  take(gps, ieeGPS);
  if (gps.NumTags > 0 && gps.FindTAG(0) < 0) {
    // The record gives a GPS directory a version; this marks that the file's had none.
    TIOParamsVals::TExifRawEntry e;
    e.Ifd = ieeGPS;
    e.Type = TIFF_BYTE;
    e.Shadow = true;
    p.EXIF_RawEntries.push_back(std::move(e));
  }
  take(interop, ieeInterop);
}

// Brings the resolution to dots per inch and returns the factor used, 2.54 for centimetres or 1. A
// file with 118.11 per centimetre gets 299.9994 as its resolution and 300 as its DPI.
double FinishExifResolution(TIOParamsVals& p) {
  const double factor = p.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
  const double xres = p.EXIF_XResolution() * factor, yres = p.EXIF_YResolution() * factor;
  int dx = RoundHalfEven(xres), dy = RoundHalfEven(yres);
  // Zero, negative and unrepresentable resolutions all arrive here as a DPI of 0 or less and get
  // the default. The resolution field itself is not replaced, so it still shows what the file
  // said.
  if (dx <= 0) dx = IEGlobalSettings().DefaultDPIX;
  if (dy <= 0) dy = IEGlobalSettings().DefaultDPIY;
  ResolutionAccess::Set(p, xres, yres, dx, dy);
  // The values are per inch now; a unit still saying centimetres would be converted again.
  if (factor != 1.0) p.EXIF_ResolutionUnit = 2;
  return factor;
}

void ReadUserComment(TIETIFFIFDReader& r, TIOParamsVals& p) {
  static const char kUnicode[8] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0};
  std::vector<uint8_t> raw;
  r.ReadRawDataAsArrayOfByte(kTagUserComment, raw);
  // The first eight bytes name the character set, so eight or fewer leave no text. A missing tag
  // ends here too: the comment becomes empty and the code is set to UNICODE.
  if (raw.size() <= 8) {
    p.EXIF_UserCommentCode.assign(kUnicode, 8);
    p.EXIF_UserComment.clear();
    return;
  }
  // The code is kept exactly as read, even when it is not one recognised below.
  p.EXIF_UserCommentCode.assign(reinterpret_cast<const char*>(raw.data()), 8);
  const uint8_t* text = raw.data() + 8;
  const size_t n = raw.size() - 8;
  std::u16string s;
  if (std::memcmp(raw.data(), kUnicode, 8) == 0) {
    // UTF-16 in the directory's byte order, unless a byte-order mark says otherwise.
    bool le = r.LittleEndian;
    size_t i = 0;
    if (n >= 2 && ((text[0] == 0xFF && text[1] == 0xFE) || (text[0] == 0xFE && text[1] == 0xFF))) {
      // With the mark FF FE the text is little-endian and with FE FF big-endian, whatever the
      // directory says; i then skips the two bytes so that the mark does not become a character.
      le = text[0] == 0xFF;
      i = 2;
    }
    s.reserve(n / 2 + 1);
    for (; i + 1 < n; i += 2) s.push_back(le ? char16_t(text[i] | (text[i + 1] << 8)) : char16_t((text[i] << 8) | text[i + 1]));
    // An odd length leaves one byte without a partner. Its missing half is taken as zero: a last
    // byte 41 becomes 0041 in little-endian order and 4100 in big-endian.
    if (n % 2) s.push_back(char16_t(le ? text[n - 1] : text[n - 1] << 8));
  } else {
    std::string bytes(reinterpret_cast<const char*>(text), n);
    // Padding is removed before the conversion, so that zero bytes do not reach it. A comment made
    // only of zeros and blanks gives npos and ends empty.
    const size_t z = bytes.find_last_not_of(std::string("\0 ", 2));
    bytes.resize(z == std::string::npos ? 0 : z + 1);
    s = Utf8ToUtf16(BytesToUtf8(bytes));
  }
  TrimCommentTail(s);
  p.EXIF_UserComment = std::move(s);
}

void ReadMakerNote(TIETIFFIFDReader& r, uint16_t tag, TIETagsHandler& handler) {
  // Cleared before any check, so each early return leaves an empty note and not that of the
  // previous picture.
  handler.Clear();
  const int i = r.FindTAG(tag);
  if (i < 0 || !r.Stream || r.IsBigTIFF) return;
  const int64_t len = r.GetDataLengthInBytes(i);
  const int64_t off = r.GetDataPos(i);
  if (len <= 4) return;  // held in the entry itself: no directory fits
  // Offsets count from the TIFF header, so the note is read through a view where it is 0.
  const int64_t base = r.StreamBase;
  // Written with subtractions, so that huge offsets or lengths cannot overflow a sum. With a size
  // of 1000, a base of 12 and an offset of 900 there are 88 bytes left, so a length of 100 is
  // refused.
  if (base < 0 || off > r.Stream->Size() - base || len > r.Stream->Size() - base - off) return;
  // The directory reader shares this stream, so its position is put back once the note has been
  // read.
  const int64_t keep = r.Stream->Position();
  r.Stream->SetPosition(base);
  TIEBufferedReadStream view(*r.Stream, 65536, true);
  view.SetPosition(off);
  // The view still covers the whole structure, not just the note, because entries inside may point
  // outside the note's own bytes; off tells the handler where the note begins.
  handler.ReadFromStream(view, len, r.LittleEndian, off);
  r.Stream->SetPosition(keep);
}

// The old data goes first, so a file without the tag ends with none.
void ReadIptcTag(TIETIFFIFDReader& r, TIOParamsVals& p) {
  p.IPTC_Info().Clear();
  std::vector<uint8_t> raw;
  r.ReadRawDataAsArrayOfByte(33723, raw);
  if (!raw.empty()) p.IPTC_Info().LoadFromStandardBuffer(raw.data(), int64_t(raw.size()));
}

void ReadXmpTag(TIETIFFIFDReader& r, TIOParamsVals& p) {
  p.SetXMP_Info({});
  const int i = r.FindTAG(700);
  if (i < 0) return;
  const int type = r.GetDataType(i);
  // XMP is accepted only as bytes or undefined data. With another type the packet stays empty,
  // since it was reset above.
  if (type != TIFF_BYTE && type != TIFF_UNDEFINED) return;
  std::vector<uint8_t> raw;
  r.ReadRawDataAsArrayOfByte(700, raw);
  if (!raw.empty()) p.SetXMP_Info(AnsiString(raw.begin(), raw.end()));
}

// Unlike the IPTC and XMP readers this clears nothing: without the tag, a profile already in the
// record stays.
void ReadIccTag(TIETIFFIFDReader& r, TIOParamsVals& p) {
  std::vector<uint8_t> raw;
  r.ReadRawDataAsArrayOfByte(34675, raw);
  if (!raw.empty()) p.InputICCProfile().LoadFromBuffer(raw.data(), int64_t(raw.size()));
}

void ReadImagingAnnotTag(TIETIFFIFDReader& r, TIOParamsVals& p) {
  if (r.FindTAG(32932) < 0) return;
  std::vector<uint8_t> raw;
  r.ReadRawDataAsArrayOfByte(32932, raw);
  if (!raw.empty()) p.ImagingAnnot().LoadFromStandardBuffer(raw.data(), int64_t(raw.size()));
}

void ReadImageAnnotTag(TIETIFFIFDReader& r, TIOParamsVals& p) {
  const int tag = IEGlobalSettings().ObjectsTIFFTag;
  // The tag number is a setting. Zero, a negative number or one beyond 16 bits cannot be a TIFF
  // tag, so reading is then skipped and the existing objects are left alone.
  if (tag <= 0 || tag > 65535) return;
  std::vector<uint8_t> raw;
  r.ReadRawDataAsArrayOfByte(uint16_t(tag), raw);
  if (!raw.empty()) p.ImageAnnot().LoadFromBuffer(raw.data(), int64_t(raw.size()));
}

std::string GpsVersionToText(std::span<const uint8_t, 4> v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

// Turns dotted text back into four bytes and never fails: parts that are empty, not purely digits
// or missing become 0. "2.2" gives 2, 2, 0, 0, and anything after the fourth part is ignored.
std::array<uint8_t, 4> TextToGpsVersion(const std::string& text) {
  std::array<uint8_t, 4> out{};
  size_t start = 0;
  for (int k = 0; k < 4 && start <= text.size(); ++k) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    const std::string part = text.substr(start, dot - start);
    int v = 0;
    bool ok = !part.empty();
    for (char c : part) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      // The cap keeps a long run of digits from overflowing: the largest intermediate value is
      // 100000 * 10 + 9, well within int.
      v = std::min(v * 10 + (c - '0'), 100000);
    }
    out[size_t(k)] = ok ? uint8_t(v) : 0;
    // If no dot was found, dot equals the text's length, so start moves past the end and the loop
    // stops.
    start = dot + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Blocks

bool IsExifBlock(const void* data, int64_t length) {
  // Only the first five bytes are compared, so the value of the padding byte after them does not
  // matter. The length is tested first, which keeps the comparison inside the buffer.
  return data && length >= 5 && std::memcmp(data, "Exif\0", 5) == 0;
}

namespace {

// The JPEG stream of IFD1 (JPEGInterchangeFormat and its length) in a TIFF structure; empty when
// there is none or it does not lie wholly inside.
std::vector<uint8_t> StoredThumbnailStream(const uint8_t* t, int64_t n) {
  if (n < 8 || !((t[0] == 'I' && t[1] == 'I') || (t[0] == 'M' && t[1] == 'M'))) return {};
  const bool be = t[0] == 'M';
  // Both helpers give -1 for a position outside the buffer. A bad offset thus turns into further
  // -1 results and ends in one of the checks below, without a bounds test at every use.
  auto u16 = [&](int64_t o) -> int64_t { return o >= 0 && o + 2 <= n ? LoadOrdered16(t + o, be) : -1; };
  auto u32 = [&](int64_t o) -> int64_t { return o >= 0 && o + 4 <= n ? int64_t(LoadOrdered32(t + o, be)) : -1; };
  const int64_t ifd0 = u32(4), c0 = u16(ifd0);
  if (c0 < 0) return {};
  // The link to the next directory follows the two-byte count and the 12-byte entries. With IFD0
  // at 8 and 10 entries it is at 8 + 2 + 120 = 130.
  const int64_t ifd1 = u32(ifd0 + 2 + 12 * c0), c1 = u16(ifd1);
  if (ifd1 <= 0 || c1 <= 0) return {};
  int64_t at = -1, len = -1;
  for (int64_t i = 0; i < c1; ++i) {
    const int64_t e = ifd1 + 2 + 12 * i;
    const int64_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
    if (count != 1 || (type != TIFF_LONG && type != TIFF_SHORT)) continue;
    // A single SHORT occupies the first two bytes of the four-byte value field, so reading it as a
    // LONG would give a wrong number in big-endian data.
    const int64_t v = type == TIFF_SHORT ? u16(e + 8) : u32(e + 8);
    if (tag == 513) at = v;
    if (tag == 514) len = v;
  }
  // Comparing with n - len avoids adding two numbers taken from the file. A length of at least 4
  // also makes both marker bytes readable; FF D8 is the start of a JPEG stream.
  if (at <= 0 || len < 4 || at > n - len || t[at] != 0xFF || t[at + 1] != 0xD8) return {};
  return std::vector<uint8_t>(t + at, t + at + len);
}

}  // namespace

// A fingerprint of the thumbnail as decoded, used to tell whether it is still the one that was
// read. It detects changes and is not meant to resist forgery.
uint64_t ExifThumbnailDigest(const TIEBitmap& bitmap, int orientation) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  // Size, format and orientation are hashed ahead of the pixels, so a change of orientation alone
  // changes the result. Orientation 0 counts as 1, as both mean upright.
  const int32_t head[4] = {bitmap.Width(), bitmap.Height(), int32_t(bitmap.PixelFormat()), std::max(orientation, 1)};
  mix(reinterpret_cast<const uint8_t*>(head), sizeof(head));
  if (bitmap.IsEmpty()) return h;
  // Only the bytes that hold pixels are hashed, not the padding that may end a scan line. Five
  // pixels of 24 bits need (120 + 7) / 8 = 15 bytes.
  const size_t row = (size_t(bitmap.Width()) * size_t(bitmap.BitCount()) + 7) / 8;
  for (int y = 0; y < bitmap.Height(); ++y) mix(bitmap.ScanLine(y), row);
  return h;
}

// Returns false only when the block lacks its signature, and then params is untouched. After that
// it returns true even if no thumbnail was found.
bool LoadExifFromBuffer(const void* data, int64_t length, TIOParamsVals& params) {
  if (!IsExifBlock(data, length)) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const int64_t tiffLen = length > 6 ? length - 6 : 0;
  // The stream starts right after the six-byte signature, so the offsets in the TIFF structure,
  // which count from its header, can be used as stream positions.
  TIEMemStream ms(bytes + 6, tiffLen);

  if (!params.EXIF_Bitmap) params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  params.EXIF_Bitmap->FreeImage();

  {
    bool aborting = false;
    TProgressRec progress(aborting);
    TIOParamsVals tmp;  // ownerless: nothing reaches a view from here
    std::unique_ptr<TIEMask> mask;
    int numi = 0;
    // With no bitmap given, this pass is for the metadata alone; the thumbnail gets its own decode
    // below.
    DecodeTiffStream(nullptr, ms, numi, nullptr, true, false, true, false, mask, true, progress, tmp);
    // Only the EXIF fields leave the scratch record, so other settings of the caller's are not
    // overwritten by what the decoder put there.
    CopyExifData(tmp, params, false);
    // Set after the copy, which would otherwise overwrite it with the scratch record's flag.
    params.EXIF_HasEXIFData = true;
  }
  ReadThumbnail(ms, 0, 1, false, *params.EXIF_Bitmap);
  ApplyExifOrientation(*params.EXIF_Bitmap, params.TIFF_Orientation());
  // The camera's stream goes back as it is while the thumbnail and the orientation stay as read.
  params.EXIF_ThumbnailStream.clear();
  params.EXIF_ThumbnailDigest = 0;
  if (!params.EXIF_Bitmap->IsEmpty()) {
    params.EXIF_ThumbnailStream = StoredThumbnailStream(bytes + 6, tiffLen);
    // Taken from the bitmap after it has been turned, so a later comparison has to use the turned
    // bitmap and the same EXIF orientation.
    if (!params.EXIF_ThumbnailStream.empty())
      params.EXIF_ThumbnailDigest = ExifThumbnailDigest(*params.EXIF_Bitmap, params.EXIF_Orientation());
  }
  return true;
}

// Looks for a TIFF header within the first 131072 bytes and returns its distance from the current
// position, not from the stream's beginning; -1 means none. The position is restored, so the
// caller has to move to the header itself.
int64_t FindTiffHeader(TStream& stream) {
  const int64_t start = stream.Position();
  const int64_t size = stream.Size();
  std::vector<uint8_t> buf(size_t(std::clamp<int64_t>(size - start, 0, 131072)));
  const int64_t got = buf.empty() ? 0 : stream.Read(buf.data(), int64_t(buf.size()));
  stream.SetPosition(start);
  for (int64_t i = 0; i + 8 <= got; ++i) {
    const uint8_t* p = buf.data() + i;
    bool le;
    if (p[0] == 'I' && p[1] == 'I')
      le = true;
    else if (p[0] == 'M' && p[1] == 'M')
      le = false;
    else
      continue;
    const uint32_t ver = le ? uint32_t(p[2] | (p[3] << 8)) : uint32_t((p[2] << 8) | p[3]);
    // 42 is the regular TIFF number; the two others are accepted in its place. The check matters
    // because the letters II or MM alone turn up by chance in ordinary data.
    if (ver != 42 && ver != 0x4F52 && ver != 0x5352) continue;
    const uint32_t off = le ? (uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24)
                            : (uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | uint32_t(p[7]));
    // An offset to the first directory beyond the stream rules the candidate out, and the search
    // goes on with the next byte.
    if (int64_t(off) < size) return i;
  }
  return -1;
}

// Expects the stream to stand on the TIFF header and leaves it there again.
bool LoadExifFromTiffStream(TStream& stream, TIOParamsVals& params, bool WithXMP) {
  const int64_t start = stream.Position();
  {
    bool aborting = false;
    TProgressRec progress(aborting);
    TIOParamsVals tmp;  // ownerless
    std::unique_ptr<TIEMask> mask;
    int numi = 0;
    DecodeTiffStream(nullptr, stream, numi, nullptr, true, false, true, true, mask, true, progress, tmp);
    CopyExifData(tmp, params, false);
    params.EXIF_HasEXIFData = true;
    // CopyExifData does not carry XMP, so it is taken from the scratch record separately, and only
    // on request.
    if (WithXMP) params.SetXMP_Info(tmp.XMP_Info());
  }
  TIEBitmap a, b;
  // Cameras may keep a small image in either of the first two directories, so both are tried; one
  // that is missing or over 400 pixels simply comes back empty.
  ReadThumbnail(stream, start, 0, true, a);
  ReadThumbnail(stream, start, 1, true, b);
  if (!params.EXIF_Bitmap) params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  params.EXIF_Bitmap->FreeImage();
  // An all-black image is a placeholder: it must not hide the other one.
  if (IsAllBlack(a)) a.FreeImage();
  if (IsAllBlack(b)) b.FreeImage();
  if (!a.IsEmpty() && (b.IsEmpty() || b.Width() > a.Width()))
    *params.EXIF_Bitmap = std::move(a);
  else if (!b.IsEmpty() && (a.IsEmpty() || a.Width() > b.Width()))
    *params.EXIF_Bitmap = std::move(b);
  stream.SetPosition(start);
  return true;
}

// In contrast to the EXIF loaders the decoder writes straight into the caller's record, so every
// parameter it sets is kept, not just the EXIF fields. The stream goes back to where it stood.
bool LoadTiffStreamParams(TStream& stream, TIOParamsVals& params) {
  const int64_t start = stream.Position();
  if (!params.EXIF_Bitmap) params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  params.EXIF_Bitmap->FreeImage();
  bool aborting = false;
  TProgressRec progress(aborting);
  std::unique_ptr<TIEMask> mask;
  int numi = 0;
  DecodeTiffStream(nullptr, stream, numi, nullptr, false, false, true, true, mask, true, progress, params);
  stream.SetPosition(start);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Copying

void CopyExifData(const TIOParamsVals& s, TIOParamsVals& d, bool CopyBitmap) {
  // Copying a record onto itself would be wasted work and would hand the maker note its own
  // contents as source.
  if (&s == &d) return;
  d.EXIF_HasEXIFData = s.EXIF_HasEXIFData;
  d.EXIF_ImageDescription = s.EXIF_ImageDescription;
  d.EXIF_Make = s.EXIF_Make;
  d.EXIF_Model = s.EXIF_Model;
  d.SetEXIF_Orientation(s.EXIF_Orientation());
  // Copied past the coupled setters, so a pair such as 299.9994 and 300 arrives unchanged.
  ResolutionAccess::Set(d, s.EXIF_XResolution(), s.EXIF_YResolution(), s.DpiX(), s.DpiY());
  d.EXIF_ResolutionUnit = s.EXIF_ResolutionUnit;
  d.EXIF_Software = s.EXIF_Software;
  d.EXIF_Artist = s.EXIF_Artist;
  d.EXIF_DateTime = s.EXIF_DateTime;
  for (int i = 0; i < 2; ++i) d.SetEXIF_WhitePoint(i, s.EXIF_WhitePoint(i));
  for (int i = 0; i < 6; ++i) d.SetEXIF_PrimaryChromaticities(i, s.EXIF_PrimaryChromaticities(i));
  for (int i = 0; i < 3; ++i) d.SetEXIF_YCbCrCoefficients(i, s.EXIF_YCbCrCoefficients(i));
  d.EXIF_YCbCrPositioning = s.EXIF_YCbCrPositioning;
  for (int i = 0; i < 6; ++i) d.SetEXIF_ReferenceBlackWhite(i, s.EXIF_ReferenceBlackWhite(i));
  d.EXIF_Copyright = s.EXIF_Copyright;
  d.SetEXIF_ExposureTime(s.EXIF_ExposureTime());
  d.SetEXIF_FNumber(s.EXIF_FNumber());
  d.SetEXIF_ExposureProgram(s.EXIF_ExposureProgram());
  for (int i = 0; i < 2; ++i) d.SetEXIF_ISOSpeedRatings(i, s.EXIF_ISOSpeedRatings(i));
  d.EXIF_ExifVersion = s.EXIF_ExifVersion;
  d.EXIF_DateTimeOriginal = s.EXIF_DateTimeOriginal;
  d.EXIF_DateTimeDigitized = s.EXIF_DateTimeDigitized;
  d.SetEXIF_CompressedBitsPerPixel(s.EXIF_CompressedBitsPerPixel());
  d.SetEXIF_ShutterSpeedValue(s.EXIF_ShutterSpeedValue());
  d.SetEXIF_ApertureValue(s.EXIF_ApertureValue());
  d.SetEXIF_BrightnessValue(s.EXIF_BrightnessValue());
  d.SetEXIF_ExposureBiasValue(s.EXIF_ExposureBiasValue());
  d.SetEXIF_MaxApertureValue(s.EXIF_MaxApertureValue());
  d.SetEXIF_SubjectDistance(s.EXIF_SubjectDistance());
  d.SetEXIF_MeteringMode(s.EXIF_MeteringMode());
  d.SetEXIF_LightSource(s.EXIF_LightSource());
  d.SetEXIF_Flash(s.EXIF_Flash());
  d.SetEXIF_FocalLength(s.EXIF_FocalLength());
  d.EXIF_SubsecTime = s.EXIF_SubsecTime;
  d.EXIF_SubsecTimeOriginal = s.EXIF_SubsecTimeOriginal;
  d.EXIF_SubsecTimeDigitized = s.EXIF_SubsecTimeDigitized;
  d.EXIF_FlashPixVersion = s.EXIF_FlashPixVersion;
  d.SetEXIF_ColorSpace(s.EXIF_ColorSpace());
  d.SetEXIF_ExifImageWidth(s.EXIF_ExifImageWidth());
  d.SetEXIF_ExifImageHeight(s.EXIF_ExifImageHeight());
  d.EXIF_RelatedSoundFile = s.EXIF_RelatedSoundFile;
  d.SetEXIF_FocalPlaneXResolution(s.EXIF_FocalPlaneXResolution());
  d.SetEXIF_FocalPlaneYResolution(s.EXIF_FocalPlaneYResolution());
  d.SetEXIF_FocalPlaneResolutionUnit(s.EXIF_FocalPlaneResolutionUnit());
  d.SetEXIF_ExposureIndex(s.EXIF_ExposureIndex());
  d.SetEXIF_SensingMethod(s.EXIF_SensingMethod());
  d.SetEXIF_FileSource(s.EXIF_FileSource());
  d.SetEXIF_SceneType(s.EXIF_SceneType());
  d.EXIF_UserComment = s.EXIF_UserComment;
  d.EXIF_UserCommentCode = s.EXIF_UserCommentCode;
  // The maker note is copied through its handler's own Assign, not by replacing the handler
  // object.
  d.EXIF_MakerNote().Assign(s.EXIF_MakerNote());
  d.EXIF_XPRating = s.EXIF_XPRating;
  d.EXIF_XPTitle = s.EXIF_XPTitle;
  d.EXIF_XPComment = s.EXIF_XPComment;
  d.EXIF_XPAuthor = s.EXIF_XPAuthor;
  d.EXIF_XPKeywords = s.EXIF_XPKeywords;
  d.EXIF_XPSubject = s.EXIF_XPSubject;
  d.EXIF_ExposureMode = s.EXIF_ExposureMode;
  d.EXIF_WhiteBalance = s.EXIF_WhiteBalance;
  d.EXIF_DigitalZoomRatio = s.EXIF_DigitalZoomRatio;
  d.EXIF_FocalLengthIn35mmFilm = s.EXIF_FocalLengthIn35mmFilm;
  d.EXIF_SceneCaptureType = s.EXIF_SceneCaptureType;
  d.EXIF_GainControl = s.EXIF_GainControl;
  d.EXIF_Contrast = s.EXIF_Contrast;
  d.EXIF_Saturation = s.EXIF_Saturation;
  d.EXIF_Sharpness = s.EXIF_Sharpness;
  d.EXIF_SubjectDistanceRange = s.EXIF_SubjectDistanceRange;
  d.EXIF_ImageUniqueID = s.EXIF_ImageUniqueID;
  d.EXIF_GPSVersionID = s.EXIF_GPSVersionID;
  d.EXIF_GPSLatitudeRef = s.EXIF_GPSLatitudeRef;
  d.EXIF_GPSLatitudeDegrees = s.EXIF_GPSLatitudeDegrees;
  d.EXIF_GPSLatitudeMinutes = s.EXIF_GPSLatitudeMinutes;
  d.EXIF_GPSLatitudeSeconds = s.EXIF_GPSLatitudeSeconds;
  d.EXIF_GPSLongitudeRef = s.EXIF_GPSLongitudeRef;
  d.EXIF_GPSLongitudeDegrees = s.EXIF_GPSLongitudeDegrees;
  d.EXIF_GPSLongitudeMinutes = s.EXIF_GPSLongitudeMinutes;
  d.EXIF_GPSLongitudeSeconds = s.EXIF_GPSLongitudeSeconds;
  d.EXIF_GPSAltitudeRef = s.EXIF_GPSAltitudeRef;
  d.EXIF_GPSAltitude = s.EXIF_GPSAltitude;
  d.EXIF_GPSTimeStampHour = s.EXIF_GPSTimeStampHour;
  d.EXIF_GPSTimeStampMinute = s.EXIF_GPSTimeStampMinute;
  d.EXIF_GPSTimeStampSecond = s.EXIF_GPSTimeStampSecond;
  d.EXIF_GPSSatellites = s.EXIF_GPSSatellites;
  d.EXIF_GPSStatus = s.EXIF_GPSStatus;
  d.EXIF_GPSMeasureMode = s.EXIF_GPSMeasureMode;
  d.EXIF_GPSDOP = s.EXIF_GPSDOP;
  d.EXIF_GPSSpeedRef = s.EXIF_GPSSpeedRef;
  d.EXIF_GPSSpeed = s.EXIF_GPSSpeed;
  d.EXIF_GPSTrackRef = s.EXIF_GPSTrackRef;
  d.EXIF_GPSTrack = s.EXIF_GPSTrack;
  d.EXIF_GPSImgDirectionRef = s.EXIF_GPSImgDirectionRef;
  d.EXIF_GPSImgDirection = s.EXIF_GPSImgDirection;
  d.EXIF_GPSMapDatum = s.EXIF_GPSMapDatum;
  d.EXIF_GPSDestLatitudeRef = s.EXIF_GPSDestLatitudeRef;
  d.EXIF_GPSDestLatitudeDegrees = s.EXIF_GPSDestLatitudeDegrees;
  d.EXIF_GPSDestLatitudeMinutes = s.EXIF_GPSDestLatitudeMinutes;
  d.EXIF_GPSDestLatitudeSeconds = s.EXIF_GPSDestLatitudeSeconds;
  d.EXIF_GPSDestLongitudeRef = s.EXIF_GPSDestLongitudeRef;
  d.EXIF_GPSDestLongitudeDegrees = s.EXIF_GPSDestLongitudeDegrees;
  d.EXIF_GPSDestLongitudeMinutes = s.EXIF_GPSDestLongitudeMinutes;
  d.EXIF_GPSDestLongitudeSeconds = s.EXIF_GPSDestLongitudeSeconds;
  d.EXIF_GPSDestBearingRef = s.EXIF_GPSDestBearingRef;
  d.EXIF_GPSDestBearing = s.EXIF_GPSDestBearing;
  d.EXIF_GPSDestDistanceRef = s.EXIF_GPSDestDistanceRef;
  d.EXIF_GPSDestDistance = s.EXIF_GPSDestDistance;
  d.EXIF_GPSDateStamp = s.EXIF_GPSDateStamp;
  d.EXIF_InteropIndex = s.EXIF_InteropIndex;
  d.EXIF_InteropVersion = s.EXIF_InteropVersion;
  // The raw entries go with the fields they shadow; copying one without the other would lose track
  // of which tags the file had.
  d.EXIF_RawEntries = s.EXIF_RawEntries;
  // The stored stream and its digest describe the bitmap, so they move only together with it.
  // Otherwise the target keeps its own three, and a caller such as LoadExifFromBuffer sets them
  // afterwards.
  if (CopyBitmap) {
    d.EXIF_ThumbnailStream = s.EXIF_ThumbnailStream;
    d.EXIF_ThumbnailDigest = s.EXIF_ThumbnailDigest;
  }
  // Last: the presence setters above changed the list.
  d.EXIF_Tags = s.EXIF_Tags;
  // The bitmap is duplicated, so the two records can be changed or freed independently. A source
  // without one leaves the target with none.
  if (CopyBitmap) d.EXIF_Bitmap = s.EXIF_Bitmap ? std::make_unique<TIEBitmap>(*s.EXIF_Bitmap) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Dates, GPS, orientation

void ApplyExifOrientation(TIEBitmap& bitmap, int orientation) {
  if (bitmap.IsEmpty()) return;
  // Angles turn counter-clockwise.
  switch (orientation) {
    case 2: IEFlipHorizontal(bitmap); break;
    // Both flips together are a turn by 180 degrees, which leaves width and height as they are.
    case 3:
      IEFlipVertical(bitmap);
      IEFlipHorizontal(bitmap);
      break;
    case 4: IEFlipVertical(bitmap); break;
    case 5:  // stored transposed
      // Rows ab and cd turned clockwise become ca and db; the flip then gives ac and bd, the
      // transpose. The order matters, as flipping before the same turn gives the other diagonal.
      IERotate(bitmap, -90);
      IEFlipHorizontal(bitmap);
      break;
    // Needs a clockwise quarter turn, hence the negative angle; width and height change places.
    case 6: IERotate(bitmap, -90); break;
    case 7:  // stored transversed
      // Rows ab and cd turned counter-clockwise become bd and ac; the flip gives db and ca,
      // mirrored about the other diagonal.
      IERotate(bitmap, 90);
      IEFlipHorizontal(bitmap);
      break;
    case 8: IERotate(bitmap, 90); break;
    // 1 is already upright; 0 and values outside 1 to 8 are treated the same way, so a bad tag
    // leaves the picture alone.
    default: break;
  }
}
