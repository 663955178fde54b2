#pragma once
// TIEBitmap: the pixel container that readers fill and writers read, and TIEMask, the 8-bit
// transparency mask passed between the format code and the front end.
//
// Row 0 is the top row. Rows are padded to BitAlignment bits (32 by default). Layouts:
//   ie1g      1 bit per pixel, most significant bit first, 1 = white
//   ie8p      8-bit palette index (Palette() has 256 entries; PaletteUsed() of them are used)
//   ie8g      8-bit grey
//   ie16g     16-bit grey, native (little-endian) words
//   ie24RGB   blue, green, red bytes
//   ie32RGB   blue, green, red, unused bytes
//   ie32f     32-bit float grey, 0..1
//   ieCMYK    C, M, Y, K bytes, each ink stored inverted (255 - ink)
//   ie48RGB   red, green, blue 16-bit words (TRGB48)
//   ieCIELab  L (0..255), a, b (signed) bytes
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/ie_types.h"

class TIEBringInAhead;

// How conversions to ie1g choose black or white: ieThreshold compares the grey value with 128,
// ieOrdered spreads the error with an 8x8 ordered (Bayer) pattern.
enum TIEDitherMethod { ieOrdered, ieThreshold };

enum TIEPixelFormat { ienull, ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB };

// A set of pixel formats: bit (1u << pf) for each member; the empty set stands for any format.
using TIEPixelFormatSet = uint32_t;
constexpr TIEPixelFormatSet IEPixelFormatSet(std::initializer_list<TIEPixelFormat> formats) {
  TIEPixelFormatSet s = 0;
  for (TIEPixelFormat pf : formats) s |= 1u << unsigned(pf);
  return s;
}

// Bits per pixel of a pixel format (0 for ienull).
int IEBitsPerPixel(TIEPixelFormat pf);

class TIEMask {
public:
  TIEMask() = default;
  // Allocates a w x h mask, every value set to `fill` (255 = opaque). Throws EIEOutOfMemory
  // on an absurd size.
  void Allocate(int w, int h, uint8_t fill = 255);
  void Free();
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool IsEmpty() const { return width_ == 0 || height_ == 0; }
  int Rowlen() const { return width_; }
  uint8_t* ScanLine(int row) { return data_.data() + size_t(row) * size_t(width_); }
  const uint8_t* ScanLine(int row) const { return data_.data() + size_t(row) * size_t(width_); }
  uint8_t GetPixel(int x, int y) const { return ScanLine(y)[x]; }
  void SetPixel(int x, int y, uint8_t v) { ScanLine(y)[x] = v; }
  void Fill(uint8_t v);
  // True when every value is 255 (an opaque mask carries no information and is dropped).
  bool IsFull() const;
  void Assign(const TIEMask& other) { *this = other; }

private:
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> data_;
};

class TIEBitmap {
public:
  TIEBitmap() = default;
  TIEBitmap(int w, int h, TIEPixelFormat pf) { Allocate(w, h, pf); }
  TIEBitmap(const TIEBitmap& other) { Assign(other); }
  TIEBitmap& operator=(const TIEBitmap& other) {
    if (this != &other) Assign(other);
    return *this;
  }
  // A moved-from bitmap is empty (with its 256-entry palette).
  TIEBitmap(TIEBitmap&& other) noexcept { Swap(other); }
  TIEBitmap& operator=(TIEBitmap&& other) noexcept {
    if (this != &other) {
      TIEBitmap tmp;
      tmp.Swap(other);
      Swap(tmp);
    }
    return *this;
  }
  void Swap(TIEBitmap& other) noexcept;
  ~TIEBitmap();

  // Largest byte count of one bitmap's pixels (default 4 GiB); larger requests are refused
  // so that a hostile header cannot take the machine. Process-wide.
  static void SetAllocationLimit(uint64_t bytes);
  static uint64_t AllocationLimit();

