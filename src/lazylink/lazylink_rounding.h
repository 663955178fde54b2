#pragma once
// The rounding functions of the C math library, computed here for the command-line tools
// (lazylink.cpp defines floor, lround, ... through these): each has exactly one correct result,
// which the SSE2 conversions give as libm gives it on x86-64, while binding libm at start costs
// every start its mapping, its relocation and the choice of its CPU-specific variants. Values
// with no fraction (|x| >= 2^52), infinities and NaN come back unchanged; conversions to an
// integer out of range give the value the conversion instruction gives (the minimum), as libm's.
#include <emmintrin.h>

#include <cstdint>

namespace lazylink {

constexpr double kNoFraction = 4503599627370496.0;  // 2^52: every double at or above is whole

inline bool HasFraction(double x) { return __builtin_fabs(x) < kNoFraction; }  // false for NaN
inline int64_t TruncToInt64(double x) { return _mm_cvttsd_si64(_mm_set_sd(x)); }
// In the current rounding mode, as the conversion instruction rounds.
inline int64_t RintToInt64(double x) { return _mm_cvtsd_si64(_mm_set_sd(x)); }
// A whole value keeps the sign of x (floor(-0.0) and ceil(-0.5) are -0.0).
inline double Whole(double t, double x) { return __builtin_copysign(t, x); }

inline double Floor(double x) {
  if (!HasFraction(x)) return x;
  double t = double(TruncToInt64(x));
  if (t > x) t -= 1.0;
  return Whole(t, x);
}

inline double Ceil(double x) {
  if (!HasFraction(x)) return x;
  double t = double(TruncToInt64(x));
  if (t < x) t += 1.0;
  return Whole(t, x);
}

// Half-way cases away from zero; x - trunc(x) is exact below 2^52.
inline int64_t RoundToInt64(double x) {
  if (!HasFraction(x)) return TruncToInt64(x);
  int64_t t = TruncToInt64(x);
  const double rest = x - double(t);
  if (rest >= 0.5)
    ++t;
  else if (rest <= -0.5)
    --t;
  return t;
}

inline double Round(double x) { return HasFraction(x) ? Whole(double(RoundToInt64(x)), x) : x; }

inline double NearbyInt(double x) { return HasFraction(x) ? Whole(double(RintToInt64(x)), x) : x; }

inline int64_t RintToInt64(float x) { return _mm_cvtss_si64(_mm_set_ss(x)); }

inline double Sqrt(double x) {
  const __m128d v = _mm_set_sd(x);
  return _mm_cvtsd_f64(_mm_sqrt_sd(v, v));
}

}  // namespace lazylink
