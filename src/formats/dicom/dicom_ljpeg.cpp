#include "formats/dicom/dicom_ljpeg.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/streams.h"

namespace {

// One Huffman table of difference categories (0..16): an 8-bit lookahead table for the short
// codes and the canonical code ranges per length for the rest (T.81 Annex C / F.2.2.3).
struct THuffTable {
  bool defined = false;
  uint8_t fastLen[256] = {};  // 0: the code is longer than 8 bits
  uint8_t fastSym[256] = {};
  int32_t maxcode[17] = {};  // per length; -1 when no code has that length
  int32_t mincode[17] = {};
  int32_t valptr[17] = {};
  uint8_t vals[17] = {};
};

// Counts and symbols of one DHT table; false for more than 17 codes, a category above 16 or a
// set of counts that no prefix code can have.
bool BuildTable(const uint8_t* counts, const uint8_t* syms, THuffTable& t) {
  t = THuffTable();
  int total = 0;
  for (int i = 0; i < 16; ++i) total += counts[i];
  if (total > 17) return false;
  for (int i = 0; i < total; ++i) {
    if (syms[i] > 16) return false;
    t.vals[i] = syms[i];
  }
  int code = 0, k = 0;
  for (int len = 1; len <= 16; ++len) {
    t.valptr[len] = k;
    t.mincode[len] = code;
    for (int i = 0; i < counts[len - 1]; ++i, ++code, ++k) {
      if (code >= (1 << len)) return false;
      if (len <= 8) {
        const int first = code << (8 - len), n = 1 << (8 - len);
        for (int j = 0; j < n; ++j) {
          t.fastLen[first + j] = uint8_t(len);
          t.fastSym[first + j] = t.vals[k];
        }
      }
    }
    t.maxcode[len] = counts[len - 1] ? code - 1 : -1;
    code <<= 1;
  }
  t.defined = true;
  return true;
}

// Reads the entropy-coded bits, undoing the 0xFF 0x00 stuffing on the fly. At a marker or at
// the end of the data it supplies zero bits and counts them, so that running past the real
// data is detected instead of read.
class TBitReader {
public:
  TBitReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  // True when bits past the end of the real data were used.
  bool Overrun() const { return bits_ < phantom_ * 8; }
  const uint8_t* Position() const { return p_; }

  int Peek(int n) {
    if (bits_ < n) Fill();
    return int((buf_ >> (bits_ - n)) & ((1u << n) - 1));
  }
  void Skip(int n) { bits_ -= n; }
  int Bits(int n) {
    const int v = Peek(n);
    bits_ -= n;
    return v;
  }

