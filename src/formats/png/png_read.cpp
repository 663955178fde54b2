// PNG reader and content test.
//
// libpng reports errors by longjmp to the setjmp point in PngDecoder::Run. Nothing with a
// destructor lives on the stack between that point and libpng's frames: buffers are members of
// the decoder, which the caller's frame owns, and callbacks never throw.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/png/png.h"
#include "formats/png/png_text.h"
#include "imageio/metadata/icc.h"
#include "imageio/tiff/tiff_exif.h"
#include "platform/byteorder.h"
#include "platform/failure.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

// Larger sides are refused before any allocation (libpng's own default); the bitmap
// allocation limit caps the area.
constexpr png_uint_32 kMaxSide = 1000000;
// Caps on ancillary chunks so that compressed text cannot expand without bound.
constexpr png_uint_32 kChunkCacheMax = 1000;
constexpr png_alloc_size_t kChunkMallocMax = 8u << 20;

struct ReadIO {
  TStream* Stream = nullptr;
  bool* Aborting = nullptr;
  size_t AllocCap = 0;  // largest single allocation libpng may make
  uint64_t Available = 0;  // bytes from the signature to the end of the stream
};

// libpng sizes a chunk's buffer from its length field before reading it: a tiny file claiming a
// 2 GB text chunk would get 2 GB. No buffer of a sound file outgrows its rows or the file itself.
constexpr size_t kAllocSlack = 32u << 20;

png_voidp PngMalloc(png_structp png, png_alloc_size_t size) {
  auto* io = static_cast<ReadIO*>(png_get_mem_ptr(png));
  if (io && size > io->AllocCap) return nullptr;
  return std::malloc(size);
}
void PngFree(png_structp, png_voidp p) { std::free(p); }

void PngReadError(png_structp png, png_const_charp) {
  auto* io = static_cast<ReadIO*>(png_get_error_ptr(png));
  *io->Aborting = true;
  png_longjmp(png, 1);
}

void PngReadWarning(png_structp, png_const_charp) {}

void PngReadData(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<ReadIO*>(png_get_io_ptr(png));
  bool ok = false;
  try {
    ok = io->Stream->Read(data, int64_t(length)) == int64_t(length);
  } catch (...) {
    ok = false;
  }
  if (!ok) png_error(png, "Read error");  // outside the handler: longjmp must not leave a catch
}

struct ReadHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop end = nullptr;
  ~ReadHandles() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, end ? &end : nullptr);
  }
};

// bKGD at the image's own depth scaled to 8 bits (palette entries are colours already).
TRGB BackgroundColor(const png_color_16& c, int depth, int colorType) {
  auto scale = [&](png_uint_16 v) -> uint8_t {
    if (colorType == PNG_COLOR_TYPE_PALETTE) return uint8_t(v);
    if (depth == 16) return uint8_t(v >> 8);
    const unsigned maxv = (1u << depth) - 1;
    return uint8_t(std::min<unsigned>(v, maxv) * 255u / maxv);
  };
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    const uint8_t g = scale(c.gray);
    return TRGB{g, g, g};
  }
  return TRGB{scale(c.blue), scale(c.green), scale(c.red)};
}

void AddTexts(png_structp png, png_infop info, TIOParamsVals& P) {
  png_textp text = nullptr;
  int num = 0;
  if (png_get_text(png, info, &text, &num) <= 0 || !text) return;
  for (int i = 0; i < num; ++i) {
    // iTXt (compression 1 or 2) holds UTF-8 and gives its size in itxt_length, not text_length;
    // libpng ends every value with a zero, so the length is taken from the bytes themselves.
    const bool utf8 = text[i].compression == PNG_ITXT_COMPRESSION_NONE || text[i].compression == PNG_ITXT_COMPRESSION_zTXt;
    const std::string key = text[i].key ? text[i].key : "";
    std::string value = text[i].text ? std::string(text[i].text) : std::string();
    if (utf8 && key == kPngXmpKey) {
      P.SetXMP_Info(value);
      continue;
    }
    P.PNG_TextKeys.push_back(PngLatin1ToUtf8(key));
    P.PNG_TextValues.push_back(utf8 ? BytesToUtf8(value) : PngLatin1ToUtf8(value));
  }
}

