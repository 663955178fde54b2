// Bitmap file reader and RLE decoder.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "formats/bmp/bmp.h"
#include "platform/byteorder.h"
#include "platform/settings.h"

namespace {

// An RLE bitmap cannot claim more pixels than this many per byte of data: a hostile header
// with a tiny body must not allocate gigabytes.
constexpr uint64_t kRlePixelsPerByte = 65536;

uint16_t U16(TStream& s) { return ReadOrderedWord(s, false); }
uint32_t U32(TStream& s) { return ReadOrderedDWord(s, false); }

// Converts pixels per metre to dots per inch: 3780 gives 37.8 * 2.54 = 96.01, so 96. Zero,
// negative or tiny values round to 0 or less and yield the fallback instead.
int DpiOf(int32_t ppm, int fallback) {
  const int d = int(std::lround(double(ppm) / 100.0 * 2.54));
  return d <= 0 ? fallback : d;
}

// One channel of a bit-field pixel scaled to 8 bits: shift from the mask's lowest set bit, and
// the width of its run of set bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0, width = 0;
  // For the 5-6-5 green mask 0x07E0 this finds shift 5 and width 6. A zero mask keeps width 0,
  // which makes Get return 0.
  explicit Channel(uint32_t m = 0) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    width = std::countr_one(m >> shift);
  }
  // Narrow channels are shifted up without filling the low bits, so a 5-bit 31 becomes 248, not
  // 255. Wide ones keep their top 8 bits: a 10-bit 1023 becomes 255.
  uint8_t Get(uint32_t v) const {
    if (!mask) return 0;
    const uint32_t c = (v & mask) >> shift;
    return width >= 8 ? uint8_t(c >> (width - 8)) : uint8_t(c << (8 - width));
  }
  // The same scaled over the whole range: a 1-bit alpha of 1 is opaque (255), not 128.
  uint8_t GetFull(uint32_t v) const {
    // Sending widths from 8 up to Get also keeps the shift below in range, since shifting a 32-bit
    // one by 32 is undefined.
    if (!mask || width >= 8) return Get(v);
    const uint32_t c = (v & mask) >> shift;
    // A 4-bit alpha of 7 gives 7 * 255 / 15 = 119, and the largest value gives 255 for every width
    // below 8.
    return uint8_t(c * 255u / ((1u << width) - 1u));
  }
};

// Turns finished rows into a percentage. Without a handler it only counts, so it costs next to
// nothing per row.
class Progressor {
public:
  Progressor(TProgressRec& pr, int total) : pr_(pr), step_(total > 0 ? 100.0 / total : 0) {}
  void Row() {
    ++done_;
    if (!pr_.fOnProgress) return;
    const int per = int(done_ * step_);
    pr_.ReportChanged(per, last_);
  }

private:
  TProgressRec& pr_;
  double step_;
  int done_ = 0, last_ = -1;
};

// Header values as the later steps need them: once ReadHeaders has succeeded height is never
// negative, with the row order moved into topDown. The masks stay zero unless hasMasks is set.
struct BmpInfo {
  int32_t width = 0, height = 0;
  bool topDown = false;
  int bits = 0;
  uint32_t compression = 0, imageSize = 0, colorsUsed = 0;
  uint32_t headerSize = 0;
  bool hasMasks = false;
  uint32_t rMask = 0, gMask = 0, bMask = 0, aMask = 0;
  std::vector<TRGB> table;  // 256 entries for lookups, zero where the file has none
};

}  // namespace

bool IsBmpStream(TStream& Stream) {
  const int64_t pos = Stream.Position();
  uint8_t m[2] = {};
  // The size is tested first, so nothing is read from a stream too short to hold more than a file
  // header.
  const bool ok = Stream.Size() - pos > 14 && Stream.Read(m, 2) == 2 && m[0] == 'B' && m[1] == 'M';
  Stream.SetPosition(pos);
  return ok;
}

