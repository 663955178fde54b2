#include "app/levels.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/view.h"

#if defined(__x86_64__) || defined(__i386__)
#define BRIMOVA_LEVELS_SSSE3 1
#include <immintrin.h>
#endif

namespace {

// The steps' intermediate values stay within -255..1275, so the 16-bit view of ClampByte never
// changes a value there and a plain clamp gives the same bytes.
inline int Clip(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// One group of three source samples to four results. `r` is the residual (guided) or unused.
template <bool Guided>
inline void Group(int s0, int s1, int s2, int r, int& d0, int& d1, int& d2, int& d3) {
  if constexpr (Guided) {
    d1 = Clip(s1 - r + 127);
  } else {
    const int d = s2 - s0;
    d1 = Clip(s1 + (d >> 3) - (d >> 1));  // arithmetic shifts: floor division
  }
  d2 = Clip(2 * s1 - d1);
  d0 = Clip((5 * s0 - d1) >> 2);
  d3 = Clip((5 * s2 - d2) >> 2);
}

std::atomic<int> gVectorLimit{512};

// Where the same bytes of the next group's rows lie, as offsets from the rows being read (0: no
// next group). The groups go from the bottom up, against the direction the hardware fetches
// ahead in, so the kernels fetch the next group's rows into the cache while they work on this
// one: the memory reads then overlap the arithmetic instead of following it.
struct TAhead {
  ptrdiff_t src = 0;  // source rows (width step)
  ptrdiff_t res = 0;  // layer rows
};

inline void FetchAhead(const uint8_t* p, ptrdiff_t ahead) {
#ifdef BRIMOVA_LEVELS_SSSE3
  _mm_prefetch(reinterpret_cast<const char*>(p + ahead), _MM_HINT_T0);
#else
  __builtin_prefetch(p + ahead, 0, 3);
#endif
}

#ifdef BRIMOVA_LEVELS_SSSE3
// Shuffle masks of the vector width row, which takes four groups (36 source bytes, three
// 16-byte loads) at a time: gather[k][r] picks sample k of each group and channel from load r;
// scatter[o][k] places result k of each group and channel into output register o.
struct WidthMasks {
  alignas(16) uint8_t gather[3][3][16] = {};
  alignas(16) uint8_t scatter[3][4][16] = {};
  constexpr WidthMasks() {
    for (int k = 0; k < 3; ++k)
      for (int r = 0; r < 3; ++r)
        for (int t = 0; t < 16; ++t) {
          const int src = t < 12 ? 9 * (t / 3) + 3 * k + t % 3 : -1;
          gather[k][r][t] = (src >= 16 * r && src < 16 * r + 16) ? uint8_t(src - 16 * r) : 0x80;
        }
    for (int o = 0; o < 3; ++o)
      for (int k = 0; k < 4; ++k)
        for (int u = 0; u < 16; ++u) {
          const int dst = 16 * o + u, j = dst / 12, rem = dst % 12;
          scatter[o][k][u] = rem / 3 == k ? uint8_t(3 * j + rem % 3) : 0x80;
        }
  }
};
// Built by the compiler: usable from any static initialiser.
constexpr WidthMasks kWidthMasks;

#define BRIMOVA_SSSE3 __attribute__((target("ssse3")))
BRIMOVA_SSSE3 inline __m128i Mask(const uint8_t* m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(m)); }
BRIMOVA_SSSE3 inline __m128i GatherSample(const uint8_t (&m)[3][16], __m128i a, __m128i b, __m128i c) {
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, Mask(m[0])), _mm_shuffle_epi8(b, Mask(m[1]))),
                      _mm_shuffle_epi8(c, Mask(m[2])));
}

// A group on 16 bytes at once, each byte one channel of one group, in saturating byte
// arithmetic (no widening): with every intermediate kept to 0..255 or split into its positive
// and negative part, the clamps of the formulas are the saturations, and the bytes equal those
// of the plain 16-bit formulas.
//   d1 = s1 + (127 - r)               as s1 + max(127 - r, 0) - max(r - 127, 0)
//   d2 = s1 + (s1 - d1)               as s1 + max(s1 - d1, 0) - max(d1 - s1, 0)
//   d0 = (5 s0 - d1) >> 2 = s0 + floor((s0 - d1) / 4)
//                                     as s0 + floor(max(s0 - d1, 0) / 4) - ceil(max(d1 - s0, 0) / 4)
// and d3 like d0 from s2 and d2. ceil(x / 4) is two rounding-up averages with zero.
BRIMOVA_SSSE3 inline __m128i PullBy(__m128i s, __m128i d) {
  return _mm_subs_epu8(_mm_adds_epu8(s, _mm_subs_epu8(s, d)), _mm_subs_epu8(d, s));
}
BRIMOVA_SSSE3 inline __m128i QuarterStep(__m128i s, __m128i d) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i up = _mm_and_si128(_mm_srli_epi16(_mm_subs_epu8(s, d), 2), _mm_set1_epi8(0x3F));
  const __m128i down = _mm_avg_epu8(_mm_avg_epu8(_mm_subs_epu8(d, s), zero), zero);
  return _mm_subs_epu8(_mm_adds_epu8(s, up), down);
}

// The predicted middle value s1 + (d >> 3) - (d >> 1), d = s2 - s0, on 16-bit lanes.
BRIMOVA_SSSE3 inline __m128i Predict(__m128i s0, __m128i s1, __m128i s2) {
  const __m128i d = _mm_sub_epi16(s2, s0);
  return _mm_sub_epi16(_mm_add_epi16(s1, _mm_srai_epi16(d, 3)), _mm_srai_epi16(d, 1));
}

template <bool Guided>
BRIMOVA_SSSE3 inline void GroupVec(__m128i s0, __m128i s1, __m128i s2, __m128i r, __m128i& d0, __m128i& d1,
                                   __m128i& d2, __m128i& d3) {
  if constexpr (Guided) {
    const __m128i c127 = _mm_set1_epi8(127);
    d1 = _mm_subs_epu8(_mm_adds_epu8(s1, _mm_subs_epu8(c127, r)), _mm_subs_epu8(r, c127));
  } else {
    // The prediction's shifts need the sign of s2 - s0: 16 bits.
    (void)r;
    const __m128i zero = _mm_setzero_si128();
    d1 = _mm_packus_epi16(
        Predict(_mm_unpacklo_epi8(s0, zero), _mm_unpacklo_epi8(s1, zero), _mm_unpacklo_epi8(s2, zero)),
        Predict(_mm_unpackhi_epi8(s0, zero), _mm_unpackhi_epi8(s1, zero), _mm_unpackhi_epi8(s2, zero)));
  }
  d2 = PullBy(s1, d1);
  d0 = QuarterStep(s0, d1);
  d3 = QuarterStep(s2, d2);
}

