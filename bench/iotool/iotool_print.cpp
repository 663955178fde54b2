// iotool's printing: PAM output of pixels, and the parameters and metadata of an image as
// NAME=value lines that scripts compare with other programs.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "formats/dicom/dicom_dict.h"
#include "formats/dicom/dicom_tags.h"
#include "imageio/imageio.h"
#include "imageio/metadata/icc.h"
#include "imageio/metadata/makernote.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "iotool.h"
#include "platform/byteorder.h"
#include "platform/streams.h"
#include "platform/textutil.h"

namespace iotool {

// Writes the bitmap as PAM: 16-bit samples (big-endian) for 16-bit-per-channel formats.
bool WritePam(TIEBitmap& bmp, const std::string& path) {
  const int w = bmp.Width(), h = bmp.Height();
  const TIEPixelFormat pf = bmp.PixelFormat();
  const bool wide = pf == ie16g || pf == ie48RGB;
  const bool gray = pf == ie1g || pf == ie8g || pf == ie16g || pf == ie32f;
  const bool alpha = bmp.HasAlphaChannel();
  const int depth = (gray ? 1 : 3) + (alpha ? 1 : 0);
  std::string tupl = std::string(gray ? "GRAYSCALE" : "RGB") + (alpha ? "_ALPHA" : "");
  std::string head = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                     std::to_string(depth) + "\nMAXVAL " + (wide ? "65535" : "255") + "\nTUPLTYPE " + tupl +
                     "\nENDHDR\n";
  const size_t rowBytes = size_t(w) * size_t(depth) * (wide ? 2 : 1);
  std::vector<uint8_t> row;
  row.reserve(rowBytes);
  // Rows go to the file through a buffer of a fixed 256 KiB or so, allocated once: the picture is
  // never held twice, and nothing grows beside it (a caller's peak is the bitmap and little more).
  constexpr size_t kFlushAt = size_t(256) << 10;
  std::unique_ptr<TIEWideFileStream> file;
  try {
    file = std::make_unique<TIEWideFileStream>(path, fmCreate);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "iotool: %s: %s\n", path.c_str(), ExceptionReason(e, "cannot be created").c_str());
    return false;
  }
  // Its bytes are not cleared first: every one is written before it goes out.
  const size_t outCap = std::min(kFlushAt, head.size() + rowBytes * size_t(h)) + rowBytes;
  const auto out = std::make_unique_for_overwrite<uint8_t[]>(outCap);
  size_t outLen = 0;
  bool failed = false;
  auto flush = [&] {
    if (!failed && file->Write(out.get(), int64_t(outLen)) != int64_t(outLen)) {
      std::fprintf(stderr, "iotool: %s: cannot be written (the file system took fewer bytes than given)\n",
                   path.c_str());
      failed = true;
    }
    outLen = 0;
  };
  auto put = [&] {
    std::memcpy(out.get() + outLen, row.data(), row.size());
    outLen += row.size();
    if (outLen >= kFlushAt) flush();
  };
  std::memcpy(out.get(), head.data(), head.size());
  outLen = head.size();
  TIEBitmap* a = alpha ? &bmp.AlphaChannel() : nullptr;
  auto put16 = [&](uint16_t v) {
    row.push_back(uint8_t(v >> 8));
    row.push_back(uint8_t(v));
  };
  for (int y = 0; y < h; ++y) {
    row.clear();
    const uint8_t* src = bmp.ScanLine(y);
    const uint8_t* al = a ? a->ScanLine(y) : nullptr;
    // The common formats a row at a time; the rest pixel by pixel below.
    if (!al && (pf == ie24RGB || pf == ie8g)) {
      // Straight into the output buffer.
      if (pf == ie8g) std::memcpy(out.get() + outLen, src, size_t(w));
      else CopySwapping3(src, out.get() + outLen, size_t(w));
      outLen += rowBytes;
      if (outLen >= kFlushAt) flush();
      continue;
    }
    for (int x = 0; x < w; ++x) {
      switch (pf) {
        case ie16g: put16(reinterpret_cast<const uint16_t*>(src)[x]); break;
        case ie48RGB: {
          const TRGB48& p = reinterpret_cast<const TRGB48*>(src)[x];
          put16(p.r);
          put16(p.g);
          put16(p.b);
          break;
        }
        case ie8g: row.push_back(src[x]); break;
        case ie1g: row.push_back(bmp.Pixels_ie1g(x, y) ? 255 : 0); break;
        case ie32f: {
          float f = reinterpret_cast<const float*>(src)[x];
          row.push_back(uint8_t(std::clamp(f, 0.0f, 1.0f) * 255.0f + 0.5f));
          break;
        }
        case ie24RGB: {
          const uint8_t* p = src + 3 * size_t(x);
          row.push_back(p[2]);
          row.push_back(p[1]);
          row.push_back(p[0]);
          break;
        }
        default: {
          TRGB c = bmp.GetPixelRGB(x, y);
          row.push_back(c.r);
          row.push_back(c.g);
          row.push_back(c.b);
        }
      }
      if (al) {
        if (wide) put16(uint16_t(al[x] * 257));
        else row.push_back(al[x]);
      }
    }
    put();
  }
  flush();
  return !failed;
}

