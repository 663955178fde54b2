// The EXIF, GPS, Interop and Windows XP fields of the parameter record (the EXIF thumbnail can
// be made from the owning TImageIO's bitmap).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "imageio/imageio.h"
#include "imageio/metadata/makernote.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "platform/imageproc.h"
#include "platform/textutil.h"

namespace {

// Everything up to and including the space character counts as blank, so tabs, line ends and NUL
// padding go too. The cast to unsigned keeps bytes from 0x80 up from comparing as negative and
// being cut. Text of blanks alone gives an empty string.
std::string TrimBlanks(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && static_cast<unsigned char>(s[a]) <= ' ') ++a;
  while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
  return s.substr(a, b - a);
}

// 48° 8' 30" N
std::string GpsText(std::string ref, double deg, double min, double sec) {
  ref = TrimBlanks(ref);
  if (!ref.empty() && ref.back() == '\0') ref.pop_back();
  ref = TrimBlanks(ref);
  // Zero degrees with no reference letter is taken as no position at all and gives empty text.
  // Zero degrees with a letter is a real place on the equator or the prime meridian and is still
  // printed.
  if (deg == 0 && ref.empty()) return {};
  // Minutes may carry the seconds as a fraction. Since whole() below drops that fraction, it is
  // moved here: 8.5 minutes with 0 seconds becomes 8' 30".
  if (sec == 0) sec = (min - std::trunc(min)) * 60.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", sec);
  std::string s = buf;
  // snprintf writes the decimal separator of the current C locale, so a comma is turned into a dot
  // to keep the text the same everywhere.
  for (char& c : s)
    if (c == ',') c = '.';
  // Trailing zeros go only when there is a fraction: "30.50" becomes "30.5" and "30.00" becomes
  // "30". Without the test for a dot, the zeros of a whole number could be eaten.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // Converting a non-finite or far too large double to an integer is undefined, so such values are
  // printed as "0" before the cast is reached.
  auto whole = [](double v) {
    if (!std::isfinite(v) || std::fabs(v) > 2e9) return std::string("0");
    return std::to_string(static_cast<long long>(std::trunc(v)));
  };
  return whole(deg) + "\u00B0 " + whole(min) + "' " + s + "\" " + UpperCase(ref);
}

}  // namespace

// Returns 0 for "no date": blank text, the all-zero placeholder, text that is too short, a
// non-digit where a digit belongs, or a date the encoder refuses. The separators are not checked,
// so "2024-03-05T10:20:30" reads the same as "2024:03:05 10:20:30", and text after the seconds is
// ignored.
TDateTime ExifTextToDate(const std::string& text) {
  if (TrimRight(text).find_first_not_of(' ') == std::string::npos || text == "0000:00:00 00:00:00") return 0;
  // 1-based positions of the untrimmed text: year 1-4, month 6-7, day 9-10, time 12-19.
  auto num = [&](size_t pos, size_t len, int& out) {
    // The length is tested before any character is read, so a date without a time fails here
    // instead of reading past the end.
    if (pos + len > text.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The chain stops at the first part that fails, and num() writes its result only on success. All
  // six values are therefore set whenever the encoding below is reached.
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, se))
    return 0;
  TDateTime out = 0;
  if (!TryEncodeDateTime(y, mo, d, h, mi, se, 0, out)) return 0;
  return out;
}

// Counterpart of ExifTextToDate: 0 means no date and gives empty text, so an unset date survives
// the trip both ways. Milliseconds are decoded but dropped, because the text form stops at whole
// seconds.
std::string DateToExifText(TDateTime date) {
  if (date == 0 || !std::isfinite(date)) return {};
  int y, mo, d, h, mi, se, ms;
  DecodeDateTime(date, y, mo, d, h, mi, se, ms);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", y, mo, d, h, mi, se);
  return buf;
}

// Folds the three parts into signed degrees: 48, 8, 30 with "N" gives 48 + 0.13333 + 0.00833 =
// 48.14167, and with "S" the same number negated. Only the first letter of the reference counts,
// in either case; an empty or different reference leaves the sign alone.
double GpsToDecimal(const std::string& ref, double degrees, double minutes, double seconds) {
  double v = degrees + minutes / 60.0 + seconds / 3600.0;
  std::string r = TrimRight(ref);
  while (!r.empty() && r.back() == '\0') r.pop_back();
  if (!r.empty() && (r[0] == 'W' || r[0] == 'S' || r[0] == 'w' || r[0] == 's')) v = -v;
  return v;
}

