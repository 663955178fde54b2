#pragma once
// Undoing horizontal differencing on one row of interleaved samples: each sample was stored as
// its difference from the same channel's sample one pixel to the left. S is the samples per
// pixel, width the pixels in the row (at least 1).
#include <cstddef>
#include <cstdint>

#include "platform/byteorder.h"

// Running sums, one pixel at a time: the sums of the pixel to the left stay in registers (a loop
// over bytes would wait on the store of the byte it has just written).
template <int S>
void UndoPredictor8(uint8_t* row, int width) {
  uint8_t acc[S];
  for (int k = 0; k < S; ++k) acc[k] = row[k];
  for (int x = 1; x < width; ++x) {
    uint8_t* p = row + size_t(x) * S;
    for (int k = 0; k < S; ++k) p[k] = acc[k] = uint8_t(acc[k] + p[k]);
  }
}

// 16-bit samples in the given byte order.
template <int S, bool BigEndian>
void UndoPredictor16(uint8_t* row, int width) {
  uint16_t acc[S];
  for (int k = 0; k < S; ++k) acc[k] = LoadOrdered16(row + 2 * k, BigEndian);
  for (int x = 1; x < width; ++x) {
    uint8_t* p = row + size_t(x) * S * 2;
    for (int k = 0; k < S; ++k) {
      acc[k] = uint16_t(acc[k] + LoadOrdered16(p + 2 * k, BigEndian));
      if (BigEndian) {
        p[2 * k] = uint8_t(acc[k] >> 8);
        p[2 * k + 1] = uint8_t(acc[k]);
      } else {
        p[2 * k] = uint8_t(acc[k]);
        p[2 * k + 1] = uint8_t(acc[k] >> 8);
      }
    }
  }
}
