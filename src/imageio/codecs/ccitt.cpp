#include "imageio/codecs/ccitt.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/byteorder.h"
#include "platform/streams.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Code tables (T.4). Per colour: 0..63 terminating codes, 64..90 make-up codes 64..1728, then the
// extended make-up codes 1792..2560 shared by both colours.

const char* const kWhiteTerm[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100",
};
const char* const kWhiteMakeup[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011",
};
const char* const kBlackTerm[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111",
};
const char* const kBlackMakeup[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101",
};
const char* const kExtMakeup[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111",
};
// Mode codes in the order they are matched: 12 zero bits, pass, horizontal, VL3..VR3, the two
// entries into uncompressed mode, EOL.
const char* const kModes[13] = {
    "000000000000", "0001", "001", "0000010", "000010", "010", "1", "011", "000011", "0000011",
    "0000001111", "000000001111", "000000000001",
};
enum { kModeZeros = 0, kModePass = 1, kModeHoriz = 2, kModeV0 = 6, kModeUncomp1 = 10, kModeUncomp2 = 11, kModeEOL = 12 };

constexpr int kEntryEOL = 104;     // EOL; 108..127: EOL after 1..20 more zero bits
constexpr int kEntryInvalid = 128;  // no code
constexpr int kEntryPastData = 127;
constexpr int kLookupBits = 13;

struct VLC {
  uint16_t code = 0;
  uint8_t len = 0;
};

VLC ParseCode(const char* s) {
  VLC v;
  for (; *s; ++s) {
    v.code = uint16_t((v.code << 1) | (*s == '1'));
    ++v.len;
  }
  return v;
}

struct Tables {
  // Decoding: per colour, indexed by the next 13 bits: (length << 8) | entry, 0 = no code.
  uint16_t run[2][1 << kLookupBits];
  int16_t runLength[128];  // run of each entry (the same for both colours)
  // Mode lookup indexed by the next 12 bits: (length << 4) | mode, 0xFF = no mode.
  uint8_t mode[1 << 12];
  // Encoding.
  VLC term[2][64];
  VLC makeup[2][41];  // index i: run 64 * i
  VLC modes[13];

  Tables() {
    for (int i = 0; i < 64; ++i) {
      term[0][i] = ParseCode(kWhiteTerm[i]);
      term[1][i] = ParseCode(kBlackTerm[i]);
    }
    for (int i = 0; i < 27; ++i) {
      makeup[0][i + 1] = ParseCode(kWhiteMakeup[i]);
      makeup[1][i + 1] = ParseCode(kBlackMakeup[i]);
    }
    for (int i = 0; i < 13; ++i) makeup[0][28 + i] = makeup[1][28 + i] = ParseCode(kExtMakeup[i]);
    for (int i = 0; i < 13; ++i) modes[i] = ParseCode(kModes[i]);

    for (int i = 0; i < 64; ++i) runLength[i] = int16_t(i);
    for (int i = 64; i < 104; ++i) runLength[i] = int16_t((i - 63) * 64);
    runLength[kEntryEOL] = -3;
    for (int i = 105; i < 108; ++i) runLength[i] = -1;
    for (int i = 108; i < 128; ++i) runLength[i] = -3;

    std::memset(run, 0, sizeof run);
    for (int c = 0; c < 2; ++c) {
      auto put = [&](VLC v, int entry) {
        int shift = kLookupBits - v.len;
        int base = v.code << shift;
        for (int j = 0; j < (1 << shift); ++j) {
          assert(run[c][base + j] == 0);
          run[c][base + j] = uint16_t((v.len << 8) | entry);
        }
      };
      for (int i = 0; i < 64; ++i) put(term[c][i], i);
      for (int i = 1; i <= 40; ++i) put(makeup[c][i], 63 + i);
      put(VLC{1, 12}, kEntryEOL);
      put(VLC{1, 9}, 105);   // 8 zero bits and a 1: no pixels
      put(VLC{1, 10}, 106);
      put(VLC{1, 11}, 107);
      put(VLC{1, 13}, 108);  // longer EOLs are found by counting zero bits
    }

    std::memset(mode, 0xFF, sizeof mode);
    for (int m = 0; m < 13; ++m) {
      int shift = 12 - modes[m].len;
      int base = modes[m].code << shift;
      for (int j = 0; j < (1 << shift); ++j)
        if (mode[base + j] == 0xFF) mode[base + j] = uint8_t((modes[m].len << 4) | m);
    }
  }
};

