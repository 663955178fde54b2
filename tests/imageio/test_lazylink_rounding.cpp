// The command-line tools compute libm's rounding functions themselves (src/lazylink): each must
// give libm's result bit for bit, signed zeros, half-way cases, huge values, infinities, NaN and
// the current rounding mode included.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "lazylink/lazylink_rounding.h"

namespace {

// libm's own functions, not whatever the compiler would inline for std::floor and the others.
template <typename F>
F Libm(const char* name) {
  static void* h = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

uint64_t Bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

::testing::AssertionResult SameDouble(double ours, double theirs) {
  if (std::isnan(ours) && std::isnan(theirs)) return ::testing::AssertionSuccess();
  if (Bits(ours) == Bits(theirs)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hexfloat << ours << " != libm's " << theirs;
}

std::vector<double> Values() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {0.0,
                           0.5,
                           0.49999999999999994,  // the largest below one half
                           0.5000000000000001,
                           1.5,
                           2.5,
                           3.5,
                           1e-300,
                           std::numeric_limits<double>::denorm_min(),
                           4503599627370495.5,  // 2^52 - 0.5
                           4503599627370496.0,  // 2^52
                           4503599627370497.0,
                           9007199254740993.0,  // 2^53 + 1 (rounds to 2^53 + 2 as a double)
                           4611686018427387904.0,  // 2^62
                           9223372036854775808.0,  // 2^63: out of range of the integers
                           1e19,
                           1e300,
                           std::numeric_limits<double>::max(),
                           inf,
                           std::numeric_limits<double>::quiet_NaN()};
  const size_t n = v.size();
  for (size_t i = 0; i < n; ++i) v.push_back(-v[i]);
  std::mt19937_64 rng(20261213);
  std::uniform_int_distribution<int> exponent(-30, 60);
  std::uniform_real_distribution<double> mantissa(-2.0, 2.0);
  for (int i = 0; i < 20000; ++i) v.push_back(std::ldexp(mantissa(rng), exponent(rng)));
  for (int i = -40; i <= 40; ++i) v.push_back(i / 4.0);  // every quarter, half-way cases included
  return v;
}

TEST(LazylinkRounding, WholeValuesMatchLibm) {
  const auto floor_ = Libm<double (*)(double)>("floor");
  const auto ceil_ = Libm<double (*)(double)>("ceil");
  const auto round_ = Libm<double (*)(double)>("round");
  const auto sqrt_ = Libm<double (*)(double)>("sqrt");
  const auto lround_ = Libm<long (*)(double)>("lround");
  ASSERT_TRUE(floor_ && ceil_ && round_ && sqrt_ && lround_) << "libm.so.6 cannot be opened";
  for (double x : Values()) {
    SCOPED_TRACE(::testing::Message() << std::hexfloat << x);
    EXPECT_TRUE(SameDouble(lazylink::Floor(x), floor_(x)));
    EXPECT_TRUE(SameDouble(lazylink::Ceil(x), ceil_(x)));
    EXPECT_TRUE(SameDouble(lazylink::Round(x), round_(x)));
    EXPECT_TRUE(SameDouble(lazylink::Sqrt(x), sqrt_(x)));
    // Out of range (and NaN) libm's result is the conversion's minimum, as ours.
    EXPECT_EQ(lazylink::RoundToInt64(x), lround_(x));
  }
}

TEST(LazylinkRounding, CurrentRoundingModeMatchesLibm) {
  const auto nearbyint_ = Libm<double (*)(double)>("nearbyint");
  const auto lrint_ = Libm<long (*)(double)>("lrint");
  const auto lrintf_ = Libm<long (*)(float)>("lrintf");
  ASSERT_TRUE(nearbyint_ && lrint_ && lrintf_) << "libm.so.6 cannot be opened";
  const std::vector<double> values = Values();
  const int saved = std::fegetround();
  for (int mode : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    for (double x : values) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " " << std::hexfloat << x);
      EXPECT_TRUE(SameDouble(lazylink::NearbyInt(x), nearbyint_(x)));
      EXPECT_EQ(lazylink::RintToInt64(x), lrint_(x));
      const float f = float(x);
      EXPECT_EQ(lazylink::RintToInt64(f), lrintf_(f));
    }
  }
  std::fesetround(saved);
}

}  // namespace