// Vector part of a width row; returns the number of groups done. It reads at most 6 groups ahead
// of its position, so it stops where the row (and the layer row) could end.
template <bool Guided>
BRIMOVA_SSSE3 int WidthRowVec(const uint8_t* src, const uint8_t* res, uint8_t* dst, int groups, int fullGroups,
                              TAhead ahead) {
  const WidthMasks& M = kWidthMasks;
  const __m128i zero = _mm_setzero_si128();
  int g = 0;
  for (; g + 6 <= groups && g + 4 <= fullGroups; g += 4) {
    const uint8_t* s = src + 9 * g;
    if (ahead.src) {
      FetchAhead(s, ahead.src);
      if (Guided) FetchAhead(res + 3 * g, ahead.res);
    }
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i S0 = GatherSample(M.gather[0], a, b, c), S1 = GatherSample(M.gather[1], a, b, c),
                  S2 = GatherSample(M.gather[2], a, b, c);
    const __m128i R = Guided ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + 3 * g)) : zero;
    __m128i D[4];
    GroupVec<Guided>(S0, S1, S2, R, D[0], D[1], D[2], D[3]);
    uint8_t* d = dst + 12 * g;
    for (int o = 0; o < 3; ++o) {
      __m128i v = _mm_shuffle_epi8(D[0], Mask(M.scatter[o][0]));
      for (int k = 1; k < 4; ++k) v = _mm_or_si128(v, _mm_shuffle_epi8(D[k], Mask(M.scatter[o][k])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * o), v);
    }
  }
  return g;
}

#define BRIMOVA_AVX2 __attribute__((target("avx2")))
BRIMOVA_AVX2 inline __m256i Mask2(const uint8_t* m) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
}
BRIMOVA_AVX2 inline __m256i Load2(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}
BRIMOVA_AVX2 inline __m256i Load256(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
BRIMOVA_AVX2 inline void Store256(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
BRIMOVA_AVX2 inline __m256i GatherSample2(const uint8_t (&m)[3][16], __m256i a, __m256i b, __m256i c) {
  return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, Mask2(m[0])), _mm256_shuffle_epi8(b, Mask2(m[1]))),
                         _mm256_shuffle_epi8(c, Mask2(m[2])));
}

BRIMOVA_AVX2 inline __m256i PullBy2(__m256i s, __m256i d) {
  return _mm256_subs_epu8(_mm256_adds_epu8(s, _mm256_subs_epu8(s, d)), _mm256_subs_epu8(d, s));
}
BRIMOVA_AVX2 inline __m256i QuarterStep2(__m256i s, __m256i d) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i up = _mm256_and_si256(_mm256_srli_epi16(_mm256_subs_epu8(s, d), 2), _mm256_set1_epi8(0x3F));
  const __m256i down = _mm256_avg_epu8(_mm256_avg_epu8(_mm256_subs_epu8(d, s), zero), zero);
  return _mm256_subs_epu8(_mm256_adds_epu8(s, up), down);
}

// The predicted middle value s1 + (d >> 3) - (d >> 1), d = s2 - s0, on 16-bit lanes.
BRIMOVA_AVX2 inline __m256i Predict2(__m256i s0, __m256i s1, __m256i s2) {
  const __m256i d = _mm256_sub_epi16(s2, s0);
  return _mm256_sub_epi16(_mm256_add_epi16(s1, _mm256_srai_epi16(d, 3)), _mm256_srai_epi16(d, 1));
}

// GroupVec on 32 bytes.
template <bool Guided>
BRIMOVA_AVX2 inline void GroupVec2(__m256i s0, __m256i s1, __m256i s2, __m256i r, __m256i& d0, __m256i& d1,
                                   __m256i& d2, __m256i& d3) {
  if constexpr (Guided) {
    const __m256i c127 = _mm256_set1_epi8(127);
    d1 = _mm256_subs_epu8(_mm256_adds_epu8(s1, _mm256_subs_epu8(c127, r)), _mm256_subs_epu8(r, c127));
  } else {
    (void)r;
    const __m256i zero = _mm256_setzero_si256();
    // Unpacking and packing are both per lane, so the bytes come back in their order.
    d1 = _mm256_packus_epi16(
        Predict2(_mm256_unpacklo_epi8(s0, zero), _mm256_unpacklo_epi8(s1, zero), _mm256_unpacklo_epi8(s2, zero)),
        Predict2(_mm256_unpackhi_epi8(s0, zero), _mm256_unpackhi_epi8(s1, zero), _mm256_unpackhi_epi8(s2, zero)));
  }
  d2 = PullBy2(s1, d1);
  d0 = QuarterStep2(s0, d1);
  d3 = QuarterStep2(s2, d2);
}

// The width row eight groups at a time: each 128-bit lane does four groups as the SSSE3 code
// does (the shuffles stay within a lane), the upper lane the four after the lower. Reads at
// most 10 groups ahead of its position.
template <bool Guided>
BRIMOVA_AVX2 int WidthRowAvx2(const uint8_t* src, const uint8_t* res, uint8_t* dst, int groups, int fullGroups,
                              TAhead ahead) {
  const WidthMasks& M = kWidthMasks;
  const __m256i zero = _mm256_setzero_si256();
  int g = 0;
  for (; g + 10 <= groups && g + 8 <= fullGroups; g += 8) {
    const uint8_t* s = src + 9 * g;
    if (ahead.src) {
      FetchAhead(s, ahead.src);
      FetchAhead(s + 64, ahead.src);
      if (Guided) FetchAhead(res + 3 * g, ahead.res);
    }
    const __m256i a = Load2(s, s + 36), b = Load2(s + 16, s + 52), c = Load2(s + 32, s + 68);
    const __m256i S0 = GatherSample2(M.gather[0], a, b, c), S1 = GatherSample2(M.gather[1], a, b, c),
                  S2 = GatherSample2(M.gather[2], a, b, c);
    const __m256i R = Guided ? Load2(res + 3 * g, res + 3 * g + 12) : zero;
    __m256i D[4];
    GroupVec2<Guided>(S0, S1, S2, R, D[0], D[1], D[2], D[3]);
    uint8_t* d = dst + 12 * g;
    for (int o = 0; o < 3; ++o) {
      __m256i v = _mm256_shuffle_epi8(D[0], Mask2(M.scatter[o][0]));
      for (int k = 1; k < 4; ++k) v = _mm256_or_si256(v, _mm256_shuffle_epi8(D[k], Mask2(M.scatter[o][k])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * o), _mm256_castsi256_si128(v));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48 + 16 * o), _mm256_extracti128_si256(v, 1));
    }
  }
  return g;
}

