// CCITT decoders over arbitrary bytes, and an encode/decode round trip of the same bytes as rows.
// Input: bytes 0-1 = width - 1 (little-endian, 1..4096), byte 2 = mode (0 MH, 1 G3 1D, 2 G3 2D,
// 3 G4) and bit 2 = fill order 2; the rest is the strip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imageio/codecs/ccitt.h"
#include "platform/streams.h"

// Feeds the strip to the decoder the mode picks, checking only that its position stays in bounds,
// since random bytes may well be bad code. Then it takes the same bytes as pixel rows, encodes
// them, decodes the result and demands the same pixels without errors. Both passes share the row
// and reference buffers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The mask keeps any two bytes in range: FF FF gives 4095 + 1 = 4096.
  int width = ((data[0] | (data[1] << 8)) & 4095) + 1;
  int mode = data[2] & 3;
  int fillOrder = (data[2] & 4) ? 2 : 1;
  std::vector<uint8_t> strip(data + 3, data + size);
  size_t rb = (size_t(width) + 7) / 8;
  // The 2D modes code a row against the one above it; the first row has none, so it starts from an
  // all-white line (1 = white).
  std::vector<uint8_t> row(rb), ref(rb, 0xFF);
  int errors = 0;
  int64_t bit = 0, byte = 0;
  for (int r = 0; r < 64; ++r) {
    switch (mode) {
      case 0:
        // Mode 0 counts its position in whole bytes, the other modes in bits.
        byte += CcittDecode1DRowBytes(row.data(), strip.data() + byte, int64_t(strip.size()) - byte, fillOrder, width,
                                      &errors);
        break;
      case 1: bit = CcittDecode1DRow(row.data(), strip.data(), int64_t(strip.size()), fillOrder, bit, width, &errors); break;
      default:
        bit = CcittDecode2DRow(row.data(), strip.data(), int64_t(strip.size()), mode == 2, fillOrder, bit, ref.data(),
                               width, &errors);
    }
    // The loop asks for 64 rows however short the strip is, so the decoders also run at its end. A
    // bit position may pass the end by up to 64: for 10 bytes the limit is 144.
    if (bit < 0 || bit > int64_t(strip.size()) * 8 + 64 || byte > int64_t(strip.size())) abort();
  }

  // The same bytes as rows of 1-bit pixels survive an encode/decode round trip.
  int rows = int(strip.size() / rb);
  if (rows == 0) return 0;
  if (rows > 16) rows = 16;
  TMemoryStream out;
  bool error = false;
  TCcittEncodeState st;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* in = strip.data() + rb * r;
    switch (mode) {
      case 0: CcittEncode1DRow(in, width, out, fillOrder, error); break;
      case 1: CcittEncodeG3Row1D(in, width, out, fillOrder, error, st); break;
      case 2: CcittEncodeG3Row(in, width, out, fillOrder, error, st); break;
      default: CcittEncodeG4Row(in, width, out, fillOrder, error, st); break;
    }
  }
  // Modes 1 to 3 carry st from row to row and get a closing call with a null row; mode 0 has
  // neither.
  if (mode == 1) CcittEncodeG3Row1D(nullptr, width, out, fillOrder, error, st);
  if (mode == 2) CcittEncodeG3Row(nullptr, width, out, fillOrder, error, st);
  if (mode == 3) CcittEncodeG4Row(nullptr, width, out, fillOrder, error, st);
  std::vector<uint8_t> code = out.Bytes();
  std::fill(ref.begin(), ref.end(), 0xFF);
  bit = byte = 0;
  errors = 0;
  for (int r = 0; r < rows; ++r) {
    switch (mode) {
      case 0:
        byte += CcittDecode1DRowBytes(row.data(), code.data() + byte, int64_t(code.size()) - byte, fillOrder, width,
                                      &errors);
        break;
      case 1: bit = CcittDecode1DRow(row.data(), code.data(), int64_t(code.size()), fillOrder, bit, width, &errors); break;
      default:
        bit = CcittDecode2DRow(row.data(), code.data(), int64_t(code.size()), mode == 2, fillOrder, bit, ref.data(),
                               width, &errors);
    }
    const uint8_t* in = strip.data() + rb * r;
    // Equal bits mean a wrong pixel, as the two sides have opposite polarity. Padding bits after
    // the width are not compared.
    for (int x = 0; x < width; ++x)
      if ((((row[x / 8] ^ in[x / 8]) >> (7 - x % 8)) & 1) == 0) abort();  // decoded 1 = white = input 0
  }
  if (errors != 0) abort();
  return 0;
}