void PrintDicomElements(const TIEDicomTags& Tags);

namespace {

// Which tags the file held, from the entries the EXIF reader keeps as read (every entry of a
// classic TIFF directory, and a mark when the GPS directory had no version): the record gives
// absent tags defaults (orientation 1, a GPS version, zero values). Where a directory has no
// entries kept (BigTIFF), a value other than the absent one counts as present.
class TExifPresence {
public:
  enum { kIfd0 = 0, kExif = 1, kGps = 2 };
  explicit TExifPresence(const TIOParamsVals& p) : p_(p) {
    for (const TIOParamsVals::TExifRawEntry& e : p.EXIF_RawEntries) {
      known_[e.Ifd & 3] = true;
      if (!IsNoVersionMark(e)) tags_.push_back(uint32_t(e.Ifd & 3) << 16 | e.Tag);
    }
  }
  bool Has(int ifd, uint16_t tag, bool Otherwise) const {
    if (!known_[ifd]) return Otherwise;
    return std::find(tags_.begin(), tags_.end(), uint32_t(ifd) << 16 | tag) != tags_.end();
  }
  // The first rational of an entry as the file stores it; false when it has none.
  bool Rational(int ifd, uint16_t tag, double& v) const {
    for (const TIOParamsVals::TExifRawEntry& e : p_.EXIF_RawEntries)
      if (e.Ifd == ifd && e.Tag == tag && e.Type == 5 && e.Data.size() >= 8) {
        const uint32_t den = LoadLE32(e.Data.data() + 4);
        if (den == 0) return false;
        v = double(LoadLE32(e.Data.data())) / den;
        return true;
      }
    return false;
  }
  static bool IsNoVersionMark(const TIOParamsVals::TExifRawEntry& e) { return e.Ifd == 2 && e.Tag == 0 && e.Count == 0; }

private:
  const TIOParamsVals& p_;
  bool known_[4] = {false, false, false, false};
  std::vector<uint32_t> tags_;
};

}  // namespace