template <bool Guided>
BRIMOVA_AVX2 size_t HeightRowsAvx2(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* res,
                                   uint8_t* o0, uint8_t* o1, uint8_t* o2, uint8_t* o3, size_t n, ptrdiff_t resAhead) {
  const __m256i zero = _mm256_setzero_si256();
  size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    if (Guided && resAhead) FetchAhead(res + x, resAhead);
    const __m256i a = Load256(s0 + x), b = Load256(s1 + x), c = Load256(s2 + x), r = Guided ? Load256(res + x) : zero;
    __m256i d[4];
    GroupVec2<Guided>(a, b, c, r, d[0], d[1], d[2], d[3]);
    Store256(o0 + x, d[0]);
    Store256(o1 + x, d[1]);
    Store256(o2 + x, d[2]);
    Store256(o3 + x, d[3]);
  }
  return x;
}


// With AVX-512 (byte operations and byte permutes), a width row takes 14 groups at a time: two
// 64-byte loads hold their 126 source bytes, one two-table permute gathers each sample, and
// each 64-byte output register is two permutes and a blend. Masked loads and stores do the
// row's end and the trimmed group, so no group is left to scalar code.
#define BRIMOVA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))
struct WidePermutes {
  alignas(64) uint8_t gather[3][64] = {};      // sample k of group j, channel c at byte 3j + c
  alignas(64) uint8_t scatter[3][2][64] = {};  // output register o from (D0, D1) and from (D2, D3)
  uint64_t fromUpper[3] = {};                  // the bytes of register o taken from (D2, D3)
  constexpr WidePermutes() {
    for (int k = 0; k < 3; ++k)
      for (int t = 0; t < 64; ++t) gather[k][t] = t < 42 ? uint8_t(9 * (t / 3) + 3 * k + t % 3) : 0;
    for (int o = 0; o < 3; ++o)
      for (int u = 0; u < 64; ++u) {
        const int dst = 64 * o + u, j = dst / 12, k = dst % 12 / 3, c = dst % 3;
        const uint8_t at = dst < 168 ? uint8_t((k & 1) * 64 + 3 * j + c) : 0;
        scatter[o][0][u] = scatter[o][1][u] = at;
        if (dst < 168 && k >= 2) fromUpper[o] |= uint64_t(1) << u;
      }
  }
};
constexpr WidePermutes kWidePermutes;

inline uint64_t FirstBytes(size_t n) { return n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1; }

BRIMOVA_AVX512 inline __m512i PullBy3(__m512i s, __m512i d) {
  return _mm512_subs_epu8(_mm512_adds_epu8(s, _mm512_subs_epu8(s, d)), _mm512_subs_epu8(d, s));
}
BRIMOVA_AVX512 inline __m512i QuarterStep3(__m512i s, __m512i d) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i up = _mm512_and_si512(_mm512_srli_epi16(_mm512_subs_epu8(s, d), 2), _mm512_set1_epi8(0x3F));
  const __m512i down = _mm512_avg_epu8(_mm512_avg_epu8(_mm512_subs_epu8(d, s), zero), zero);
  return _mm512_subs_epu8(_mm512_adds_epu8(s, up), down);
}
BRIMOVA_AVX512 inline __m512i Predict3(__m512i s0, __m512i s1, __m512i s2) {
  const __m512i d = _mm512_sub_epi16(s2, s0);
  return _mm512_sub_epi16(_mm512_add_epi16(s1, _mm512_srai_epi16(d, 3)), _mm512_srai_epi16(d, 1));
}

// GroupVec on 64 bytes.
template <bool Guided>
BRIMOVA_AVX512 inline void GroupVec3(__m512i s0, __m512i s1, __m512i s2, __m512i r, __m512i& d0, __m512i& d1,
                                     __m512i& d2, __m512i& d3) {
  if constexpr (Guided) {
    const __m512i c127 = _mm512_set1_epi8(127);
    d1 = _mm512_subs_epu8(_mm512_adds_epu8(s1, _mm512_subs_epu8(c127, r)), _mm512_subs_epu8(r, c127));
  } else {
    (void)r;
    const __m512i zero = _mm512_setzero_si512();
    d1 = _mm512_packus_epi16(
        Predict3(_mm512_unpacklo_epi8(s0, zero), _mm512_unpacklo_epi8(s1, zero), _mm512_unpacklo_epi8(s2, zero)),
        Predict3(_mm512_unpackhi_epi8(s0, zero), _mm512_unpackhi_epi8(s1, zero), _mm512_unpackhi_epi8(s2, zero)));
  }
  d2 = PullBy3(s1, d1);
  d0 = QuarterStep3(s0, d1);
  d3 = QuarterStep3(s2, d2);
}

// A whole width row: `groups` groups from `src` (9 bytes each) and `res` (3 each), of which the
// first `outPixels` result pixels are stored. Nothing outside those bytes is read or written.
template <bool Guided>
BRIMOVA_AVX512 void WidthRowAvx512(const uint8_t* src, const uint8_t* res, uint8_t* dst, int groups, int outPixels,
                                   TAhead ahead) {
  const WidePermutes& P = kWidePermutes;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i g0 = _mm512_load_si512(P.gather[0]), g1 = _mm512_load_si512(P.gather[1]),
                g2 = _mm512_load_si512(P.gather[2]);
  const size_t srcEnd = size_t(groups) * 9, resEnd = size_t(groups) * 3, dstEnd = size_t(outPixels) * 3;
  for (size_t g = 0; 12 * g < dstEnd; g += 14) {
    const size_t s = 9 * g, r = 3 * g, d = 12 * g;
    if (ahead.src) {
      FetchAhead(src + s, ahead.src);
      FetchAhead(src + s + 64, ahead.src);
      if (Guided) FetchAhead(res + r, ahead.res);
    }
    __m512i a, b, R = zero;
    if (s + 128 <= srcEnd) {
      a = _mm512_loadu_si512(src + s);
      b = _mm512_loadu_si512(src + s + 64);
    } else {
      a = _mm512_maskz_loadu_epi8(FirstBytes(srcEnd - s), src + s);
      b = _mm512_maskz_loadu_epi8(srcEnd > s + 64 ? FirstBytes(srcEnd - s - 64) : 0, src + s + 64);
    }
    if constexpr (Guided)
      R = r + 64 <= resEnd ? _mm512_loadu_si512(res + r) : _mm512_maskz_loadu_epi8(FirstBytes(resEnd - r), res + r);
    __m512i D[4];
    GroupVec3<Guided>(_mm512_permutex2var_epi8(a, g0, b), _mm512_permutex2var_epi8(a, g1, b),
                      _mm512_permutex2var_epi8(a, g2, b), R, D[0], D[1], D[2], D[3]);
    for (int o = 0; o < 3; ++o) {
      const size_t at = d + 64 * size_t(o);
      if (at >= dstEnd) break;
      const __m512i lo = _mm512_permutex2var_epi8(D[0], _mm512_load_si512(P.scatter[o][0]), D[1]);
      const __m512i hi = _mm512_permutex2var_epi8(D[2], _mm512_load_si512(P.scatter[o][1]), D[3]);
      const __m512i v = _mm512_mask_blend_epi8(P.fromUpper[o], lo, hi);
      // A full register is stored whole when the row goes on past it (the bytes past the 14
      // groups are written again by the next ones).
      if (at + 64 <= dstEnd && (o < 2 || d + 192 <= dstEnd)) _mm512_storeu_si512(dst + at, v);
      else _mm512_mask_storeu_epi8(dst + at, FirstBytes(std::min<size_t>(dstEnd - at, o < 2 ? 64 : 40)), v);
    }
  }
}