// Inverse of GpsToDecimal. The pair holds the letter for negative values first and the one for
// zero and positive values second, so "SN" with -48.141666... gives "S", 48, 8, 30. The sign lives
// in the letter alone and the three numbers come out non-negative.
void DecimalToGps(const std::string& pair, double value, std::string& ref, double& degrees, double& minutes,
                  double& seconds) {
  const char first = pair.size() > 0 ? pair[0] : 'S', second = pair.size() > 1 ? pair[1] : 'N';
  ref = std::string(1, value < 0 ? first : second);
  // NaN and infinity become 0 degrees, so that no non-finite part reaches the record.
  const double a = std::isfinite(value) ? std::fabs(value) : 0.0;
  degrees = std::trunc(a);
  const double m = (a - degrees) * 60.0;
  minutes = std::trunc(m);
  seconds = (m - minutes) * 60.0;
  // Binary fractions turn 30" into 29.99999999...: snap to a micro-second and carry.
  seconds = std::round(seconds * 1e6) / 1e6;
  // Rounding can lift 59.9999999 to 60, which is no valid seconds value; it becomes 0 and adds a
  // minute.
  if (seconds >= 60.0) {
    seconds -= 60.0;
    minutes += 1;
  }
  // Must follow the carry from the seconds, since that carry may be what brings the minutes to 60:
  // 47° 59' 60" ends as 48° 0' 0".
  if (minutes >= 60.0) {
    minutes -= 60.0;
    degrees += 1;
  }
}

namespace {

// The sign is tested before the cast to size_t, and any index outside the array yields the
// caller's "absent" value instead of a read out of bounds.
template <typename T, size_t N>
T GetAt(const std::array<T, N>& a, int i, T absent) {
  return i >= 0 && size_t(i) < N ? a[size_t(i)] : absent;
}
// Writes outside the array are dropped silently; the array never grows.
template <typename T, size_t N>
void SetAt(std::array<T, N>& a, int i, T v) {
  if (i >= 0 && size_t(i) < N) a[size_t(i)] = v;
}

}  // namespace

