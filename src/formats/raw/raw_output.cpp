// Output stage of the raw reader: brightness index and histogram, white level, tone curve,
// trim and aspect stretch; and the 45-degree turn of SuperCCD images.
#include "formats/raw/raw_output.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/raw/raw.h"

// Turns a 16-bit processed image into a finished bitmap. The brightness pass must come first: it
// leaves an index in each pixel's fourth value and a histogram, from which the white level and
// then the gain table are made. The output step multiplies a pixel's three colours by the one gain
// its index selects, so their ratios hold until one clips. The 45-degree turn works afterwards on
// the bitmap alone.
std::vector<uint32_t> RawBrightnessIndex(uint16_t (*Image)[4], size_t Pixels) {
  std::vector<uint32_t> hist(kRawHistogramBins, 0);
  for (size_t i = 0; i < Pixels; ++i) {
    uint16_t* p = Image[i];
    const double r = p[0], g = p[1], b = p[2];
    // Three full channels give about 56755, so the index fits 16 bits and index >> 3 stays inside
    // the 8192 bins.
    const double len = std::sqrt(r * r + g * g + b * b) * 0.5;
    const uint16_t y = uint16_t(std::min(len, 65535.0));
    p[3] = y;
    ++hist[y >> 3];
  }
  return hist;
}

int RawWhiteLevel(const std::vector<uint32_t>& Histogram, int Width, int Height, double Fraction) {
  const int64_t limit = int64_t(Fraction * double(Width) * double(Height));
  int64_t total = 0;
  int v = kRawHistogramBins - 1;
  for (; v > 0; --v) {
    total += v < int(Histogram.size()) ? Histogram[size_t(v)] : 0;
    if (total > limit) break;
  }
  // A bin spans 8 indexes and white is on a scale of twice the index, hence 16: bin 500, indexes
  // 4000 to 4007, gives 8000. An all-dark image ends at bin 0, where the 1 keeps the curve's
  // divisor above zero.
  const int white = v * 16;
  return white == 0 ? 1 : white;
}

std::vector<float> RawToneCurve(double Gamma, double Bright, int White, bool Sixteen) {
  std::vector<float> curve(65536);
  const double w = White > 0 ? White : 1;
  // The table holds gains, not output levels. With White 8000 and Bright 1 the 8-bit gain at index
  // 4000 is 442 / 8000 = 0.05525, which takes a grey of 4619 to 255.
  const double m = Bright * 442.0 / w * (Sixteen ? 65535.0 / 255.0 : 1.0);
  curve[0] = 0;
  // Starts at 1 because zero to a negative power, as with Gamma below 1, is infinite.
  for (int i = 1; i < 65536; ++i) curve[size_t(i)] = float(std::pow(2.0 * i / w, Gamma - 1.0) * m);
  return curve;
}

std::array<int, 2> RawAspectFactors(double PixelAspect) {
  int h = 1, v = 1;
  // NaN and infinity keep 1 x 1. A ratio of 2 doubles the columns, 0.5 doubles the rows, and 1.4
  // rounds to no stretch.
  if (std::isfinite(PixelAspect) && PixelAspect > 1) h = int(std::lround(PixelAspect));
  if (std::isfinite(PixelAspect) && PixelAspect > 0 && PixelAspect < 1) v = int(std::lround(1.0 / PixelAspect));
  // A damaged file must not ask for a gigantic stretch.
  return {std::clamp(h, 1, 8), std::clamp(v, 1, 8)};
}

namespace {

// Hands the whole pages of [from, to) back to the system; they read as zero if touched again.
void ReleasePages(const void* from, const void* to) {
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  // Rounded inwards so that a page shared with neighbouring data survives: with 4096-byte pages,
  // 5000 to 13000 releases only 8192 to 12288.
  const uintptr_t a = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t b = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  if (b > a) madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
}

}  // namespace

