// Writing EXIF: the EXIF set of IFD0, its EXIF, GPS and Interop directories, the UserComment and
// the maker note, and the APP1 EXIF block.
#include "imageio/tiff/tiff_exif_write.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "imageio/tiff/tiff_exif.h"
#include "imageio/metadata/makernote.h"
#include "platform/imageproc.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff_write.h"
#include "imageio/metadata/tiffifd.h"
#include "platform/streams.h"
#include "platform/textutil.h"
#include "platform/byteorder.h"

namespace {

constexpr char kUnicodeCode[8] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0};
constexpr char kAsciiCode[8] = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Out-of-line block at an even position; returns the position (clamped to 32 bits).
uint32_t WriteAt(TStream& s, bool& Aborting, const void* data, int64_t n) {
  const int64_t pos = PadStreamToEven(s, Aborting);
  SafeStreamWrite(s, Aborting, data, n);
  if (pos < 0 || pos > int64_t(std::numeric_limits<uint32_t>::max())) Aborting = true;
  return uint32_t(pos);
}

bool Listed(const TIOParamsVals& p, int tag) { return p.ExifTagMarked(tag); }

// Signed APEX values: the writer's rational is unsigned, so the entry's type is set afterwards.
void WriteSignedRational(TIETIFFIFDWriter& w, TStream& s, uint16_t tag, double v, bool& Aborting) {
  w.WriteSingleRational(s, tag, v, Aborting);
  w.Items.back().DataType = TIFF_SRATIONAL;
}

// A 4-byte version text ("0230") as UNDEFINED count 4; other lengths fall back to the default.
void WriteVersion(TIETIFFIFDWriter& w, uint16_t tag, const std::string& value, const char* def) {
  std::string v = value.size() == 4 ? value : std::string(def);
  uint32_t field;
  std::memcpy(&field, v.data(), 4);
  w.AddTag(tag, TIFF_UNDEFINED, field, 4);
}

void WriteShortOrLong(TIETIFFIFDWriter& w, uint16_t tag, int32_t v) {
  if (v >= 0 && v <= 0xFFFF)
    w.WriteSingleShort(tag, uint16_t(v));
  else
    w.WriteSingleLong(tag, uint32_t(v));
}

// Size in bytes of an entry's values, or -1 for an unknown type.
int64_t EntryBytes(const TTIFFTAG& t) {
  const int ts = TiffTypeSize(t.DataType);
  if (ts <= 0) return -1;
  return int64_t(ts) * int64_t(t.DataNum);
}

bool IsPointerTag(uint16_t tag) { return tag == kTagExifIFD || tag == kTagGpsIFD || tag == kTagInteropIFD; }

bool ReadAt(TStream& s, int64_t pos, void* buf, int64_t n) {
  if (pos < 0 || n < 0 || pos + n > s.Size()) return false;
  s.SetPosition(pos);
  return s.Read(buf, n) == n;
}

bool RelocateRec(TStream& s, int64_t base, int64_t ifdPos, int64_t d, int depth) {
  if (depth > 8) return false;
  uint8_t cnt[2];
  if (!ReadAt(s, base + ifdPos, cnt, 2)) return false;
  const uint32_t n = LoadLE16(cnt);
  std::vector<uint8_t> entries(size_t(n) * 12);
  if (n && !ReadAt(s, base + ifdPos + 2, entries.data(), int64_t(entries.size()))) return false;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* e = entries.data() + 12 * i;
    TTIFFTAG t{LoadLE16(e), LoadLE16(e + 2), LoadLE32(e + 4), LoadLE32(e + 8)};
    const int64_t bytes = EntryBytes(t);
    if (bytes < 0) continue;
    if (bytes <= 4) {
      if (!IsPointerTag(t.IdTag)) continue;
      if (!RelocateRec(s, base, t.DataPos, d, depth + 1)) return false;
    } else if (t.IdTag == kTagMakerNote) {
      TIETagsHandlerRelocator(s, base + t.DataPos, d, true, bytes, t.DataPos).Relocate();
    }
    const int64_t off = int64_t(t.DataPos) + d;
    if (off < 0 || off > int64_t(std::numeric_limits<uint32_t>::max())) return false;
    const uint32_t v = uint32_t(off);
    std::memcpy(e + 8, &v, 4);
  }
  if (n) {
    s.SetPosition(base + ifdPos + 2);
    s.WriteBuffer(entries.data(), int64_t(entries.size()));
  }
  return true;
}

std::string WideToAnsi(const WideString& w) { return Utf8ToCp1252(Utf16ToUtf8(w)); }

// Tags that describe a JPEG's compressed data or its DCF rules: a TIFF page says the same with
// its own tags, and readers reject these there.
bool JpegOnlyTag(TIEExifIfd ifd, uint16_t tag) {
  if (ifd == ieeEXIF) return tag == 37121 || tag == 37122 || tag == 40962 || tag == 40963;
  return ifd == ieeInterop && tag == 1;
}

