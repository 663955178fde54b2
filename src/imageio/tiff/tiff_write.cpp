// The TIFF writer: decisions on photometric, depth, samples and compression, the strips, the tags
// and the IFD, new files and pages put into existing files.
#include "imageio/tiff/tiff_write.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include <sched.h>

#include <libdeflate.h>

#include "imageio/metadata/annotations.h"
#include "imageio/codecs/ccitt.h"
#include "imageio/tiff/tiff_exif_write.h"
#include "imageio/metadata/icc.h"
#include "imageio/metadata/markers.h"
#include "imageio/codecs/quantizer.h"
#include "platform/colouruse.h"
#include "platform/imageproc.h"
#include "platform/streams.h"
#include "platform/byteorder.h"

namespace {

// Presents a stream from position base on: TIFF offsets are positions of this stream.
class TBaseStream : public TStream {
public:
  TBaseStream(TStream& s, int64_t base) : s_(s), base_(base) {}
  int64_t Read(void* buffer, int64_t count) override { return s_.Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override { return s_.Write(buffer, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (origin == soBeginning) return s_.Seek(base_ + std::max<int64_t>(offset, 0), soBeginning) - base_;
    return std::max<int64_t>(s_.Seek(offset, origin) - base_, 0);
  }
  int64_t Size() override { return std::max<int64_t>(s_.Size() - base_, 0); }
  void SetSize(int64_t n) override { s_.SetSize(base_ + n); }

private:
  TStream& s_;
  int64_t base_;
};

// Gathers the small writes of the row encoders (a fax row, a block of LZW codes) into large ones:
// a file stream pays a system call per write. Position() counts the gathered bytes, so strip
// offsets come out right without flushing. A short write of the target is remembered and makes
// every later write report nothing written, which the encoders and SafeStreamWrite turn into
// Aborting.
class TGatherStream : public TStream {
public:
  explicit TGatherStream(TStream& s) : s_(s) { buf_.reserve(kCap); }
  ~TGatherStream() override {
    try {
      Flush();
    } catch (...) {
    }
  }
  TGatherStream(const TGatherStream&) = delete;
  TGatherStream& operator=(const TGatherStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override {
    if (!Flush()) return 0;
    return s_.Read(buffer, count);
  }
  int64_t Write(const void* buffer, int64_t count) override {
    if (failed_ || count <= 0) return 0;
    if (buf_.size() + size_t(count) > kCap && !Flush()) return 0;
    if (size_t(count) >= kCap) {
      const int64_t n = s_.Write(buffer, count);
      if (n != count) failed_ = true;
      return n;
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    buf_.insert(buf_.end(), p, p + count);
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (offset == 0 && origin == soCurrent) return s_.Seek(0, soCurrent) + int64_t(buf_.size());
    Flush();
    return s_.Seek(offset, origin);
  }
  int64_t Size() override {
    Flush();
    return s_.Size();
  }
  void SetSize(int64_t n) override {
    Flush();
    s_.SetSize(n);
  }
  // Writes what is gathered; false once any write fell short.
  bool Flush() {
    if (!buf_.empty() && !failed_) {
      if (s_.Write(buf_.data(), int64_t(buf_.size())) != int64_t(buf_.size())) failed_ = true;
    }
    buf_.clear();
    return !failed_;
  }

private:
  static constexpr size_t kCap = size_t(1) << 20;
  TStream& s_;
  std::vector<uint8_t> buf_;
  bool failed_ = false;
};

TTiffJpegEncoder gJpegEncoder = nullptr;  // installed by the JPEG module at start-up

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool IsCcitt(int code) { return code >= 2 && code <= 4; }

// Writes the IFD collected in w at an even position: count, entries, next offset.
int64_t WriteIfd(TStream& out, TIETIFFIFDWriter& w, uint32_t next, bool& Aborting) {
  const int64_t pos = PadStreamToEven(out, Aborting);
  w.ReorderTags();
  const size_t n = w.Items.size();
  std::vector<uint8_t> ifd(2 + 12 * n + 4);
  PutLE16(ifd.data(), uint16_t(n));
  for (size_t i = 0; i < n; ++i) std::memcpy(ifd.data() + 2 + 12 * i, &w.Items[i], 12);
  PutLE32(ifd.data() + 2 + 12 * n, next);
  SafeStreamWrite(out, Aborting, ifd.data(), int64_t(ifd.size()));
  return pos;
}

// ---- decisions ----

// Puts the bitmap into a format the row writers take, and settles P, B, S and the compression.
// Returns the bitmap to write (the caller's or `own`).
TIEBitmap* Decide(TIEBitmap* bmp, std::unique_ptr<TIEBitmap>& own, TIOParamsVals& prm, TTIFFWriterContext& ctx) {
  auto P = prm.TIFF_PhotometInterpret;
  int B = prm.BitsPerSample;
  int S = prm.SamplesPerPixel;
  auto C = prm.TIFF_Compression;
  if (B <= 0) B = 8;
  if (S <= 0) S = 3;

  auto copyAs = [&](TIEPixelFormat pf) {
    auto c = std::make_unique<TIEBitmap>();
    CopyAndConvertFormat(*bmp, *c, pf);
    if (bmp->HasAlphaChannel() && pf != ie1g) c->AlphaChannel().Assign(*bmp->AlphaChannelPtr());
    own = std::move(c);
    bmp = own.get();
  };
  // Formats the row writers do not take go through 24-bit colour (grey kept where it fits).
  switch (bmp->PixelFormat()) {
    case ie8g:
      if (!(B == 8 && S == 1)) copyAs(ie24RGB);
      break;
    case ie16g:
      if (!(B == 16 && S == 1)) copyAs(B == 8 && S == 1 ? ie8g : ie24RGB);
      break;
    case ie1g:
    case ie24RGB:
    case ieCMYK:
    case ie48RGB:
      break;
    default:
      copyAs(ie24RGB);
      break;
  }
  TIEPixelFormat pf = bmp->PixelFormat();

  // Partial transparency on a page of one sample goes the way of 8-bit pages with alpha (RGBA
  // below): neither a bilevel, grey nor palette page holds it.
  if ((pf == ie24RGB || pf == ie1g || pf == ie8g) && S <= 2 && bmp->HasAlphaChannel() && !bmp->IsAlphaFull()) {
    if (pf != ie24RGB) {
      copyAs(ie24RGB);
      pf = ie24RGB;
    }
    S = 1;
    B = 8;
  }
  // Bilevel requests on colour pages: bilevel when the pixels are black and white (or hold more
  // colours than a palette of two, thresholded as asked); two other colours keep a palette.
  TIEColourUse use;
  const bool knowUse = S == 1 && B < 8 && pf == ie24RGB;
  if (knowUse) use = IEColourUse(*bmp);
  if (S == 1 && B == 1 && knowUse && !use.BilevelHolds())
    P = ioTIFF_RGBPALETTE;
  else if (S == 1 && B == 1 && (pf == ie24RGB || (pf == ie1g && P == ioTIFF_RGB)))
    P = ioTIFF_BLACKISZERO;
  // Grey of more than 8 bits from a 24-bit page (12-bit files loaded, say) is written as 8-bit grey.
  if (S == 1 && B > 8 && B < 16 && pf == ie24RGB) B = 16;
  // 8-bit requests on 24-bit pages become palette pages.
  if (pf == ie24RGB && S <= 2 && B == 8) {
    if (!bmp->HasAlphaChannel()) {
      if (P != ioTIFF_BLACKISZERO && P != ioTIFF_WHITEISZERO) P = ioTIFF_RGBPALETTE;
      S = 1;
    } else {
      P = ioTIFF_RGB;
      S = 4;
      B = 8;
      C = ioTIFF_UNCOMPRESSED;
    }
  }
  // Bilevel pages are written from ie1g, anything else from colour.
  const bool bilevel = B == 1 && S == 1 && (P == ioTIFF_WHITEISZERO || P == ioTIFF_BLACKISZERO);
  if (!bilevel && pf == ie1g) {
    copyAs(ie24RGB);
  } else if (bilevel && pf != ie1g) {
    copyAs(ie1g);
  }
  pf = bmp->PixelFormat();
  // Grey levels that B bits would hold as a palette but not on their even ramp (which grey
  // pages use) would move: 8 bits hold every level.
  if (knowUse && !bilevel) B = use.DepthFor(B);
  // One sample of up to 8 (or 16) bits: a palette, or grey when the colours are grey.
  if (pf != ie1g && S == 1 && (B <= 8 || B == 16) && (B > 1 || P == ioTIFF_RGBPALETTE)) {
    if (pf == ie8g || pf == ie16g) {
      P = ioTIFF_BLACKISZERO;
    } else {
      const int ncol = B >= 8 ? 256 : (1 << B);
      std::vector<TRGB> map(static_cast<size_t>(ncol));
      ctx.qt = std::make_unique<TIEQuantizer>(*bmp, std::span<TRGB>(map), ncol);
      ctx.ColorCount = std::max(ctx.qt->ColorCount(), 1);
      if (ctx.qt->GrayScale()) {
        P = ioTIFF_BLACKISZERO;
        if (B == 16) B = 8;
      } else {
        P = ioTIFF_RGBPALETTE;
        if (B == 16) B = 8;
        if (C != ioTIFF_LZW && C != ioTIFF_PACKBITS && C != ioTIFF_ZIP && C != ioTIFF_DEFLATE) C = ioTIFF_UNCOMPRESSED;
        prm.SetColorMap(map.data(), ctx.ColorCount);
      }
    }
  }
  // A grey page asked for as JPEG goes to the encoder as 8-bit grey: TIFF JPEG holds grey.
  if (C == ioTIFF_JPEG && ctx.qt && P == ioTIFF_BLACKISZERO && B == 8 && gJpegEncoder) {
    ctx.qt.reset();
    ctx.ColorCount = 0;
    copyAs(ie8g);
    pf = ie8g;
  }
  // What the remaining combinations settle to.
  if (P == ioTIFF_RGBPALETTE && S > 1) P = ioTIFF_RGB;
  if (pf == ie48RGB) {
    S = 3;
    B = 16;
    P = ioTIFF_RGB;
  }
  if (B > 8 && S != 1) {
    S = 3;
    B = 8;
    P = ioTIFF_RGB;
  }
  if ((P == ioTIFF_WHITEISZERO || P == ioTIFF_BLACKISZERO) && B == 8 && S == 3) P = ioTIFF_RGB;
  if (P == ioTIFF_RGB && S == 1 && B == 1) P = ioTIFF_BLACKISZERO;
  if (P == ioTIFF_YCBCR && C != ioTIFF_JPEG) P = ioTIFF_RGB;
  if (P == ioTIFF_RGB && S > 3) S = 3;
  if (pf == ie48RGB) {
    S = 3;
    B = 16;
    P = ioTIFF_RGB;
  }
  if (pf == ieCMYK) {
    S = 4;
    B = 8;
    P = ioTIFF_CMYK;
  }
  // A 24-bit page asked for as grey or palette without the quantizer (S above 1) stays RGB.
  if (pf == ie24RGB && !ctx.qt && (P == ioTIFF_BLACKISZERO || P == ioTIFF_WHITEISZERO || P == ioTIFF_RGBPALETTE))
    P = ioTIFF_RGB;
  if (P == ioTIFF_CIELAB || P == ioTIFF_TRANSPMASK) P = ioTIFF_RGB;  // no row writer for these
  if (pf == ie24RGB && P == ioTIFF_RGB) B = 8;
  // The photometric written.
  if (P == ioTIFF_WHITEISZERO || P == ioTIFF_BLACKISZERO)
    ctx.Photomet = ioTIFF_BLACKISZERO;
  else if (P == ioTIFF_RGBPALETTE)
    ctx.Photomet = P;
  else if (P == ioTIFF_CMYK) {
    ctx.Photomet = P;
    S = 4;
  } else
    ctx.Photomet = ioTIFF_RGB;
  ctx.T4Options = 0;
  // The compression code.
  ctx.Predictor = 1;
  switch (C) {
    case ioTIFF_CCITT1D: ctx.Compression = 2; break;
    case ioTIFF_G3FAX1D: ctx.Compression = 3; break;
    case ioTIFF_G3FAX2D: ctx.Compression = 3; ctx.T4Options = 1; break;
    case ioTIFF_G4FAX: ctx.Compression = 4; break;
    case ioTIFF_LZW:
      ctx.LZWCompFunc = prm.TIFF_LZWCompFunc ? prm.TIFF_LZWCompFunc : IEGlobalSettings().DefTIFF_LZWCOMPFUNC;
      ctx.Compression = ctx.LZWCompFunc ? 5 : 1;
      ctx.Predictor = ctx.LZWCompFunc ? 2 : 1;
      break;
    case ioTIFF_OLDJPEG:
      // Only colour or grey pages the encoder takes; new-style JPEG strips (7) are not written
      // by this build, so ioTIFF_JPEG falls to uncompressed below.
      if (gJpegEncoder && pf != ie1g && ctx.Photomet != ioTIFF_RGBPALETTE && pf != ie16g && pf != ie48RGB) {
        ctx.Compression = 6;
        ctx.jpegquality = prm.TIFF_JPEGQuality;
        ctx.jpegcolorspace = prm.TIFF_JPEGColorSpace;
      } else {
        ctx.Compression = 1;
      }
      break;
    case ioTIFF_JPEG:
      // JPEG strips take 8-bit grey, colour and CMYK pages; palette pages (quantized) and the
      // rest are written uncompressed. The colour space settles the photometric.
      ctx.Compression = 1;
      if (gJpegEncoder && !ctx.qt && (pf == ie24RGB || pf == ie8g || pf == ieCMYK)) {
        ctx.Compression = 7;
        ctx.jpegquality = prm.TIFF_JPEGQuality;
        ctx.jpegcolorspace = prm.TIFF_JPEGColorSpace;
        if (pf == ie8g) ctx.jpegcolorspace = ioJPEG_GRAYLEV;
        if (pf == ieCMYK) ctx.jpegcolorspace = ioJPEG_CMYK;
        if (ctx.jpegcolorspace == ioJPEG_YCbCrK) ctx.jpegcolorspace = ioJPEG_RGB;
        switch (ctx.jpegcolorspace) {
          case ioJPEG_GRAYLEV: ctx.Photomet = ioTIFF_BLACKISZERO; S = 1; B = 8; break;
          case ioJPEG_YCbCr: ctx.Photomet = ioTIFF_YCBCR; S = 3; B = 8; break;
          case ioJPEG_CMYK: ctx.Photomet = ioTIFF_CMYK; S = 4; B = 8; break;
          default: ctx.Photomet = ioTIFF_RGB; S = 3; B = 8; break;
        }
      }
      break;
    case ioTIFF_PACKBITS: ctx.Compression = 32773; break;
    case ioTIFF_ZIP:
    case ioTIFF_DEFLATE:
      ctx.Compression = 32946;
      ctx.Predictor = 2;
      break;
    default: ctx.Compression = 1; break;
  }
  // CCITT takes only ie1g pages, written white-is-zero.
  ctx.FillOrder = prm.TIFF_FillOrder == 2 ? 2 : 1;
  if (IsCcitt(ctx.Compression)) {
    if (pf != ie1g) {
      ctx.Compression = 1;
      ctx.T4Options = 0;
    } else {
      ctx.Photomet = ioTIFF_WHITEISZERO;
    }
  }
  // The horizontal predictor goes with LZW and Deflate on 8-bit RGB without alpha only.
  const bool alpha = bmp->HasAlphaChannel() && !bmp->IsAlphaFull();
  if (!((ctx.Compression == 5 || ctx.Compression == 32946) && B == 8 && (S == 1 || S == 3) && ctx.Photomet != ioTIFF_RGBPALETTE &&
        ctx.Photomet != ioTIFF_BLACKISZERO && ctx.Photomet != ioTIFF_WHITEISZERO && !alpha && pf != ieCMYK))
    ctx.Predictor = 1;
  // CCITT codes 1 as black: the pixels are inverted on a private copy.
  if (IsCcitt(ctx.Compression)) {
    if (!own) {
      own = std::make_unique<TIEBitmap>(*bmp);
      bmp = own.get();
    }
    IENegative(*bmp);
  }
  if (pf == ie1g) B = 1;
  if (pf == ie16g) B = 16;
  if (pf == ie8g) B = 8;
  if (ctx.Photomet == ioTIFF_RGBPALETTE && B > 8) B = 8;
  ctx.BitsPerSample = B;
  prm.TIFF_PhotometInterpret = ctx.Photomet;
  prm.BitsPerSample = B;
  prm.SamplesPerPixel = S;
  switch (ctx.Compression) {
    case 2: prm.TIFF_Compression = ioTIFF_CCITT1D; break;
    case 3: prm.TIFF_Compression = ctx.T4Options ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D; break;
    case 4: prm.TIFF_Compression = ioTIFF_G4FAX; break;
    case 5: prm.TIFF_Compression = ioTIFF_LZW; break;
    case 6: prm.TIFF_Compression = ioTIFF_OLDJPEG; break;
    case 7:
      prm.TIFF_Compression = ioTIFF_JPEG;
      prm.TIFF_JPEGColorSpace = ctx.jpegcolorspace;
      break;
    case 32946: prm.TIFF_Compression = C == ioTIFF_DEFLATE ? ioTIFF_DEFLATE : ioTIFF_ZIP; break;
    case 32773: prm.TIFF_Compression = ioTIFF_PACKBITS; break;
    default: prm.TIFF_Compression = ioTIFF_UNCOMPRESSED; break;
  }
  return bmp;
}

// Samples of one written pixel before alpha.
int RowSamples(const TTIFFWriterContext& ctx, TIEPixelFormat pf) {
  if (pf == ie1g || pf == ie8g || pf == ie16g) return 1;
  switch (ctx.Photomet) {
    case ioTIFF_WHITEISZERO:
    case ioTIFF_BLACKISZERO:
    case ioTIFF_RGBPALETTE:
    case ioTIFF_TRANSPMASK: return 1;
    case ioTIFF_CMYK: return 4;
    default: return 3;
  }
}

// Packs 8-bit values MSB-first into `bits` bits each.
void PackBits(const uint8_t* idx, int n, int bits, uint8_t* out) {
  const int bytes = (n * bits + 7) / 8;
  std::memset(out, 0, size_t(bytes));
  int bitpos = 0;
  const uint8_t mask = uint8_t((1 << bits) - 1);
  for (int i = 0; i < n; ++i, bitpos += bits) {
    const int shift = 8 - bits - (bitpos & 7);
    out[bitpos >> 3] |= uint8_t((idx[i] & mask) << shift);
  }
}

// Builds row y in the file's sample layout.
void BuildRow(const TIEBitmap& bmp, int y, TTIFFWriterContext& ctx, uint8_t* row, std::vector<uint8_t>& tmp) {
  const int w = bmp.Width();
  const uint8_t* src = bmp.ScanLine(y);
  const uint8_t* a = ctx.hasalpha ? bmp.AlphaChannelPtr()->ScanLine(y) : nullptr;
  uint8_t* d = row;
  switch (bmp.PixelFormat()) {
    case ie1g:
      std::memcpy(d, src, size_t((w + 7) / 8));
      break;
    case ie8g:
      std::memcpy(d, src, size_t(w));
      break;
    case ie16g:
      std::memcpy(d, src, size_t(w) * 2);
      break;
    case ieCMYK:
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c) *d++ = uint8_t(255 - src[4 * x + c]);
        if (a) *d++ = a[x];
      }
      break;
    case ie48RGB: {
      const int spp = a ? 4 : 3;
      uint8_t* o = d;
      for (int x = 0; x < w; ++x) {
        std::memcpy(o, src + 6 * x, 6);
        o += 6;
        if (a) {
          *o++ = a[x];
          *o++ = a[x];
        }
      }
      if (ctx.Predictor == 2) {
        uint16_t* v = reinterpret_cast<uint16_t*>(d);
        for (int x = w - 1; x > 0; --x)
          for (int c = 0; c < spp; ++c) v[x * spp + c] = uint16_t(v[x * spp + c] - v[(x - 1) * spp + c]);
      }
      break;
    }
    case ie24RGB: {
      if (ctx.Photomet == ioTIFF_RGBPALETTE || ctx.Photomet == ioTIFF_BLACKISZERO) {
        tmp.resize(size_t(w));
        ctx.qt->GetRGBIndexes(reinterpret_cast<const TRGB*>(src), w, tmp.data());
        if (ctx.BitsPerSample == 8)
          std::memcpy(d, tmp.data(), size_t(w));
        else
          PackBits(tmp.data(), w, ctx.BitsPerSample, d);
      } else if (ctx.Photomet == ioTIFF_CMYK) {
        tmp.resize(size_t(w) * 4);
        TIEConvertColorFunction conv = IEGlobalSettings().ConvertColorFunction;
        if (!conv) conv = DefaultConvertColor;
        conv(src, iecmsBGR, tmp.data(), iecmsCMYK, w, ctx.RefParams);
        for (int x = 0; x < w; ++x) {
          for (int c = 0; c < 4; ++c) *d++ = uint8_t(255 - tmp[4 * x + c]);
          if (a) *d++ = a[x];
        }
      } else if (a) {
        for (int x = 0; x < w; ++x, src += 3) {
          d[0] = src[2];
          d[1] = src[1];
          d[2] = src[0];
          d[3] = a[x];
          d += 4;
        }
      } else if (ctx.Predictor == 2) {
        // Swapped and differenced in one pass, the pixel to the left kept in registers.
        uint8_t pr = 0, pg = 0, pb = 0;
        for (int x = 0; x < w; ++x, src += 3, d += 3) {
          const uint8_t r = src[2], g = src[1], b = src[0];
          d[0] = uint8_t(r - pr);
          d[1] = uint8_t(g - pg);
          d[2] = uint8_t(b - pb);
          pr = r;
          pg = g;
          pb = b;
        }
      } else {
        for (int x = 0; x < w; ++x, src += 3, d += 3) {
          d[0] = src[2];
          d[1] = src[1];
          d[2] = src[0];
        }
      }
      break;
    }
    default:
      break;
  }
}

// Walks a raw deflate stream of n bytes without producing its data and gives the bit positions of
// its last block's header and of its end (bits count from bit 0 of byte 0, least significant
// first). Only the code lengths and extra-bit counts are needed, so it runs several times faster
// than inflating. False when the bytes are not one complete stream; never reads past d[n - 1].
class TDeflateBlockWalker {
public:
  bool Walk(const uint8_t* d, size_t n, uint64_t& lastHeader, uint64_t& end) {
    d_ = d;
    n_ = n;
    pos_ = 0;
    buf_ = 0;
    count_ = 0;
    for (;;) {
      Refill();
      if (pos_ > n_ + 8) return false;
      const uint64_t header = Consumed();
      const bool final = Take(1) != 0;
      const unsigned type = unsigned(Take(2));
      bool ok;
      switch (type) {
        case 0: ok = Stored(); break;
        case 1: ok = Fixed() && Codes(); break;
        case 2: ok = Dynamic() && Codes(); break;
        default: return false;
      }
      if (!ok) return false;
      if (final) {
        lastHeader = header;
        end = Consumed();
        return end <= uint64_t(n_) * 8 && uint64_t(n_) * 8 - end < 8;
      }
    }
  }

private:
  static constexpr int kLitBits = 12, kDistBits = 10;

  // A canonical Huffman code: a direct table for codes of up to `bits` bits (entries symbol << 4 |
  // length; 0 for longer codes) and, for those, the counts and symbols of a bit-by-bit decode.
  struct Code {
    std::vector<uint16_t> table;
    // Literal/length codes: for each table index, the bits of the run of literals whose codes lie
    // wholly inside it (0: the first code is no literal or too long). Noisy photos code a literal
    // in about 4 bits, so most runs hold two or three.
    std::vector<uint8_t> run;
    uint16_t count[16] = {};
    uint16_t symbol[320] = {};
    int bits = 0;
  };

  uint64_t Consumed() const { return uint64_t(pos_) * 8 - uint64_t(count_); }
  // At least 49 bits in the buffer; past the end the stream reads as zeros.
  void Refill() {
    if (pos_ + 8 <= n_) {
      uint64_t w;
      std::memcpy(&w, d_ + pos_, 8);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      buf_ |= w << count_;
      pos_ += size_t(63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 48) {
      buf_ |= uint64_t(pos_ < n_ ? d_[pos_] : 0) << count_;
      ++pos_;
      count_ += 8;
    }
  }
  uint64_t Take(int k) {
    const uint64_t v = buf_ & ((uint64_t(1) << k) - 1);
    buf_ >>= k;
    count_ -= k;
    return v;
  }
  // Builds `c` from code lengths; false for an over-subscribed set.
  static bool Build(Code& c, const uint8_t* lengths, int n, int bits) {
    c.bits = bits;
    std::fill(std::begin(c.count), std::end(c.count), uint16_t(0));
    for (int i = 0; i < n; ++i) ++c.count[lengths[i]];
    c.count[0] = 0;
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
      left = left * 2 - c.count[len];
      if (left < 0) return false;
    }
    uint16_t offs[16] = {};
    for (int len = 1; len < 15; ++len) offs[len + 1] = uint16_t(offs[len] + c.count[len]);
    for (int i = 0; i < n; ++i)
      if (lengths[i]) c.symbol[offs[lengths[i]]++] = uint16_t(i);
    c.table.assign(size_t(1) << bits, 0);
    // Canonical codes in order of length, then symbol; the table is indexed by the code's bits
    // as they arrive (reversed).
    unsigned code = 0;
    int index = 0;
    for (int len = 1; len <= bits; ++len) {
      for (int k = 0; k < c.count[len]; ++k, ++code, ++index) {
        unsigned rev = 0;
        for (int b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
        const uint16_t e = uint16_t(c.symbol[index] << 4 | len);
        for (unsigned i = rev; i < (1u << bits); i += 1u << len) c.table[i] = e;
      }
      code <<= 1;
    }
    return true;
  }
  // A code longer than the table's bits (or none: -1) read bit by bit from `buf`; `len` gets its
  // length.
  static int SlowDecode(const Code& c, uint64_t buf, int& len) {
    int code = 0, first = 0, index = 0;
    for (len = 1; len <= 15; ++len) {
      code |= int((buf >> (len - 1)) & 1);
      const int cnt = c.count[len];
      if (code - cnt < first) return c.symbol[index + (code - first)];
      index += cnt;
      first = (first + cnt) << 1;
      code <<= 1;
    }
    return -1;
  }
  // The next symbol of `c`, -1 when the bits are no code.
  int Decode(const Code& c) {
    int len = 0;
    const uint16_t e = c.table[size_t(buf_ & ((uint64_t(1) << c.bits) - 1))];
    const int sym = e ? e >> 4 : SlowDecode(c, buf_, len);
    if (e) len = e & 15;
    if (sym >= 0) Take(len);
    return sym;
  }
  bool Stored() {
    Take(count_ & 7);  // to the byte boundary
    Refill();
    const unsigned len = unsigned(Take(16)), nlen = unsigned(Take(16));
    if ((len ^ 0xFFFFu) != nlen) return false;
    // The buffer holds whole bytes now: skip the stored ones past it.
    const uint64_t at = Consumed() / 8 + len;
    if (at > n_) return false;
    pos_ = size_t(at);
    buf_ = 0;
    count_ = 0;
    return true;
  }
  bool Fixed() {
    uint8_t l[288 + 32];
    for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    for (int i = 0; i < 32; ++i) l[288 + i] = 5;
    return Build(lit_, l, 288, kLitBits) && Build(dist_, l + 288, 32, kDistBits) && Runs(lit_);
  }
  bool Dynamic() {
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    Refill();
    const int nlit = int(Take(5)) + 257, ndist = int(Take(5)) + 1, ncode = int(Take(4)) + 4;
    if (nlit > 286 || ndist > 30) return false;
    uint8_t cl[19] = {};
    for (int i = 0; i < ncode; ++i) {
      if (i == 10) Refill();
      cl[kOrder[i]] = uint8_t(Take(3));
    }
    Code lens;
    if (!Build(lens, cl, 19, 7)) return false;
    uint8_t l[286 + 30] = {};
    for (int i = 0; i < nlit + ndist;) {
      Refill();
      if (pos_ > n_ + 8) return false;
      const int sym = Decode(lens);
      if (sym < 0) return false;
      if (sym < 16) {
        l[i++] = uint8_t(sym);
        continue;
      }
      int rep;
      uint8_t v = 0;
      if (sym == 16) {
        if (i == 0) return false;
        v = l[i - 1];
        rep = 3 + int(Take(2));
      } else if (sym == 17) {
        rep = 3 + int(Take(3));
      } else {
        rep = 11 + int(Take(7));
      }
      if (i + rep > nlit + ndist) return false;
      while (rep--) l[i++] = v;
    }
    if (l[256] == 0) return false;
    return Build(lit_, l, nlit, kLitBits) && Build(dist_, l + nlit, ndist, kDistBits) && Runs(lit_);
  }
  static bool Runs(Code& c) {
    const unsigned size = 1u << c.bits;
    c.run.assign(size, 0);
    for (unsigned i = 0; i < size; ++i) {
      // The bits above those already used are not known: a code counts only when it is short
      // enough not to reach them.
      unsigned t = 0;
      for (;;) {
        const uint16_t e = c.table[(i >> t) & (size - 1)];
        if (!e || (e >> 4) >= 256 || unsigned(e & 15) > unsigned(c.bits) - t) break;
        t += e & 15;
      }
      c.run[i] = uint8_t(t);
    }
    return true;
  }
  // The coded data of a block up to its end-of-block code. The hot loop keeps the bit buffer in
  // locals and decodes as many symbols as the buffer holds between refills.
  bool Codes() {
    static const uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    const uint16_t* const lt = lit_.table.data();
    const uint8_t* const rt = lit_.run.data();
    const uint16_t* const dt = dist_.table.data();
    constexpr uint64_t kLitMask = (uint64_t(1) << kLitBits) - 1, kDistMask = (uint64_t(1) << kDistBits) - 1;
    for (;;) {
      Refill();
      if (pos_ > n_ + 8) return false;
      uint64_t buf = buf_;
      int count = count_;
      // 48 bits cover the longest literal/length code with its extra bits and a distance with its.
      while (count >= 48) {
        if (const int t = rt[buf & kLitMask]) {
          buf >>= t;
          count -= t;
          continue;
        }
        int sym, len;
        if (const uint16_t e = lt[buf & kLitMask]) {
          sym = e >> 4;
          len = e & 15;
        } else if ((sym = SlowDecode(lit_, buf, len)) < 0) {
          return false;
        }
        buf >>= len;
        count -= len;
        if (sym < 256) continue;
        if (sym == 256) {
          buf_ = buf;
          count_ = count;
          return true;
        }
        if (sym > 285) return false;
        const int le = kLenExtra[sym - 257];
        buf >>= le;
        count -= le;
        int dist;
        if (const uint16_t e = dt[buf & kDistMask]) {
          dist = e >> 4;
          len = e & 15;
        } else if ((dist = SlowDecode(dist_, buf, len)) < 0) {
          return false;
        }
        if (dist > 29) return false;
        buf >>= len + kDistExtra[dist];
        count -= len + kDistExtra[dist];
      }
      buf_ = buf;
      count_ = count;
    }
  }

  const uint8_t* d_ = nullptr;
  size_t n_ = 0, pos_ = 0;
  uint64_t buf_ = 0;
  int count_ = 0;
  Code lit_, dist_;
};

// A zlib stream (window bits 15) of one strip, built from pieces of about 1 MB of rows that
// libdeflate compresses in one call each (several times faster than zlib at the same level), so
// that no more than a piece and its compressed form is held whatever the strip's size. A piece
// that libdeflate ends as a complete stream is joined to the next one by clearing its last
// block's final bit and closing it with an empty stored block, which leaves it byte-aligned (the
// marker a zlib sync flush writes).
class TDeflateWriter {
public:
  TDeflateWriter() = default;
  ~TDeflateWriter() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : helpers_) t.join();
    for (Piece& p : pieces_)
      if (p.c) libdeflate_free_compressor(p.c);
  }
  TDeflateWriter(const TDeflateWriter&) = delete;
  TDeflateWriter& operator=(const TDeflateWriter&) = delete;

  static constexpr int64_t kPieceBytes = int64_t(1) << 20;
  static constexpr int kMaxThreads = 4;

  // Levels 0, 1 and 2 are fastest, default and best; any other value takes the default.
  // `rowBytes` is the size of one row (a piece holds whole rows), `totalBytes` the strips' total.
  bool Start(int level, int64_t rowBytes, int64_t totalBytes) {
    level_ = level == 0 ? 1 : level == 2 ? 9 : 6;  // zlib's meaning of the three
    rowBytes_ = size_t(std::max<int64_t>(rowBytes, 1));
    capacity_ = std::max<size_t>(size_t(kPieceBytes) / rowBytes_, 1) * rowBytes_;
    // Pieces are compressed side by side on the CPUs this process may use, never more at once
    // than the page has pieces; with one CPU everything runs on the caller's thread.
    const int64_t count = (std::max<int64_t>(totalBytes, 1) + int64_t(capacity_) - 1) / int64_t(capacity_);
    pieces_ = std::vector<Piece>(size_t(std::clamp<int64_t>(std::min<int64_t>(UsableCpus(), count), 1, kMaxThreads)));
    try {
      for (size_t k = 1; k < pieces_.size(); ++k) helpers_.emplace_back([this] { Help(); });
    } catch (...) {
      // Fewer threads than pieces in flight: the caller's thread compresses the rest.
    }
    return Prepare(pieces_[0]);
  }
  // Where the next row is built (null once Aborting); a full piece is sent to be compressed
  // first, and the oldest piece in flight written out to make room.
  uint8_t* RowSpace(TStream& s, bool& Aborting) {
    Piece* p = &pieces_[cur_];
    if (p->used + rowBytes_ > capacity_) {
      Launch(*p, false, s, Aborting);
      cur_ = (cur_ + 1) % pieces_.size();
      p = &pieces_[cur_];
      Drain(*p, s, Aborting);
      if (!Aborting && !Prepare(*p)) Aborting = true;
    }
    return Aborting ? nullptr : p->in.get() + p->used;
  }
  void RowDone() { pieces_[cur_].used += rowBytes_; }
  // Ends the strip's stream: the last piece, every piece in flight in order, and the Adler-32 of
  // the strip's bytes.
  void Finish(TStream& s, bool& Aborting) {
    Launch(pieces_[cur_], true, s, Aborting);
    for (size_t k = 1; k <= pieces_.size(); ++k) Drain(pieces_[(cur_ + k) % pieces_.size()], s, Aborting);
    const uint8_t tail[4] = {uint8_t(adler_ >> 24), uint8_t(adler_ >> 16), uint8_t(adler_ >> 8), uint8_t(adler_)};
    if (!Aborting) SafeStreamWrite(s, Aborting, tail, 4);
    started_ = false;
    adler_ = 1;
  }

private:
  enum class TState { Idle, Queued, Running, Done };
  struct Piece {
    libdeflate_compressor* c = nullptr;
    std::unique_ptr<uint8_t[]> in, out;
    size_t used = 0, outSize = 0, outLen = 0;
    bool last = false;
    TState state = TState::Idle;  // guarded by m_
    TDeflateBlockWalker walker;
  };

  // A helper thread: takes queued pieces, oldest first. A piece the caller's thread took back in
  // the meantime is passed over.
  void Help() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Piece* p = queue_.front();
      queue_.pop_front();
      if (p->state != TState::Queued) continue;
      p->state = TState::Running;
      lk.unlock();
      Work(*p);
      lk.lock();
      p->state = TState::Done;
      cv_.notify_all();
    }
  }