// 64 bytes of the height step's four rows at x (HeightVec512Part: the bytes of mask m).
template <bool Guided>
BRIMOVA_AVX512 inline void HeightVec512(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* res,
                                        size_t x, __m512i (&d)[4]) {
  GroupVec3<Guided>(_mm512_loadu_si512(s0 + x), _mm512_loadu_si512(s1 + x), _mm512_loadu_si512(s2 + x),
                    Guided ? _mm512_loadu_si512(res + x) : _mm512_setzero_si512(), d[0], d[1], d[2], d[3]);
}
template <bool Guided>
BRIMOVA_AVX512 inline void HeightVec512Part(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2,
                                            const uint8_t* res, size_t x, __mmask64 m, __m512i (&d)[4]) {
  GroupVec3<Guided>(_mm512_maskz_loadu_epi8(m, s0 + x), _mm512_maskz_loadu_epi8(m, s1 + x),
                    _mm512_maskz_loadu_epi8(m, s2 + x), Guided ? _mm512_maskz_loadu_epi8(m, res + x)
                                                               : _mm512_setzero_si512(),
                    d[0], d[1], d[2], d[3]);
}

// The height step's rows, 64 bytes at a time, the end masked.
// With `stream`, the result rows are written with non-temporal stores: a row of a large result
// is not read again while it could still be in the cache, and a plain store would first read
// each line from memory. Those stores need whole aligned lines, and the four rows start at
// different offsets within a line: each row keeps its previous vector, and the line that
// starts `lag` bytes before the current vector is put together from the two by one permute.
// The partial lines at both ends of a row are plain masked stores.
template <bool Guided>
BRIMOVA_AVX512 void HeightRowsAvx512(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* res,
                                     uint8_t* o0, uint8_t* o1, uint8_t* o2, uint8_t* o3, size_t n,
                                     ptrdiff_t resAhead, bool stream) {
  uint8_t* const o[4] = {o0, o1, o2, o3};
  __m512i d[4];
  size_t x = 0;
  if (stream && n >= 64) {
    size_t lag[4];
    __m512i join[4], prev[4];
    HeightVec512<Guided>(s0, s1, s2, res, 0, d);
    for (int k = 0; k < 4; ++k) {
      lag[k] = uintptr_t(o[k]) & 63;
      // join[k][i] = i + 64 - lag: the last `lag` bytes of the previous vector, then the current.
      join[k] = _mm512_add_epi8(_mm512_set_epi64(0x3F3E3D3C3B3A3938, 0x3736353433323130, 0x2F2E2D2C2B2A2928,
                                                 0x2726252423222120, 0x1F1E1D1C1B1A1918, 0x1716151413121110,
                                                 0x0F0E0D0C0B0A0908, 0x0706050403020100),
                                _mm512_set1_epi8(char(64 - lag[k])));
      _mm512_mask_storeu_epi8(o[k], FirstBytes(64 - lag[k]), d[k]);
      prev[k] = d[k];
    }
    for (x = 64; x + 64 <= n; x += 64) {
      if (Guided && resAhead) FetchAhead(res + x, resAhead);
      HeightVec512<Guided>(s0, s1, s2, res, x, d);
      for (int k = 0; k < 4; ++k) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(o[k] + x - lag[k]),
                            _mm512_permutex2var_epi8(prev[k], join[k], d[k]));
        prev[k] = d[k];
      }
    }
    // The last partial vector (perhaps empty) and the bytes still held from the previous one.
    HeightVec512Part<Guided>(s0, s1, s2, res, x, FirstBytes(n - x), d);
    for (int k = 0; k < 4; ++k) {
      const size_t left = n - x + lag[k];
      _mm512_mask_storeu_epi8(o[k] + x - lag[k], FirstBytes(left), _mm512_permutex2var_epi8(prev[k], join[k], d[k]));
      if (left > 64) _mm512_mask_storeu_epi8(o[k] + x, FirstBytes(n - x) & ~FirstBytes(64 - lag[k]), d[k]);
    }
    // Non-temporal stores are not ordered with the others: make them visible before the rows are
    // read (by this thread's next group or, after the wave, by any thread).
    _mm_sfence();
    return;
  }
  for (; x + 64 <= n; x += 64) {
    if (Guided && resAhead) FetchAhead(res + x, resAhead);
    HeightVec512<Guided>(s0, s1, s2, res, x, d);
    for (int k = 0; k < 4; ++k) _mm512_storeu_si512(o[k] + x, d[k]);
  }
  if (x < n) {
    const __mmask64 m = FirstBytes(n - x);
    HeightVec512Part<Guided>(s0, s1, s2, res, x, m, d);
    for (int k = 0; k < 4; ++k) _mm512_mask_storeu_epi8(o[k] + x, m, d[k]);
  }
}

bool HaveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}

bool HaveAvx512() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
  }();
  return have;
}

bool HaveSsse3() {
  static const bool have = [] {
    __builtin_cpu_init();  // static initialisers may run before the CPU model is read
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return have;
}

// The widest vector code the CPU has and the limit allows: 512, 256, 128 or 0.
int VectorBits() {
  const int limit = gVectorLimit.load(std::memory_order_relaxed);
  if (limit >= 512 && HaveAvx512()) return 512;
  if (limit >= 256 && HaveAvx2()) return 256;
  if (limit >= 128 && HaveSsse3()) return 128;
  return 0;
}

// Vector part of the height step: 16 bytes of each row at a time; returns the bytes done.
template <bool Guided>
BRIMOVA_SSSE3 size_t HeightRowsVec(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* res,
                                   uint8_t* o0, uint8_t* o1, uint8_t* o2, uint8_t* o3, size_t n, ptrdiff_t resAhead) {
  const __m128i zero = _mm_setzero_si128();
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    if (Guided && resAhead && x % 64 == 0) FetchAhead(res + x, resAhead);
    const __m128i a = load(s0 + x), b = load(s1 + x), c = load(s2 + x), r = Guided ? load(res + x) : zero;
    __m128i d[4];
    GroupVec<Guided>(a, b, c, r, d[0], d[1], d[2], d[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o0 + x), d[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o1 + x), d[1]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o2 + x), d[2]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o3 + x), d[3]);
  }
  return x;
}
#endif

