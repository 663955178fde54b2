#include "imageio/codecs/tifflzw.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/byteorder.h"
#include "platform/exceptions.h"
#include "platform/streams.h"

namespace {

constexpr int kClear = 256;
constexpr int kEOI = 257;
constexpr int kFirstFree = 258;
constexpr int kTableSize = 4098;
constexpr int kMaxString = 4096;  // no string of a 12-bit table is longer
constexpr int kInline = 32;

// ---------------------------------------------------------------------------------------------
// Decoder

struct LzwDecoder {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  int64_t bytePos = 0;
  uint64_t acc = 0;  // bits not yet used, right-aligned
  int accBits = 0;
  bool reverse = false;

  int width = 9;
  int nextFree = kFirstFree;
  int prev = -1;
  bool ended = false;      // EndOfInformation or the end of the data was reached
  bool exhausted = false;  // a short row was delivered: nothing more to give
  TIELzwDecodeStatus status = ieLzwOk;

  std::vector<uint8_t> buf;
  int have = 0;      // decoded bytes in buf
  int lastTake = 0;  // bytes handed out by the previous request

  uint16_t prefix[kTableSize];
  uint8_t suffix[kTableSize];
  uint8_t first[kTableSize];
  uint16_t len[kTableSize];
  // Strings of up to kInline bytes are also kept whole, so that most codes are one fixed-size
  // copy; longer ones walk their prefix chain down to such a string.
  alignas(32) uint8_t str[kTableSize][kInline];

  LzwDecoder() {
    // Only the single-byte codes need setting, once: every later entry is a full copy of an
    // existing one before its last byte is set, and a reused state never writes these.
    std::memset(str, 0, sizeof str[0] * kFirstFree);
    for (int i = 0; i < 256; ++i) {
      str[i][0] = uint8_t(i);
      prefix[i] = 0;
      suffix[i] = uint8_t(i);
      first[i] = uint8_t(i);
      len[i] = 1;
    }
    len[kClear] = len[kEOI] = 0;
  }

  // Starts a strip; the table past the single-byte codes is rebuilt by the codes themselves.
  void Start(const uint8_t* d, int64_t n, int fillOrder) {
    data = d;
    size = n < 0 || !d ? 0 : n;
    bytePos = 0;
    acc = 0;
    accBits = 0;
    reverse = fillOrder == 2;
    width = 9;
    nextFree = kFirstFree;
    prev = -1;
    ended = exhausted = false;
    status = ieLzwOk;
    have = lastTake = 0;
    // Old-style streams begin with an LSB-first Clear: 0x00 then a byte with its low bit set.
    if (size >= 2) {
      uint8_t b0 = data[0], b1 = data[1];
      if (reverse) {
        ReverseBits8(b0);
        ReverseBits8(b1);
      }
      if (b0 == 0 && (b1 & 1)) status = ieLzwUnsupported;
    }
  }

  // Writes the string of a code at q (copying up to kInline - 1 bytes too many, which the
  // buffer's slack allows); returns its length.
  int EmitString(uint8_t* q, int code) {
    int l = len[code];
    int c = code;
    if (l > kInline) {
      uint8_t* e = q + l - 1;
      while (len[c] > kInline) {
        *e-- = suffix[c];
        c = prefix[c];
      }
    }
    std::memcpy(q, str[c], kInline);
    return l;
  }

  uint8_t* Fail(TIELzwDecodeStatus s) {
    status = s;
    exhausted = true;
    return nullptr;
  }