  static void Work(Piece& p) {
    try {
      p.outLen = libdeflate_deflate_compress(p.c, p.in.get(), p.used, p.out.get(), p.outSize - 16);
      if (p.outLen > 0 && !p.last) p.outLen = Unfinish(p.walker, p.out.get(), p.outLen);
    } catch (...) {
      p.outLen = 0;
    }
    p.used = 0;
  }

  static int UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(CPU_COUNT(&set), 1);
    return std::max(int(std::thread::hardware_concurrency()), 1);
  }

  bool Prepare(Piece& p) const {
    if (p.c) return true;
    p.c = libdeflate_alloc_compressor(level_);
    if (!p.c) return false;
    // Uninitialised: the rows fill it (8 spare bytes for row builders that write ahead).
    p.in.reset(new (std::nothrow) uint8_t[capacity_ + 8]);
    // The compressed piece, plus room for the stored block that closes it.
    p.outSize = libdeflate_deflate_compress_bound(p.c, capacity_) + 16;
    p.out.reset(new (std::nothrow) uint8_t[p.outSize]);
    return p.in && p.out;
  }

  void Launch(Piece& p, bool last, TStream& s, bool& Aborting) {
    if (Aborting) return;
    if (!started_) {
      // Window 32 KB, deflate; the level hint as zlib writes it.
      const uint8_t head[2] = {0x78, uint8_t(level_ == 1 ? 0x01 : level_ == 9 ? 0xDA : 0x9C)};
      SafeStreamWrite(s, Aborting, head, 2);
      started_ = true;
    }
    adler_ = libdeflate_adler32(adler_, p.in.get(), p.used);
    p.last = last;
    if (helpers_.empty()) {
      Work(p);
      p.state = TState::Done;
      return;
    }
    {
      std::lock_guard<std::mutex> lk(m_);
      p.state = TState::Queued;
      queue_.push_back(&p);
    }
    cv_.notify_one();
  }

  // Writes the piece out once compressed. One that no helper has taken yet is compressed here,
  // and while a helper is still on it this thread compresses the pieces queued after it: the
  // caller's thread never waits while there is work that has not started.
  void Drain(Piece& p, TStream& s, bool& Aborting) {
    {
      std::unique_lock<std::mutex> lk(m_);
      if (p.state == TState::Idle) return;
      while (p.state != TState::Done) {
        Piece* q = p.state == TState::Queued ? &p : nullptr;
        for (size_t k = 0; !q && k < queue_.size(); ++k)
          if (queue_[k]->state == TState::Queued) q = queue_[k];
        if (!q) {
          cv_.wait(lk, [&p] { return p.state != TState::Running; });
          continue;
        }
        q->state = TState::Running;
        lk.unlock();
        Work(*q);
        lk.lock();
        q->state = TState::Done;
        cv_.notify_all();
      }
      p.state = TState::Idle;
    }
    if (p.outLen == 0) Aborting = true;
    if (!Aborting) SafeStreamWrite(s, Aborting, p.out.get(), int64_t(p.outLen));
  }

  // Turns the complete raw deflate stream of n bytes at d (16 spare bytes after it) into blocks
  // that a following piece continues: the last block loses its final bit and an empty stored
  // block ends the run on a byte boundary. Returns the new length, 0 when the stream does not
  // read as one deflate stream.
  static size_t Unfinish(TDeflateBlockWalker& walker, uint8_t* d, size_t n) {
    uint64_t header = 0, end = 0;  // bit positions: the last block's header, the stream's end
    if (!walker.Walk(d, n, header, end) || !(d[header / 8] & (1u << (header % 8)))) return 0;
    d[header / 8] &= uint8_t(~(1u << (header % 8)));
    // Three header bits of a stored block (not final), zero up to the byte boundary, then its
    // length 0 and the length's complement.
    const size_t used = size_t((end + 3 + 7) / 8);
    if (end % 8) d[end / 8] &= uint8_t((1u << (end % 8)) - 1);
    for (size_t i = size_t((end + 7) / 8); i < used; ++i) d[i] = 0;
    d[used] = 0x00;
    d[used + 1] = 0x00;
    d[used + 2] = 0xFF;
    d[used + 3] = 0xFF;
    return used + 4;
  }

  std::vector<Piece> pieces_;
  std::vector<std::thread> helpers_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Piece*> queue_;
  bool stop_ = false;
  size_t cur_ = 0;
  bool started_ = false;
  int level_ = 6;
  uint32_t adler_ = 1;
  size_t rowBytes_ = 1, capacity_ = 0;
};

