/*
 * Manages the pixel memory of a bitmap and its 8-bit mask, and converts pictures between pixel
 * formats. Most sizing goes through AllocateBlock, which checks the limits, reuses or replaces the
 * block and resets palette, alpha and black/white values; the Try methods turn its exceptions into
 * false and an empty bitmap. Conversion mostly runs row by row through 8-bit B,G,R triplets, while
 * some 16-bit and float pairs have direct paths, and the 1-bit and palette targets are built from
 * the whole picture. Reshaping and converting fill a second bitmap and then move it into this one,
 * so the old pixels survive a failed allocation.
 */
#include "platform/bitmap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "platform/exceptions.h"
#include "platform/imageproc.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

// Limit in bytes, 4 GiB at the start, shared by masks and bitmaps; atomic because it may be set
// while another thread allocates.
std::atomic<uint64_t> gAllocationLimit{uint64_t(4) << 30};

// Rounds by adding 0.5 and truncating, so 127.5 gives 128. The range tests come before the cast
// because converting an out-of-range double to int is undefined. NaN passes both tests, so callers
// must filter it first, as the ie32f case of RowToRGB does.
inline uint8_t Clamp8f(double v) { return uint8_t(v <= 0 ? 0 : (v >= 255 ? 255 : int(v + 0.5))); }

// Rounded scaling that exactly undoes the widening by 257 used elsewhere: 100 * 257 = 25700 comes
// back as 100. The largest product still fits 32 bits.
inline uint8_t To8(uint16_t v) { return uint8_t((uint32_t(v) * 255 + 32767) / 65535); }

inline uint8_t Grey(uint8_t r, uint8_t g, uint8_t b) {
  TRGB c;
  c.r = r;
  c.g = g;
  c.b = b;
  return IEGrayOf(c);
}

// sRGB <-> CIE L*a*b* (D65) by the fixed formulas.
double SrgbToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
// The result is already scaled to 0..255 for Clamp8f, whereas SrgbToLinear takes its input in
// 0..1.
double LinearToSrgb(double c) {
  c = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
  return c * 255.0;
}
// Reference white: L = 100 with a = b = 0 gives exactly these X, Y, Z values, which the matrix in
// LabToRGB turns into R = G = B = 1 within rounding.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

// The L byte spreads 0..100 over 0..255, while a and b are signed whole units. For example 255, 0,
// 0 makes fx = fy = fz = 1 and ends as 255, 255, 255.
TRGB LabToRGB(uint8_t lByte, int8_t a, int8_t b) {
  double L = lByte * 100.0 / 255.0;
  double fy = (L + 16.0) / 116.0, fx = fy + a / 500.0, fz = fy - b / 200.0;
  // Inverse of the f used in RGBToLab: a cube above 6/29 and a straight line below it. Both switch
  // at the same point, since (6/29)^3 = 216/24389.
  auto finv = [](double t) { return t > 6.0 / 29.0 ? t * t * t : 3.0 * (6.0 / 29.0) * (6.0 / 29.0) * (t - 4.0 / 29.0); };
  double X = kXn * finv(fx), Y = kYn * finv(fy), Z = kZn * finv(fz);
  double r = 3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z;
  double g = -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z;
  double bl = 0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z;
  TRGB c;
  // Lab can express colours outside sRGB, which come out below 0 or above 1 here; each channel is
  // clipped on its own before the gamma curve.
  c.r = Clamp8f(LinearToSrgb(std::clamp(r, 0.0, 1.0)));
  c.g = Clamp8f(LinearToSrgb(std::clamp(g, 0.0, 1.0)));
  c.b = Clamp8f(LinearToSrgb(std::clamp(bl, 0.0, 1.0)));
  return c;
}

void RGBToLab(const TRGB& c, uint8_t* out) {
  // Built once, on the first call, with the thread-safe initialisation of a local static. It saves
  // three pow calls per pixel.
  static const auto lut = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) t[size_t(i)] = SrgbToLinear(i / 255.0);
    return t;
  }();
  double r = lut[c.r], g = lut[c.g], b = lut[c.b];
  double X = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / kXn;
  double Y = (0.2126729 * r + 0.7151522 * g + 0.0721750 * b) / kYn;
  double Z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / kZn;
  auto f = [](double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0; };
  double fx = f(X), fy = f(Y), fz = f(Z);
  double L = 116.0 * fy - 16.0, A = 500.0 * (fx - fy), B = 200.0 * (fy - fz);
  out[0] = Clamp8f(L * 255.0 / 100.0);
  // a and b are rounded to whole units, limited to a signed byte and stored as its bit pattern;
  // readers must cast the byte back through int8_t, as RowToRGB does.
  out[1] = uint8_t(int8_t(std::clamp(std::lround(A), -128L, 127L)));
  out[2] = uint8_t(int8_t(std::clamp(std::lround(B), -128L, 127L)));
}

