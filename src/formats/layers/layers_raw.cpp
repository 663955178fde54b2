// The raw form of a bitmap. The pixel format is stored as the ordinal of TIEPixelFormat
// (ienull 0, ie1g 1, ie8p 2, ie8g 3, ie16g 4, ie24RGB 5, ie32f 6, ieCMYK 7, ie48RGB 8,
// ieCIELab 9, ie32RGB 10): files depend on these numbers, so they never change. The bitmap's
// channel offsets and contrast travel with it.
#include "formats/layers/layers_raw.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/layers/layers.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"

namespace {

// Highest ordinal the reader accepts: a format byte of 10 passes, 11 is refused before it is ever
// cast to TIEPixelFormat.
constexpr int kLastPixelFormat = int(ie32RGB);

// Fixed part of the header after the palette entries.
constexpr size_t kRawHeadBytes = 12 + 4 + 4;
// Adds up to 55 bytes. The writer's calls after the palette and the reader's mid offsets must both
// follow this order; BitAlignment, being last, sits at 51.
constexpr size_t kRawMidBytes = 4 + 4 + 1 + 1 + 4 + 8 + 8 + 16 + 1 + 4 + 4;

// Collects the head in memory so that LayersWriteRaw can hand it to Put in one call.
class TBytes {
public:
  void U8(uint8_t v) { b_.push_back(v); }
  void I32(int32_t v) {
    uint8_t t[4];
    StoreLE32(t, uint32_t(v));
    b_.insert(b_.end(), t, t + 4);
  }
  // Low half first, so the eight bytes come out as the little-endian value that LoadLE64 reads
  // back.
  void F64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    I32(int32_t(uint32_t(u)));
    I32(int32_t(uint32_t(u >> 32)));
  }
  void Raw(const void* p, size_t n) { b_.insert(b_.end(), (const uint8_t*)p, (const uint8_t*)p + n); }
  const std::vector<uint8_t>& Bytes() const { return b_; }

private:
  std::vector<uint8_t> b_;
};

// Other formats store a palette count of 0 and no entries.
int PaletteEntries(const TIEBitmap& b) { return b.PixelFormat() == ie8p ? b.PaletteLength() : 0; }

// The alpha rows are padded like the bitmap's rows.
size_t AlphaRowLen(const TIEBitmap& b) { return IERowLen(b.Width(), ie8g, b.BitAlignment()); }

}  // namespace

// Must add up to exactly what LayersWriteRaw puts. A 10x2 ie24RGB bitmap with 32-byte rows gives
// 20 + 55 + 64 + 1 = 140, the last 1 being the alpha flag; alpha with 12-byte rows adds 24 + 1 for
// its rows and Full byte, making 165.
uint64_t LayersRawSize(const TIEBitmap& Bitmap) {
  uint64_t n = kRawHeadBytes + 3ull * uint64_t(PaletteEntries(Bitmap)) + kRawMidBytes;
  n += uint64_t(Bitmap.Rowlen()) * uint64_t(Bitmap.Height()) + 1;
  if (Bitmap.HasAlphaChannel()) n += uint64_t(AlphaRowLen(Bitmap)) * uint64_t(Bitmap.Height()) + 1;
  return n;
}