  // Allocates w x h pixels of format pf, zero-filled (an ie8p palette is reset to black).
  // Drops the alpha channel. Throws EIEOutOfMemory when the size overflows, is negative or
  // exceeds the limit; TryAllocate returns false instead and leaves the bitmap empty.
  // The bitmap's block is kept when it is large enough (and not more than twice the size), so
  // reloading an image of the same size touches no fresh memory.
  void Allocate(int w, int h, TIEPixelFormat pf);
  bool TryAllocate(int w, int h, TIEPixelFormat pf) noexcept;
  // The same for code that writes every pixel itself: the pixel bytes are left as the block
  // holds them (only the padding at the end of each row is zeroed).
  void AllocateUninitialized(int w, int h, TIEPixelFormat pf);
  bool TryAllocateUninitialized(int w, int h, TIEPixelFormat pf) noexcept;
  // TryAllocateUninitialized for a caller that is about to write every row at once (a decoder
  // with no large buffers of its own), from the top, or with a second writer from `splitRow`
  // (> 0) on: the pages of a fresh block come in at once, or for a large block on a helper
  // thread (`ahead`) a little ahead of the rows, instead of a fault each as they are first
  // written. The writers report their rows through ahead->Written (writer 0 from the top,
  // writer 1 from `splitRow`) while `ahead` lives; the bitmap's block must outlive it. `ahead`
  // stays null where a thread would not pay (a smaller block, or one kept from before).
  bool TryAllocateRows(int w, int h, TIEPixelFormat pf, std::unique_ptr<TIEBringInAhead>& ahead,
                       int splitRow = 0) noexcept;
  void FreeImage();  // back to an empty ienull bitmap

  // Bytes the block can hold without being replaced.
  size_t Capacity() const { return capacity_; }
  // For routines that rebuild the pixels in place into a larger image: makes the block hold at
  // least `bytes` bytes, keeping the current bytes where they are (ScanLine stays valid). False,
  // with the bitmap unchanged, when the memory cannot be had.
  bool ReserveBytes(size_t bytes) noexcept;
  // Gives the bitmap a new size and format over the bytes its block holds, without moving or
  // clearing any (the caller has written the rows at the new row length). Drops the alpha
  // channel. Throws EIEOutOfMemory when the size is invalid or the block too small.
  void SetSizeOverBytes(int w, int h, TIEPixelFormat pf);

  int Width() const { return width_; }
  int Height() const { return height_; }
  // Change one dimension keeping the pixels that still fit (new area zero-filled).
  void SetWidth(int w);
  void SetHeight(int h);
  void Resize(int w, int h);
  // The same, filling the new area with `background` and, in the alpha channel, `newAlpha`
  // (an alpha channel is created for a value below 255).
  void Resize(int w, int h, TRGB background, uint8_t newAlpha = 255);
  bool IsEmpty() const { return width_ == 0 || height_ == 0 || pf_ == ienull; }

  TIEPixelFormat PixelFormat() const { return pf_; }
  // Converts the pixels to another format (see ConvertToPixelFormat).
  void SetPixelFormat(TIEPixelFormat pf) { ConvertToPixelFormat(pf); }
  int BitCount() const { return IEBitsPerPixel(pf_); }
  int ChannelCount() const;