// Inks as a TIFF stores them (0 = no ink), in an ieCMYK bitmap for the JPEG encoder, which
// writes the samples as they are.
std::unique_ptr<TIEBitmap> PlainInkCopy(const TIEBitmap& src, TTIFFWriterContext& ctx) {
  auto c = std::make_unique<TIEBitmap>(src.Width(), src.Height(), ieCMYK);
  TIEConvertColorFunction conv = IEGlobalSettings().ConvertColorFunction;
  if (!conv) conv = DefaultConvertColor;
  const size_t n = size_t(src.Width()) * 4;
  for (int y = 0; y < src.Height(); ++y) {
    uint8_t* d = c->ScanLine(y);
    if (src.PixelFormat() == ieCMYK)
      std::memcpy(d, src.ScanLine(y), n);
    else
      conv(src.ScanLine(y), iecmsBGR, d, iecmsCMYK, src.Width(), ctx.RefParams);
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(255 - d[i]);
  }
  return c;
}

// Compression 7: the whole image as one complete JPEG datastream in one strip.
void WriteJpegStrip(TStream& Stream, TIEBitmap& Bitmap, TIETIFFIFDWriter& IFD, TProgressRec& Progress,
                    TTIFFWriterContext& ctx) {
  bool& Aborting = Progress.Aborting;
  TIOParamsVals jp;
  jp.JPEG_Quality = ctx.jpegquality > 0 ? std::min(ctx.jpegquality, 100) : 80;
  jp.JPEG_ColorSpace = ctx.jpegcolorspace;
  // 2 x 2 chroma: the sampling readers assume when the page does not say.
  jp.JPEG_CromaSubsampling = ioJPEG_HIGH;
  std::unique_ptr<TIEBitmap> inks;
  TIEBitmap* src = &Bitmap;
  if (ctx.jpegcolorspace == ioJPEG_CMYK) {
    inks = PlainInkCopy(Bitmap, ctx);
    src = inks.get();
  }
  const int64_t start = Stream.Position();
  gJpegEncoder(Stream, *src, jp, Progress);
  if (Aborting) return;
  const int64_t end = Stream.Position();
  if (end <= start || end > int64_t(std::numeric_limits<uint32_t>::max())) {
    Aborting = true;
    return;
  }
  IFD.WriteSingleLong(278, uint32_t(Bitmap.Height()));
  IFD.WriteSingleLong(273, uint32_t(start));
  IFD.WriteSingleLong(279, uint32_t(end - start));
  if (ctx.Photomet == ioTIFF_YCBCR) IFD.WriteMultiShort(Stream, 530, Aborting, std::vector<uint16_t>{2, 2});
}

}  // namespace