// The values of an entry as numbers (rationals divided out), or as their bytes for text and
// undefined types.
struct TEntryValue {
  bool text = false;
  std::vector<double> nums;
  std::string bytes;
};

TEntryValue DecodeEntry(uint16_t type, uint32_t count, const uint8_t* d) {
  TEntryValue v;
  switch (type) {
    case TIFF_ASCII:
    case TIFF_UNDEFINED:
    case TIFF_BYTE:
      v.text = type != TIFF_BYTE;
      if (v.text) {
        v.bytes.assign(reinterpret_cast<const char*>(d), count);
        while (!v.bytes.empty() && (v.bytes.back() == 0 || v.bytes.back() == ' ')) v.bytes.pop_back();
        return v;
      }
      break;
    default: break;
  }
  for (uint32_t i = 0; i < count; ++i) {
    switch (type) {
      case TIFF_BYTE: v.nums.push_back(d[i]); break;
      case TIFF_SBYTE: v.nums.push_back(int8_t(d[i])); break;
      case TIFF_SHORT: v.nums.push_back(LoadLE16(d + 2 * i)); break;
      case TIFF_SSHORT: v.nums.push_back(int16_t(LoadLE16(d + 2 * i))); break;
      case TIFF_LONG: v.nums.push_back(LoadLE32(d + 4 * i)); break;
      case TIFF_SLONG: v.nums.push_back(int32_t(LoadLE32(d + 4 * i))); break;
      // A zero denominator reads as the numerator over 1, as the reader gives it to the field:
      // a field still holding that value keeps the entry's own terms (0/0, "unknown", stays so).
      case TIFF_RATIONAL: {
        const uint32_t den = LoadLE32(d + 8 * i + 4);
        v.nums.push_back(double(LoadLE32(d + 8 * i)) / double(den == 0 ? 1u : den));
        break;
      }
      case TIFF_SRATIONAL: {
        const int32_t den = int32_t(LoadLE32(d + 8 * i + 4));
        v.nums.push_back(double(int32_t(LoadLE32(d + 8 * i))) / double(den == 0 ? 1 : den));
        break;
      }
      default: v.text = true; v.bytes.assign(reinterpret_cast<const char*>(d), TiffTypeSize(type) * size_t(count)); return v;
    }
  }
  return v;
}

bool SameValue(const TEntryValue& a, const TEntryValue& b, bool sexagesimal) {
  if (a.text || b.text) return a.text == b.text && a.bytes == b.bytes;
  auto close = [](double x, double y) { return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(x)); };
  if (sexagesimal && a.nums.size() == 3 && b.nums.size() == 3)
    return close(a.nums[0] * 3600 + a.nums[1] * 60 + a.nums[2], b.nums[0] * 3600 + b.nums[1] * 60 + b.nums[2]);
  if (a.nums.size() != b.nums.size()) return false;
  for (size_t i = 0; i < a.nums.size(); ++i)
    if (!close(a.nums[i], b.nums[i])) return false;
  return true;
}

// Whether the rationals `written` are what the writer makes of the values the entry `e` holds:
// the field still holds the value read from the entry, which then goes back in its own terms
// (numerator and denominator as stored), however the writer would have approximated it.
bool WrittenFromEntry(const TIOParamsVals::TExifRawEntry& e, uint16_t type, uint32_t count, const uint8_t* written) {
  auto rational = [](uint16_t t) { return t == TIFF_RATIONAL || t == TIFF_SRATIONAL; };
  if (!rational(e.Type) || !rational(type) || count != e.Count || e.Data.size() != size_t(e.Count) * 8) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* d = e.Data.data() + 8 * size_t(i);
    double v;
    if (e.Type == TIFF_SRATIONAL) {
      const int32_t den = int32_t(LoadLE32(d + 4));
      v = double(int32_t(LoadLE32(d))) / double(den == 0 ? 1 : den);
    } else {
      const uint32_t den = LoadLE32(d + 4);
      v = double(LoadLE32(d)) / double(den == 0 ? 1u : den);
    }
    int32_t num = 0, den = 1;
    FloatToRational(v, num, den);
    if (LoadLE32(written + 8 * size_t(i)) != uint32_t(num) || LoadLE32(written + 8 * size_t(i) + 4) != uint32_t(den))
      return false;
  }
  return true;
}