// Puts each field back to the value that stands for "not present". That is -1 where 0 could be a
// real setting, and 0 or empty text elsewhere. A new EXIF field needs a line here, or its old
// value survives into the next image.
void TIOParamsVals::ResetEXIF() {
  EXIF_Tags.clear();
  EXIF_RawEntries.clear();
  EXIF_ThumbnailStream.clear();
  EXIF_ThumbnailDigest = 0;
  EXIF_HasEXIFData = false;
  EXIF_Bitmap.reset();
  fEXIF_Orientation = 0;
  EXIF_ImageDescription.clear();
  EXIF_Make.clear();
  EXIF_Model.clear();
  // The resolution fields are written directly, not through SetEXIF_XResolution and
  // SetEXIF_YResolution, which would also overwrite the record's DPI.
  fEXIF_XResolution = 0;
  fEXIF_YResolution = 0;
  EXIF_ResolutionUnit = 0;
  EXIF_Software.clear();
  EXIF_Artist.clear();
  EXIF_DateTime.clear();
  // The same -1 that the indexed getters return for an index out of range, so callers test for one
  // value only.
  fEXIF_WhitePoint.fill(-1);
  fEXIF_PrimaryChromaticities.fill(-1);
  fEXIF_YCbCrCoefficients.fill(-1);
  EXIF_YCbCrPositioning = -1;
  fEXIF_ReferenceBlackWhite.fill(-1);
  EXIF_Copyright.clear();
  fEXIF_ExposureTime = -1;
  fEXIF_FNumber = -1;
  fEXIF_ExposureProgram = -1;
  fEXIF_ISOSpeedRatings.fill(0);
  EXIF_ExifVersion.clear();
  EXIF_DateTimeOriginal.clear();
  EXIF_DateTimeDigitized.clear();
  fEXIF_CompressedBitsPerPixel = 0;
  fEXIF_ShutterSpeedValue = -1;
  fEXIF_ApertureValue = -1;
  // Brightness and exposure bias can be negative, so -1 would be a plausible reading; -1000 lies
  // outside the usable range and marks absence.
  fEXIF_BrightnessValue = -1000;
  fEXIF_ExposureBiasValue = -1000;
  fEXIF_MaxApertureValue = -1000;
  fEXIF_SubjectDistance = -1;
  fEXIF_MeteringMode = -1;
  fEXIF_LightSource = -1;
  fEXIF_Flash = -1;
  fEXIF_FocalLength = -1;
  EXIF_SubsecTime.clear();
  EXIF_SubsecTimeOriginal.clear();
  EXIF_SubsecTimeDigitized.clear();
  EXIF_FlashPixVersion.clear();
  fEXIF_ColorSpace = -1;
  fEXIF_ExifImageWidth = 0;
  fEXIF_ExifImageHeight = 0;
  EXIF_RelatedSoundFile.clear();
  fEXIF_FocalPlaneXResolution = -1;
  fEXIF_FocalPlaneYResolution = -1;
  fEXIF_FocalPlaneResolutionUnit = -1;
  fEXIF_ExposureIndex = -1;
  fEXIF_SensingMethod = -1;
  fEXIF_FileSource = -1;
  fEXIF_SceneType = -1;
  EXIF_UserComment.clear();
  EXIF_UserCommentCode.clear();
  // The maker note object is emptied in place and not replaced, so the pointer has to be valid
  // here and stays so afterwards.
  fEXIF_MakerNote->Clear();
  EXIF_XPRating = -1;
  EXIF_XPTitle.clear();
  EXIF_XPComment.clear();
  EXIF_XPAuthor.clear();
  EXIF_XPKeywords.clear();
  EXIF_XPSubject.clear();
  EXIF_ExposureMode = -1;
  EXIF_WhiteBalance = -1;
  EXIF_DigitalZoomRatio = -1;
  EXIF_FocalLengthIn35mmFilm = -1;
  EXIF_SceneCaptureType = -1;
  EXIF_GainControl = -1;
  EXIF_Contrast = -1;
  EXIF_Saturation = -1;
  EXIF_Sharpness = -1;
  EXIF_SubjectDistanceRange = -1;
  EXIF_ImageUniqueID.clear();
  EXIF_GPSVersionID.clear();
  EXIF_GPSLatitudeRef.clear();
  EXIF_GPSLatitudeDegrees = EXIF_GPSLatitudeMinutes = EXIF_GPSLatitudeSeconds = 0;
  EXIF_GPSLongitudeRef.clear();
  EXIF_GPSLongitudeDegrees = EXIF_GPSLongitudeMinutes = EXIF_GPSLongitudeSeconds = 0;
  EXIF_GPSAltitudeRef.clear();
  EXIF_GPSAltitude = EXIF_GPSTimeStampHour = EXIF_GPSTimeStampMinute = EXIF_GPSTimeStampSecond = 0;
  EXIF_GPSSatellites.clear();
  EXIF_GPSStatus.clear();
  EXIF_GPSMeasureMode.clear();
  EXIF_GPSDOP = 0;
  EXIF_GPSSpeedRef.clear();
  EXIF_GPSSpeed = 0;
  EXIF_GPSTrackRef.clear();
  EXIF_GPSTrack = 0;
  EXIF_GPSImgDirectionRef.clear();
  EXIF_GPSImgDirection = 0;
  EXIF_GPSMapDatum.clear();
  EXIF_GPSDestLatitudeRef.clear();
  EXIF_GPSDestLatitudeDegrees = EXIF_GPSDestLatitudeMinutes = EXIF_GPSDestLatitudeSeconds = 0;
  EXIF_GPSDestLongitudeRef.clear();
  EXIF_GPSDestLongitudeDegrees = EXIF_GPSDestLongitudeMinutes = EXIF_GPSDestLongitudeSeconds = 0;
  EXIF_GPSDestBearingRef.clear();
  EXIF_GPSDestBearing = 0;
  EXIF_GPSDestDistanceRef.clear();
  EXIF_GPSDestDistance = 0;
  EXIF_GPSDateStamp.clear();
  EXIF_InteropIndex.clear();
  EXIF_InteropVersion.clear();

  // The EXIF block read with the image goes too (only the first one).
  TIEMarkerList& ml = *fJPEG_MarkerList;
  for (int i = 0; i < ml.Count(); ++i) {
    // 0xE1 is the JPEG APP1 marker. XMP packets travel in APP1 as well, which is why the signature
    // is compared below before anything is deleted.
    if (ml.MarkerType(i) != 0xE1) continue;
    const uint8_t* d = ml.MarkerData(i);
    // The length test comes before memcmp, which reads five bytes, the terminating NUL of "Exif"
    // among them.
    if (d && ml.MarkerLength(i) >= 5 && std::memcmp(d, "Exif\0", 5) == 0) {
      ml.DeleteMarker(i);
      break;
    }
  }
}

