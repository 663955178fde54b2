// Pixel decoding of TIFF strips and tiles, chunky or in separate planes: decompression of each
// row (none, PackBits, LZW, Deflate, CCITT), fill order, predictor, widening of small samples, and conversion of each row by
// photometric interpretation, depth and sample count into the bitmap and the mask.
//
// JPEG blocks and old-style JPEG pages are decoded in tiff_jpeg.cpp.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "imageio/codecs/ccitt.h"
#include "imageio/codecs/predictor.h"
#include "imageio/metadata/icc.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff.h"
#include "imageio/codecs/tifflzw.h"
#include "platform/byteorder.h"
#include "platform/failure.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

std::atomic<TTiffJpegDecoder> gJpegDecoder{nullptr};

// ---- row sources: one block (strip, tile or plane) of compressed bytes, one row per call ----

enum class RowStatus { Ok, End, Fail };

class RowSource {
public:
  // rows: the rows the block holds at most (the bound of the inflated size).
  RowSource(const TTIFFReaderContext& ctx, const uint8_t* data, int64_t size, int rowBytes, int width, int rows)
      : ctx_(ctx), data_(data), size_(size), n_(rowBytes), w_(width), rows_(std::max(rows, 0)),
        row_(size_t(rowBytes) + 8) {}
  ~RowSource() {
    if (lzw_ && ctx_.LZWDecompFunc) ctx_.LZWDecompFunc(nullptr, 0, 0, &lzw_, ctx_.FillOrder);
    if (zOpen_) inflateEnd(&z_);
  }
  RowSource(const RowSource&) = delete;
  RowSource& operator=(const RowSource&) = delete;

  // The next decompressed row (n bytes), valid until the next call.
  RowStatus Next(const uint8_t*& out) {
    switch (ctx_.Compression) {
      case 1: return Raw(out);
      case 2: case 3: case 4: return Ccitt(out);
      case 5: return Lzw(out);
      case 8: case 32946: return Deflate(out);
      case 32773: return PackBits(out);
      default: return RowStatus::Fail;
    }
  }

private:
  RowStatus Raw(const uint8_t*& out) {
    if (pos_ >= size_) return RowStatus::End;
    const int64_t avail = size_ - pos_;
    // Every byte is stored bit-reversed, whatever the sample size (16-bit samples included).
    const bool reverse = ctx_.FillOrder == 2;
    if (avail >= n_ && !reverse) {
      out = data_ + pos_;  // straight from the block
    } else {
      const int64_t k = std::min<int64_t>(avail, n_);
      std::memcpy(row_.data(), data_ + pos_, size_t(k));
      std::fill(row_.begin() + k, row_.end(), uint8_t(0));
      if (reverse) ReverseBits8Array(row_.data(), size_t(k));
      out = row_.data();
    }
    pos_ += n_;
    return RowStatus::Ok;
  }

  RowStatus PackBits(const uint8_t*& out) {
    if (pos_ >= size_) return RowStatus::End;
    const bool rev = ctx_.FillOrder == 2;
    auto byte = [&](int64_t i) { return rev ? kReverseBits8Table[data_[i]] : data_[i]; };
    int produced = 0;
    uint8_t* dst = row_.data();
    while (produced < n_ && pos_ < size_) {
      const int h = int(int8_t(byte(pos_++)));
      if (h >= 0) {
        const int64_t len = std::min<int64_t>(h + 1, size_ - pos_);
        const int64_t take = std::min<int64_t>(len, n_ - produced);
        if (rev)
          for (int64_t i = 0; i < take; ++i) dst[produced + i] = byte(pos_ + i);
        else
          std::memcpy(dst + produced, data_ + pos_, size_t(take));
        produced += int(take);
        pos_ += len;  // bytes beyond the row are dropped
      } else if (h != -128) {
        if (pos_ >= size_) break;
        const uint8_t v = byte(pos_++);
        const int take = std::min(-h + 1, n_ - produced);
        std::memset(dst + produced, v, size_t(take));
        produced += take;
      }
    }
    std::fill(dst + produced, dst + n_, uint8_t(0));
    out = dst;
    return RowStatus::Ok;
  }

  RowStatus Lzw(const uint8_t*& out) {
    if (!ctx_.LZWDecompFunc) return RowStatus::Fail;
    uint8_t* r = ctx_.LZWDecompFunc(data_, size_, n_, &lzw_, ctx_.FillOrder);
    // Our own decoder tells damage from data that merely end early; a caller's hook cannot.
    const bool own = ctx_.LZWDecompFunc == DecodeTiffLzw;
    const TIELzwDecodeStatus st = own ? TiffLzwDecodeStatus(lzw_) : ieLzwOk;
    if (st == ieLzwDamaged || st == ieLzwUnsupported) return RowStatus::Fail;
    if (!r) return own ? RowStatus::End : RowStatus::Fail;
    out = r;
    return RowStatus::Ok;
  }

