// The record's fields by name as text; "Aborting" reads and sets the owning TImageIO's flag.
#include "imageio/params/params_property.h"

#include <langinfo.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <type_traits>

#include "imageio/imageio.h"
#include "platform/textutil.h"

namespace {

using P = TIOParamsVals;
using F = TIOParamsFields;
using PropGetter = WideString (*)(P&);
using PropSetter = void (*)(P&, const WideString&);

// One row of the name table. Name has to be in capitals, since names are capitalised before the
// lookup and then compared exactly. Plain function pointers are enough because each accessor
// template below is instantiated for one particular field or method.
struct TPropertyEntry {
  const char* Name;
  PropGetter Get;
  PropSetter Set;  // null: read only
};

// ---- text of values ----

// Names and values come from tools that may pad them with line ends and other control codes.
WideString RemoveControls(const WideString& s) {
  WideString r;
  r.reserve(s.size());
  for (char16_t c : s)
    if (c >= 32 && c != 127) r += c;
  return r;
}

// Copies char by char, which is right for ASCII only; text that may hold other characters goes
// through Utf8ToUtf16 instead.
WideString Widen(const std::string& ascii) { return WideString(ascii.begin(), ascii.end()); }

// Strips spaces alone. SetProperty has already dropped tabs, line ends and other control codes
// from the value.
std::string TrimSpaces(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == ' ') ++a;
  while (b > a && s[b - 1] == ' ') --b;
  return s.substr(a, b - a);
}

