// The GIF variable-length-code LZW decoder and the classic hashed GIF compressor. All state
// lives in the call (no globals): distinct loads may run on different threads.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/gif/gif.h"
#include "platform/streams.h"

namespace {

// Codes are at most 12 bits wide, so the decoder's and the encoder's tables both stop at 4096
// codes, 4095 being the last.
constexpr int kMaxBits = 12;
constexpr uint32_t kTableSize = 1u << kMaxBits;

// Rows of an interlaced image in the order they are stored: the four passes.
template <typename F>
void ForInterlacedRows(int Height, F&& f) {
  // Height 5 gives row 0, then 4, then 2, then 1 and 3. A pass whose start is not below Height
  // gives no rows.
  static constexpr int kStart[4] = {0, 4, 2, 1};
  static constexpr int kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = kStart[pass]; y < Height; y += kStep[pass]) f(y);
}

// The data sub-blocks (until a length 0 or the end of the stream) as one run of bytes, read a
// window at a time: the compressed data is never held whole.
class TSubBlockReader {
public:
  explicit TSubBlockReader(TStream& s) : s_(s) {}
  const uint8_t* Data() const { return buf_; }
  size_t Size() const { return n_; }
  bool AtEnd() const { return end_; }
  // Keeps the bytes from `keep` on at the window's start and appends sub-blocks after them.
  void Refill(size_t keep) {
    // The unread tail moves to the front, so the Data() pointer stays valid but the caller's
    // offset into the window must go back to 0, as `refill` in the decoder does.
    const size_t left = n_ - keep;
    std::memmove(buf_, buf_ + keep, left);
    n_ = left;
    // A sub-block holds at most 255 bytes, so one is read only when that much room is left and
    // none is split between two windows.
    while (!end_ && n_ + 255 <= sizeof(buf_)) {
      uint8_t len = 0;
      if (s_.Read(&len, 1) != 1 || len == 0) {
        end_ = true;
        break;
      }
      const int64_t got = s_.Read(buf_ + n_, len);
      n_ += size_t(std::max<int64_t>(got, 0));
      // A short read means the stream ran out: the bytes that came are kept and count as the last
      // ones.
      if (got < len) end_ = true;
    }
  }
  // Moves past the sub-blocks not yet read, to just after the terminator.
  void SkipRest() {
    while (!end_) {
      uint8_t len = 0;
      if (s_.Read(&len, 1) != 1 || len == 0) break;
      uint8_t skip[255];
      if (s_.Read(skip, len) < len) break;
    }
    end_ = true;
  }

private:
  TStream& s_;
  uint8_t buf_[32768];
  size_t n_ = 0;
  bool end_ = false;
};

// Each code's string is a linked chain: its last pixel is `suffix`, the rest is the string of code
// `prefix`. Keeping `length` and `first` beside it lets a string be written backwards into place
// and a new entry be made without walking the chain.
struct TLzwTable {
  uint16_t prefix[kTableSize];
  uint16_t length[kTableSize];
  uint8_t suffix[kTableSize];
  uint8_t first[kTableSize];
};

}  // namespace