// Puts the head, the pixel rows in ScanLine order with their padding, then the alpha flag and, if
// it is 1, the alpha rows and the Full byte. Exceptions from Put pass through to the caller.
void LayersWriteRaw(const TIEBitmap& Bitmap, const TLayersRawPut& Put) {
  TBytes h;
  h.Raw(kLayersRawTag, 12);
  h.I32(0);
  const int pal = PaletteEntries(Bitmap);
  h.I32(pal);
  for (int i = 0; i < pal; ++i) {
    const TRGB c = Bitmap.Palette()[i];
    h.Raw(&c, 3);
  }
  h.I32(Bitmap.Width());
  h.I32(Bitmap.Height());
  h.U8(uint8_t(Bitmap.PixelFormat()));
  h.U8(0);  // Full: meaningful for alpha channels only
  h.I32(Bitmap.PaletteUsed());
  h.F64(Bitmap.BlackValue);
  h.F64(Bitmap.WhiteValue);
  for (int i = 0; i < 4; ++i) h.I32(Bitmap.ChannelOffset[i]);
  h.U8(Bitmap.EnableChannelOffset ? 1 : 0);
  h.I32(Bitmap.Contrast);
  h.I32(Bitmap.BitAlignment());
  Put(h.Bytes().data(), h.Bytes().size());
  for (int y = 0; y < Bitmap.Height(); ++y) Put(Bitmap.ScanLine(y), size_t(Bitmap.Rowlen()));
  const TIEBitmap* alpha = Bitmap.AlphaChannelPtr();
  const uint8_t has = alpha ? 1 : 0;
  Put(&has, 1);
  if (!alpha) return;
  // Zeroed once, and just Width bytes are overwritten per row, so the padding in the file is zero
  // whatever lies behind the alpha bitmap's own rows.
  std::vector<uint8_t> row(AlphaRowLen(Bitmap), 0);
  for (int y = 0; y < Bitmap.Height(); ++y) {
    std::memcpy(row.data(), alpha->ScanLine(y), size_t(Bitmap.Width()));
    Put(row.data(), row.size());
  }
  const uint8_t full = Bitmap.IsAlphaFull() ? 1 : 0;
  Put(&full, 1);
}

bool LayersReadRawHead(TLayersRawHead& Head, const TLayersRawGet& Get) {
  uint8_t head[kRawHeadBytes];
  if (!Get(head, sizeof head) || std::memcmp(head, kLayersRawTag, 12) != 0) return false;
  // The writer stores 0 here; the reader takes any value that is not negative.
  if (int32_t(LoadLE32(head + 12)) < 0) return false;
  const int32_t pal = int32_t(LoadLE32(head + 16));
  // Bounds the allocation below before the count is used.
  if (pal < 0 || pal > 256) return false;
  Head.Palette.assign(size_t(pal), TRGB());
  if (pal > 0 && !Get(Head.Palette.data(), 3 * size_t(pal))) return false;
  uint8_t mid[kRawMidBytes];
  if (!Get(mid, sizeof mid)) return false;
  Head.Width = int32_t(LoadLE32(mid));
  Head.Height = int32_t(LoadLE32(mid + 4));
  Head.PixelFormat = mid[8];
  if (Head.Width < 0 || Head.Height < 0 || Head.PixelFormat > kLastPixelFormat) return false;
  // A bitmap without a format is valid only when it is 0x0.
  if (Head.PixelFormat == ienull && (Head.Width > 0 || Head.Height > 0)) return false;
  Head.PaletteUsed = LoadLE32(mid + 10);
  const uint64_t bu = LoadLE64(mid + 14), wu = LoadLE64(mid + 22);
  std::memcpy(&Head.BlackValue, &bu, 8);
  std::memcpy(&Head.WhiteValue, &wu, 8);
  for (int i = 0; i < 4; ++i) Head.ChannelOffset[i] = int32_t(LoadLE32(mid + 30 + 4 * i));
  Head.EnableChannelOffset = mid[46] != 0;
  Head.Contrast = int32_t(LoadLE32(mid + 47));
  Head.BitAlignment = int32_t(LoadLE32(mid + kRawMidBytes - 4));
  if (Head.BitAlignment != 8 && Head.BitAlignment != 32) return false;
  // A zero row length for a positive width must stop here: in LayersReadRaw it would make the size
  // product 0, which passes the limit for any height.
  if (Head.Width > 0 && (IERowLen(Head.Width, TIEPixelFormat(Head.PixelFormat), Head.BitAlignment) == 0 ||
                         IERowLen(Head.Width, ie8g, Head.BitAlignment) == 0))
    return false;
  return true;
}

