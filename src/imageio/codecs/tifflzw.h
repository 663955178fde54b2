#pragma once
// LZW codec of TIFF compression 5: codes most-significant bit first, 9 to 12 bits, Clear 256,
// EndOfInformation 257, first free code 258, code width raised one code early.
// Both directions stream: a state held by the caller through `id` lets one strip be decoded or
// encoded row by row. One state per strip (or tile, or sample plane); any thread.
// Old-style LZW (LSB-first codes, from before TIFF 5) is not supported: it is reported as
// unsupported and decodes to nothing.
#include <cstdint>

#include "platform/settings.h"

class TStream;

// Decodes the next lineSize bytes of a strip (a TTIFFLZWDecompFunc).
// - id null: a state is created on compBuf (compSize bytes, which must stay alive until the
//   state is freed) and stored in *id. Later calls ignore compBuf and compSize and go on
//   where the previous call stopped. The decoder never reads past compSize bytes.
// - compBuf null with a state: the state is freed, *id becomes null, the result is null.
// Returns a pointer (owned by the state, valid until the next call) to lineSize bytes, or null
// on damaged data or when nothing is left to decode. A row cut short by EndOfInformation or
// by the end of the data is returned with its missing tail zero-filled, and the state then
// says ieLzwTruncated; the next request returns null.
uint8_t* DecodeTiffLzw(const uint8_t* compBuf, int64_t compSize, int lineSize, void** id, int fillOrder);

enum TIELzwDecodeStatus {
  ieLzwOk,           // no fault so far
  ieLzwTruncated,    // EndOfInformation or the end of the data came before a requested row was full
  ieLzwDamaged,      // a code not in the table, or the table overflowed
  ieLzwUnsupported,  // old-style (LSB-first) LZW
};

// What the decoder has met so far on the strip of this state (ieLzwOk for a null state).
TIELzwDecodeStatus TiffLzwDecodeStatus(const void* id);

// Encodes inputLen bytes onto outStream (a TTIFFLZWCompFunc).
// - id null: a state is created (stored in *id) and the Clear code is written first.
// - Later calls continue the same byte sequence.
// - indata null: the pending code and EndOfInformation are written, the last bits are padded
//   with zero bits to a byte, everything is flushed and the state is freed (*id becomes null).
// Output is buffered and written in blocks of 64 KiB. When the stream takes fewer bytes
// than given, the state is freed, *id becomes null and EWriteError is raised, so a full disk
// never passes as a finished strip.
void EncodeTiffLzw(const uint8_t* indata, int inputLen, TStream* outStream, void** id);