// A row of the width step: `groups` groups of three pixels from `src` into four pixels each in
// `dst`, but only the first `outPixels` result pixels are written (the rest is the trim).
template <bool Guided>
void WidthRow(const uint8_t* __restrict src, const uint8_t* __restrict res, uint8_t* __restrict dst, int groups,
              int outPixels, TAhead ahead = {}) {
  const int full = std::min(groups, outPixels / 4);
  int g = 0;
#ifdef BRIMOVA_LEVELS_SSSE3
  const int bits = VectorBits();
  if (bits >= 512) return WidthRowAvx512<Guided>(src, res, dst, groups, outPixels, ahead);
  if (bits >= 256) g = WidthRowAvx2<Guided>(src, res, dst, groups, full, ahead);
  if (bits >= 128)
    g += WidthRowVec<Guided>(src + 9 * g, Guided ? res + 3 * g : res, dst + 12 * g, groups - g, full - g, ahead);
#else
  (void)ahead;
#endif
  for (; g < full; ++g) {
    const uint8_t* s = src + 9 * g;
    uint8_t* d = dst + 12 * g;
    for (int c = 0; c < 3; ++c) {
      int d0, d1, d2, d3;
      Group<Guided>(s[c], s[3 + c], s[6 + c], Guided ? res[3 * g + c] : 0, d0, d1, d2, d3);
      d[c] = uint8_t(d0);
      d[3 + c] = uint8_t(d1);
      d[6 + c] = uint8_t(d2);
      d[9 + c] = uint8_t(d3);
    }
  }
  // The group cut by the trim.
  if (full < groups && outPixels > 4 * full) {
    uint8_t tmp[12];
    const uint8_t* s = src + 9 * full;
    for (int c = 0; c < 3; ++c) {
      int d0, d1, d2, d3;
      Group<Guided>(s[c], s[3 + c], s[6 + c], Guided ? res[3 * full + c] : 0, d0, d1, d2, d3);
      tmp[c] = uint8_t(d0);
      tmp[3 + c] = uint8_t(d1);
      tmp[6 + c] = uint8_t(d2);
      tmp[9 + c] = uint8_t(d3);
    }
    std::memcpy(dst + 12 * full, tmp, size_t(outPixels - 4 * full) * 3);
  }
}

// Four result rows of the height step from three source rows; `n` bytes each. `resAhead` is the
// offset of the next group's layer row (see TAhead); `stream` asks for non-temporal stores of the
// result rows, which the 512-bit code has.
template <bool Guided>
void HeightRows(const uint8_t* __restrict s0, const uint8_t* __restrict s1, const uint8_t* __restrict s2,
                const uint8_t* __restrict res, uint8_t* __restrict o0, uint8_t* __restrict o1,
                uint8_t* __restrict o2, uint8_t* __restrict o3, size_t n, ptrdiff_t resAhead = 0,
                bool stream = false) {
  size_t x = 0;
#ifdef BRIMOVA_LEVELS_SSSE3
  const int bits = VectorBits();
  if (bits >= 512) return HeightRowsAvx512<Guided>(s0, s1, s2, res, o0, o1, o2, o3, n, resAhead, stream);
  if (bits >= 256) x = HeightRowsAvx2<Guided>(s0, s1, s2, res, o0, o1, o2, o3, n, resAhead);
  if (bits >= 128)
    x += HeightRowsVec<Guided>(s0 + x, s1 + x, s2 + x, Guided ? res + x : res, o0 + x, o1 + x, o2 + x, o3 + x, n - x,
                               resAhead);
#else
  (void)resAhead;
  (void)stream;
#endif
  for (; x < n; ++x) {
    int d0, d1, d2, d3;
    Group<Guided>(s0[x], s1[x], s2[x], Guided ? res[x] : 0, d0, d1, d2, d3);
    o0[x] = uint8_t(d0);
    o1[x] = uint8_t(d1);
    o2[x] = uint8_t(d2);
    o3[x] = uint8_t(d3);
  }
}


// A small set of worker threads shared by every rebuild, made on first use (and grown when a
// rebuild may use more) and kept for the program's life: a level runs a dozen short jobs, and
// starting threads for each would cost more than the work. Run hands out chunks to the workers
// and to the calling thread, which works too; a worker that wakes after the last chunk was
// taken goes back to sleep, so the caller never waits for a worker that has not started (on a
// busy machine it may not get a CPU for a while), only for chunks that are being done. Waiting
// workers and a waiting caller block; nothing spins.
class TLevelWorkers {
 public:
  static TLevelWorkers& Shared() {
    static TLevelWorkers* workers = new TLevelWorkers();  // never destroyed: threads stay parked
    return *workers;
  }

  // Runs fn(chunk, thread) for every chunk in [0, count) on at most `threads` threads; `thread`
  // is below `threads`, and no two calls running at once share it. A caller that finds the
  // workers busy (another rebuild on another thread) does its chunks alone.
  template <typename F>
  void Run(int count, int threads, const F& fn) {
    std::unique_lock<std::mutex> own(runMutex_, std::try_to_lock);
    // A forked child has none of the workers: it works alone.
    if (!own.owns_lock() || count <= 1 || threads <= 1 || ::getpid() != pid_ || Grow(threads - 1) == 0) {
      for (int c = 0; c < count; ++c) fn(c, 0);
      return;
    }
    std::unique_lock<std::mutex> lk(mutex_);
    job_ = [](const void* f, int chunk, int thread) { (*static_cast<const F*>(f))(chunk, thread); };
    jobArg_ = &fn;
    count_ = count;
    next_ = 0;
    threadsInJob_ = threads;
    lk.unlock();
    wake_.notify_all();  // those past threadsInJob_ go back to sleep
    lk.lock();
    Work(lk, 0);
    finished_.wait(lk, [&] { return active_ == 0; });
    count_ = 0;
  }

 private:
  TLevelWorkers() : pid_(::getpid()) {}

  // Makes up to `n` workers (at most 63); answers how many there are.
  int Grow(int n) {
    n = std::min(n, 63);
    try {
      while (int(threads_.size()) < n) {
        const int index = int(threads_.size()) + 1;
        threads_.emplace_back([this, index] { Loop(index); });
      }
    } catch (const std::exception&) {
      // Fewer threads than asked for: the jobs are shared by those that started.
    }
    return int(threads_.size());
  }

  // Takes chunks until none is left; `lk` holds mutex_ around the bookkeeping only.
  void Work(std::unique_lock<std::mutex>& lk, int thread) {
    while (next_ < count_) {
      const int c = next_++;
      ++active_;
      lk.unlock();
      job_(jobArg_, c, thread);
      lk.lock();
      if (--active_ == 0 && next_ >= count_) finished_.notify_one();
    }
  }

  void Loop(int thread) {
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
      wake_.wait(lk, [&] { return next_ < count_ && thread < threadsInJob_; });
      Work(lk, thread);
    }
  }

  const pid_t pid_;
  std::vector<std::thread> threads_;
  std::mutex runMutex_, mutex_;
  std::condition_variable wake_, finished_;
  void (*job_)(const void*, int, int) = nullptr;
  const void* jobArg_ = nullptr;
  int count_ = 0, next_ = 0, active_ = 0, threadsInJob_ = 0;
};