// iCCP and eXIf into the record (the pixels are not converted: the profile is kept for saves).
void AddProfiles(png_structp png, png_infop info, TIOParamsVals& P) {
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 plen = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &plen) && profile && plen > 0 && !P.HasInputICCProfile())
    P.InputICCProfile().LoadFromBuffer(profile, int64_t(plen));
  png_bytep exif = nullptr;
  png_uint_32 elen = 0;
  if (png_get_eXIf_1(png, info, &elen, &exif) && exif && elen >= 8 && !P.EXIF_HasEXIFData) {
    std::vector<uint8_t> block{'E', 'x', 'i', 'f', 0, 0};
    block.insert(block.end(), exif, exif + elen);
    // pHYs, not the EXIF resolution, gives the image's resolution.
    const int dx = P.DpiX(), dy = P.DpiY();
    LoadExifFromBuffer(block.data(), int64_t(block.size()), P);
    P.SetDpiX(dx);
    P.SetDpiY(dy);
  }
}

class PngDecoder {
public:
  PngDecoder(ReadHandles& h, TIEBitmap& bmp, TIOParamsVals& p, TProgressRec& pr, bool preview)
      : h_(h), bmp_(bmp), p_(p), pr_(pr), preview_(preview) {}

  void Run();

private:
  void Transforms();
  void SetParams();
  bool AllocateBitmap();
  void ReadRows();
  void Step();
  void AlphaFromTRNS();

  ReadHandles& h_;
  TIEBitmap& bmp_;
  TIOParamsVals& p_;
  TProgressRec& pr_;
  bool preview_;

  png_uint_32 width_ = 0, height_ = 0;
  int depth_ = 0, colorType_ = 0, interlace_ = 0, passes_ = 1;
  bool native_ = false;
  std::vector<uint8_t> buf_;
  int64_t rowsDone_ = 0;
  double step_ = 0;
  int lastPer_ = -1;
};

void PngDecoder::Transforms() {
  png_structp png = h_.png;
  native_ = p_.IsNativePixelFormat && (depth_ == 8 || depth_ == 16) &&
            (colorType_ == PNG_COLOR_TYPE_GRAY || colorType_ == PNG_COLOR_TYPE_PALETTE);
  if (native_) {
    if (depth_ == 16) png_set_swap(png);
    return;
  }
  // A 1-bit image with tRNS has transparent pixels: it takes the expanding path of the deeper
  // images (to colour and alpha) instead of the bilevel one.
  const bool expand1 = depth_ == 1 && png_get_valid(png, h_.info, PNG_INFO_tRNS);
  const bool deep = depth_ > 1 || expand1;
  if ((colorType_ == PNG_COLOR_TYPE_PALETTE && deep) || (colorType_ == PNG_COLOR_TYPE_GRAY && deep && depth_ <= 7))
    png_set_expand(png);
  if (depth_ == 16) png_set_strip_16(png);
  if (deep && depth_ <= 7) png_set_packing(png);
  if ((colorType_ == PNG_COLOR_TYPE_GRAY || colorType_ == PNG_COLOR_TYPE_GRAY_ALPHA) && deep) png_set_gray_to_rgb(png);
  if (deep) {
    png_set_bgr(png);
    png_set_tRNS_to_alpha(png);
  }
}