// Walks the data as byte pairs: a non-zero first byte is a run, a zero introduces an escape chosen
// by the second byte. Pixels that the data skips are not written, so they keep what the bitmap
// held before the call.
bool DecodeBmpRLE(const uint8_t* d, int64_t size, TIEBitmap& bmp, bool topDown, bool rle4, const TRGB* cmap,
                  TProgressRec& pr) {
  const int w = bmp.Width(), h = bmp.Height();
  Progressor prog(pr, h);
  int64_t i = 0;
  int x = 0, k = 0;  // column, file row
  auto put = [&](uint8_t idx) {  // pixels past the width are dropped
    if (x >= w) return;
    uint8_t* row = bmp.ScanLine(topDown ? k : h - 1 - k);
    if (cmap)
      reinterpret_cast<TRGB*>(row)[x] = cmap[idx];
    else
      row[x] = idx;
    ++x;
  };
  // Both bytes of a pair must be present. Only the escapes raise k, and this test follows each of
  // them, so put never addresses a row outside the bitmap.
  while (i + 1 < size && k < h && !pr.Aborting) {
    const uint8_t n = d[i], v = d[i + 1];
    i += 2;
    if (n > 0) {
      // In RLE4 the value byte holds two alternating indexes, high nibble first: count 5 with
      // value 0x12 gives 1, 2, 1, 2, 1.
      for (int j = 0; j < n && x < w; ++j) put(rle4 ? ((j & 1) ? v & 15 : v >> 4) : v);
      continue;
    }
    if (v == 0) {  // end of row
      x = 0;
      ++k;
      prog.Row();
    } else if (v == 1) {  // end of bitmap
      return true;
    } else if (v == 2) {  // delta
      if (i + 1 >= size) return false;
      // Moves right and down without drawing. The column is capped at the width, where put drops
      // pixels until the next end of row, and rows skipped this way are not counted as progress.
      x = std::min(x + d[i], w);
      k += d[i + 1];
      i += 2;
    } else {  // absolute run of v pixels, padded to 16 bits
      // Five RLE4 pixels take 3 bytes, and the odd length adds one of padding, so the position
      // moves on by 4. A run that the data cannot fill ends decoding before any of its pixels are
      // drawn.
      const int64_t bytes = rle4 ? (v + 1) / 2 : v;
      if (i + bytes > size) return false;
      for (int j = 0; j < v; ++j) put(rle4 ? ((j & 1) ? d[i + j / 2] & 15 : d[i + j / 2] >> 4) : d[i + j]);
      i += bytes + (bytes & 1);
    }
  }
  // Data without an end-of-bitmap escape still count as complete when every row was closed or
  // skipped.
  return k >= h;
}

namespace {

// Holds the state of one load. Run calls ReadHeaders, publishes the picture's properties in the
// params, checks the claimed size against the stream, allocates the bitmap and then lets ReadRows
// fill it. Failures are reported through Progress.Aborting. The references belong to the caller
// and must stay valid until Run returns.
class BmpReader {
public:
  BmpReader(TStream& s, TIEBitmap& bmp, int64_t size, TIOParamsVals& p, TProgressRec& pr, bool preview,
            bool noFileHeader, std::unique_ptr<TIEMask>& mask, bool ignoreAlpha)
      : s_(s), bmp_(bmp), size_(size), p_(p), pr_(pr), preview_(preview), noFileHeader_(noFileHeader), mask_(mask),
        ignoreAlpha_(ignoreAlpha) {}

  void Run();

private:
  bool ReadHeaders();
  // RLE: the compressed bytes; uncompressed: rows are read from the stream in blocks.
  bool ReadRows(int64_t dataSize, int64_t rowlen);
  void Fail() { pr_.Aborting = true; }
  // Maps a file row to a bitmap row: files store the bottom row first unless topDown is set, so
  // row 0 of a 10-row file lands in bitmap row 9.
  uint8_t* Dest(int k) { return bmp_.ScanLine(bi_.topDown ? k : bi_.height - 1 - k); }

  TStream& s_;
  TIEBitmap& bmp_;
  int64_t size_;
  TIOParamsVals& p_;
  TProgressRec& pr_;
  bool preview_, noFileHeader_;
  std::unique_ptr<TIEMask>& mask_;
  bool ignoreAlpha_;