  // Decodes codes until n bytes are held, the data end or damage (false). The state is kept in
  // locals here: stores through the byte buffer would otherwise force it back to memory.
  bool Fill(int n) {
    uint8_t* const out = buf.data();
    const uint8_t* const d = data;
    const int64_t sz = size;
    int h = have, w = width, nf = nextFree, pv = prev, ab = accBits;
    uint64_t a = acc;
    int64_t bp = bytePos;
    bool ok = true;
    while (h < n) {
      if (ab < w) {
        if (bp + 8 <= sz) {
          uint64_t x;
          std::memcpy(&x, d + bp, 8);
          x = __builtin_bswap64(x);
          if (reverse) {
            x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
            x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
            x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
          }
          int take = (63 - ab) >> 3;
          a = (a << (take * 8)) | (x >> (64 - take * 8));
          ab += take * 8;
          bp += take;
        } else {
          while (ab <= 56 && bp < sz) {
            uint8_t b = d[bp++];
            if (reverse) ReverseBits8(b);
            a = (a << 8) | b;
            ab += 8;
          }
          if (ab < w) {
            ended = true;
            break;
          }
        }
      }
      ab -= w;
      int code = int((a >> ab) & ((1u << w) - 1));

      if (code < 256) {
        out[h++] = uint8_t(code);
      } else if (code >= kFirstFree && code < nf) {
        h += EmitString(out + h, code);
      } else if (code == kEOI) {
        ended = true;
        break;
      } else if (code == kClear) {
        nf = kFirstFree;
        w = 9;
        pv = -1;
        continue;
      } else if (code == nf && pv >= 0) {
        // KwKwK: the code being defined is the previous string plus its own first byte.
        h += EmitString(out + h, pv);
        out[h++] = first[pv];
      } else {
        ok = false;
        break;
      }
      // A stream (or a Clear) with no previous code has nothing to extend.
      if (pv >= 0) {
        if (nf >= 4096) {
          ok = false;
          break;
        }
        uint8_t c = first[code < nf ? code : pv];
        int l = len[pv];
        if (l < kInline) {
          std::memcpy(str[nf], str[pv], kInline);
          str[nf][l] = c;
        }
        prefix[nf] = uint16_t(pv);
        suffix[nf] = c;
        first[nf] = first[pv];
        len[nf] = uint16_t(l + 1);
        ++nf;
        if (nf == 511 || nf == 1023 || nf == 2047) ++w;
      }
      pv = code;
    }
    have = h;
    width = w;
    nextFree = nf;
    prev = pv;
    acc = a;
    accBits = ab;
    bytePos = bp;
    return ok;
  }

  uint8_t* Request(int n) {
    if (exhausted || status == ieLzwUnsupported) return nullptr;
    if (lastTake > 0) {
      have -= lastTake;
      if (have > 0) std::memmove(buf.data(), buf.data() + lastTake, size_t(have));
      lastTake = 0;
    }
    size_t need = size_t(n) + kMaxString + 2 * kInline;
    if (buf.size() < need) {
      try {
        buf.resize(need);
      } catch (const std::bad_alloc&) {
        return Fail(ieLzwDamaged);
      }
    }
    if (!ended && !Fill(n)) return Fail(ieLzwDamaged);
    if (have < n) {
      if (status == ieLzwOk) status = ieLzwTruncated;
      exhausted = true;
      if (have == 0) return nullptr;
      std::memset(buf.data() + have, 0, size_t(n - have));
      have = n;
    }
    lastTake = n;
    return buf.data();
  }
};

// ---------------------------------------------------------------------------------------------
// Encoder

// The hash only finds strings already in the table, so its size changes no output: a table of
// 9001 slots (about 45% full at most) keeps probe chains short.
constexpr int kHashSize = 9001;
constexpr int kHashShift = 5;
// Codes go to the stream in blocks this large: one write per few codes costs a system call each
// on a file stream.
constexpr int kOutBufSize = 64 * 1024;

// Slots are stamped with a generation in the key's top bits: a new strip or a Clear only moves
// the generation on, and the table is wiped once per 2047 of them instead of each time.
constexpr int kGenShift = 20;
constexpr uint32_t kMaxGen = 0x7FF;

struct LzwEncoder {
  TStream* out = nullptr;
  bool error = false;
  uint64_t acc = 0;
  int accBits = 0;
  uint8_t obuf[kOutBufSize];
  int olen = 0;
  int width = 9;
  int maxCode = 511;
  int nextFree = kFirstFree;
  bool clearPending = false;
  int prefix = -1;  // -1: no byte seen yet
  uint32_t gen = kMaxGen;
  struct Slot {
    uint32_t key;  // (generation << 20) + (byte << 12) + prefix; 0 is never current
    int32_t code;
  };
  Slot slots[kHashSize];

  // Starts a strip: the Clear code goes first.
  void Start(TStream* s) {
    out = s;
    error = false;
    acc = 0;
    accBits = 0;
    olen = 0;
    width = 9;
    maxCode = 511;
    nextFree = kFirstFree;
    clearPending = false;
    prefix = -1;
    ClearHash();
    PutCode(kClear);
  }

  void ClearHash() {
    if (gen == kMaxGen) {
      for (int i = 0; i < kHashSize; ++i) slots[i].key = 0;
      gen = 0;
    }
    ++gen;
  }

  void FlushBuf() {
    if (olen > 0 && !error) {
      if (!out || out->Write(obuf, olen) != olen) error = true;
    }
    olen = 0;
  }

  void PutCode(int code) {
    acc = (acc << width) | uint32_t(code);
    accBits += width;
    while (accBits >= 8) {
      accBits -= 8;
      obuf[olen++] = uint8_t(acc >> accBits);
      if (olen == kOutBufSize) FlushBuf();
    }
    if (clearPending) {
      width = 9;
      maxCode = 511;
      clearPending = false;
    } else if (nextFree >= maxCode && width < 12) {
      ++width;
      maxCode = (1 << width) - 1;
    }
  }