// One row of any format (pixels x0 .. x0+n-1) to B,G,R triplets.
void RowToRGB(const uint8_t* src, TIEPixelFormat pf, const TRGB* pal, int x0, int n, TRGB* dst) {
  // pal is read just for ie8p and must then hold 256 entries, because pixel values are not checked
  // against the used count. ienull leaves dst untouched.
  switch (pf) {
    case ie1g:
      for (int i = 0; i < n; ++i) {
        int x = x0 + i;
        // The leftmost pixel sits in the highest bit: x = 10 reads byte 1 and shifts it by 5.
        uint8_t v = ((src[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
        dst[i] = TRGB{v, v, v};
      }
      break;
    case ie8p:
      for (int i = 0; i < n; ++i) dst[i] = pal[src[x0 + i]];
      break;
    case ie8g:
      for (int i = 0; i < n; ++i) {
        uint8_t v = src[x0 + i];
        dst[i] = TRGB{v, v, v};
      }
      break;
    case ie16g:
      for (int i = 0; i < n; ++i) {
        uint16_t w;
        // Samples are copied out with memcpy, so the row pointer needs no particular alignment.
        std::memcpy(&w, src + size_t(x0 + i) * 2, 2);
        uint8_t v = To8(w);
        dst[i] = TRGB{v, v, v};
      }
      break;
    case ie24RGB:
      // Relies on TRGB being three packed bytes in B,G,R order, the same layout as the pixels.
      std::memcpy(dst, src + size_t(x0) * 3, size_t(n) * 3);
      break;
    case ie32RGB:
      for (int i = 0; i < n; ++i) {
        const uint8_t* p = src + size_t(x0 + i) * 4;
        dst[i] = TRGB{p[0], p[1], p[2]};
      }
      break;
    case ie32f:
      for (int i = 0; i < n; ++i) {
        float f;
        std::memcpy(&f, src + size_t(x0 + i) * 4, 4);
        // NaN becomes black before it can reach the integer cast; 0..1 is the nominal range and
        // values outside it are clipped.
        uint8_t v = std::isnan(f) ? 0 : Clamp8f(double(f) * 255.0);
        dst[i] = TRGB{v, v, v};
      }
      break;
    case ieCMYK:
      // Inks are stored inverted, so each colour channel is simply (255-ink) * (255-K) / 255.
      for (int i = 0; i < n; ++i) {
        const uint8_t* p = src + size_t(x0 + i) * 4;
        unsigned k = p[3];
        // Adding 127 rounds the division. An inverted ink of 200 with K = 128 gives (25600 + 127)
        // / 255 = 100.
        dst[i].r = uint8_t((p[0] * k + 127) / 255);
        dst[i].g = uint8_t((p[1] * k + 127) / 255);
        dst[i].b = uint8_t((p[2] * k + 127) / 255);
      }
      break;
    case ie48RGB:
      for (int i = 0; i < n; ++i) {
        uint16_t w[3];
        std::memcpy(w, src + size_t(x0 + i) * 6, 6);
        // 48-bit pixels store red first, the opposite of the 24-bit order, so the words are taken
        // in reverse.
        dst[i] = TRGB{To8(w[2]), To8(w[1]), To8(w[0])};
      }
      break;
    case ieCIELab:
      for (int i = 0; i < n; ++i) {
        const uint8_t* p = src + size_t(x0 + i) * 3;
        dst[i] = LabToRGB(p[0], int8_t(p[1]), int8_t(p[2]));
      }
      break;
    case ienull:
      break;
  }
}

// One row of B,G,R triplets to any format except ie1g and ie8p (which need the whole image).
void RowFromRGB(const TRGB* src, int n, TIEPixelFormat pf, uint8_t* dst) {
  switch (pf) {
    case ie8g:
      for (int i = 0; i < n; ++i) dst[i] = Grey(src[i].r, src[i].g, src[i].b);
      break;
    case ie16g:
      for (int i = 0; i < n; ++i) {
        // Multiplying by 257 repeats the byte in both halves, so 255 becomes 65535 and To8
        // restores the original value.
        uint16_t w = uint16_t(Grey(src[i].r, src[i].g, src[i].b) * 257);
        std::memcpy(dst + size_t(i) * 2, &w, 2);
      }
      break;
    case ie24RGB:
      std::memcpy(dst, src, size_t(n) * 3);
      break;
    case ie32RGB:
      for (int i = 0; i < n; ++i) {
        uint8_t* p = dst + size_t(i) * 4;
        p[0] = src[i].b;
        p[1] = src[i].g;
        p[2] = src[i].r;
        p[3] = 0;
      }
      break;
    case ie32f:
      for (int i = 0; i < n; ++i) {
        float f = Grey(src[i].r, src[i].g, src[i].b) / 255.0f;
        std::memcpy(dst + size_t(i) * 4, &f, 4);
      }
      break;
    case ieCMYK:
      for (int i = 0; i < n; ++i) {
        uint8_t* p = dst + size_t(i) * 4;
        // The brightest channel becomes K and the others are stored relative to it. R,G,B =
        // 200,100,50 gives 255,128,64 with K = 200, which RowToRGB turns back into 200,100,50.
        unsigned mx = std::max({src[i].r, src[i].g, src[i].b});
        // Black has no brightest channel to divide by, so it is written as no colour ink (255
        // inverted) and full black (0 inverted).
        if (mx == 0) {
          p[0] = p[1] = p[2] = 255;
          p[3] = 0;
        } else {
          p[0] = uint8_t((src[i].r * 255u + mx / 2) / mx);
          p[1] = uint8_t((src[i].g * 255u + mx / 2) / mx);
          p[2] = uint8_t((src[i].b * 255u + mx / 2) / mx);
          p[3] = uint8_t(mx);
        }
      }
      break;
    case ie48RGB:
      for (int i = 0; i < n; ++i) {
        uint16_t w[3] = {uint16_t(src[i].r * 257), uint16_t(src[i].g * 257), uint16_t(src[i].b * 257)};
        std::memcpy(dst + size_t(i) * 6, w, 6);
      }
      break;
    case ieCIELab:
      for (int i = 0; i < n; ++i) RGBToLab(src[i], dst + size_t(i) * 3);
      break;
    // dst is left as it is for these; ConvertToPixelFormat builds 1-bit and palette rows itself.
    case ie1g:
    case ie8p:
    case ienull:
      break;
  }
}

// The key uses 24 bits, which leaves 0xFFFFFFFF free to mean "no colour yet" in the palette
// conversion.
inline uint32_t Key(const TRGB& c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }

std::string SizeText(int w, int h) { return std::to_string(w) + " x " + std::to_string(h); }

}  // namespace

int IEBitsPerPixel(TIEPixelFormat pf) {
  switch (pf) {
    case ie1g: return 1;
    case ie8p:
    case ie8g: return 8;
    case ie16g: return 16;
    case ie24RGB:
    case ieCIELab: return 24;
    case ie32f:
    case ieCMYK:
    case ie32RGB: return 32;
    case ie48RGB: return 48;
    case ienull: return 0;
  }
  return 0;
}

// Returns the bytes of one row padded to the alignment. Zero means either nothing to store or a
// row that is too long, so a caller with w > 0 has to treat zero as an error.
size_t IERowLen(int w, TIEPixelFormat pf, int alignmentBits) {
  if (w <= 0 || alignmentBits <= 0) return 0;
  uint64_t bits = uint64_t(w) * uint64_t(IEBitsPerPixel(pf));
  uint64_t a = uint64_t(alignmentBits);
  // Rounds up to a whole number of alignment units. Five 24-bit pixels are 120 bits: padded to 32
  // they become 128 bits or 16 bytes, padded to 8 they stay at 15 bytes.
  uint64_t padded = (bits + a - 1) / a * a;
  uint64_t bytes = padded / 8;
  // Bitmaps keep the row length in an int, so anything longer is refused here.
  if (bytes > uint64_t(std::numeric_limits<int>::max())) return 0;
  return size_t(bytes);
}

// ---------------------------------------------------------------------------------------------
// TIEMask

void TIEMask::Allocate(int w, int h, uint8_t fill) {
  // A mask takes one byte per pixel, so the pixel count can be compared directly with the byte
  // limit.
  if (w < 0 || h < 0 || uint64_t(w) * uint64_t(h) > TIEBitmap::AllocationLimit())
    throw EIEOutOfMemory("Mask too large: " + SizeText(w, h));
  // The new buffer is filled completely before it replaces the old one; if memory runs out the
  // mask keeps its previous size and content.
  std::vector<uint8_t> d;
  try {
    d.assign(size_t(w) * size_t(h), fill);
  } catch (const std::bad_alloc&) {
    throw EIEOutOfMemory("Out of memory for a mask of " + SizeText(w, h));
  }
  data_ = std::move(d);
  width_ = w;
  height_ = h;
}

void TIEMask::Free() {
  data_.clear();
  // clear() alone keeps the capacity; this asks the vector to give the memory back too.
  data_.shrink_to_fit();
  width_ = height_ = 0;
}

void TIEMask::Fill(uint8_t v) { std::fill(data_.begin(), data_.end(), v); }

// An empty mask counts as full, since no value differs from 255.
bool TIEMask::IsFull() const {
  return std::all_of(data_.begin(), data_.end(), [](uint8_t v) { return v == 255; });
}

// ---------------------------------------------------------------------------------------------
// TIEBitmap

TIEBitmap::~TIEBitmap() = default;

// A field added to the class must be added here too, or it stays behind when two bitmaps exchange
// contents.
void TIEBitmap::Swap(TIEBitmap& o) noexcept {
  std::swap(width_, o.width_);
  std::swap(height_, o.height_);
  std::swap(pf_, o.pf_);
  std::swap(bitAlignment_, o.bitAlignment_);
  std::swap(rowlen_, o.rowlen_);
  std::swap(data_, o.data_);
  std::swap(capacity_, o.capacity_);
  std::swap(palette_, o.palette_);
  std::swap(paletteUsed_, o.paletteUsed_);
  std::swap(alpha_, o.alpha_);
  std::swap(BlackValue, o.BlackValue);
  std::swap(WhiteValue, o.WhiteValue);
  std::swap(DefaultDitherMethod, o.DefaultDitherMethod);
  std::swap(ColorProfile, o.ColorProfile);
  std::swap(ChannelOffset, o.ChannelOffset);
  std::swap(EnableChannelOffset, o.EnableChannelOffset);
  std::swap(Contrast, o.Contrast);
}

// Carries over settings that a fresh allocation does not set. The colour profile is moved out
// rather than copied, so call this just before this bitmap is overwritten, as Reshape and
// ConvertToPixelFormat do.
void TIEBitmap::MoveAttributesTo(TIEBitmap& to) {
  to.DefaultDitherMethod = DefaultDitherMethod;
  to.ColorProfile = std::move(ColorProfile);
  std::copy(std::begin(ChannelOffset), std::end(ChannelOffset), std::begin(to.ChannelOffset));
  to.EnableChannelOffset = EnableChannelOffset;
  to.Contrast = Contrast;
}

void TIEBitmap::SetAllocationLimit(uint64_t bytes) { gAllocationLimit.store(bytes); }
uint64_t TIEBitmap::AllocationLimit() { return gAllocationLimit.load(); }

// A non-zero mapped value is the length of a mapped block and is needed to unmap it; zero marks a
// block from malloc or calloc. The two kinds must not be mixed up.
void TIEBitmap::BlockDeleter::operator()(uint8_t* p) const noexcept {
  if (mapped) IEUnmapBlock(p, mapped);
  else std::free(p);
}

// Reports failure by returning false, and then leaves block and capacity unchanged. Blocks from
// kIELargeBlock bytes up are mapped, smaller ones come from the C heap.
bool TIEBitmap::NewBlock(size_t bytes, bool zero, std::unique_ptr<uint8_t[], BlockDeleter>& block,
                         size_t& capacity, bool rows) noexcept {
  if (bytes >= kIELargeBlock) {
    size_t cap = 0;
    // The last argument is false just for a row-wise request of at least kIEAheadBlock bytes, the
    // size from which TryAllocateRows hands the block to a TIEBringInAhead.
    uint8_t* p = IEMapBlock(bytes, cap, !rows || bytes < kIEAheadBlock);
    if (!p) return false;
    block = std::unique_ptr<uint8_t[], BlockDeleter>(p, BlockDeleter{cap});
    capacity = cap;
    return true;
  }
  void* p = zero ? std::calloc(bytes, 1) : std::malloc(bytes);
  if (!p) return false;
  // The pixels are about to be written: one call brings in the pages of a fresh block instead
  // of a fault per 4 KiB page (a 1 MP picture's block is 3 MB, some 730 pages).
  if (bytes >= kIEPrefaultBlock) IEPrefault(p, bytes);
  block = std::unique_ptr<uint8_t[], BlockDeleter>(static_cast<uint8_t*>(p), BlockDeleter{});
  capacity = bytes;
  return true;
}

// Gives the bitmap a new size and format and returns true if it got a new block, false if it kept
// the old one. Failures throw before any member changes. Without zero the pixel content is
// undefined, and a kept block still shows old bytes.
bool TIEBitmap::AllocateBlock(int w, int h, TIEPixelFormat pf, bool zero, bool rows) {
  if (w < 0 || h < 0) throw EIEOutOfMemory("Invalid bitmap size " + SizeText(w, h));
  if (pf == ienull && (w > 0 || h > 0)) throw EIEOutOfMemory("Invalid pixel format");
  // The row length follows the current alignment, so callers that want another one must set
  // bitAlignment_ beforehand.
  size_t rl = IERowLen(w, pf, bitAlignment_);
  if (w > 0 && rl == 0) throw EIEOutOfMemory("Bitmap too large: " + SizeText(w, h));
  // Both factors fit in an int, so the 64-bit product cannot overflow.
  uint64_t bytes = uint64_t(rl) * uint64_t(h);
  if (bytes > AllocationLimit() || bytes > uint64_t(std::numeric_limits<size_t>::max() / 2))
    throw EIEOutOfMemory("Bitmap too large: " + SizeText(w, h));
  const size_t n = size_t(bytes);
  bool zeroed = zero, fresh = false;
  // With a capacity of 3,000,000 bytes, requests from 1,500,000 to 3,000,000 keep the block, while
  // 1,000,000 gets a new, smaller one.
  if (n > 0 && data_ && capacity_ >= n && n >= capacity_ / 2) {
    // Keep the block: its pages are already in memory (a block much larger than needed is
    // given back instead).
    if (zero) std::memset(data_.get(), 0, n);
  } else {
    std::unique_ptr<uint8_t[], BlockDeleter> d;
    size_t cap = 0;
    if (n > 0 && !NewBlock(n, zero, d, cap, rows))
      throw EIEOutOfMemory("Out of memory for a bitmap of " + SizeText(w, h));
    zeroed = zero || d.get_deleter().mapped != 0;  // fresh mappings read as zero
    fresh = true;
    // The old block is released here, after the new one exists. Old pixels thus survive a failure,
    // at the price of holding both blocks for a moment. A request for zero bytes leaves data_
    // null.
    data_ = std::move(d);
    capacity_ = cap;
  }
  width_ = w;
  height_ = h;
  pf_ = pf;
  rowlen_ = int(rl);
  if (!zeroed) {
    // Writers may store whole rows: the padding must not carry stale bytes.
    const size_t used = size_t((uint64_t(w) * uint64_t(IEBitsPerPixel(pf)) + 7) / 8);
    // For example, a 1-bit row of 5 pixels aligned to 32 bits uses 1 byte, and the other 3 are
    // cleared.
    if (used < rl)
      for (int y = 0; y < h; ++y) std::memset(ScanLine(y) + used, 0, rl - used);
  }
  // Alpha goes on every successful allocation, so a caller that still needs it has to move it out
  // first, as Assign and Reshape do.
  alpha_.reset();
  std::fill(palette_.begin(), palette_.end(), TRGB{});
  // A new palette bitmap counts all 256 entries as used, so Fill finds no free entry in it until
  // SetPalette lowers the count.
  paletteUsed_ = pf == ie8p ? 256 : 0;
  BlackValue = 0;
  // 16-bit grey starts with the full range; the other formats start with both values at 0.
  WhiteValue = pf == ie16g ? 65535 : 0;
  return fresh;
}

void TIEBitmap::Allocate(int w, int h, TIEPixelFormat pf) { AllocateBlock(w, h, pf, true); }
void TIEBitmap::AllocateUninitialized(int w, int h, TIEPixelFormat pf) { AllocateBlock(w, h, pf, false); }

bool TIEBitmap::TryAllocateUninitialized(int w, int h, TIEPixelFormat pf) noexcept {
  try {
    AllocateBlock(w, h, pf, false);
    return true;
  } catch (...) {
    // The image is freed so that false means an empty bitmap, not a leftover of the previous
    // picture.
    FreeImage();
    return false;
  }
}

// For writers that fill the picture row by row. On success ahead may still be null: when the block
// was reused, is not mapped or is small, or when the helper could not be created. A non-null
// helper works on this bitmap's block, so it must not outlive that block.
bool TIEBitmap::TryAllocateRows(int w, int h, TIEPixelFormat pf, std::unique_ptr<TIEBringInAhead>& ahead,
                                int splitRow) noexcept {
  // An earlier helper may have been given the block that AllocateBlock is about to release, so it
  // goes first.
  ahead.reset();
  bool fresh = false;
  try {
    fresh = AllocateBlock(w, h, pf, false, true);
  } catch (...) {
    FreeImage();
    return false;
  }
  // A reused block already has its pages in memory, so just a fresh mapping needs this.
  if (fresh && data_ && data_.get_deleter().mapped) {
    if (DataSize() < kIEAheadBlock) {
      // Not worth a thread: the pages come in now, in a few calls.
      IEBringInMappedBlock(data_.get(), DataSize());
      return true;
    }
    try {
      // A split row strictly inside the picture gives two starting offsets: row 500 with 3000-byte
      // rows gives 0 and 1,500,000. Any other value means a single start.
      if (splitRow > 0 && splitRow < h)
        ahead = std::make_unique<TIEBringInAhead>(data_.get(), DataSize(),
                                                  std::initializer_list<size_t>{0, size_t(splitRow) * size_t(rowlen_)});
      else
        ahead = std::make_unique<TIEBringInAhead>(data_.get(), DataSize());
    } catch (...) {
      // The pages come in as they are written.
    }
  }
  return true;
}

// Enlarges the block while size, format and existing bytes stay the same. On false the old block
// is still in place. The added bytes have no defined content.
bool TIEBitmap::ReserveBytes(size_t bytes) noexcept {
  if (bytes <= capacity_) return true;
  if (bytes > AllocationLimit()) return false;
  if (data_ && data_.get_deleter().mapped) {
    size_t cap = capacity_;
    uint8_t* p = IEGrowMappedBlock(data_.get(), cap, bytes);
    if (!p) return false;
    (void)data_.release();  // its pages now live in the new block
    // The new deleter has to carry the new length, because that is what the unmapping uses.
    data_ = std::unique_ptr<uint8_t[], BlockDeleter>(p, BlockDeleter{cap});
    capacity_ = cap;
    return true;
  }
  std::unique_ptr<uint8_t[], BlockDeleter> d;
  size_t cap = 0;
  if (!NewBlock(bytes, false, d, cap)) return false;
  if (data_) std::memcpy(d.get(), data_.get(), std::min(DataSize(), capacity_));
  data_ = std::move(d);
  capacity_ = cap;
  return true;
}

// Lays a new size and format over the bytes already in the block without touching or clearing
// them. It does not allocate pixel memory and throws if the block is too small, so call
// ReserveBytes first when more room is needed. Palette, alpha and black/white values are reset as
// in AllocateBlock.
void TIEBitmap::SetSizeOverBytes(int w, int h, TIEPixelFormat pf) {
  if (w < 0 || h < 0 || (pf == ienull && (w > 0 || h > 0)))
    throw EIEOutOfMemory("Invalid bitmap size " + SizeText(w, h));
  const size_t rl = IERowLen(w, pf, bitAlignment_);
  if (w > 0 && rl == 0) throw EIEOutOfMemory("Bitmap too large: " + SizeText(w, h));
  if (uint64_t(rl) * uint64_t(h) > capacity_) throw EIEOutOfMemory("Bitmap block too small for " + SizeText(w, h));
  width_ = w;
  height_ = h;
  pf_ = pf;
  rowlen_ = int(rl);
  alpha_.reset();
  std::fill(palette_.begin(), palette_.end(), TRGB{});
  paletteUsed_ = pf == ie8p ? 256 : 0;
  BlackValue = 0;
  WhiteValue = pf == ie16g ? 65535 : 0;
}

bool TIEBitmap::TryAllocate(int w, int h, TIEPixelFormat pf) noexcept {
  try {
    Allocate(w, h, pf);
    return true;
  } catch (...) {
    FreeImage();
    return false;
  }
}

// Bit alignment, palette colours, colour profile and the dither, channel and contrast settings
// survive; just the used count of the palette is cleared.
void TIEBitmap::FreeImage() {
  data_.reset();
  capacity_ = 0;
  width_ = height_ = 0;
  rowlen_ = 0;
  pf_ = ienull;
  alpha_.reset();
  paletteUsed_ = 0;
}

// The fourth byte of ie32RGB is not counted as a channel.
int TIEBitmap::ChannelCount() const {
  switch (pf_) {
    case ie24RGB:
    case ie32RGB:
    case ie48RGB:
    case ieCIELab: return 3;
    case ieCMYK: return 4;
    case ienull: return 0;
    default: return 1;
  }
}

// Crops or extends with the top-left corner fixed; new pixels are zero bytes. The format test lets
// an unallocated bitmap get a format even when asked for its present size of 0 x 0.
void TIEBitmap::Reshape(int w, int h) {
  if (w == width_ && h == height_ && pf_ != ienull) return;
  TIEBitmap n;
  // Must be set before Allocate, which works out the row length from it.
  n.bitAlignment_ = bitAlignment_;
  // A bitmap that was never allocated takes the usual 24-bit format when given a size.
  n.Allocate(w, h, pf_ == ienull ? ie24RGB : pf_);
  int cw = std::min(w, width_), ch = std::min(h, height_);
  if (cw > 0 && ch > 0) {
    size_t bytes = (uint64_t(cw) * uint64_t(IEBitsPerPixel(pf_)) + 7) / 8;
    int tailBits = int((uint64_t(cw) * uint64_t(IEBitsPerPixel(pf_))) % 8);
    for (int y = 0; y < ch; ++y) {
      uint8_t* d = n.ScanLine(y);
      std::memcpy(d, ScanLine(y), bytes);
      // For 10 one-bit pixels, bytes is 2 and tailBits is 2, so the mask is 0xC0 and keeps the top
      // two bits. Without it, stale bits would show up as pixels when the picture grows.
      if (tailBits) d[bytes - 1] &= uint8_t(0xFF00 >> tailBits);  // bits past the old width
    }
  }
  std::copy(palette_.begin(), palette_.end(), n.palette_.begin());
  n.paletteUsed_ = paletteUsed_;
  n.BlackValue = BlackValue;
  n.WhiteValue = WhiteValue;
  std::unique_ptr<TIEBitmap> a;
  if (alpha_) {
    // The alpha object itself is kept and just its content replaced below, so a reference obtained
    // from AlphaChannel() stays valid across the resize.
    a = std::move(alpha_);
    // New area of the alpha channel is opaque.
    TIEBitmap na;
    na.Allocate(w, h, ie8g);
    for (int y = 0; y < h; ++y) {
      uint8_t* d = na.ScanLine(y);
      std::memset(d, 255, size_t(w));
      if (y < ch && cw > 0) std::memcpy(d, a->ScanLine(y), size_t(cw));
    }
    *a = std::move(na);
  }
  MoveAttributesTo(n);
  *this = std::move(n);
  // Comes after the move, because n has no alpha and the assignment replaces this bitmap's members
  // with those of n.
  alpha_ = std::move(a);
}

void TIEBitmap::Resize(int w, int h, TRGB background, uint8_t newAlpha) {
  // Reshape overwrites the size, and the painting below needs the old one to know where the new
  // area begins.
  const int ow = width_, oh = height_;
  const bool wasAllocated = pf_ != ienull;
  // Alpha is created just when the new area is not opaque, and before Reshape, so that the old
  // area gets 255 and the channel grows along with the picture.
  if (newAlpha < 255) AlphaChannel();
  Reshape(w, h);
  // A bitmap that had no format consists of new area only, so a plain fill does.
  if (!wasAllocated) {
    Fill(background);
    if (alpha_) alpha_->Fill(TRGB{newAlpha, newAlpha, newAlpha});
    return;
  }
  // Paint the new right strip and bottom band through a one-row buffer of the colour.
  TIEBitmap strip(std::max(w, 1), 1, pf_);
  // The strip shares this palette so that the index chosen by Fill means the same colour in both.
  strip.palette_ = palette_;
  strip.paletteUsed_ = paletteUsed_;
  strip.Fill(background);
  if (pf_ == ie8p && strip.paletteUsed_ != paletteUsed_) {  // the colour took a new entry
    palette_ = strip.palette_;
    paletteUsed_ = strip.paletteUsed_;
  }
  auto paint = [&](TIEBitmap& b, const TIEBitmap& from, int y) {
    // One-bit pixels may start in the middle of a byte, so they are set singly instead of copied.
    if (b.pf_ == ie1g) {
      bool white = from.Pixels_ie1g(0, 0);
      for (int x = (y < oh ? ow : 0); x < w; ++x) b.SetPixels_ie1g(x, y, white);
      return;
    }
    // Rows within the old height start at the old width, rows below it at 0. From 100 x 50 to 120
    // x 60, rows 0..49 are painted at x 100..119 and rows 50..59 over the full width.
    const int bytes = b.BitCount() / 8, x0 = y < oh ? ow : 0;
    if (x0 < w) std::memcpy(b.ScanLine(y) + size_t(x0) * bytes, from.ScanLine(0), size_t(w - x0) * bytes);
  };
  for (int y = 0; y < h; ++y)
    if (y >= oh || w > ow) paint(*this, strip, y);
  if (alpha_) {
    TIEBitmap as(std::max(w, 1), 1, ie8g);
    // Reshape has made the new alpha area opaque; this strip replaces that with newAlpha.
    std::memset(as.ScanLine(0), newAlpha, size_t(as.Rowlen()));
    for (int y = 0; y < h; ++y)
      if (y >= oh || w > ow) paint(*alpha_, as, y);
  }
}

// allowed is a bit set indexed by the format's number, and 0 accepts any format. Without convert
// the method just reports; with it, a picture in a format outside the set is converted.
bool TIEBitmap::CheckFormat(TIEPixelFormatSet allowed, bool convert) {
  if (allowed == 0 || (allowed & (1u << unsigned(pf_)))) return true;
  if (!convert) return false;
  // 24-bit is preferred when allowed; otherwise the lowest-numbered allowed format, counting from
  // 1, is taken.
  TIEPixelFormat target = ie24RGB;
  if (!(allowed & (1u << unsigned(ie24RGB))))
    for (unsigned f = 1; f < 32; ++f)
      if (allowed & (1u << f)) {
        target = TIEPixelFormat(f);
        break;
      }
  ConvertToPixelFormat(target);
  return true;
}

void TIEBitmap::SetWidth(int w) { Reshape(w, height_); }
void TIEBitmap::SetHeight(int h) { Reshape(width_, h); }
void TIEBitmap::Resize(int w, int h) { Reshape(w, h); }

void TIEBitmap::SetBitAlignment(int bits) {
  // Any value other than 8 or 32 is treated as 32.
  if (bits != 8 && bits != 32) bits = 32;
  if (bits == bitAlignment_) return;
  if (!data_) {
    bitAlignment_ = bits;
    rowlen_ = int(IERowLen(width_, pf_, bits));
    return;
  }
  size_t nrl = IERowLen(width_, pf_, bits);
  std::unique_ptr<uint8_t[], BlockDeleter> d;
  size_t cap = 0;
  if (!NewBlock(nrl * size_t(height_), true, d, cap))
    throw EIEOutOfMemory("Out of memory for a bitmap of " + SizeText(width_, height_));
  // The shorter row length still covers all pixels, as the two differ just in padding. The new
  // block is zeroed, so longer padding is clean zeros.
  size_t copy = std::min(nrl, size_t(rowlen_));
  for (int y = 0; y < height_; ++y) std::memcpy(d.get() + nrl * size_t(y), ScanLine(y), copy);
  // The members change after the loop, because ScanLine needs the old block and row length while
  // copying.
  data_ = std::move(d);
  capacity_ = cap;
  rowlen_ = int(nrl);
  bitAlignment_ = bits;
}

void TIEBitmap::SetPalette(const TRGB* colors, int count) {
  count = std::clamp(count, 0, 256);
  // With null colors just the used count changes. Entries from count upwards keep their earlier
  // values.
  if (colors) std::copy(colors, colors + count, palette_.begin());
  paletteUsed_ = count;
}

// There is no range check. For x = 10 the byte is 1 and the mask 0x20.
void TIEBitmap::SetPixels_ie1g(int x, int y, bool white) {
  uint8_t& b = ScanLine(y)[x >> 3];
  uint8_t m = uint8_t(0x80 >> (x & 7));
  b = white ? uint8_t(b | m) : uint8_t(b & ~m);
}

TRGB TIEBitmap::GetPixelRGB(int x, int y) const {
  TRGB c;
  // Coordinates outside the picture, or a bitmap without pixels, give a default TRGB instead of an
  // error.
  if (x < 0 || y < 0 || x >= width_ || y >= height_ || !data_) return c;
  RowToRGB(ScanLine(y), pf_, palette_.data(), x, 1, &c);
  return c;
}

// Creates the channel on first use, fully opaque, so asking for it does not change how the picture
// looks. Code that must not create one tests alpha_ instead.
TIEBitmap& TIEBitmap::AlphaChannel() {
  if (!alpha_) {
    auto a = std::make_unique<TIEBitmap>();
    a->AllocateUninitialized(width_, height_, ie8g);
    if (a->data_) std::memset(a->data_.get(), 255, a->DataSize());
    alpha_ = std::move(a);
  }
  return *alpha_;
}

void TIEBitmap::CopyFromTIEMask(const TIEMask& mask) {
  // An empty mask means "no transparency" and removes the channel.
  if (mask.IsEmpty()) {
    RemoveAlphaChannel();
    return;
  }
  TIEBitmap& a = AlphaChannel();
  // If the sizes differ just the common top-left area is copied; the rest keeps its alpha, which
  // is 255 if the channel was created here.
  int cw = std::min(mask.Width(), width_), ch = std::min(mask.Height(), height_);
  for (int y = 0; y < ch; ++y) std::memcpy(a.ScanLine(y), mask.ScanLine(y), size_t(cw));
}

void TIEBitmap::CopyToTIEMask(TIEMask& mask) const {
  // The mask starts opaque, which is already the right answer for a bitmap without alpha.
  mask.Allocate(width_, height_, 255);
  if (!alpha_) return;
  for (int y = 0; y < height_; ++y) std::memcpy(mask.ScanLine(y), alpha_->ScanLine(y), size_t(width_));
}

void TIEBitmap::AutoCalcBWValues() {
  if (pf_ != ie16g || IsEmpty()) return;
  // The limits start reversed so that the first pixel sets both. A picture of one grey level ends
  // with equal black and white values.
  uint16_t lo = 65535, hi = 0;
  for (int y = 0; y < height_; ++y) {
    const uint8_t* r = ScanLine(y);
    for (int x = 0; x < width_; ++x) {
      uint16_t v;
      std::memcpy(&v, r + size_t(x) * 2, 2);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  BlackValue = lo;
  WhiteValue = hi;
}

void TIEBitmap::Assign(const TIEBitmap& other) {
  if (this == &other) return;
  // Our own alpha channel lives until the end: `other` may be it.
  std::unique_ptr<TIEBitmap> oldAlpha = std::move(alpha_);
  // The alpha copy first: a failure then leaves this bitmap's pixels as they were.
  std::unique_ptr<TIEBitmap> a;
  if (other.alpha_) a = std::make_unique<TIEBitmap>(*other.alpha_);
  // Into this bitmap's own block when it fits (no fresh memory for a copy of the same size).
  const int oldAlignment = bitAlignment_;
  // Taking over the alignment before allocating gives both bitmaps the same row length, which lets
  // the pixels be copied below as one block, padding included.
  bitAlignment_ = other.bitAlignment_;
  try {
    AllocateBlock(other.width_, other.height_, other.pf_, false);
  } catch (...) {
    bitAlignment_ = oldAlignment;
    alpha_ = std::move(oldAlpha);
    throw;
  }
  if (other.data_ && data_) std::memcpy(data_.get(), other.data_.get(), other.DataSize());
  // Palette and black/white values must be copied after AllocateBlock, which resets them.
  palette_ = other.palette_;
  paletteUsed_ = other.paletteUsed_;
  BlackValue = other.BlackValue;
  WhiteValue = other.WhiteValue;
  DefaultDitherMethod = other.DefaultDitherMethod;
  ColorProfile = other.ColorProfile;
  std::copy(std::begin(other.ChannelOffset), std::end(other.ChannelOffset), std::begin(ChannelOffset));
  EnableChannelOffset = other.EnableChannelOffset;
  Contrast = other.Contrast;
  alpha_ = std::move(a);
}

void TIEBitmap::Fill(TRGB color) {
  if (IsEmpty()) return;
  if (pf_ == ie1g) {
    // One-bit rows are filled whole, padding included, with white from grey level 128 upwards.
    uint8_t v = IEGrayOf(color) >= 128 ? 0xFF : 0x00;
    for (int y = 0; y < height_; ++y) std::memset(ScanLine(y), v, size_t(rowlen_));
    return;
  }
  if (pf_ == ie8p) {
    int idx = -1;
    for (int i = 0; i < paletteUsed_; ++i)
      if (palette_[size_t(i)] == color) {
        idx = i;
        break;
      }
    // The colour takes a free entry if there is one, so filling can extend the palette; Resize
    // checks for this.
    if (idx < 0 && paletteUsed_ < 256) {
      idx = paletteUsed_++;
      palette_[size_t(idx)] = color;
    }
    if (idx < 0) {  // nearest entry
      long best = std::numeric_limits<long>::max();
      for (int i = 0; i < 256; ++i) {
        const TRGB& p = palette_[size_t(i)];
        long d = long(p.r - color.r) * (p.r - color.r) + long(p.g - color.g) * (p.g - color.g) +
                 long(p.b - color.b) * (p.b - color.b);
        // Squared distance decides, and the strict comparison keeps the lowest index on a tie.
        if (d < best) best = d, idx = i;
      }
    }
    for (int y = 0; y < height_; ++y) std::memset(ScanLine(y), idx, size_t(width_));
    return;
  }
  // The colour is converted for the first row alone, and the other rows are byte copies of it.
  std::vector<TRGB> row(size_t(width_), color);
  RowFromRGB(row.data(), width_, pf_, ScanLine(0));
  for (int y = 1; y < height_; ++y) std::memcpy(ScanLine(y), ScanLine(0), size_t(rowlen_));
}

bool TIEBitmap::IsGrayScale() const {
  switch (pf_) {
    case ie8p: {
      // A used count of 0 checks all 256 entries. The answer depends on the palette, not the
      // pixels: a coloured entry that no pixel uses still gives false.
      int n = paletteUsed_ > 0 ? paletteUsed_ : 256;
      for (int i = 0; i < n; ++i) {
        const TRGB& c = palette_[size_t(i)];
        if (c.r != c.g || c.g != c.b) return false;
      }
      return true;
    }
    case ie24RGB:
    case ie32RGB: {
      int step = pf_ == ie24RGB ? 3 : 4;
      for (int y = 0; y < height_; ++y) {
        const uint8_t* p = ScanLine(y);
        for (int x = 0; x < width_; ++x, p += step)
          if (p[0] != p[1] || p[1] != p[2]) return false;
      }
      return true;
    }
    case ie48RGB:
      for (int y = 0; y < height_; ++y) {
        const uint8_t* p = ScanLine(y);
        for (int x = 0; x < width_; ++x, p += 6) {
          uint16_t w[3];
          std::memcpy(w, p, 6);
          if (w[0] != w[1] || w[1] != w[2]) return false;
        }
      }
      return true;
    case ieCMYK:
      for (int y = 0; y < height_; ++y) {
        const uint8_t* p = ScanLine(y);
        // Equal C, M and Y are enough, whatever K is, because RowToRGB multiplies all three by the
        // same K.
        for (int x = 0; x < width_; ++x, p += 4)
          if (p[0] != p[1] || p[1] != p[2]) return false;
      }
      return true;
    case ieCIELab:
      for (int y = 0; y < height_; ++y) {
        const uint8_t* p = ScanLine(y);
        for (int x = 0; x < width_; ++x, p += 3)
          if (p[1] != 0 || p[2] != 0) return false;
      }
      return true;
    default:
      return true;
  }
}

// Colours are compared after reduction to 8 bits, so 16-bit greys 1000 and 1001 both become 4 and
// count as one. A picture of a single colour also returns true, with c0 equal to c1.
bool TIEBitmap::IsTwoColors(TRGB& c0, TRGB& c1) const {
  if (IsEmpty()) return false;
  // One-bit pictures report black and white without looking at which pixels occur.
  if (pf_ == ie1g) {
    c0 = TRGB{0, 0, 0};
    c1 = TRGB{255, 255, 255};
    return true;
  }
  int n = 0;
  TRGB cols[2];
  auto see = [&](const TRGB& c) {
    for (int i = 0; i < n; ++i)
      if (cols[i] == c) return true;
    // A third colour ends the scan at once, so colourful pictures are rejected early.
    if (n == 2) return false;
    cols[n++] = c;
    return true;
  };
  std::vector<TRGB> row(static_cast<size_t>(width_));
  for (int y = 0; y < height_; ++y) {
    RowToRGB(ScanLine(y), pf_, palette_.data(), 0, width_, row.data());
    for (const TRGB& c : row)
      if (!see(c)) return false;
  }
  c0 = cols[0];
  c1 = n > 1 ? cols[1] : cols[0];
  return true;
}

void TIEBitmap::ConvertToPixelFormat(TIEPixelFormat pf) {
  if (pf == pf_) return;
  if (pf == ienull) {
    FreeImage();
    return;
  }
  if (pf_ == ienull) {
    Allocate(width_, height_, pf);
    return;
  }
  const int w = width_, h = height_;
  TIEBitmap out;
  out.bitAlignment_ = bitAlignment_;
  out.Allocate(w, h, pf);
  std::vector<TRGB> row(static_cast<size_t>(w));

  // Paths that keep more than 8 bits where both sides have them.
  auto get16 = [](const uint8_t* p, int i) {
    uint16_t v;
    std::memcpy(&v, p + size_t(i) * 2, 2);
    return v;
  };
  if (pf_ == ie16g && (pf == ie48RGB || pf == ie32f)) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = ScanLine(y);
      uint8_t* d = out.ScanLine(y);
      for (int x = 0; x < w; ++x) {
        uint16_t v = get16(s, x);
        if (pf == ie48RGB) {
          uint16_t t[3] = {v, v, v};
          std::memcpy(d + size_t(x) * 6, t, 6);
        } else {
          float f = v / 65535.0f;
          std::memcpy(d + size_t(x) * 4, &f, 4);
        }
      }
    }
  } else if (pf_ == ie48RGB && pf == ie16g) {
    // The grey weights come from the global settings and apply to red, green and blue in that
    // order. The divisor is at least 1 in case the weights add up to 0, and 64-bit sums prevent
    // overflow.
    const auto& s = IEGlobalSettings();
    int cr = s.RedToGrayCoef, cg = s.GreenToGrayCoef, cb = s.BlueToGrayCoef, sum = std::max(1, cr + cg + cb);
    for (int y = 0; y < h; ++y) {
      const uint8_t* sp = ScanLine(y);
      uint8_t* d = out.ScanLine(y);
      for (int x = 0; x < w; ++x) {
        uint16_t t[3];
        std::memcpy(t, sp + size_t(x) * 6, 6);
        uint16_t v = uint16_t(std::min<int64_t>(65535, (int64_t(t[0]) * cr + int64_t(t[1]) * cg + int64_t(t[2]) * cb) / sum));
        std::memcpy(d + size_t(x) * 2, &v, 2);
      }
    }
  } else if ((pf_ == ie32f && pf == ie16g) || (pf_ == ie8g && pf == ie16g)) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* sp = ScanLine(y);
      uint8_t* d = out.ScanLine(y);
      for (int x = 0; x < w; ++x) {
        uint16_t v;
        if (pf_ == ie8g) {
          v = uint16_t(sp[x] * 257);
        } else {
          float f;
          std::memcpy(&f, sp + size_t(x) * 4, 4);
          // Clamped before scaling so that the cast stays in range: 0.5 gives 32768, anything
          // above 1 gives 65535 and NaN gives 0.
          v = std::isnan(f) ? 0 : uint16_t(std::clamp(double(f), 0.0, 1.0) * 65535.0 + 0.5);
        }
        std::memcpy(d + size_t(x) * 2, &v, 2);
      }
    }
  } else if (pf_ == ie16g && pf == ie8g) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* sp = ScanLine(y);
      uint8_t* d = out.ScanLine(y);
      for (int x = 0; x < w; ++x) d[x] = To8(get16(sp, x));
    }
  } else if (pf == ie1g) {
    TRGB c0, c1;
    // A one-colour picture has c0 equal to c1 and no brighter side, so it goes on to the dither or
    // threshold below.
    if (pf_ != ie1g && IsTwoColors(c0, c1) && !(c0 == c1)) {
      // Two colours: the brighter one becomes white whatever the threshold says.
      TRGB white = IEGrayOf(c1) > IEGrayOf(c0) ? c1 : c0;
      for (int y = 0; y < h; ++y) {
        RowToRGB(ScanLine(y), pf_, palette_.data(), 0, w, row.data());
        // Allocate zeroed the rows, so they start black and just the white bits need setting, here
        // and in the two branches below.
        uint8_t* d = out.ScanLine(y);
        for (int x = 0; x < w; ++x)
          if (row[size_t(x)] == white) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    } else if (DefaultDitherMethod == ieOrdered) {
      // 8x8 Bayer matrix: thresholds (2k + 1) * 2, spread over 2..254.
      static constexpr uint8_t kBayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26},
                                               {12, 44, 4, 36, 14, 46, 6, 38},  {60, 28, 52, 20, 62, 30, 54, 22},
                                               {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
                                               {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};
      // The matrix repeats every 8 pixels both ways. Grey 128 passes the thresholds of k = 0..31,
      // which makes half of the 64 cells white; 0 stays black and 255 white throughout.
      for (int y = 0; y < h; ++y) {
        RowToRGB(ScanLine(y), pf_, palette_.data(), 0, w, row.data());
        uint8_t* d = out.ScanLine(y);
        for (int x = 0; x < w; ++x)
          if (IEGrayOf(row[size_t(x)]) >= kBayer[y & 7][x & 7] * 4 + 2) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    } else {
      for (int y = 0; y < h; ++y) {
        RowToRGB(ScanLine(y), pf_, palette_.data(), 0, w, row.data());
        uint8_t* d = out.ScanLine(y);
        for (int x = 0; x < w; ++x)
          if (IEGrayOf(row[size_t(x)]) >= 128) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    }
  } else if (pf == ie8p) {
    // Exact palette when the colours fit, else a 6x7x6 cube.
    std::unordered_map<uint32_t, uint8_t> map;
    map.reserve(512);
    bool exact = true;
    for (int y = 0; y < h && exact; ++y) {
      RowToRGB(ScanLine(y), pf_, palette_.data(), 0, w, row.data());
      for (const TRGB& c : row) {
        uint32_t k = Key(c);
        // Known colours are skipped before the size test, so exactly 256 colours still count as
        // exact and a 257th ends the search. The index therefore fits in a byte.
        if (map.find(k) != map.end()) continue;
        if (map.size() == 256) {
          exact = false;
          break;
        }
        uint8_t idx = uint8_t(map.size());
        map.emplace(k, idx);
        out.palette_[idx] = c;
      }
    }
    if (exact) {
      out.paletteUsed_ = int(map.size());
      // Remembers the last colour, so runs of equal pixels need no map lookup.
      uint32_t lastKey = 0xFFFFFFFF;
      uint8_t lastIdx = 0;
      for (int y = 0; y < h; ++y) {
        RowToRGB(ScanLine(y), pf_, palette_.data(), 0, w, row.data());
        uint8_t* d = out.ScanLine(y);
        for (int x = 0; x < w; ++x) {
          uint32_t k = Key(row[size_t(x)]);
          if (k != lastKey) {
            lastKey = k;
            lastIdx = map[k];
          }
          d[x] = lastIdx;
        }
      }
    } else {
      // The failed search has left 256 picture colours here; they are cleared because the cube
      // fills just 252 entries.
      std::fill(out.palette_.begin(), out.palette_.end(), TRGB{});
      // The index is r * 42 + g * 6 + b, with 6 levels of red and blue and 7 of green.
      for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 7; ++g)
          for (int b = 0; b < 6; ++b)
            out.palette_[size_t(r * 42 + g * 6 + b)] =
                TRGB{uint8_t(b * 255 / 5), uint8_t(g * 255 / 6), uint8_t(r * 255 / 5)};
      out.paletteUsed_ = 252;
      for (int y = 0; y < h; ++y) {
        RowToRGB(ScanLine(y), pf_, palette_.data(), 0, w, row.data());
        uint8_t* d = out.ScanLine(y);
        for (int x = 0; x < w; ++x) {
          const TRGB& c = row[size_t(x)];
          // Each channel is rounded to its nearest level. R,G,B = 200,100,50 gives levels 4, 2, 1
          // and index 168 + 12 + 1 = 181, which holds 204,85,51.
          d[x] = uint8_t(((c.r * 5 + 127) / 255) * 42 + ((c.g * 6 + 127) / 255) * 6 + (c.b * 5 + 127) / 255);
        }
      }
    }
  } else {
    for (int y = 0; y < h; ++y) {
      RowToRGB(ScanLine(y), pf_, palette_.data(), 0, w, row.data());
      RowFromRGB(row.data(), w, pf, out.ScanLine(y));
    }
  }
  if (pf == ie16g) {
    out.BlackValue = 0;
    out.WhiteValue = 65535;
  }
  // Alpha has its own format and the size has not changed, so it moves over without conversion.
  out.alpha_ = std::move(alpha_);
  MoveAttributesTo(out);
  *this = std::move(out);
}

void CopyAndConvertFormat(const TIEBitmap& src, TIEBitmap& dst, TIEPixelFormat pf) {
  // When source and target are the same bitmap it is converted in place. Otherwise the target
  // first becomes a full copy, alpha and settings included, and src stays unchanged.
  if (&src != &dst) dst.Assign(src);
  dst.ConvertToPixelFormat(pf);
}

bool TIEBitmap::IsAlphaFull() const {
  // A missing channel counts as fully opaque, in line with what AlphaChannel creates.
  if (!alpha_) return true;
  for (int y = 0; y < alpha_->Height(); ++y) {
    const uint8_t* r = alpha_->ScanLine(y);
    for (int x = 0; x < alpha_->Width(); ++x)
      if (r[x] != 255) return false;
  }
  return true;
}
