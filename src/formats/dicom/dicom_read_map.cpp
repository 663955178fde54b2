// DICOM grey value mapping (rescale, window, min-max stretch or the display range), the
// MONOCHROME1 inversion, full-range YCbCr and the PackBits segments of RLE frames.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "formats/dicom/dicom_read.h"
#include "imageio/params.h"
#include "platform/bitmap.h"

namespace {

// The stored value of a sample (masked to BitsStored), as a number.
struct TSampleValue {
  uint32_t mask;
  uint32_t sign;
  bool isSigned;
  TSampleValue(int bitsStored, bool sgn, int maxBits) {
    const int b = std::clamp(bitsStored, 1, maxBits);
    mask = b >= 32 ? 0xFFFFFFFFu : (1u << b) - 1;
    sign = 1u << (b - 1);
    isSigned = sgn;
  }
  int32_t operator()(uint32_t raw) const {
    raw &= mask;
    return isSigned && (raw & sign) ? int32_t(raw) - int32_t(mask) - 1 : int32_t(raw);
  }
};

// Round half to even, as the display range of the black-and-white rule wants it.
double RoundEven(double v) { return std::nearbyint(v); }

// Every distinct stored value maps through one table: the mapping depends on the value alone,
// so the two passes become a min/max scan and a table look-up.
template <typename T>
void MapGrey(TIEBitmap& Bitmap, TIOParamsVals& Params, const TDicomMapping& Map) {
  constexpr int kBits = sizeof(T) * 8;
  constexpr double kTop = kBits == 8 ? 255.0 : 65535.0;
  const int W = Bitmap.Width(), H = Bitmap.Height();
  const TSampleValue value(Map.BitsStored, Map.Signed, kBits);
  auto row = [&](int y) { return reinterpret_cast<T*>(Bitmap.ScanLine(y)); };
  const bool windowing = Map.WindowCenter != kDicomUnsetWindow && Map.WindowWidth != kDicomUnsetWindow;
  const double slope = Map.RescaleSlope, intercept = Map.RescaleIntercept;
  const size_t tableSize = size_t(1) << kBits;
  std::vector<T> table(tableSize);

  if (Params.DICOM_Range == iedrAdjust) {
    const double c = windowing ? Map.WindowCenter : (kBits == 8 ? 128.0 : 32768.0);
    const double w = windowing ? Map.WindowWidth : (kBits == 8 ? 256.0 : 65536.0);
    const double lower = std::trunc(c - 0.5 - (w - 1) / 2), upper = std::trunc((w - 1) / 2 + c - 0.5);
    auto mapped = [&](int32_t s) {
      const double v = s * slope + intercept;
      if (!windowing) return v;
      if (w <= 1) return v > c - 0.5 ? kTop : 0.0;  // a window of one value is a threshold
      if (v <= lower) return 0.0;
      if (v < upper) return ((v - (c - 0.5)) / (w - 1) + 0.5) * kTop;
      return kTop;
    };
    // Pass one: the extremes of the mapped values (the mapping is monotonic in the sample, so
    // the extremes of the samples give them).
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (int y = 0; y < H; ++y) {
      const T* r = row(y);
      for (int x = 0; x < W; ++x) {
        const int32_t s = value(r[x]);
        lo = std::min(lo, s);
        hi = std::max(hi, s);
      }
    }
    if (W <= 0 || H <= 0) return;
    const double m1 = mapped(lo), m2 = mapped(hi);
    const double mn = std::min(m1, m2), mx = std::max(m1, m2);
    const double range = mx - mn;
    if (range > 0) {
      for (size_t i = 0; i < tableSize; ++i) {
        const double v = std::trunc((mapped(value(uint32_t(i))) - mn) / range * kTop);
        table[i] = T(std::clamp(v, 0.0, kTop));
      }
    } else {
      for (size_t i = 0; i < tableSize; ++i) table[i] = T(i);  // one value everywhere: unchanged
    }
    if (Map.Monochrome1)
      for (T& t : table) t = T(~t);
  } else {
    const double a = std::ldexp(1.0, std::clamp(Map.BitsStored, 1, kBits) - 1);
    for (size_t i = 0; i < tableSize; ++i) {
      double s = value(uint32_t(i));
      if (Map.Signed) s = s < a ? s + a : s - a;
      double v = std::clamp(std::trunc(s * slope), 0.0, kTop);
      if (Map.Monochrome1)
        v = kBits == 8 ? double(uint8_t(~uint8_t(v))) : std::clamp(2 * a - 1 - v, 0.0, kTop);
      table[i] = T(v);
    }
    const double offset = Map.Signed ? a - intercept : -intercept;
    Params.DICOM_WindowCenterOffset = offset;
    if (windowing) {
      const double c = Map.WindowCenter + offset;
      Bitmap.BlackValue = c - RoundEven(Map.WindowWidth * 0.5);
      Bitmap.WhiteValue = c + std::trunc(Map.WindowWidth * 0.5);
    } else if (kBits == 8) {
      const double bps = std::ldexp(1.0, std::clamp(Map.BitsStored, 1, 8));
      const double c = a * slope;
      Bitmap.BlackValue = c - RoundEven(slope * bps * 0.5);
      Bitmap.WhiteValue = c + std::trunc(bps * 0.5 * slope);
    }
  }
  for (int y = 0; y < H; ++y) {
    T* r = row(y);
    for (int x = 0; x < W; ++x) r[x] = table[r[x]];
  }
  if (Params.DICOM_Range == iedrSetBlackWhite && !windowing && kBits == 16) Bitmap.AutoCalcBWValues();
}

struct TYccTables {
  int crR[256], cbB[256], crG[256], cbG[256];
  TYccTables() {
    for (int i = 0; i < 256; ++i) {
      const int c = i - 128;
      crR[i] = int(std::lround(1.402 * c * 65536));
      cbB[i] = int(std::lround(1.772 * c * 65536));
      crG[i] = -int(std::lround(0.714136 * c * 65536));
      cbG[i] = -int(std::lround(0.344136 * c * 65536));
    }
  }
};

uint8_t Clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

}  // namespace