  // One pass of inflate over the block, a window of rows at a time (the rows stay in cache),
  // and never more than rows x row-length bytes in all: a stream that would inflate to more is
  // cut there, one that ends early yields the rows that arrived.
  RowStatus Deflate(const uint8_t*& out) {
    if (!zStarted_) {
      zStarted_ = true;
      if (ctx_.FillOrder == 2) {
        reversed_.assign(data_, data_ + size_);
        ReverseBits8Array(reversed_.data(), reversed_.size());
      }
      const uint8_t* in = reversed_.empty() ? data_ : reversed_.data();
      const int64_t bound = int64_t(n_) * rows_;
      if (bound > 0 && bound <= kWholeInflateMax && WholeInflate(in, bound)) {
        zEnded_ = true;
      } else {
        if (inflateInit(&z_) != Z_OK) return RowStatus::Fail;
        zOpen_ = true;
        z_.next_in = const_cast<Bytef*>(in);
        zInLeft_ = size_;
        zOutLeft_ = bound;
        const int64_t win = std::min<int64_t>(int64_t(n_) * 64, std::max(n_, 1 << 18));
        window_.resize(size_t(std::max<int64_t>(n_, std::min(win, bound))));
      }
    }
    if (winPos_ + n_ > winHave_ && !zEnded_) {
      // Keep the part row, inflate behind it.
      const int64_t keep = winHave_ - winPos_;
      if (keep > 0) std::memmove(window_.data(), window_.data() + winPos_, size_t(keep));
      winPos_ = 0;
      winHave_ = keep;
      while (winHave_ < int64_t(window_.size()) && !zEnded_) {
        const int64_t room = std::min<int64_t>(int64_t(window_.size()) - winHave_, zOutLeft_);
        if (room <= 0 || (zInLeft_ <= 0 && z_.avail_in == 0)) {
          zEnded_ = true;
          break;
        }
        if (z_.avail_in == 0) {
          z_.avail_in = uInt(std::min<int64_t>(zInLeft_, 1 << 30));
          zInLeft_ -= z_.avail_in;
        }
        z_.next_out = window_.data() + winHave_;
        z_.avail_out = uInt(room);
        const int rc = inflate(&z_, Z_NO_FLUSH);
        const int64_t got = room - int64_t(z_.avail_out);
        winHave_ += got;
        zOutLeft_ -= got;
        if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) {
          zEnded_ = true;
        } else if (rc != Z_OK) {
          return RowStatus::Fail;
        }
      }
    }
    const int64_t have = winHave_ - winPos_;
    if (have <= 0) return RowStatus::End;
    if (have >= n_) {
      out = window_.data() + winPos_;
    } else {
      std::memcpy(row_.data(), window_.data() + winPos_, size_t(have));
      std::fill(row_.begin() + have, row_.end(), uint8_t(0));
      out = row_.data();
    }
    winPos_ += std::min<int64_t>(have, n_);
    return RowStatus::Ok;
  }

  // Blocks that inflate to at most this much are inflated in one call, which is about twice as
  // fast as a stream; larger ones stream through a window, so that no block costs a second copy
  // of the image in memory.
  static constexpr int64_t kWholeInflateMax = int64_t(16) << 20;

  // The whole block in one call into a buffer of `bound` bytes. False (nothing kept) for data the
  // one-call inflater does not take whole: damaged, cut short, or inflating past the bound. The
  // stream then decides what of it is kept.
  bool WholeInflate(const uint8_t* in, int64_t bound) {
    struct Free {
      void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    thread_local std::unique_ptr<libdeflate_decompressor, Free> dec(libdeflate_alloc_decompressor());
    if (!dec) return false;
    window_.resize(size_t(bound));
    size_t got = 0;
    if (libdeflate_zlib_decompress(dec.get(), in, size_t(size_), window_.data(), size_t(bound), &got) !=
        LIBDEFLATE_SUCCESS)
      return false;
    winHave_ = int64_t(got);
    return true;
  }

  RowStatus Ccitt(const uint8_t*& out) {
    uint8_t* dst = row_.data();
    std::fill(row_.begin(), row_.end(), uint8_t(0xFF));
    if (ctx_.BitsPerSample != 1 || bit_ >= size_ * 8) {
      if (bit_ >= size_ * 8) return RowStatus::End;
      return RowStatus::Fail;
    }
    // The decoders read the fill order themselves.
    int errors = 0;
    switch (ctx_.Compression) {
      case 2:
        bit_ += 8 * CcittDecode1DRowBytes(dst, data_ + bit_ / 8, size_ - bit_ / 8, ctx_.FillOrder, w_, &errors);
        break;
      case 3:
        if (ctx_.T4Options & 1)
          bit_ = CcittDecode2DRow(dst, data_, size_, true, ctx_.FillOrder, bit_, ccitt_, w_, &errors);
        else
          bit_ = CcittDecode1DRow(dst, data_, size_, ctx_.FillOrder, bit_, w_, &errors);
        break;
      // T.6 has no EOL codes, whatever T4Options (a T.4 field) says.
      default: bit_ = CcittDecode2DRow(dst, data_, size_, false, ctx_.FillOrder, bit_, ccitt_, w_, &errors);
    }
    // A row or two with a damaged code is what fax readers live with; a block where most rows
    // are damaged is not a picture, and the page fails rather than show garbage as loaded.
    if (errors > 0 && ++badRows_ * 2 > std::max(rows_, 1)) return RowStatus::Fail;
    out = dst;
    return RowStatus::Ok;
  }

  const TTIFFReaderContext& ctx_;
  const uint8_t* data_;
  int64_t size_;
  int n_, w_, rows_;
  int badRows_ = 0;
  int64_t pos_ = 0;
  z_stream z_{};
  bool zStarted_ = false, zOpen_ = false, zEnded_ = false;
  int64_t zInLeft_ = 0, zOutLeft_ = 0, winPos_ = 0, winHave_ = 0;
  std::vector<uint8_t> window_, reversed_;
  int64_t bit_ = 0;
  void* lzw_ = nullptr;
  TCcittDecodeState ccitt_;
  std::vector<uint8_t> row_;
};

// The fixed-stride forms (codecs/predictor.h) overloaded with the one for any stride.
using ::UndoPredictor16;

template <bool BigEndian>
void UndoPredictor16(uint8_t* row, int width, int stride) {
  switch (stride) {
    case 1: UndoPredictor16<1, BigEndian>(row, width); return;
    case 3: UndoPredictor16<3, BigEndian>(row, width); return;
    case 4: UndoPredictor16<4, BigEndian>(row, width); return;
    default: break;
  }
  const int64_t count = int64_t(width) * stride;
  for (int64_t i = stride; i < count; ++i) {
    const uint16_t v = uint16_t(LoadOrdered16(row + 2 * i, BigEndian) + LoadOrdered16(row + 2 * (i - stride), BigEndian));
    if (BigEndian) {
      row[2 * i] = uint8_t(v >> 8);
      row[2 * i + 1] = uint8_t(v);
    } else {
      row[2 * i] = uint8_t(v);
      row[2 * i + 1] = uint8_t(v >> 8);
    }
  }
}

// Horizontal differencing applies to LZW and Deflate data only.
bool PredictorApplies(const TTIFFReaderContext& ctx) {
  return ctx.Predictor == 2 && (ctx.Compression == 5 || ctx.Compression == 8 || ctx.Compression == 32946);
}

// Horizontal differencing undone in place.
void UndoTiffPredictor(const TTIFFReaderContext& ctx, uint8_t* row, int width, bool singleSample) {
  if (!PredictorApplies(ctx)) return;
  const int stride = singleSample ? 1 : ctx.SamplesPerPixel;
  if (stride <= 0 || width <= 1) return;
  if (ctx.BitsPerSample == 8) {
    switch (stride) {
      case 1: UndoPredictor8<1>(row, width); return;
      case 2: UndoPredictor8<2>(row, width); return;
      case 3: UndoPredictor8<3>(row, width); return;
      case 4: UndoPredictor8<4>(row, width); return;
      default: break;
    }
    const int64_t count = int64_t(width) * stride;
    for (int64_t i = stride; i < count; ++i) row[i] = uint8_t(row[i] + row[i - stride]);
  } else if (ctx.BitsPerSample == 16) {
    if (ctx.LittleEndian)
      UndoPredictor16<false>(row, width, stride);
    else
      UndoPredictor16<true>(row, width, stride);
  }
}

// ---- conversion of one decompressed row ----

enum class Layout {
  None,
  Rgb8,        // P2, S3/4 without extra-sample tag
  RgbExtra8,   // P2, S>=4 with extra samples
  Rgb16,       // P2, S3/4, 16 bits
  Rgb555,      // P2, S1, 16 bits
  Pal1,        // P3, 1 bit
  PalAlpha8,   // P3, S2, 2..8 bits (widened)
  Pal,         // P3, up to 8 bits (widened)
  Grey8,       // P0/1, S1, 2..8 bits (widened)
  GreyAlpha8,  // P0/1, S>=2, 8 bits
  Grey16,
  Grey12,
  Bilevel,
  Cmyk8,
  Cmyk16,
  Lab8,
  YCbCr8,
};