TTIFFWriterContext::~TTIFFWriterContext() = default;

void SetTiffJpegEncoder(TTiffJpegEncoder Encoder) { gJpegEncoder = Encoder; }
TTiffJpegEncoder TiffJpegEncoder() { return gJpegEncoder; }

void PackBitsEncodeRow(const uint8_t* Row, int Length, std::vector<uint8_t>& Out) {
  int i = 0;
  int litStart = 0;
  auto flushLiteral = [&](int end) {
    while (litStart < end) {
      const int n = std::min(end - litStart, 128);
      Out.push_back(uint8_t(n - 1));
      Out.insert(Out.end(), Row + litStart, Row + litStart + n);
      litStart += n;
    }
  };
  while (i < Length) {
    int run = 1;
    while (i + run < Length && run < 128 && Row[i + run] == Row[i]) ++run;
    if (run >= 4) {
      flushLiteral(i);
      Out.push_back(uint8_t(int8_t(1 - run)));
      Out.push_back(Row[i]);
      i += run;
      litStart = i;
    } else {
      i += run;
      if (i - litStart >= 128) flushLiteral(litStart + 128);
    }
  }
  flushLiteral(Length);
}

void PackBitsEncodeRow(const uint8_t* Row, int Length, TStream& Stream, bool& Aborting) {
  std::vector<uint8_t> out;
  out.reserve(size_t(Length) + size_t(Length) / 64 + 2);
  PackBitsEncodeRow(Row, Length, out);
  SafeStreamWrite(Stream, Aborting, out.data(), int64_t(out.size()));
}