bool RawOutputBitmap(const uint16_t (*Image)[4], int IWidth, int IHeight, int Trim, int AspectH, int AspectV,
                     bool Native, const std::vector<float>& Curve, TIEBitmap& Bitmap, bool ConsumeImage) {
  const int w = IWidth - 2 * Trim, h = IHeight - 2 * Trim;
  if (w <= 0 || h <= 0 || AspectH < 1 || AspectV < 1 || Curve.size() != 65536) {
    Bitmap.FreeImage();
    return false;
  }
  Bitmap.Allocate(w * AspectH, h * AspectV, Native ? ie48RGB : ie24RGB);
  const float* curve = Curve.data();
  const float limit = Native ? 65535.f : 255.f;
  for (int y = 0; y < h; ++y) {
    const uint16_t(*src)[4] = Image + size_t(y + Trim) * size_t(IWidth) + Trim;
    const int oy = y * AspectV;
    uint8_t* row = Bitmap.ScanLine(oy);
    if (Native) {
      uint16_t* d = reinterpret_cast<uint16_t*>(row);
      for (int x = 0; x < w; ++x) {
        const float k = curve[src[x][3]];
        uint16_t px[3];
        for (int c = 0; c < 3; ++c) px[c] = uint16_t(std::min(float(src[x][c]) * k, limit));
        for (int r = 0; r < AspectH; ++r, d += 3) std::memcpy(d, px, sizeof px);
      }
    } else {
      uint8_t* d = row;
      for (int x = 0; x < w; ++x) {
        const float k = curve[src[x][3]];
        uint8_t px[3];
        for (int c = 0; c < 3; ++c) px[2 - c] = uint8_t(std::min(float(src[x][c]) * k, limit));
        for (int r = 0; r < AspectH; ++r, d += 3) std::memcpy(d, px, 3);
      }
    }
    // The repeats copy the finished bitmap row, so the image row is not needed again once it may
    // be released.
    for (int r = 1; r < AspectV; ++r) std::memcpy(Bitmap.ScanLine(oy + r), row, size_t(Bitmap.Rowlen()));
    // Every 64 rows, the image rows used so far go back to the system.
    if (ConsumeImage && (y % 64 == 63 || y == h - 1))
      ReleasePages(Image, Image + size_t(y + Trim + 1) * size_t(IWidth));
  }
  return true;
}

namespace {

// The turn on pixels of Comp components of type T (uint8_t for ie24RGB, uint16_t for ie48RGB).
template <typename T>
void FujiRotate(TIEBitmap& bmp) {
  constexpr int Comp = 3;
  const int W = bmp.Width(), H = bmp.Height();
  if (W < 2 || H < 1) return;
  auto px = [&](int r, int c) { return reinterpret_cast<const T*>(bmp.ScanLine(r)) + size_t(c) * Comp; };
  auto lit = [&](int c) {
    const T* p = px(0, c);
    return p[0] != 0 || p[1] != 0 || p[2] != 0;
  };
  int L = 0;
  while (L < W && !lit(L)) ++L;
  if (L >= W) return;  // no diamond tip in the first row: nothing to turn by
  int R = W - 1;
  while (R > L && !lit(R)) --R;
  const int n = R;
  const int64_t D = 2 * int64_t(W) - 2 * int64_t(L) - 4;
  if (n < 1 || D < 2 || D > 1 << 20) return;

  // Work area: n columns by D rows.
  std::vector<T> work(size_t(n) * size_t(D) * Comp, 0);
  auto wk = [&](int64_t r, int64_t c) { return work.data() + (size_t(r) * size_t(n) + size_t(c)) * Comp; };
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      // Pixels with equal r + c share a work row, and c - r, halved, sets the column. With R = n =
      // 10, pixel (0, 10) lands at row 5, column 9, and (1, 9) beside it at column 8.
      const int64_t wr = int64_t(r) + c - (R + 1) + 6;
      const int64_t wc = (int64_t(c) + n - r - 1) / 2;  // truncates toward zero, as the layout expects
      if (wr < 0 || wr >= D || wc < 0 || wc >= n) continue;
      std::memcpy(wk(wr, wc), px(r, c), sizeof(T) * Comp);
    }

  TIEBitmap out;
  // Work rows are staggered by half a sample, so on this double-width grid they form a
  // checkerboard: samples where j + x is even, gaps elsewhere.
  out.Allocate(2 * n, int(D), bmp.PixelFormat());
  for (int64_t k = 0; k + 1 < D; ++k) {
    const int64_t j = k + 1;
    T* dst = reinterpret_cast<T*>(out.ScanLine(int(k)));
    for (int64_t x = 1; x < 2 * int64_t(n); ++x) {
      T* d = dst + size_t(x) * Comp;
      const int64_t hx = x / 2;
      if (((j + x) & 1) == 0) {
        std::memcpy(d, wk(j, hx), sizeof(T) * Comp);
        continue;
      }
      if (!(j - 1 < D - 2 && x - 1 < 2 * int64_t(n) - 2)) continue;
      // The gap's side neighbours depend on the row's stagger: j = 3, x = 8 averages columns 3 and
      // 4 of row 3 with column 4 of rows 2 and 4.
      const int64_t a = (j & 1) ? hx - 1 : hx;
      const int64_t b = a + 1;
      if (a < 0 || b >= n || j + 1 >= D) continue;
      for (int c = 0; c < Comp; ++c) {
        const uint32_t s = uint32_t(wk(j - 1, hx)[c]) + wk(j + 1, hx)[c] + wk(j, a)[c] + wk(j, b)[c];
        d[c] = T(s >> 2);
      }
    }
  }
  bmp = std::move(out);
}

}  // namespace

void FujiRotate24(TIEBitmap& Bitmap) {
  if (Bitmap.PixelFormat() == ie24RGB) FujiRotate<uint8_t>(Bitmap);
}

void FujiRotate48(TIEBitmap& Bitmap) {
  if (Bitmap.PixelFormat() == ie48RGB) FujiRotate<uint16_t>(Bitmap);
}