// The carried entries of one directory: those no field wrote are added; where a field wrote the
// same value, the entry's own encoding replaces the field's (30/10 stays 30/10, not 3/1).
void WriteRawEntries(TIETIFFIFDWriter& w, TStream& s, const TIOParamsVals& p, TIEExifIfd ifd, bool& Aborting,
                     bool ForJpeg) {
  for (const TIOParamsVals::TExifRawEntry& e : p.EXIF_RawEntries) {
    if (e.Ifd != ifd) continue;
    if (!ForJpeg && JpegOnlyTag(ifd, e.Tag)) continue;
    const int ts = TiffTypeSize(e.Type);
    if (ts <= 0 || uint64_t(ts) * e.Count != e.Data.size()) continue;
    auto it = std::find_if(w.Items.begin(), w.Items.end(), [&](const TTIFFTAG& t) { return t.IdTag == e.Tag; });
    if (it != w.Items.end()) {
      const int wts = TiffTypeSize(it->DataType);
      if (wts <= 0) continue;
      const int64_t n = int64_t(wts) * it->DataNum;
      std::vector<uint8_t> written(size_t(std::max<int64_t>(n, 4)), 0);
      if (n <= 4) {
        std::memcpy(written.data(), &it->DataPos, 4);
      } else {
        const int64_t keep = s.Position();
        const bool ok = ReadAt(s, it->DataPos, written.data(), n);
        s.SetPosition(keep);
        if (!ok) continue;
      }
      if (it->DataType == e.Type && it->DataNum == e.Count &&
          std::equal(e.Data.begin(), e.Data.end(), written.begin()))
        continue;  // already the same bytes
      const bool sexagesimal = ifd == ieeGPS && (e.Tag == 2 || e.Tag == 4 || e.Tag == 7 || e.Tag == 20 || e.Tag == 22);
      if (!WrittenFromEntry(e, it->DataType, it->DataNum, written.data()) &&
          !SameValue(DecodeEntry(it->DataType, it->DataNum, written.data()), DecodeEntry(e.Type, e.Count, e.Data.data()),
                     sexagesimal))
        continue;  // the field holds another value now: it wins
      w.Items.erase(it);
    } else if (e.Shadow) {
      continue;
    }
    if (e.Data.size() <= 4) {
      uint8_t field[4] = {0, 0, 0, 0};
      if (!e.Data.empty()) std::memcpy(field, e.Data.data(), e.Data.size());
      w.AddTag(e.Tag, e.Type, LoadLE32(field), e.Count);
    } else {
      const uint32_t pos = WriteAt(s, Aborting, e.Data.data(), int64_t(e.Data.size()));
      w.AddTag(e.Tag, e.Type, pos, e.Count);
    }
  }
}

bool HasRawEntries(const TIOParamsVals& p, TIEExifIfd ifd) {
  return std::any_of(p.EXIF_RawEntries.begin(), p.EXIF_RawEntries.end(),
                     [&](const TIOParamsVals::TExifRawEntry& e) { return e.Ifd == ifd; });
}

}  // namespace

bool RelocateTiffData(TStream& Stream, int64_t Base, int64_t IfdPos, int64_t Displacement) {
  const int64_t keep = Stream.Position();
  const bool ok = RelocateRec(Stream, Base, IfdPos, Displacement, 0);
  Stream.SetPosition(keep);
  return ok;
}

int64_t EmitIfdBlock(TStream& Stream, TIETIFFIFDWriter& Writer, TStream& Side, bool& Aborting) {
  const int64_t pos = PadStreamToEven(Stream, Aborting);
  const int n = Writer.Count();
  const int64_t sideAt = pos + 2 + 12 * int64_t(n) + 4;  // even, since pos is
  Writer.ReorderTags();
  for (TTIFFTAG& t : Writer.Items) {
    const int64_t bytes = EntryBytes(t);
    if (bytes < 0) continue;
    if (bytes <= 4) {
      if (!IsPointerTag(t.IdTag)) continue;
      // The directory it points to lives in the side stream.
      if (!RelocateTiffData(Side, 0, t.DataPos, sideAt)) Aborting = true;
    } else if (t.IdTag == kTagMakerNote) {
      const int64_t keep = Side.Position();
      TIETagsHandlerRelocator(Side, t.DataPos, sideAt, true, bytes).Relocate();
      Side.SetPosition(keep);
    }
    const int64_t off = int64_t(t.DataPos) + sideAt;
    if (off > int64_t(std::numeric_limits<uint32_t>::max())) Aborting = true;
    t.DataPos = uint32_t(off);
  }
  std::vector<uint8_t> ifd(2 + 12 * size_t(n) + 4, 0);
  PutLE16(ifd.data(), uint16_t(n));
  for (int i = 0; i < n; ++i) {
    const TTIFFTAG& t = Writer.Items[size_t(i)];
    uint8_t* e = ifd.data() + 2 + 12 * size_t(i);
    std::memcpy(e, &t, 12);  // little-endian host, packed 12-byte entry
  }
  SafeStreamWrite(Stream, Aborting, ifd.data(), int64_t(ifd.size()));
  const int64_t sideSize = Side.Size();
  if (sideSize > 0) {
    std::vector<uint8_t> buf(static_cast<size_t>(sideSize));
    Side.SetPosition(0);
    if (Side.Read(buf.data(), sideSize) != sideSize)
      Aborting = true;
    else
      SafeStreamWrite(Stream, Aborting, buf.data(), sideSize);
  }
  return pos;
}