Layout ChooseLayout(const TTIFFReaderContext& c) {
  const int P = c.PhotometricInterpretation, S = c.SamplesPerPixel, B = c.BitsPerSample;
  if (S <= 0 || S > 64) return Layout::None;
  switch (P) {
    case 2:
      if (B == 8 && S >= 4 && c.ExtraSamplesCount >= 1) return Layout::RgbExtra8;
      if (B == 8 && (S == 3 || S == 4)) return Layout::Rgb8;
      if (B == 16 && (S == 3 || S == 4)) return Layout::Rgb16;
      if (B == 16 && S == 1) return Layout::Rgb555;
      return Layout::None;
    case 3:
      if (B == 1 && S == 1) return Layout::Pal1;
      if (B >= 2 && B <= 8 && S == 2) return Layout::PalAlpha8;
      if (B >= 2 && B <= 8 && S == 1) return Layout::Pal;
      return Layout::None;
    case 0:
    case 1:
      if (S == 1 && B == 1) return Layout::Bilevel;
      if (S == 1 && B >= 2 && B <= 8) return Layout::Grey8;
      if (S >= 2 && B == 8) return Layout::GreyAlpha8;
      if (S == 1 && B == 16) return Layout::Grey16;
      if (S == 1 && B == 12) return Layout::Grey12;
      return Layout::None;
    case 5:
      if (B == 8 && S >= 4) return Layout::Cmyk8;
      if (B == 16 && S == 4) return Layout::Cmyk16;
      return Layout::None;
    case 8:
      if (B == 8 && S == 3) return Layout::Lab8;
      return Layout::None;
    case 6:
      if (B == 8 && S == 3 && c.YCbCrSubSampling[0] == 2 && c.YCbCrSubSampling[1] == 1 && c.Compression != 7)
        return Layout::YCbCr8;
      return Layout::None;
    default: return Layout::None;
  }
}

// Bytes of one decompressed chunky row.
int64_t ChunkyRowBytes(const TTIFFReaderContext& c, int width) {
  if (ChooseLayout(c) == Layout::YCbCr8) return int64_t(width + 1) / 2 * 4;
  return (int64_t(c.BitsPerSample) * c.SamplesPerPixel * width + 7) / 8;
}

class RowConverter {
public:
  RowConverter(TTIFFReaderContext& ctx, TIEPixelFormat pf, int width)
      : c_(ctx), pf_(pf), w_(width), layout_(ChooseLayout(ctx)) {
    const TIEImageGlobalSettings& gs = IEGlobalSettings();
    convert_ = gs.ConvertColorFunction ? gs.ConvertColorFunction : DefaultConvertColor;
    TIOParamsVals* p = ctx.RefParams;
    cms_ = gs.EnableCMS && p && p->HasInputICCProfile() && p->InputICCProfile().IsValid();
    // Index -> colour, black beyond the map.
    const int entries = ctx.BitsPerSample >= 1 && ctx.BitsPerSample <= 8 ? 1 << ctx.BitsPerSample : 256;
    lut_.assign(size_t(std::max(entries, 256)), TRGB{});
    for (size_t i = 0; i < lut_.size() && i < ctx.ColorMap.size(); ++i) lut_[i] = ctx.ColorMap[i];
    if (Supported()) {
      // Samples widened to bytes, and one row of converter input (at most 8 bytes a pixel).
      if (ctx.BitsPerSample < 8) wide_.resize(size_t(width) * size_t(ctx.SamplesPerPixel) + 16);
      tmp_.resize(size_t(width) * 8 + 16);
    }
    const int B = ctx.BitsPerSample;
    maxv_ = B >= 1 && B < 16 ? (1 << B) - 1 : 255;
  }

  bool Supported() const {
    if (layout_ == Layout::None) return false;
    if (pf_ == ie8p) return layout_ == Layout::Pal || layout_ == Layout::Pal1;
    return true;
  }
  bool WritesAlpha() const {
    if (c_.IgnoreAlpha || !c_.AlphaChannel) return false;
    switch (layout_) {
      case Layout::Rgb8: return c_.SamplesPerPixel == 4;
      case Layout::Rgb16:
        return c_.SamplesPerPixel == 4 && c_.ExtraSamplesCount >= 1 &&
               (c_.ExtraSamplesVal[0] == 1 || c_.ExtraSamplesVal[0] == 2);
      case Layout::RgbExtra8:
        for (int i = 0; i < c_.ExtraSamplesCount; ++i)
          if (c_.ExtraSamplesVal[i] == 1 || c_.ExtraSamplesVal[i] == 2) return true;
        return false;
      case Layout::PalAlpha8: return true;
      case Layout::GreyAlpha8: return true;
      case Layout::Cmyk8: return c_.SamplesPerPixel >= 5 && c_.ExtraSamplesCount >= 1;
      default: return false;
    }
  }

  // Horizontal differencing undone and the row converted in one pass, for the layout where that
  // pays (8-bit R,G,B into a 24-bit bitmap): the running sums stay in registers and are stored
  // straight as B,G,R. False when the layout is another; the caller then undoes the predictor
  // itself and calls Convert.
  bool ConvertPredicted(const uint8_t* src, uint8_t* dst) const {
    if (layout_ != Layout::Rgb8 || c_.SamplesPerPixel != 3 || c_.BitsPerSample != 8 || cms_ || pf_ != ie24RGB ||
        w_ <= 0)
      return false;
    uint8_t r = src[0], g = src[1], b = src[2];
    dst[0] = b;
    dst[1] = g;
    dst[2] = r;
    for (int x = 1; x < w_; ++x) {
      const uint8_t* s = src + size_t(x) * 3;
      uint8_t* d = dst + size_t(x) * 3;
      r = uint8_t(r + s[0]);
      g = uint8_t(g + s[1]);
      b = uint8_t(b + s[2]);
      d[0] = b;
      d[1] = g;
      d[2] = r;
    }
    return true;
  }

