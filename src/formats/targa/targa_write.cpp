// The Targa writer.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "formats/targa/targa.h"
#include "formats/targa/targa_io.h"
#include "imageio/params.h"
#include "imageio/codecs/quantizer.h"
#include "platform/bitmap.h"
#include "platform/colouruse.h"
#include "platform/imageproc.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "platform/textutil.h"

using namespace targa;

namespace {

// Run-length packets of one row of n pixels of b bytes: runs of equal pixels and literal
// stretches, each at most 128 pixels; packets never cross rows.
void EncodeRle(const uint8_t* px, int n, int b, std::vector<uint8_t>& out) {
  auto same = [&](int i, int j) { return std::memcmp(px + size_t(i) * b, px + size_t(j) * b, size_t(b)) == 0; };
  int i = 0;
  while (i < n) {
    if (i + 1 < n && same(i, i + 1)) {
      int run = 2;
      while (i + run < n && run < 128 && same(i, i + run)) ++run;
      out.push_back(uint8_t(0x80 | (run - 1)));
      out.insert(out.end(), px + size_t(i) * b, px + size_t(i + 1) * b);
      i += run;
    } else {
      int lit = 1;
      while (i + lit < n && lit < 128 && !(i + lit + 1 < n && same(i + lit, i + lit + 1))) ++lit;
      out.push_back(uint8_t(lit - 1));
      out.insert(out.end(), px + size_t(i) * b, px + size_t(i + lit) * b);
      i += lit;
    }
  }
}

// A ratio as numerator / denominator of 16 bits each: the finest power-of-ten denominator
// that still lets the numerator fit (2.2 gives 22000 / 10000); 0 / 0 when it cannot be stored.
void Ratio(double v, uint8_t* at) {
  uint16_t num = 0, den = 0;
  if (std::isfinite(v) && v > 0) {
    for (int d = 10000; d >= 1; d /= 10) {
      const double n = std::trunc(v * d);
      if (n <= 65535) {
        if (n >= 1) {
          num = uint16_t(n);
          den = uint16_t(d);
        }
        break;
      }
    }
  }
  StoreLE16(at, num);
  StoreLE16(at + 2, den);
}

void PutText(uint8_t* at, const std::string& s) {
  std::memcpy(at, s.data(), std::min<size_t>(s.size(), kTextField - 1));
}

}  // namespace

void EncodeTgaStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     const TIEMask* AlphaMask) {
  TIOParamsVals& p = IOParams;
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (Bitmap.IsEmpty() || (pf != ie24RGB && pf != ie1g) || Bitmap.Width() > 65535 || Bitmap.Height() > 65535) {
    Progress.Aborting = true;
    return;
  }
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const int64_t start = Stream.Position();

  // The stored depth. 1- and 4-bit requests are stored as 8-bit: other programs read neither
  // (1-bit images become grey levels 0 and 255). What is stored follows the pixels: one bit is
  // bilevel only for black-and-white content (or more colours than two, reduced as asked), grey
  // content is stored as grey, and TGA_GRAYLEVEL makes every source grey.
  int depth;
  bool bilevel = false, grey8 = false;
  TIEBitmap copy;
  const TIEBitmap* src = &Bitmap;
  std::unique_ptr<TIEQuantizer> quant;
  TRGB pal[256] = {};
  // Transparency is held by 32-bit pixels only: a palette or grey image with it is stored so.
  const bool alphaUsed = AlphaMask && !AlphaMask->IsFull();
  TIEColourUse use;
  if (!alphaUsed && pf != ie1g && (p.SamplesPerPixel == 1 || p.TGA_GrayLevel)) use = IEColourUse(Bitmap);
  if (alphaUsed) {
    depth = 32;
    p.TGA_Compressed = false;
  } else if (p.SamplesPerPixel == 1 &&
             (pf == ie1g || (p.BitsPerSample == 1 && use.BilevelHolds()))) {
    depth = 8;
    bilevel = grey8 = true;
    if (pf != ie1g) {
      CopyAndConvertFormat(Bitmap, copy, ie1g);
      src = &copy;
    }
    p.TGA_Compressed = false;
  } else if ((p.SamplesPerPixel == 1 && use.Grey) || p.TGA_GrayLevel) {
    depth = 8;
    grey8 = true;
  } else if (p.SamplesPerPixel == 1) {
    depth = 8;
    const int ncol = p.BitsPerSample == 4 ? 16 : 256;
    if (ncol == 16) p.TGA_Compressed = false;
    if (pf != ie24RGB) {
      CopyAndConvertFormat(Bitmap, copy, ie24RGB);
      src = &copy;
    }
    quant = std::make_unique<TIEQuantizer>(*src, std::span<TRGB>(pal, 256), ncol);
    p.SetColorMap(pal, ncol);
  } else {
    depth = AlphaMask ? 32 : 24;
    if (AlphaMask) p.TGA_Compressed = false;
  }
  if (!bilevel && !quant && pf != ie24RGB) {
    CopyAndConvertFormat(Bitmap, copy, ie24RGB);
    src = &copy;
  }
  const bool rle = p.TGA_Compressed && (depth == 8 || depth == 24);

  THeader hd;
  const std::string id = p.TGA_Descriptor.substr(0, 254);
  hd.idLength = uint8_t(id.size() + 1);
  hd.depth = uint8_t(depth);
  hd.descriptor = depth == 32 ? 0x28 : 0x20;
  hd.xOrigin = uint16_t(p.TGA_XPos);
  hd.yOrigin = uint16_t(p.TGA_YPos);
  hd.width = uint16_t(w);
  hd.height = uint16_t(h);
  if (depth == 8) {
    if (grey8) {
      hd.imageType = 3;  // no map: its fields stay zero
    } else {
      hd.mapType = 1;
      hd.imageType = 1;
      hd.mapLength = 256;
      hd.mapEntrySize = 24;
    }
  } else {
    hd.imageType = 2;
  }
  if (rle) hd.imageType += 8;

  // Output goes out in pieces of about 1 MiB; a small image needs no more than its own size
  // (run-length coding adds at most a byte per 128 pixels and one per row).
  std::vector<uint8_t> out;
  const uint64_t rowOut = uint64_t(w) * uint64_t(depth / 8);
  out.reserve(size_t(std::min<uint64_t>(uint64_t(1) << 20,
                                        1024 + id.size() + uint64_t(h) * (rowOut + rowOut / 128 + 2) + kExtSize +
                                            kFooterSize)));
  auto flush = [&] {
    if (!out.empty() && !Progress.Aborting) SafeStreamWrite(Stream, Progress.Aborting, out.data(), int64_t(out.size()));
    out.clear();
  };
  out.resize(kHeaderSize);
  StoreHeader(hd, out.data());
  out.insert(out.end(), id.begin(), id.end());
  out.push_back(0);
  if (hd.mapType == 1)
    for (const TRGB& t : pal) out.insert(out.end(), {t.b, t.g, t.r});

  const bool maskOk = AlphaMask && AlphaMask->Width() == w && AlphaMask->Height() == h;
  const int unit = depth / 8;
  const int units = w;
  std::vector<uint8_t> row(size_t(units) * unit);
  int lastPer = -1;
  for (int y = 0; y < h && !Progress.Aborting; ++y) {
    const uint8_t* s = src->ScanLine(y);
    if (bilevel) {
      for (int x = 0; x < w; ++x) row[size_t(x)] = (s[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
    } else if (depth == 24) {
      std::memcpy(row.data(), s, row.size());
    } else if (grey8) {
      // Grey content keeps its levels: the grey coefficients weigh equal samples to themselves.
      const TRGB* c = reinterpret_cast<const TRGB*>(s);
      for (int x = 0; x < w; ++x) row[size_t(x)] = IEGrayOf(c[x]);
    } else if (depth == 8) {
      quant->GetRGBIndexes(reinterpret_cast<const TRGB*>(s), w, row.data());
    } else {
      const uint8_t* m = maskOk ? AlphaMask->ScanLine(y) : nullptr;
      for (int x = 0; x < w; ++x, s += 3) {
        uint8_t* d = row.data() + size_t(x) * 4;
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = m ? m[x] : 255;
      }
    }
    if (rle) EncodeRle(row.data(), units, unit, out);
    else out.insert(out.end(), row.begin(), row.end());
    if (out.size() >= (size_t(1) << 20)) flush();
    const int per = int(int64_t(y + 1) * 100 / h);
    Progress.ReportChanged(per, lastPer);
  }
  flush();
  if (Progress.Aborting) return;

  uint8_t e[kExtSize] = {};
  StoreLE16(e, kExtSize);
  PutText(e + kExtAuthor, p.TGA_Author);
  int yy, mo, d, hh, mi, ss, ms;
  DecodeDateTime(p.TGA_Date, yy, mo, d, hh, mi, ss, ms);
  const int date[6] = {mo, d, yy, hh, mi, ss};
  for (int i = 0; i < 6; ++i) StoreLE16(e + kExtDate + 2 * i, uint16_t(std::clamp(date[i], 0, 65535)));
  PutText(e + kExtJob, p.TGA_ImageName);
  e[kExtKey + 1] = p.TGA_Background.r;
  e[kExtKey + 2] = p.TGA_Background.g;
  e[kExtKey + 3] = p.TGA_Background.b;
  Ratio(p.TGA_AspectRatio, e + kExtAspect);
  Ratio(p.TGA_Gamma, e + kExtGamma);
  e[kExtAttributes] = depth == 32 ? 3 : 0;  // 3: the fourth byte is alpha
  const int64_t extAt = Stream.Position() - start;
  uint8_t foot[kFooterSize] = {};
  StoreLE32(foot, uint32_t(extAt));
  std::memcpy(foot + 8, kSignature, 18);
  out.insert(out.end(), e, e + kExtSize);
  out.insert(out.end(), foot, foot + kFooterSize);
  flush();
}