void WriteUserComment(TIETIFFIFDWriter& Writer, TStream& Stream, const AnsiString& Code, bool& Aborting,
                      const WideString& Text) {
  const std::string code = Code.empty() ? std::string(kUnicodeCode, 8) : Code;
  if (Text.empty() || code.size() != 8) return;
  std::string data = code;
  if (code == std::string(kUnicodeCode, 8)) {
    data += Utf16ToLEBytes(Text);
  } else if (code == std::string(kAsciiCode, 8)) {
    data += WideToAnsi(Text);
    data.push_back('\0');
  } else {
    // JIS and undefined codes carry bytes the reader took as ANSI text: write those bytes back
    // (UTF-8 for characters the code page lacks), never UTF-16, so the comment survives saves.
    const std::string utf8 = Utf16ToUtf8(Text);
    const std::string ansi = Utf8ToCp1252(utf8);
    data += Cp1252ToUtf8(ansi) == utf8 ? ansi : utf8;
  }
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    Aborting = true;
    return;
  }
  const uint32_t pos = WriteAt(Stream, Aborting, data.data(), int64_t(data.size()));
  Writer.AddTag(kTagUserComment, TIFF_UNDEFINED, pos, uint32_t(data.size()));
}

void WriteMakerNote(TIETIFFIFDWriter& Writer, TStream& Stream, const TIETagsHandler& Note, bool& Aborting) {
  if (Note.UnparsedDataLength() == 0 && Note.DataBytes().size() <= 12) return;
  // Offsets that count from the note and offsets from the block read alike for a note at the
  // block's very start, where the relocation that places the block could not tell them apart:
  // the note never starts there.
  constexpr int64_t kNoteMinPos = 16;
  if (Stream.Size() < kNoteMinPos) {
    static const uint8_t zeros[kNoteMinPos] = {};
    Stream.SetPosition(Stream.Size());
    SafeStreamWrite(Stream, Aborting, zeros, kNoteMinPos - Stream.Size());
  }
  const int64_t pos = PadStreamToEven(Stream, Aborting);
  if (pos > int64_t(std::numeric_limits<uint32_t>::max())) {
    Aborting = true;
    return;
  }
  // Absolute offsets; the directory writers move them with the block they land in.
  const int64_t n = Note.WriteToStream(Stream, 0);
  if (n > 0) Writer.AddTag(kTagMakerNote, TIFF_UNDEFINED, uint32_t(pos), uint32_t(n));
}

void WriteInteropIfd(TIETIFFIFDWriter& ExifWriter, TStream& Stream, TIOParamsVals& Params, bool& Aborting,
                     bool ForJpeg) {
  TIETIFFIFDWriter w;
  TMemoryStream side;
  if (ForJpeg) w.WriteString(side, 1, Aborting, Params.EXIF_InteropIndex);
  WriteVersion(w, 2, Params.EXIF_InteropVersion, "0100");
  WriteRawEntries(w, side, Params, ieeInterop, Aborting, ForJpeg);
  const int64_t pos = EmitIfdBlock(Stream, w, side, Aborting);
  ExifWriter.WriteSingleLong(kTagInteropIFD, uint32_t(pos));
}

