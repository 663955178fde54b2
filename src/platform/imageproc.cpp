/*
 * Resamples, sharpens, flips, rotates, inverts, tone-matches and thresholds bitmaps, next to two
 * small numeric helpers. An operation either edits the bitmap in place or builds a fresh one and
 * moves it into the destination as its last step. Resampling runs from IEResample through
 * ResampleInto, which settles the pixel format, to ResampleNearest or to ResampleSep with its
 * weight tables from BuildTaps. Alpha is a separate plane, so resizing, flipping and rotating
 * treat it as a second image with the same geometry. Several operations convert to ie24RGB first,
 * so a caller may get back another pixel format than it passed in.
 */
#include "platform/imageproc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "platform/exceptions.h"
#include "platform/settings.h"

// ---------------------------------------------------------------------------------------------
// Small helpers

uint8_t IEGrayOf(const TRGB& c) {
  // The three weights are divided by their own sum, so they need not add up to a fixed total. A
  // sum of zero or less would make the division meaningless and falls back to the plain average.
  const auto& s = IEGlobalSettings();
  int sum = s.RedToGrayCoef + s.GreenToGrayCoef + s.BlueToGrayCoef;
  if (sum <= 0) return uint8_t((c.r + c.g + c.b) / 3);
  int v = (c.r * s.RedToGrayCoef + c.g * s.GreenToGrayCoef + c.b * s.BlueToGrayCoef) / sum;
  // A negative weight among positive ones can push the result outside a byte, hence the clamp
  // before the cast.
  return uint8_t(std::clamp(v, 0, 255));
}

// Expands the value into a continued fraction and stops at the first convergent that is close
// enough or at the last one that fits. 0.75 passes through 0/1 and 1/1 and ends at 3/4. The sign
// is carried by the numerator; NaN and zero give 0/1.
void FloatToRational(double value, int32_t& numerator, int32_t& denominator) {
  numerator = 0;
  denominator = 1;
  if (std::isnan(value) || value == 0) return;
  const bool neg = value < 0;
  const double a = std::fabs(value);
  const int32_t sign = neg ? -1 : 1;
  if (a < 1e-19) {
    numerator = sign;
    denominator = 999999999;
    return;
  }
  if (a > 1e19) {
    numerator = sign * 999999999;
    return;
  }
  constexpr int64_t kMax = 0x7FFFFFFF;  // a term may not pass 31 bits
  // Without this exit a larger value would leave the loop at its first term, with the starting h1
  // = 1 and k1 = 0, and come out as 1/1.
  if (a >= double(kMax)) {
    numerator = sign * int32_t(kMax);  // the nearest value a RATIONAL can hold
    return;
  }
  // Continued fraction: convergents h/k.
  int64_t h1 = 1, h2 = 0, k1 = 0, k2 = 1;
  double r = a;
  for (int iter = 0; iter < 64; ++iter) {
    double fl = std::floor(r);
    // Tested before the cast, since converting a double beyond the range of int64_t is undefined.
    // It also keeps t * h1 below 2^62, so the products cannot overflow.
    if (fl > double(kMax)) break;
    int64_t t = int64_t(fl);
    int64_t h = t * h1 + h2, k = t * k1 + k2;
    // Leaves before h1 and k1 are replaced, so they still hold the last convergent whose two terms
    // fit the 32-bit results.
    if (h > kMax || k > kMax) break;
    h2 = h1;
    h1 = h;
    k2 = k1;
    k1 = k;
    if (std::fabs(double(h) / double(k) - a) < 5e-9) break;
    double frac = r - fl;
    // No fraction left means the convergent is exact; going on would divide by zero.
    if (frac <= 0) break;
    r = 1.0 / frac;
  }
  numerator = int32_t(h1) * sign;
  denominator = int32_t(k1 > 0 ? k1 : 1);
}

// ---------------------------------------------------------------------------------------------
// Resampling