// Decodes one image's LZW data, from its minimum code size byte, into FData, which must hold Width
// x Height bytes. Data that ends early still succeeds, with the missing pixels 0. A bad code size
// or an impossible code returns false with the stream back at its start position, though FData may
// already be partly written.
bool DecodeGifLzw(TStream& Stream, int Height, int Width, bool Interlaced, uint8_t* FData) {
  const int64_t start = Stream.Position();
  uint8_t m = 0;
  if (Stream.Read(&m, 1) != 1 || m < 2 || m > 11) {
    Stream.SetPosition(start);
    return false;
  }
  const size_t total = (Width > 0 && Height > 0) ? size_t(Width) * size_t(Height) : 0;
  auto in = std::make_unique<TSubBlockReader>(Stream);
  in->Refill(0);
  if (in->Size() == 0 || total == 0) {
    in->SkipRest();
    if (total) std::memset(FData, 0, total);
    return true;
  }

  // Interlaced rows are placed as they come: `row` is the display row of stored row pos / Width.
  static constexpr int kStart[4] = {0, 4, 2, 1};
  static constexpr int kStep[4] = {8, 8, 4, 2};
  const bool interlaced = Interlaced && Height > 1;
  int pass = 0, row = 0;
  size_t col = 0;
  auto nextRow = [&] {
    // With Height 2, row 0 steps to 8, passes two and three start at 4 and 2 and are skipped, and
    // the last pass gives row 1. After the last row `row` is left past the picture, which is
    // harmless because `emit` cuts each run at `total`.
    row += kStep[pass];
    while (row >= Height && pass < 3) row = kStart[++pass];
  };
  // Puts `len` decoded pixels at the stored position, row by row.
  auto place = [&](const uint8_t* p, size_t len) {
    while (len > 0) {
      const size_t take = std::min(len, size_t(Width) - col);
      std::memcpy(FData + size_t(row) * size_t(Width) + col, p, take);
      p += take;
      len -= take;
      col += take;
      if (col == size_t(Width)) {
        col = 0;
        nextRow();
      }
    }
  };

  auto table = std::make_unique<TLzwTable>();
  TLzwTable& t = *table;
  const uint32_t clear = 1u << m, eoi = clear + 1;
  for (uint32_t i = 0; i < clear; ++i) {
    t.prefix[i] = 0;
    t.length[i] = 1;
    t.suffix[i] = uint8_t(i);
    t.first[i] = uint8_t(i);
  }
  int width = m + 1;
  uint32_t mask = (1u << width) - 1;
  uint32_t next = clear + 2;

  const uint8_t* src = in->Data();
  size_t n = in->Size();
  size_t bp = 0;
  uint64_t bitbuf = 0;
  int bits = 0;
  auto refill = [&] {
    in->Refill(bp);
    n = in->Size();
    bp = 0;
  };
  auto getCode = [&](uint32_t& code) -> bool {
    if (bits < width) {
      if (bp + 8 > n && !in->AtEnd()) refill();
      // Fast path: eight bytes are ORed in above the `bits` valid ones, but only the whole bytes
      // that fit are counted. With 5 bits held, (63 - 5) >> 3 takes 7 bytes and leaves 61. Bits
      // beyond the count stay in `bitbuf`; the next load ORs the same values over them, so they do
      // no harm.
      if (bp + 8 <= n) {
        uint64_t v;
        std::memcpy(&v, src + bp, 8);
        bitbuf |= v << bits;
        const int take = (63 - bits) >> 3;
        bp += size_t(take);
        bits += take * 8;
      } else {
        while (bits < width) {
          // A code cut off by the end of the data is not returned, which ends decoding without an
          // error.
          if (bp >= n) return false;
          bitbuf |= uint64_t(src[bp++]) << bits;
          bits += 8;
        }
      }
    }
    code = uint32_t(bitbuf) & mask;
    bitbuf >>= width;
    bits -= width;
    return true;
  };
  // Whole bytes not yet consumed by codes.
  auto dataLeft = [&]() {
    if ((n - bp) * 8 + size_t(bits) >= 8) return true;
    if (!in->AtEnd()) refill();
    return n > bp;
  };

  size_t pos = 0;
  uint8_t spill[kTableSize];
  auto emit = [&](uint32_t code) {
    const uint32_t len = t.length[code];
    // The string goes straight into the picture when it fits whole. Interlaced rows and a string
    // running past the last pixel go through `spill`, which is large enough because each new entry
    // is at most one pixel longer than an earlier one.
    uint8_t* dst = !interlaced && pos + len <= total ? FData + pos : spill;
    uint32_t c = code;
    for (uint32_t k = len; k-- > 0;) {
      dst[k] = t.suffix[c];
      c = t.prefix[c];
    }
    const size_t take = std::min<size_t>(len, total - pos);
    if (interlaced) place(spill, take);
    else if (dst == spill) std::memcpy(FData + pos, spill, take);
    pos += take;
  };

  int32_t prev = -1;  // -1: the table is in its cleared state
  uint32_t code = 0;
  bool ok = true;
  while (pos < total && getCode(code)) {
    if (code == clear) {
      width = m + 1;
      mask = (1u << width) - 1;
      next = clear + 2;
      prev = -1;
      bool more = true;
      do {
        more = getCode(code);
      } while (more && code == clear);
      if (!more) break;
      if (code == eoi) {
        // An end code right after a clear is accepted only when less than a whole byte is left;
        // otherwise the data is rejected.
        if (dataLeft()) ok = false;
        break;
      }
    } else if (code == eoi) {
      break;
    }
    if (prev < 0) {
      // The first code after a clear has no previous string to extend, so it adds no entry. One
      // that is not yet defined is drawn as pixel 0.
      if (code >= next) code = 0;
      emit(code);
      prev = int32_t(code);
      continue;
    }
    if (code < next) {
      emit(code);
      if (next < kTableSize) {
        // The new entry is the previous string plus the first pixel of the current one. It is made
        // after `emit`, as the decoder learns each entry one code later than the encoder.
        t.prefix[next] = uint16_t(prev);
        t.suffix[next] = t.first[code];
        t.first[next] = t.first[prev];
        t.length[next] = uint16_t(t.length[prev] + 1);
        ++next;
      }
    } else if (code == next) {
      // The code names the entry about to be made, so its last pixel must equal its first. With m
      // = 2 the codes 4, 1, 6 mean clear, pixel 1, then new entry 6 = 1,1. The entry has to exist
      // before `emit` walks it.
      t.prefix[next] = uint16_t(prev);
      t.suffix[next] = t.first[prev];
      t.first[next] = t.first[prev];
      t.length[next] = uint16_t(t.length[prev] + 1);
      ++next;
      emit(code);
    } else {
      ok = false;
      break;
    }
    // A full table keeps the width at 12: encoders may defer the clear code, and the codes
    // that follow are plain 12-bit codes that add no entries.
    if (next == (1u << width) && width < kMaxBits) {
      ++width;
      mask = (1u << width) - 1;
    }
    prev = int32_t(code);
  }
  if (!ok) {
    Stream.SetPosition(start);
    return false;
  }
  in->SkipRest();
  // Pixels the data did not reach are 0.
  if (pos < total) {
    if (!interlaced) {
      std::memset(FData + pos, 0, total - pos);
    } else {
      std::memset(spill, 0, sizeof(spill));
      for (size_t left = total - pos; left > 0;) {
        const size_t take = std::min(left, sizeof(spill));
        place(spill, take);
        left -= take;
      }
    }
  }
  return true;
}