void WriteGpsIfd(TIETIFFIFDWriter& Ifd0Writer, TStream& Stream, TIOParamsVals& Params, bool& Aborting) {
  const TIOParamsVals& p = Params;
  TIETIFFIFDWriter w;
  TMemoryStream side;
  const std::array<uint8_t, 4> ver = TextToGpsVersion(p.EXIF_GPSVersionID);
  // A directory read without a version keeps none, unless the version was set since.
  const bool noVersion = p.EXIF_GPSVersionID == "2.2.0.0" &&
                         std::any_of(p.EXIF_RawEntries.begin(), p.EXIF_RawEntries.end(), [](const auto& e) {
                           return e.Ifd == ieeGPS && e.Tag == 0 && e.Count == 0;
                         });
  if (!noVersion) w.WriteMiniByteString(0, std::string(reinterpret_cast<const char*>(ver.data()), 4));
  auto coord = [&](const std::string& ref, uint16_t refTag, double d, double m, double s) {
    if (ref.empty()) return;
    w.WriteMiniString(refTag, ref);
    const double v[3] = {d, m, s};
    w.WriteMultiRational(side, uint16_t(refTag + 1), v, Aborting);
  };
  auto pair = [&](const std::string& ref, uint16_t refTag, double v) {
    if (ref.empty()) return;
    w.WriteMiniString(refTag, ref);
    w.WriteSingleRational(side, uint16_t(refTag + 1), v, Aborting);
  };
  coord(p.EXIF_GPSLatitudeRef, 1, p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes, p.EXIF_GPSLatitudeSeconds);
  coord(p.EXIF_GPSLongitudeRef, 3, p.EXIF_GPSLongitudeDegrees, p.EXIF_GPSLongitudeMinutes,
        p.EXIF_GPSLongitudeSeconds);
  if (!p.EXIF_GPSAltitudeRef.empty()) {
    int ref = 0;
    try {
      ref = std::stoi(p.EXIF_GPSAltitudeRef);
    } catch (...) {
      ref = 0;
    }
    w.WriteSingleByte(5, uint8_t(ref));
    w.WriteSingleRational(side, 6, p.EXIF_GPSAltitude, Aborting);
  }
  // Only what the record holds: a time of 00:00:00 without a date is taken as no time at all.
  if (p.EXIF_GPSTimeStampHour != 0 || p.EXIF_GPSTimeStampMinute != 0 || p.EXIF_GPSTimeStampSecond != 0 ||
      !p.EXIF_GPSDateStamp.empty()) {
    const double t[3] = {p.EXIF_GPSTimeStampHour, p.EXIF_GPSTimeStampMinute, p.EXIF_GPSTimeStampSecond};
    w.WriteMultiRational(side, 7, t, Aborting);
  }
  w.WriteString(side, 8, Aborting, p.EXIF_GPSSatellites);
  if (!p.EXIF_GPSStatus.empty()) w.WriteMiniString(9, p.EXIF_GPSStatus);
  if (!p.EXIF_GPSMeasureMode.empty()) w.WriteMiniString(10, p.EXIF_GPSMeasureMode);
  if (p.EXIF_GPSDOP != 0) w.WriteSingleRational(side, 11, p.EXIF_GPSDOP, Aborting);
  pair(p.EXIF_GPSSpeedRef, 12, p.EXIF_GPSSpeed);
  pair(p.EXIF_GPSTrackRef, 14, p.EXIF_GPSTrack);
  pair(p.EXIF_GPSImgDirectionRef, 16, p.EXIF_GPSImgDirection);
  w.WriteString(side, 18, Aborting, p.EXIF_GPSMapDatum);
  coord(p.EXIF_GPSDestLatitudeRef, 19, p.EXIF_GPSDestLatitudeDegrees, p.EXIF_GPSDestLatitudeMinutes,
        p.EXIF_GPSDestLatitudeSeconds);
  coord(p.EXIF_GPSDestLongitudeRef, 21, p.EXIF_GPSDestLongitudeDegrees, p.EXIF_GPSDestLongitudeMinutes,
        p.EXIF_GPSDestLongitudeSeconds);
  pair(p.EXIF_GPSDestBearingRef, 23, p.EXIF_GPSDestBearing);
  pair(p.EXIF_GPSDestDistanceRef, 25, p.EXIF_GPSDestDistance);
  w.WriteString(side, 29, Aborting, p.EXIF_GPSDateStamp);
  WriteRawEntries(w, side, p, ieeGPS, Aborting, true);
  const int64_t pos = EmitIfdBlock(Stream, w, side, Aborting);
  Ifd0Writer.WriteSingleLong(kTagGpsIFD, uint32_t(pos));
}