void WriteTiffStrips(TStream& Target, TIEBitmap& Bitmap, TIETIFFIFDWriter& IFD, TProgressRec& Progress,
                     TTIFFWriterContext& ctx) {
  bool& Aborting = Progress.Aborting;
  TGatherStream Stream(Target);
  const int h = Bitmap.Height();
  const int w = Bitmap.Width();
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  int samples = RowSamples(ctx, pf);
  if (Bitmap.HasAlphaChannel() && (samples == 3 || samples == 4) && pf != ie1g &&
      (ctx.Compression == 1 || ctx.Compression == 5 || ctx.Compression == 32773 || ctx.Compression == 32946) &&
      !Bitmap.IsAlphaFull())
    ctx.hasalpha = true;
  if (ctx.hasalpha) ++samples;

  int64_t rowBytes;
  if (pf == ie1g)
    rowBytes = (int64_t(w) + 7) / 8;
  else if (pf == ie16g || pf == ie48RGB)
    rowBytes = int64_t(w) * samples * 2;
  else
    rowBytes = (int64_t(w) * ctx.BitsPerSample * samples + 7) / 8;

  if (ctx.Compression == 7) {
    WriteJpegStrip(Target, Bitmap, IFD, Progress, ctx);
    return;
  }
  // About 512 KB of rows per strip unless the caller chose a strip count; Deflate holds the
  // whole image in one strip.
  int strips;
  const int64_t strip0 = ctx.RefParams ? ctx.RefParams->TIFF_StripCount : 0;
  if (ctx.Compression == 32946)
    strips = 1;
  else if (strip0 > 0)
    strips = int(std::min<int64_t>(strip0, h));
  else
    strips = int(std::max<int64_t>(int64_t(h) * Bitmap.Rowlen() / 524288, 1));
  strips = std::clamp(strips, 1, std::max(h, 1));
  const int rowsPerStrip = std::max(h / strips, 1);

  std::vector<uint32_t> offsets, counts;
  std::vector<uint8_t> row(size_t(rowBytes) + 8), tmp, buf;
  buf.reserve(size_t(std::min<int64_t>(rowBytes * rowsPerStrip, 1 << 20)) + 16);
  void* lzw = nullptr;
  TDeflateWriter zip;
  if (ctx.Compression == 32946 && !zip.Start(ctx.RefParams ? ctx.RefParams->TIFF_ZIPCompression : 1, rowBytes, rowBytes * h)) {
    Aborting = true;
    return;
  }
  TCcittEncodeState fax;
  bool faxError = false;
  int lastPer = -1;

  int64_t stripStart = Stream.Position();
  auto flushBuf = [&]() {
    if (!buf.empty()) SafeStreamWrite(Stream, Aborting, buf.data(), int64_t(buf.size()));
    buf.clear();
  };
  auto endStrip = [&]() {
    switch (ctx.Compression) {
      case 2: {
        // One zero byte after the last row: some readers run one byte past a strip's end.
        const uint8_t z = 0;
        SafeStreamWrite(Stream, Aborting, &z, 1);
        break;
      }
      case 32946: zip.Finish(Stream, Aborting); break;
      case 3:
        if (ctx.T4Options & 1)
          CcittEncodeG3Row(nullptr, w, Stream, ctx.FillOrder, faxError, fax);
        else
          CcittEncodeG3Row1D(nullptr, w, Stream, ctx.FillOrder, faxError, fax);
        break;
      case 4: CcittEncodeG4Row(nullptr, w, Stream, ctx.FillOrder, faxError, fax); break;
      case 5:
        if (lzw) ctx.LZWCompFunc(nullptr, 0, &Stream, &lzw);
        break;
      default: flushBuf(); break;
    }
    const int64_t end = Stream.Position();
    offsets.push_back(uint32_t(stripStart));
    counts.push_back(uint32_t(end - stripStart));
    if (end > int64_t(std::numeric_limits<uint32_t>::max())) Aborting = true;
    stripStart = end;
  };

  try {
    for (int y = 0; y < h && !Aborting; ++y) {
      if (Progress.fOnProgress) {
        Progress.ReportChanged(int(int64_t(y) * 100 / h), lastPer);
      }
      // A Deflate row is built in place in the piece being gathered.
      uint8_t* const built = ctx.Compression == 32946 ? zip.RowSpace(Stream, Aborting) : row.data();
      if (Aborting) break;
      BuildRow(Bitmap, y, ctx, built, tmp);
      switch (ctx.Compression) {
        case 1: buf.insert(buf.end(), row.data(), row.data() + rowBytes); break;
        case 32773: PackBitsEncodeRow(row.data(), int(rowBytes), buf); break;
        case 5: ctx.LZWCompFunc(row.data(), int(rowBytes), &Stream, &lzw); break;
        case 32946: zip.RowDone(); break;
        case 2: CcittEncode1DRow(row.data(), w, Stream, ctx.FillOrder, faxError); break;
        case 3:
          if (ctx.T4Options & 1)
            CcittEncodeG3Row(row.data(), w, Stream, ctx.FillOrder, faxError, fax);
          else
            CcittEncodeG3Row1D(row.data(), w, Stream, ctx.FillOrder, faxError, fax);
          break;
        case 4: CcittEncodeG4Row(row.data(), w, Stream, ctx.FillOrder, faxError, fax); break;
        default: break;
      }
      if (faxError) Aborting = true;
      if (buf.size() >= (1u << 20)) flushBuf();
      if ((y + 1) % rowsPerStrip == 0 || y + 1 == h) endStrip();
    }
  } catch (...) {
    // A full disk inside an encoder: end its state, report through the flag.
    if (lzw) {
      void* id = lzw;
      TMemoryStream sink;
      try {
        ctx.LZWCompFunc(nullptr, 0, &sink, &id);
      } catch (...) {
      }
    }
    Aborting = true;
    return;
  }
  if (lzw && ctx.LZWCompFunc) ctx.LZWCompFunc(nullptr, 0, &Stream, &lzw);
  if (!Stream.Flush()) Aborting = true;
  if (Aborting) return;
  IFD.WriteSingleLong(278, uint32_t(rowsPerStrip));
  if (offsets.size() == 1) {
    IFD.WriteSingleLong(273, offsets[0]);
    IFD.WriteSingleLong(279, counts[0]);
  } else {
    IFD.WriteMultiLongEx(Target, 273, Aborting, offsets);
    IFD.WriteMultiLongEx(Target, 279, Aborting, counts);
  }
}