namespace {

constexpr double kPi = 3.14159265358979323846;

double Sinc(double x) {
  // The limit at zero, where the formula itself would be 0 / 0.
  if (x == 0) return 1.0;
  x *= kPi;
  return std::sin(x) / x;
}

// A filter kernel and its half width in source pixels at scale 1. Outside that half width fn
// returns zero, which lets BuildTaps look only at the pixels within it.
struct FilterDef {
  double support;
  double (*fn)(double);
};

// Half open, so a pixel centre lying exactly on the border between two neighbouring windows counts
// in one of them and not in both.
double BoxF(double x) { return (x >= -0.5 && x < 0.5) ? 1.0 : 0.0; }
double TriangleF(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}
double HermiteF(double x) {
  x = std::fabs(x);
  return x < 1.0 ? (2.0 * x - 3.0) * x * x + 1.0 : 0.0;
}
// Two parabolas that meet at 0.5, where both give 0.5, and reach zero at 1.5.
double BellF(double x) {
  x = std::fabs(x);
  if (x < 0.5) return 0.75 - x * x;
  if (x < 1.5) {
    x -= 1.5;
    return 0.5 * x * x;
  }
  return 0.0;
}
// The pieces meet at 1 with the value 1/6. The centre weight is only 2/3, so this filter softens
// the image even when the size does not change.
double BSplineF(double x) {
  x = std::fabs(x);
  if (x < 1.0) return (0.5 * x - 1.0) * x * x + 2.0 / 3.0;
  if (x < 2.0) {
    x = 2.0 - x;
    return x * x * x / 6.0;
  }
  return 0.0;
}
// The product goes negative between 1 and 2, which sharpens edges but can overshoot the sample
// range; the passes clamp for this reason.
double Lanczos3F(double x) {
  x = std::fabs(x);
  return x < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0;
}
// Cubic family (B, C): Mitchell-Netravali B = C = 1/3; bicubic Catmull-Rom B = 0, C = 0.5.
template <int BNum, int BDen, int CNum, int CDen>
double CubicBC(double x) {
  // The parameters arrive as integer ratios and become compile-time constants. With B = 0 and C =
  // 1/2 the kernel is 1 at zero and 0 at one, so unscaled pixels pass unchanged; with 1/3 and 1/3
  // it is 8/9 and 1/18, which blurs slightly.
  constexpr double B = double(BNum) / BDen, C = double(CNum) / CDen;
  x = std::fabs(x);
  if (x < 1.0)
    return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6.0;
  if (x < 2.0)
    return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6.0;
  return 0.0;
}

// rfNone and rfNearest do not get this far, because ResampleInto sends them to ResampleNearest;
// other values without a case of their own get the box filter.
FilterDef FilterFor(TResampleFilter f) {
  switch (f) {
    case rfTriangle:
    case rfLinear:
    case rfBilinear:
    case rfFastLinear: return {1.0, TriangleF};
    case rfHermite: return {1.0, HermiteF};
    case rfBell: return {1.5, BellF};
    case rfBSpline: return {2.0, BSplineF};
    case rfLanczos3: return {3.0, Lanczos3F};
    case rfMitchell: return {2.0, CubicBC<1, 3, 1, 3>};
    case rfBicubic: return {2.0, CubicBC<0, 1, 1, 2>};
    default: return {0.5, BoxF};
  }
}

// 22 bits keep the small weights of strong reductions; 8-bit sums still fit in 32 bits.
constexpr int kWeightBits = 22;

// The taps of one output pixel along one axis: weights in fixed point, summing to 1 << kWeightBits.
struct Taps {
  std::vector<int> start;   // first source index per output index
  std::vector<int> count;   // taps per output index
  // Also the row length of w: each output index owns this many slots, and those past its count
  // stay zero and are not read.
  int maxTaps = 0;
  std::vector<int32_t> w;   // count[i] weights at i * maxTaps
};

// Works out, for each output pixel, which source pixels contribute and how much. Both lengths must
// be at least 1. Shrinking 4 pixels to 2 with the triangle filter gives scale 2 and support 2;
// output 0 has its centre at 1.0 and takes pixels 0, 1 and 2 with raw weights 0.75, 0.75 and 0.25,
// which become 3/7, 3/7 and 1/7.
Taps BuildTaps(int srcLen, int dstLen, TResampleFilter filter) {
  Taps t;
  t.start.resize(size_t(dstLen));
  t.count.resize(size_t(dstLen));
  const FilterDef fd = FilterFor(filter);
  const double scale = double(srcLen) / double(dstLen);
  // The quick linear filter interpolates between the two nearest pixels whatever the scale;
  // the others widen their support when shrinking so that every source pixel contributes.
  const double fscale = (filter == rfFastLinear || scale < 1.0) ? 1.0 : scale;
  const double support = std::max(0.5, fd.support * fscale);
  // The window spans twice the support; the two extra slots leave room for rounding at both ends.
  t.maxTaps = int(std::ceil(support * 2)) + 2;
  t.w.assign(size_t(dstLen) * size_t(t.maxTaps), 0);
  std::vector<double> tmp(size_t(t.maxTaps));
  for (int i = 0; i < dstLen; ++i) {
    // Pixel centres lie at half positions, so the half is added before scaling and again to j
    // below. Leaving it out on one side would shift the image.
    const double center = (i + 0.5) * scale;
    int lo = std::max(0, int(std::floor(center - support + 0.5)));
    int hi = std::min(srcLen, int(std::floor(center + support + 0.5)));
    // Keeps the writes to tmp and w inside their maxTaps slots.
    if (hi - lo > t.maxTaps) hi = lo + t.maxTaps;
    if (hi <= lo) {  // degenerate: take the nearest pixel
      lo = std::clamp(int(center), 0, srcLen - 1);
      hi = lo + 1;
    }
    double sum = 0;
    for (int j = lo; j < hi; ++j) {
      double v = fd.fn((j + 0.5 - center) / fscale);
      tmp[size_t(j - lo)] = v;
      sum += v;
    }
    // The kernel can be zero at every pixel of the window. Dividing by that sum would yield no
    // usable weights, so the nearest pixel takes the full weight.
    if (sum == 0) {
      std::fill(tmp.begin(), tmp.end(), 0.0);
      lo = std::clamp(int(center), 0, srcLen - 1);
      hi = lo + 1;
      tmp[0] = 1.0;
      sum = 1.0;
    }
    // Trim zero weights at both ends (they only cost time).
    int n = hi - lo, first = 0;
    while (n > 1 && tmp[size_t(first)] == 0) ++first, --n;
    while (n > 1 && tmp[size_t(first + n - 1)] == 0) --n;
    int32_t* w = &t.w[size_t(i) * size_t(t.maxTaps)];
    int32_t isum = 0, big = 0;
    for (int j = 0; j < n; ++j) {
      // Rounding each weight on its own can leave the total a few units off. Three equal thirds
      // give 1398101 each, 4194303 together, one short of 1 << 22.
      w[j] = int32_t(std::lround(tmp[size_t(first + j)] / sum * (1 << kWeightBits)));
      isum += w[j];
      if (std::abs(w[j]) > std::abs(w[big])) big = j;
    }
    // The remainder goes to the largest weight, where it matters least; in the case of three
    // thirds the first becomes 1398102. A flat area therefore keeps its exact value.
    w[big] += (1 << kWeightBits) - isum;  // exact unity gain
    t.start[size_t(i)] = lo + first;
    t.count[size_t(i)] = n;
  }
  return t;
}

template <typename T>
constexpr int32_t MaxOf() {
  return std::numeric_limits<T>::max();
}

// Horizontal pass: rows of srcW x C samples to rows of dstW x C.
template <typename T, int C>
inline void ResampleRowsHImpl(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int rows, const Taps& t,
                   int dstW) {
  using Acc = std::conditional_t<sizeof(T) == 1, int32_t, int64_t>;
  // Half a unit, added in advance so that the final shift rounds to nearest instead of down. An
  // 8-bit sum of 255 << 22 is about 1.07e9, which leaves roughly a factor of two in 32 bits for
  // filters with negative weights; 16-bit samples need the 64-bit accumulator.
  constexpr Acc kHalf = Acc(1) << (kWeightBits - 1);
  for (int y = 0; y < rows; ++y) {
    const T* s = reinterpret_cast<const T*>(src + srcStride * size_t(y));
    T* d = reinterpret_cast<T*>(dst + dstStride * size_t(y));
    for (int x = 0; x < dstW; ++x) {
      const int32_t* w = &t.w[size_t(x) * size_t(t.maxTaps)];
      // start counts pixels, while p points at samples, hence the factor C.
      const T* p = s + size_t(t.start[size_t(x)]) * C;
      const int n = t.count[size_t(x)];
      Acc acc[C];
      for (int c = 0; c < C; ++c) acc[c] = kHalf;
      for (int j = 0; j < n; ++j)
        for (int c = 0; c < C; ++c) acc[c] += Acc(p[j * C + c]) * w[j];
      for (int c = 0; c < C; ++c) {
        Acc v = acc[c] >> kWeightBits;
        // Negative weights can carry the sum past either end; without the clamp 260 would wrap to
        // 4 in an 8-bit sample.
        d[x * C + c] = T(v < 0 ? 0 : (v > MaxOf<T>() ? MaxOf<T>() : v));
      }
    }
  }
}

// acc[i] += s[i] * w, the inner loop of the vertical pass; built for AVX2 as well where the
// processor has it (8-bit samples times 32-bit weights need its 32-bit multiply to be fast).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define IE_TARGET_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define IE_TARGET_CLONES
#endif
IE_TARGET_CLONES void AccumulateRow(const uint8_t* s, int32_t* acc, int m, int32_t w) {
  for (int i = 0; i < m; ++i) acc[i] += int32_t(s[i]) * w;
}
// The sample is widened before the multiplication, because 65535 times a weight near 1 << 22 does
// not fit in 32 bits.
IE_TARGET_CLONES void AccumulateRow(const uint16_t* s, int64_t* acc, int m, int32_t w) {
  for (int i = 0; i < m; ++i) acc[i] += int64_t(s[i]) * w;
}

// The horizontal pass of 8-bit images, built for AVX2 as well.
IE_TARGET_CLONES void ResampleRowsH8(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int rows,
                                     const Taps& t, int dstW, int channels) {
  // Turns the run-time channel count into a template constant, so the per-channel loops have a
  // fixed length. Anything but 1 and 3 is handled as 4 channels.
  switch (channels) {
    case 1: ResampleRowsHImpl<uint8_t, 1>(src, srcStride, dst, dstStride, rows, t, dstW); break;
    case 3: ResampleRowsHImpl<uint8_t, 3>(src, srcStride, dst, dstStride, rows, t, dstW); break;
    default: ResampleRowsHImpl<uint8_t, 4>(src, srcStride, dst, dstStride, rows, t, dstW); break;
  }
}

template <typename T, int C>
void ResampleRowsH(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int rows, const Taps& t,
                   int dstW) {
  if constexpr (sizeof(T) == 1)
    ResampleRowsH8(src, srcStride, dst, dstStride, rows, t, dstW, C);
  else
    ResampleRowsHImpl<T, C>(src, srcStride, dst, dstStride, rows, t, dstW);
}

// Vertical pass: each output row is a weighted sum of whole source rows. Runs in chunks of
// samples so that the accumulators stay in the first-level cache; the inner loop vectorises.
template <typename T>
void ResampleRowsV(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int samples,
                   const Taps& t, int dstH) {
  using Acc = std::conditional_t<sizeof(T) == 1, int32_t, int64_t>;
  constexpr Acc kHalf = Acc(1) << (kWeightBits - 1);
  // 1024 accumulators take 4 KB for 8-bit images and 8 KB for 16-bit ones.
  constexpr int kChunk = 1024;
  Acc acc[kChunk];
  for (int y = 0; y < dstH; ++y) {
    const int32_t* w = &t.w[size_t(y) * size_t(t.maxTaps)];
    const int n = t.count[size_t(y)], s0 = t.start[size_t(y)];
    T* d = reinterpret_cast<T*>(dst + dstStride * size_t(y));
    // samples counts channel values, not pixels, since the vertical pass treats all channels
    // alike. Each chunk runs through all its source rows before the next chunk begins.
    for (int i0 = 0; i0 < samples; i0 += kChunk) {
      const int m = std::min(kChunk, samples - i0);
      for (int i = 0; i < m; ++i) acc[i] = kHalf;
      for (int j = 0; j < n; ++j)
        AccumulateRow(reinterpret_cast<const T*>(src + srcStride * size_t(s0 + j)) + i0, acc, m, w[j]);
      for (int i = 0; i < m; ++i) {
        Acc v = acc[i] >> kWeightBits;
        d[i0 + i] = T(v < 0 ? 0 : (v > MaxOf<T>() ? MaxOf<T>() : v));
      }
    }
  }
}

// Resizes one axis into a temporary image and the other axis from there into dst. dst must already
// be allocated at its final size, since the target width, height and row length are read from it.
template <typename T, int C>
void ResampleSep(const TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter) {
  const int sw = src.Width(), sh = src.Height(), dw = dst.Width(), dh = dst.Height();
  const Taps th = BuildTaps(sw, dw, filter);
  const Taps tv = BuildTaps(sh, dh, filter);
  // Pass order by estimated cost: the vertical pass runs over whole rows and vectorises, the
  // horizontal pass (per pixel, few channels) costs about four times more per tap.
  const double tH = th.maxTaps, tV = tv.maxTaps;
  // Going from 4000 x 3000 to 400 x 300 with the triangle filter needs 22 tap slots on each axis.
  // Horizontal first is estimated at 108 million, vertical first at 37 million, so the vertical
  // pass goes first.
  const double costHFirst = 4.0 * sh * dw * tH + double(dh) * dw * tV;
  const double costVFirst = double(dh) * sw * tV + 4.0 * dh * dw * tH;
  const bool horizontalFirst = costHFirst <= costVFirst;
  const int midW = horizontalFirst ? dw : sw, midH = horizontalFirst ? sh : dh;
  const size_t midStride = size_t(midW) * C * sizeof(T);
  // Checked before the buffer is requested. IEResample works on a bitmap of its own, so its
  // caller's destination is still unchanged when this throws.
  if (uint64_t(midStride) * uint64_t(midH) > TIEBitmap::AllocationLimit())
    throw EIEOutOfMemory("Resampling needs too much memory");
  std::vector<uint8_t> mid(midStride * size_t(midH));
  // Rows are whole samples of T: 16-bit rows always have an even length.
  if (horizontalFirst) {
    // Both passes step through memory from ScanLine(0) by Rowlen, so they depend on the rows lying
    // at that even distance, top row first.
    ResampleRowsH<T, C>(src.ScanLine(0), size_t(src.Rowlen()), mid.data(), midStride, sh, th, dw);
    ResampleRowsV<T>(mid.data(), midStride, dst.ScanLine(0), size_t(dst.Rowlen()), dw * C, tv, dh);
  } else {
    ResampleRowsV<T>(src.ScanLine(0), size_t(src.Rowlen()), mid.data(), midStride, sw * C, tv, dh);
    ResampleRowsH<T, C>(mid.data(), midStride, dst.ScanLine(0), size_t(dst.Rowlen()), dh, th, dw);
  }
}

void ResampleNearest(const TIEBitmap& src, TIEBitmap& dst) {
  const int sw = src.Width(), sh = src.Height(), dw = dst.Width(), dh = dst.Height();
  std::vector<int> xs(static_cast<size_t>(dw));
  // Maps the centre of each output pixel to a source pixel in integer arithmetic: from 5 pixels to
  // 2, outputs 0 and 1 read 5 / 4 = 1 and 15 / 4 = 3. The 64-bit products keep large sizes from
  // overflowing. The table is built once and serves all rows.
  for (int x = 0; x < dw; ++x) xs[size_t(x)] = std::min(sw - 1, int((int64_t(x) * 2 + 1) * sw / (int64_t(dw) * 2)));
  const int bpp = IEBitsPerPixel(src.PixelFormat());
  for (int y = 0; y < dh; ++y) {
    const int sy = std::min(sh - 1, int((int64_t(y) * 2 + 1) * sh / (int64_t(dh) * 2)));
    const uint8_t* s = src.ScanLine(sy);
    uint8_t* d = dst.ScanLine(y);
    if (bpp == 1) {
      for (int x = 0; x < dw; ++x) {
        int sx = xs[size_t(x)];
        // Only set bits are written, so the destination row has to start out as zero.
        if ((s[sx >> 3] >> (7 - (sx & 7))) & 1) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    } else {
      const int B = bpp / 8;
      switch (B) {
        case 1:
          for (int x = 0; x < dw; ++x) d[x] = s[xs[size_t(x)]];
          break;
        case 3:
          for (int x = 0; x < dw; ++x) std::memcpy(d + size_t(x) * 3, s + size_t(xs[size_t(x)]) * 3, 3);
          break;
        // Covers the remaining whole-byte sizes, such as 2 bytes for ie16g and 6 for ie48RGB.
        default:
          for (int x = 0; x < dw; ++x) std::memcpy(d + size_t(x) * B, s + size_t(xs[size_t(x)]) * B, size_t(B));
      }
    }
  }
}

bool IsNearest(TResampleFilter f) { return f == rfNone || f == rfNearest; }

// Chooses the working format, allocates out and fills it with colour only; alpha is left to
// IEResample. out must be a different bitmap from src, because it is allocated before src is read.
void ResampleInto(const TIEBitmap& src, TIEBitmap& out, int newW, int newH, TResampleFilter filter) {
  const TIEPixelFormat pf = src.PixelFormat();
  // Copying single pixels keeps a 1-bit image 1-bit. The other filters blend and need in-between
  // levels, so they send it through the conversion below.
  if (IsNearest(filter) && pf == ie1g) {
    out.Allocate(newW, newH, ie1g);
    ResampleNearest(src, out);
    return;
  }
  const TIEBitmap* s = &src;
  TIEBitmap conv;
  // Palette indexes cannot be averaged, and the passes have no code for the other layouts. The
  // conversion comes before the test for the nearest filter, so a palette image leaves as ie24RGB
  // there too.
  if (pf != ie8g && pf != ie16g && pf != ie24RGB && pf != ie32RGB && pf != ie48RGB) {
    CopyAndConvertFormat(src, conv, ie24RGB);
    // IEResample takes alpha from the original source, so a copy in the converted image would
    // serve no purpose.
    conv.RemoveAlphaChannel();
    s = &conv;
  }
  out.Allocate(newW, newH, s->PixelFormat());
  if (IsNearest(filter)) {
    ResampleNearest(*s, out);
    return;
  }
  switch (s->PixelFormat()) {
    case ie8g: ResampleSep<uint8_t, 1>(*s, out, filter); break;
    case ie16g: ResampleSep<uint16_t, 1>(*s, out, filter); break;
    case ie24RGB: ResampleSep<uint8_t, 3>(*s, out, filter); break;
    case ie32RGB: ResampleSep<uint8_t, 4>(*s, out, filter); break;
    case ie48RGB: ResampleSep<uint16_t, 3>(*s, out, filter); break;
    default: break;
  }
}

}  // namespace

void IEResample(const TIEBitmap& src, TIEBitmap& dst, int newW, int newH, TResampleFilter filter) {
  // A size of zero or less, or an empty source, yields an empty bitmap instead of an error.
  if (newW <= 0 || newH <= 0 || src.IsEmpty()) {
    TIEBitmap empty;
    dst = std::move(empty);
    return;
  }
  // Building into a separate bitmap lets src and dst be the same object and leaves dst as it was
  // if something throws on the way.
  TIEBitmap out;
  out.SetBitAlignment(src.BitAlignment());
  ResampleInto(src, out, newW, newH, filter);
  // Alpha goes through the same filter and size as the colours, so the two stay aligned. The copy
  // takes newW bytes per row, one for each pixel, and goes row by row because the two row lengths
  // may differ.
  if (src.HasAlphaChannel() && src.AlphaChannelPtr()) {
    TIEBitmap a;
    ResampleInto(*src.AlphaChannelPtr(), a, newW, newH, filter);
    TIEMask m;
    m.Allocate(newW, newH);
    for (int y = 0; y < newH; ++y) std::memcpy(m.ScanLine(y), a.ScanLine(y), size_t(newW));
    out.CopyFromTIEMask(m);
  }
  // The display range belongs to 16-bit grey values and would be lost with the new bitmap. This
  // must happen before dst is replaced, as src may be that same object.
  if (out.PixelFormat() == ie16g) {
    out.BlackValue = src.BlackValue;
    out.WhiteValue = src.WhiteValue;
  }
  dst = std::move(out);
}

// ---------------------------------------------------------------------------------------------
// Sharpen

void IESharpen(TIEBitmap& bmp, int intensity, int neighbourhood) {
  // Moves each sample away from the mean of the square around it, up to neighbourhood pixels in
  // each direction. Formats other than ie24RGB are converted and stay converted.
  if (bmp.IsEmpty()) return;
  if (bmp.PixelFormat() != ie24RGB) bmp.ConvertToPixelFormat(ie24RGB);
  intensity = std::clamp(intensity, 1, 100);
  neighbourhood = std::max(1, neighbourhood);
  const int w = bmp.Width(), h = bmp.Height(), r = neighbourhood;
  const size_t n = size_t(w) * 3;
  // Box blur (separable, running sums) of the image, then out = v + (v - blur) * amount.
  std::vector<uint16_t> hblur(n * size_t(h));
  // The horizontal means of the whole image are stored first, because the second stage overwrites
  // rows of bmp that the windows of later rows still need.
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = bmp.ScanLine(y);
    uint16_t* d = &hblur[n * size_t(y)];
    for (int c = 0; c < 3; ++c) {
      int sum = 0, cnt = 0;
      // The window of pixel 0 has no left half: it starts with pixels 0 to r, or fewer in a narrow
      // image.
      for (int x = 0; x <= std::min(r, w - 1); ++x) sum += s[x * 3 + c], ++cnt;
      for (int x = 0; x < w; ++x) {
        // At most 255 * 16 = 4080, which fits in 16 bits.
        d[x * 3 + c] = uint16_t((sum * 16 + cnt / 2) / cnt);  // 4 extra bits of precision
        // Moves the window one pixel to the right at constant cost, whatever its size. At the
        // borders cnt falls, so the mean covers existing pixels only.
        int add = x + r + 1, rem = x - r;
        if (add < w) sum += s[add * 3 + c], ++cnt;
        if (rem >= 0) sum -= s[rem * 3 + c], --cnt;
      }
    }
  }
  std::vector<int32_t> colSum(n, 0);
  // colSum holds the sum of rows lo to hi, both included. Starting with hi = -1 makes the range
  // empty, so the first row loads its whole window through the same loop as later rows.
  int lo = 0, hi = -1;
  // The strength in 1/256 steps: intensity 10 gives 256, adding the difference once, and 100 adds
  // it ten times.
  const int amount256 = intensity * 256 / 10;
  for (int y = 0; y < h; ++y) {
    int nlo = std::max(0, y - r), nhi = std::min(h - 1, y + r);
    while (hi < nhi) {
      ++hi;
      const uint16_t* p = &hblur[n * size_t(hi)];
      for (size_t i = 0; i < n; ++i) colSum[i] += p[i];
    }
    while (lo < nlo) {
      const uint16_t* p = &hblur[n * size_t(lo)];
      for (size_t i = 0; i < n; ++i) colSum[i] -= p[i];
      ++lo;
    }
    const int cnt = hi - lo + 1;
    uint8_t* row = bmp.ScanLine(y);
    for (size_t i = 0; i < n; ++i) {
      int v = row[i];
      int blur16 = (colSum[i] + cnt / 2) / cnt;  // blur * 16
      int diff16 = v * 16 - blur16;
      // With v = 120, a blur of 100 and intensity 10, diff16 is 320 and 320 * 256 / 4096 = 20, so
      // the result is 140.
      int out = v + (diff16 * amount256) / (16 * 256);
      row[i] = uint8_t(std::clamp(out, 0, 255));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Flips and rotation

namespace {

void FlipH(TIEBitmap& bmp) {
  const int w = bmp.Width(), h = bmp.Height();
  const int bpp = bmp.BitCount();
  if (bpp == 1) {
    std::vector<uint8_t> tmp(size_t(bmp.Rowlen()));
    for (int y = 0; y < h; ++y) {
      uint8_t* row = bmp.ScanLine(y);
      // Bits are only set below, so what the previous row left must be cleared. Mirroring by pixel
      // width rather than by bytes keeps the padding bits at the end of the row.
      std::fill(tmp.begin(), tmp.end(), 0);
      for (int x = 0; x < w; ++x) {
        int sx = w - 1 - x;
        if ((row[sx >> 3] >> (7 - (sx & 7))) & 1) tmp[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
      }
      std::memcpy(row, tmp.data(), tmp.size());
    }
    return;
  }
  // The pixel size arrives as a type, which makes B a constant and each memcpy a fixed-size move.
  // The two indexes meet in the middle, so an odd width leaves its centre pixel in place.
  auto run = [&](auto bytesPerPixel) {
    constexpr size_t B = decltype(bytesPerPixel)::value;
    uint8_t t[B];
    for (int y = 0; y < h; ++y) {
      uint8_t* row = bmp.ScanLine(y);
      for (int a = 0, b = w - 1; a < b; ++a, --b) {
        std::memcpy(t, row + size_t(a) * B, B);
        std::memcpy(row + size_t(a) * B, row + size_t(b) * B, B);
        std::memcpy(row + size_t(b) * B, t, B);
      }
    }
  };
  switch (bpp / 8) {
    case 1: run(std::integral_constant<size_t, 1>{}); break;
    case 2: run(std::integral_constant<size_t, 2>{}); break;
    case 3: run(std::integral_constant<size_t, 3>{}); break;
    case 4: run(std::integral_constant<size_t, 4>{}); break;
    case 6: run(std::integral_constant<size_t, 6>{}); break;
    default: break;
  }
}

void FlipV(TIEBitmap& bmp) {
  const int h = bmp.Height();
  std::vector<uint8_t> tmp(size_t(bmp.Rowlen()));
  for (int a = 0, b = h - 1; a < b; ++a, --b) {
    std::memcpy(tmp.data(), bmp.ScanLine(a), tmp.size());
    std::memcpy(bmp.ScanLine(a), bmp.ScanLine(b), tmp.size());
    std::memcpy(bmp.ScanLine(b), tmp.data(), tmp.size());
  }
}

// Quarter turns: turns = 1 counter-clockwise 90, 2 = 180, 3 = clockwise 90.
void RotateQuarter(const TIEBitmap& src, TIEBitmap& dst, int turns) {
  const int w = src.Width(), h = src.Height();
  const bool swap = turns != 2;
  const int dw = swap ? h : w, dh = swap ? w : h;
  dst.SetBitAlignment(src.BitAlignment());
  dst.Allocate(dw, dh, src.PixelFormat());
  // Pixels are copied as stored, so palette indexes keep their meaning only if the palette comes
  // along.
  dst.SetPalette(src.Palette(), src.PaletteUsed());
  const int bpp = src.BitCount();
  // Source (x, y) goes to: 1: (y, w-1-x); 2: (w-1-x, h-1-y); 3: (h-1-y, x).
  auto target = [&](int x, int y, int& nx, int& ny) {
    if (turns == 1) nx = y, ny = w - 1 - x;
    else if (turns == 2) nx = w - 1 - x, ny = h - 1 - y;
    else nx = h - 1 - y, ny = x;
  };
  if (bpp == 1) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = src.ScanLine(y);
      for (int x = 0; x < w; ++x) {
        // Clear bits are skipped, which relies on the new destination starting as zero.
        if (!((s[x >> 3] >> (7 - (x & 7))) & 1)) continue;
        int nx, ny;
        target(x, y, nx, ny);
        dst.ScanLine(ny)[nx >> 3] |= uint8_t(0x80 >> (nx & 7));
      }
    }
    return;
  }
  // Tiles keep both the source and the destination rows of a block in cache.
  const int B = bpp / 8;
  constexpr int kTile = 64;
  auto run = [&](auto copyPixel) {
    for (int ty = 0; ty < h; ty += kTile)
      for (int tx = 0; tx < w; tx += kTile) {
        const int ey = std::min(h, ty + kTile), ex = std::min(w, tx + kTile);
        for (int y = ty; y < ey; ++y) {
          const uint8_t* s = src.ScanLine(y) + size_t(tx) * B;
          int nx, ny;
          // Only the first pixel of each run is mapped; the others follow at a constant step. For
          // turns = 1 and a width of 3, source (0, 0) goes to (0, 2) and (1, 0) to (0, 1), one row
          // up.
          target(tx, y, nx, ny);
          // Destination step per source pixel: up a row, left a pixel or down a row.
          const ptrdiff_t step = turns == 1 ? -ptrdiff_t(dst.Rowlen()) : (turns == 2 ? -B : ptrdiff_t(dst.Rowlen()));
          uint8_t* d = dst.ScanLine(ny) + size_t(nx) * B;
          for (int i = 0; i < ex - tx; ++i) copyPixel(d + step * i, s + ptrdiff_t(B) * i);
        }
      }
  };
  switch (B) {
    case 1: run([](uint8_t* d, const uint8_t* s) { *d = *s; }); break;
    case 3: run([](uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 3); }); break;
    case 4: run([](uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 4); }); break;
    default: run([B](uint8_t* d, const uint8_t* s) { std::memcpy(d, s, size_t(B)); }); break;
  }
}

}  // namespace