const Tables& T() {
  static const Tables tables;
  return tables;
}

inline uint64_t ReverseBitsInBytes(uint64_t w) {
  w = ((w >> 1) & 0x5555555555555555ull) | ((w & 0x5555555555555555ull) << 1);
  w = ((w >> 2) & 0x3333333333333333ull) | ((w & 0x3333333333333333ull) << 2);
  w = ((w >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((w & 0x0F0F0F0F0F0F0F0Full) << 4);
  return w;
}

// ---------------------------------------------------------------------------------------------
// Reading

struct BitReader {
  const uint8_t* data;
  int64_t len;
  int64_t total;  // bits
  bool lsb;

  BitReader(const uint8_t* d, int64_t n, int fillOrder)
      : data(d), len(d && n > 0 ? n : 0), total(len * 8), lsb(fillOrder != 1) {}

  // 64 bits from bitpos, first bit in the most significant place; bits past the data read 0.
  uint64_t Peek(int64_t bitpos) const {
    int64_t byte = bitpos >> 3;
    uint64_t w = 0;
    if (byte + 8 <= len) {
      w = LoadBE64(data + byte);
    } else {
      for (int i = 0; i < 8 && byte + i < len; ++i) w |= uint64_t(data[byte + i]) << (56 - 8 * i);
    }
    if (lsb) w = ReverseBitsInBytes(w);
    return w << (bitpos & 7);
  }
};

// The run code at bitpos: entry (0..127, kEntryInvalid, kEntryPastData) and its length.
inline int LookupRun(const BitReader& rd, int64_t bitpos, bool black, int& len) {
  if (bitpos >= rd.total) return kEntryPastData;
  uint64_t w = rd.Peek(bitpos);
  uint16_t e = T().run[black][w >> (64 - kLookupBits)];
  if (e) {
    len = e >> 8;
    return e & 0xFF;
  }
  if ((w >> (64 - kLookupBits)) == 0 && w) {
    int zeros = __builtin_clzll(w);
    if (zeros <= 31) {
      len = zeros + 1;
      return 96 + zeros;
    }
  }
  return kEntryInvalid;
}

// Clears pixels [a, b) of a decoded row (0 is black).
inline void PaintBlack(uint8_t* row, int64_t a, int64_t b) {
  if (a >= b) return;
  int64_t ab = a >> 3, bb = (b - 1) >> 3;
  uint8_t ma = uint8_t(0xFF >> (a & 7));
  uint8_t mb = uint8_t(0xFF << (7 - ((b - 1) & 7)));
  if (ab == bb) {
    row[ab] &= uint8_t(~(ma & mb));
  } else {
    row[ab] &= uint8_t(~ma);
    if (bb > ab + 1) std::memset(row + ab + 1, 0, size_t(bb - ab - 1));
    row[bb] &= uint8_t(~mb);
  }
}

// First pixel at or after `from` whose bit is `bit`, or width.
inline int FindBit(const uint8_t* row, int width, int from, int bit) {
  if (from >= width) return width;
  if (from < 0) from = 0;
  int nbytes = (width + 7) >> 3;
  int byte = from >> 3;
  uint8_t x = bit ? row[byte] : uint8_t(~row[byte]);
  x &= uint8_t(0xFF >> (from & 7));
  if (x) {
    int p = byte * 8 + __builtin_clz(x) - 24;
    return p < width ? p : width;
  }
  ++byte;
  while (byte + 8 <= nbytes) {
    uint64_t w = LoadBE64(row + byte);
    if (!bit) w = ~w;
    if (w) {
      int p = byte * 8 + __builtin_clzll(w);
      return p < width ? p : width;
    }
    byte += 8;
  }
  for (; byte < nbytes; ++byte) {
    x = bit ? row[byte] : uint8_t(~row[byte]);
    if (x) {
      int p = byte * 8 + __builtin_clz(x) - 24;
      return p < width ? p : width;
    }
  }
  return width;
}

// b1 and b2 of a reference row (T.4): b1 is the first changing element after a0 (at or after
// pixel 0 while a0 is the imaginary start) whose colour is opposite to `black`, b2 the next one.
// blackBit is the bit value of a black pixel in the row.
inline void FindB1B2(const uint8_t* ref, int width, int a0, bool start, bool black, int blackBit, int& b1,
                     int& b2) {
  int from = start ? 0 : a0 + 1;
  int same = black ? blackBit : !blackBit;  // bit of a0's colour
  int x = FindBit(ref, width, from, !same);
  if (x < width && x == from) {
    // Pixel `from` has the opposite colour; it is a change only if the pixel before it has a0's
    // colour (the imaginary pixel before the row is white).
    bool prevSame = from == 0 ? !black : (((ref[(from - 1) >> 3] >> (7 - ((from - 1) & 7))) & 1) == same);
    if (!prevSame) x = FindBit(ref, width, FindBit(ref, width, x, same), !same);
  }
  b1 = x;
  b2 = FindBit(ref, width, b1, same);
}

// The changing elements of a row being decoded: positions where the colour changes, white to
// black at even indexes. Built from the spans painted in order, so runs of zero length and
// clipped runs need no care from the decoders.
struct Changes {
  int* c;
  int cap;  // room for changes, the sentinels excluded
  int n = 0;
  int end = 0;  // pixels [0, end) are decided

  Changes(std::vector<int>& buf) : c(buf.data()), cap(int(buf.size()) - 5) {}
  void Span(int a, int b, bool black) {
    if (b <= a) return;
    if ((n & 1) != int(black)) {
      if (n && c[n - 1] == a)
        --n;
      else if (n < cap)  // never full by ChangesRoom; kept as a guard
        c[n++] = a;
    }
    end = b;
  }
  // The undecided rest of the row is white.
  void Close(int width) {
    if ((n & 1) && end < width && n < cap) c[n++] = end;
  }
};

// Room for the changing elements one row can get from the data left: a span needs at least one
// bit of code (two spans for some codes), so damaged data cannot make us allocate per pixel.
size_t ChangesRoom(const BitReader& rd, int64_t startBit, int width) {
  int64_t bits = rd.total - startBit;
  if (bits < 0) bits = 0;
  int64_t room = std::min<int64_t>(width, 2 * bits + 64);
  return size_t(room) + 8;
}

void PaintRow(uint8_t* row, const Changes& ch, int width) {
  std::memset(row, 0xFF, (size_t(width) + 7) / 8);
  for (int k = 0; k < ch.n; k += 2) PaintBlack(row, ch.c[k], k + 1 < ch.n ? ch.c[k + 1] : width);
}

// Decodes modified Huffman codes; returns the bit position.
int64_t Decode1D(Changes& ch, const BitReader& rd, int64_t bitpos, int width, int& errors) {
  const Tables& t = T();
  int64_t pos = 0;
  bool black = false, first = true, makeup = false, skipping = false;
  while (pos < width || makeup) {
    int len = 0;
    int e = LookupRun(rd, bitpos, black, len);
    if (e == kEntryPastData) {
      if (pos < width || makeup) ++errors;  // the data ran out inside the row
      break;
    }
    if (e == kEntryInvalid) {
      // Zero fill before the row's first code is harmless; anything else is damage.
      if (!skipping && (!first || (rd.Peek(bitpos) >> 63))) ++errors;
      skipping = true;
      ++bitpos;
      continue;
    }
    skipping = false;
    int r = t.runLength[e];
    if (r == -3) {
      if (first) {
        bitpos += len;
        continue;
      }
      // An EOL inside the row ends it in the current colour; the EOL stays for the next row.
      if (pos < width) ch.Span(int(pos), width, black);
      ++errors;
      return bitpos;
    }
    bitpos += len;
    first = false;
    if (r == -1) {
      makeup = false;
      continue;
    }
    if (pos < width) ch.Span(int(pos), int(pos + r < width ? pos + r : width), black);
    pos += r;
    if (e < 64) {
      black = !black;
      makeup = false;
    } else {
      makeup = true;
    }
  }
  if (pos > width) ++errors;
  return bitpos;
}

// A run of horizontal mode: make-up codes add up until a terminating code; -1 on anything else.
int64_t ReadRun(const BitReader& rd, int64_t& bitpos, bool black) {
  const Tables& t = T();
  int64_t total = 0;
  for (;;) {
    int len = 0;
    int e = LookupRun(rd, bitpos, black, len);
    if (e >= 104) return -1;
    bitpos += len;
    total += t.runLength[e];
    if (e < 64) return total;
  }
}

// The position of the next EOL (at least 11 zero bits and a 1) at or after bitpos, pointing at
// its last 11 zeros; the end of the data when there is none.
int64_t FindNextEol(const BitReader& rd, int64_t p) {
  int64_t zeros = 0;
  while (p < rd.total) {
    uint64_t w = rd.Peek(p);
    if ((w >> 8) == 0) {
      zeros += 56;
      p += 56;
      continue;
    }
    int z = __builtin_clzll(w);
    zeros += z;
    p += z;
    if (zeros >= 11) return p - 11;
    zeros = 0;
    ++p;
  }
  return rd.total;
}

// Skips zero bits and the 1 after them; the end of the data when no 1 follows.
int64_t SkipZerosAndOne(const BitReader& rd, int64_t p) {
  while (p < rd.total) {
    uint64_t w = rd.Peek(p);
    if ((w >> 8) == 0) {
      p += 56;
      continue;
    }
    return p + __builtin_clzll(w) + 1;
  }
  return rd.total;
}

// ---------------------------------------------------------------------------------------------
// Writing

struct BitWriter {
  uint8_t* p;
  uint8_t* base;
  uint64_t acc = 0;
  int bits = 0;

  explicit BitWriter(uint8_t* b) : p(b), base(b) {}
  void Put(uint32_t code, int len) {
    acc = (acc << len) | code;
    bits += len;
    if (bits >= 32) {
      bits -= 32;
      uint32_t v = __builtin_bswap32(uint32_t(acc >> bits));
      std::memcpy(p, &v, 4);
      p += 4;
    }
  }
  void Put(VLC v) { Put(v.code, v.len); }
  // Moves whole bytes out; fewer than 8 bits stay.
  void FlushBytes() {
    while (bits >= 8) {
      bits -= 8;
      *p++ = uint8_t(acc >> bits);
    }
  }
  void PadToByte() {
    FlushBytes();
    if (bits > 0) {
      *p++ = uint8_t(acc << (8 - bits));
      bits = 0;
    }
  }
};

// An output buffer large enough for any row: 12 bytes per 8 pixels, plus room for EOLs, the
// pending bits and the writer's 4-byte stores.
inline size_t RowBufferSize(int width) { return size_t(width) * 12 / 8 + 24; }

void PutRun(BitWriter& bw, int64_t r, bool black) {
  const Tables& t = T();
  while (r > 2560) {
    bw.Put(t.makeup[black][40]);
    r -= 2560;
  }
  if (r >= 64) {
    bw.Put(t.makeup[black][r / 64]);
    r %= 64;
  }
  bw.Put(t.term[black][r]);
}

// Encoder rows: 1 is black.
void Encode1D(BitWriter& bw, const uint8_t* row, int width) {
  int pos = 0;
  bool black = false;
  while (pos < width) {
    int next = FindBit(row, width, pos, black ? 0 : 1);
    PutRun(bw, next - pos, black);
    pos = next;
    black = !black;
  }
}

void Encode2D(BitWriter& bw, const uint8_t* row, const uint8_t* ref, int width) {
  const Tables& t = T();
  int a0 = 0;
  bool start = true, black = false;
  while (a0 < width) {
    int a0s = start ? 0 : a0;
    int a1 = FindBit(row, width, start ? 0 : a0 + 1, black ? 0 : 1);
    int b1, b2;
    FindB1B2(ref, width, a0, start, black, 1, b1, b2);
    if (b2 < a1) {
      bw.Put(t.modes[kModePass]);
      a0 = b2;
    } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
      bw.Put(t.modes[kModeV0 + a1 - b1]);
      a0 = a1;
      black = !black;
    } else {
      int a2 = FindBit(row, width, a1 + 1, black ? 1 : 0);
      bw.Put(t.modes[kModeHoriz]);
      PutRun(bw, a1 - a0s, black);
      PutRun(bw, a2 - a1, !black);
      a0 = a2;
    }
    start = false;
  }
}

void WriteOut(TStream& stream, std::vector<uint8_t>& buf, BitWriter& bw, int fillOrder, bool& error) {
  size_t n = size_t(bw.p - bw.base);
  assert(n <= buf.size());
  if (n == 0) return;
  if (fillOrder != 1) ReverseBits8Array(buf.data(), n);
  if (stream.Write(buf.data(), int64_t(n)) != int64_t(n)) error = true;
}

void StartWithPending(BitWriter& bw, const TCcittEncodeState& st) {
  if (st.PendingBits > 0) bw.Put(uint32_t(st.PendingByte >> (8 - st.PendingBits)), st.PendingBits);
}

void KeepPending(BitWriter& bw, TCcittEncodeState& st) {
  bw.FlushBytes();
  st.PendingBits = bw.bits;
  st.PendingByte = bw.bits ? uint8_t(bw.acc << (8 - bw.bits)) : 0;
}

void SetReference(TCcittEncodeState& st, const uint8_t* row, int width) {
  size_t words = (size_t(width) + 31) / 32;
  st.RefRow.assign(words * 4, 0);
  std::memcpy(st.RefRow.data(), row, (size_t(width) + 7) / 8);
}

void EncodeEnd(TStream& stream, int fillOrder, bool& error, TCcittEncodeState& st, int eols) {
  std::vector<uint8_t> buf(32);
  BitWriter bw(buf.data());
  StartWithPending(bw, st);
  for (int i = 0; i < eols; ++i) bw.Put(T().modes[kModeEOL]);
  bw.PadToByte();
  WriteOut(stream, buf, bw, fillOrder, error);
  st = TCcittEncodeState();
}

}  // namespace