  // Drops the bits left of the current byte and steps over the restart marker that must follow.
  bool Restart() {
    buf_ = 0;
    bits_ = 0;
    phantom_ = 0;
    atMarker_ = false;
    while (p_ + 1 < end_ && p_[0] == 0xFF && p_[1] == 0xFF) ++p_;  // fill bytes
    if (p_ + 1 >= end_ || p_[0] != 0xFF || p_[1] < 0xD0 || p_[1] > 0xD7) return false;
    p_ += 2;
    return true;
  }

private:
  void Fill() {
    while (bits_ <= 56) {
      uint8_t b = 0;
      bool real = false;
      if (!atMarker_ && p_ < end_) {
        if (p_[0] != 0xFF) {
          b = *p_++;
          real = true;
        } else if (p_ + 1 < end_ && p_[1] == 0x00) {
          b = 0xFF;
          p_ += 2;
          real = true;
        } else {
          atMarker_ = true;
        }
      }
      if (!real) ++phantom_;  // once one is supplied, all later ones are too
      buf_ = (buf_ << 8) | b;
      bits_ += 8;
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t buf_ = 0;
  int bits_ = 0;
  int phantom_ = 0;  // supplied zero bytes at the tail of buf_
  bool atMarker_ = false;
};

struct TFrame {
  bool lossless = false;
  int precision = 0, height = 0, width = 0, components = 0;
  uint8_t ids[4] = {};
};

struct TScan {
  int components = 0;
  int order[4] = {};  // frame component index of each scan component
  int table[4] = {};
  int predictor = 0, pointTransform = 0;
};

uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

int Predict(int ss, int ra, int rb, int rc) {
  switch (ss) {
    case 1: return ra;
    case 2: return rb;
    case 3: return rc;
    case 4: return ra + rb - rc;
    case 5: return ra + ((rb - rc) >> 1);
    case 6: return rb + ((ra - rc) >> 1);
    default: return (ra + rb) >> 1;
  }
}

class TLosslessDecoder {
public:
  TLosslessDecoder(const std::vector<uint8_t>& data, const TIELosslessJpegOutput& out, TProgressRec* progress)
      : data_(data), out_(out), progress_(progress) {}

  bool Run() {
    size_t pos = 2;  // past SOI
    if (!ReadHeaders(pos)) return false;
    return DecodeScan(pos);
  }

private:
  bool ReadHeaders(size_t& pos) {
    const size_t n = data_.size();
    for (;;) {
      if (pos + 2 > n || data_[pos] != 0xFF) return false;
      uint8_t code = data_[pos + 1];
      pos += 2;
      while (code == 0xFF && pos < n) code = data_[pos++];  // fill bytes before a marker
      if (code == 0x00 || code == 0x01 || code == 0xFF || (code >= 0xD0 && code <= 0xD7)) continue;
      if (code == 0xD9) return false;  // image ends before any scan
      if (pos + 2 > n) return false;
      const size_t len = BE16(&data_[pos]);
      if (len < 2 || pos + len > n) return false;
      const uint8_t* seg = &data_[pos + 2];
      const size_t segLen = len - 2;
      pos += len;
      if ((code >= 0xC0 && code <= 0xC3) || (code >= 0xC5 && code <= 0xCB) || (code >= 0xCD && code <= 0xCF)) {
        if (!ReadFrame(code, seg, segLen)) return false;
      } else if (code == 0xC4) {
        if (!ReadTables(seg, segLen)) return false;
      } else if (code == 0xDD) {
        if (segLen < 2) return false;
        restartInterval_ = BE16(seg);
      } else if (code == 0xDA) {
        return ReadScanHeader(seg, segLen);
      }
    }
  }

  bool ReadFrame(uint8_t code, const uint8_t* seg, size_t len) {
    if (len < 6) return false;
    frame_.lossless = code == 0xC3;
    frame_.precision = seg[0];
    frame_.height = BE16(seg + 1);
    frame_.width = BE16(seg + 3);
    frame_.components = seg[5];
    if (frame_.components < 1 || frame_.components > 4 || len < 6 + 3 * size_t(frame_.components)) return false;
    for (int i = 0; i < frame_.components; ++i) frame_.ids[i] = seg[6 + 3 * i];
    return true;
  }

  bool ReadTables(const uint8_t* seg, size_t len) {
    size_t p = 0;
    while (len - p > 17) {
      const int cls = seg[p] >> 4, id = seg[p] & 0x0F;
      const uint8_t* counts = seg + p + 1;
      int total = 0;
      for (int i = 0; i < 16; ++i) total += counts[i];
      if (total > 17 || p + 17 + size_t(total) > len || id > 3) return false;
      THuffTable t;
      if (!BuildTable(counts, seg + p + 17, t)) return false;
      if (cls == 0) tables_[id] = t;  // lossless scans use the DC class only
      p += 17 + size_t(total);
    }
    return true;
  }

  bool ReadScanHeader(const uint8_t* seg, size_t len) {
    if (len < 1) return false;
    scan_.components = seg[0];
    if (len < 4 + 2 * size_t(scan_.components)) return false;
    // One interleaved scan holding every component is the only kind that makes a whole image.
    if (!frame_.lossless || scan_.components != frame_.components) return false;
    bool used[4] = {};
    for (int i = 0; i < scan_.components; ++i) {
      const uint8_t id = seg[1 + 2 * i];
      const int td = seg[2 + 2 * i] >> 4;
      int k = 0;
      while (k < frame_.components && frame_.ids[k] != id) ++k;
      if (k == frame_.components || used[k] || td > 3 || !tables_[td].defined) return false;
      used[k] = true;
      scan_.order[i] = k;
      scan_.table[i] = td;
    }
    const uint8_t* tail = seg + 1 + 2 * scan_.components;
    scan_.predictor = tail[0];
    scan_.pointTransform = tail[2] & 0x0F;
    if (frame_.precision < 2 || frame_.precision > 16 || scan_.pointTransform >= frame_.precision) return false;
    if (scan_.predictor < 1 || scan_.predictor > 7) return false;
    if (frame_.width != out_.Width || frame_.height != out_.Height || frame_.components != out_.Components)
      return false;
    return true;
  }

  void Report(const TBitReader& bits) {
    if (!progress_ || !progress_->fOnProgress) return;
    const int per = int(int64_t(bits.Position() - data_.data()) * 100 / int64_t(data_.size()));
    progress_->ReportChanged(per, lastPercent_);
  }

  int DecodeDiff(TBitReader& bits, const THuffTable& t) {
    int s;
    const int peek = bits.Peek(8);
    if (t.fastLen[peek]) {
      bits.Skip(t.fastLen[peek]);
      s = t.fastSym[peek];
    } else {
      int code = bits.Bits(8), len = 8;
      for (;;) {
        if (++len > 16) {
          bad_ = true;  // no code matches
          return 0;
        }
        code = (code << 1) | bits.Bits(1);
        if (t.maxcode[len] >= 0 && code <= t.maxcode[len] && code >= t.mincode[len]) break;
      }
      s = t.vals[t.valptr[len] + code - t.mincode[len]];
    }
    if (s == 0) return 0;
    if (s == 16) return 32768;
    const int v = bits.Bits(s);
    return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
  }

  bool DecodeScan(size_t pos) {
    const int w = frame_.width, h = frame_.height, nc = frame_.components;
    const size_t rowSamples = size_t(w) * size_t(nc);
    const size_t total = rowSamples * size_t(h);
    if (total > out_.Capacity) return false;
    const int pt = scan_.pointTransform, ss = scan_.predictor;
    const int initial = 1 << (frame_.precision - pt - 1);
    const THuffTable* tab[4];
    int slot[4];  // output position of each scan component within a pixel
    for (int i = 0; i < nc; ++i) {
      tab[i] = &tables_[scan_.table[i]];
      slot[i] = scan_.order[i];
    }
    std::vector<int32_t> prev(rowSamples), cur(rowSamples);
    TBitReader bits(data_.data() + pos, data_.data() + data_.size());
    unsigned mcusLeft = restartInterval_;
    bool intervalStart = true;  // the next pixel starts the image or a restart interval
    bool firstLine = true;      // the row holds the start of the image or of an interval
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (restartInterval_) {
          if (mcusLeft == 0) {
            if (!bits.Restart()) return false;
            mcusLeft = restartInterval_;
            intervalStart = true;
            firstLine = true;
          }
          --mcusLeft;
        }
        int32_t* px = &cur[size_t(x) * size_t(nc)];
        for (int i = 0; i < nc; ++i) {
          const int c = slot[i];
          const int diff = DecodeDiff(bits, *tab[i]);
          int pred;
          if (intervalStart) pred = initial;
          else if (firstLine) pred = px[c - nc];
          else if (x == 0) pred = prev[size_t(c)];
          else pred = Predict(ss, px[c - nc], prev[size_t(x) * size_t(nc) + size_t(c)],
                              prev[size_t(x - 1) * size_t(nc) + size_t(c)]);
          px[c] = (pred + diff) & 0xFFFF;
        }
        intervalStart = false;
      }
      if (bad_ || bits.Overrun()) return false;
      Store(y, cur);
      std::swap(prev, cur);
      firstLine = false;
      Report(bits);
      if (progress_ && progress_->Aborting) return false;
    }
    return true;
  }