namespace {

constexpr int kHashSize = 5003;

// Run takes the rows in stored order as one run of pixels, so strings continue across row ends.
// `ent` is the code of the longest string matched so far; codes pass through Output's bit
// accumulator and CharOut's packet into `out_`.
class TGifLzwEncoder {
public:
  TGifLzwEncoder(int initBits, std::vector<uint8_t>& out) : out_(out), initBits_(initBits) {
    clear_ = 1u << (initBits - 1);
    eoi_ = clear_ + 1;
    nBits_ = initBits;
    maxCode_ = (1u << nBits_) - 1;
    freeEnt_ = clear_ + 2;
    // Doublings of the table size needed to reach 65536, taken from 8 (4 for 5003).
    int shift = 0;
    for (long f = kHashSize; f < 65536; f *= 2) ++shift;
    hShift_ = 8 - shift;
    ClearHash();
  }

  void Run(const uint8_t* const* rows, int rowCount, int width) {
    Output(clear_);
    if (rowCount == 0 || width == 0) {
      Output(eoi_);
      return;
    }
    uint32_t ent = rows[0][0];
    bool firstPixel = true;
    for (int r = 0; r < rowCount; ++r) {
      const uint8_t* row = rows[r];
      for (int x = 0; x < width; ++x) {
        if (firstPixel) {
          firstPixel = false;
          continue;
        }
        const uint32_t c = row[x];
        // The key joins the next pixel and the current string's code. It is below 2^20, so it
        // never equals the -1 that marks a free slot.
        const int32_t fcode = int32_t((c << kMaxBits) + ent);
        // With a shift of 4 both operands are below 4096, so the index stays inside the 5003
        // slots.
        int i = int((c << hShift_) ^ ent);
        if (htab_[i] == fcode) {
          ent = codetab_[i];
          continue;
        }
        if (htab_[i] >= 0) {
          // Collisions step by a fixed distance; slot 0 needs 1, since a step of 5003 would come
          // back to itself. The table size is prime and there are fewer than 4096 entries, so the
          // probe always reaches a match or a free slot.
          const int disp = i == 0 ? 1 : kHashSize - i;
          bool found = false;
          do {
            i -= disp;
            if (i < 0) i += kHashSize;
            if (htab_[i] == fcode) {
              found = true;
              break;
            }
          } while (htab_[i] >= 0);
          if (found) {
            ent = codetab_[i];
            continue;
          }
        }
        // The code is written before the new entry is counted, so the width test in Output sees
        // the table as the decoder will have it after reading this code.
        Output(ent);
        ent = c;
        if (freeEnt_ < kTableSize) {
          codetab_[i] = uint16_t(freeEnt_++);
          htab_[i] = fcode;
        } else {
          ClearBlock();
        }
      }
    }
    Output(ent);
    Output(eoi_);
  }

private:
  void ClearHash() { std::fill(std::begin(htab_), std::end(htab_), -1); }

