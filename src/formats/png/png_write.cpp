// PNG writer.
//
// The colour type follows the bitmap's pixel format, guided by the record: one sample per pixel
// asks for grey or palette output (1-bit grey for BitsPerSample 1), more samples for colour.
// libpng errors longjmp to PngEncoder::Run; nothing with a destructor lives on the stack between
// that point and libpng's frames.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <optional>
#include <vector>

#include "formats/png/png.h"
#include "formats/png/png_text.h"
#include "imageio/codecs/quantizer.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/metadata/icc.h"
#include "platform/exceptions.h"
#include "platform/imageproc.h"
#include "platform/settings.h"

namespace {

// State shared by the libpng callbacks, registered both as the error pointer and as the I/O
// pointer. Aborting points at the progress record's flag, so a failed write also ends the row
// loops in Run.
struct WriteIO {
  TStream* Stream = nullptr;
  bool* Aborting = nullptr;
  bool Error = false;
};

// libpng requires that an error handler does not return, so this one records the error and jumps.
void PngWriteError(png_structp png, png_const_charp) {
  static_cast<WriteIO*>(png_get_error_ptr(png))->Error = true;
  png_longjmp(png, 1);
}
void PngWriteWarning(png_structp, png_const_charp) {}
void PngFlush(png_structp) {}

// No exception may unwind through libpng's C frames, so one from the stream is turned into
// Aborting. From then on output is dropped without an error to libpng, and Run stops at its next
// loop test.
void PngWriteData(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<WriteIO*>(png_get_io_ptr(png));
  if (*io->Aborting) return;
  try {
    SafeStreamWrite(*io->Stream, *io->Aborting, data, int64_t(length));
  } catch (...) {
    *io->Aborting = true;
  }
}

// Frees the libpng structures on each way out of EncodePngStream, including an exception from
// Prepare, when both pointers are still null.
struct WriteHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteHandles() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

// The output layouts. Prepare picks one, MakeRow builds rows in it, and Run maps it to a libpng
// colour type and depth; a new value needs a case in both switches.
enum class Kind { Gray1, Palette1, Gray8, Gray16, GrayAlpha8, Palette, PaletteAlpha, RGB8, RGBA8, RGB16, RGBA16 };

// Grey level by the global weights, divided by their sum so that they need not add up to a fixed
// total. A sum of zero or less would break the division and falls back to IEGrayOf; the clamp
// covers negative single weights.
uint8_t Luminance(TRGB c) {
  const auto& gs = IEGlobalSettings();
  const int sum = gs.RedToGrayCoef + gs.GreenToGrayCoef + gs.BlueToGrayCoef;
  if (sum <= 0) return IEGrayOf(c);
  return uint8_t(std::clamp((c.r * gs.RedToGrayCoef + c.g * gs.GreenToGrayCoef + c.b * gs.BlueToGrayCoef) / sum, 0, 255));
}

// Smallest squared RGB distance wins, and a tie keeps the lower index. With n of 0 the result is
// 0.
int NearestIndex(const TRGB* pal, int n, TRGB c) {
  int best = 0;
  long bestD = -1;
  for (int i = 0; i < n; ++i) {
    const long dr = pal[i].r - c.r, dg = pal[i].g - c.g, db = pal[i].b - c.b;
    const long d = dr * dr + dg * dg + db * db;
    if (bestD < 0 || d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

// Encodes in two phases. Prepare does the work that may throw: it settles the kind, the source
// bitmap, the palette and the text. Run then feeds libpng from these members. They are members
// rather than locals of Run because a longjmp would skip the destructors of locals. The
// constructor arguments are held by reference or pointer and must outlive the encoder.
class PngEncoder {
public:
  PngEncoder(WriteHandles& h, TIEBitmap& bmp, TIOParamsVals& p, TProgressRec& pr, const TIEMask* mask)
      : h_(h), bmp_(bmp), p_(p), pr_(pr), mask_(mask) {}

  void Prepare();  // may throw: runs before any libpng call
  bool Run();      // false after a libpng error

private:
  void BuildPalette();
  bool TwoColourPalette();
  void MakeRow(int y);
  void Step();

  WriteHandles& h_;
  TIEBitmap& bmp_;
  TIOParamsVals& p_;
  TProgressRec& pr_;
  const TIEMask* mask_;

  Kind kind_ = Kind::RGB8;
  const TIEBitmap* src_ = nullptr;  // the bitmap rows come from
  TIEBitmap work_;
  std::unique_ptr<TIEQuantizer> quant_;
  std::vector<TRGB> pal_;  // B,G,R
  // The entries of pal_ in libpng's R,G,B order.
  std::vector<png_color> plte_;
  int bkgdIndex_ = 0;
  std::vector<uint8_t> row_;
  // Parallel arrays: entry i of keys_, values_ and itxt_ describes one text chunk, so the three
  // must grow together.
  std::vector<std::string> keys_, values_;
  std::vector<bool> itxt_;
  std::vector<png_text> texts_;
  std::vector<uint8_t> exif_;  // eXIf: the TIFF structure without the "Exif\0\0" of JPEG
  int64_t rowsDone_ = 0;
  double step_ = 0;
  int lastPer_ = -1;
};

// True when the mask holds nothing but 0 and 255, which a single transparent palette entry can
// express.
bool IsBinaryMask(const TIEMask& m) {
  for (int y = 0; y < m.Height(); ++y) {
    const uint8_t* r = m.ScanLine(y);
    for (int x = 0; x < m.Width(); ++x)
      if (r[x] != 0 && r[x] != 255) return false;
  }
  return true;
}

void PngEncoder::Prepare() {
  if (bmp_.IsEmpty()) throw EInvalidGraphic("Error on creating PNG");
  // MakeRow reads the mask with the bitmap's width and height, so a mask of another size is
  // dropped. Once mask_ is null, the choices below take their opaque branches.
  if (mask_ && (mask_->Width() != bmp_.Width() || mask_->Height() != bmp_.Height() || mask_->IsFull())) mask_ = nullptr;
  if (p_.SamplesPerPixel == 1 && p_.BitsPerSample != 1 && p_.BitsPerSample != 8 && p_.BitsPerSample != 16)
    p_.BitsPerSample = 8;
  src_ = &bmp_;
  const TIEPixelFormat pf = bmp_.PixelFormat();
  if (p_.SamplesPerPixel == 1) {
    // A 1-bit request with a mask skips this branch, since neither 1-bit kind carries alpha; it
    // ends as grey with alpha, RGBA or a palette with a transparent entry.
    if (p_.BitsPerSample == 1 && !mask_) {
      kind_ = Kind::Gray1;
      if (pf != ie1g && TwoColourPalette()) {
        // At most two colours that are not black and white (a 1-bit palette file loaded, say):
        // a 1-bit palette keeps them, where 1-bit grey would turn them black.
        kind_ = Kind::Palette1;
      } else if (pf != ie1g) {
        // This overwrites the 24-bit copy TwoColourPalette may have left in work_, which is fine
        // because that method has already pointed src_ back at bmp_.
        CopyAndConvertFormat(bmp_, work_, ie1g);
        src_ = &work_;
      }
    } else if (!mask_ && bmp_.IsGrayScale()) {
      kind_ = p_.BitsPerSample == 16 ? Kind::Gray16 : Kind::Gray8;
    } else if (mask_ && bmp_.IsGrayScale()) {
      // Grey with transparency: grey and alpha samples, where a palette would hold neither all
      // the levels nor partial alpha.
      kind_ = Kind::GrayAlpha8;
    } else if (mask_ && !IsBinaryMask(*mask_)) {
      // Partial transparency does not fit one transparent palette entry: keep it as RGBA.
      kind_ = Kind::RGBA8;
    } else {
      kind_ = mask_ ? Kind::PaletteAlpha : Kind::Palette;
      // kind_ must be set before this call, as BuildPalette branches on it.
      BuildPalette();
    }
  } else if (pf == ie48RGB) {
    kind_ = mask_ ? Kind::RGBA16 : Kind::RGB16;
  } else {
    kind_ = mask_ ? Kind::RGBA8 : Kind::RGB8;
  }
  // MakeRow copies these kinds as three bytes a pixel. RGBA8 can also come from the one-sample
  // branch above, so the source may be a palette bitmap here.
  if ((kind_ == Kind::RGB8 || kind_ == Kind::RGBA8) && pf != ie24RGB) {
    CopyAndConvertFormat(bmp_, work_, ie24RGB);
    src_ = &work_;
  }
  // Eight bytes a pixel fits the widest kind, RGBA16, and leaves the grey kinds room for scratch
  // data behind their output.
  size_t rowBytes = size_t(bmp_.Width()) * 8;
  row_.assign(rowBytes, 0);

  // Keys and values are paired up to the shorter list; surplus entries are ignored.
  const size_t n = std::min(p_.PNG_TextKeys.size(), p_.PNG_TextValues.size());
  for (size_t i = 0; i < n; ++i) {
    std::string key = PngKeyword(p_.PNG_TextKeys[i]);
    // A pair whose key has no usable character is dropped with its value, before anything is
    // pushed, to keep the arrays in step.
    if (key.empty()) continue;
    keys_.push_back(std::move(key));
    // Text that Latin-1 cannot hold goes into iTXt as UTF-8 rather than losing characters.
    const bool latin = PngFitsLatin1(p_.PNG_TextValues[i]);
    itxt_.push_back(!latin);
    values_.push_back(latin ? PngToLatin1(p_.PNG_TextValues[i]) : BytesToUtf8(p_.PNG_TextValues[i]));
  }
  if (!p_.XMP_Info().empty()) {
    keys_.push_back(kPngXmpKey);
    itxt_.push_back(true);
    values_.push_back(std::string(p_.XMP_Info().data(), p_.XMP_Info().size()));
  }
  // The pointers are taken after the last push_back, because growing the vectors can move the
  // strings and their characters.
  texts_.resize(keys_.size());
  for (size_t i = 0; i < keys_.size(); ++i) {
    png_text& t = texts_[i];
    std::memset(&t, 0, sizeof t);
    t.key = keys_[i].data();
    t.text = values_[i].data();
    if (itxt_[i]) {
      t.compression = PNG_ITXT_COMPRESSION_NONE;
      t.itxt_length = values_[i].size();
      t.lang = const_cast<char*>("");
      t.lang_key = const_cast<char*>("");
    } else {
      t.compression = PNG_TEXT_COMPRESSION_NONE;
      t.text_length = values_[i].size();
    }
  }
  if (p_.EXIF_HasEXIFData) {
    std::vector<uint8_t> block = BuildJpegExifBlock(p_);
    // Drops the 6-byte JPEG prefix. A block must exceed 14 bytes, prefix plus 8-byte TIFF header,
    // to count: one of 200 bytes leaves 194.
    if (block.size() > 6 + 8) exif_.assign(block.begin() + 6, block.end());
  }
}

// The profile goes into iCCP when it is a whole profile of the colour space the file declares
// (libpng refuses the save otherwise) and has not been applied to the pixels already.
bool PngProfileFits(TIOParamsVals& p, int colorType) {
  if (!p.HasInputICCProfile()) return false;
  const TIEICC& icc = p.InputICCProfile();
  const uint8_t* raw = icc.Raw();
  const int64_t len = icc.RawLength();
  // 132 bytes are the 128-byte ICC header and the tag count; the upper limit is 16 MiB.
  if (!raw || len < 132 || len > (int64_t(1) << 24) || icc.IsApplied()) return false;
  const uint32_t declared = (uint32_t(raw[0]) << 24) | (uint32_t(raw[1]) << 16) | (uint32_t(raw[2]) << 8) | raw[3];
  // The header stores its own length big-endian in bytes 0 to 3 and the signature at offset 36. A
  // truncated or padded profile fails the length comparison.
  if (declared != uint32_t(len) || std::memcmp(raw + 36, "acsp", 4) != 0) return false;
  // Palette types include the colour bit, so a palette image needs an RGB profile even when its
  // entries are all grey.
  const bool grey = (colorType & PNG_COLOR_MASK_COLOR) == 0;
  return std::memcmp(raw + 16, grey ? "GRAY" : "RGB ", 4) == 0;
}

// Collects distinct colours and gives up at the third. On success pal_, plte_ and bkgdIndex_ are
// filled and src_ stays on a 24-bit bitmap, as MakeRow compares whole pixels. On failure src_ is
// back on bmp_ for the caller to convert.
bool PngEncoder::TwoColourPalette() {
  if (bmp_.PixelFormat() != ie24RGB) {
    CopyAndConvertFormat(bmp_, work_, ie24RGB);
    src_ = &work_;
  }
  TRGB c[2]{};
  int n = 0;
  for (int y = 0; y < src_->Height(); ++y) {
    const auto* r = reinterpret_cast<const TRGB*>(src_->ScanLine(y));
    for (int x = 0; x < src_->Width(); ++x) {
      if ((n > 0 && r[x] == c[0]) || (n > 1 && r[x] == c[1])) continue;
      if (n == 2) {
        src_ = &bmp_;
        return false;
      }
      c[n++] = r[x];
    }
  }
  auto blackOrWhite = [](TRGB v) { return (v.r == 0 && v.g == 0 && v.b == 0) || (v.r == 255 && v.g == 255 && v.b == 255); };
  // Black, white or both suit 1-bit grey and are refused here; black with red is accepted.
  if (n == 0 || (blackOrWhite(c[0]) && (n == 1 || blackOrWhite(c[1])))) {
    src_ = &bmp_;
    return false;
  }
  pal_.assign(256, TRGB{});
  pal_[0] = c[0];
  // A one-colour image repeats its colour, so both entries are defined; MakeRow then leaves all
  // the bits 0.
  pal_[1] = n == 2 ? c[1] : c[0];
  bkgdIndex_ = p_.PNG_Background == pal_[1] ? 1 : 0;
  plte_.resize(2);
  for (int i = 0; i < 2; ++i) plte_[size_t(i)] = png_color{pal_[size_t(i)].r, pal_[size_t(i)].g, pal_[size_t(i)].b};
  return true;
}

// An unmasked 8-bit palette bitmap keeps its own entries and pixel indexes. Other sources are
// quantised from 24-bit pixels, including palette bitmaps with a mask, because entry 0 has to be
// free for transparency.
void PngEncoder::BuildPalette() {
  const TIEPixelFormat pf = bmp_.PixelFormat();
  pal_.assign(256, TRGB{});
  if (kind_ == Kind::Palette && pf == ie8p) {
    std::copy(bmp_.Palette(), bmp_.Palette() + 256, pal_.begin());
    // The search stops at the used entries, so the background does not land on an unused one; at
    // least one entry is examined.
    bkgdIndex_ = NearestIndex(pal_.data(), std::max(1, bmp_.PaletteUsed()), p_.PNG_Background);
  } else {
    if (pf != ie24RGB) {
      CopyAndConvertFormat(bmp_, work_, ie24RGB);
      src_ = &work_;
    }
    if (kind_ == Kind::Palette) {
      quant_ = std::make_unique<TIEQuantizer>(*src_, std::span<TRGB>(pal_.data(), 256), 256);
      bkgdIndex_ = quant_->GetRGBIndex(p_.PNG_Background);
    } else {
      // Entry 0 is the transparent one and shows the background colour; bKGD points at it.
      const int n = p_.BitsPerSample >= 8 ? 255 : std::min(255, 1 << p_.BitsPerSample);
      // The quantiser sees the table from entry 1, so its index 0 is palette entry 1; MakeRow adds
      // the 1 back.
      quant_ = std::make_unique<TIEQuantizer>(*src_, std::span<TRGB>(pal_.data() + 1, 255), n);
      pal_[0] = p_.PNG_Background;
      bkgdIndex_ = 0;
    }
  }
  plte_.resize(256);
  for (int i = 0; i < 256; ++i) plte_[size_t(i)] = png_color{pal_[size_t(i)].r, pal_[size_t(i)].g, pal_[size_t(i)].b};
}

// Grey level of each pixel of a grey-looking row.
void GreyRow(const TIEBitmap& b, int y, uint8_t* out) {
  const uint8_t* s = b.ScanLine(y);
  const int w = b.Width();
  switch (b.PixelFormat()) {
    case ie8g: std::memcpy(out, s, size_t(w)); break;
    case ie16g:
      // Samples are little-endian, so the second byte is the high one: 0xAB12 gives 0xAB.
      for (int x = 0; x < w; ++x) out[x] = s[2 * x + 1];
      break;
    case ie8p:
      for (int x = 0; x < w; ++x) out[x] = b.Palette()[s[x]].r;
      break;
    case ie24RGB:
      // Pixels are B,G,R and offset 2 is red; in a grey pixel one channel is enough.
      for (int x = 0; x < w; ++x) out[x] = s[3 * x + 2];
      break;
    default:
      for (int x = 0; x < w; ++x) out[x] = b.GetPixelRGB(x, y).r;
      break;
  }
}

// Fills row_ with row y in the layout of kind_. Interlacing asks for the same row once per pass,
// so the source must stay unchanged. m is null without a mask, and the kinds that read it are
// chosen only when there is one.
void PngEncoder::MakeRow(int y) {
  const int w = bmp_.Width();
  uint8_t* d = row_.data();
  const uint8_t* s = src_->ScanLine(y);
  const uint8_t* m = mask_ ? mask_->ScanLine(y) : nullptr;
  switch (kind_) {
    case Kind::Gray1: std::memcpy(d, s, size_t((w + 7) / 8)); break;
    case Kind::Palette1: {
      const auto* r = reinterpret_cast<const TRGB*>(s);
      // Bits are only ever set below, so those of the previous row must be cleared first.
      std::memset(d, 0, size_t((w + 7) / 8));
      for (int x = 0; x < w; ++x)
        if (r[x] == pal_[1] && !(pal_[1] == pal_[0])) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      break;
    }
    case Kind::Gray8: GreyRow(*src_, y, d); break;
    case Kind::GrayAlpha8:
      // The grey levels go to scratch space at 4w, clear of the 2w bytes of output interleaved
      // from them.
      GreyRow(*src_, y, d + 4 * size_t(w));
      for (int x = 0; x < w; ++x) {
        d[2 * x] = d[4 * size_t(w) + size_t(x)];
        d[2 * x + 1] = m[x];
      }
      break;
    case Kind::Gray16:
      if (src_->PixelFormat() == ie16g) {
        for (int x = 0; x < w; ++x) {  // big-endian samples
          d[2 * x] = s[2 * x + 1];
          d[2 * x + 1] = s[2 * x];
        }
      } else {
        GreyRow(*src_, y, d + w);
        // Repeating the byte scales 8 bits to 16: 0xAB becomes 0xABAB. Working upwards in place is
        // sound because the write at 2x + 1 never passes the read at w + x; with w = 4, x = 3 both
        // are byte 7.
        for (int x = 0; x < w; ++x) d[2 * x] = d[2 * x + 1] = d[w + x];
      }
      break;
    case Kind::Palette:
      if (src_->PixelFormat() == ie8p)
        std::memcpy(d, s, size_t(w));
      else
        quant_->GetRGBIndexes(reinterpret_cast<const TRGB*>(s), w, d);
      break;
    case Kind::PaletteAlpha:
      quant_->GetRGBIndexes(reinterpret_cast<const TRGB*>(s), w, d);
      // Opaque pixels move up past the transparent entry: quantiser index 0 becomes 1, and 254
      // becomes 255. Masked pixels become 0.
      for (int x = 0; x < w; ++x) d[x] = m[x] == 255 ? uint8_t(d[x] + 1) : 0;
      break;
    case Kind::RGB8: std::memcpy(d, s, size_t(w) * 3); break;
    case Kind::RGBA8:
      for (int x = 0; x < w; ++x) {
        d[4 * x] = s[3 * x];
        d[4 * x + 1] = s[3 * x + 1];
        d[4 * x + 2] = s[3 * x + 2];
        d[4 * x + 3] = m[x];
      }
      break;
    case Kind::RGB16: std::memcpy(d, s, size_t(w) * 6); break;
    case Kind::RGBA16: {
      auto* o = reinterpret_cast<uint16_t*>(d);
      for (int x = 0; x < w; ++x) {
        std::memcpy(o + 4 * x, s + 6 * x, 6);
        // 257 maps the full range exactly: 255 gives 65535 and 128 gives 32896.
        o[4 * x + 3] = uint16_t(m[x] * 257);
      }
      break;
    }
  }
}

// Counts rows over all the passes, so an interlaced image climbs to 100 once rather than once per
// pass.
void PngEncoder::Step() {
  ++rowsDone_;
  if (!pr_.fOnProgress) return;
  const int per = int(double(rowsDone_) * step_);
  pr_.ReportChanged(per, lastPer_);
}

// Sets the header data, writes the chunks that precede the pixels, then sends the rows. An abort
// ends the loops early and still returns true; the caller learns of it from the Aborting flag.
bool PngEncoder::Run() {
  png_structp png = h_.png;
  png_infop info = h_.info;
  if (setjmp(png_jmpbuf(png))) return false;
  const int w = bmp_.Width(), h = bmp_.Height();
  int type = PNG_COLOR_TYPE_RGB, depth = 8;
  switch (kind_) {
    case Kind::Gray1: type = PNG_COLOR_TYPE_GRAY, depth = 1; break;
    case Kind::Palette1: type = PNG_COLOR_TYPE_PALETTE, depth = 1; break;
    case Kind::Gray8: type = PNG_COLOR_TYPE_GRAY; break;
    case Kind::Gray16: type = PNG_COLOR_TYPE_GRAY, depth = 16; break;
    case Kind::GrayAlpha8: type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case Kind::Palette:
    case Kind::PaletteAlpha: type = PNG_COLOR_TYPE_PALETTE; break;
    case Kind::RGB8: break;
    case Kind::RGBA8: type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    case Kind::RGB16: depth = 16; break;
    case Kind::RGBA16: type = PNG_COLOR_TYPE_RGB_ALPHA, depth = 16; break;
  }
  if (type == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, plte_.data(), kind_ == Kind::Palette1 ? 2 : 256);
    if (kind_ == Kind::PaletteAlpha) {
      png_byte trans0 = 0;
      // One alpha value covers entry 0; palette entries beyond the tRNS data count as opaque.
      png_set_tRNS(png, info, &trans0, 1, nullptr);
    }
  }
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), depth, type,
               p_.PNG_Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // pHYs counts pixels per metre: 96 dpi is 3779.5 and is stored as 3780. Without both resolutions
  // the chunk is left out.
  if (p_.DpiX() > 0 && p_.DpiY() > 0)
    png_set_pHYs(png, info, png_uint_32(std::lround(p_.DpiX() * 100.0 / 2.54)),
                 png_uint_32(std::lround(p_.DpiY() * 100.0 / 2.54)), PNG_RESOLUTION_METER);
  static constexpr int kFilters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_PAETH,
                                     PNG_FILTER_UP,   PNG_FILTER_AVG, PNG_ALL_FILTERS};
  // Values above 5, and negative ones after the unsigned conversion, select the last entry, all
  // filters.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, kFilters[std::min<unsigned>(p_.PNG_Filter, 5)]);

  // Background at the image's own depth.
  png_color_16 bg{};
  const TRGB b = p_.PNG_Background;
  if (type == PNG_COLOR_TYPE_PALETTE) {
    bg.index = png_byte(bkgdIndex_);
  } else if ((type & PNG_COLOR_MASK_COLOR) == 0) {
    const uint8_t l = Luminance(b);
    // The level is scaled to the sample depth: 200 is stored as 1 at 1 bit, 200 at 8 bits and
    // 51400 at 16 bits.
    bg.gray = depth == 1 ? (l >= 128 ? 1 : 0) : depth == 16 ? png_uint_16(l * 257) : l;
  } else {
    const int k = depth == 16 ? 257 : 1;
    bg.red = png_uint_16(b.r * k);
    bg.green = png_uint_16(b.g * k);
    bg.blue = png_uint_16(b.b * k);
  }
  png_set_bKGD(png, info, &bg);
  png_set_compression_level(png, std::clamp(p_.PNG_Compression, 0, 9));
  // The 24-bit rows are B,G,R in memory. Palette entries were already reordered in plte_, and
  // 16-bit rows go out in their stored channel order.
  if (depth == 8 && (type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGB_ALPHA)) png_set_bgr(png);
  if (!texts_.empty()) png_set_text(png, info, texts_.data(), int(texts_.size()));
  if (PngProfileFits(p_, type)) {
    TIEICC& icc = p_.InputICCProfile();
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, icc.Raw(), png_uint_32(icc.RawLength()));
  }
  if (!exif_.empty()) png_set_eXIf_1(png, info, png_uint_32(exif_.size()), exif_.data());
  png_write_info(png, info);
  // 16-bit samples are little-endian in memory (ie16g is swapped by hand already).
  if (depth == 16 && kind_ != Kind::Gray16) png_set_swap(png);