  // src: one decompressed row; dst: the destination pixels (w_ pixels of pf_); mask: w_ alpha
  // values or null.
  void Convert(const uint8_t* src, uint8_t* dst, uint8_t* mask) {
    const int w = w_, S = c_.SamplesPerPixel, B = c_.BitsPerSample;
    const bool le = c_.LittleEndian;
    if (B >= 2 && B < 8 && layout_ != Layout::Bilevel) {
      Widen(src);
      src = wide_.data();
    }
    switch (layout_) {
      case Layout::Rgb8: {
        const bool alpha = mask && S == 4;
        if (cms_ && S == 3) {
          ToBgr(src, iecmsRGB, dst);
          break;
        }
        if (cms_) {
          for (int x = 0; x < w; ++x) std::memcpy(&tmp_[size_t(x) * 3], src + size_t(x) * 4, 3);
          ToBgr(tmp_.data(), iecmsRGB, dst);
        } else if (S == 3) {
          CopySwapping3(src, dst, size_t(w));
        } else {
          for (int x = 0; x < w; ++x) {
            dst[3 * x] = src[4 * x + 2];
            dst[3 * x + 1] = src[4 * x + 1];
            dst[3 * x + 2] = src[4 * x];
          }
        }
        if (alpha)
          for (int x = 0; x < w; ++x) mask[x] = src[size_t(x) * 4 + 3];
        break;
      }
      case Layout::RgbExtra8: {
        for (int x = 0; x < w; ++x, src += S, dst += 3) {
          int r = src[0], g = src[1], b = src[2];
          for (int i = 0; i < c_.ExtraSamplesCount && 3 + i < S; ++i) {
            const int a = src[3 + i];
            if (c_.ExtraSamplesVal[i] == 1) {
              // Premultiplied: back to straight colour.
              const int d = std::max(a, 1);
              r = std::min(r * 255 / d, 255);
              g = std::min(g * 255 / d, 255);
              b = std::min(b * 255 / d, 255);
              if (mask) mask[x] = uint8_t(a);
            } else if (c_.ExtraSamplesVal[i] == 2) {
              if (mask) mask[x] = uint8_t(a);
            }
          }
          dst[0] = uint8_t(b);
          dst[1] = uint8_t(g);
          dst[2] = uint8_t(r);
        }
        break;
      }
      case Layout::Rgb16: {
        if (S == 4 && c_.ExtraSamplesCount >= 1 && (c_.ExtraSamplesVal[0] == 1 || c_.ExtraSamplesVal[0] == 2)) {
          Rgba16(src, dst, mask);
          break;
        }
        if (pf_ == ie48RGB) {
          auto* d = reinterpret_cast<uint16_t*>(dst);
          for (int x = 0; x < w; ++x, src += 2 * S)
            for (int k = 0; k < 3; ++k) d[3 * x + k] = LoadOrdered16(src + 2 * k, !le);
        } else if (cms_) {
          auto* t = reinterpret_cast<uint16_t*>(tmp_.data());
          for (int x = 0; x < w; ++x, src += 2 * S)
            for (int k = 0; k < 3; ++k) t[3 * x + k] = LoadOrdered16(src + 2 * k, !le);
          ToBgr(t, iecmsRGB48, dst);
        } else {
          for (int x = 0; x < w; ++x, src += 2 * S, dst += 3) {
            dst[2] = To8(LoadOrdered16(src, !le));
            dst[1] = To8(LoadOrdered16(src + 2, !le));
            dst[0] = To8(LoadOrdered16(src + 4, !le));
          }
        }
        break;
      }
      case Layout::Rgb555:
        for (int x = 0; x < w; ++x, src += 2, dst += 3) {
          const uint16_t v = LoadOrdered16(src, !le);
          dst[2] = uint8_t(((v >> 10) & 31) * 8);
          dst[1] = uint8_t(((v >> 5) & 31) * 8);
          dst[0] = uint8_t((v & 31) * 8);
        }
        break;
      case Layout::Pal1:
        for (int x = 0; x < w; ++x) {
          const int bit = (src[x >> 3] >> (7 - (x & 7))) & 1;
          if (pf_ == ie8p)
            dst[x] = uint8_t(bit);
          else
            Put(dst + 3 * x, lut_[size_t(bit)]);
        }
        break;
      case Layout::PalAlpha8:
        for (int x = 0; x < w; ++x) {
          Put(dst + 3 * x, lut_[src[2 * x]]);
          // The extra sample is the opacity itself, scaled from narrower samples.
          if (mask) mask[x] = B == 8 ? src[2 * x + 1] : uint8_t(src[2 * x + 1] * 255 / maxv_);
        }
        break;
      case Layout::Pal:
        if (pf_ == ie8p)
          std::memcpy(dst, src, size_t(w));
        else
          for (int x = 0; x < w; ++x) Put(dst + 3 * x, lut_[src[x]]);
        break;
      case Layout::Grey8: {
        const bool inv = c_.PhotometricInterpretation == 0;
        if (pf_ == ie8g) {
          if (inv)
            for (int x = 0; x < w; ++x) dst[x] = uint8_t(255 - src[x]);
          else
            std::memcpy(dst, src, size_t(w));
        } else if (cms_ && !inv) {
          ToBgr(src, iecmsGray8, dst);
        } else {
          for (int x = 0; x < w; ++x, dst += 3) dst[0] = dst[1] = dst[2] = uint8_t(inv ? 255 - src[x] : src[x]);
        }
        break;
      }
      case Layout::GreyAlpha8: {
        const bool inv = c_.PhotometricInterpretation == 0;
        for (int x = 0; x < w; ++x) {
          const uint8_t v = uint8_t(inv ? 255 - src[size_t(x) * S] : src[size_t(x) * S]);
          if (pf_ == ie8g)
            dst[x] = v;
          else
            dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = v;
          if (mask) mask[x] = src[size_t(x) * S + 1];
        }
        break;
      }
      case Layout::Grey16: {
        const bool inv = c_.PhotometricInterpretation == 0;
        const bool sign = c_.SampleFormat == 2 && !inv;
        const bool molli = c_.Software.compare(0, 15, "Look@Molli v1.1") == 0;
        for (int x = 0; x < w; ++x) {
          uint16_t v = LoadOrdered16(src + 2 * x, !le);
          if (sign) v = uint16_t(v + 0x8000);
          if (inv) v = uint16_t(65535 - v);
          if (pf_ == ie16g) {
            reinterpret_cast<uint16_t*>(dst)[x] = v;
          } else {
            const uint8_t g = molli ? uint8_t(std::min(v >> 4, 255)) : To8(v);
            dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = g;
          }
        }
        break;
      }
      case Layout::Grey12: {
        const bool inv = c_.PhotometricInterpretation == 0;
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = src + (x / 2) * 3;
          uint16_t v = (x & 1) ? uint16_t(((p[1] & 0x0F) << 8) | p[2]) : uint16_t((p[0] << 4) | (p[1] >> 4));
          if (inv) v = uint16_t(4095 - v);
          if (pf_ == ie16g)
            reinterpret_cast<uint16_t*>(dst)[x] = uint16_t(v << 4);
          else
            dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = uint8_t(v >> 4);
        }
        break;
      }
      case Layout::Bilevel: {
        const int n = (w + 7) / 8;
        const int comp = c_.Compression;
        const bool ccitt = comp >= 2 && comp <= 4;
        const bool inv = (c_.PhotometricInterpretation == 0 && !ccitt) || (c_.PhotometricInterpretation == 1 && ccitt);
        if (inv)
          for (int i = 0; i < n; ++i) dst[i] = uint8_t(~src[i]);
        else
          std::memcpy(dst, src, size_t(n));
        break;
      }
      case Layout::Cmyk8:
      case Layout::Cmyk16: {
        uint8_t* ink = tmp_.data();
        const int step = layout_ == Layout::Cmyk16 ? 2 * S : S;
        for (int x = 0; x < w; ++x, src += step) {
          for (int k = 0; k < 4; ++k)
            ink[4 * x + k] = layout_ == Layout::Cmyk16 ? uint8_t(255 - (LoadOrdered16(src + 2 * k, !le) >> 8))
                                                       : uint8_t(255 - src[k]);
          if (mask && layout_ == Layout::Cmyk8) mask[x] = src[4];
        }
        if (pf_ == ieCMYK)
          std::memcpy(dst, ink, size_t(w) * 4);
        else if (cms_)
          ToBgr(ink, iecmsCMYK, dst);
        else
          CmykRowToBgr(ink, dst, w);
        break;
      }
      case Layout::Lab8: ToBgr(src, iecmsCIELab, dst); break;
      case Layout::YCbCr8: {
        uint8_t* t = tmp_.data();
        for (int x = 0; x < w; x += 2, src += 4) {
          t[3 * x] = src[0];
          t[3 * x + 1] = src[2];
          t[3 * x + 2] = src[3];
          if (x + 1 < w) {
            t[3 * x + 3] = src[1];
            t[3 * x + 4] = src[2];
            t[3 * x + 5] = src[3];
          }
        }
        ToBgr(t, iecmsYCBCR, dst);
        break;
      }
      case Layout::None: break;
    }
  }