void IEFlipHorizontal(TIEBitmap& bmp) {
  if (bmp.IsEmpty()) return;
  FlipH(bmp);
  // The alpha plane has to be mirrored as well, or the transparency would no longer match the
  // picture.
  if (bmp.HasAlphaChannel()) FlipH(bmp.AlphaChannel());
}

void IEFlipVertical(TIEBitmap& bmp) {
  if (bmp.IsEmpty()) return;
  FlipV(bmp);
  if (bmp.HasAlphaChannel()) FlipV(bmp.AlphaChannel());
}

void IERotate(TIEBitmap& bmp, double angle) {
  // Positive angles turn counter-clockwise. An empty image or an angle that is infinite or NaN
  // leaves bmp unchanged.
  if (bmp.IsEmpty() || !std::isfinite(angle)) return;
  double a = std::fmod(angle, 360.0);
  // Turns a negative angle into its positive equivalent: -90 becomes 270, which is three quarter
  // turns.
  if (a < 0) a += 360.0;
  if (a == 0) return;
  const int quarter = int(a / 90.0);
  // Exact multiples of 90 degrees are copied pixel by pixel, without loss and in their own format.
  // The comparison is exact, so 90.001 goes through the general path.
  if (a == quarter * 90.0) {
    TIEBitmap out;
    RotateQuarter(bmp, out, quarter);
    // RotateQuarter copies pixels and palette only; the display range has to be carried over here.
    out.BlackValue = bmp.BlackValue;
    out.WhiteValue = bmp.WhiteValue;
    if (bmp.HasAlphaChannel()) {
      TIEBitmap ra;
      RotateQuarter(bmp.AlphaChannel(), ra, quarter);
      TIEMask m;
      m.Allocate(ra.Width(), ra.Height());
      for (int y = 0; y < ra.Height(); ++y) std::memcpy(m.ScanLine(y), ra.ScanLine(y), size_t(ra.Width()));
      out.CopyFromTIEMask(m);
    }
    bmp = std::move(out);
    return;
  }
  // Any other angle: nearest pixel, black background, canvas enlarged to hold the whole image.
  if (bmp.PixelFormat() != ie24RGB) bmp.ConvertToPixelFormat(ie24RGB);
  const double rad = a * kPi / 180.0, cs = std::cos(rad), sn = std::sin(rad);
  const int w = bmp.Width(), h = bmp.Height();
  // The bounding box of the turned image: 100 x 50 at 45 degrees needs 106.07 and becomes 107 each
  // way. Subtracting 1e-6 stops rounding noise from adding an empty column or row.
  const int nw = std::max(1, int(std::ceil(std::fabs(w * cs) + std::fabs(h * sn) - 1e-6)));
  const int nh = std::max(1, int(std::ceil(std::fabs(w * sn) + std::fabs(h * cs) - 1e-6)));
  TIEBitmap out;
  out.Allocate(nw, nh, ie24RGB);
  const bool alpha = bmp.HasAlphaChannel();
  TIEMask m;
  // Starts opaque, so the corners that the source does not cover come out as opaque background.
  if (alpha) m.Allocate(nw, nh, 255);
  const double cx = w / 2.0, cy = h / 2.0, ncx = nw / 2.0, ncy = nh / 2.0;
  for (int y = 0; y < nh; ++y) {
    uint8_t* d = out.ScanLine(y);
    // Measured from pixel centre to image centre, so the picture turns about its middle. Starting
    // from destination pixels visits each of them once and leaves no holes.
    const double dy = y + 0.5 - ncy;
    for (int x = 0; x < nw; ++x) {
      const double dx = x + 0.5 - ncx;
      // Counter-clockwise on screen (y down): inverse map of the destination point.
      const double sx = dx * cs - dy * sn + cx, sy = dx * sn + dy * cs + cy;
      // Floor rather than a plain cast: a cast would turn -0.3 into 0 and repeat the edge pixels
      // outside the image.
      const int ix = int(std::floor(sx)), iy = int(std::floor(sy));
      if (ix < 0 || iy < 0 || ix >= w || iy >= h) continue;
      std::memcpy(d + size_t(x) * 3, bmp.ScanLine(iy) + size_t(ix) * 3, 3);
      if (alpha) m.ScanLine(y)[x] = bmp.AlphaChannel().ScanLine(iy)[ix];
    }
  }
  if (alpha) out.CopyFromTIEMask(m);
  bmp = std::move(out);
}