// Builds everything in a local bitmap and swaps it in last, so a failure or exception midway
// leaves Bitmap as it was.
bool LayersReadRaw(TIEBitmap& Bitmap, const TLayersRawGet& Get, uint64_t MaxPixelBytes) {
  TLayersRawHead head;
  if (!LayersReadRawHead(head, Get)) return false;
  const int w = head.Width, h = head.Height, pf = head.PixelFormat, alignment = head.BitAlignment;
  const int pal = int(head.Palette.size());
  const size_t rowlen = IERowLen(w, TIEPixelFormat(pf), alignment);
  const size_t alphaRowlen = IERowLen(w, ie8g, alignment);
  // Checked before allocating: a header must not ask for more than the data can hold.
  if (uint64_t(rowlen) * uint64_t(h) > MaxPixelBytes) return false;

  TIEBitmap b;
  b.SetBitAlignment(alignment);
  if (!b.TryAllocate(w, h, TIEPixelFormat(pf))) return false;
  // The rows are read straight into the bitmap's memory, so its row length has to match the one
  // computed from the head.
  if (size_t(b.Rowlen()) != rowlen) return false;
  for (int y = 0; y < h; ++y)
    if (!Get(b.ScanLine(y), rowlen)) return false;
  if (pal > 0) b.SetPalette(head.Palette.data(), pal);
  // The stored value is read as unsigned, so -1 arrives as 4294967295 and is cut to 256.
  b.SetPaletteUsed(head.PaletteUsed > 256 ? 256 : int(head.PaletteUsed));
  b.BlackValue = head.BlackValue;
  b.WhiteValue = head.WhiteValue;
  std::copy(std::begin(head.ChannelOffset), std::end(head.ChannelOffset), std::begin(b.ChannelOffset));
  b.EnableChannelOffset = head.EnableChannelOffset;
  b.Contrast = head.Contrast;
  uint8_t has = 0;
  if (!Get(&has, 1)) return false;
  if (has == 1) {
    // Checked again with alpha included: with 32-byte and 12-byte rows, height 2 and a limit of
    // 80, the pixels (64) pass but both together (88) do not.
    if (uint64_t(rowlen + alphaRowlen) * uint64_t(h) > MaxPixelBytes) return false;
    TIEBitmap& a = b.AlphaChannel();
    std::vector<uint8_t> row(alphaRowlen);
    for (int y = 0; y < h; ++y) {
      if (!Get(row.data(), row.size())) return false;
      // Copies the width without the padding, so the alpha bitmap's row layout need not match the
      // file's.
      std::memcpy(a.ScanLine(y), row.data(), size_t(w));
    }
    uint8_t full = 0;
    if (!Get(&full, 1)) return false;
  } else if (has != 0) {
    return false;
  }
  Bitmap.Swap(b);
  return true;
}

void SaveRAWToBufferOrStream(const TIEBitmap& Bitmap, std::vector<uint8_t>& Out) {
  // Appends: bytes already in Out stay in front of the raw form.
  Out.reserve(Out.size() + size_t(LayersRawSize(Bitmap)));
  LayersWriteRaw(Bitmap, [&](const void* p, size_t n) {
    Out.insert(Out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  });
}

bool LoadRAWFromBufferOrStream(TIEBitmap& Bitmap, const uint8_t* Data, size_t Size) {
  size_t pos = 0;
  auto get = [&](void* dst, size_t n) {
    // Since pos never exceeds Size, the subtraction cannot wrap, whereas pos + n could.
    if (n > Size - pos) return false;
    std::memcpy(dst, Data + pos, n);
    pos += n;
    return true;
  };
  try {
    // Size serves as the pixel limit, as the rows cannot take more bytes than the buffer holds.
    // Bytes after the raw form are ignored.
    return LayersReadRaw(Bitmap, get, Size);
  } catch (...) {
    return false;
  }
}