  // Row padding in bits: 32 (rows start on 4-byte boundaries) or 8 (contiguous bytes).
  int BitAlignment() const { return bitAlignment_; }
  void SetBitAlignment(int bits);  // keeps the pixels
  int Rowlen() const { return rowlen_; }
  int GetRowLen() const { return rowlen_; }
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }

  uint8_t* ScanLine(int row) { return data_.get() + size_t(row) * size_t(rowlen_); }
  const uint8_t* ScanLine(int row) const { return data_.get() + size_t(row) * size_t(rowlen_); }
  uint8_t* GetScanLine(int row) { return ScanLine(row); }
  size_t DataSize() const { return size_t(rowlen_) * size_t(height_); }

  // Palette of ie8p bitmaps: always 256 entries, PaletteUsed() of them meaningful.
  TRGB* Palette() { return palette_.data(); }
  const TRGB* Palette() const { return palette_.data(); }
  int PaletteLength() const { return 256; }
  int PaletteUsed() const { return paletteUsed_; }
  void SetPaletteUsed(int n) { paletteUsed_ = n < 0 ? 0 : (n > 256 ? 256 : n); }
  void SetPalette(const TRGB* colors, int count);

  // Pixel access helpers (no bounds checks beyond debug asserts).
  TRGB& Pixels_ie24RGB(int x, int y) { return reinterpret_cast<TRGB*>(ScanLine(y))[x]; }
  bool Pixels_ie1g(int x, int y) const { return (ScanLine(y)[x >> 3] >> (7 - (x & 7))) & 1; }
  void SetPixels_ie1g(int x, int y, bool white);
  // The colour of a pixel of any format (CMYK and Lab converted by the fixed formulas).
  TRGB GetPixelRGB(int x, int y) const;

  // The 8-bit alpha channel (an ie8g bitmap of the same size, 255 = opaque), created fully
  // opaque on first access.
  TIEBitmap& AlphaChannel();
  const TIEBitmap* AlphaChannelPtr() const { return alpha_.get(); }
  bool HasAlphaChannel() const { return alpha_ != nullptr; }
  // True when there is no alpha channel or every value of it is 255.
  bool IsAlphaFull() const;
  void RemoveAlphaChannel() { alpha_.reset(); }
  // Copies a mask of the same size into the alpha channel.
  void CopyFromTIEMask(const TIEMask& mask);
  // Copies the alpha channel into a mask (a full mask when there is no alpha channel).
  void CopyToTIEMask(TIEMask& mask) const;

  // Display window of ie16g images: values at or below BlackValue show black, at or above
  // WhiteValue white. AutoCalcBWValues sets them to the smallest and largest pixel value.
  double BlackValue = 0;
  double WhiteValue = 0;
  void AutoCalcBWValues();

  // Conversions to ie1g (except of two-colour images) use this method.
  TIEDitherMethod DefaultDitherMethod = ieThreshold;
  // The ICC input profile of the image when the reader did not apply it to the pixels: its bytes
  // as found in the file (empty: none, or the colours are already converted).
  std::vector<uint8_t> ColorProfile;
  // Display adjustments kept with the image (the layered-image file stores them): per-channel
  // offsets added when EnableChannelOffset is set, and a contrast amount (0: none).
  int32_t ChannelOffset[4] = {0, 0, 0, 0};
  bool EnableChannelOffset = false;
  int32_t Contrast = 0;

  // Deep copy: pixels, palette, alpha channel and the attributes above.
  void Assign(const TIEBitmap& other);
  // Fills every pixel with one colour (converted to the pixel format).
  void Fill(TRGB color);

  // Conversions between every pair of formats, through 24-bit colour where no direct path
  // exists. To ie1g: grey threshold at 128 (unless exactly two colours, see CopyAndConvertFormat);
  // to ie8p: exact palette when the image has at most 256 colours, else a uniform 6x7x6 cube.
  void ConvertToPixelFormat(TIEPixelFormat pf);
  // True when the pixel format is in `allowed` (or the set is empty). Otherwise, with
  // convert, converts to ie24RGB when allowed, else to the first allowed format, and answers
  // true; without convert answers false.
  bool CheckFormat(TIEPixelFormatSet allowed, bool convert);
  // True for ie1g, ie8g, ie16g and ie32f; for ie8p whose used palette entries are grey; for
  // ie24RGB/ie32RGB/ie48RGB/ieCMYK/ieCIELab whose pixels are all grey.
  bool IsGrayScale() const;
  // True when every pixel of an ie1g/ie8p/ie24RGB bitmap takes one of at most two colours;
  // then c0 and c1 hold them.
  bool IsTwoColors(TRGB& c0, TRGB& c1) const;

private:
  // Gives `to` this bitmap's attributes (dither method, profile, offsets, contrast).
  void MoveAttributesTo(TIEBitmap& to);
  void Reshape(int w, int h);
  // Checks the size and sets the bitmap up for it; `zero`: the pixels must read as zero;
  // `rows`: the caller brings the pages in itself (TryAllocateRows). True when the block is a
  // fresh one.
  bool AllocateBlock(int w, int h, TIEPixelFormat pf, bool zero, bool rows = false);
  struct BlockDeleter;
  static bool NewBlock(size_t bytes, bool zero, std::unique_ptr<uint8_t[], BlockDeleter>& block,
                       size_t& capacity, bool rows = false) noexcept;

  int width_ = 0, height_ = 0;
  TIEPixelFormat pf_ = ienull;
  int bitAlignment_ = 32;
  int rowlen_ = 0;
  // Small blocks come from malloc/calloc; large ones are mapped for huge pages (platform/memory.h)
  // and remember their mapped length, which frees them.
  struct BlockDeleter {
    BlockDeleter() noexcept : mapped(0) {}
    explicit BlockDeleter(size_t len) noexcept : mapped(len) {}
    void operator()(uint8_t* p) const noexcept;
    size_t mapped;
  };
  std::unique_ptr<uint8_t[], BlockDeleter> data_;
  size_t capacity_ = 0;
  std::vector<TRGB> palette_ = std::vector<TRGB>(256);
  int paletteUsed_ = 0;
  std::unique_ptr<TIEBitmap> alpha_;
};

// Row length in bytes of w pixels of format pf padded to `alignmentBits`; 0 on overflow.
size_t IERowLen(int w, TIEPixelFormat pf, int alignmentBits = 32);

// Copies src into dst converted to pixel format pf (dst is reallocated).
void CopyAndConvertFormat(const TIEBitmap& src, TIEBitmap& dst, TIEPixelFormat pf);
