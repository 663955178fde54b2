#pragma once
// Helpers shared by the PSD reader and writer: big-endian values in byte buffers, through the
// platform's byte swaps.
#include <cstdint>
#include <cstring>

#include "platform/byteorder.h"

inline uint16_t PsdLoadBE16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return SwapBytes16(v);
}
inline uint32_t PsdLoadBE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return SwapBytes32(v);
}
inline void PsdStoreBE16(uint8_t* p, uint16_t v) {
  v = SwapBytes16(v);
  std::memcpy(p, &v, 2);
}
inline void PsdStoreBE32(uint8_t* p, uint32_t v) {
  v = SwapBytes32(v);
  std::memcpy(p, &v, 4);
}
inline void PsdStoreBE64(uint8_t* p, uint64_t v) {
  v = SwapBytes64(v);
  std::memcpy(p, &v, 8);
}