  void Encode(const uint8_t* p, int n) {
    int i = 0;
    if (prefix < 0 && n > 0) prefix = p[i++];
    int pre = prefix;
    uint32_t g = gen;
    for (; i < n; ++i) {
      int k = p[i];
      const uint32_t key = (g << kGenShift) + (uint32_t(k) << 12) + uint32_t(pre);
      int h = (k << kHashShift) ^ pre;
      if (slots[h].key == key) {
        pre = slots[h].code;
        continue;
      }
      if ((slots[h].key >> kGenShift) == g) {
        int step = h == 0 ? 1 : kHashSize - h;
        bool found = false;
        do {
          h -= step;
          if (h < 0) h += kHashSize;
          if (slots[h].key == key) {
            found = true;
            break;
          }
        } while ((slots[h].key >> kGenShift) == g);
        if (found) {
          pre = slots[h].code;
          continue;
        }
      }
      PutCode(pre);
      pre = k;
      if (nextFree <= 4093) {
        slots[h].key = key;
        slots[h].code = nextFree++;
      } else {
        ClearHash();
        g = gen;
        nextFree = kFirstFree;
        clearPending = true;
        PutCode(kClear);
      }
    }
    prefix = pre;
  }

  void Finish() {
    if (prefix >= 0) PutCode(prefix);
    PutCode(kEOI);
    if (accBits > 0) {
      obuf[olen++] = uint8_t(acc << (8 - accBits));
      accBits = 0;
      if (olen == kOutBufSize) FlushBuf();
    }
    FlushBuf();
  }
};

// A strip's state is large (the decoder's table of strings, the encoder's output block and hash):
// each thread keeps the last one it freed and starts the next strip on it, so a file of many
// small strips, tiles or planes pays for the memory once.
template <class T>
struct TSpare {
  std::unique_ptr<T> state;
  std::unique_ptr<T> Take() {
    if (state) return std::move(state);
    return std::make_unique<T>();
  }
  void Give(std::unique_ptr<T> s) {
    if (!state) state = std::move(s);
  }
};
thread_local TSpare<LzwDecoder> tSpareDecoder;
thread_local TSpare<LzwEncoder> tSpareEncoder;

// A decoder whose row buffer grew for a whole large strip gives that memory back before it waits.
constexpr size_t kKeptBuffer = size_t(1) << 20;

void ReleaseDecoder(LzwDecoder* d) {
  std::unique_ptr<LzwDecoder> owner(d);
  if (owner->buf.capacity() > kKeptBuffer) std::vector<uint8_t>().swap(owner->buf);
  owner->data = nullptr;
  tSpareDecoder.Give(std::move(owner));
}

void ReleaseEncoder(LzwEncoder* e) {
  std::unique_ptr<LzwEncoder> owner(e);
  owner->out = nullptr;
  tSpareEncoder.Give(std::move(owner));
}

}  // namespace

uint8_t* DecodeTiffLzw(const uint8_t* compBuf, int64_t compSize, int lineSize, void** id, int fillOrder) {
  if (!id) return nullptr;
  if (!compBuf) {
    if (*id) {
      auto* d = static_cast<LzwDecoder*>(*id);
      *id = nullptr;
      ReleaseDecoder(d);
    }
    return nullptr;
  }
  if (!*id) {
    std::unique_ptr<LzwDecoder> d = tSpareDecoder.Take();
    d->Start(compBuf, compSize, fillOrder);
    *id = d.release();
  }
  if (lineSize <= 0) return nullptr;
  return static_cast<LzwDecoder*>(*id)->Request(lineSize);
}

TIELzwDecodeStatus TiffLzwDecodeStatus(const void* id) {
  return id ? static_cast<const LzwDecoder*>(id)->status : ieLzwOk;
}

void EncodeTiffLzw(const uint8_t* indata, int inputLen, TStream* outStream, void** id) {
  if (!id) return;
  if (!*id) {
    if (!indata) {
      // Ending a strip that never got a byte: still a valid, empty code stream.
      std::unique_ptr<LzwEncoder> e = tSpareEncoder.Take();
      e->Start(outStream);
      e->Finish();
      const bool failed = e->error;
      ReleaseEncoder(e.release());
      if (failed) throw EWriteError("Stream write error");
      return;
    }
    std::unique_ptr<LzwEncoder> e = tSpareEncoder.Take();
    e->Start(outStream);
    *id = e.release();
  }
  auto* e = static_cast<LzwEncoder*>(*id);
  bool finishing = indata == nullptr;
  if (finishing)
    e->Finish();
  else if (inputLen > 0)
    e->Encode(indata, inputLen);
  if (finishing || e->error) {
    bool failed = e->error;
    *id = nullptr;
    ReleaseEncoder(e);
    if (failed) throw EWriteError("Stream write error");
  }
}