// ---------------------------------------------------------------------------------------------
// Negative, histogram matching, black and white

void IENegative(TIEBitmap& bmp) {
  if (bmp.IsEmpty()) return;
  const int w = bmp.Width(), h = bmp.Height();
  switch (bmp.PixelFormat()) {
    case ie1g:
    case ie8g:
    case ie24RGB: {
      // Rounded up to whole bytes, so the unused bits at the end of a 1-bit row are inverted too.
      // For a byte, ~v equals 255 - v.
      size_t n = (size_t(w) * size_t(bmp.BitCount()) + 7) / 8;
      for (int y = 0; y < h; ++y) {
        uint8_t* r = bmp.ScanLine(y);
        for (size_t i = 0; i < n; ++i) r[i] = uint8_t(~r[i]);
      }
      break;
    }
    case ie32RGB:
      for (int y = 0; y < h; ++y) {
        uint8_t* r = bmp.ScanLine(y);
        // The fourth byte of each pixel keeps its value.
        for (int x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c) r[x * 4 + c] = uint8_t(~r[x * 4 + c]);
      }
      break;
    case ie16g:
    case ie48RGB: {
      size_t n = size_t(w) * (bmp.PixelFormat() == ie16g ? 1 : 3);
      for (int y = 0; y < h; ++y) {
        uint8_t* r = bmp.ScanLine(y);
        for (size_t i = 0; i < n; ++i) {
          uint16_t v;
          std::memcpy(&v, r + i * 2, 2);
          v = uint16_t(65535 - v);
          std::memcpy(r + i * 2, &v, 2);
        }
      }
      break;
    }
    case ie32f:
      for (int y = 0; y < h; ++y) {
        uint8_t* r = bmp.ScanLine(y);
        for (int x = 0; x < w; ++x) {
          float f;
          std::memcpy(&f, r + size_t(x) * 4, 4);
          // Treats 0 to 1 as the range from black to white; values outside it are mirrored about
          // 0.5 and not clamped.
          f = 1.0f - f;
          std::memcpy(r + size_t(x) * 4, &f, 4);
        }
      }
      break;
    case ie8p: {
      // Inverting the colour table is enough, since the pixels are only indexes into it. All 256
      // entries are changed, used or not.
      TRGB* p = bmp.Palette();
      for (int i = 0; i < 256; ++i) p[i] = TRGB{uint8_t(~p[i].b), uint8_t(~p[i].g), uint8_t(~p[i].r)};
      break;
    }
    case ieCMYK:
    case ieCIELab: {
      // The complement of the colour, not of the stored values.
      const TIEPixelFormat pf = bmp.PixelFormat();
      // The inner call meets ie24RGB and ends there, so the recursion is one level deep. The way
      // through 8-bit RGB and back can round the stored values.
      bmp.ConvertToPixelFormat(ie24RGB);
      IENegative(bmp);
      bmp.ConvertToPixelFormat(pf);
      break;
    }
    case ienull:
      break;
  }
}