void PngDecoder::SetParams() {
  png_structp png = h_.png;
  png_infop info = h_.info;
  p_.SetImageCount(1);
  p_.Width = p_.OriginalWidth = int32_t(width_);
  p_.Height = p_.OriginalHeight = int32_t(height_);
  p_.BitsPerSample = depth_;
  switch (colorType_) {
    case PNG_COLOR_TYPE_RGB: p_.SamplesPerPixel = 3; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: p_.SamplesPerPixel = 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: p_.SamplesPerPixel = 4; break;
    default: p_.SamplesPerPixel = 1; break;
  }
  const auto& gs = IEGlobalSettings();
  const int dx = int(std::lround(double(png_get_x_pixels_per_meter(png, info)) / 100.0 * 2.54));
  const int dy = int(std::lround(double(png_get_y_pixels_per_meter(png, info)) / 100.0 * 2.54));
  p_.SetDpiX(dx == 0 ? gs.DefaultDPIX : dx);
  p_.SetDpiY(dy == 0 ? gs.DefaultDPIY : dy);
  p_.FreeColorMap();
  png_colorp pal = nullptr;
  int n = 0;
  if (colorType_ == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(png, info, &pal, &n) && pal && n > 0) {
    TRGB* cm = p_.AllocColorMap(n);
    for (int i = 0; i < n; ++i) cm[i] = TRGB{pal[i].blue, pal[i].green, pal[i].red};
  }
  p_.PNG_Interlaced = interlace_ != PNG_INTERLACE_NONE;
}

bool PngDecoder::AllocateBitmap() {
  TIEPixelFormat pf = ie24RGB;
  const int channels = png_get_channels(h_.png, h_.info);
  if (depth_ == 1 && colorType_ != PNG_COLOR_TYPE_PALETTE && channels == 1)
    pf = ie1g;
  else if (native_ && channels == 1) {
    if (colorType_ == PNG_COLOR_TYPE_PALETTE)
      pf = ie8p;
    else
      pf = depth_ == 16 ? ie16g : ie8g;
  }
  if (!bmp_.TryAllocate(int(width_), int(height_), pf)) return false;
  if (pf == ie8p) {
    bmp_.SetPaletteUsed(1 << std::min(depth_, 8));
    bmp_.SetPalette(p_.ColorMap(), std::min(p_.ColorMapCount(), 256));
  }
  return true;
}

void PngDecoder::Step() {
  ++rowsDone_;
  if (!pr_.fOnProgress) return;
  const int per = int(double(rowsDone_) * step_);
  pr_.ReportChanged(per, lastPer_);
}

void PngDecoder::ReadRows() {
  png_structp png = h_.png;
  const int channels = png_get_channels(png, h_.info);
  const size_t rowbytes = png_get_rowbytes(png, h_.info);
  const size_t w = width_, h = height_;
  step_ = 100.0 / (double(h) * passes_);
  const bool whole = passes_ > 1;
  const bool onebitPalette = colorType_ == PNG_COLOR_TYPE_PALETTE && depth_ == 1 && bmp_.PixelFormat() == ie24RGB;

  if (channels == 4 || onebitPalette) {
    // Interlaced images go through a whole-image buffer: libpng merges each pass into what the
    // earlier passes left in the row.
    const uint64_t need = uint64_t(rowbytes) * (whole ? h : 1);
    if (need > TIEBitmap::AllocationLimit()) png_error(png, "Image too large");
    buf_.assign(size_t(need), 0);
    TIEBitmap* alpha = channels == 4 ? &bmp_.AlphaChannel() : nullptr;
    const TRGB* cm = p_.ColorMap();
    const int cmCount = p_.ColorMapCount();
    const TRGB c0 = cmCount > 0 ? cm[0] : TRGB{};
    const TRGB c1 = cmCount > 1 ? cm[1] : TRGB{};
    for (int pass = 0; pass < passes_ && !pr_.Aborting; ++pass) {
      for (size_t y = 0; y < h && !pr_.Aborting; ++y) {
        uint8_t* row = buf_.data() + (whole ? y * rowbytes : 0);
        png_read_rows(png, &row, nullptr, 1);
        TRGB* dst = reinterpret_cast<TRGB*>(bmp_.ScanLine(int(y)));
        if (alpha) {
          uint8_t* a = alpha->ScanLine(int(y));
          const uint8_t* s = row;
          for (size_t x = 0; x < w; ++x, s += 4) {
            dst[x] = TRGB{s[0], s[1], s[2]};
            a[x] = s[3];
          }
        } else {
          for (size_t x = 0; x < w; ++x) dst[x] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? c1 : c0;
        }
        Step();
      }
    }
    return;
  }
  if (rowbytes > size_t(bmp_.Rowlen())) png_error(png, "Row too long");
  for (int pass = 0; pass < passes_ && !pr_.Aborting; ++pass) {
    for (size_t y = 0; y < h && !pr_.Aborting; ++y) {
      png_bytep row = bmp_.ScanLine(int(y));
      png_read_rows(png, &row, nullptr, 1);
      Step();
    }
  }
}