void CcittBuildTrees() { (void)T(); }

// The tables are constant data that live as long as the program; nothing to free.
void CcittFreeTrees() {}

int64_t CcittDecode1DRow(uint8_t* row, const uint8_t* data, int64_t dataLen, int fillOrder, int64_t startBit,
                         int width, int* errors) {
  if (startBit < 0) startBit = 0;
  if (width <= 0 || !row) return startBit;
  BitReader rd(data, dataLen, fillOrder);
  std::vector<int> buf(ChangesRoom(rd, startBit, width));
  Changes ch(buf);
  int errs = 0;
  int64_t pos = Decode1D(ch, rd, startBit, width, errs);
  ch.Close(width);
  PaintRow(row, ch, width);
  if (errors) *errors += errs;
  return pos;
}

int64_t CcittDecode1DRowBytes(uint8_t* row, const uint8_t* data, int64_t dataLen, int fillOrder, int width,
                              int* errors) {
  int64_t bits = CcittDecode1DRow(row, data, dataLen, fillOrder, 0, width, errors);
  int64_t bytes = (bits + 7) / 8;
  if (dataLen < 0) dataLen = 0;
  return bytes < dataLen ? bytes : dataLen;
}

namespace {

// One two-dimensional row against the changing elements of the reference row (`ref`, followed
// by at least three entries equal to width). Returns the bit position.
int64_t Decode2D(Changes& ch, const BitReader& rd, int64_t bitpos, bool eolMode, const int* ref, int width,
                 int& errs) {
  const Tables& t = T();
  int a0 = -1;  // before the first pixel
  int bi = 0;   // index of b1 in ref
  bool black = false, firstCode = true, bad = false;

  auto findB1 = [&]() {
    while (bi > 0 && ref[bi - 1] > a0) --bi;
    while (ref[bi] <= a0) ++bi;
    if ((bi & 1) != int(black)) ++bi;
  };

  while (a0 < width && bitpos < rd.total) {
    uint64_t w = rd.Peek(bitpos);
    uint8_t m = t.mode[w >> 52];
    if (m == 0xFF) {
      bad = true;
      break;
    }
    int mode = m & 15, len = m >> 4;
    int a0s = a0 < 0 ? 0 : a0;

    if (mode >= 3 && mode <= 9) {  // vertical, by far the most common
      bitpos += len;
      findB1();
      int a1 = ref[bi] + mode - kModeV0;
      if (a1 < a0s || a1 > width) {
        bad = true;
        break;
      }
      ch.Span(a0s, a1, black);
      a0 = a1;
      black = !black;
      firstCode = false;
      continue;
    }
    if (mode == kModeZeros || mode == kModeEOL) {
      if (mode == kModeZeros && !eolMode) {
        bad = true;
        break;
      }
      if (!firstCode) {
        // The row ends early in the current colour; the EOL begins the next row.
        ch.Span(a0s, width, black);
        ++errs;
        return bitpos;
      }
      bitpos = mode == kModeZeros ? SkipZerosAndOne(rd, bitpos) : bitpos + len;
      if (bitpos >= rd.total) break;
      bool oneD = rd.Peek(bitpos) >> 63;
      ++bitpos;
      firstCode = false;
      if (oneD) return Decode1D(ch, rd, bitpos, width, errs);
      continue;
    }
    firstCode = false;
    bitpos += len;

    if (mode == kModePass) {
      findB1();
      int b2 = ref[bi + 1];
      ch.Span(a0s, b2, black);
      a0 = b2;
    } else if (mode == kModeHoriz) {
      int64_t r1 = ReadRun(rd, bitpos, black);
      int64_t r2 = r1 < 0 ? -1 : ReadRun(rd, bitpos, !black);
      if (r2 < 0) {
        bad = true;
        break;
      }
      int64_t e1 = a0s + r1, e2 = e1 + r2;
      if (e2 > width) ++errs;
      if (e1 > width) e1 = width;
      if (e2 > width) e2 = width;
      ch.Span(a0s, int(e1), black);
      ch.Span(int(e1), int(e2), !black);
      a0 = int(e2);
    } else {
      // Uncompressed mode: n-bit codewords of n-1 zero bits and a 1.
      int pos = a0s;
      bool exited = false;
      while (pos < width && bitpos < rd.total) {
        uint64_t u = rd.Peek(bitpos);
        int zeros = u ? __builtin_clzll(u) : 64;
        if (zeros > 10) break;
        int n = zeros + 1;
        bitpos += n;
        if (n <= 5) {
          ch.Span(pos, std::min(pos + n - 1, width), false);
          pos += n - 1;
          ch.Span(pos, std::min(pos + 1, width), true);
          ++pos;
        } else if (n == 6) {
          ch.Span(pos, std::min(pos + 5, width), false);
          pos += 5;
        } else {
          ch.Span(pos, std::min(pos + n - 7, width), false);
          pos += n - 7;
          if (bitpos < rd.total) black = rd.Peek(bitpos) >> 63;
          ++bitpos;
          exited = true;
          break;
        }
      }
      if (pos > width) pos = width;
      a0 = pos;
      if (!exited && a0 < width) {
        bad = true;
        break;
      }
    }
  }

  if (bad) {
    ++errs;
    // Where rows begin with EOL, decoding resumes at the next one; without EOLs there is no
    // way to resynchronise and the next row starts where this one stopped.
    if (eolMode) bitpos = FindNextEol(rd, bitpos);
  } else if (a0 < width) {
    ++errs;  // the data ran out inside the row
  }
  if (bitpos > rd.total) {
    ++errs;
    bitpos = rd.total;
  }
  return bitpos;
}

void SetSentinels(int* c, int n, int width) {
  c[n] = c[n + 1] = c[n + 2] = c[n + 3] = width;
}

}  // namespace