void IEMatchHistogram(TIEBitmap& bmp, const TIEBitmap& ref) {
  // Only ie24RGB images are changed; other formats return untouched. The reference may have any
  // format, as it is converted into a copy.
  if (bmp.IsEmpty() || ref.IsEmpty() || bmp.PixelFormat() != ie24RGB) return;
  const TIEBitmap* r = &ref;
  TIEBitmap conv;
  if (ref.PixelFormat() != ie24RGB) {
    CopyAndConvertFormat(ref, conv, ie24RGB);
    r = &conv;
  }
  auto histo = [](const TIEBitmap& b, std::array<std::array<uint64_t, 256>, 3>& hs) {
    for (auto& a : hs) a.fill(0);
    for (int y = 0; y < b.Height(); ++y) {
      const uint8_t* p = b.ScanLine(y);
      for (int x = 0; x < b.Width(); ++x, p += 3) {
        ++hs[0][p[0]];
        ++hs[1][p[1]];
        ++hs[2][p[2]];
      }
    }
  };
  std::array<std::array<uint64_t, 256>, 3> hb, hr;
  histo(bmp, hb);
  histo(*r, hr);
  // Counts become shares of the pixel total, so the two images may differ in size.
  const double nb = double(bmp.Width()) * bmp.Height(), nr = double(r->Width()) * r->Height();
  std::array<std::array<uint8_t, 256>, 3> lut;
  for (int c = 0; c < 3; ++c) {
    std::array<double, 256> cr;
    double acc = 0;
    for (int i = 0; i < 256; ++i) cr[size_t(i)] = (acc += double(hr[size_t(c)][size_t(i)])) / nr;
    acc = 0;
    // Not reset for each level: the shares only grow with v, so u only moves up, and one sweep
    // serves the whole table.
    int u = 0;
    for (int v = 0; v < 256; ++v) {
      acc += double(hb[size_t(c)][size_t(v)]);
      // If half the pixels are at 100 and half at 200, while the reference has halves at 50 and
      // 150, level 100 has share 0.5 and maps to 50, and level 200 has share 1 and maps to 150.
      // The small tolerance keeps equal shares equal despite rounding.
      const double cb = acc / nb;
      // Smallest reference level whose cumulative share reaches this level's share.
      while (u < 255 && cr[size_t(u)] < cb - 1e-12) ++u;
      lut[size_t(c)][size_t(v)] = uint8_t(u);
    }
  }
  for (int y = 0; y < bmp.Height(); ++y) {
    uint8_t* p = bmp.ScanLine(y);
    for (int x = 0; x < bmp.Width(); ++x, p += 3) {
      p[0] = lut[0][p[0]];
      p[1] = lut[1][p[1]];
      p[2] = lut[2][p[2]];
    }
  }
}