private:
  // 16-bit RGBA with a declared alpha: the alpha goes to the mask, premultiplied colours are
  // brought back to straight ones.
  void Rgba16(const uint8_t* src, uint8_t* dst, uint8_t* mask) {
    const bool le = c_.LittleEndian, assoc = c_.ExtraSamplesVal[0] == 1;
    for (int x = 0; x < w_; ++x, src += 8) {
      uint32_t v[3] = {LoadOrdered16(src, !le), LoadOrdered16(src + 2, !le), LoadOrdered16(src + 4, !le)};
      const uint32_t a = LoadOrdered16(src + 6, !le);
      if (assoc)
        for (uint32_t& k : v) k = std::min<uint32_t>(k * 65535u / std::max<uint32_t>(a, 1), 65535u);
      if (pf_ == ie48RGB) {
        auto* d = reinterpret_cast<uint16_t*>(dst) + 3 * x;
        d[0] = uint16_t(v[0]);
        d[1] = uint16_t(v[1]);
        d[2] = uint16_t(v[2]);
      } else {
        dst[3 * x] = To8(uint16_t(v[2]));
        dst[3 * x + 1] = To8(uint16_t(v[1]));
        dst[3 * x + 2] = To8(uint16_t(v[0]));
      }
      if (mask) mask[x] = To8(uint16_t(a));
    }
  }
  static uint8_t To8(uint16_t v) { return uint8_t((uint32_t(v) + 128) / 257); }
  static void Put(uint8_t* d, const TRGB& c) {
    d[0] = c.b;
    d[1] = c.g;
    d[2] = c.r;
  }
  void ToBgr(const void* in, TIEColorSpace fmt, uint8_t* out) { convert_(in, fmt, out, iecmsBGR, w_, c_.RefParams); }

  // Samples of 2..7 bits to one byte each; grey samples scaled to the full 8-bit range.
  void Widen(const uint8_t* src) {
    const int B = c_.BitsPerSample;
    const int64_t count = int64_t(w_) * std::max(c_.SamplesPerPixel, 1);
    uint8_t* d = wide_.data();
    if (B == 4) {
      for (int64_t j = 0; j < count; ++j) d[j] = (j & 1) ? (src[j >> 1] & 0x0F) : (src[j >> 1] >> 4);
    } else {
      int64_t bit = 0;
      for (int64_t j = 0; j < count; ++j, bit += B) {
        int v = 0;
        for (int k = 0; k < B; ++k) {
          const int64_t b = bit + k;
          v = (v << 1) | ((src[b >> 3] >> (7 - (b & 7))) & 1);
        }
        d[j] = uint8_t(v);
      }
    }
    const int P = c_.PhotometricInterpretation;
    if (P == 0 || P == 1) {
      if (B == 7) {
        for (int64_t j = 0; j < count; ++j) d[j] = uint8_t(d[j] * 2);
      } else {
        for (int64_t j = 0; j < count; ++j) d[j] = uint8_t(d[j] * 255 / maxv_);
      }
    }
  }

  TTIFFReaderContext& c_;
  TIEPixelFormat pf_;
  int w_;
  Layout layout_;
  TIEConvertColorFunction convert_;
  bool cms_ = false;
  int maxv_ = 255;
  std::vector<TRGB> lut_;
  std::vector<uint8_t> wide_;
  std::vector<uint8_t> tmp_;  // 8 bytes a pixel: every converter input fits
};

// Progress by rows: a whole percentage, reported when it changes.
struct RowProgress {
  TProgressRec& p;
  int last = -1;
  explicit RowProgress(TProgressRec& pr, int height, int blocks) : p(pr) {
    p.per1 = height > 0 ? 100.0 / height : 0;
    p.per2 = blocks > 0 ? 100.0 / blocks : 0;
    p.val = 0;
  }
  void Row() {
    ++p.val;
    if (!p.fOnProgress) return;
    p.ReportChanged(int(p.val * p.per1), last);
  }
};

// Bytes of a block that lie in the stream (a count of 0 or past the end means "to the end").
int64_t BlockBytes(TStream&, int64_t streamSize, int64_t offset, int64_t count) {
  if (offset < 0 || offset >= streamSize) return 0;
  const int64_t avail = streamSize - offset;
  if (count <= 0 || count > avail) count = avail;
  return count;
}

// Most compressed bytes a block of `rows` rows can use: a damaged count (or one that runs to the
// end of the stream) then costs no more reading than the pixels justify. Fax codes may take up
// to 13 bits a pixel; the other codings stay under twice the raw size.
int64_t MaxBlockBytes(const TTIFFReaderContext& ctx, int64_t rowBytes, int64_t rows) {
  const int64_t factor = ctx.Compression >= 2 && ctx.Compression <= 4 ? 16 : ctx.Compression == 7 ? 4 : 2;
  return rowBytes * rows * factor + 4096;
}

// Whether the file ends before a block of `count` bytes at `offset` does (its data was cut off).
bool BlockCutOff(int64_t streamSize, int64_t offset, int64_t count) {
  return count > 0 && (offset > streamSize || count > streamSize - offset);
}

bool ReadBlock(TStream& s, int64_t at, int64_t n, std::vector<uint8_t>& buf) {
  buf.resize(size_t(n));
  s.SetPosition(at);
  const int64_t got = n > 0 ? s.Read(buf.data(), n) : 0;
  buf.resize(size_t(std::max<int64_t>(got, 0)));
  return got > 0;
}

// Interleaves one row of each plane into a chunky row (8- and 16-bit samples).
void Interleave(const std::vector<const uint8_t*>& planes, int width, int bytesPerSample, uint8_t* out) {
  const int S = int(planes.size());
  if (bytesPerSample == 1) {
    for (int k = 0; k < S; ++k) {
      const uint8_t* p = planes[size_t(k)];
      uint8_t* o = out + k;
      for (int x = 0; x < width; ++x, o += S) *o = p[x];
    }
  } else {
    for (int k = 0; k < S; ++k) {
      const uint8_t* p = planes[size_t(k)];
      uint8_t* o = out + 2 * k;
      for (int x = 0; x < width; ++x, o += 2 * S) {
        o[0] = p[2 * x];
        o[1] = p[2 * x + 1];
      }
    }
  }
}