void ApplyDicomValueMapping(TIEBitmap& Bitmap, TIOParamsVals& Params, const TDicomMapping& Map) {
  if (Params.DICOM_Range != iedrAdjust && Params.DICOM_Range != iedrSetBlackWhite) return;
  if (Bitmap.PixelFormat() == ie16g) MapGrey<uint16_t>(Bitmap, Params, Map);
  else if (Bitmap.PixelFormat() == ie8g) MapGrey<uint8_t>(Bitmap, Params, Map);
}

void DicomYCbCrToRgb(int Y, int Cb, int Cr, uint8_t& R, uint8_t& G, uint8_t& B) {
  static const TYccTables t;
  Cb &= 0xFF;
  Cr &= 0xFF;
  constexpr int half = 1 << 15;
  R = Clamp8(Y + ((t.crR[Cr] + half) >> 16));
  G = Clamp8(Y + ((t.cbG[Cb] + t.crG[Cr] + half) >> 16));
  B = Clamp8(Y + ((t.cbB[Cb] + half) >> 16));
}

size_t DecodeDicomRleSegment(const uint8_t* In, size_t InLen, uint8_t* Out, size_t Expected) {
  size_t i = 0, o = 0;
  while (o < Expected && i < InLen) {
    const int n = int8_t(In[i++]);
    if (n >= 0) {
      const size_t count = std::min<size_t>({size_t(n) + 1, Expected - o, InLen - i});
      std::memcpy(Out + o, In + i, count);
      o += count;
      i += size_t(n) + 1;
    } else if (n != -128) {
      if (i >= InLen) break;
      const size_t count = std::min<size_t>(size_t(1 - n), Expected - o);
      std::memset(Out + o, In[i++], count);
      o += count;
    }
  }
  return o;
}