void WriteExifTags(TIETIFFIFDWriter& Writer, TStream& Stream, TIOParamsVals& Params, bool& Aborting, bool ForJpeg) {
  TIOParamsVals& p = Params;
  const std::vector<int>* listed = &p.EXIF_Tags;
  TIETIFFIFDWriter& w = Writer;

  w.WriteString(Stream, 270, Aborting, p.EXIF_ImageDescription);
  // The image's own resolution (else the default one) stands in when the EXIF one was never set:
  // EXIF requires the tags.
  auto res = [](double exif, int dpi, int def) { return exif != 0 ? exif : dpi > 0 ? double(dpi) : double(def); };
  const double xres = res(p.EXIF_XResolution(), p.DpiX(), IEGlobalSettings().DefaultDPIX);
  const double yres = res(p.EXIF_YResolution(), p.DpiY(), IEGlobalSettings().DefaultDPIY);
  if (xres > 0) w.WriteSingleRational(Stream, 282, xres, Aborting);
  if (yres > 0) w.WriteSingleRational(Stream, 283, yres, Aborting);
  const int orient = p.TIFF_Orientation();
  w.WriteSingleShort(274, uint16_t(orient >= 1 && orient <= 8 ? orient : 1));
  w.WriteSingleShort(296, 2);
  w.WriteString(Stream, 305, Aborting, p.EXIF_Software);
  if (p.EXIF_XPRating >= 0) w.WriteSingleShort(18246, uint16_t(std::min(p.EXIF_XPRating, 0xFFFF)));
  w.WriteWideString(Stream, 40091, Aborting, p.EXIF_XPTitle);
  w.WriteWideString(Stream, 40092, Aborting, p.EXIF_XPComment);
  w.WriteWideString(Stream, 40093, Aborting, p.EXIF_XPAuthor);
  w.WriteWideString(Stream, 40094, Aborting, p.EXIF_XPKeywords);
  w.WriteWideString(Stream, 40095, Aborting, p.EXIF_XPSubject);
  w.WriteString(Stream, 315, Aborting, p.EXIF_Artist);
  w.WriteString(Stream, 271, Aborting, p.EXIF_Make);
  w.WriteString(Stream, 272, Aborting, p.EXIF_Model);
  w.WriteString(Stream, 306, Aborting, p.EXIF_DateTime);
  if (p.EXIF_WhitePoint(0) != -1 || p.EXIF_WhitePoint(1) != -1) {
    const double v[2] = {p.EXIF_WhitePoint(0), p.EXIF_WhitePoint(1)};
    w.WriteMultiRational(Stream, 318, v, Aborting);
  }
  // Only the two defined values: the absent value (-1) must not become 65535. A JPEG written
  // here has centred chroma samples, which is what 1 says.
  if (p.EXIF_YCbCrPositioning == 1 || p.EXIF_YCbCrPositioning == 2)
    w.WriteSingleShort(531, uint16_t(p.EXIF_YCbCrPositioning));
  else if (ForJpeg)
    w.WriteSingleShort(531, 1);
  auto array = [&](uint16_t tag, int n, double (TIOParamsVals::*get)(int) const) {
    double v[6];
    bool any = false;
    for (int i = 0; i < n; ++i) {
      v[i] = (p.*get)(i);
      any = any || v[i] != -1;
    }
    if (any) w.WriteMultiRational(Stream, tag, std::span<const double>(v, size_t(n)), Aborting);
  };
  array(319, 6, &TIOParamsVals::EXIF_PrimaryChromaticities);
  array(529, 3, &TIOParamsVals::EXIF_YCbCrCoefficients);
  array(532, 6, &TIOParamsVals::EXIF_ReferenceBlackWhite);
  w.WriteString(Stream, 33432, Aborting, p.EXIF_Copyright);
  WriteRawEntries(w, Stream, p, ieeIFD0, Aborting, ForJpeg);

  // ---- the EXIF IFD ----
  TIETIFFIFDWriter e;
  TMemoryStream side;
  e.WriteSingleRational(side, 33434, p.EXIF_ExposureTime(), Aborting, listed);
  e.WriteSingleRational(side, 33437, p.EXIF_FNumber(), Aborting, listed);
  e.WriteSingleShort(34850, uint16_t(p.EXIF_ExposureProgram()), listed);
  if (p.EXIF_ISOSpeedRatings(1) != 0) {
    const uint16_t v[2] = {uint16_t(p.EXIF_ISOSpeedRatings(0)), uint16_t(p.EXIF_ISOSpeedRatings(1))};
    e.WriteMultiShort(side, 34855, Aborting, v);
  } else if (p.EXIF_ISOSpeedRatings(0) != 0) {
    e.WriteSingleShort(34855, uint16_t(p.EXIF_ISOSpeedRatings(0)));
  }
  WriteVersion(e, 36864, p.EXIF_ExifVersion, "0230");
  if (ForJpeg) e.AddTag(37121, TIFF_UNDEFINED, 0x00030201, 4);  // ComponentsConfiguration Y, Cb, Cr
  e.WriteString(side, 36867, Aborting, p.EXIF_DateTimeOriginal);
  e.WriteString(side, 36868, Aborting, p.EXIF_DateTimeDigitized);
  if (ForJpeg) e.WriteSingleRational(side, 37122, p.EXIF_CompressedBitsPerPixel(), Aborting, listed);
  if (Listed(p, 37377)) WriteSignedRational(e, side, 37377, p.EXIF_ShutterSpeedValue(), Aborting);
  e.WriteSingleRational(side, 37378, p.EXIF_ApertureValue(), Aborting, listed);
  if (Listed(p, 37379)) WriteSignedRational(e, side, 37379, p.EXIF_BrightnessValue(), Aborting);
  if (Listed(p, 37380)) WriteSignedRational(e, side, 37380, p.EXIF_ExposureBiasValue(), Aborting);
  e.WriteSingleRational(side, 37381, p.EXIF_MaxApertureValue(), Aborting, listed);
  e.WriteSingleRational(side, 37382, p.EXIF_SubjectDistance(), Aborting, listed);
  e.WriteSingleShort(37383, uint16_t(p.EXIF_MeteringMode()), listed);
  e.WriteSingleShort(37384, uint16_t(p.EXIF_LightSource()), listed);
  e.WriteSingleShort(37385, uint16_t(p.EXIF_Flash()), listed);
  e.WriteSingleRational(side, 37386, p.EXIF_FocalLength(), Aborting, listed);
  e.WriteString(side, 37520, Aborting, p.EXIF_SubsecTime);
  e.WriteString(side, 37521, Aborting, p.EXIF_SubsecTimeOriginal);
  e.WriteString(side, 37522, Aborting, p.EXIF_SubsecTimeDigitized);
  WriteVersion(e, 40960, p.EXIF_FlashPixVersion, "0100");
  e.WriteSingleShort(40961, uint16_t(p.EXIF_ColorSpace()), listed);
  if (ForJpeg && Listed(p, 40962)) WriteShortOrLong(e, 40962, p.EXIF_ExifImageWidth());
  if (ForJpeg && Listed(p, 40963)) WriteShortOrLong(e, 40963, p.EXIF_ExifImageHeight());
  e.WriteString(side, 40964, Aborting, p.EXIF_RelatedSoundFile);
  e.WriteSingleRational(side, 41486, p.EXIF_FocalPlaneXResolution(), Aborting, listed);
  e.WriteSingleRational(side, 41487, p.EXIF_FocalPlaneYResolution(), Aborting, listed);
  e.WriteSingleShort(41488, uint16_t(p.EXIF_FocalPlaneResolutionUnit()), listed);
  e.WriteSingleRational(side, 41493, p.EXIF_ExposureIndex(), Aborting, listed);
  e.WriteSingleShort(41495, uint16_t(p.EXIF_SensingMethod()), listed);
  e.WriteSingleUndefined(41728, uint8_t(p.EXIF_FileSource()), listed);
  e.WriteSingleUndefined(41729, uint8_t(p.EXIF_SceneType()), listed);
  auto shortIf = [&](uint16_t tag, int32_t v) {
    if (v != -1) e.WriteSingleShort(tag, uint16_t(v));
  };
  shortIf(41986, p.EXIF_ExposureMode);
  shortIf(41987, p.EXIF_WhiteBalance);
  if (p.EXIF_DigitalZoomRatio != -1) e.WriteSingleRational(side, 41988, p.EXIF_DigitalZoomRatio, Aborting);
  shortIf(41989, p.EXIF_FocalLengthIn35mmFilm);
  shortIf(41990, p.EXIF_SceneCaptureType);
  shortIf(41991, p.EXIF_GainControl);
  shortIf(41992, p.EXIF_Contrast);
  shortIf(41993, p.EXIF_Saturation);
  shortIf(41994, p.EXIF_Sharpness);
  shortIf(41996, p.EXIF_SubjectDistanceRange);
  e.WriteString(side, 42016, Aborting, p.EXIF_ImageUniqueID);
  WriteUserComment(e, side, p.EXIF_UserCommentCode, Aborting, p.EXIF_UserComment);
  WriteMakerNote(e, side, p.EXIF_MakerNote(), Aborting);
  if (!p.EXIF_InteropIndex.empty() || HasRawEntries(p, ieeInterop)) WriteInteropIfd(e, side, p, Aborting, ForJpeg);
  WriteRawEntries(e, side, p, ieeEXIF, Aborting, ForJpeg);
  const int64_t exifPos = EmitIfdBlock(Stream, e, side, Aborting);
  w.WriteSingleLong(kTagExifIFD, uint32_t(exifPos));

  if (!p.EXIF_GPSVersionID.empty()) WriteGpsIfd(w, Stream, p, Aborting);
}