void PrintMeta(TIOParamsVals& p) {
  auto s = [](const char* name, const std::string& v) {
    if (!v.empty()) std::printf("%s=%s\n", name, BytesToUtf8(v).c_str());
  };
  auto w = [](const char* name, const std::u16string& v) {
    if (!v.empty()) std::printf("%s=%s\n", name, Utf16ToUtf8(v).c_str());
  };
  auto i = [](const char* name, int v) {
    if (v != -1) std::printf("%s=%d\n", name, v);
  };
  auto d = [](const char* name, double v) { std::printf("%s=%s\n", name, FloatToDotStr(v).c_str()); };
  const TExifPresence has(p);
  std::printf("EXIF_HasEXIFData=%d\n", p.EXIF_HasEXIFData ? 1 : 0);
#define S(f) s(#f, p.f)
#define W(f) w(#f, p.f)
#define I(f) i(#f, p.f)
  S(EXIF_ImageDescription); S(EXIF_Make); S(EXIF_Model); S(EXIF_Software); S(EXIF_Artist); S(EXIF_DateTime);
  S(EXIF_Copyright); S(EXIF_ExifVersion); S(EXIF_DateTimeOriginal); S(EXIF_DateTimeDigitized);
  S(EXIF_SubsecTime); S(EXIF_SubsecTimeOriginal); S(EXIF_SubsecTimeDigitized); S(EXIF_FlashPixVersion);
  S(EXIF_RelatedSoundFile); W(EXIF_UserComment);
  if (has.Has(TExifPresence::kExif, 37510, !p.EXIF_UserComment.empty())) S(EXIF_UserCommentCode);
  I(EXIF_XPRating);
  W(EXIF_XPTitle); W(EXIF_XPComment); W(EXIF_XPAuthor); W(EXIF_XPKeywords); W(EXIF_XPSubject);
  I(EXIF_YCbCrPositioning); I(EXIF_ExposureMode); I(EXIF_WhiteBalance); I(EXIF_FocalLengthIn35mmFilm);
  I(EXIF_SceneCaptureType); I(EXIF_GainControl); I(EXIF_Contrast); I(EXIF_Saturation); I(EXIF_Sharpness);
  I(EXIF_SubjectDistanceRange); S(EXIF_ImageUniqueID);
  // GPS tags the file holds: the record gives a GPS directory a version and zero values for what
  // it lacks, and its entries as read say which tags were there (unknown when there are none,
  // e.g. BigTIFF: then a zero value counts as absent).
  if (has.Has(TExifPresence::kGps, 0, !p.EXIF_GPSVersionID.empty())) S(EXIF_GPSVersionID);
  if (!p.EXIF_GPSLatitudeRef.empty()) {
    S(EXIF_GPSLatitudeRef);
    d("EXIF_GPSLatitude", p.EXIF_GPSLatitudeDegrees + p.EXIF_GPSLatitudeMinutes / 60 + p.EXIF_GPSLatitudeSeconds / 3600);
  }
  if (!p.EXIF_GPSLongitudeRef.empty()) {
    S(EXIF_GPSLongitudeRef);
    d("EXIF_GPSLongitude",
      p.EXIF_GPSLongitudeDegrees + p.EXIF_GPSLongitudeMinutes / 60 + p.EXIF_GPSLongitudeSeconds / 3600);
  }
  if (!p.EXIF_GPSAltitudeRef.empty()) {
    S(EXIF_GPSAltitudeRef);
    d("EXIF_GPSAltitude", p.EXIF_GPSAltitude);
  }
  S(EXIF_GPSSatellites); S(EXIF_GPSStatus); S(EXIF_GPSMeasureMode); S(EXIF_GPSMapDatum); S(EXIF_GPSDateStamp);
  S(EXIF_InteropIndex); S(EXIF_InteropVersion);
  // Numeric fields as stored (rationals as decimals, APEX values unconverted); absent ones (the
  // record's "none" value) are left out.
  auto dn = [&](const char* name, double v, double absent) {
    if (v != absent) d(name, v);
  };
  auto in = [&](const char* name, int v, int absent) {
    if (v != absent) std::printf("%s=%d\n", name, v);
  };
  if (has.Has(TExifPresence::kIfd0, 274, true)) in("EXIF_Orientation", p.EXIF_Orientation(), 0);
  // The record mirrors the image's resolution here (a default one where the file has none); only
  // an EXIF set holds these tags, and their stored values are printed where they are kept.
  if (p.EXIF_HasEXIFData) {
    double v = 0;
    if (has.Rational(TExifPresence::kIfd0, 282, v)) d("EXIF_XResolution", v);
    else if (has.Has(TExifPresence::kIfd0, 282, true)) dn("EXIF_XResolution", p.EXIF_XResolution(), 0);
    if (has.Rational(TExifPresence::kIfd0, 283, v)) d("EXIF_YResolution", v);
    else if (has.Has(TExifPresence::kIfd0, 283, true)) dn("EXIF_YResolution", p.EXIF_YResolution(), 0);
  }
  if (has.Has(TExifPresence::kIfd0, 296, true)) in("EXIF_ResolutionUnit", p.EXIF_ResolutionUnit, 0);
  auto list = [&](const char* name, int n, double (TIOParamsVals::*get)(int) const) {
    std::string v;
    bool any = false;
    for (int k = 0; k < n; ++k) {
      any = any || (p.*get)(k) != -1;
      v += (k ? " " : "") + FloatToDotStr((p.*get)(k));
    }
    if (any) std::printf("%s=%s\n", name, v.c_str());
  };
  list("EXIF_WhitePoint", 2, &TIOParamsVals::EXIF_WhitePoint);
  list("EXIF_PrimaryChromaticities", 6, &TIOParamsVals::EXIF_PrimaryChromaticities);
  list("EXIF_YCbCrCoefficients", 3, &TIOParamsVals::EXIF_YCbCrCoefficients);
  list("EXIF_ReferenceBlackWhite", 6, &TIOParamsVals::EXIF_ReferenceBlackWhite);
  dn("EXIF_ExposureTime", p.EXIF_ExposureTime(), -1);
  dn("EXIF_FNumber", p.EXIF_FNumber(), -1);
  in("EXIF_ExposureProgram", p.EXIF_ExposureProgram(), -1);
  if (p.EXIF_ISOSpeedRatings(0) != 0 || p.EXIF_ISOSpeedRatings(1) != 0) {
    if (p.EXIF_ISOSpeedRatings(1) != 0)
      std::printf("EXIF_ISOSpeedRatings=%d %d\n", p.EXIF_ISOSpeedRatings(0), p.EXIF_ISOSpeedRatings(1));
    else
      std::printf("EXIF_ISOSpeedRatings=%d\n", p.EXIF_ISOSpeedRatings(0));
  }
  dn("EXIF_CompressedBitsPerPixel", p.EXIF_CompressedBitsPerPixel(), 0);
  dn("EXIF_ShutterSpeedValue", p.EXIF_ShutterSpeedValue(), -1);
  dn("EXIF_ApertureValue", p.EXIF_ApertureValue(), -1);
  dn("EXIF_BrightnessValue", p.EXIF_BrightnessValue(), -1000);
  dn("EXIF_ExposureBiasValue", p.EXIF_ExposureBiasValue(), -1000);
  dn("EXIF_MaxApertureValue", p.EXIF_MaxApertureValue(), -1000);
  dn("EXIF_SubjectDistance", p.EXIF_SubjectDistance(), -1);
  in("EXIF_MeteringMode", p.EXIF_MeteringMode(), -1);
  in("EXIF_LightSource", p.EXIF_LightSource(), -1);
  in("EXIF_Flash", p.EXIF_Flash(), -1);
  dn("EXIF_FocalLength", p.EXIF_FocalLength(), -1);
  in("EXIF_ColorSpace", p.EXIF_ColorSpace(), -1);
  in("EXIF_ExifImageWidth", p.EXIF_ExifImageWidth(), 0);
  in("EXIF_ExifImageHeight", p.EXIF_ExifImageHeight(), 0);
  dn("EXIF_FocalPlaneXResolution", p.EXIF_FocalPlaneXResolution(), -1);
  dn("EXIF_FocalPlaneYResolution", p.EXIF_FocalPlaneYResolution(), -1);
  in("EXIF_FocalPlaneResolutionUnit", p.EXIF_FocalPlaneResolutionUnit(), -1);
  dn("EXIF_ExposureIndex", p.EXIF_ExposureIndex(), -1);
  in("EXIF_SensingMethod", p.EXIF_SensingMethod(), -1);
  in("EXIF_FileSource", p.EXIF_FileSource(), -1);
  in("EXIF_SceneType", p.EXIF_SceneType(), -1);
  dn("EXIF_DigitalZoomRatio", p.EXIF_DigitalZoomRatio, -1);
  if (!p.EXIF_GPSVersionID.empty()) {
    if (has.Has(TExifPresence::kGps, 7, p.EXIF_GPSTimeStampHour != 0 || p.EXIF_GPSTimeStampMinute != 0 || p.EXIF_GPSTimeStampSecond != 0))
      std::printf("EXIF_GPSTimeStamp=%s:%s:%s\n", FloatToDotStr(p.EXIF_GPSTimeStampHour).c_str(),
                  FloatToDotStr(p.EXIF_GPSTimeStampMinute).c_str(), FloatToDotStr(p.EXIF_GPSTimeStampSecond).c_str());
    if (has.Has(TExifPresence::kGps, 11, p.EXIF_GPSDOP != 0)) d("EXIF_GPSDOP", p.EXIF_GPSDOP);
    auto pair = [&](const char* refName, const std::string& ref, const char* name, double v) {
      if (ref.empty()) return;
      std::printf("%s=%s\n", refName, ref.c_str());
      d(name, v);
    };
    pair("EXIF_GPSSpeedRef", p.EXIF_GPSSpeedRef, "EXIF_GPSSpeed", p.EXIF_GPSSpeed);
    pair("EXIF_GPSTrackRef", p.EXIF_GPSTrackRef, "EXIF_GPSTrack", p.EXIF_GPSTrack);
    pair("EXIF_GPSImgDirectionRef", p.EXIF_GPSImgDirectionRef, "EXIF_GPSImgDirection", p.EXIF_GPSImgDirection);
    pair("EXIF_GPSDestLatitudeRef", p.EXIF_GPSDestLatitudeRef, "EXIF_GPSDestLatitude",
         p.EXIF_GPSDestLatitudeDegrees + p.EXIF_GPSDestLatitudeMinutes / 60 + p.EXIF_GPSDestLatitudeSeconds / 3600);
    pair("EXIF_GPSDestLongitudeRef", p.EXIF_GPSDestLongitudeRef, "EXIF_GPSDestLongitude",
         p.EXIF_GPSDestLongitudeDegrees + p.EXIF_GPSDestLongitudeMinutes / 60 +
             p.EXIF_GPSDestLongitudeSeconds / 3600);
    pair("EXIF_GPSDestBearingRef", p.EXIF_GPSDestBearingRef, "EXIF_GPSDestBearing", p.EXIF_GPSDestBearing);
    pair("EXIF_GPSDestDistanceRef", p.EXIF_GPSDestDistanceRef, "EXIF_GPSDestDistance", p.EXIF_GPSDestDistance);
  }
  // Entries carried without a field of their own: directory, tag, type and count.
  static const char* const kDirs[] = {"IFD0", "ExifIFD", "GPS", "InteropIFD"};
  for (const TIOParamsVals::TExifRawEntry& e : p.EXIF_RawEntries)
    if (!TExifPresence::IsNoVersionMark(e))
      std::printf("EXIF_Raw_%s_%u=type %u count %u\n", kDirs[e.Ifd & 3], unsigned(e.Tag), unsigned(e.Type),
                unsigned(e.Count));
  if (!p.EXIF_MakerNote().IsEmpty())
    std::printf("EXIF_MakerNote=%d bytes\n", p.EXIF_MakerNote().UnparsedDataLength());
#undef S
#undef W
#undef I
  TIEIPTCInfoList& iptc = p.IPTC_Info();
  for (int k = 0; k < iptc.Count(); ++k)
    std::printf("IPTC_%d_%d=%s\n", iptc.RecordNumber(k), iptc.DataSet(k), iptc.GetStrings(k).c_str());
  std::printf("XMP_Info=%zu\n", p.XMP_Info().size());
  auto icc = [&](const char* name, const TIEICC& profile) {
    std::printf("%s=%lld\n", name, (long long)profile.RawLength());
    s((std::string(name) + "_Description").c_str(), profile.Description());
    s((std::string(name) + "_Copyright").c_str(), profile.Copyright());
  };
  if (p.HasInputICCProfile()) icc("InputICCProfile", p.InputICCProfile());
  if (p.HasOutputICCProfile()) icc("OutputICCProfile", p.OutputICCProfile());
  if (p.FileType == ioDICOM) PrintDicomElements(p.DICOM_Tags());
}

