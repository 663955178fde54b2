/*
 * Both directions work in one pass: the decoder stops at whichever buffer ends first, and the
 * encoder tracks pending literals as a range of the input, copied out only on a flush.
 */
#include "formats/psd/psd_packbits.h"

#include <algorithm>
#include <cstring>

size_t PsdPackBitsDecode(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) {
  size_t i = 0, o = 0;
  while (i < inLen && o < outLen) {
    uint8_t b = in[i++];
    if (b > 128) {
      if (i >= inLen) break;
      size_t n = std::min<size_t>(257 - b, outLen - o);
      std::memset(out + o, in[i++], n);
      o += n;
    } else if (b < 128) {
      size_t n = std::min<size_t>({size_t(b) + 1, inLen - i, outLen - o});
      std::memcpy(out + o, in + i, n);
      // Steps over the full stated length even when the copy was clipped; i may then pass inLen,
      // which ends the loop.
      i += size_t(b) + 1;
      o += n;
    }
    // 128: no operation.
  }
  return o;
}

size_t PsdPackBitsEncode(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  size_t litStart = 0, litLen = 0;
  auto flush = [&] {
    if (!litLen) return;
    out.push_back(uint8_t(litLen - 1));
    out.insert(out.end(), in + litStart, in + litStart + litLen);
    litLen = 0;
  };
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && in[i + run] == in[i]) ++run;
    if (run >= 4) {
      flush();
      // The negative count wraps to a byte: a run of 4 gives 253, which the decoder reads as 257 -
      // 253 = 4.
      out.push_back(uint8_t(1 - int(run)));
      out.push_back(in[i]);
      i += run;
      litStart = i;
    } else {
      if (!litLen) litStart = i;
      for (size_t k = 0; k < run; ++k) {
        // A short run can straddle the 128-byte limit, so the next literal starts at its k-th
        // byte.
        if (litLen == 128) {
          flush();
          litStart = i + k;
        }
        ++litLen;
      }
      i += run;
    }
  }
  flush();
  return out.size() - start;
}