// Whole decimal number with an optional sign, within the 32-bit range.
bool ParseInt(const std::string& text, int32_t& out) {
  const std::string t = TrimSpaces(text);
  const char* b = t.data();
  const char* e = b + t.size();
  // from_chars accepts a minus but no plus, so the plus is skipped by hand. The second test then
  // refuses "+-5", which would otherwise be read as -5.
  if (b != e && *b == '+') {
    ++b;
    if (b != e && *b == '-') return false;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(b, e, v);
  // The whole text has to be used up: "12px" stops early at "p" and fails, and so does empty text.
  // The caller's variable is not touched on failure.
  if (ec != std::errc() || ptr != e || b == e) return false;
  // Parsing in 64 bits and checking afterwards makes 3000000000 a refusal and not a wrapped
  // negative number.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  out = int32_t(v);
  return true;
}

// Decimal number with "," or "." as separator, whatever the locale; infinities and NaN refused.
bool ParseDouble(const std::string& text, double& out) {
  std::string t = TrimSpaces(text);
  // "1,5" and "1.5" both read as 1.5. Thousands separators are not supported: "1,234.5" turns into
  // "1.234.5", parsing stops at the second dot and the text is refused.
  for (char& c : t)
    if (c == ',') c = '.';
  const char* b = t.data();
  const char* e = b + t.size();
  if (b != e && *b == '+') {
    ++b;
    if (b != e && *b == '-') return false;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(b, e, v, std::chars_format::general);
  // from_chars itself accepts "inf" and "nan", hence the separate test for a finite result.
  if (ec != std::errc() || ptr != e || b == e || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Text that is no number gives the default, not an error; r is read only after ParseInt has set
// it.
int32_t ToInt(const WideString& v, int32_t def) {
  int32_t r;
  return ParseInt(Utf16ToUtf8(v), r) ? r : def;
}

double ToDouble(const WideString& v, double def) {
  double r;
  return ParseDouble(Utf16ToUtf8(v), r) ? r : def;
}

// "1", "true" and "t" in any case mean true. All other text, empty text included, means false, so
// setting a flag has no failure case.
bool ToBool(const WideString& v) {
  const std::string s = UpperCase(Utf16ToUtf8(v));
  return s == "1" || s == "TRUE" || s == "T";
}

// Takes 64 bits so that signed and unsigned 32-bit values both print correctly.
WideString IntText(int64_t v) { return Widen(std::to_string(v)); }

// Up to 15 significant digits with "." as separator; to_chars ignores the locale.
WideString DoubleText(double v) {
  // to_chars writes no terminating NUL, so the string is cut at r.ptr. Fifteen digits hide binary
  // noise: 0.1 + 0.2 prints as 0.3.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  return Widen(std::string(buf, r.ptr));
}

WideString BoolText(bool v) { return v ? u"1" : u"0"; }

// Gives text such as "255, 0, 16", which ToColor reads back, the spaces after the commas being
// trimmed by ParseInt.
WideString ColorText(const TRGB& c) {
  return IntText(c.r) + u", " + IntText(c.g) + u", " + IntText(c.b);
}

// "red, green, blue"; a part that is missing or no number is 0, and a part outside a byte is
// clamped rather than wrapped.
TRGB ToColor(const WideString& v) {
  const std::string s = Utf16ToUtf8(v);
  // Starts at zero so that parts the loop never reaches stay 0. For "300, -5" red is clamped from
  // 300 to 255, green from -5 to 0, and blue is never visited.
  uint8_t parts[3] = {0, 0, 0};
  size_t start = 0;
  // start may equal the length, which is the empty part after a trailing comma. After the last
  // part start is the length plus one and the loop ends, so substr never gets a position past the
  // end.
  for (int i = 0; i < 3 && start <= s.size(); ++i) {
    size_t comma = s.find(',', start);
    // Without a further comma the part runs to the end of the text.
    if (comma == std::string::npos) comma = s.size();
    int32_t x = 0;
    if (!ParseInt(s.substr(start, comma - start), x)) x = 0;
    // The clamp has to come before the cast, since uint8_t would turn 300 into 44.
    parts[i] = uint8_t(x < 0 ? 0 : x > 255 ? 255 : x);
    start = comma + 1;
  }
  TRGB c;
  c.r = parts[0];
  c.g = parts[1];
  c.b = parts[2];
  return c;
}

// Byte strings: bytes that are not UTF-8 are read as Windows-1252.
WideString AnsiText(const AnsiString& bytes) { return Utf8ToUtf16(BytesToUtf8(bytes)); }

// Windows-1252 when it holds the text exactly, else UTF-8, so no character is lost.
AnsiString ToAnsi(const WideString& v) {
  // The bytes carry no note of their encoding, so the choice is made by reading them back as
  // AnsiText would. "é" becomes the single byte E9, which is not UTF-8 by itself, reads back as
  // "é" and is stored so. "Ã©" would become C3 A9, which reads back as "é", so its UTF-8 form is
  // stored instead.
  const std::string utf8 = Utf16ToUtf8(v);
  std::string bytes = Utf8ToCp1252(utf8);
  return BytesToUtf8(bytes) == utf8 ? bytes : utf8;
}

// ---- dates in the locale's short form ----

// The locale's date format with its year field replaced by yearField: "%y", "%Y" or the year
// itself. Years are written with four digits so that the century survives a round trip.
std::string LocaleDateFormat(const std::string& yearField) {
  // Follows the LC_TIME locale the process has set. DateText and ParseDate both build their format
  // here, which is what lets one read what the other wrote.
  const char* f = nl_langinfo(D_FMT);
  const std::string fmt = f && *f ? f : "%m/%d/%y";
  std::string r;
  for (size_t i = 0; i < fmt.size(); ++i) {
    // A percent sign is taken together with the character after it, so "%%y" remains a literal
    // percent and a "y". With "2024" as the field, "%d.%m.%y" becomes "%d.%m.2024".
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      const char c = fmt[++i];
      if (c == 'y' || c == 'Y') {
        r += yearField;
      } else {
        r += '%';
        r += c;
      }
    } else {
      r += fmt[i];
    }
  }
  return r;
}

// Writes the date only; the time of day is decoded and dropped.
WideString DateText(TDateTime t) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(t, y, mo, d, h, mi, s, ms);
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0, so 2024 is stored as 124 and March as 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  // The weekday and the day of the year are worked out as well, because a locale's format may ask
  // for them and strftime does not derive them itself.
  const int64_t day = int64_t(std::floor(EncodeDateTime(y, mo, d)));
  // Day 0 gives 13 % 7 = 6, Saturday, and day 1 gives 14 % 7 = 0, Sunday. Adding 7 first keeps the
  // result non-negative for days before day 0, where % yields a negative remainder.
  tm.tm_wday = int(((day % 7) + 7 + 6) % 7);  // day 0, 1899-12-30, was a Saturday
  tm.tm_yday = int(day - int64_t(std::floor(EncodeDateTime(y, 1, 1))));
  char year[16];
  // The year goes into the format as plain digits, which strftime copies unchanged.
  std::snprintf(year, sizeof year, "%04d", y);
  char buf[128];
  // strftime returns 0 when the result does not fit, and the text is then empty; n and not a
  // terminator sets the length.
  const size_t n = std::strftime(buf, sizeof buf, LocaleDateFormat(year).c_str(), &tm);
  // The locale's output need not be UTF-8, so it passes through BytesToUtf8 before it is widened.
  return Utf8ToUtf16(BytesToUtf8(std::string(buf, n)));
}

// A two-digit year takes the usual century window; four digits stand as written.
bool ParseDate(const WideString& v, TDateTime& out) {
  const std::string text = Utf16ToUtf8(v);
  // The short year has to be tried first. On "03/05/2024" with a month/day/year format, "%y" takes
  // "20", the leftover "24" refuses that attempt, and "%Y" then reads 2024. The other way round,
  // "%Y" would accept "24" as the year 24.
  for (const char* yearField : {"%y", "%Y"}) {
    // Cleared for each attempt, so that nothing a failed strptime has stored leaks into the next
    // one.
    std::tm tm{};
    const char* end = strptime(text.c_str(), LocaleDateFormat(yearField).c_str(), &tm);
    if (!end) continue;
    while (*end == ' ') ++end;
    // Trailing spaces are allowed, other leftovers are not; this test is what sends a four-digit
    // year on to the second format.
    if (*end) continue;
    TDateTime t = 0;
    // strptime checks each part's range by itself, so the combination of day, month and year is
    // left to the encoder. out is written only when that succeeds.
    if (TryEncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0, 0, t)) {
      out = t;
      return true;
    }
  }
  return false;
}

// ---- accessors over fields and over the record's methods ----

// Defaults of Double values, passed to the templates by reference.
constexpr double kZero = 0.0, kMinusOne = -1.0, kHDPQuality = 0.9;

// The member pointer is a template argument, so each instantiation is an ordinary function with
// the PropGetter signature and can be put in the table without a closure.
template <auto M>
WideString GetIntF(P& p) {
  return IntText(p.*M);
}
// Text that is no number stores Def; it does not leave the old value in place.
template <auto M, int32_t Def>
void SetIntF(P& p, const WideString& v) {
  p.*M = ToInt(v, Def);
}
// For values the record exposes through a method; the getter is called with no arguments.
template <auto G>
WideString GetIntM(P& p) {
  return IntText((p.*G)());
}
// Goes through the record's setter, so any side effects of that setter happen here just as they do
// for a direct call.
template <auto S, int32_t Def>
void SetIntM(P& p, const WideString& v) {
  (p.*S)(ToInt(v, Def));
}

// Enumerations are shown as their number, the form SetEnumF reads back.
template <auto M>
WideString GetEnumF(P& p) {
  return IntText(int64_t(p.*M));
}
// A value outside the enumeration leaves the field as it is: readers and writers index tables
// by these values.
template <auto M, auto Last, int32_t Def>
void SetEnumF(P& p, const WideString& v) {
  using E = std::remove_reference_t<decltype(p.*M)>;
  // Text that is no number becomes Def first and then has to pass the same range test. The test
  // expects values that run from 0 without gaps up to Last, so a value added after Last needs the
  // table row changed as well.
  const int32_t x = ToInt(v, Def);
  if (x >= 0 && x <= int32_t(Last)) p.*M = E(x);
}

template <auto M>
WideString GetBoolF(P& p) {
  return BoolText(p.*M);
}
// There is no "leave unchanged" case: text that ToBool does not know clears the flag.
template <auto M>
void SetBoolF(P& p, const WideString& v) {
  p.*M = ToBool(v);
}
template <auto G>
WideString GetBoolM(P& p) {
  return BoolText((p.*G)());
}
template <auto S>
void SetBoolM(P& p, const WideString& v) {
  (p.*S)(ToBool(v));
}

template <auto M>
WideString GetDoubleF(P& p) {
  return DoubleText(p.*M);
}
// The default is a reference because doubles are not accepted as template arguments before C++20.
// It must therefore name a constant with static storage; a literal will not compile.
template <auto M, const double& Def>
void SetDoubleF(P& p, const WideString& v) {
  p.*M = ToDouble(v, Def);
}
template <auto G>
WideString GetDoubleM(P& p) {
  return DoubleText((p.*G)());
}
// Unreadable text still calls the setter, with the default as its argument.
template <auto S, const double& Def>
void SetDoubleM(P& p, const WideString& v) {
  (p.*S)(ToDouble(v, Def));
}

// The index is fixed at compile time, so each element of an array has its own name and its own row
// in the table.
template <auto G, int I>
WideString GetDoubleAt(P& p) {
  return DoubleText((p.*G)(I));
}
// Text that is no number sets the element to 0, not to the -1 that marks it as absent after
// ResetEXIF.
template <auto S, int I>
void SetDoubleAt(P& p, const WideString& v) {
  (p.*S)(I, ToDouble(v, 0));
}
template <auto G, int I>
WideString GetIntAt(P& p) {
  return IntText((p.*G)(I));
}
template <auto S, int I>
void SetIntAt(P& p, const WideString& v) {
  (p.*S)(I, ToInt(v, 0));
}

template <auto M>
WideString GetColorF(P& p) {
  return ColorText(p.*M);
}
// Replaces all three parts at once; "10" alone gives red 10 with green and blue 0.
template <auto M>
void SetColorF(P& p, const WideString& v) {
  p.*M = ToColor(v);
}

template <auto M>
WideString GetAnsiF(P& p) {
  return AnsiText(p.*M);
}
// The encoding is chosen afresh for each value, so one field may hold Windows-1252 and another
// UTF-8; AnsiText copes with both.
template <auto M>
void SetAnsiF(P& p, const WideString& v) {
  p.*M = ToAnsi(v);
}

template <auto M>
WideString GetWideF(P& p) {
  return p.*M;
}
// Stored without conversion, but SetProperty has already removed the control characters, line
// breaks included.
template <auto M>
void SetWideF(P& p, const WideString& v) {
  p.*M = v;
}

// ---- the special ones ----

WideString GetFileName(P& p) { return AnsiText(p.FileName); }
WideString GetFileTypeStr(P& p) { return AnsiText(p.FileTypeStr()); }

// Needs an owner: a free record has no flag to read or set.
WideString GetAborting(P& p) { return p.ImageIO() ? BoolText(p.ImageIO()->Aborting) : kInvalidPropertyText; }
// The getter reads the owner's flag directly, while writing goes through the owner's SetAborting.
// Without an owner the value is ignored.
void SetAborting(P& p, const WideString& v) {
  if (p.ImageIO()) p.ImageIO()->SetAborting(ToBool(v));
}

WideString GetTIFFCompressionStr(P& p) {
  // Indexed by the value of TIFF_Compression, so the order of the names has to follow the
  // enumeration.
  static const char* const kNames[] = {"UNCOMPRESSED", "CCITT1D", "G3FAX1D",  "G3FAX2D", "G4FAX", "LZW",
                                       "OLDJPEG",      "JPEG",    "PACKBITS", "ZIP",     "DEFLATE"};
  // Held as unsigned, so a negative value becomes a huge one and the single comparison below
  // catches both ends.
  const unsigned c = p.TIFF_Compression;
  return Widen(c < std::size(kNames) ? kNames[c] : "UNKNOWN");
}

WideString GetTIFFPhotometInterpretStr(P& p) {
  static const char* const kNames[] = {"WB", "BW", "RGB", "RGBPAL", "TRANSPMASK", "CMYK", "YCBCR", "CIELAB"};
  const unsigned c = p.TIFF_PhotometInterpret;
  // A value without a name is shown as its number, whereas the compression text above falls back
  // to "UNKNOWN".
  return c < std::size(kNames) ? Widen(kNames[c]) : IntText(c);
}

WideString GetTGADate(P& p) { return DateText(p.TGA_Date); }
void SetTGADate(P& p, const WideString& v) {
  TDateTime t;
  // A date that cannot be read leaves the old one in place, unlike the number setters, which store
  // a default. t is read only after ParseDate has set it.
  if (ParseDate(v, t)) p.TGA_Date = t;
}

// The packet is UTF-8 whatever its bytes say.
WideString GetXMPInfo(P& p) { return Utf8ToUtf16(p.XMP_Info()); }
// Stored as UTF-8 without the Windows-1252 choice that ToAnsi makes, to match how GetXMPInfo reads
// it.
void SetXMPInfo(P& p, const WideString& v) { p.SetXMP_Info(Utf16ToUtf8(v)); }

// Field of the record, read and write, by type.
#define INT_F(n, f, d) {n, GetIntF<&F::f>, SetIntF<&F::f, d>}
// The _M rows name a getter and a setter of the record class, the _F rows a data member of its
// field structure. Use the _M form wherever a setter does more than store, or that extra work is
// bypassed.
#define INT_M(n, g, s, d) {n, GetIntM<&P::g>, SetIntM<&P::s, d>}
// last is the highest value accepted and d the number used for unreadable text.
#define ENUM_F(n, f, last, d) {n, GetEnumF<&F::f>, SetEnumF<&F::f, last, d>}
// No default is needed, since every text reads as either true or false.
#define BOOL_F(n, f) {n, GetBoolF<&F::f>, SetBoolF<&F::f>}
#define BOOL_M(n, g, s) {n, GetBoolM<&P::g>, SetBoolM<&P::s>}
// d has to be one of the named constants above, because it is bound by reference.
#define DBL_F(n, f, d) {n, GetDoubleF<&F::f>, SetDoubleF<&F::f, d>}
#define DBL_M(n, g, s, d) {n, GetDoubleM<&P::g>, SetDoubleM<&P::s, d>}
#define COLOR_F(n, f) {n, GetColorF<&F::f>, SetColorF<&F::f>}
#define ANSI_F(n, f) {n, GetAnsiF<&F::f>, SetAnsiF<&F::f>}
#define WIDE_F(n, f) {n, GetWideF<&F::f>, SetWideF<&F::f>}
// EXIF fields that mark or unmark their tag.
#define EXIF_INT(n, x, d) INT_M(n, EXIF_##x, SetEXIF_##x, d)
// One name supplies both methods: XResolution expands to EXIF_XResolution and SetEXIF_XResolution.
// The default is 0 for all rows of this kind.
#define EXIF_DBL(n, x) DBL_M(n, EXIF_##x, SetEXIF_##x, kZero)

// In matching order. COLORMAPITEM<index> is matched by prefix before this table.
const TPropertyEntry kProperties[] = {
    {"FILENAME", GetFileName, nullptr},
    {"FILETYPESTR", GetFileTypeStr, nullptr},
    {"FILETYPE", GetIntF<&F::FileType>, nullptr},
    INT_F("BITSPERSAMPLE", BitsPerSample, 8),
    INT_F("SAMPLESPERPIXEL", SamplesPerPixel, 8),
    INT_F("WIDTH", Width, 1),
    INT_F("HEIGHT", Height, 1),
    INT_M("DPIX", DpiX, SetDpiX, 1),
    INT_M("DPIY", DpiY, SetDpiY, 1),
    {"COLORMAPCOUNT", GetIntM<&P::ColorMapCount>, nullptr},
    BOOL_F("ISNATIVEPIXELFORMAT", IsNativePixelFormat),
    BOOL_M("ENABLEADJUSTORIENTATION", EnableAdjustOrientation, SetEnableAdjustOrientation),
    {"ABORTING", GetAborting, SetAborting},

    {"TIFF_COMPRESSIONSTR", GetTIFFCompressionStr, nullptr},
    ENUM_F("TIFF_COMPRESSION", TIFF_Compression, ioTIFF_UNKNOWN, 0),
    INT_M("TIFF_IMAGEINDEX", TIFF_ImageIndex, SetTIFF_ImageIndex, 0),
    INT_F("TIFF_SUBINDEX", TIFF_SubIndex, 0),
    {"TIFF_IMAGECOUNT", GetIntM<&P::TIFF_ImageCount>, nullptr},
    INT_F("TIFF_JPEGQUALITY", TIFF_JPEGQuality, 0),
    INT_F("TIFF_ZIPCOMPRESSION", TIFF_ZIPCompression, 0),
    INT_F("TIFF_STRIPCOUNT", TIFF_StripCount, 0),
    {"TIFF_PHOTOMETINTEPRETSTR", GetTIFFPhotometInterpretStr, nullptr},
    ENUM_F("TIFF_PHOTOMETINTEPRET", TIFF_PhotometInterpret, ioTIFF_CIELAB, 0),
    INT_F("TIFF_PLANARCONF", TIFF_PlanarConf, 0),
    INT_F("TIFF_NEWSUBFILETYPE", TIFF_NewSubfileType, 0),
    INT_F("TIFF_XPOS", TIFF_XPos, 0),
    INT_F("TIFF_YPOS", TIFF_YPos, 0),
    INT_F("TIFF_GETTILE", TIFF_GetTile, -1),
    ANSI_F("TIFF_DOCUMENTNAME", TIFF_DocumentName),
    ANSI_F("TIFF_IMAGEDESCRIPTION", TIFF_ImageDescription),
    ANSI_F("TIFF_PAGENAME", TIFF_PageName),
    INT_F("TIFF_PAGENUMBER", TIFF_PageNumber, 0),
    INT_F("TIFF_PAGECOUNT", TIFF_PageCount, 0),
    ENUM_F("TIFF_JPEGCOLORSPACE", TIFF_JPEGColorSpace, ioJPEG_YCbCrK, 0),
    INT_F("TIFF_FILLORDER", TIFF_FillOrder, 1),
    INT_M("TIFF_ORIENTATION", TIFF_Orientation, SetTIFF_Orientation, 1),
    BOOL_F("TIFF_ENABLEADJUSTORIENTATION", TIFF_EnableAdjustOrientation),
    ENUM_F("TIFF_BYTEORDER", TIFF_ByteOrder, ioLittleEndian, 1),

    INT_M("DCX_IMAGEINDEX", DCX_ImageIndex, SetDCX_ImageIndex, 0),

    INT_M("AVI_FRAMECOUNT", AVI_FrameCount, SetAVI_FrameCount, 0),
    DBL_F("AVI_FRAMEDELAYTIME", AVI_FrameDelayTime, kZero),

    ANSI_F("GIF_VERSION", GIF_Version),
    INT_M("GIF_IMAGEINDEX", GIF_ImageIndex, SetGIF_ImageIndex, 0),
    {"GIF_IMAGECOUNT", GetIntM<&P::GIF_ImageCount>, nullptr},
    INT_F("GIF_XPOS", GIF_XPos, 0),
    INT_F("GIF_YPOS", GIF_YPos, 0),
    INT_F("GIF_DELAYTIME", GIF_DelayTime, 0),
    BOOL_F("GIF_TRANSPARENT", GIF_FlagTranspColor),
    COLOR_F("GIF_TRANSPCOLOR", GIF_TranspColor),
    BOOL_F("GIF_INTERLACED", GIF_Interlaced),
    INT_F("GIF_WINWIDTH", GIF_WinWidth, 0),
    INT_F("GIF_WINHEIGHT", GIF_WinHeight, 0),
    COLOR_F("GIF_BACKGROUND", GIF_Background),
    INT_F("GIF_RATIO", GIF_Ratio, 0),

    ENUM_F("JPEG_COLORSPACE", JPEG_ColorSpace, ioJPEG_YCbCrK, 0),
    INT_F("JPEG_QUALITY", JPEG_Quality, 0),
    ENUM_F("JPEG_DCTMETHOD", JPEG_DCTMethod, ioJPEG_FLOAT, 0),
    BOOL_F("JPEG_OPTIMALHUFFMAN", JPEG_OptimalHuffman),
    INT_F("JPEG_SMOOTH", JPEG_Smooth, 0),
    BOOL_F("JPEG_PROGRESSIVE", JPEG_Progressive),
    INT_F("JPEG_SCALE_USED", JPEG_Scale_Used, 0),
    ENUM_F("JPEG_SCALE", JPEG_Scale, ioJPEG_EIGHTH, 0),
    BOOL_F("JPEG_ENABLEADJUSTORIENTATION", JPEG_EnableAdjustOrientation),
    BOOL_M("JPEG_GETEXIFTHUMBNAIL", JPEG_GetExifThumbnail, SetJPEG_GetExifThumbnail),
    INT_F("JPEG_WARNINGTOT", JPEG_WarningTot, 0),
    INT_F("JPEG_WARNINGCODE", JPEG_WarningCode, 0),
    INT_F("JPEG_ORIGINALWIDTH", OriginalWidth, 0),
    INT_F("JPEG_ORIGINALHEIGHT", OriginalHeight, 0),
    INT_F("ORIGINALWIDTH", OriginalWidth, 0),
    INT_F("ORIGINALHEIGHT", OriginalHeight, 0),
    ENUM_F("JPEG_CROMASUBSAMPLING", JPEG_CromaSubsampling, ioJPEG_NONE, 1),

    INT_F("PCX_VERSION", PCX_Version, 0),
    ENUM_F("PCX_COMPRESSION", PCX_Compression, ioPCX_RLE, 0),

    ENUM_F("BMP_VERSION", BMP_Version, ioBMP_BMOS2V2, 0),
    ENUM_F("BMP_COMPRESSION", BMP_Compression, ioBMP_RLE, 0),
    BOOL_F("BMP_HANDLETRANSPARENCY", BMP_HandleTransparency),

    ENUM_F("BMPRAW_CHANNELORDER", BMPRAW_ChannelOrder, coBGR, 0),
    ENUM_F("BMPRAW_PLANES", BMPRAW_Planes, plPlanar, 0),
    INT_F("BMPRAW_ROWALIGN", BMPRAW_RowAlign, 8),
    INT_F("BMPRAW_HEADERSIZE", BMPRAW_HeaderSize, 0),
    ENUM_F("BMPRAW_DATAFORMAT", BMPRAW_DataFormat, dfTextHex, 0),

    INT_M("ICO_IMAGEINDEX", ICO_ImageIndex, SetICO_ImageIndex, 0),
    COLOR_F("ICO_BACKGROUND", ICO_Background),

    INT_M("CUR_IMAGEINDEX", CUR_ImageIndex, SetCUR_ImageIndex, 0),
    INT_F("CUR_XHOTSPOT", CUR_XHotSpot, 0),
    INT_F("CUR_YHOTSPOT", CUR_YHotSpot, 0),
    COLOR_F("CUR_BACKGROUND", CUR_Background),

    BOOL_F("PNG_INTERLACED", PNG_Interlaced),
    COLOR_F("PNG_BACKGROUND", PNG_Background),
    ENUM_F("PNG_FILTER", PNG_Filter, ioPNG_FILTER_ALL, 0),
    INT_F("PNG_COMPRESSION", PNG_Compression, 1),

    BOOL_F("PSD_LOADLAYERS", PSD_LoadLayers),
    BOOL_F("PSD_REPLACELAYERS", PSD_ReplaceLayers),
    {"PSD_HASPREMULTIPLIEDALPHA", GetBoolF<&F::PSD_HasPremultipliedAlpha>, nullptr},

    DBL_F("HDP_IMAGEQUALITY", HDP_ImageQuality, kHDPQuality),
    BOOL_F("HDP_LOSSLESS", HDP_Lossless),

    INT_F("TGA_XPOS", TGA_XPos, 0),
    INT_F("TGA_YPOS", TGA_YPos, 0),
    BOOL_F("TGA_COMPRESSED", TGA_Compressed),
    ANSI_F("TGA_DESCRIPTOR", TGA_Descriptor),
    ANSI_F("TGA_AUTHOR", TGA_Author),
    {"TGA_DATE", GetTGADate, SetTGADate},
    ANSI_F("TGA_IMAGENAME", TGA_ImageName),
    COLOR_F("TGA_BACKGROUND", TGA_Background),
    DBL_F("TGA_ASPECTRATIO", TGA_AspectRatio, kZero),
    DBL_F("TGA_GAMMA", TGA_Gamma, kZero),
    BOOL_F("TGA_GRAYLEVEL", TGA_GrayLevel),

    ENUM_F("J2000_COLORSPACE", J2000_ColorSpace, ioJ2000_YCbCr, 0),
    DBL_F("J2000_RATE", J2000_Rate, kZero),
    ENUM_F("J2000_SCALABLEBY", J2000_ScalableBy, ioJ2000_Resolution, 0),

    INT_F("PS_PAPERWIDTH", PS_PaperWidth, 595),
    INT_F("PS_PAPERHEIGHT", PS_PaperHeight, 842),
    ENUM_F("PS_COMPRESSION", PS_Compression, ioPS_JPEG, 0),
    ANSI_F("PS_TITLE", PS_Title),

    INT_F("PDF_PAPERWIDTH", PDF_PaperWidth, 595),
    INT_F("PDF_PAPERHEIGHT", PDF_PaperHeight, 842),
    ENUM_F("PDF_COMPRESSION", PDF_Compression, ioPDF_LZW, 0),
    ANSI_F("PDF_TITLE", PDF_Title),
    ANSI_F("PDF_AUTHOR", PDF_Author),
    ANSI_F("PDF_SUBJECT", PDF_Subject),
    ANSI_F("PDF_KEYWORDS", PDF_Keywords),
    ANSI_F("PDF_CREATOR", PDF_Creator),
    ANSI_F("PDF_PRODUCER", PDF_Producer),

    BOOL_F("EXIF_HASEXIF", EXIF_HasEXIFData),
    ANSI_F("EXIF_IMAGEDESCRIPTION", EXIF_ImageDescription),
    ANSI_F("EXIF_MAKE", EXIF_Make),
    ANSI_F("EXIF_MODEL", EXIF_Model),
    EXIF_INT("EXIF_ORIENTATION", Orientation, 0),
    EXIF_DBL("EXIF_XRESOLUTION", XResolution),
    EXIF_DBL("EXIF_YRESOLUTION", YResolution),
    INT_F("EXIF_RESOLUTIONUNIT", EXIF_ResolutionUnit, 0),
    ANSI_F("EXIF_SOFTWARE", EXIF_Software),
    ANSI_F("EXIF_DATETIME", EXIF_DateTime),
    ANSI_F("EXIF_COPYRIGHT", EXIF_Copyright),
    EXIF_DBL("EXIF_EXPOSURETIME", ExposureTime),
    EXIF_DBL("EXIF_FNUMBER", FNumber),
    EXIF_INT("EXIF_EXPOSUREPROGRAM", ExposureProgram, -1),
    ANSI_F("EXIF_EXIFVERSION", EXIF_ExifVersion),
    ANSI_F("EXIF_DATETIMEORIGINAL", EXIF_DateTimeOriginal),
    ANSI_F("EXIF_DATETIMEDIGITIZED", EXIF_DateTimeDigitized),
    EXIF_DBL("EXIF_COMPRESSEDBITSPERPIXEL", CompressedBitsPerPixel),
    EXIF_DBL("EXIF_SHUTTERSPEEDVALUE", ShutterSpeedValue),
    EXIF_DBL("EXIF_APERTUREVALUE", ApertureValue),
    EXIF_DBL("EXIF_BRIGHTNESSVALUE", BrightnessValue),
    EXIF_DBL("EXIF_EXPOSUREBIASVALUE", ExposureBiasValue),
    EXIF_DBL("EXIF_MAXAPERTUREVALUE", MaxApertureValue),
    EXIF_DBL("EXIF_SUBJECTDISTANCE", SubjectDistance),
    EXIF_INT("EXIF_METERINGMODE", MeteringMode, -1),
    EXIF_INT("EXIF_LIGHTSOURCE", LightSource, -1),
    EXIF_INT("EXIF_FLASH", Flash, -1),
    EXIF_DBL("EXIF_FOCALLENGTH", FocalLength),
    ANSI_F("EXIF_SUBSECTIME", EXIF_SubsecTime),
    ANSI_F("EXIF_SUBSECTIMEORIGINAL", EXIF_SubsecTimeOriginal),
    ANSI_F("EXIF_SUBSECTIMEDIGITIZED", EXIF_SubsecTimeDigitized),
    ANSI_F("EXIF_FLASHPIXVERSION", EXIF_FlashPixVersion),
    EXIF_INT("EXIF_COLORSPACE", ColorSpace, -1),
    EXIF_INT("EXIF_EXIFIMAGEWIDTH", ExifImageWidth, 0),
    EXIF_INT("EXIF_EXIFIMAGEHEIGHT", ExifImageHeight, 0),
    ANSI_F("EXIF_RELATEDSOUNDFILE", EXIF_RelatedSoundFile),
    EXIF_DBL("EXIF_FOCALPLANEXRESOLUTION", FocalPlaneXResolution),
    EXIF_DBL("EXIF_FOCALPLANEYRESOLUTION", FocalPlaneYResolution),
    EXIF_INT("EXIF_FOCALPLANERESOLUTIONUNIT", FocalPlaneResolutionUnit, -1),
    EXIF_DBL("EXIF_EXPOSUREINDEX", ExposureIndex),
    EXIF_INT("EXIF_SENSINGMETHOD", SensingMethod, -1),
    EXIF_INT("EXIF_FILESOURCE", FileSource, -1),
    EXIF_INT("EXIF_SCENETYPE", SceneType, -1),
    WIDE_F("EXIF_USERCOMMENT", EXIF_UserComment),
    ANSI_F("EXIF_USERCOMMENTCODE", EXIF_UserCommentCode),
    INT_F("EXIF_EXPOSUREMODE", EXIF_ExposureMode, -1),
    INT_F("EXIF_WHITEBALANCE", EXIF_WhiteBalance, -1),
    DBL_F("EXIF_DIGITALZOOMRATIO", EXIF_DigitalZoomRatio, kMinusOne),
    INT_F("EXIF_FOCALLENGTHIN35MMFILM", EXIF_FocalLengthIn35mmFilm, -1),
    INT_F("EXIF_SCENECAPTURETYPE", EXIF_SceneCaptureType, -1),
    INT_F("EXIF_GAINCONTROL", EXIF_GainControl, -1),
    INT_F("EXIF_CONTRAST", EXIF_Contrast, -1),
    INT_F("EXIF_SATURATION", EXIF_Saturation, -1),
    INT_F("EXIF_SHARPNESS", EXIF_Sharpness, -1),
    INT_F("EXIF_SUBJECTDISTANCERANGE", EXIF_SubjectDistanceRange, -1),
    ANSI_F("EXIF_IMAGEUNIQUEID", EXIF_ImageUniqueID),
    ANSI_F("EXIF_ARTIST", EXIF_Artist),
    {"EXIF_ISOSPEEDRATINGS0", GetIntAt<&P::EXIF_ISOSpeedRatings, 0>, SetIntAt<&P::SetEXIF_ISOSpeedRatings, 0>},
    {"EXIF_ISOSPEEDRATINGS1", GetIntAt<&P::EXIF_ISOSpeedRatings, 1>, SetIntAt<&P::SetEXIF_ISOSpeedRatings, 1>},
    INT_F("EXIF_XPRATING", EXIF_XPRating, -1),
    WIDE_F("EXIF_XPTITLE", EXIF_XPTitle),
    WIDE_F("EXIF_XPCOMMENT", EXIF_XPComment),
    WIDE_F("EXIF_XPAUTHOR", EXIF_XPAuthor),
    WIDE_F("EXIF_XPKEYWORDS", EXIF_XPKeywords),
    WIDE_F("EXIF_XPSUBJECT", EXIF_XPSubject),
    {"EXIF_WHITEPOINT0", GetDoubleAt<&P::EXIF_WhitePoint, 0>, SetDoubleAt<&P::SetEXIF_WhitePoint, 0>},
    {"EXIF_WHITEPOINT1", GetDoubleAt<&P::EXIF_WhitePoint, 1>, SetDoubleAt<&P::SetEXIF_WhitePoint, 1>},
    {"EXIF_YCBCRCOEFFICIENTS0", GetDoubleAt<&P::EXIF_YCbCrCoefficients, 0>,
     SetDoubleAt<&P::SetEXIF_YCbCrCoefficients, 0>},
    {"EXIF_YCBCRCOEFFICIENTS1", GetDoubleAt<&P::EXIF_YCbCrCoefficients, 1>,
     SetDoubleAt<&P::SetEXIF_YCbCrCoefficients, 1>},
    {"EXIF_YCBCRCOEFFICIENTS2", GetDoubleAt<&P::EXIF_YCbCrCoefficients, 2>,
     SetDoubleAt<&P::SetEXIF_YCbCrCoefficients, 2>},
    INT_F("EXIF_YCBCRPOSITIONING", EXIF_YCbCrPositioning, 0),
    ANSI_F("EXIF_GPSVERSIONID", EXIF_GPSVersionID),
    DBL_M("EXIF_GPSLATITUDE", EXIF_GPSLatitude, SetEXIF_GPSLatitude, kZero),
    ANSI_F("EXIF_GPSLATITUDEREF", EXIF_GPSLatitudeRef),
    DBL_F("EXIF_GPSLATITUDEDEGREES", EXIF_GPSLatitudeDegrees, kZero),
    DBL_F("EXIF_GPSLATITUDEMINUTES", EXIF_GPSLatitudeMinutes, kZero),
    DBL_F("EXIF_GPSLATITUDESECONDS", EXIF_GPSLatitudeSeconds, kZero),
    DBL_M("EXIF_GPSLONGITUDE", EXIF_GPSLongitude, SetEXIF_GPSLongitude, kZero),
    ANSI_F("EXIF_GPSLONGITUDEREF", EXIF_GPSLongitudeRef),
    DBL_F("EXIF_GPSLONGITUDEDEGREES", EXIF_GPSLongitudeDegrees, kZero),
    DBL_F("EXIF_GPSLONGITUDEMINUTES", EXIF_GPSLongitudeMinutes, kZero),
    DBL_F("EXIF_GPSLONGITUDESECONDS", EXIF_GPSLongitudeSeconds, kZero),
    ANSI_F("EXIF_GPSALTITUDEREF", EXIF_GPSAltitudeRef),
    DBL_F("EXIF_GPSALTITUDE", EXIF_GPSAltitude, kZero),
    DBL_F("EXIF_GPSTIMESTAMPHOUR", EXIF_GPSTimeStampHour, kZero),
    DBL_F("EXIF_GPSTIMESTAMPMINUTE", EXIF_GPSTimeStampMinute, kZero),
    DBL_F("EXIF_GPSTIMESTAMPSECOND", EXIF_GPSTimeStampSecond, kZero),
    ANSI_F("EXIF_GPSSATELLITES", EXIF_GPSSatellites),
    ANSI_F("EXIF_GPSSTATUS", EXIF_GPSStatus),
    ANSI_F("EXIF_GPSMEASUREMODE", EXIF_GPSMeasureMode),
    DBL_F("EXIF_GPSDOP", EXIF_GPSDOP, kZero),
    ANSI_F("EXIF_GPSSPEEDREF", EXIF_GPSSpeedRef),
    DBL_F("EXIF_GPSSPEED", EXIF_GPSSpeed, kZero),
    ANSI_F("EXIF_GPSTRACKREF", EXIF_GPSTrackRef),
    DBL_F("EXIF_GPSTRACK", EXIF_GPSTrack, kZero),
    ANSI_F("EXIF_GPSIMGDIRECTIONREF", EXIF_GPSImgDirectionRef),
    DBL_F("EXIF_GPSIMGDIRECTION", EXIF_GPSImgDirection, kZero),
    ANSI_F("EXIF_GPSMAPDATUM", EXIF_GPSMapDatum),
    ANSI_F("EXIF_GPSDESTLATITUDEREF", EXIF_GPSDestLatitudeRef),
    DBL_F("EXIF_GPSDESTLATITUDEDEGREES", EXIF_GPSDestLatitudeDegrees, kZero),
    DBL_F("EXIF_GPSDESTLATITUDEMINUTES", EXIF_GPSDestLatitudeMinutes, kZero),
    DBL_F("EXIF_GPSDESTLATITUDESECONDS", EXIF_GPSDestLatitudeSeconds, kZero),
    ANSI_F("EXIF_GPSDESTLONGITUDEREF", EXIF_GPSDestLongitudeRef),
    DBL_F("EXIF_GPSDESTLONGITUDEDEGREES", EXIF_GPSDestLongitudeDegrees, kZero),
    DBL_F("EXIF_GPSDESTLONGITUDEMINUTES", EXIF_GPSDestLongitudeMinutes, kZero),
    DBL_F("EXIF_GPSDESTLONGITUDESECONDS", EXIF_GPSDestLongitudeSeconds, kZero),
    ANSI_F("EXIF_GPSDESTBEARINGREF", EXIF_GPSDestBearingRef),
    DBL_F("EXIF_GPSDESTBEARING", EXIF_GPSDestBearing, kZero),
    ANSI_F("EXIF_GPSDESTDISTANCEREF", EXIF_GPSDestDistanceRef),
    DBL_F("EXIF_GPSDESTDISTANCE", EXIF_GPSDestDistance, kZero),
    ANSI_F("EXIF_GPSDATESTAMP", EXIF_GPSDateStamp),

    BOOL_F("RAW_HALFSIZE", RAW_HalfSize),
    DBL_F("RAW_GAMMA", RAW_Gamma, kZero),
    DBL_F("RAW_BRIGHT", RAW_Bright, kZero),
    DBL_F("RAW_REDSCALE", RAW_RedScale, kZero),
    DBL_F("RAW_BLUESCALE", RAW_BlueScale, kZero),
    BOOL_F("RAW_QUICKINTERPOLATE", RAW_QuickInterpolate),
    BOOL_F("RAW_USEAUTOWB", RAW_UseAutoWB),
    BOOL_F("RAW_USECAMERAWB", RAW_UseCameraWB),
    BOOL_F("RAW_FOURCOLORRGB", RAW_FourColorRGB),
    ANSI_F("RAW_CAMERA", RAW_Camera),
    BOOL_M("RAW_GETEXIFTHUMBNAIL", RAW_GetExifThumbnail, SetRAW_GetExifThumbnail),
    BOOL_F("RAW_AUTOADJUSTCOLORS", RAW_AutoAdjustColors),
    ANSI_F("RAW_EXTRAPARAMS", RAW_ExtraParams),

    INT_M("MEDIAFILE_FRAMECOUNT", MEDIAFILE_FrameCount, SetMEDIAFILE_FrameCount, 0),
    DBL_F("MEDIAFILE_FRAMEDELAYTIME", MEDIAFILE_FrameDelayTime, kZero),

    INT_M("IMAGEINDEX", ImageIndex, SetImageIndex, 0),
    INT_M("IMAGECOUNT", ImageCount, SetImageCount, 0),
    BOOL_M("GETTHUMBNAIL", GetThumbnail, SetGetThumbnail),
    BOOL_F("ISRESOURCE", IsResource),
    {"XMP_INFO", GetXMPInfo, SetXMPInfo},
};

#undef INT_F
#undef INT_M
#undef ENUM_F
#undef BOOL_F
#undef BOOL_M
#undef DBL_F
#undef DBL_M
#undef COLOR_F
#undef ANSI_F
#undef WIDE_F
#undef EXIF_INT
#undef EXIF_DBL

constexpr char16_t kColorMapItem[] = u"COLORMAPITEM";
// std::size counts the terminating NUL, so one is taken off, leaving 12.
constexpr size_t kColorMapItemLen = std::size(kColorMapItem) - 1;

// Control characters dropped, ASCII letters in capitals.
WideString NormalizeName(const WideString& prop) {
  WideString n = RemoveControls(prop);
  // Done by hand to stay independent of the locale: "a" is 97 and becomes 65, while letters
  // outside a to z pass unchanged. Spaces are kept, so a name with a space in it matches no row.
  for (char16_t& c : n)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  return n;
}

// Scans the table from the top and returns the first match, or null for an unknown name. The
// result points into the static table and must not be freed.
const TPropertyEntry* FindProperty(const WideString& name) {
  for (const TPropertyEntry& e : kProperties) {
    const char* s = e.Name;
    size_t i = 0;
    while (s[i] && i < name.size() && name[i] == char16_t(s[i])) ++i;
    // Both strings must end together. Without the length test, TIFF_COMPRESSIONSTR could also
    // match the row TIFF_COMPRESSION, and without the test for the row's end, a shortened name
    // would match a longer row.
    if (!s[i] && i == name.size()) return &e;
  }
  return nullptr;
}

// COLORMAPITEM<index>: the index is 0 when it is not a number. True when the name is one.
bool IsColorMapItem(const WideString& name, int32_t& index) {
  // compare clips its range to the name's length, so a name shorter than the prefix is simply
  // unequal. Once the prefix matches, the substr below starts at or before the end and cannot
  // throw.
  if (name.compare(0, kColorMapItemLen, kColorMapItem) != 0) return false;
  // "COLORMAPITEM12" gives 12 and a bare "COLORMAPITEM" gives 0. A negative number is passed on as
  // it is, so callers have to check both bounds.
  index = ToInt(name.substr(kColorMapItemLen), 0);
  return true;
}

}  // namespace