namespace {

// ---- DICOM elements, as dcmdump lists them ----

// The value as dcmdump prints it: text in brackets (without its padding), numbers separated by
// "\", tags as (gggg,eeee), other bytes in hexadecimal; long binary values end in "...".
std::string DicomValueText(const TIEDicomTag& t) {
  const int n = t.DataLen();
  const uint8_t* d = t.DataPtr();
  if (n <= 0 || !d) return "(no value available)";
  if (IEDicomIsTextType(t.DataType)) {
    std::string v(reinterpret_cast<const char*>(d), size_t(n));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
    if (t.DataType != dvUT && t.DataType != dvLT && t.DataType != dvST)
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    // One line per element: line breaks and other control bytes show as '.'.
    for (char& c : v)
      if (uint8_t(c) < 0x20) c = '.';
    return "[" + BytesToUtf8(v) + "]";
  }
  constexpr int kMaxValues = 64;
  std::string out;
  int count = 0;
  auto add = [&](const std::string& v) {
    if (count++) out += '\\';
    out += v;
  };
  char buf[64];
  auto each = [&](int width, auto print) {
    for (int i = 0; i + width <= n; i += width) {
      if (count == kMaxValues) {
        out += "...";
        return;
      }
      add(print(d + i));
    }
  };
  switch (t.DataType) {
    case dvUS: case dvUSorSS:
      each(2, [&](const uint8_t* q) { return std::to_string(LoadLE16(q)); });
      break;
    case dvSS:
      each(2, [&](const uint8_t* q) { return std::to_string(int16_t(LoadLE16(q))); });
      break;
    case dvUL:
      each(4, [&](const uint8_t* q) { return std::to_string(LoadLE32(q)); });
      break;
    case dvSL:
      each(4, [&](const uint8_t* q) { return std::to_string(int32_t(LoadLE32(q))); });
      break;
    case dvUV:
      each(8, [&](const uint8_t* q) { return std::to_string(LoadLE64(q)); });
      break;
    case dvSV:
      each(8, [&](const uint8_t* q) { return std::to_string(int64_t(LoadLE64(q))); });
      break;
    case dvFL:
      each(4, [&](const uint8_t* q) {
        float f;
        const uint32_t u = LoadLE32(q);
        std::memcpy(&f, &u, 4);
        std::snprintf(buf, sizeof buf, "%.8g", double(f));
        return std::string(buf);
      });
      break;
    case dvFD:
      each(8, [&](const uint8_t* q) {
        double f;
        const uint64_t u = LoadLE64(q);
        std::memcpy(&f, &u, 8);
        std::snprintf(buf, sizeof buf, "%.17g", f);
        return std::string(buf);
      });
      break;
    case dvAT:
      each(4, [&](const uint8_t* q) {
        std::snprintf(buf, sizeof buf, "(%04x,%04x)", LoadLE16(q), LoadLE16(q + 2));
        return std::string(buf);
      });
      break;
    case dvOW:
      each(2, [&](const uint8_t* q) {
        std::snprintf(buf, sizeof buf, "%04x", LoadLE16(q));
        return std::string(buf);
      });
      break;
    case dvOF: case dvOL:
      each(4, [&](const uint8_t* q) {
        std::snprintf(buf, sizeof buf, "%08x", LoadLE32(q));
        return std::string(buf);
      });
      break;
    default:  // OB, UN and elements of unknown type
      each(1, [&](const uint8_t* q) {
        std::snprintf(buf, sizeof buf, "%02x", *q);
        return std::string(buf);
      });
      break;
  }
  return out;
}

// The element's name: the dictionary's, for a private element its own creator's (the creator
// element precedes it in the same list).
std::string DicomElementName(const TIEDicomTags& list, const TIEDicomTag& t) {
  if (IsDicomPrivateGroup(t.Group)) {
    if (t.Element == 0) return "Private Group Length";
    if (IsDicomPrivateCreator(t.Group, t.Element)) return "Private Creator";
    if (const uint16_t ce = DicomPrivateCreatorElement(t.Group, t.Element))
      if (const TIEDicomTag* c = list.GetTag(t.Group, ce); c && c->DataLen() > 0)
        if (const DicomPrivateDictionaryEntry* e = LookupDicomPrivateTag(
                reinterpret_cast<const char*>(c->DataPtr()), size_t(c->DataLen()), t.Group, t.Element))
          return e->Description();
    return "Unknown Tag & Data";
  }
  const std::string name = TIEDicomTags::GetTagDescription(t.Group, t.Element);
  return name.empty() ? "Unknown Tag & Data" : name;
}

void PrintDicomList(const TIEDicomTags& list, int depth) {
  const std::string indent(size_t(depth) * 2, ' ');
  for (int i = 0; i < list.Count(); ++i) {
    const TIEDicomTag& t = *list.GetTag(i);
    const uint16_t vr = IEDicomTagTypeToWord(t.DataType == dvUSorSS ? dvUS : t.DataType);
    const std::string name = DicomElementName(list, t);
    if (t.DataType == dvSQ || !t.Children.empty()) {
      std::printf("%s(%04x,%04x) SQ (Sequence with %zu items) # %s\n", indent.c_str(), t.Group, t.Element,
                  t.Children.size(), name.c_str());
      for (const auto& item : t.Children) {
        std::printf("%s  (fffe,e000) na (Item with %d elements) # Item\n", indent.c_str(), item->Count());
        PrintDicomList(*item, depth + 2);
      }
      continue;
    }
    std::printf("%s(%04x,%04x) %c%c %s # %s\n", indent.c_str(), t.Group, t.Element, char(vr & 0xFF), char(vr >> 8),
                DicomValueText(t).c_str(), name.c_str());
  }
}

}  // namespace