// Largest decompressed row the decoders accept; a page beyond it is damaged.
constexpr int64_t kMaxRowBytes = int64_t(1) << 28;

bool CheckSupported(TTIFFReaderContext& ctx, TIEBitmap& bitmap, TProgressRec& progress, RowConverter& conv) {
  const int C = ctx.Compression, B = ctx.BitsPerSample;
  const bool predicted = C == 5 || C == 8 || C == 32946;
  bool ok = TiffCompressionSupported(C);
  if (C == 7) {
    // The JPEG reader decides the samples; the bitmap must be one it can fill.
    const TIEPixelFormat pf = bitmap.PixelFormat();
    ok = ok && B == 8 && (pf == ie24RGB || pf == ie8g || pf == ieCMYK);
  } else {
    ok = ok && conv.Supported() && !(C >= 2 && C <= 4 && B != 1);
    // Horizontal differencing exists for whole-byte samples only; floating point (3) not at all.
    if (predicted && ctx.Predictor == 2 && B != 8 && B != 16) ok = false;
    if (predicted && ctx.Predictor != 1 && ctx.Predictor != 2) ok = false;
  }
  if (!ok) {
    IEReportFailure(TIEFailure::Unsupported, "TIFF compression " + std::to_string(C) + " with " +
                                                 std::to_string(ctx.SamplesPerPixel) + " x " + std::to_string(B) +
                                                 "-bit samples, photometric " +
                                                 std::to_string(ctx.PhotometricInterpretation));
    progress.Aborting = true;
  }
  return ok;
}

// One JPEG block with its progress: a page of one block lends the caller's record to the JPEG
// reader; otherwise each block counts one step.
void JpegBlock(TTIFFReaderContext& ctx, TIEBitmap& bitmap, const std::vector<uint8_t>& block, int x, int y,
               int rows, int blocks, TProgressRec& progress) {
  if (blocks <= 1) {
    DecodeTiffJpegBlock(ctx, bitmap, block.data(), int64_t(block.size()), x, y, rows, progress);
    return;
  }
  TProgressRec quiet(progress.Aborting);
  DecodeTiffJpegBlock(ctx, bitmap, block.data(), int64_t(block.size()), x, y, rows, quiet);
  int before = int(progress.val * progress.per2);
  ++progress.val;
  progress.ReportChanged(int(progress.val * progress.per2), before);
}

}  // namespace

void SetTiffJpegDecoder(TTiffJpegDecoder decoder) { gJpegDecoder.store(decoder); }
TTiffJpegDecoder TiffJpegDecoder() { return gJpegDecoder.load(); }

bool TiffCompressionSupported(int compression) {
  switch (compression) {
    case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 32773: case 32946: return true;
    default: return false;
  }
}

bool TiffDataCanFillPage(const TTIFFReaderContext& ctx) {
  if (!ctx.Stream) return false;
  const bool tiled = !(ctx.TileWidth <= 0 && ctx.TileLength <= 0) && !ctx.TileOffsets.empty();
  const std::vector<int64_t>& offsets = tiled ? ctx.TileOffsets : ctx.StripOffsets;
  const std::vector<int64_t>& counts = tiled ? ctx.TileByteCounts : ctx.StripByteCounts;
  const int64_t size = ctx.Stream->Size();
  int64_t held = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    const int64_t off = ctx.StreamBase + offsets[i];
    if (off < 0 || off >= size) continue;
    const int64_t cnt = i < counts.size() ? counts[i] : 0;
    held += (cnt <= 0 || cnt > size - off) ? size - off : cnt;
    if (held > size * 64) break;  // already plenty
  }
  const int64_t rowBytes = (int64_t(ctx.ImageWidth) * ctx.SamplesPerPixel * std::max(ctx.BitsPerSample, 1) + 7) / 8;
  const int64_t need = rowBytes * int64_t(ctx.ImageHeight);
  // Most bytes one stored byte can become: fax codes may spend one bit on a whole row.
  int64_t factor;
  switch (ctx.Compression) {
    case 1: factor = 4; break;  // room for a short last strip or a truncated file
    case 2: case 3: case 4: factor = 8 * std::max<int64_t>(rowBytes, 1); break;
    case 32773: factor = 64; break;
    case 7: factor = 1024; break;
    default: factor = 2048; break;  // LZW, deflate
  }
  constexpr int64_t kAlwaysFine = int64_t(16) << 20;
  if (need <= kAlwaysFine) return true;
  return held > 0 && need / factor <= held + kAlwaysFine / factor;
}

