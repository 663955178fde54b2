#pragma once
// Whether the coded data a reader holds can plausibly fill the image its header declares: the
// guard every reader applies before allocating for pixels, so that a few hundred bytes cannot
// claim gigabytes.
#include <cstdint>

#include "platform/failure.h"

// Images up to this many pixels pass whatever their data: they cost little.
constexpr uint64_t kIESmallImagePixels = uint64_t(1) << 22;

// True when Width x Height pixels could come from CodedBytes of data at the codec's best
// ratio MaxPixelsPerByte (given with a safety margin by each reader).
// A refusal is reported as the reason of the load (too large).
inline bool IEPlausibleImage(uint64_t Width, uint64_t Height, uint64_t CodedBytes, uint64_t MaxPixelsPerByte) {
  if (Width == 0 || Height == 0) return true;
  if ((Width <= (uint64_t(1) << 31) && Height <= (uint64_t(1) << 31)) &&
      (Width * Height <= kIESmallImagePixels || Width * Height / MaxPixelsPerByte <= CodedBytes))
    return true;
  IEReportTooLarge(Width, Height, CodedBytes);
  return false;
}