// Every element of a DICOM file, nested items indented, one line each: tag, VR, value, name.
void PrintDicomElements(const TIEDicomTags& Tags) { PrintDicomList(Tags, 0); }

namespace {

// The parameters of the input, or its pixels too with --full. False, after the error line, when
// that failed (the caller still prints what the record holds).
bool ReadForPrinting(TImageIO& io, const Options& o) {
  try {
    if (o.Full)
      LoadInput(io, o.Args[0], o);
    else
      ReadParams(io, o.Args[0], o);
    return true;
  } catch (const ToolError& e) {
    std::fprintf(stderr, "iotool: %s\n", e.what());
    return false;
  }
}

}  // namespace

int Info(const Options& o) {
  TImageIO io;
  // A file that cannot be read gets its one error line and no record.
  if (!ReadForPrinting(io, o)) return 1;
  TIOParamsVals& p = io.Params();
  const int w = o.Full ? io.IEBitmap()->Width() : p.Width;
  const int h = o.Full ? io.IEBitmap()->Height() : p.Height;
  const int frames = IsUrl(o.Args[0]) ? p.ImageCount() : FileFrameCount(o.Args[0]);
  // "aborting" stays in the record for the scripts that read it: a record is printed only for a
  // file that was read.
  std::printf("type=%d\nwidth=%d\nheight=%d\nbits=%d\nsamples=%d\ndpix=%d\ndpiy=%d\naborting=0\nframes=%d\n",
              int(p.FileType), w, h, p.BitsPerSample, p.SamplesPerPixel, p.DpiX(), p.DpiY(), frames);
  return 0;
}

int Meta(const Options& o) {
  TImageIO io;
  if (!ReadForPrinting(io, o)) return 1;
  PrintMeta(io.Params());
  return 0;
}

}  // namespace iotool