std::atomic<int> gLevelThreads{0};
// Results below this size are rebuilt on the calling thread: waking workers and sharing the
// result's cache lines costs more than they save.
constexpr uint64_t kLevelThreadedBytes = uint64_t(8) << 20;
// A wave of groups whose result is smaller than this is not shared out.
constexpr uint64_t kLevelSmallWave = uint64_t(1) << 20;
// Results from this size on are written past the cache (see HeightRowsAvx512): they are larger
// than what the cache keeps of them until the next level or the display reads them.
constexpr uint64_t kLevelStreamBytes = uint64_t(8) << 20;

// CPUs this process may run on (its affinity mask, which taskset and container limits set).
int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(int(std::thread::hardware_concurrency()), 1);
}

// Tasks other than this one that compete for the CPUs, machine-wide, from /proc/loadavg: the
// larger of those ready to run right now ("running/total") and the last minute's load average,
// as one sample of the first often catches a busy machine in a quiet instant (and the wave
// then waits for a descheduled worker); -1 when unknown.
int OtherRunnableTasks() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return -1;
  double load1, load5, load15;
  int running = 0, total = 0;
  const bool ok = std::fscanf(f, "%lf %lf %lf %d/%d", &load1, &load5, &load15, &running, &total) == 5;
  std::fclose(f);
  if (!ok) return -1;
  return std::max({running - 1, int(load1 + 0.5) - 1, 0});
}

// Threads a rebuild may use: the setting, or one for each CPU the process may run on that is
// not busy with other work. A thread that has to share a CPU is descheduled in the middle of
// its band and the wave waits for it: on a busy machine one thread is as fast as many.
int IdleCpuThreads() {
  const int usable = UsableCpus();
  if (usable <= 1) return 1;
  const int others = OtherRunnableTasks();
  const int online = std::max(int(::sysconf(_SC_NPROCESSORS_ONLN)), usable);
  // The others spread over every online CPU; the share that falls on ours is taken. (With the
  // memory bus shared by busy neighbours, a second thread on a busy machine was timed no faster
  // than one.)
  const int idle = others < 0 ? usable : usable - (others * usable + online - 1) / online;
  return std::clamp(idle, 1, std::min(usable, 64));
}

// The default count is worked out again only after this long: the levels of a rebuild follow
// each other within tens of milliseconds, and the three system reads it takes (some 20 us)
// were a cost that a default running on one thread paid and one thread did not.
constexpr int64_t kThreadSampleMs = 100;
// The last sample: milliseconds of the steady clock times 128, plus the count (1..64).
std::atomic<int64_t> gThreadSample{-1};

int LevelThreads() {
  const int set = gLevelThreads.load(std::memory_order_relaxed);
  if (set > 0) return std::min(set, 64);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const int64_t last = gThreadSample.load(std::memory_order_relaxed);
  if (last >= 0 && now - last / 128 < kThreadSampleMs && now >= last / 128) return int(last % 128);
  const int threads = IdleCpuThreads();
  gThreadSample.store(now * 128 + threads, std::memory_order_relaxed);
  return threads;
}