// Adds a tag at most once, which lets UnmarkExifTag stop at the first match.
void TIOParamsVals::MarkExifTag(int32_t tag) {
  if (!ExifTagMarked(tag)) EXIF_Tags.push_back(tag);
}

void TIOParamsVals::UnmarkExifTag(int32_t tag) {
  for (auto it = EXIF_Tags.begin(); it != EXIF_Tags.end(); ++it)
    if (*it == tag) {
      // erase invalidates the iterator, so the loop has to be left at once.
      EXIF_Tags.erase(it);
      return;
    }
}

bool TIOParamsVals::ExifTagMarked(int32_t tag) const {
  for (int32_t t : EXIF_Tags)
    if (t == tag) return true;
  return false;
}

// The DPI takes the whole part, so 72.5 gives 72, while the EXIF field keeps the fraction. Values
// that are not finite or would not fit 32 bits set the DPI to 0. The field is stored last and so
// ends up as v whatever SetDpiX does.
void TIOParamsVals::SetEXIF_XResolution(double v) {
  SetDpiX(std::isfinite(v) && std::fabs(v) < 2e9 ? int32_t(std::trunc(v)) : 0);
  fEXIF_XResolution = v;
}

void TIOParamsVals::SetEXIF_YResolution(double v) {
  SetDpiY(std::isfinite(v) && std::fabs(v) < 2e9 ? int32_t(std::trunc(v)) : 0);
  fEXIF_YResolution = v;
}

double TIOParamsVals::EXIF_WhitePoint(int i) const { return GetAt(fEXIF_WhitePoint, i, -1.0); }
void TIOParamsVals::SetEXIF_WhitePoint(int i, double v) { SetAt(fEXIF_WhitePoint, i, v); }
double TIOParamsVals::EXIF_PrimaryChromaticities(int i) const { return GetAt(fEXIF_PrimaryChromaticities, i, -1.0); }
void TIOParamsVals::SetEXIF_PrimaryChromaticities(int i, double v) { SetAt(fEXIF_PrimaryChromaticities, i, v); }
double TIOParamsVals::EXIF_YCbCrCoefficients(int i) const { return GetAt(fEXIF_YCbCrCoefficients, i, -1.0); }
void TIOParamsVals::SetEXIF_YCbCrCoefficients(int i, double v) { SetAt(fEXIF_YCbCrCoefficients, i, v); }
double TIOParamsVals::EXIF_ReferenceBlackWhite(int i) const { return GetAt(fEXIF_ReferenceBlackWhite, i, -1.0); }
void TIOParamsVals::SetEXIF_ReferenceBlackWhite(int i, double v) { SetAt(fEXIF_ReferenceBlackWhite, i, v); }
int32_t TIOParamsVals::EXIF_ISOSpeedRatings(int i) const { return GetAt(fEXIF_ISOSpeedRatings, i, int32_t(0)); }
void TIOParamsVals::SetEXIF_ISOSpeedRatings(int i, int32_t v) { SetAt(fEXIF_ISOSpeedRatings, i, v); }

// The text is what is stored; the date forms convert on each call. Reading text that is no date
// gives 0, and setting 0 clears the text.
TDateTime TIOParamsVals::EXIF_DateTime2() const { return ExifTextToDate(EXIF_DateTime); }
void TIOParamsVals::SetEXIF_DateTime2(TDateTime v) { EXIF_DateTime = DateToExifText(v); }
TDateTime TIOParamsVals::EXIF_DateTimeOriginal2() const { return ExifTextToDate(EXIF_DateTimeOriginal); }
void TIOParamsVals::SetEXIF_DateTimeOriginal2(TDateTime v) { EXIF_DateTimeOriginal = DateToExifText(v); }
TDateTime TIOParamsVals::EXIF_DateTimeDigitized2() const { return ExifTextToDate(EXIF_DateTimeDigitized); }
void TIOParamsVals::SetEXIF_DateTimeDigitized2(TDateTime v) { EXIF_DateTimeDigitized = DateToExifText(v); }