namespace {

// The maker note of a little-endian EXIF structure as built here: its file-relative offsets are
// made to count from the start of the file the structure lands in, TiffFilePos bytes in.
void MoveNoteToFile(TMemoryStream& tiff, int64_t TiffFilePos) {
  const std::vector<uint8_t>& t = tiff.Bytes();
  auto find = [&](int64_t ifd, uint16_t tag, TTIFFTAG& out) {
    if (ifd < 8 || ifd + 2 > int64_t(t.size())) return false;
    const int64_t n = LoadLE16(&t[size_t(ifd)]);
    if (ifd + 2 + 12 * n > int64_t(t.size())) return false;
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t* e = &t[size_t(ifd + 2 + 12 * i)];
      if (LoadLE16(e) != tag) continue;
      out = TTIFFTAG{LoadLE16(e), LoadLE16(e + 2), LoadLE32(e + 4), LoadLE32(e + 8)};
      return true;
    }
    return false;
  };
  TTIFFTAG exif{}, note{};
  if (t.size() < 8 || !find(LoadLE32(&t[4]), kTagExifIFD, exif) || !find(exif.DataPos, kTagMakerNote, note)) return;
  if (note.DataType != TIFF_UNDEFINED || note.DataNum <= 4) return;
  const int64_t keep = tiff.Position();
  MakeNoteFileOffsets(tiff, note.DataPos, note.DataNum, true, note.DataPos, TiffFilePos);
  tiff.SetPosition(keep);
}

