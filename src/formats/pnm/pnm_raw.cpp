// Raw bitmaps: headerless pixel data whose size and pixel format come from the caller's
// bitmap, laid out as the BMPRAW_ fields say (row alignment, planes, channel order, binary or
// one text number per sample).
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "formats/pnm/pnm.h"
#include "formats/pnm/pnm_io.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"
#include "platform/exceptions.h"
#include "platform/streams.h"

using pnmio::TByteReader;
using pnmio::TByteWriter;
using pnmio::TPercent;

namespace {

enum class TKind { Byte, Word, Float };

struct TLayout {
  int w = 0, h = 0;
  TIEPixelFormat pf = ienull;
  int alignBytes = 1;
  int64_t storedRow = 0;   // bytes of an interleaved row in the file
  int planes = 0;          // 0: interleaved
  int sampleBytes = 1;     // of a planar sample
  int64_t planeRow = 0;    // bytes of one row of one plane in the file
  TKind kind = TKind::Byte;
  int64_t textValues = 0;  // text values of an interleaved row
};

bool SupportedFormat(TIEPixelFormat pf) {
  switch (pf) {
    case ie1g: case ie8p: case ie8g: case ie16g: case ie32f: case ie24RGB: case ieCMYK: case ie48RGB: return true;
    default: return false;
  }
}

int64_t Aligned(int64_t bits, int alignBytes) {
  const int64_t a = int64_t(alignBytes) * 8;
  return (bits + a - 1) / a * alignBytes;
}

// False when the bitmap or the fields describe nothing that can be stored.
bool MakeLayout(const TIEBitmap& b, const TIOParamsVals& p, TLayout& l) {
  const int align = p.BMPRAW_RowAlign;
  if (b.IsEmpty() || !SupportedFormat(b.PixelFormat()) || (align != 8 && align != 16 && align != 32 && align != 64))
    return false;
  l.w = b.Width();
  l.h = b.Height();
  l.pf = b.PixelFormat();
  l.alignBytes = align / 8;
  const int bpp = b.BitCount();
  l.storedRow = Aligned(int64_t(l.w) * bpp, l.alignBytes);
  l.kind = l.pf == ie16g || l.pf == ie48RGB ? TKind::Word : l.pf == ie32f ? TKind::Float : TKind::Byte;
  if (p.BMPRAW_Planes == plPlanar && (l.pf == ie24RGB || l.pf == ieCMYK || l.pf == ie48RGB)) {
    l.planes = l.pf == ieCMYK ? 4 : 3;
    l.sampleBytes = l.pf == ie48RGB ? 2 : 1;
    l.planeRow = Aligned(int64_t(l.w) * 8 * l.sampleBytes, l.alignBytes);
  }
  // A 1-bit row holds eight pixels a byte: its text form is one number per byte.
  l.textValues = l.pf == ie1g ? (l.w + 7) / 8 : int64_t(l.w) * bpp / 8 / (l.kind == TKind::Byte ? 1 : l.kind == TKind::Word ? 2 : 4);
  return true;
}

// Red and blue change places (bytes 0 and 2 of 24-bit pixels, words 0 and 2 of 48-bit ones).
void SwapRedBlue(uint8_t* row, int w, TIEPixelFormat pf) {
  if (pf == ie24RGB) {
    CopySwapping3(row, row, size_t(w));
  } else {
    uint16_t* v = reinterpret_cast<uint16_t*>(row);
    for (int x = 0; x < w; ++x, v += 3) std::swap(v[0], v[2]);
  }
}

// Whether rows are stored in the other red/blue order than the bitmap's: 24-bit pixels are
// blue, green, red in memory, 48-bit ones red, green, blue.
bool NeedsSwap(const TLayout& l, TIOBMPRAWChannelOrder order) {
  if (l.pf == ie24RGB) return order == coRGB;
  if (l.pf == ie48RGB) return order == coBGR;
  return false;
}

// ---- text samples ----

bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(int c) { return IsDigit(c) || (c >= 'A' && c <= 'F'); }

// The next decimal number: its text (at most 34 digits, a float also its sign, separator and
// exponent), false at the end of the data.
bool NextDecimal(TByteReader& r, bool isFloat, std::string& text) {
  text.clear();
  int prev = -1, c;
  while ((c = r.Peek()) >= 0 && !IsDigit(c)) prev = r.Get();
  if (c < 0) return false;
  if (isFloat && prev == '-') text.push_back('-');
  int digits = 0;
  while ((c = r.Peek()) >= 0 && digits < 34) {
    if (IsDigit(c)) {
      ++digits;
    } else if (!(isFloat && (c == '.' || c == ',' || c == 'e' || c == 'E' ||
                             ((c == '-' || c == '+') && (text.back() == 'e' || text.back() == 'E'))))) {
      break;
    }
    text.push_back(char(r.Get() == ',' ? '.' : c));
  }
  return true;
}

bool NextHex(TByteReader& r, std::string& text) {
  text.clear();
  int c;
  while ((c = r.Peek()) >= 0 && !IsHexDigit(c)) r.Get();
  if (c < 0) return false;
  while ((c = r.Peek()) >= 0 && IsHexDigit(c)) text.push_back(char(r.Get()));
  return true;
}

uint64_t ToUnsigned(const std::string& t, int base) {
  uint64_t v = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (res.ec == std::errc::result_out_of_range) return UINT64_MAX;
  return res.ec == std::errc() ? v : 0;
}

// Reads one sample of the given kind into dst; false at the end of the data.
bool ReadTextSample(TByteReader& r, TIOBMPRAWDataFormat fmt, TKind kind, uint8_t* dst, std::string& text) {
  if (fmt == dfTextHex) {
    if (kind == TKind::Float) throw EIEException("Format unsupported");
    if (!NextHex(r, text)) return false;
  } else if (!NextDecimal(r, kind == TKind::Float, text)) {
    return false;
  }
  if (kind == TKind::Float) {
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    const float f = float(d);
    std::memcpy(dst, &f, 4);
    return true;
  }
  const uint64_t v = ToUnsigned(text, fmt == dfTextHex ? 16 : 10);
  if (kind == TKind::Word) {
    const uint16_t w = uint16_t(std::min<uint64_t>(v, 65535));
    std::memcpy(dst, &w, 2);
  } else {
    *dst = uint8_t(std::min<uint64_t>(v, 255));
  }
  return true;
}

void WriteTextSample(TByteWriter& out, TIOBMPRAWDataFormat fmt, TKind kind, const uint8_t* src) {
  char buf[64];
  int n = 0;
  if (kind == TKind::Float) {
    float f;
    std::memcpy(&f, src, 4);
    n = int(std::to_chars(buf, buf + sizeof buf, f).ptr - buf);
  } else {
    unsigned v = *src;
    if (kind == TKind::Word) {
      uint16_t w;
      std::memcpy(&w, src, 2);
      v = w;
    }
    n = fmt == dfTextHex ? std::snprintf(buf, sizeof buf, "%04X", v) : std::snprintf(buf, sizeof buf, "%u", v);
  }
  buf[n++] = '\n';
  out.Write(buf, size_t(n));
}

int KindBytes(TKind k) { return k == TKind::Byte ? 1 : k == TKind::Word ? 2 : 4; }

}  // namespace

void DecodeRawBitmapStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  TLayout l;
  if (!MakeLayout(Bitmap, Params, l) || Params.BMPRAW_HeaderSize < 0) {
    Progress.Aborting = true;
    return;
  }
  TByteReader r(Stream, 8192);
  if (r.Skip(Params.BMPRAW_HeaderSize) != Params.BMPRAW_HeaderSize) {
    Progress.Aborting = true;
    return;
  }
  const TIOBMPRAWDataFormat fmt = Params.BMPRAW_DataFormat;
  const bool text = fmt != dfBinary;
  TPercent pc(Progress);
  std::string tok;
  bool shortData = false;
  if (l.planes == 0) {
    const int64_t copy = std::min<int64_t>(Bitmap.Rowlen(), l.storedRow);
    const int kb = KindBytes(l.kind);
    for (int y = 0; y < l.h && !Progress.Aborting && !shortData; ++y) {
      pc.Rows(y, l.h);
      uint8_t* row = Bitmap.ScanLine(y);
      if (!text) {
        shortData = r.Read(row, copy) != copy || r.Skip(l.storedRow - copy) != l.storedRow - copy;
      } else {
        for (int64_t i = 0; i < l.textValues && !shortData; ++i)
          shortData = !ReadTextSample(r, fmt, l.kind, row + i * kb, tok);
      }
    }
  } else {
    std::vector<uint8_t> buf(size_t(std::max<int64_t>(l.planeRow, int64_t(l.w) * l.sampleBytes)));
    const int stride = l.planes * l.sampleBytes;
    for (int k = 0; k < l.planes && !Progress.Aborting && !shortData; ++k) {
      pc.Report(k * 100 / l.planes);
      for (int y = 0; y < l.h && !shortData; ++y) {
        if (!text) {
          shortData = r.Read(buf.data(), l.planeRow) != l.planeRow;
        } else {
          for (int x = 0; x < l.w && !shortData; ++x)
            shortData = !ReadTextSample(r, fmt, l.kind, buf.data() + size_t(x) * l.sampleBytes, tok);
        }
        uint8_t* d = Bitmap.ScanLine(y) + k * l.sampleBytes;
        const uint8_t* s = buf.data();
        for (int x = 0; x < l.w; ++x, d += stride, s += l.sampleBytes) std::memcpy(d, s, size_t(l.sampleBytes));
      }
    }
  }
  if (NeedsSwap(l, Params.BMPRAW_ChannelOrder))
    for (int y = 0; y < l.h; ++y) SwapRedBlue(Bitmap.ScanLine(y), l.w, l.pf);
  // Data that end early leave the rest of the bitmap as it was, and the load fails.
  if (shortData) {
    Progress.Aborting = true;
    return;
  }
  pc.Report(100);
}

void EncodeRawBitmapStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  TLayout l;
  if (!MakeLayout(Bitmap, Params, l)) {
    Progress.Aborting = true;
    return;
  }
  const TIOBMPRAWDataFormat fmt = Params.BMPRAW_DataFormat;
  const bool text = fmt != dfBinary;
  const bool swap = NeedsSwap(l, Params.BMPRAW_ChannelOrder);
  TByteWriter out(Stream, Progress.Aborting, 8192);
  TPercent pc(Progress);
  std::vector<uint8_t> buf(size_t(std::max<int64_t>({int64_t(Bitmap.Rowlen()), l.planeRow, int64_t(l.w) * 2})));
  if (l.planes == 0) {
    const int64_t copy = std::min<int64_t>(Bitmap.Rowlen(), l.storedRow);
    const int kb = KindBytes(l.kind);
    for (int y = 0; y < l.h && !Progress.Aborting; ++y) {
      pc.Rows(y, l.h);
      const uint8_t* row = Bitmap.ScanLine(y);
      // The caller's bitmap is never touched: rows are reordered in a copy.
      if (swap) {
        std::memcpy(buf.data(), row, size_t(Bitmap.Rowlen()));
        SwapRedBlue(buf.data(), l.w, l.pf);
        row = buf.data();
      }
      if (!text) {
        out.Write(row, size_t(copy));
        out.Zeros(size_t(l.storedRow - copy));
      } else {
        for (int64_t i = 0; i < l.textValues; ++i) WriteTextSample(out, fmt, l.kind, row + i * kb);
      }
    }
  } else {
    const int stride = l.planes * l.sampleBytes;
    for (int k = 0; k < l.planes && !Progress.Aborting; ++k) {
      pc.Report(k * 100 / l.planes);
      // The file's first plane is red for 24-bit coRGB (byte 2) and for 48-bit coRGB (word 0).
      const int sample = swap ? (l.planes - 1 - k) : k;
      for (int y = 0; y < l.h; ++y) {
        const uint8_t* s = Bitmap.ScanLine(y) + sample * l.sampleBytes;
        uint8_t* d = buf.data();
        for (int x = 0; x < l.w; ++x, s += stride, d += l.sampleBytes) std::memcpy(d, s, size_t(l.sampleBytes));
        if (!text) {
          const int64_t used = int64_t(l.w) * l.sampleBytes;
          out.Write(buf.data(), size_t(used));
          out.Zeros(size_t(l.planeRow - used));
        } else {
          for (int x = 0; x < l.w; ++x) WriteTextSample(out, fmt, l.kind, buf.data() + size_t(x) * l.sampleBytes);
        }
      }
    }
  }
  out.Flush();
  pc.Report(100);
}