// Names are matched without regard to case or control characters. Colour map entries come first,
// then the table; an unknown name gives kInvalidPropertyText, the same answer as for a map index
// out of range.
WideString GetProperty(TIOParamsVals& Params, const WideString& Prop) {
  const WideString name = NormalizeName(Prop);
  int32_t index = 0;
  if (IsColorMapItem(name, index)) {
    // Past the map's end, or on a record without one, there is no entry to read.
    if (index < 0 || index >= Params.ColorMapCount()) return kInvalidPropertyText;
    return ColorText(Params.ColorMap()[index]);
  }
  if (const TPropertyEntry* e = FindProperty(name)) return e->Get(Params);
  return kInvalidPropertyText;
}

// Reports nothing: unknown names, read-only rows and map indexes out of range are ignored
// silently. A caller who needs to know has to read the property back.
void SetProperty(TIOParamsVals& Params, const WideString& Prop, const WideString& Value) {
  const WideString name = NormalizeName(Prop);
  // Cleaned once here, so the individual setters and parsers need to deal with spaces only.
  const WideString value = RemoveControls(Value);
  int32_t index = 0;
  if (IsColorMapItem(name, index)) {
    // The map is not grown: a missing entry is left alone.
    if (index >= 0 && index < Params.ColorMapCount()) Params.ColorMap()[index] = ToColor(value);
    // Returns whether or not an entry was written, so a map name never falls through to the table
    // search.
    return;
  }
  const TPropertyEntry* e = FindProperty(name);
  // A null Set marks a read-only row and has to be tested before the call.
  if (e && e->Set) e->Set(Params, value);
}

// The leading :: picks the free function; without it the name would resolve to this member, which
// takes no record argument, and the call would not compile.
WideString TIOParamsVals::GetProperty(const WideString& Prop) { return ::GetProperty(*this, Prop); }
void TIOParamsVals::SetProperty(const WideString& Prop, const WideString& Value) { ::SetProperty(*this, Prop, Value); }