// IFD1 of an EXIF block: the thumbnail as one JPEG datastream, with the few tags EXIF allows
// there. Appended to `tiff` (whose IFD0 next-offset is patched). False when it cannot be made.
bool AppendThumbnail(TMemoryStream& tiff, const TIEBitmap& bitmap, const std::vector<uint8_t>* stored) {
  TMemoryStream jpeg;
  bool aborting = false;
  if (stored) {
    jpeg.Bytes() = *stored;  // the file's own stream, for the thumbnail it gave
  } else {
    TTiffJpegEncoder enc = TiffJpegEncoder();
    if (!enc) return false;
    TIEBitmap thumb(bitmap);
    if (thumb.PixelFormat() != ie24RGB) thumb.ConvertToPixelFormat(ie24RGB);
    TProgressRec progress(aborting);
    TIOParamsVals jp;
    jp.JPEG_Quality = 80;
    jp.JPEG_ColorSpace = ioJPEG_YCbCr;
    enc(jpeg, thumb, jp, progress);
  }
  const std::vector<uint8_t>& j = jpeg.Bytes();
  if (aborting || j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return false;
  std::vector<uint8_t>& t = tiff.Bytes();
  if (t.size() < 8) return false;
  const uint32_t ifd0 = LoadLE32(&t[4]);
  if (uint64_t(ifd0) + 2 > t.size()) return false;
  const size_t nextField = ifd0 + 2 + 12 * size_t(LoadLE16(&t[ifd0]));
  if (nextField + 4 > t.size()) return false;

  tiff.Seek(0, soEnd);
  TIETIFFIFDWriter w;
  TMemoryStream side;  // the JPEG and the rationals, placed behind the IFD
  bool ab = false;
  const uint32_t at = WriteAt(side, ab, j.data(), int64_t(j.size()));
  w.WriteSingleShort(259, 6);
  w.WriteSingleRational(side, 282, 72, ab);
  w.WriteSingleRational(side, 283, 72, ab);
  w.WriteSingleShort(296, 2);
  w.WriteSingleLong(514, uint32_t(j.size()));
  // 513 holds an offset inline, which relocation leaves alone: place it by hand. The IFD of six
  // entries goes at the next even position, the side data right behind it.
  const int64_t ifdAt = (tiff.Size() + 1) & ~int64_t(1);
  w.WriteSingleLong(513, uint32_t(ifdAt + 2 + 12 * 6 + 4 + at));
  const int64_t pos = EmitIfdBlock(tiff, w, side, ab);
  if (pos != ifdAt) return false;
  if (ab || pos > int64_t(std::numeric_limits<uint32_t>::max())) return false;
  const uint32_t p32 = uint32_t(pos);
  std::memcpy(&tiff.Bytes()[nextField], &p32, 4);
  return true;
}

}  // namespace

std::vector<uint8_t> SaveExifToBuffer(TIOParamsVals& Params, bool WithHeader, int64_t TiffFilePos) {
  std::vector<uint8_t> out;
  const int64_t limit = WithHeader ? kMaxJpegSegmentPayload : std::numeric_limits<int64_t>::max();
  const int64_t head = WithHeader ? 6 : 0;

  // IFD0 with the EXIF set; a JPEG carries IPTC, XMP and ICC in segments of their own.
  TMemoryStream tiff;
  {
    bool aborting = false;
    TProgressRec progress(aborting);
    TIOParamsVals tmp;
    tmp.Assign(Params);
    tmp.EXIF_HasEXIFData = true;
    EncodeTiffExifIfd0(tiff, progress, tmp, WithHeader);
    if (aborting) return out;
  }
  if (tiff.Size() + head > limit) return out;

  // IFD1: the thumbnail, only when the whole block still fits.
  if (Params.EXIF_Bitmap && !Params.EXIF_Bitmap->IsEmpty()) {
    TMemoryStream withThumb(tiff.Bytes());
    const bool unchanged =
        !Params.EXIF_ThumbnailStream.empty() &&
        ExifThumbnailDigest(*Params.EXIF_Bitmap, Params.EXIF_Orientation()) == Params.EXIF_ThumbnailDigest;
    if (AppendThumbnail(withThumb, *Params.EXIF_Bitmap, unchanged ? &Params.EXIF_ThumbnailStream : nullptr) &&
        withThumb.Size() + head <= limit)
      tiff.Bytes().swap(withThumb.Bytes());
  }
  if (TiffFilePos > 0) MoveNoteToFile(tiff, TiffFilePos);
  if (WithHeader) out.assign({'E', 'x', 'i', 'f', 0, 0});
  out.insert(out.end(), tiff.Bytes().begin(), tiff.Bytes().end());
  return out;
}