void WriteTiffOldJpeg(TStream& Stream, TIEBitmap& Bitmap, TIETIFFIFDWriter& IFD, TProgressRec& Progress,
                      TTIFFWriterContext& ctx) {
  bool& Aborting = Progress.Aborting;
  if (!gJpegEncoder) {
    Aborting = true;
    return;
  }
  TMemoryStream jpeg;
  {
    bool abort = false;
    TProgressRec pr(abort);
    TIOParamsVals jp;
    jp.JPEG_Quality = ctx.jpegquality > 0 ? ctx.jpegquality : 80;
    jp.JPEG_ColorSpace = ctx.jpegcolorspace;
    gJpegEncoder(jpeg, Bitmap, jp, pr);
    if (abort) {
      Aborting = true;
      return;
    }
  }
  const std::vector<uint8_t>& j = jpeg.Bytes();
  int64_t k = -1;
  for (size_t i = 0; i + 1 < j.size(); ++i)
    if (j[i] == 0xFF && j[i + 1] == 0xDA) {
      k = int64_t(i);
      break;
    }
  if (k < 0) {
    Aborting = true;
    return;
  }
  const int64_t p = PadStreamToEven(Stream, Aborting);
  SafeStreamWrite(Stream, Aborting, j.data(), int64_t(j.size()));
  if (Aborting) return;
  IFD.WriteSingleLong(513, uint32_t(p));
  IFD.WriteSingleLong(514, uint32_t(j.size()));
  IFD.WriteSingleLong(278, uint32_t(Bitmap.Height()));
  IFD.WriteSingleLong(279, uint32_t(int64_t(j.size()) - k));
  IFD.WriteSingleLong(273, uint32_t(p + k));
  IFD.WriteSingleShort(512, 1);
  IFD.WriteMultiShort(Stream, 530, Aborting, std::vector<uint16_t>{2, 2});
}

