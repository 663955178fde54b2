/*
 * Converts text between UTF-8, Windows-1252 and UTF-16, and turns calendar dates into day numbers
 * and back. The decoders that take UTF-8 walk it through one shared character reader, which moves
 * forward even on bad input, so their loops end; text going to UTF-8 is built by one shared
 * appender. The date half counts days from 1970 and shifts them to the 1899-12-30 base. Apart from
 * reading the clock, the functions work only on their arguments and constant tables.
 */
#include "platform/textutil.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {
// Windows-1252 0x80..0x9F; 0 marks bytes the code page leaves undefined.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Picks the shortest form by range and does not test c for surrogates or for values over 0x10FFFF.
// For example 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 character at i; returns false on an invalid sequence (i advances by 1).
bool NextUtf8(const std::string& s, size_t& i, char32_t& c) {
  auto b = [&](size_t k) { return uint8_t(s[k]); };
  uint8_t b0 = b(i);
  int len;
  if (b0 < 0x80) {
    c = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    c = b0 & 0x07;
  } else {
    ++i;
    return false;
  }
  // The length is tested before any continuation byte is read, so a sequence cut off by the end of
  // the text fails instead of reading past it.
  if (i + len > s.size()) {
    ++i;
    return false;
  }
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is tried next as a
      // start of its own.
      ++i;
      return false;
    }
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  // Smallest value allowed for each length, indexed by len. It rejects overlong forms: C0 80
  // decodes to 0, which is below 0x80.
  static const char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += len;
  return true;
}
}  // namespace

bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  char32_t c;
  while (i < s.size())
    if (!NextUtf8(s, i, c)) return false;
  return true;
}

std::string Cp1252ToUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char ch : bytes) {
    char32_t c = ch;
    // An undefined byte keeps its own number, so 0x81 becomes U+0081 and Utf8ToCp1252 can turn it
    // back into 0x81.
    if (ch >= 0x80 && ch < 0xA0) c = kCp1252High[ch - 0x80] ? kCp1252High[ch - 0x80] : ch;
    AppendUtf8(out, c);
  }
  return out;
}

// The choice is made for the whole string: a single invalid sequence makes every byte be read as
// Windows-1252, including parts that were valid UTF-8.
std::string BytesToUtf8(const std::string& bytes) { return IsValidUtf8(bytes) ? bytes : Cp1252ToUtf8(bytes); }

std::string Utf8ToCp1252(const std::string& utf8) {
  std::string out;
  size_t i = 0;
  char32_t c;
  while (i < utf8.size()) {
    if (!NextUtf8(utf8, i, c)) {
      // One '?' is written per failed step, so a broken sequence may leave several.
      out += '?';
      continue;
    }
    // C1 controls stand for the five bytes the code page leaves undefined (see Cp1252ToUtf8).
    if (c < 0x80 || (c >= 0xA0 && c < 0x100) || (c < 0xA0 && !kCp1252High[c - 0x80])) {
      out += char(c);
      continue;
    }
    char mapped = '?';
    // Searches the table backwards from character to byte: 0x20AC is found at k = 0 and gives
    // 0x80. The zero entries are skipped because they mark gaps.
    for (int k = 0; k < 32; ++k)
      if (kCp1252High[k] && kCp1252High[k] == c) mapped = char(0x80 + k);
    out += mapped;
  }
  return out;
}

std::u16string Utf8ToUtf16(const std::string& utf8) {
  std::u16string out;
  size_t i = 0;
  char32_t c;
  while (i < utf8.size()) {
    if (!NextUtf8(utf8, i, c)) c = 0xFFFD;
    if (c >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two surrogates: U+1F600 leaves 0xF600,
      // which gives D83D and DE00.
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // The low surrogate was used up with the high one; without this step it would be read again
      // as a lone one and add U+FFFD.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string Utf16LEBytesToString(const void* data, size_t byteCount) {
  auto* p = static_cast<const uint8_t*>(data);
  std::u16string out;
  out.reserve(byteCount / 2);
  // Testing i + 1 rather than byteCount - 1 keeps a count of 0 from wrapping around, so data is
  // not read then.
  for (size_t i = 0; i + 1 < byteCount; i += 2) out += char16_t(p[i] | (p[i + 1] << 8));
  return out;
}

std::string Utf16ToLEBytes(const std::u16string& s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char16_t c : s) {
    out += char(c & 0xFF);
    out += char(c >> 8);
  }
  return out;
}

// Drops trailing spaces and control characters, zero bytes included. The cast to uint8_t keeps
// UTF-8 bytes from 0x80 up from comparing as negative and being cut.
std::string TrimRight(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && (uint8_t(s[n - 1]) <= ' ')) --n;
  return s.substr(0, n);
}

// Changes ASCII letters only, so the bytes of longer UTF-8 characters stay intact.
std::string UpperCase(const std::string& s) {
  std::string r = s;
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return r;
}

std::string LowerCase(const std::string& s) {
  std::string r = s;
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return r;
}

std::string FloatToDotStr(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

namespace {
// Days from 1970-01-01 for a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // March 1 gives 0 and April 1 gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01 era is 4 and doe is 135080, so the sum is
  // 719468 and the result 0.
  return era * 146097 + int64_t(doe) - 719468;
}
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Takes out the leap days before dividing by 365, so the last day of a leap year does not spill
  // into the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = int(int64_t(yoe) + era * 400 + (m <= 2));
}
constexpr int64_t kEpochOffset = 25569;  // 1899-12-30 to 1970-01-01
}  // namespace

// Leaves out untouched when it returns false.
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms, TDateTime& out) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap)) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || ms < 0 || ms > 999)
    return false;
  double days = double(DaysFromCivil(year, unsigned(month), unsigned(day)) + kEpochOffset);
  double frac = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + ms) / 86400000.0;
  out = days + frac;  // times of days before 1899-12-30 count toward zero in day numbers
  // 06:00 on 1899-12-29 has day -1 and fraction 0.25, and is stored as -1.25, not -0.75.
  if (days < 0) out = days - frac;
  return true;
}

// An invalid date gives 0, the same value as midnight on 1899-12-30; use TryEncodeDateTime to tell
// them apart.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  TDateTime t = 0;
  TryEncodeDateTime(year, month, day, hour, minute, second, ms, t);
  return t;
}

void DecodeDateTime(TDateTime t, int& year, int& month, int& day, int& hour, int& minute, int& second, int& ms) {
  // Day numbers outside years 1..9999 (or not numbers at all) decode as the zero day rather
  // than overflowing the integer conversions.
  if (!std::isfinite(t) || t < -693594.0 || t >= 2958466.0) t = 0;
  // Truncating toward zero and taking the fraction's size undoes the encoding of negative days:
  // -1.25 is day -1 at 06:00.
  double whole = std::trunc(t);
  double frac = std::fabs(t - whole);
  int64_t msOfDay = int64_t(std::llround(frac * 86400000.0));
  // Rounding can reach a full day in the last half millisecond; it is held at 23:59:59.999 because
  // the date is not carried over.
  if (msOfDay >= 86400000) msOfDay = 86399999;
  CivilFromDays(int64_t(whole) - kEpochOffset, year, month, day);
  hour = int(msOfDay / 3600000);
  minute = int(msOfDay / 60000 % 60);
  second = int(msOfDay / 1000 % 60);
  ms = int(msOfDay % 1000);
}

// Local time in whole seconds, since ms keeps its default of 0.
TDateTime NowDateTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec);
}