void PngDecoder::AlphaFromTRNS() {
  png_bytep trans = nullptr;
  int num = 0;
  if (!png_get_tRNS(h_.png, h_.info, &trans, &num, nullptr) || !trans || num <= 0) return;
  TIEBitmap& alpha = bmp_.AlphaChannel();
  for (int y = 0; y < bmp_.Height(); ++y) {
    const uint8_t* s = bmp_.ScanLine(y);
    uint8_t* a = alpha.ScanLine(y);
    for (int x = 0; x < bmp_.Width(); ++x) a[x] = s[x] < num ? trans[s[x]] : 255;
  }
}

void PngDecoder::Run() {
  png_structp png = h_.png;
  png_infop info = h_.info;
  if (setjmp(png_jmpbuf(png))) {
    pr_.Aborting = true;
    return;
  }
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_chunk_cache_max(png, kChunkCacheMax);
  png_set_chunk_malloc_max(png, kChunkMallocMax);
  // Out-of-range ancillary data (a bKGD index past the palette, ...) is dropped, not fatal.
  png_set_benign_errors(png, 1);
  png_read_info(png, info);
  png_get_IHDR(png, info, &width_, &height_, &depth_, &colorType_, &interlace_, nullptr, nullptr);
  if (!preview_) {
    // Deflate packs at most 1032 bytes into one: rows (with their filter bytes) that the data
    // present cannot fill are refused before anything is allocated for them.
    const int ch = colorType_ == PNG_COLOR_TYPE_RGB ? 3 : colorType_ == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                   : colorType_ == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
    const uint64_t raw = uint64_t(height_) * (1 + (uint64_t(width_) * unsigned(ch) * unsigned(depth_) + 7) / 8);
    const auto* io = static_cast<const ReadIO*>(png_get_io_ptr(png));
    if (raw / 1032 > io->Available) {
      IEReportTooLarge(width_, height_, io->Available);
      png_error(png, "Not enough data for the image");
    }
  }

  p_.PNG_TextKeys.clear();
  p_.PNG_TextValues.clear();
  AddTexts(png, info, p_);
  png_color_16p bg = nullptr;
  if (png_get_bKGD(png, info, &bg) && bg) p_.PNG_Background = BackgroundColor(*bg, depth_, colorType_);

  Transforms();
  passes_ = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  SetParams();
  AddProfiles(png, info, p_);
  if (preview_) return;

  if (!AllocateBitmap()) {
    pr_.Aborting = true;
    return;
  }
  ReadRows();
  if (pr_.Aborting) return;
  png_read_end(png, h_.end);
  // Text chunks after the image data.
  AddTexts(png, h_.end, p_);
  AddProfiles(png, h_.end, p_);
  if (native_ && colorType_ == PNG_COLOR_TYPE_PALETTE) AlphaFromTRNS();
}

// ---- metadata after the image data, for parameters-only reads ----

// libpng's half of ReadChunksAfterImage (no destructor may run between setjmp and libpng).
void ReadTailInfo(ReadHandles& h, TIOParamsVals& P) {
  png_structp png = h.png;
  if (setjmp(png_jmpbuf(png))) return;
  png_set_chunk_cache_max(png, kChunkCacheMax);
  png_set_chunk_malloc_max(png, kChunkMallocMax);
  png_set_benign_errors(png, 1);
  png_read_info(png, h.info);
  AddTexts(png, h.info, P);
  AddProfiles(png, h.info, P);
}