// Makes the pages of [p, p + n) present and writable (kernels without MADV_POPULATE_WRITE
// leave them to be faulted in as they are written).
void PrefaultForWriting(uint8_t* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t a = uintptr_t(p) / page * page, e = (uintptr_t(p) + n + page - 1) / page * page;
  ::madvise(reinterpret_cast<void*>(a), e - a, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

bool Is24(const TIEBitmap& b) { return b.PixelFormat() == ie24RGB; }

// Checks of the two guided steps, shared by the steps and RebuildLevel.
bool WidthLayerFits(const TIEBitmap& layer, int w, int h) {
  return Is24(layer) && layer.Width() >= w / 3 && layer.Height() >= h;
}
bool HeightLayerFits(const TIEBitmap& layer, int w, int h) {
  return Is24(layer) && layer.Width() >= w && layer.Height() >= h / 3;
}

// Width step from `image` into `out`, 4m - trim columns wide.
template <bool Guided>
bool WidthStepInto(const TIEBitmap& image, const TIEBitmap* layer, int trim, TIEBitmap& out) {
  const int w = image.Width(), h = image.Height(), m = w / 3, r = w % 3;
  const int outW = 4 * m - trim;
  if (!out.TryAllocate(outW, h, ie24RGB)) return false;
  if (outW > 0) {
    const int layerX = Guided ? layer->Width() - m : 0;
    for (int y = 0; y < h; ++y) {
      const uint8_t* res = Guided ? layer->ScanLine(y) + size_t(layerX) * 3 : nullptr;
      WidthRow<Guided>(image.ScanLine(y) + size_t(r) * 3, res, out.ScanLine(y), m, outW);
    }
  }
  return true;
}

template <bool Guided>
bool WidthStep(TIEBitmap& image, const TIEBitmap* layer, int trim) {
  TIEBitmap out;
  if (!WidthStepInto<Guided>(image, layer, trim, out)) return false;
  image.Swap(out);
  return true;
}

template <bool Guided>
bool HeightStep(TIEBitmap& image, const TIEBitmap* layer, int trim) {
  const int w = image.Width(), h = image.Height(), m = h / 3, r = h % 3;
  const int outH = 4 * m - trim;
  TIEBitmap out;
  if (!out.TryAllocate(w, outH, ie24RGB)) return false;
  const size_t n = size_t(w) * 3;
  if (n > 0 && outH > 0) {
    const int layerY = Guided ? layer->Height() - m : 0;
    std::vector<uint8_t> scratch;
    for (int g = 0; g < m && 4 * g < outH; ++g) {
      const uint8_t* res = Guided ? layer->ScanLine(layerY + g) : nullptr;
      uint8_t* rows[4];
      for (int k = 0; k < 4; ++k) {
        if (4 * g + k < outH) {
          rows[k] = out.ScanLine(4 * g + k);
        } else {  // rows cut by the trim are computed into scratch
          if (scratch.empty()) scratch.resize(n * 4);
          rows[k] = scratch.data() + n * size_t(k);
        }
      }
      HeightRows<Guided>(image.ScanLine(r + 3 * g), image.ScanLine(r + 3 * g + 1), image.ScanLine(r + 3 * g + 2),
                         res, rows[0], rows[1], rows[2], rows[3], n);
    }
  }
  image.Swap(out);
  return true;
}

// Both steps of a level in one pass over the image: three source rows go through the width step
// into small row buffers, which the height step turns into four result rows; the wide
// intermediate image is never made. The trims are folded in. Inputs are checked by the caller.
//
// The result is built in the image's own block, which grows (by the page tables, not by a copy,
// for a large block) to the result's size: groups are done from the bottom up, and a group's
// result rows lie past the source rows of every group above it, so nothing is overwritten
// before it is read. A level thus needs no fresh memory beyond what the larger result adds.
// Where that order does not hold (tiny images, a layer that is the image) a second bitmap is used.
template <bool Guided>
TLevelResult FusedLevel(TIEBitmap& image, const TIEBitmap* widthLayer, const TIEBitmap* heightLayer, int trimWidth,
                        int trimHeight) {
  const int w = image.Width(), h = image.Height();
  const int mw = w / 3, rw = w % 3, mh = h / 3, rh = h % 3;
  const int w1 = LevelWidth(w, trimWidth), h1 = LevelHeight(h, trimHeight);
  const size_t n = size_t(w1) * 3;
  const int groups = n > 0 ? std::min(mh, (h1 + 3) / 4) : 0;
  const size_t ri = size_t(image.Rowlen()), ro = IERowLen(w1, ie24RGB, image.BitAlignment());
  // Group g writes from row 4g on and the groups above it read up to row rh + 3g: linear in g,
  // so checking the second and the last group covers them all (the first reads before it writes).
  auto clear = [&](int g) { return uint64_t(4 * g) * ro >= uint64_t(rh + 3 * g) * ri; };
  const bool sharesLayer = widthLayer == &image || heightLayer == &image;
  const bool inPlace = !sharesLayer && (groups <= 1 || (clear(1) && clear(groups - 1)));
  // Small results are not worth waking the workers for.
  const int threads = uint64_t(h1) * ro >= kLevelThreadedBytes ? LevelThreads() : 1;

  // Per thread: three width-stepped rows, four rows for a group cut by the trim; all written
  // before they are read, so left uninitialised.
  std::unique_ptr<uint8_t[]> buf;
  TIEBitmap out;
  if (groups > 0) {
    buf.reset(new (std::nothrow) uint8_t[n * 7 * size_t(threads)]);
    if (!buf) return TLevelResult::lrNoMemory;
  }
  if (inPlace) {
    if (!image.ReserveBytes(ro * size_t(h1))) return TLevelResult::lrNoMemory;
  } else if (!out.TryAllocateUninitialized(w1, h1, ie24RGB)) {
    return TLevelResult::lrNoMemory;
  }
  uint8_t* const srcBase = groups > 0 ? image.ScanLine(0) : nullptr;
  uint8_t* const dstBase = groups > 0 ? (inPlace ? srcBase : out.ScanLine(0)) : nullptr;
  // The result's new pages are made in one call before the work starts: page faults taken by
  // several threads at once wait for one another (and, on huge pages, for the kernel to find
  // and clear them), which made a threaded level slower than one thread.
  if (dstBase && uint64_t(h1) * ro >= kLevelThreadedBytes) PrefaultForWriting(dstBase, size_t(h1) * ro);
  const int layerX = Guided ? widthLayer->Width() - mw : 0, layerY = Guided ? heightLayer->Height() - mh : 0;
  const bool stream = uint64_t(h1) * ro >= kLevelStreamBytes;
  // The next group (g - 1) reads three rows higher in the image and the width layer, one row
  // higher in the height layer.
  const TAhead next{-3 * ptrdiff_t(ri), Guided ? -3 * ptrdiff_t(widthLayer->Rowlen()) : 0};
  const ptrdiff_t nextHeightRow = Guided ? -ptrdiff_t(heightLayer->Rowlen()) : 0;
  // Group g, fetching ahead for g - 1 when the same thread does that next (g > first).
  auto doGroup = [&](int g, uint8_t* tb, int first) {
    const bool ahead = g > first;
    uint8_t* wide[3] = {tb, tb + n, tb + 2 * n};
    for (int k = 0; k < 3; ++k) {
      const size_t y = size_t(rh + 3 * g + k);
      const uint8_t* res = Guided ? widthLayer->ScanLine(int(y)) + size_t(layerX) * 3 : nullptr;
      WidthRow<Guided>(srcBase + y * ri + size_t(rw) * 3, res, wide[k], mw, w1, ahead ? next : TAhead{});
    }
    uint8_t* rows[4];
    bool cut = false;
    for (int k = 0; k < 4; ++k) {
      cut = cut || 4 * g + k >= h1;
      rows[k] = 4 * g + k < h1 ? dstBase + size_t(4 * g + k) * ro : tb + n * size_t(3 + k);
    }
    HeightRows<Guided>(wide[0], wide[1], wide[2], Guided ? heightLayer->ScanLine(layerY + g) : nullptr, rows[0],
                       rows[1], rows[2], rows[3], n, ahead ? nextHeightRow : 0, stream && !cut);
    if (inPlace && ro > n)  // the row padding held source bytes
      for (int k = 0; k < 4 && 4 * g + k < h1; ++k) std::memset(rows[k] + n, 0, ro - n);
  };

  if (threads <= 1) {
    for (int g = groups - 1; g >= 0; --g) doGroup(g, buf.get(), 0);
  } else {
    // The groups go in waves from the bottom up; the groups of a wave run at once. In place, a
    // wave [lo, hi) starts writing no lower than where its highest group's rows end, so no group
    // of a wave overwrites rows another still reads; the groups above it read only rows below
    // their own results (see clear), so they are safe until their wave. The bytes are those of
    // the plain bottom-up order.
    int hi = groups;
    while (hi > 0) {
      int lo = 0;
      if (inPlace) {
        const uint64_t readEnd = uint64_t(rh + 3 * hi) * ri;
        lo = std::min(int((readEnd + 4 * ro - 1) / (4 * ro)), hi - 1);
      }
      const int count = hi - lo;
      // The waves shrink towards the top; once one would write less than kLevelSmallWave,
      // the rest (about as much again) is done here in bottom-up order, without waking anyone.
      if (uint64_t(count) * 4 * ro < kLevelSmallWave) {
        for (int g = hi - 1; g >= 0; --g) doGroup(g, buf.get(), 0);
        break;
      }
      const int chunks = std::min(count, threads * 4);
      const auto job = [&, lo, count, chunks](int c, int t) {
        uint8_t* tb = buf.get() + n * 7 * size_t(t);
        const int a = lo + int(int64_t(count) * c / chunks), b = lo + int(int64_t(count) * (c + 1) / chunks);
        for (int g = b - 1; g >= a; --g) doGroup(g, tb, a);
      };
      TLevelWorkers::Shared().Run(chunks, threads, job);
      hi = lo;
    }
  }
  if (inPlace) image.SetSizeOverBytes(w1, h1, ie24RGB);
  else image.Swap(out);
  return TLevelResult::lrOK;
}

}  // namespace

uint8_t ClampByte(int v) {
  const int16_t s = int16_t(uint16_t(unsigned(v) & 0xFFFFu));
  return s < 0 ? 0 : (s > 255 ? 255 : uint8_t(s));
}

bool UpscaleWidthWithLayer(TIEBitmap& image, const TIEBitmap& layer) {
  if (!Is24(image) || !WidthLayerFits(layer, image.Width(), image.Height())) return false;
  return WidthStep<true>(image, &layer, 0);
}

bool UpscaleHeightWithLayer(TIEBitmap& image, const TIEBitmap& layer) {
  if (!Is24(image) || !HeightLayerFits(layer, image.Width(), image.Height())) return false;
  return HeightStep<true>(image, &layer, 0);
}

bool UpscaleWidth(TIEBitmap& image) { return Is24(image) && WidthStep<false>(image, nullptr, 0); }

bool UpscaleHeight(TIEBitmap& image) { return Is24(image) && HeightStep<false>(image, nullptr, 0); }

bool SmoothBlocks(TIEBitmap& image, int16_t threshold) {
  if (!Is24(image)) return false;
  const int a = threshold, f = a / 2;
  const int w = image.Width(), h = image.Height();
  for (int i = 1; i < h - 3; i += 2) {
    const uint8_t* above = image.ScanLine(i - 1);
    uint8_t* top = image.ScanLine(i);
    uint8_t* bottom = image.ScanLine(i + 1);
    const uint8_t* below = image.ScanLine(i + 2);
    for (int j = 1; j < w - 3; j += 2) {
      for (int c = 2; c >= 0; --c) {  // red, green, blue
        const int xl = 3 * j + c, xr = xl + 3;
        const int ul = top[xl], ur = top[xr], ll = bottom[xl], lr = bottom[xr];
        const int e = (ul + ur + ll + lr) >> 2;
        if (std::abs(ul - e) >= a || std::abs(ur - e) >= a || std::abs(ll - e) >= a || std::abs(lr - e) >= a)
          continue;
        const int hi = ClampByte(e + f), lo = ClampByte(e - f);
        auto pull = [&](int v, int n) { return uint8_t(std::min(hi, std::max(lo, int(ClampByte((e + ((v + n) >> 1)) >> 1))))); };
        // The left neighbour of the lower-left value is the one left of the upper-left value.
        top[xl] = pull(above[xl], top[xl - 3]);
        top[xr] = pull(above[xr], top[xr + 3]);
        bottom[xl] = pull(below[xl], top[xl - 3]);
        bottom[xr] = pull(below[xr], bottom[xr + 3]);
      }
    }
  }
  return true;
}

bool UpscaleWidthWithLayer(TImageView& main, TImageView& layer) {
  return UpscaleWidthWithLayer(main.IEBitmap(), layer.IEBitmap());
}
bool UpscaleHeightWithLayer(TImageView& main, TImageView& layer) {
  return UpscaleHeightWithLayer(main.IEBitmap(), layer.IEBitmap());
}
bool UpscaleWidth(TImageView& view) { return UpscaleWidth(view.IEBitmap()); }
bool UpscaleHeight(TImageView& view) { return UpscaleHeight(view.IEBitmap()); }
bool SmoothBlocks(TImageView& view, int16_t threshold) { return SmoothBlocks(view.IEBitmap(), threshold); }

TLevelTable LevelTableFromNumber(uint32_t n) {
  TLevelTable t{};
  for (int k = 0; k < 4; ++k) {
    t[8 - k] = uint8_t(n % 10);
    n /= 10;
    t[4 - k] = uint8_t(n % 10);
    n /= 10;
  }
  t[0] = uint8_t(n & 0xFF);
  return t;
}

namespace {
template <typename Ch>
std::basic_string_view<Ch> TrimControls(std::basic_string_view<Ch> s) {
  // Trim as the platform does: everything up to the blank, zero bytes included (the comment
  // reader keeps a terminating zero).
  while (!s.empty() && unsigned(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && unsigned(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

template <typename Ch>
bool NineDigits(std::basic_string_view<Ch> comment, uint32_t* value) {
  auto s = TrimControls(comment);
  if (s.size() != 9) return false;
  uint32_t n = 0;
  for (Ch c : s) {
    if (c < Ch('0') || c > Ch('9')) return false;
    n = n * 10 + uint32_t(c - Ch('0'));
  }
  if (value) *value = n;
  return true;
}
}  // namespace

bool IsLevelCodeText(std::u16string_view comment) { return NineDigits(comment, nullptr); }
bool IsLevelCodeText(std::string_view comment) { return NineDigits(comment, nullptr); }

bool LevelTableFromComment(std::u16string_view comment, TLevelTable& table) {
  uint32_t n = 0;
  if (!NineDigits(comment, &n)) return false;
  table = LevelTableFromNumber(n);
  return true;
}

int LimitLevels(int levels, int userMaxLevelSetting) {
  if (userMaxLevelSetting - 1 < levels) levels = userMaxLevelSetting - 1;
  // A first digit above 4 would ask for layers that do not exist.
  return std::clamp(levels, 0, 4);
}

TLevelResult RebuildLevel(TIEBitmap& image, const TIEBitmap& widthLayer, const TIEBitmap& heightLayer,
                          int trimWidth, int trimHeight) {
  if (!Is24(image)) return TLevelResult::lrBadImage;
  const int w = image.Width(), h = image.Height();
  if (!WidthLayerFits(widthLayer, w, h)) return TLevelResult::lrBadWidthLayer;
  const int w1 = LevelWidth(w, trimWidth);
  if (trimWidth < 0 || w1 < 0) return TLevelResult::lrBadTrim;
  if (!HeightLayerFits(heightLayer, w1, h)) return TLevelResult::lrBadHeightLayer;
  if (trimHeight < 0 || LevelHeight(h, trimHeight) < 0) return TLevelResult::lrBadTrim;

  return FusedLevel<true>(image, &widthLayer, &heightLayer, trimWidth, trimHeight);
}

TLevelResult EnhanceImage(TIEBitmap& image) {
  if (!Is24(image)) return TLevelResult::lrBadImage;
  SmoothBlocks(image, 8);
  return FusedLevel<false>(image, nullptr, nullptr, 0, 0);
}

void SetLevelVectorLimit(int bits) { gVectorLimit.store(bits, std::memory_order_relaxed); }

void SetLevelThreads(int threads) { gLevelThreads.store(std::max(threads, 0), std::memory_order_relaxed); }

std::string LevelResultText(TLevelResult r) {
  switch (r) {
    case TLevelResult::lrOK: return "OK";
    case TLevelResult::lrBadImage: return "The base image is not a 24-bit colour image";
    case TLevelResult::lrBadWidthLayer: return "A width layer is missing or does not fit the image";
    case TLevelResult::lrBadHeightLayer: return "A height layer is missing or does not fit the image";
    case TLevelResult::lrBadTrim: return "The level code trims more than the image holds";
    case TLevelResult::lrNoMemory: return "Not enough memory to rebuild the image";
  }
  return "";
}

TLevelIconColor LevelIconElementColor(int i, bool product, int count, int levels, bool error, bool grey) {
  if (error) return TLevelIconColor::licRed;
  if (grey) return TLevelIconColor::licGreyText;
  if (!product && i <= levels) return TLevelIconColor::licOrange;
  if (count >= i && product) return TLevelIconColor::licLime;
  return i > levels ? TLevelIconColor::licGreyText : TLevelIconColor::licGreen;
}