  int64_t start_ = 0;
  uint32_t pixelOffset_ = 0;
  BmpInfo bi_;
  // Set when the file's colour 0 is white and colour 1 black. ReadRows then flips every bit, as
  // ie1g is used here with 0 for black.
  bool oneBitInverted_ = false;
};

// Leaves the stream just behind the colour table, which is where the pixels start when no file
// header gives an offset. False means that the headers cannot be used.
bool BmpReader::ReadHeaders() {
  start_ = s_.Position();
  const int64_t streamSize = s_.Size();
  if (!noFileHeader_ && !p_.IsResource) {
    uint8_t magic[2] = {};
    s_.Read(magic, 2);
    const uint32_t fileSize = U32(s_);
    U32(s_);  // reserved
    pixelOffset_ = U32(s_);
    if (magic[0] != 'B' || magic[1] != 'M') return false;
    // The caller's size wins over the header's. It may still be 0 afterwards, in which case Run
    // falls back to the info header's image size for RLE data.
    if (size_ < 1) size_ = fileSize;
  } else if (size_ < 1) {
    size_ = streamSize - start_;
  }
  const int64_t headerPos = s_.Position();
  bi_.headerSize = U32(s_);
  p_.FreeColorMap();
  // Always 256 entries, so any byte from the pixel data can be looked up without a range check,
  // even when the file's table is shorter.
  bi_.table.assign(256, TRGB{});
  const auto& gs = IEGlobalSettings();
  int tableEntry = 4;
  uint32_t tableCount = 0;
  // The 12-byte OS/2 core header has 16-bit sizes, no resolution and no compression field, and its
  // table entries take 3 bytes instead of 4.
  if (bi_.headerSize == 12) {
    bi_.width = U16(s_);
    bi_.height = U16(s_);
    U16(s_);
    bi_.bits = U16(s_);
    p_.BMP_Version = ioBMP_BMOS2V1;
    p_.SetDpiX(gs.DefaultDPIX);
    p_.SetDpiY(gs.DefaultDPIY);
    tableEntry = 3;
    if (bi_.bits <= 8) tableCount = 1u << bi_.bits;
  } else {
    if (bi_.headerSize < 16 || bi_.headerSize > 4096) return false;
    // Fields that a short header lacks read as zero from this buffer: a 16-byte header ends after
    // the bit count, so compression becomes 0. The stream is then placed by the stated header
    // size, whatever part of it was copied.
    uint8_t hdr[64] = {};
    s_.SetPosition(headerPos);
    s_.Read(hdr, std::min<uint32_t>(64, bi_.headerSize));
    s_.SetPosition(headerPos + bi_.headerSize);
    TIEMemStream h(hdr, 64);
    h.SetPosition(4);
    bi_.width = int32_t(U32(h));
    bi_.height = int32_t(U32(h));
    U16(h);
    bi_.bits = U16(h);
    bi_.compression = U32(h);
    bi_.imageSize = U32(h);
    const int32_t xppm = int32_t(U32(h)), yppm = int32_t(U32(h));
    bi_.colorsUsed = U32(h);
    U32(h);  // colours important
    p_.BMP_Version = bi_.headerSize == 64 ? ioBMP_BMOS2V2 : bi_.headerSize == 40 ? ioBMP_BM3 : ioBMP_BM;
    // INT_MIN has no positive counterpart, so the negation below would overflow.
    if (bi_.height == INT_MIN) return false;
    if (bi_.height < 0) {
      bi_.height = -bi_.height;
      bi_.topDown = true;
    }
    p_.SetDpiX(DpiOf(xppm, gs.DefaultDPIX));
    p_.SetDpiY(DpiOf(yppm, gs.DefaultDPIY));
    // Counts above 256 are treated as unstated, which for 8 bits or fewer then means a full table
    // of 1 << bits entries. This also bounds the allocation below.
    if (bi_.colorsUsed >= 257) bi_.colorsUsed = 0;
    if (bi_.colorsUsed == 0 && bi_.bits <= 8) bi_.colorsUsed = 1u << bi_.bits;
    if (bi_.bits <= 8) tableCount = bi_.colorsUsed;
    // Bit fields: inside the later Windows headers, after the 40-byte one; the OS/2 header's
    // compression 3 is Huffman coding, which is not read.
    if (bi_.compression == 3 || bi_.compression == 6) {
      // hasMasks stays false here, so Run refuses the pixels as unsupported, while a preview still
      // gets the size and resolution.
      if (bi_.headerSize == 64) return true;  // left undecoded (see ReadRows)
      bi_.hasMasks = true;
      if (bi_.headerSize >= 52) {
        h.SetPosition(40);
        bi_.rMask = U32(h), bi_.gMask = U32(h), bi_.bMask = U32(h);
        if (bi_.headerSize >= 56) bi_.aMask = U32(h);
      } else {
        bi_.rMask = U32(s_), bi_.gMask = U32(s_), bi_.bMask = U32(s_);
        if (bi_.compression == 6) bi_.aMask = U32(s_);
      }
    }
  }
  if (tableCount > 0) {
    // Zero-filled, so entries missing from a truncated file come out black.
    std::vector<uint8_t> raw(size_t(tableCount) * tableEntry, 0);
    s_.Read(raw.data(), int64_t(raw.size()));
    TRGB* cm = p_.AllocColorMap(int32_t(tableCount));
    for (uint32_t i = 0; i < tableCount; ++i) {
      const uint8_t* e = &raw[size_t(i) * tableEntry];
      cm[i] = TRGB{e[0], e[1], e[2]};
      if (i < 256) bi_.table[i] = cm[i];
    }
  }
  return true;
}

bool BmpReader::ReadRows(int64_t dataSize, int64_t rowlen) {
  const int w = bi_.width, h = bi_.height;
  const TIEPixelFormat pf = bmp_.PixelFormat();
  Progressor prog(pr_, h);
  const bool rle = bi_.compression == 1 || bi_.compression == 2;
  if (rle) {
    std::vector<uint8_t> data(static_cast<size_t>(dataSize));
    // Cut to what was really read, so the decoder never takes the unread tail for codes.
    data.resize(size_t(std::max<int64_t>(0, s_.Read(data.data(), dataSize))));
    return DecodeBmpRLE(data.data(), int64_t(data.size()), bmp_, bi_.topDown, bi_.compression == 2,
                        pf == ie8p ? nullptr : bi_.table.data(), pr_);
  }
  const int bits = bi_.bits;
  Channel r(bi_.rMask), g(bi_.gMask), b(bi_.bMask), a(bi_.aMask);
  if (!bi_.hasMasks) {
    // Without bit fields, 16-bit pixels are 5-5-5 with the top bit unused, and 32-bit pixels are
    // stored as B, G, R and a fourth byte that may be alpha.
    if (bits == 16) r = Channel(0x7C00), g = Channel(0x3E0), b = Channel(0x1F);
    if (bits == 32) r = Channel(0xFF0000), g = Channel(0xFF00), b = Channel(0xFF), a = Channel(0xFF000000);
  }
  // An all-ones mask marks the 16-bit value as a single grey sample. It is kept whole in an ie16g
  // bitmap, otherwise its high byte serves all three channels.
  const bool grey16 = bits == 16 && (bi_.rMask == 0xFFFFFFFF || bi_.gMask == 0xFFFFFFFF || bi_.bMask == 0xFFFFFFFF);
  // A header that gives an alpha mask (the later Windows headers, or bit fields with alpha) says
  // outright that the pixels carry transparency: that alpha is loaded whatever the caller's
  // IgnoreAlpha, which covers the fourth byte of plain 32-bit rows only.
  const bool declaredAlpha = bi_.hasMasks && bi_.aMask != 0 && (bits == 16 || bits == 32);
  const bool wantAlpha = declaredAlpha || (bits == 32 && !ignoreAlpha_ && a.mask);
  TIEMask* mask = nullptr;
  if (wantAlpha) {
    if (!mask_) mask_ = std::make_unique<TIEMask>();
    mask_->Allocate(w, h, 255);
    mask = mask_.get();
  }
  bool anyAlpha = false;
  // About a megabyte of rows at a time.
  const int blockRows = int(std::clamp<int64_t>((int64_t(1) << 20) / rowlen, 1, h));
  std::vector<uint8_t> block(size_t(blockRows * rowlen));
  int inBlock = 0, blockStart = 0;
  int rows = 0;
  for (int k = 0; k < h && !pr_.Aborting; ++k) {
    if (k - blockStart >= inBlock) {
      blockStart = k;
      const int want = std::min(blockRows, h - k);
      const int64_t got = std::max<int64_t>(0, s_.Read(block.data(), want * rowlen));
      // Run has already made sure that the stream holds everything except perhaps this padding.
      if (got < want * rowlen) std::memset(block.data() + got, 0, size_t(want * rowlen - got));  // last row's padding
      inBlock = want;
    }
    const uint8_t* src = block.data() + (k - blockStart) * rowlen;
    ++rows;
    uint8_t* dst = Dest(k);
    TRGB* rgb = reinterpret_cast<TRGB*>(dst);
    // The mask follows the same row order as the bitmap, so alpha stays aligned with its pixels in
    // top-down files too.
    uint8_t* m = mask ? mask->ScanLine(bi_.topDown ? k : h - 1 - k) : nullptr;
    switch (bits) {
      case 24: std::memcpy(dst, src, size_t(w) * 3); break;
      case 32: {
        for (int x = 0; x < w; ++x) {
          uint32_t v;
          std::memcpy(&v, src + 4 * x, 4);
          rgb[x] = TRGB{b.Get(v), g.Get(v), r.Get(v)};
          if (m) {
            m[x] = a.GetFull(v);
            anyAlpha |= m[x] != 0;
          }
        }
        break;
      }
      case 16:
        for (int x = 0; x < w; ++x) {
          const uint16_t v = uint16_t(src[2 * x] | (src[2 * x + 1] << 8));
          if (pf == ie16g)
            std::memcpy(dst + 2 * x, &v, 2);
          else if (grey16)
            rgb[x] = TRGB{uint8_t(v >> 8), uint8_t(v >> 8), uint8_t(v >> 8)};
          else
            rgb[x] = TRGB{b.Get(v), g.Get(v), r.Get(v)};
          if (m) {
            m[x] = a.GetFull(v);
            anyAlpha |= m[x] != 0;
          }
        }
        break;
      case 8:
        if (pf == ie8p)
          std::memcpy(dst, src, size_t(w));
        else
          for (int x = 0; x < w; ++x) rgb[x] = bi_.table[src[x]];
        break;
      case 4:
        for (int x = 0; x < w; ++x) {
          // The left pixel of each pair sits in the high nibble.
          const uint8_t idx = (x & 1) ? src[x / 2] & 15 : src[x / 2] >> 4;
          if (pf == ie8p)
            dst[x] = idx;
          else
            rgb[x] = bi_.table[idx];
        }
        break;
      case 1:
        if (pf == ie1g) {
          std::memcpy(dst, src, size_t((w + 7) / 8));
          if (oneBitInverted_)
            for (int j = 0; j < (w + 7) / 8; ++j) dst[j] = uint8_t(~dst[j]);
        } else {
          for (int x = 0; x < w; ++x) {
            // The leftmost pixel is the highest bit: x = 10 reads bit 5 of byte 1.
            const uint8_t idx = (src[x >> 3] >> (7 - (x & 7))) & 1;
            if (pf == ie8p)
              dst[x] = idx;
            else
              rgb[x] = bi_.table[idx];
          }
        }
        break;
    }
    prog.Row();
  }
  // Many writers leave the fourth byte at 0, and taking that as alpha would make the whole picture
  // transparent. A mask without any non-zero value is therefore dropped, as is a full one, which
  // adds nothing.
  if (mask && (mask->IsFull() || !anyAlpha)) mask_.reset();
  return rows == h;
}

void BmpReader::Run() {
  if (!ReadHeaders()) return Fail();
  const int bits = bi_.bits;
  p_.SetImageCount(1);
  p_.BMP_Compression = (bi_.compression == 1 || bi_.compression == 2) ? ioBMP_RLE : ioBMP_UNCOMPRESSED;
  switch (bits) {
    case 24: p_.BitsPerSample = 8, p_.SamplesPerPixel = 3; break;
    case 32: p_.BitsPerSample = 8, p_.SamplesPerPixel = 4; break;
    case 16: p_.BitsPerSample = 5, p_.SamplesPerPixel = 3; break;
    case 8: p_.BitsPerSample = 8, p_.SamplesPerPixel = 1; break;
    case 4: p_.BitsPerSample = 4, p_.SamplesPerPixel = 1; break;
    case 1: p_.BitsPerSample = 1, p_.SamplesPerPixel = 1; break;
    default: break;
  }
  // The params are filled before the pixels are judged, so a preview succeeds even for bit counts
  // and compressions that cannot be decoded. An empty picture also returns here, without an error
  // and without touching the bitmap.
  if (bi_.width < 0) return Fail();
  p_.Width = p_.OriginalWidth = bi_.width;
  p_.Height = p_.OriginalHeight = bi_.height;
  if (preview_ || bi_.width == 0 || bi_.height == 0) return;

  // What can be decoded: bit counts with their compressions.
  const uint32_t c = bi_.compression;
  const bool supported = (c == 0 && (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
                         (c == 1 && bits == 8) || (c == 2 && bits == 4) ||
                         ((c == 3 || c == 6) && bi_.hasMasks && (bits == 16 || bits == 32));
  if (!supported) return Fail();

  if (pixelOffset_ != 0) s_.SetPosition(start_ + pixelOffset_);
  const int64_t pos = s_.Position();
  const int64_t avail = std::max<int64_t>(0, s_.Size() - pos);
  const bool rle = c == 1 || c == 2;
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) >> 5 = 4 words, so 16
  // bytes.
  const int64_t rowlen = ((int64_t(bi_.width) * bits + 31) >> 5) * 4;
  int64_t dataSize;
  if (rle) {
    // size_ counts from the start of the bitmap, headers included, so what lies before the pixels
    // is taken off. The clamp keeps a wrong size within the stream.
    dataSize = size_ >= 1 ? start_ + size_ - pos : int64_t(bi_.imageSize);
    dataSize = std::clamp<int64_t>(dataSize, 0, avail);
    // With 100 bytes of data the limit is 101 * 65536 = 6619136 pixels.
    if (uint64_t(bi_.width) * uint64_t(bi_.height) > uint64_t(dataSize + 1) * kRlePixelsPerByte) return Fail();
  } else {
    // Pixels the stream cannot hold are refused before allocating (the last row may lack its padding).
    if (rowlen <= 0 || int64_t(bi_.height - 1) > avail / rowlen) return Fail();
    // The division above has shown that this product fits in avail, so it cannot overflow. The
    // last row counts without padding: a single row of 5 pixels at 24 bits needs 15 bytes, not 16.
    const int64_t need = rowlen * (bi_.height - 1) + (int64_t(bi_.width) * bits + 7) / 8;
    if (need > avail) return Fail();
    dataSize = rowlen * bi_.height;
  }

  TIEPixelFormat pf = ie24RGB;
  const bool native = p_.IsNativePixelFormat;
  if (bits == 1) {
    const TRGB black{}, white{255, 255, 255};
    const TRGB c0 = bi_.table[0], c1 = bi_.table[1];
    // Exact black and white fit ie1g in either order. Any other pair needs a palette or true
    // colour to survive.
    if (c0 == black && c1 == white)
      pf = ie1g;
    else if (c0 == white && c1 == black)
      pf = ie1g, oneBitInverted_ = true;
    else
      pf = native ? ie8p : ie24RGB;  // a two-colour palette other than black and white
  } else if ((bits == 4 || bits == 8) && native) {
    pf = ie8p;
  } else if (bits == 16 && native &&
             (bi_.rMask == 0xFFFFFFFF || bi_.gMask == 0xFFFFFFFF || bi_.bMask == 0xFFFFFFFF)) {
    pf = ie16g;
  }
  if (!bmp_.TryAllocate(bi_.width, bi_.height, pf)) return Fail();
  if (pf == ie8p) {
    bmp_.SetPalette(bi_.table.data(), 256);
    bmp_.SetPaletteUsed(bits == 8 ? 256 : 1 << bits);
  }
  // Rows decoded before a failure stay in the bitmap, and only Aborting tells the caller that it
  // is incomplete.
  if (!ReadRows(std::min(dataSize, avail), rowlen)) Fail();
}

}  // namespace

void DecodeBmpStream(TStream& Stream, TIEBitmap& Bitmap, int64_t Size, TIOParamsVals& IOParams, TProgressRec& Progress,
                     bool Preview, bool NoFileHeader, std::unique_ptr<TIEMask>& AlphaMask, bool IgnoreAlpha) {
  // Failed allocations in the reader end here as well, so callers need to check Aborting only.
  try {
    BmpReader r(Stream, Bitmap, Size, IOParams, Progress, Preview, NoFileHeader, AlphaMask, IgnoreAlpha);
    r.Run();
  } catch (...) {
    Progress.Aborting = true;
  }
}