// A parameters-only read stops at the image data; the text and EXIF chunks after it are what a
// full read finds at its end. They are found by walking the chunk headers (no pixel is decoded)
// and given to libpng as a small PNG of their own: the file's IHDR (and PLTE), those chunks and
// an empty IDAT. Damage there costs only what it holds.
void ReadChunksAfterImage(TStream& Stream, int64_t Start, TIOParamsVals& P) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static const uint8_t kEmptyIdat[12] = {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E};
  constexpr size_t kMaxTail = kAllocSlack;
  const int64_t size = Stream.Size();
  std::vector<uint8_t> png(kSignature, kSignature + 8);
  auto chunkAt = [&](int64_t pos, uint32_t& len, char type[5]) {
    uint8_t h[8];
    Stream.SetPosition(pos);
    if (pos + 12 > size || Stream.Read(h, 8) != 8) return false;
    len = LoadBE32(h);
    std::memcpy(type, h + 4, 4);
    type[4] = 0;
    return len <= 0x7FFFFFFF && pos + 12 + int64_t(len) <= size;
  };
  auto append = [&](int64_t pos, uint32_t len) {
    const size_t at = png.size();
    png.resize(at + 12 + len);
    Stream.SetPosition(pos);
    return Stream.Read(png.data() + at, 12 + int64_t(len)) == 12 + int64_t(len);
  };
  uint32_t len = 0;
  char type[5];
  int64_t pos = Start + 8;
  if (!chunkAt(pos, len, type) || std::strcmp(type, "IHDR") != 0 || len != 13 || !append(pos, len)) return;
  size_t header = png.size();
  bool afterImage = false;
  for (pos += 12 + len; chunkAt(pos, len, type) && std::strcmp(type, "IEND") != 0; pos += 12 + int64_t(len)) {
    if (std::strcmp(type, "IDAT") == 0) {
      afterImage = true;
    } else if (!afterImage && std::strcmp(type, "PLTE") == 0) {
      // libpng refuses a palette image's IDAT without it.
      if (!append(pos, len)) return;
      header = png.size();
    } else if (afterImage && (!std::strcmp(type, "tEXt") || !std::strcmp(type, "zTXt") ||
                              !std::strcmp(type, "iTXt") || !std::strcmp(type, "eXIf"))) {
      // libpng refuses chunks over its allocation cap: those are not read at all.
      if (len > kChunkMallocMax) continue;
      if (png.size() + 12 + len > kMaxTail || !append(pos, len)) break;
    }
  }
  if (png.size() == header) return;
  png.insert(png.end(), kEmptyIdat, kEmptyIdat + 12);
  TIEMemStream tail(png.data(), int64_t(png.size()));
  bool failed = false;
  ReadIO io{&tail, &failed};
  io.Available = png.size();
  io.AllocCap = kAllocSlack + png.size();
  ReadHandles h;
  h.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &io, PngReadError, PngReadWarning, &io, PngMalloc, PngFree);
  if (h.png) h.info = png_create_info_struct(h.png);
  if (!h.info) return;
  png_set_read_fn(h.png, &io, PngReadData);
  ReadTailInfo(h, P);
}

}  // namespace

bool IsPngStream(TStream& Stream) {
  uint8_t sig[8] = {};
  const int64_t got = Stream.Read(sig, 8);
  if (got > 0) Stream.Seek(-got, soCurrent);
  return got == 8 && png_sig_cmp(sig, 0, 4) == 0;
}

void DecodePngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     bool Preview) {
  try {
    const int64_t start = Stream.Position();
    ReadIO io{&Stream, &Progress.Aborting};
    io.Available = uint64_t(std::max<int64_t>(0, Stream.Size() - Stream.Position()));
    io.AllocCap = kAllocSlack + size_t(io.Available);
    ReadHandles h;
    h.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &io, PngReadError, PngReadWarning, &io, PngMalloc, PngFree);
    if (h.png) h.info = png_create_info_struct(h.png);
    if (h.info) h.end = png_create_info_struct(h.png);
    if (!h.end) {
      Progress.Aborting = true;
      return;
    }
    png_set_read_fn(h.png, &io, PngReadData);
    PngDecoder d(h, Bitmap, IOParams, Progress, Preview);
    d.Run();
    if (Preview && !Progress.Aborting) ReadChunksAfterImage(Stream, start, IOParams);
  } catch (...) {
    Progress.Aborting = true;
  }
}