void IEConvertToBW(const TIEBitmap& src, TIEBitmap& dst, int threshold) {
  if (src.IsEmpty()) {
    TIEBitmap empty;
    dst = std::move(empty);
    return;
  }
  // A 1-bit image is passed on as it is and the threshold plays no part. The test avoids assigning
  // a bitmap to itself.
  if (src.PixelFormat() == ie1g) {
    if (&src != &dst) dst.Assign(src);
    return;
  }
  TIEBitmap rgb;
  CopyAndConvertFormat(src, rgb, ie24RGB);
  const int w = rgb.Width(), h = rgb.Height();
  TIEBitmap out;
  out.Allocate(w, h, ie1g);
  TRGB c0, c1;
  // With exactly two colours the brighter one becomes white whatever the threshold: greys 10 and
  // 20 stay distinct at threshold 128, where both would turn black. If both have the same grey, c0
  // is taken as white. An image of one colour uses the threshold.
  const bool two = rgb.IsTwoColors(c0, c1) && !(c0 == c1);
  const TRGB white = two ? (IEGrayOf(c1) > IEGrayOf(c0) ? c1 : c0) : TRGB{};
  for (int y = 0; y < h; ++y) {
    // Reading rows as TRGB relies on its size of three bytes and its blue, green, red order
    // matching ie24RGB.
    const TRGB* s = reinterpret_cast<const TRGB*>(rgb.ScanLine(y));
    uint8_t* d = out.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      const bool on = two ? s[x] == white : IEGrayOf(s[x]) >= threshold;
      if (on) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
  }
  // Taken from src, so it must come before dst is replaced in case both are the same bitmap.
  if (src.HasAlphaChannel() && src.AlphaChannelPtr()) {
    TIEMask m;
    src.CopyToTIEMask(m);
    out.CopyFromTIEMask(m);
  }
  dst = std::move(out);
}