int64_t CcittDecode2DRow(uint8_t* row, const uint8_t* data, int64_t dataLen, bool eolMode, int fillOrder,
                         int64_t startBit, uint8_t* refRow, int width, int* errors) {
  if (startBit < 0) startBit = 0;
  if (width <= 0 || !row || !refRow) return startBit;
  // The reference row's changing elements (0 bits are black).
  std::vector<int> ref;
  for (int p = FindBit(refRow, width, 0, 0); p < width;) {
    ref.push_back(p);
    p = FindBit(refRow, width, p, ref.size() & 1 ? 1 : 0);
  }
  ref.insert(ref.end(), 4, width);
  BitReader rd(data, dataLen, fillOrder);
  std::vector<int> cur(ChangesRoom(rd, startBit, width));
  Changes ch(cur);
  int errs = 0;
  int64_t pos = Decode2D(ch, rd, startBit, eolMode, ref.data(), width, errs);
  ch.Close(width);
  PaintRow(row, ch, width);
  std::memcpy(refRow, row, (size_t(width) + 7) / 8);
  if (errors) *errors += errs;
  return pos;
}

void TCcittDecodeState::Reset() { Width = -1; }

int64_t CcittDecode2DRow(uint8_t* row, const uint8_t* data, int64_t dataLen, bool eolMode, int fillOrder,
                         int64_t startBit, TCcittDecodeState& state, int width, int* errors) {
  if (startBit < 0) startBit = 0;
  if (width <= 0 || !row) return startBit;
  if (state.Width != width) {
    state.Ref.assign(8, width);  // all white
    state.Width = width;
  }
  BitReader rd(data, dataLen, fillOrder);
  size_t room = ChangesRoom(rd, startBit, width);
  if (state.Cur.size() < room) state.Cur.resize(room);
  Changes ch(state.Cur);
  int errs = 0;
  int64_t pos = Decode2D(ch, rd, startBit, eolMode, state.Ref.data(), width, errs);
  ch.Close(width);
  SetSentinels(ch.c, ch.n, width);
  PaintRow(row, ch, width);
  state.Ref.swap(state.Cur);
  if (errors) *errors += errs;
  return pos;
}

