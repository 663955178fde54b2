#pragma once
// Byte-order and bit-order routines. A swap flag that is true always means the data are
// big-endian; the machine is little-endian. Stateless, callable from any thread.
#include <cstddef>
#include <cstdint>
#include <cstring>

class TStream;

inline uint16_t SwapBytes16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t SwapBytes32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t SwapBytes64(uint64_t v) { return __builtin_bswap64(v); }

// In-place swaps of n values. The buffer may be unaligned (file data).
void SwapBytes16Array(void* p, size_t n);
void SwapBytes32Array(void* p, size_t n);

// Copies n 3-byte pixels exchanging their first and third bytes (blue, green, red rows to red,
// green, blue and back). `dst` may be `src` (in place) but must not otherwise overlap it.
void CopySwapping3(const uint8_t* src, uint8_t* dst, size_t n);
// Writes each of n bytes three times over (grey samples to blue, green, red pixels). `dst` may be
// `src` (in place: the samples at the start of the pixels' row) but must not otherwise overlap it.
void CopyTripled(const uint8_t* src, uint8_t* dst, size_t n);

// Loads and stores of unaligned values in a given byte order (the host is little-endian).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte loads assume a little-endian host");
template <typename T>
inline T LoadRaw(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint16_t LoadLE16(const uint8_t* p) { return LoadRaw<uint16_t>(p); }
inline uint32_t LoadLE32(const uint8_t* p) { return LoadRaw<uint32_t>(p); }
inline uint64_t LoadLE64(const uint8_t* p) { return LoadRaw<uint64_t>(p); }
inline uint16_t LoadBE16(const uint8_t* p) { return __builtin_bswap16(LoadRaw<uint16_t>(p)); }
inline uint32_t LoadBE32(const uint8_t* p) { return __builtin_bswap32(LoadRaw<uint32_t>(p)); }
inline uint64_t LoadBE64(const uint8_t* p) { return __builtin_bswap64(LoadRaw<uint64_t>(p)); }
inline uint16_t LoadOrdered16(const uint8_t* p, bool bigEndian) { return bigEndian ? LoadBE16(p) : LoadLE16(p); }
inline uint32_t LoadOrdered32(const uint8_t* p, bool bigEndian) { return bigEndian ? LoadBE32(p) : LoadLE32(p); }
inline uint64_t LoadOrdered64(const uint8_t* p, bool bigEndian) { return bigEndian ? LoadBE64(p) : LoadLE64(p); }
inline void StoreLE16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void StoreLE32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void StoreBE16(uint8_t* p, uint16_t v) { StoreLE16(p, __builtin_bswap16(v)); }
inline void StoreBE32(uint8_t* p, uint32_t v) { StoreLE32(p, __builtin_bswap32(v)); }

inline uint16_t SwapIf16(uint16_t v, bool swap) { return swap ? SwapBytes16(v) : v; }
inline uint32_t SwapIf32(uint32_t v, bool swap) { return swap ? SwapBytes32(v) : v; }
inline uint64_t SwapIf64(uint64_t v, bool swap) { return swap ? SwapBytes64(v) : v; }

// Entry i is i with its eight bits in reverse order.
extern const uint8_t kReverseBits8Table[256];
inline void ReverseBits8(uint8_t& b) { b = kReverseBits8Table[b]; }
// Reverses the bits of every byte of a buffer (FillOrder 2 data).
void ReverseBits8Array(uint8_t* p, size_t n);
void ReverseBits32(uint32_t& v);

// Ordered reads from the stream's position; bytes the stream does not hold read as zero.
uint16_t ReadOrderedWord(TStream& s, bool swap);
uint32_t ReadOrderedDWord(TStream& s, bool swap);
uint64_t ReadOrderedQWord(TStream& s, bool swap);

// When the position is odd, writes one zero byte (a short write sets `error`) and returns the
// position plus 1; otherwise returns the position.
int64_t PadStreamToEven(TStream& s, bool& error);