  void ClearBlock() {
    ClearHash();
    freeEnt_ = clear_ + 2;
    // The flag is set before the clear code is written: that code still goes out at the old width,
    // and Output then returns to the initial one.
    clearFlag_ = true;
    Output(clear_);
  }

  void Output(uint32_t code) {
    accum_ &= (uint64_t(1) << curBits_) - 1;
    accum_ |= uint64_t(code) << curBits_;
    curBits_ += nBits_;
    while (curBits_ >= 8) {
      CharOut(uint8_t(accum_ & 0xFF));
      accum_ >>= 8;
      curBits_ -= 8;
    }
    // The width grows when the next free code no longer fits (tested after each output).
    if (freeEnt_ > maxCode_ || clearFlag_) {
      if (clearFlag_) {
        nBits_ = initBits_;
        maxCode_ = (1u << nBits_) - 1;
        clearFlag_ = false;
      } else {
        ++nBits_;
        // At 12 bits the limit becomes 4096, which `freeEnt_` never exceeds, so the width cannot
        // reach 13.
        maxCode_ = nBits_ == kMaxBits ? kTableSize : (1u << nBits_) - 1;
      }
    }
    if (code == eoi_) {
      // The last partial byte is padded with zero bits.
      while (curBits_ > 0) {
        CharOut(uint8_t(accum_ & 0xFF));
        accum_ >>= 8;
        curBits_ -= 8;
      }
      Flush();
    }
  }

  void CharOut(uint8_t c) {
    packet_[count_++] = c;
    if (count_ >= 254) Flush();
  }

  void Flush() {
    // An empty packet must not be written: its length byte of 0 would end the image data early.
    if (count_ == 0) return;
    out_.push_back(uint8_t(count_));
    out_.insert(out_.end(), packet_, packet_ + count_);
    count_ = 0;
  }

  std::vector<uint8_t>& out_;
  int initBits_;
  uint32_t clear_ = 0, eoi_ = 0;
  int nBits_ = 0;
  uint32_t maxCode_ = 0;
  uint32_t freeEnt_ = 0;
  bool clearFlag_ = false;
  int hShift_ = 4;
  int32_t htab_[kHashSize];
  uint16_t codetab_[kHashSize] = {};
  uint64_t accum_ = 0;
  int curBits_ = 0;
  uint8_t packet_[256];
  int count_ = 0;
};

}  // namespace

// Each index must be below 2^m, where m is the clamped BitsPerPixel: with m = 2 an index of 4
// would be written as the clear code.
void EncodeGifLzw(TStream& Stream, int Height, int Width, bool Interlaced, const uint8_t* FData, int BitsPerPixel) {
  // One-bit images use 2 as well, the smallest code size DecodeGifLzw accepts.
  const int m = std::clamp(BitsPerPixel, 2, 8);
  if (Width < 0) Width = 0;
  if (Height < 0) Height = 0;
  std::vector<const uint8_t*> rows;
  rows.reserve(size_t(Height));
  auto add = [&](int y) { rows.push_back(FData + size_t(y) * size_t(Width)); };
  if (Interlaced) {
    ForInterlacedRows(Height, add);
  } else {
    for (int y = 0; y < Height; ++y) add(y);
  }
  std::vector<uint8_t> out;
  out.reserve(size_t(Width) * size_t(Height) / 2 + 64);
  out.push_back(uint8_t(m));
  {
    auto enc = std::make_unique<TGifLzwEncoder>(m + 1, out);
    enc->Run(rows.data(), int(rows.size()), Width);
  }
  // The zero length ends the sub-blocks; the encoder itself writes only packets that hold data.
  out.push_back(0);
  Stream.WriteBuffer(out.data(), int64_t(out.size()));
}
