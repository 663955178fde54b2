#pragma once
// CCITT bilevel run-length codec: modified Huffman (T.4 one-dimensional), modified READ
// (T.4 two-dimensional, with EOL codes) and T.6 (Group 4).
//
// Bit conventions: rows are width bits, most significant bit first, padded to whole bytes.
// Decoded rows use 1 for white and 0 for black; rows given to the encoders use 0 for white and
// 1 for black. Fill order 1 reads and writes the code stream most significant bit first in each
// byte; any other fill order least significant bit first.
//
// The decoders are lenient, as fax readers are: an invalid code is skipped (or, where EOLs
// exist, decoding resumes at the next EOL), runs are clipped to the row, and a row whose data
// run out keeps what was decoded, the rest white. They never read outside [data, data+dataLen)
// nor write outside the row (and reference row) of (width + 7) / 8 bytes. Each fault found adds
// 1 to *errors when errors is not null, so that a reader can warn or give up.
#include <cstdint>
#include <vector>

class TStream;

// Builds the decode tables once (idempotent, thread-safe); the decoders also build them on
// first use. CcittFreeTrees is the matching clean-up call of the library shut-down.
void CcittBuildTrees();
void CcittFreeTrees();

// One modified Huffman row from bit startBit of data (EOL codes allowed: a leading EOL is
// skipped, a later one ends the row in the current colour and stays unread). Returns the bit
// position after the row.
int64_t CcittDecode1DRow(uint8_t* row, const uint8_t* data, int64_t dataLen, int fillOrder, int64_t startBit,
                         int width, int* errors = nullptr);

// One modified Huffman row from bit 0 of data (compression 2, rows start on byte boundaries);
// returns the bytes consumed (bits rounded up to whole bytes, at most dataLen).
int64_t CcittDecode1DRowBytes(uint8_t* row, const uint8_t* data, int64_t dataLen, int fillOrder, int width,
                              int* errors = nullptr);

// One two-dimensional row (T.4 2D with eolMode, T.6 without) from bit startBit against refRow
// (the previous decoded row; the caller fills it with 1 bits, all white, before a strip's first
// row). A row that begins with EOL and tag bit 1 is decoded one-dimensionally. The decoded row
// is copied into refRow. Returns the bit position after the row.
int64_t CcittDecode2DRow(uint8_t* row, const uint8_t* data, int64_t dataLen, bool eolMode, int fillOrder,
                         int64_t startBit, uint8_t* refRow, int width, int* errors = nullptr);

// The reference row of a strip's two-dimensional decoding kept as its changing elements, which
// spares re-reading it from the previous row's bits. A default-constructed (or Reset) state
// stands for an all-white reference: make one per strip.
struct TCcittDecodeState {
  std::vector<int> Ref, Cur;
  int Width = -1;
  void Reset();
};

// As above, with the reference row in `state` (the faster form for whole strips).
int64_t CcittDecode2DRow(uint8_t* row, const uint8_t* data, int64_t dataLen, bool eolMode, int fillOrder,
                         int64_t startBit, TCcittDecodeState& state, int width, int* errors = nullptr);

// Running state of a strip's encoder, owned by the caller: the reference row (a copy of the
// previous row, made by the first row and dropped by the final call) and the partial last byte
// carried between calls. A default-constructed state starts a strip.
struct TCcittEncodeState {
  std::vector<uint8_t> RefRow;  // empty: no reference yet
  int PendingBits = 0;          // 0..7 bits waiting in PendingByte (most significant first)
  uint8_t PendingByte = 0;
};

// Each encoder writes whole bytes to the stream in one write per call; a short write sets
// `error` (it is never cleared here).

// One modified Huffman row padded with zero bits to a byte (compression 2).
void CcittEncode1DRow(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& error);

// EOL then the row's modified Huffman codes, not byte-aligned (compression 3, 1D). With row
// null: writes the pending bits padded with zero bits to a byte and resets the state.
void CcittEncodeG3Row1D(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& error,
                        TCcittEncodeState& state);

// Compression 3, 2D: the first row as EOL, tag bit 1 and 1D codes; every later row as EOL, tag
// bit 0 and 2D codes against the previous row. With row null: one EOL, padding to a byte, and
// the state is reset for the next strip.
void CcittEncodeG3Row(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& error,
                      TCcittEncodeState& state);

// Compression 4 (T.6): each row coded two-dimensionally against the previous one (all white
// before the first). With row null: end of facsimile block (two EOLs), padding to a byte, and
// the state is reset for the next strip.
void CcittEncodeG4Row(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& error,
                      TCcittEncodeState& state);
