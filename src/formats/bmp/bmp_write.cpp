// Bitmap file writer and RLE encoders.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "formats/bmp/bmp.h"
#include "imageio/codecs/quantizer.h"
#include "platform/byteorder.h"
#include "platform/imageproc.h"

namespace {

// Literal pixels as the RLE forms allow: one or two as short runs, three or more in absolute
// mode padded to 16 bits.
int FlushLiterals(const uint8_t* lit, int n, bool rle4, uint8_t* out) {
  int o = 0;
  if (n == 0) return 0;
  // A count below 3 after a zero byte would be read as an escape (end of row, end of bitmap,
  // delta), so one or two literals must be written as runs.
  if (n == 1) {
    out[o++] = 1;
    out[o++] = rle4 ? uint8_t(lit[0] << 4) : lit[0];
  } else if (n == 2) {
    if (rle4) {
      // One run of two with differing nibbles covers both pixels: 3 and 7 become 02 37.
      out[o++] = 2;
      out[o++] = uint8_t((lit[0] << 4) | (lit[1] & 15));
    } else {
      out[o++] = 1, out[o++] = lit[0], out[o++] = 1, out[o++] = lit[1];
    }
  } else {
    out[o++] = 0;
    out[o++] = uint8_t(n);
    int bytes;
    if (rle4) {
      // Two indexes share a byte, high nibble first, and an odd last one is paired with 0. The
      // count byte still holds pixels, so 5 literals give count 5 and 3 data bytes.
      bytes = (n + 1) / 2;
      for (int i = 0; i < bytes; ++i) {
        const uint8_t hi = lit[2 * i] & 15, lo = 2 * i + 1 < n ? lit[2 * i + 1] & 15 : 0;
        out[o++] = uint8_t((hi << 4) | lo);
      }
    } else {
      bytes = n;
      std::memcpy(out + o, lit, size_t(n));
      o += n;
    }
    if (bytes & 1) out[o++] = 0;
  }
  return o;
}

// Splits a row into runs of equal indexes and the literals between them. The RLE8 row 5 5 5 7 8
// becomes 03 05, 01 07, 01 08, 00 00. No piece costs more than two bytes per pixel, which keeps
// the row within 2 * w + 2 bytes.
int EncodeRow(const uint8_t* row, int w, uint8_t* out, bool rle4) {
  int o = 0, i = 0, litStart = 0, litCount = 0;
  while (i < w) {
    if (i + 1 < w && row[i] == row[i + 1]) {
      // Literals waiting in front of the run must go out first to keep the pixel order. With none
      // waiting this writes nothing.
      o += FlushLiterals(row + litStart, litCount, rle4, out + o);
      litCount = 0;
      int run = 1;
      while (i + run < w && row[i + run] == row[i] && run < 255) ++run;
      out[o++] = uint8_t(run);
      out[o++] = rle4 ? uint8_t(((row[i] & 15) << 4) | (row[i] & 15)) : row[i];
      i += run;
      litStart = i;
    } else {
      if (litCount == 0) litStart = i;
      ++litCount;
      ++i;
      // The count is one byte, so a longer literal stretch is split here, just as runs stop at
      // 255.
      if (litCount == 255) {
        o += FlushLiterals(row + litStart, litCount, rle4, out + o);
        litCount = 0;
        litStart = i;
      }
    }
  }
  o += FlushLiterals(row + litStart, litCount, rle4, out + o);
  out[o++] = 0;
  out[o++] = 0;
  return o;
}

constexpr int kV5HeaderSize = 124;

// Writes one bitmap in a single pass. Run settles the bit count and header form, prepares a pixel
// source and colour table, writes provisional headers, then the rows from the bottom up, and
// finally goes back to fill in the sizes. The stream must therefore allow seeking.
class BmpWriter {
public:
  BmpWriter(TStream& s, TIEBitmap& bmp, TIOParamsVals& p, TProgressRec& pr, bool saveAlpha)
      : s_(s), bmp_(bmp), p_(p), pr_(pr), saveAlpha_(saveAlpha) {}
  void Run();

private:
  // False means that the write failed; callers return at once, leaving what was written so far in
  // the stream.
  bool W(const void* b, int64_t n) { return SafeStreamWrite(s_, pr_.Aborting, b, n); }
  void PrepareIndexes();
  void IndexRow(int y, uint8_t* out);
  void Step(int done) {
    if (!pr_.fOnProgress) return;
    const int per = int(done * (100.0 / bmp_.Height()));
    pr_.ReportChanged(per, lastPer_);
  }