void CcittEncode1DRow(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& error) {
  if (!row || width <= 0) return;
  std::vector<uint8_t> buf(RowBufferSize(width));
  BitWriter bw(buf.data());
  Encode1D(bw, row, width);
  bw.PadToByte();
  WriteOut(stream, buf, bw, fillOrder, error);
}

void CcittEncodeG3Row1D(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& error,
                        TCcittEncodeState& state) {
  if (!row) {
    EncodeEnd(stream, fillOrder, error, state, 0);
    return;
  }
  if (width <= 0) return;
  std::vector<uint8_t> buf(RowBufferSize(width));
  BitWriter bw(buf.data());
  StartWithPending(bw, state);
  bw.Put(T().modes[kModeEOL]);
  Encode1D(bw, row, width);
  KeepPending(bw, state);
  WriteOut(stream, buf, bw, fillOrder, error);
}

void CcittEncodeG3Row(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& error,
                      TCcittEncodeState& state) {
  if (!row) {
    EncodeEnd(stream, fillOrder, error, state, 1);
    return;
  }
  if (width <= 0) return;
  std::vector<uint8_t> buf(RowBufferSize(width));
  BitWriter bw(buf.data());
  StartWithPending(bw, state);
  bw.Put(T().modes[kModeEOL]);
  if (state.RefRow.empty()) {
    bw.Put(1, 1);
    Encode1D(bw, row, width);
  } else {
    bw.Put(0, 1);
    Encode2D(bw, row, state.RefRow.data(), width);
  }
  SetReference(state, row, width);
  KeepPending(bw, state);
  WriteOut(stream, buf, bw, fillOrder, error);
}

void CcittEncodeG4Row(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& error,
                      TCcittEncodeState& state) {
  if (!row) {
    EncodeEnd(stream, fillOrder, error, state, 2);
    return;
  }
  if (width <= 0) return;
  std::vector<uint8_t> buf(RowBufferSize(width));
  BitWriter bw(buf.data());
  StartWithPending(bw, state);
  if (state.RefRow.empty()) state.RefRow.assign((size_t(width) + 31) / 32 * 4, 0);
  Encode2D(bw, row, state.RefRow.data(), width);
  SetReference(state, row, width);
  KeepPending(bw, state);
  WriteOut(stream, buf, bw, fillOrder, error);
}