namespace {

// Page naming and position, IPTC, XMP, annotations, ICC profile and the Photoshop blocks.
void WriteMetadataTags(TStream& out, TIETIFFIFDWriter& w, TIOParamsVals& p, bool& Aborting) {
  w.WriteString(out, 285, Aborting, p.TIFF_PageName);
  if (p.TIFF_XPos != 0) w.WriteSingleRational(out, 286, double(p.TIFF_XPos), Aborting);
  if (p.TIFF_YPos != 0) w.WriteSingleRational(out, 287, double(p.TIFF_YPos), Aborting);
  w.WriteSingleLong(254, uint32_t(p.TIFF_NewSubfileType));
  if (p.TIFF_PageNumber >= 0 || p.TIFF_PageCount >= 0) {
    const uint16_t v[2] = {uint16_t(std::max(p.TIFF_PageNumber, 0)), uint16_t(std::max(p.TIFF_PageCount, 0))};
    w.WriteMultiShort(out, 297, Aborting, v);
  }
  std::vector<uint8_t> iptc = p.IPTC_Info().SaveToStandardBuffer(false);
  if (!iptc.empty()) {
    const size_t n4 = (iptc.size() + 3) / 4;
    iptc.resize(n4 * 4, 0);
    w.WriteArrayOfByte(out, 33723, Aborting, iptc, TIFF_LONG);
    w.Items.back().DataNum = uint32_t(n4);
  }
  const AnsiString& xmp = p.XMP_Info();
  if (!xmp.empty())
    w.WriteArrayOfByte(out, 700, Aborting,
                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xmp.data()), xmp.size()), TIFF_BYTE);
  if (p.HasImagingAnnot()) {
    const std::vector<uint8_t> marks = p.ImagingAnnot().SaveToStandardBuffer();
    if (!marks.empty()) w.WriteArrayOfByte(out, 32932, Aborting, marks, TIFF_BYTE);
  }
  if (!p.ImageAnnot().IsEmpty()) {
    const std::vector<uint8_t> a = p.ImageAnnot().SaveToBuffer();
    const int tag = IEGlobalSettings().ObjectsTIFFTag;
    if (tag > 0 && tag <= 0xFFFF) w.WriteArrayOfByte(out, uint16_t(tag), Aborting, a, TIFF_BYTE);
  }
  if (p.HasInputICCProfile()) {
    TIEICC& icc = p.InputICCProfile();
    if (icc.IsValid() && !icc.IsApplied() && icc.RawLength() > 0)
      w.WriteArrayOfByte(out, 34675, Aborting, std::span<const uint8_t>(icc.Raw(), size_t(icc.RawLength())),
                         TIFF_UNDEFINED);
  }
  w.WriteArrayOfByte(out, 34377, Aborting, p.TIFF_PhotoshopImageResources, TIFF_BYTE);
  w.WriteArrayOfByte(out, 37724, Aborting, p.TIFF_PhotoshopImageSourceData, TIFF_UNDEFINED);
}

// Tags of every page: the EXIF set, or the description and resolution.
void WriteBaseTags(TStream& out, TIETIFFIFDWriter& w, TIOParamsVals& p, bool& Aborting, bool ForJpeg = false) {
  if (p.EXIF_HasEXIFData) {
    WriteExifTags(w, out, p, Aborting, ForJpeg);
  } else {
    w.WriteString(out, 270, Aborting, p.TIFF_ImageDescription);
    const int dx = p.DpiX() > 0 ? p.DpiX() : IEGlobalSettings().DefaultDPIX;
    const int dy = p.DpiY() > 0 ? p.DpiY() : IEGlobalSettings().DefaultDPIY;
    w.WriteSingleRational(out, 282, double(dx), Aborting);
    w.WriteSingleRational(out, 283, double(dy), Aborting);
    w.WriteSingleShort(296, 2);
  }
}

struct TInsertPoint {
  int64_t link = -1;   // position of the link the new IFD replaces
  uint32_t next = 0;   // what that link held
  int pages = 0;
};

