#pragma once
// PackBits run-length coding of one row, as PSD channel data stores it.
#include <cstddef>
#include <cstdint>
#include <vector>

// Decodes packed bytes into out (outLen bytes at most: runs that pass the end are clipped).
// A header byte of 128 is a no-op. Returns the bytes written.
size_t PsdPackBitsDecode(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen);

// Appends the packed form of n bytes to out and returns its length: runs of 4 or more equal
// bytes (up to 128) as (1 - count, value), everything else as literals of up to 128 bytes.
size_t PsdPackBitsEncode(const uint8_t* in, size_t n, std::vector<uint8_t>& out);