  // Seven passes for Adam7, otherwise one. libpng picks the pixels of each pass itself, so the
  // loop must offer all the full-width rows every time.
  const int passes = png_set_interlace_handling(png);
  step_ = 100.0 / (double(h) * passes);
  for (int pass = 0; pass < passes && !pr_.Aborting; ++pass) {
    for (int y = 0; y < h && !pr_.Aborting; ++y) {
      MakeRow(y);
      png_bytep r = row_.data();
      png_write_rows(png, &r, 1);
      Step();
    }
  }
  // Every ancillary chunk went before the image data; given the info again, libpng would write
  // eXIf a second time.
  if (!pr_.Aborting) png_write_end(png, nullptr);
  return true;
}

}  // namespace

void EncodePngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     const TIEMask* AlphaMask) {
  WriteIO io{&Stream, &Progress.Aborting};
  // Declared before the encoder, which keeps a reference to it, and after io, which the libpng
  // structures point to; destruction runs in reverse.
  WriteHandles h;
  PngEncoder e(h, Bitmap, IOParams, Progress, AlphaMask);
  // The encoder reads h.png and h.info only in Run, so preparing before they exist is fine.
  e.Prepare();
  h.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, PngWriteError, PngWriteWarning);
  if (h.png) h.info = png_create_info_struct(h.png);
  if (!h.info) throw EInvalidGraphic("Error on creating PNG");
  // A profile libpng knows as faulty (the widespread 3144-byte sRGB one) or finds inconsistent is
  // a warning, as on reading: the profile is written or left out, the image is never refused.
  png_set_benign_errors(h.png, 1);
  png_set_write_fn(h.png, &io, PngWriteData, PngFlush);
  if (!e.Run() || io.Error) throw EInvalidGraphic("Error on creating PNG");
}
