#include "platform/byteorder.h"

#include <cstring>

#include "platform/streams.h"

namespace {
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

void ReverseBits8Array(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = kReverseBits8Table[p[i]];
}

void ReverseBits32(uint32_t& v) {
  uint32_t x = __builtin_bswap32(v);
  x = ((x & 0xAAAAAAAAu) >> 1) | ((x & 0x55555555u) << 1);
  x = ((x & 0xCCCCCCCCu) >> 2) | ((x & 0x33333333u) << 2);
  x = ((x & 0xF0F0F0F0u) >> 4) | ((x & 0x0F0F0F0Fu) << 4);
  v = x;
}

uint16_t ReadOrderedWord(TStream& s, bool swap) {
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
    if (s.Write(&zero, 1) != 1) error = true;
    return pos + 1;
  }
  return pos;
}