void ReadTiffStrips(TTIFFReaderContext& ctx, TIEBitmap& bitmap, TProgressRec& progress) {
  const int W = ctx.ImageWidth, H = ctx.ImageHeight, S = ctx.SamplesPerPixel;
  const TIEPixelFormat pf = bitmap.PixelFormat();
  RowConverter conv(ctx, pf, W);
  if (!CheckSupported(ctx, bitmap, progress, conv)) return;
  const bool alpha = conv.WritesAlpha();
  TIEMask* mask = alpha ? ctx.AlphaChannel : nullptr;
  TStream& s = *ctx.Stream;
  const int64_t size = s.Size();
  const int nStrips = int(std::min<size_t>(ctx.StripOffsets.size(), INT32_MAX));
  RowProgress prog(progress, H, nStrips);
  const int rps = std::max(ctx.RowsPerStrip, 1);
  std::vector<uint8_t> block;

  if (ctx.Compression == 7) {
    if (ctx.PlanarConfiguration != 1 && S > 1) {
      progress.Aborting = true;
      return;
    }
    const int64_t rowBytes = std::max<int64_t>(ChunkyRowBytes(ctx, W), 1);
    int row = 0;
    for (int i = 0; i < nStrips && row < H && !progress.Aborting; ++i, row += rps) {
      const int64_t off = ctx.StreamBase + ctx.StripOffsets[size_t(i)];
      const int64_t cnt = size_t(i) < ctx.StripByteCounts.size() ? ctx.StripByteCounts[size_t(i)] : 0;
      const int nrows = std::min(rps, H - row);
      const int64_t n = std::min(BlockBytes(s, size, off, cnt), MaxBlockBytes(ctx, rowBytes, nrows));
      // A strip outside the file, or one the file ends in, leaves a hole in the page: the page
      // is damaged (the JPEG decoder would fill a cut-off strip's rows itself).
      if (n <= 0 || BlockCutOff(size, off, cnt) || !ReadBlock(s, off, n, block)) {
        progress.Aborting = true;
        return;
      }
      JpegBlock(ctx, bitmap, block, 0, row, nrows, nStrips, progress);
    }
    return;
  }

  if (ctx.PlanarConfiguration == 2 && S > 1) {
    const int B = ctx.BitsPerSample;
    if ((B != 8 && B != 16) || S > 10) {
      progress.Aborting = true;
      return;
    }
    const int d = nStrips / S;
    const int64_t planeRow = (int64_t(B) * W + 7) / 8;
    if (planeRow * S > kMaxRowBytes) {
      progress.Aborting = true;
      return;
    }
    std::vector<uint8_t> chunky(size_t(planeRow) * size_t(S) + 16);
    std::vector<std::vector<uint8_t>> blocks(static_cast<size_t>(S));
    std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(S), std::vector<uint8_t>(size_t(planeRow) + 8));
    int row = 0;
    int64_t done = 0;  // rows delivered
    for (int st = 0; st < d && row < H && !progress.Aborting; ++st, row += rps) {
      bool cut = false;
      done = row;
      std::vector<std::unique_ptr<RowSource>> src;
      for (int k = 0; k < S; ++k) {
        const size_t idx = size_t(st) + size_t(k) * size_t(d);
        const int64_t off = ctx.StreamBase + ctx.StripOffsets[idx];
        const int64_t cnt = idx < ctx.StripByteCounts.size() ? ctx.StripByteCounts[idx] : 0;
        const int64_t n = std::min(BlockBytes(s, size, off, ctx.Compression == 1 ? std::max(cnt, planeRow * rps) : cnt),
                                   MaxBlockBytes(ctx, planeRow, rps));
        // A strip outside the file leaves a hole in the page: the page is damaged.
        if (n <= 0 || !ReadBlock(s, off, n, blocks[size_t(k)])) {
          progress.Aborting = true;
          return;
        }
        if (BlockCutOff(size, off, ctx.Compression == 1 ? planeRow * std::min(rps, H - row) : cnt)) cut = true;
        src.push_back(std::make_unique<RowSource>(ctx, blocks[size_t(k)].data(), int64_t(blocks[size_t(k)].size()),
                                                  int(planeRow), W, std::min(rps, H - row)));
      }
      const int nrows = std::min(rps, H - row);
      std::vector<const uint8_t*> planes(static_cast<size_t>(S));
      for (int r = 0; r < nrows && !progress.Aborting; ++r) {
        bool any = true;
        for (int k = 0; k < S; ++k) {
          const uint8_t* out = nullptr;
          const RowStatus st2 = src[size_t(k)]->Next(out);
          if (st2 == RowStatus::Fail) {
            progress.Aborting = true;
            return;
          }
          if (st2 == RowStatus::End) {
            any = false;
            break;
          }
          std::memcpy(rows[size_t(k)].data(), out, size_t(planeRow));
          UndoTiffPredictor(ctx, rows[size_t(k)].data(), W, true);
          planes[size_t(k)] = rows[size_t(k)].data();
        }
        if (!any) break;
        Interleave(planes, W, B / 8, chunky.data());
        conv.Convert(chunky.data(), bitmap.ScanLine(row + r), mask ? mask->ScanLine(row + r) : nullptr);
        prog.Row();
        ++done;
      }
      if (done < row + nrows && cut) {  // the file ends inside this strip
        progress.Aborting = true;
        return;
      }
    }
    if (done * 2 < H) progress.Aborting = true;
    return;
  }
  if (ctx.PlanarConfiguration != 1 && S > 1) {
    progress.Aborting = true;
    return;
  }

  const int64_t rowBytes = ChunkyRowBytes(ctx, W);
  if (rowBytes <= 0 || rowBytes > kMaxRowBytes) {
    progress.Aborting = true;
    return;
  }
  std::vector<uint8_t> rowBuf(size_t(rowBytes) + 8);
  int row = 0;
  int64_t done = 0;  // rows delivered
  for (int i = 0; i < nStrips && row < H && !progress.Aborting; ++i, row += rps) {
    const int64_t off = ctx.StreamBase + ctx.StripOffsets[size_t(i)];
    const int64_t cnt = size_t(i) < ctx.StripByteCounts.size() ? ctx.StripByteCounts[size_t(i)] : 0;
    const int nrows = std::min(rps, H - row);
    // A strip outside the file, or one the file ends in, leaves a hole in the page: the page
    // is damaged, whatever its coding.
    if (off < 0 || off >= size || (ctx.Compression == 1 && BlockCutOff(size, off, rowBytes * nrows))) {
      progress.Aborting = true;
      return;
    }
    done = row;
    if (ctx.Compression == 1) {
      // Rows are read in chunks straight from the stream: a whole-image strip costs no more
      // memory than a chunk, and a short count still yields every row the stream holds.
      const int64_t avail = off >= 0 && off < size ? size - off : 0;
      const int chunkRows = int(std::clamp<int64_t>((int64_t(1) << 20) / std::max<int64_t>(rowBytes, 1), 1, nrows));
      s.SetPosition(off);
      int64_t consumed = 0;
      for (int r = 0; r < nrows && consumed < avail && !progress.Aborting; r += chunkRows) {
        const int k = std::min(chunkRows, nrows - r);
        const int64_t want = std::min<int64_t>(rowBytes * k, avail - consumed);
        block.resize(size_t(want));
        const int64_t got = s.Read(block.data(), want);
        if (got <= 0) break;
        consumed += got;
        RowSource src(ctx, block.data(), got, int(rowBytes), W, k);
        for (int j = 0; j < k && !progress.Aborting; ++j) {
          const uint8_t* out = nullptr;
          if (src.Next(out) != RowStatus::Ok) break;
          conv.Convert(out, bitmap.ScanLine(row + r + j), mask ? mask->ScanLine(row + r + j) : nullptr);
          prog.Row();
          ++done;
        }
      }
      continue;
    }
    const int64_t n = std::min(BlockBytes(s, size, off, cnt), MaxBlockBytes(ctx, rowBytes, nrows));
    if (n <= 0 || !ReadBlock(s, off, n, block)) {
      progress.Aborting = true;
      return;
    }
    const bool cut = BlockCutOff(size, off, cnt);
    RowSource src(ctx, block.data(), int64_t(block.size()), int(rowBytes), W, nrows);
    for (int r = 0; r < nrows && !progress.Aborting; ++r) {
      const uint8_t* out = nullptr;
      const RowStatus st = src.Next(out);
      if (st == RowStatus::Fail) {
        progress.Aborting = true;
        return;
      }
      if (st == RowStatus::End) break;
      ++done;
      const uint8_t* data = out;
      if (PredictorApplies(ctx) && !mask && conv.ConvertPredicted(out, bitmap.ScanLine(row + r))) {
        prog.Row();
        continue;
      }
      if (ctx.Predictor == 2) {
        std::memcpy(rowBuf.data(), out, size_t(rowBytes));
        UndoTiffPredictor(ctx, rowBuf.data(), W, false);
        data = rowBuf.data();
      }
      conv.Convert(data, bitmap.ScanLine(row + r), mask ? mask->ScanLine(row + r) : nullptr);
      prog.Row();
    }
    if (cut && done < row + nrows) {  // the file ends inside this strip
      progress.Aborting = true;
      return;
    }
  }
  // Strips that cover less than half the page hold too little of it to show.
  if (done * 2 < H && !progress.Aborting) progress.Aborting = true;
}