// Walks the chain of a classic little-endian TIFF. False when it is not one or is damaged.
bool FindInsertPoint(TStream& s, int index, TInsertPoint& ip) {
  const int64_t size = s.Size();
  uint8_t h[8];
  s.SetPosition(0);
  if (size < 8 || s.Read(h, 8) != 8) return false;
  if (h[0] != 'I' || h[1] != 'I' || h[2] != 42 || h[3] != 0) return false;
  int64_t link = 4;
  uint32_t off = uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 24;
  std::unordered_set<uint32_t> seen;
  int i = 0;
  for (;;) {
    // A link back into the chain ends it, as readers take it; the new page may take its place.
    if (off != 0 && seen.count(off)) off = 0;
    if (ip.link < 0 && (i == index || (off == 0 && (i < index || index < 0)))) {
      ip.link = link;
      ip.next = off;
    }
    if (off == 0) break;
    if (off < 8 || int64_t(off) + 2 > size || i >= kMaxIFDChain) return false;
    seen.insert(off);
    uint8_t c[2];
    s.SetPosition(off);
    if (s.Read(c, 2) != 2) return false;
    const int64_t n = c[0] | (c[1] << 8);
    link = int64_t(off) + 2 + 12 * n;
    if (link + 4 > size) return false;
    uint8_t nx[4];
    s.SetPosition(link);
    if (s.Read(nx, 4) != 4) return false;
    off = uint32_t(nx[0]) | uint32_t(nx[1]) << 8 | uint32_t(nx[2]) << 16 | uint32_t(nx[3]) << 24;
    ++i;
  }
  ip.pages = i;
  return true;
}

int EncodeTiffImpl(TStream& Stream, bool Insert, TIEBitmap* Bitmap, TProgressRec& Progress, TIOParamsVals& Params,
                   bool ExifIfd0Only, bool ForJpeg = false) {
  bool& Aborting = Progress.Aborting;
  TBaseStream out(Stream, Stream.Position());
  TTIFFWriterContext ctx;
  ctx.RefParams = &Params;
  std::unique_ptr<TIEBitmap> own;
  TIEBitmap* bmp = Bitmap;
  if (bmp && bmp->IsEmpty()) {
    Aborting = true;
    return 0;
  }

  TInsertPoint ip;
  int result = 1;
  if (Insert) {
    if (!FindInsertPoint(out, Params.TIFF_ImageIndex(), ip)) {
      Aborting = true;
      return 0;
    }
    result = ip.pages + 1;
    out.Seek(0, soEnd);
  }
  if (bmp) bmp = Decide(bmp, own, Params, ctx);

  TIETIFFIFDWriter w;
  if (!Insert && !bmp) {
    // Tags only: the IFD right after the header, its values behind it.
    const uint8_t header[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
    SafeStreamWrite(out, Aborting, header, 8);
    TMemoryStream side;
    WriteBaseTags(side, w, Params, Aborting, ForJpeg);
    if (!ExifIfd0Only) WriteMetadataTags(side, w, Params, Aborting);
    EmitIfdBlock(out, w, side, Aborting);
    return result;
  }
  if (!Insert) {
    const uint8_t zero[8] = {};
    SafeStreamWrite(out, Aborting, zero, 8);
  }
  WriteBaseTags(out, w, Params, Aborting);
  if (bmp) {
    const TIEPixelFormat pf = bmp->PixelFormat();
    w.WriteSingleLong(256, uint32_t(bmp->Width()));
    w.WriteSingleLong(257, uint32_t(bmp->Height()));
    const bool alpha = bmp->HasAlphaChannel() && pf != ie1g && !bmp->IsAlphaFull() &&
                       (ctx.Compression == 1 || ctx.Compression == 5 || ctx.Compression == 32773 ||
                        ctx.Compression == 32946);
    std::vector<uint16_t> bps;
    int spp;
    if (pf == ie1g || pf == ie8g || pf == ie16g || ctx.Photomet == ioTIFF_BLACKISZERO ||
        ctx.Photomet == ioTIFF_RGBPALETTE) {
      bps.assign(1, uint16_t(ctx.BitsPerSample));
      spp = 1;
    } else if (ctx.Photomet == ioTIFF_CMYK) {
      spp = alpha ? 5 : 4;
      bps.assign(size_t(spp), 8);
    } else {
      spp = alpha ? 4 : 3;
      bps.assign(size_t(spp), pf == ie48RGB ? 16 : 8);
    }
    w.WriteMultiShort(out, 258, Aborting, bps);
    w.WriteSingleShort(259, uint16_t(ctx.Compression));
    uint16_t photo;
    switch (ctx.Photomet) {
      case ioTIFF_WHITEISZERO: photo = 0; break;
      case ioTIFF_BLACKISZERO: photo = 1; break;
      case ioTIFF_RGBPALETTE: photo = 3; break;
      case ioTIFF_CMYK: photo = 5; break;
      case ioTIFF_YCBCR: photo = 6; break;
      default: photo = 2; break;
    }
    if (ctx.Compression == 6 && pf != ie8g && ctx.Photomet == ioTIFF_RGB && ctx.jpegcolorspace == ioJPEG_YCbCr)
      photo = 6;
    w.WriteSingleShort(262, photo);
    w.WriteString(out, 269, Aborting, Params.TIFF_DocumentName);
    if (IsCcitt(ctx.Compression)) {
      w.WriteSingleShort(266, uint16_t(ctx.FillOrder));
      w.WriteSingleShort(327, 0);
    }
    w.WriteSingleShort(284, 1);
    if (ctx.Compression == 6)
      WriteTiffOldJpeg(out, *bmp, w, Progress, ctx);
    else
      WriteTiffStrips(out, *bmp, w, Progress, ctx);
    if (!Aborting) {
      w.WriteSingleShort(277, uint16_t(spp));
      if (ctx.hasalpha) w.WriteSingleShort(338, 2);
      if (ctx.Predictor == 2) w.WriteSingleShort(317, 2);
      if (ctx.Compression == 3) w.WriteSingleLong(292, uint32_t(ctx.T4Options));
      if (ctx.Compression == 4) w.WriteSingleLong(293, 0);
      if (ctx.Photomet == ioTIFF_RGBPALETTE) {
        const int ncol = 1 << ctx.BitsPerSample;
        std::vector<uint16_t> map(size_t(ncol) * 3, 0);
        const TRGB* cm = Params.ColorMap();
        const int have = std::min(ncol, Params.ColorMapCount());
        for (int i = 0; i < have; ++i) {
          map[size_t(i)] = uint16_t(cm[i].r * 257);
          map[size_t(ncol + i)] = uint16_t(cm[i].g * 257);
          map[size_t(2 * ncol + i)] = uint16_t(cm[i].b * 257);
        }
        w.WriteMultiShort(out, 320, Aborting, map);
      }
    }
  }
  if (!Aborting && !ExifIfd0Only) WriteMetadataTags(out, w, Params, Aborting);

  // The IFD follows the data; then the header or the link points at it.
  const uint32_t next = Insert ? ip.next : 0;
  const int64_t ifdPos = WriteIfd(out, w, next, Aborting);
  if (ifdPos > int64_t(std::numeric_limits<uint32_t>::max())) Aborting = true;
  uint8_t p4[4];
  PutLE32(p4, uint32_t(ifdPos));
  const int64_t end = out.Position();
  if (Insert) {
    out.SetPosition(ip.link);
    SafeStreamWrite(out, Aborting, p4, 4);
  } else {
    const uint8_t header[4] = {'I', 'I', 42, 0};
    out.SetPosition(0);
    SafeStreamWrite(out, Aborting, header, 4);
    SafeStreamWrite(out, Aborting, p4, 4);
  }
  out.SetPosition(end);
  return result;
}

}  // namespace

int EncodeTiffStream(TStream& Stream, bool Insert, TIEBitmap* Bitmap, TProgressRec& Progress, TIOParamsVals& Params) {
  return EncodeTiffImpl(Stream, Insert, Bitmap, Progress, Params, false);
}

void EncodeTiffExifIfd0(TStream& Stream, TProgressRec& Progress, TIOParamsVals& Params, bool ForJpeg) {
  EncodeTiffImpl(Stream, false, nullptr, Progress, Params, true, ForJpeg);
}

std::vector<uint8_t> SaveTiffMetadataBlock(TIOParamsVals& Params) {
  TMemoryStream ms;
  bool aborting = false;
  TProgressRec progress(aborting);
  EncodeTiffStream(ms, false, nullptr, progress, Params);
  if (aborting) return {};
  return std::move(ms.Bytes());
}