  void Store(int y, const std::vector<int32_t>& row) {
    const int pt = scan_.pointTransform;
    const size_t n = row.size(), at = size_t(y) * n;
    if (out_.Output16) {
      for (size_t i = 0; i < n; ++i) out_.Output16[at + i] = uint16_t(row[i] << pt);
    } else {
      for (size_t i = 0; i < n; ++i) out_.Output8[at + i] = uint8_t(row[i] << pt);
    }
  }

  const std::vector<uint8_t>& data_;
  const TIELosslessJpegOutput& out_;
  TProgressRec* progress_;
  TFrame frame_;
  TScan scan_;
  THuffTable tables_[4];
  unsigned restartInterval_ = 0;
  bool bad_ = false;
  int lastPercent_ = -1;
};

}  // namespace

bool DecodeLosslessJpeg(TStream& Stream, const TIELosslessJpegOutput& Output, TProgressRec* Progress,
                        int64_t Length) {
  if ((Output.Output16 == nullptr) == (Output.Output8 == nullptr)) return false;
  if (Output.Width <= 0 || Output.Height <= 0 || (Output.Components != 1 && Output.Components != 3)) return false;
  const size_t samples = size_t(Output.Width) * size_t(Output.Height) * size_t(Output.Components);
  if (samples > Output.Capacity) return false;
  if (Output.Output16) std::fill_n(Output.Output16, samples, uint16_t(0));
  else std::fill_n(Output.Output8, samples, uint8_t(0));
  if (Length <= 31) return false;
  const int64_t available = std::min(Length, Stream.Remaining());
  std::vector<uint8_t> data(static_cast<size_t>(available));
  if (Stream.Read(data.data(), available) != available) return false;
  TLosslessDecoder decoder(data, Output, Progress);
  // A frame cut short of its stated length decodes as far as it goes but is not a success.
  return decoder.Run() && available == Length;
}