void ReadTiffTiles(TTIFFReaderContext& ctx, TIEBitmap& bitmap, TProgressRec& progress) {
  const int S = ctx.SamplesPerPixel;
  const bool planar = ctx.PlanarConfiguration == 2 && S > 1;
  if (ctx.PlanarConfiguration != 1 && !planar && S > 1) return;
  const int W = ctx.ImageWidth, H = ctx.ImageHeight;
  const int TW = ctx.TileWidth, TL = ctx.TileLength;
  const TIEPixelFormat pf = bitmap.PixelFormat();
  int bpp;  // bytes per pixel; 0 for 1-bit
  switch (pf) {
    case ie24RGB: bpp = 3; break;
    case ie1g: bpp = 0; break;
    case ie8g:
    case ie8p: bpp = 1; break;
    case ie16g: bpp = 2; break;
    default: progress.Aborting = true; return;
  }
  // Tile sides beyond 65536 are damage, and 1-bit tiles start on whole bytes.
  if (TW <= 0 || TL <= 0 || TW > 65536 || TL > 65536 || (bpp == 0 && TW % 8 != 0)) {
    progress.Aborting = true;
    return;
  }
  RowConverter conv(ctx, pf, TW);
  if (!CheckSupported(ctx, bitmap, progress, conv)) return;
  const int B = ctx.BitsPerSample;
  // Separate planes: whole-byte samples, at most 10 planes; JPEG tiles are chunky only.
  if (planar && ((B != 8 && B != 16) || S > 10 || ctx.Compression == 7)) {
    progress.Aborting = true;
    return;
  }
  const bool alpha = conv.WritesAlpha();
  TIEMask* mask = alpha ? ctx.AlphaChannel : nullptr;
  TStream& s = *ctx.Stream;
  const int64_t size = s.Size();
  const int64_t planeRow = (int64_t(B) * TW + 7) / 8;
  const int64_t rowBytes = planar ? planeRow : ChunkyRowBytes(ctx, TW);
  if (rowBytes <= 0 || rowBytes * (planar ? S : 1) > kMaxRowBytes || int64_t(TW) * 8 > kMaxRowBytes) {
    progress.Aborting = true;
    return;
  }
  const int allTiles = int(std::min<size_t>(ctx.TileOffsets.size(), INT32_MAX));
  // Planar pages hold every tile of plane 0, then of plane 1, and so on.
  const int nTiles = planar ? allTiles / S : allTiles;
  RowProgress prog(progress, H, nTiles);
  const int planes = planar ? S : 1;
  std::vector<std::vector<uint8_t>> blocks(static_cast<size_t>(planes));
  std::vector<std::vector<uint8_t>> rowBufs(static_cast<size_t>(planes), std::vector<uint8_t>(size_t(rowBytes) + 8));
  std::vector<uint8_t> chunky(planar ? size_t(planeRow) * size_t(S) + 16 : 0);
  std::vector<const uint8_t*> planeRows(static_cast<size_t>(planes));
  std::vector<uint8_t> out(IERowLen(TW, pf, 8) + 8), maskRow(static_cast<size_t>(TW));
  const int across = (W + TW - 1) / TW;
  const int first = ctx.SingleTile >= 0 ? ctx.SingleTile : 0;
  for (int i = first; i < nTiles && !progress.Aborting; ++i) {
    // A single tile goes to the corner of a tile-sized bitmap.
    const int x0 = ctx.SingleTile >= 0 ? 0 : (i % std::max(across, 1)) * TW;
    const int y0 = ctx.SingleTile >= 0 ? 0 : (i / std::max(across, 1)) * TL;
    if (y0 >= H) break;
    const int visW = std::min(TW, W - x0);
    const int rows = std::min(TL, H - y0);
    std::vector<std::unique_ptr<RowSource>> src;
    bool any = false, cut = false;
    int got = 0;
    for (int k = 0; k < planes; ++k) {
      const size_t idx = size_t(i) + size_t(k) * size_t(nTiles);
      const int64_t off = ctx.StreamBase + ctx.TileOffsets[idx];
      const int64_t cnt = idx < ctx.TileByteCounts.size() ? ctx.TileByteCounts[idx] : 0;
      const int64_t n = std::min(BlockBytes(s, size, off, ctx.Compression == 1 ? std::max(cnt, rowBytes * TL) : cnt),
                                 MaxBlockBytes(ctx, rowBytes, TL));
      std::vector<uint8_t>& blk = blocks[size_t(k)];
      // A tile outside the file leaves a hole in the page: the page is damaged.
      if (n <= 0 || !ReadBlock(s, off, n, blk)) {
        progress.Aborting = true;
        return;
      }
      any = true;
      if (BlockCutOff(size, off, ctx.Compression == 1 ? rowBytes * TL : cnt)) cut = true;
      src.push_back(std::make_unique<RowSource>(ctx, blk.data(), int64_t(blk.size()), int(rowBytes), TW, TL));
    }
    if (ctx.Compression == 7) {
      if (!any || cut) {  // a tile outside the file, or one the file ends in
        progress.Aborting = true;
        return;
      }
      JpegBlock(ctx, bitmap, blocks[0], x0, y0, rows, nTiles, progress);
      if (ctx.SingleTile >= 0) break;
      continue;
    }
    for (int r = 0; r < rows && any && !progress.Aborting; ++r) {
      bool ended = false;
      for (int k = 0; k < planes && !ended; ++k) {
        const uint8_t* data = nullptr;
        const RowStatus st = src[size_t(k)]->Next(data);
        if (st == RowStatus::Fail) {
          progress.Aborting = true;
          return;
        }
        if (st == RowStatus::End) {
          ended = true;
          break;
        }
        if (ctx.Predictor == 2) {
          std::memcpy(rowBufs[size_t(k)].data(), data, size_t(rowBytes));
          UndoTiffPredictor(ctx, rowBufs[size_t(k)].data(), TW, planar);
          data = rowBufs[size_t(k)].data();
        }
        planeRows[size_t(k)] = data;
      }
      if (ended) break;
      const uint8_t* row = planeRows[0];
      if (planar) {
        Interleave(planeRows, TW, B / 8, chunky.data());
        row = chunky.data();
      }
      conv.Convert(row, out.data(), mask ? maskRow.data() : nullptr);
      uint8_t* dst = bitmap.ScanLine(y0 + r);
      if (bpp == 0)
        std::memcpy(dst + x0 / 8, out.data(), size_t((visW + 7) / 8));
      else
        std::memcpy(dst + size_t(x0) * bpp, out.data(), size_t(visW) * bpp);
      if (mask) std::memcpy(mask->ScanLine(y0 + r) + x0, maskRow.data(), size_t(visW));
      prog.Row();
      ++got;
    }
    if (cut && got < rows) {  // the file ends inside this tile
      progress.Aborting = true;
      return;
    }
    if (ctx.SingleTile >= 0) break;
  }
}