  TStream& s_;
  TIEBitmap& bmp_;
  TIOParamsVals& p_;
  TProgressRec& pr_;
  bool saveAlpha_;
  int bits_ = 24;
  // Points to the caller's bitmap or to work_, the converted copy. IndexRow and the row loop read
  // through it, so it has to be set before either runs.
  const TIEBitmap* src_ = nullptr;
  TIEBitmap work_;
  std::unique_ptr<TIEQuantizer> quant_;
  bool ownIndexes_ = false;  // pixel values are the indexes (ie8p, ie8g)
  int lastPer_ = -1;
};

// Chooses between the bitmap's own indexes and a quantizer, and puts the matching colour table
// into the params, from where Run copies it. It must run before the first IndexRow.
void BmpWriter::PrepareIndexes() {
  const int n = 1 << bits_;
  const TIEPixelFormat pf = bmp_.PixelFormat();
  src_ = &bmp_;
  if (pf == ie8p) {
    // The bitmap's own indexes, when they fit the bit count; a larger palette is reduced.
    int maxIdx = 0;
    // The indexes in use decide, not the palette's size: a 256-colour palette whose pixels stay
    // below 16 can be written with 4 bits unchanged.
    for (int y = 0; y < bmp_.Height(); ++y) {
      const uint8_t* r = bmp_.ScanLine(y);
      maxIdx = std::max<int>(maxIdx, *std::max_element(r, r + bmp_.Width()));
    }
    if (maxIdx < n) {
      ownIndexes_ = true;
      TRGB* cm = p_.AllocColorMap(n);
      std::copy(bmp_.Palette(), bmp_.Palette() + n, cm);
      return;
    }
  } else if (pf == ie8g && bits_ == 8) {
    ownIndexes_ = true;
    TRGB* cm = p_.AllocColorMap(256);
    for (int i = 0; i < 256; ++i) cm[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    return;
  }
  if (pf != ie24RGB) {
    CopyAndConvertFormat(bmp_, work_, ie24RGB);
    src_ = &work_;
  }
  TRGB* cm = p_.AllocColorMap(n);
  std::fill(cm, cm + n, TRGB{});
  // The table is in the file: grey levels off the even ramp that it holds are kept as they are.
  quant_ = std::make_unique<TIEQuantizer>(*src_, std::span<TRGB>(cm, size_t(n)), n, /*ExactGrey=*/true);
}

void BmpWriter::IndexRow(int y, uint8_t* out) {
  const uint8_t* s = src_->ScanLine(y);
  if (ownIndexes_)
    std::memcpy(out, s, size_t(bmp_.Width()));
  else
    quant_->GetRGBIndexes(reinterpret_cast<const TRGB*>(s), bmp_.Width(), out);
}

void BmpWriter::Run() {
  if (bmp_.IsEmpty()) {
    pr_.Aborting = true;
    return;
  }
  const int w = bmp_.Width(), h = bmp_.Height();
  // A BitsPerSample of 1 or 4 decides by itself. Otherwise one sample per pixel means 8 bits, and
  // anything else true colour, with 32 bits when there is an alpha channel.
  if (p_.BitsPerSample == 1 || p_.BitsPerSample == 4)
    bits_ = p_.BitsPerSample;
  else if (p_.SamplesPerPixel == 1)
    bits_ = 8;
  else
    bits_ = bmp_.HasAlphaChannel() ? 32 : 24;
  const bool core = p_.BMP_Version == ioBMP_BMOS2V1;
  // The core header knows 1, 4, 8 and 24 bits only: readers refuse a 32-bit core file.
  if (core && bits_ == 32) bits_ = 24;
  // The core header stores width and height in 16 bits.
  if (core && (w > 65535 || h > 65535)) {
    pr_.Aborting = true;
    return;
  }
  const bool rle = p_.BMP_Compression == ioBMP_RLE && !core && (bits_ == 4 || bits_ == 8);

  // Pixel source and colour table.
  std::vector<TRGB> table;
  src_ = &bmp_;
  if (bits_ == 4 || bits_ == 8) {
    PrepareIndexes();
    // Copied only now, because PrepareIndexes creates the colour map.
    table.assign(p_.ColorMap(), p_.ColorMap() + p_.ColorMapCount());
  } else if (bits_ == 1) {
    TRGB c0{}, c1{255, 255, 255};
    if (bmp_.PixelFormat() != ie1g) {
      TRGB a, b;
      if (bmp_.IsTwoColors(a, b)) {
        // The brighter colour becomes bit 1; a picture of one colour has it under both bits.
        c0 = IEGrayOf(a) > IEGrayOf(b) ? b : a;
        c1 = IEGrayOf(a) > IEGrayOf(b) ? a : b;
      }
      CopyAndConvertFormat(bmp_, work_, ie1g);
      src_ = &work_;
    }
    table = {c0, c1};
    p_.SetColorMap(table.data(), 2);
  } else if (bmp_.PixelFormat() != ie24RGB) {
    CopyAndConvertFormat(bmp_, work_, ie24RGB);
    src_ = &work_;
  }

  const int64_t start = s_.Position();
  uint8_t fh[14] = {'B', 'M'};
  // A placeholder that reserves the space: the file size and pixel offset are known only at the
  // end.
  if (!W(fh, 14)) return;
  // 32-bit pixels carry alpha, which only the version 5 header can declare (bit fields with an
  // alpha mask): in a 40-byte header the fourth byte is reserved and readers drop it.
  const bool v5 = bits_ == 32 && !core;
  const int hsize = core ? 12 : v5 ? kV5HeaderSize : p_.BMP_Version == ioBMP_BMOS2V2 ? 64 : 40;
  uint8_t ih[kV5HeaderSize] = {};
  StoreLE32(ih, uint32_t(hsize));
  if (core) {
    StoreLE16(ih + 4, uint16_t(w));
    StoreLE16(ih + 6, uint16_t(h));
    StoreLE16(ih + 8, 1);
    StoreLE16(ih + 10, uint16_t(bits_));
  } else {
    StoreLE32(ih + 4, uint32_t(w));
    StoreLE32(ih + 8, uint32_t(h));
    StoreLE16(ih + 12, 1);
    StoreLE16(ih + 14, uint16_t(bits_));
    StoreLE32(ih + 16, rle ? (bits_ == 4 ? 2 : 1) : v5 ? 3 : 0);
    // Stored as pixels per metre: 96 dpi gives 3779.5, rounded to 3780, which the reader turns
    // back into 96.
    StoreLE32(ih + 24, uint32_t(std::lround(p_.DpiX() / 2.54 * 100)));
    StoreLE32(ih + 28, uint32_t(std::lround(p_.DpiY() / 2.54 * 100)));
    // Must agree with the number of table entries written below, as readers use it to find out how
    // long the table is.
    StoreLE32(ih + 32, bits_ <= 8 ? 1u << bits_ : 0);
    // Colours important stays 0: every colour of the table matters.
    if (v5) {
      StoreLE32(ih + 40, 0x00FF0000);  // red, green, blue and alpha masks
      StoreLE32(ih + 44, 0x0000FF00);
      StoreLE32(ih + 48, 0x000000FF);
      StoreLE32(ih + 52, 0xFF000000);
      StoreLE32(ih + 56, 0x73524742);  // colour space "sRGB"
      StoreLE32(ih + 108, 4);          // rendering intent: pictures
    }
  }
  if (!W(ih, hsize)) return;
  for (const TRGB& c : table) {
    const uint8_t e[4] = {c.b, c.g, c.r, 0};
    if (!W(e, core ? 3 : 4)) return;
  }
  const int64_t dataStart = s_.Position();

  const int64_t rowlen = ((int64_t(w) * bits_ + 31) >> 5) * 4;
  std::vector<uint8_t> idx(static_cast<size_t>(w));
  // Large enough for either a padded plain row or the longest RLE row.
  std::vector<uint8_t> out(std::max<size_t>(size_t(rowlen), size_t(2 * w + 8)));
  // Taken from the original bitmap, because src_ may be a converted 24-bit copy.
  const TIEBitmap* alpha = bits_ == 32 && saveAlpha_ ? bmp_.AlphaChannelPtr() : nullptr;
  for (int k = 0; k < h; ++k) {
    Step(k);
    if (pr_.Aborting) return;
    const int y = h - 1 - k;
    int64_t n = rowlen;
    // Clears the previous row: the padding has to be zero, and the 4-bit case merges its nibbles
    // with OR.
    std::fill(out.begin(), out.end(), 0);
    switch (bits_) {
      case 1: std::memcpy(out.data(), src_->ScanLine(y), size_t((w + 7) / 8)); break;
      case 4:
      case 8:
        IndexRow(y, idx.data());
        if (rle) {
          // RLE rows are written at their encoded length, without padding to 4 bytes.
          n = bits_ == 8 ? EncodeBmpRLE8Row(idx.data(), w, out.data()) : EncodeBmpRLE4Row(idx.data(), w, out.data());
        } else if (bits_ == 8) {
          std::memcpy(out.data(), idx.data(), size_t(w));
        } else {
          for (int x = 0; x < w; ++x) out[size_t(x / 2)] |= uint8_t((x & 1) ? idx[size_t(x)] & 15 : idx[size_t(x)] << 4);
        }
        break;
      case 24: std::memcpy(out.data(), src_->ScanLine(y), size_t(w) * 3); break;
      case 32: {
        const TRGB* s = reinterpret_cast<const TRGB*>(src_->ScanLine(y));
        const uint8_t* a = alpha ? alpha->ScanLine(y) : nullptr;
        for (int x = 0; x < w; ++x) {
          out[4 * size_t(x)] = s[x].b, out[4 * size_t(x) + 1] = s[x].g, out[4 * size_t(x) + 2] = s[x].r;
          // Without an alpha channel to save, every pixel is written opaque.
          out[4 * size_t(x) + 3] = a ? a[x] : 255;
        }
        break;
      }
    }
    if (!W(out.data(), n)) return;
  }
  if (rle) {
    // Each row already ends with its own escape; this one closes the bitmap.
    const uint8_t eob[2] = {0, 1};
    if (!W(eob, 2)) return;
  }
  const int64_t end = s_.Position();
  StoreLE32(fh + 2, uint32_t(end - start));
  StoreLE32(fh + 10, uint32_t(dataStart - start));
  // The core header has no image size field; its 12 bytes end before this offset.
  if (!core) StoreLE32(ih + 20, uint32_t(end - dataStart));
  s_.SetPosition(start);
  if (!W(fh, 14) || !W(ih, hsize)) return;
  // Back behind the bitmap, so that whatever the caller writes next does not overwrite it.
  s_.SetPosition(end);
}

}  // namespace

int EncodeBmpRLE8Row(const uint8_t* Row, int Width, uint8_t* Out) { return EncodeRow(Row, Width, Out, false); }
int EncodeBmpRLE4Row(const uint8_t* Row, int Width, uint8_t* Out) { return EncodeRow(Row, Width, Out, true); }

void EncodeBmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     bool SaveAlpha) {
  BmpWriter w(Stream, Bitmap, IOParams, Progress, SaveAlpha);
  w.Run();
}
