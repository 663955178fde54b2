/*
 * Reorders bytes and bits, in buffers and in values read from a stream. The two 3-byte pixel
 * routines give whole groups of 16 pixels to an SSSE3 kernel when the processor has it and the
 * rest to a scalar loop, so both paths must produce the same bytes and both must work in place.
 * The bit-reversal table is computed at compile time and needs no setup call.
 */
#include "platform/byteorder.h"

#include <cstring>

#include "platform/streams.h"

namespace {
// Bit i moves to bit 7 - i: 0x06 (bits 1 and 2) becomes 0x60 (bits 6 and 5).
constexpr uint8_t Rev8(unsigned v) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i)
    if (v & (1u << i)) r |= 0x80u >> i;
  return uint8_t(r);
}
constexpr auto MakeTable() {
  struct T {
    uint8_t v[256];
  } t{};
  for (unsigned i = 0; i < 256; ++i) t.v[i] = Rev8(i);
  return t;
}
constexpr auto kTable = MakeTable();
}  // namespace

const uint8_t kReverseBits8Table[256] = {
#define R(i) kTable.v[i]
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef R
};

// memcpy-based loads and stores keep unaligned buffers well defined; g++ turns the loops
// into vector byte shuffles.
void SwapBytes16Array(void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    uint16_t v;
    std::memcpy(&v, b + 2 * i, 2);
    v = __builtin_bswap16(v);
    std::memcpy(b + 2 * i, &v, 2);
  }
}

void SwapBytes32Array(void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    uint32_t v;
    std::memcpy(&v, b + 4 * i, 4);
    v = __builtin_bswap32(v);
    std::memcpy(b + 4 * i, &v, 4);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
namespace {
// 16 pixels (48 bytes) a step with byte shuffles: each output vector takes its bytes from two
// neighbouring input vectors.
__attribute__((target("ssse3"))) size_t CopySwapping3Ssse3(const uint8_t* src, uint8_t* dst, size_t n) {
  // An index of -1 makes the shuffle write a zero byte, so partial vectors can be ORed together.
  // Pixels 5 and 10 straddle two vectors: pixel 5 is bytes 15 to 17, so output byte 15 comes from
  // b[1] (m0b), 16 from b[0] (m1) and 17 from a[15] (m1a).
  const __m128i m0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
  const __m128i m0b = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
  const __m128i m1a = _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i m1 = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
  const __m128i m1c = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
  const __m128i m2b = _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i m2 = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
  size_t i = 0;
  for (; i + 16 <= n; i += 16, src += 48, dst += 48) {
    // All three loads come before the first store: in place the stores overwrite these same 48
    // bytes, and o1 and o2 also need bytes of the preceding vector.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    const __m128i o0 = _mm_or_si128(_mm_shuffle_epi8(a, m0), _mm_shuffle_epi8(b, m0b));
    const __m128i o1 =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m1a), _mm_shuffle_epi8(b, m1)), _mm_shuffle_epi8(c, m1c));
    const __m128i o2 = _mm_or_si128(_mm_shuffle_epi8(b, m2b), _mm_shuffle_epi8(c, m2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), o0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), o1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), o2);
  }
  return i;
}

// The first m bytes (a multiple of 16), 16 a step from the highest down, so that in place no
// sample is overwritten before it is read: a step's 48 bytes start at three times the offset of
// its first sample, at or past every sample not yet read.
__attribute__((target("ssse3"))) void CopyTripledSsse3(const uint8_t* src, uint8_t* dst, size_t m) {
  // Sample k fills output bytes 3k to 3k + 2, so sample 5 ends t0 once and opens t1 twice; sample
  // 10 is split likewise between t1 and t2.
  const __m128i t0 = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
  const __m128i t1 = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
  const __m128i t2 = _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
  for (size_t i = m; i > 0;) {
    i -= 16;
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    uint8_t* d = dst + 3 * i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(g, t0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_shuffle_epi8(g, t1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_shuffle_epi8(g, t2));
  }
}
}  // namespace
#endif

void CopyTripled(const uint8_t* src, uint8_t* dst, size_t n) {
  size_t m = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  // With n = 20 the kernel gets samples 0 to 15 and the loop below gets 16 to 19. The loop must
  // run first: in place the kernel's output fills bytes 0 to 47, where those last samples lie.
  if (ssse3) m = n / 16 * 16;
#endif
  // From the last sample down, as the shuffles below do, so that in place nothing is
  // overwritten before it is read.
  for (size_t i = n; i > m;) {
    --i;
    const uint8_t v = src[i];
    dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = v;
  }
#if defined(__x86_64__) && defined(__GNUC__)
  if (m > 0) CopyTripledSsse3(src, dst, m);
#endif
}

void CopySwapping3(const uint8_t* src, uint8_t* dst, size_t n) {
  size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) {
    i = CopySwapping3Ssse3(src, dst, n);
    src += 3 * i;
    dst += 3 * i;
  }
#endif
  for (; i < n; ++i, src += 3, dst += 3) {
    // All three bytes are read before any write, because with dst equal to src the write to dst[0]
    // destroys b0.
    const uint8_t b0 = src[0], b1 = src[1], b2 = src[2];
    dst[0] = b2;
    dst[1] = b1;
    dst[2] = b0;
  }
}

void ReverseBits8Array(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = kReverseBits8Table[p[i]];
}

void ReverseBits32(uint32_t& v) {
  // Reversing the byte order, then swapping neighbouring bits, pairs and nibbles inside each byte,
  // reverses all 32 bits: 1 goes through 0x01000000, 0x02000000 and 0x08000000 to 0x80000000.
  uint32_t x = __builtin_bswap32(v);
  x = ((x & 0xAAAAAAAAu) >> 1) | ((x & 0x55555555u) << 1);
  x = ((x & 0xCCCCCCCCu) >> 2) | ((x & 0x33333333u) << 2);
  x = ((x & 0xF0F0F0F0u) >> 4) | ((x & 0x0F0F0F0Fu) << 4);
  v = x;
}

uint16_t ReadOrderedWord(TStream& s, bool swap) {
  // The zero start supplies the bytes a short read leaves untouched. They are swapped too: a lone
  // byte 0x12 gives 0x1200 with swap and 0x0012 without.
  uint16_t v = 0;
  s.Read(&v, 2);
  return SwapIf16(v, swap);
}

uint32_t ReadOrderedDWord(TStream& s, bool swap) {
  uint32_t v = 0;
  s.Read(&v, 4);
  return SwapIf32(v, swap);
}

uint64_t ReadOrderedQWord(TStream& s, bool swap) {
  uint64_t v = 0;
  s.Read(&v, 8);
  return SwapIf64(v, swap);
}

int64_t PadStreamToEven(TStream& s, bool& error) {
  int64_t pos = s.Position();
  if (pos & 1) {
    uint8_t zero = 0;
    // The flag is set but not cleared here, so one flag can collect failures over several calls.
    // The return value is pos + 1 even after a failed write, so only `error` tells.
    if (s.Write(&zero, 1) != 1) error = true;
    return pos + 1;
  }
  return pos;
}