double TIOParamsVals::EXIF_GPSLatitude() const {
  return GpsToDecimal(EXIF_GPSLatitudeRef, EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes,
                           EXIF_GPSLatitudeSeconds);
}

// Rewrites the reference and all three parts together, so they cannot disagree about the sign.
void TIOParamsVals::SetEXIF_GPSLatitude(double v) {
  DecimalToGps("SN", v, EXIF_GPSLatitudeRef, EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes,
                    EXIF_GPSLatitudeSeconds);
}

double TIOParamsVals::EXIF_GPSLongitude() const {
  return GpsToDecimal(EXIF_GPSLongitudeRef, EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes,
                           EXIF_GPSLongitudeSeconds);
}

void TIOParamsVals::SetEXIF_GPSLongitude(double v) {
  DecimalToGps("WE", v, EXIF_GPSLongitudeRef, EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes,
                    EXIF_GPSLongitudeSeconds);
}

std::string TIOParamsVals::EXIF_GPSLatitude_Str() const {
  return GpsText(EXIF_GPSLatitudeRef, EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes, EXIF_GPSLatitudeSeconds);
}

std::string TIOParamsVals::EXIF_GPSLongitude_Str() const {
  return GpsText(EXIF_GPSLongitudeRef, EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes, EXIF_GPSLongitudeSeconds);
}

// Normalises the position and the destination by turning each into decimal degrees and back. 48°
// 8.5' 0" becomes 48° 8' 30", and -48 with "N" becomes 48 with "S".
void TIOParamsVals::AdjustGPSCoordinates() {
  // The members are references to the record's own fields, so writing through a group changes the
  // record itself.
  struct Group {
    const char* pair;
    AnsiString& ref;
    double &deg, &min, &sec;
  };
  Group groups[] = {
      {"SN", EXIF_GPSLatitudeRef, EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes, EXIF_GPSLatitudeSeconds},
      {"WE", EXIF_GPSLongitudeRef, EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes, EXIF_GPSLongitudeSeconds},
      {"SN", EXIF_GPSDestLatitudeRef, EXIF_GPSDestLatitudeDegrees, EXIF_GPSDestLatitudeMinutes,
       EXIF_GPSDestLatitudeSeconds},
      {"WE", EXIF_GPSDestLongitudeRef, EXIF_GPSDestLongitudeDegrees, EXIF_GPSDestLongitudeMinutes,
       EXIF_GPSDestLongitudeSeconds},
  };
  for (Group& g : groups) {
    // The value has to be complete in a local before DecimalToGps starts, because that call
    // overwrites the very fields it was computed from.
    const double v = GpsToDecimal(g.ref, g.deg, g.min, g.sec);
    DecimalToGps(g.pair, v, g.ref, g.deg, g.min, g.sec);
  }
}

// An empty source or a size below 1 leaves the present thumbnail alone. The new one is built aside
// and replaces the old only after resampling, so bmp may even be the current thumbnail.
void TIOParamsVals::UpdateEXIFThumbnail(const TIEBitmap& bmp, int Width, int Height, TResampleFilter ResampleFilter) {
  if (bmp.IsEmpty() || Width <= 0 || Height <= 0) return;
  auto thumb = std::make_unique<TIEBitmap>();
  IEResample(bmp, *thumb, Width, Height, ResampleFilter);
  EXIF_Bitmap = std::move(thumb);
}

// Uses the owner's bitmap as the source; a record without an owner, or an owner without a bitmap,
// is left unchanged.
void TIOParamsVals::UpdateEXIFThumbnail(int Width, int Height, TResampleFilter ResampleFilter) {
  if (!fImageIO || !fImageIO->IEBitmap()) return;
  UpdateEXIFThumbnail(*fImageIO->IEBitmap(), Width, Height, ResampleFilter);
}
