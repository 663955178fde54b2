// The PCX writer.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "formats/pcx/pcx.h"
#include "imageio/params.h"
#include "imageio/codecs/quantizer.h"
#include "platform/bitmap.h"
#include "platform/colouruse.h"
#include "platform/imageproc.h"
#include "platform/streams.h"

namespace {

void Put16(uint8_t* p, int v) {
  v = std::clamp(v, 0, 65535);
  p[0] = uint8_t(v & 0xFF);
  p[1] = uint8_t(v >> 8);
}

// Run-length form of a line of n bytes: runs of up to maxRun equal bytes as (192 + count, value),
// single bytes below 192 as themselves; a line stored longer (even padding) gets one 0 byte.
// With maxRun 1 nothing is packed: the "uncompressed" form that every reader takes (readers
// refuse encoding 0).
void EncodeRleLine(const uint8_t* src, size_t n, size_t stored, std::vector<uint8_t>& out, size_t maxRun) {
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < maxRun && src[i + run] == src[i]) ++run;
    if (run > 1 || src[i] >= 192) {
      out.push_back(uint8_t(192 + run));
      out.push_back(src[i]);
    } else {
      out.push_back(src[i]);
    }
    i += run;
  }
  if (stored > n) out.push_back(0);
}

// Depths this writer stores: 1, 4, 8 (palette) and 24 (three planes).
int SupportedDepth(int depth) {
  if (depth == 1) return 1;
  if (depth >= 2 && depth <= 4) return 4;
  if (depth >= 5 && depth <= 8) return 8;
  return 24;
}

}  // namespace

void EncodePcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress) {
  if (Progress.Aborting) return;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  if (Bitmap.IsEmpty() || w > 65535 || h > 65535) {
    Progress.Aborting = true;
    return;
  }
  if (IOParams.SamplesPerPixel > 3) IOParams.SamplesPerPixel = 3;
  // The layout follows the pixels where the record's depth would lose them: one bit is bilevel
  // only for black-and-white content (or more colours than two, reduced as asked); two other
  // colours take the 8-bit palette, which every reader reads (some ignore the header palette of
  // 1-bit files), and so does grey content that three planes or the 16-level ramp would not
  // hold as it is.
  const int bps = IOParams.BitsPerSample, spp = IOParams.SamplesPerPixel;
  int depth = SupportedDepth(bps == 1 ? 1 : bps * spp);
  if (spp == 1 && Bitmap.PixelFormat() != ie1g) {
    const TIEColourUse use = IEColourUse(Bitmap);
    if (bps == 1 && !use.BilevelHolds()) depth = 8;
    else if (depth == 24 && use.Grey) depth = 8;
    // Sixteen grey levels off the even ramp that grey images are reduced to would move.
    else if (depth == 4) depth = use.DepthFor(4);
  }

  uint8_t hd[128] = {};
  hd[0] = 10;
  // The 8-bit palette and the 24-bit planes exist from version 5 on: an older version byte would
  // make readers refuse or misread the file.
  hd[1] = uint8_t(depth >= 8 && IOParams.PCX_Version < 5 ? 5 : IOParams.PCX_Version);
  hd[2] = 1;
  const size_t maxRun = IOParams.PCX_Compression == ioPCX_RLE ? 63 : 1;
  Put16(hd + 8, w - 1);
  Put16(hd + 10, h - 1);
  Put16(hd + 12, IOParams.DpiX());
  Put16(hd + 14, IOParams.DpiY());
  hd[68] = depth == 24 ? 0 : 1;

  TIEBitmap work;
  const TIEBitmap* src = &Bitmap;
  std::array<TRGB, 256> pal{};
  std::unique_ptr<TIEQuantizer> quant;
  size_t n = 0;  // bytes of one plane line before the even padding
  int planes = 1;
  if (depth == 1) {
    TRGB c0{}, c1{255, 255, 255};
    if (Bitmap.PixelFormat() != ie1g) {
      // An image of exactly two colours keeps them: the darker as entry 0, the brighter as 1.
      TRGB a, b;
      if (Bitmap.IsTwoColors(a, b) && !(a == b)) {
        // The same choice as the 1-bit conversion makes.
        c1 = IEGrayOf(b) > IEGrayOf(a) ? b : a;
        c0 = IEGrayOf(b) > IEGrayOf(a) ? a : b;
      }
      CopyAndConvertFormat(Bitmap, work, ie1g);
      src = &work;
    }
    pal[0] = c0;
    pal[1] = c1;
    hd[3] = 1;
    n = size_t(w + 7) / 8;
  } else {
    if (Bitmap.PixelFormat() != ie24RGB) {
      CopyAndConvertFormat(Bitmap, work, ie24RGB);
      src = &work;
    }
    hd[3] = 8;
    if (depth == 4) {
      // Sixteen colours as four 1-bit planes, the layout readers share (one 4-bit plane is
      // still read, but not written).
      quant = std::make_unique<TIEQuantizer>(*src, std::span<TRGB>(pal.data(), 16), 16);
      hd[3] = 1;
      planes = 4;
      n = size_t(w + 7) / 8;
    } else if (depth == 8) {
      quant = std::make_unique<TIEQuantizer>(*src, std::span<TRGB>(pal.data(), 256), 256);
      n = size_t(w);
    } else {
      planes = 3;
      n = size_t(w);
    }
  }
  for (int i = 0; i < 16 && depth <= 4; ++i) {
    hd[16 + i * 3] = pal[size_t(i)].r;
    hd[16 + i * 3 + 1] = pal[size_t(i)].g;
    hd[16 + i * 3 + 2] = pal[size_t(i)].b;
  }
  hd[65] = uint8_t(planes);
  // Lines are padded to an even length, except the planes of sixteen colours: readers of that
  // layout find plane k at k x ceil(width / 8) bytes, whatever the header says.
  const size_t bpl = planes == 4 ? n : (n + 1) & ~size_t(1);
  Put16(hd + 66, int(bpl));
  if (!SafeStreamWrite(Stream, Progress.Aborting, hd, 128)) return;

  std::vector<uint8_t> line(bpl * size_t(planes)), out;
  std::vector<uint8_t> idx(static_cast<size_t>(w));
  out.reserve(line.size() * 2 + 4);
  const double step = 100.0 / h;
  for (int y = 0; y < h && !Progress.Aborting; ++y) {
    std::fill(line.begin(), line.end(), 0);
    const uint8_t* row = src->ScanLine(y);
    if (depth == 1) {
      std::memcpy(line.data(), row, n);
    } else if (depth == 24) {
      const TRGB* c = reinterpret_cast<const TRGB*>(row);
      for (int x = 0; x < w; ++x) {
        line[size_t(x)] = c[x].r;
        line[bpl + size_t(x)] = c[x].g;
        line[2 * bpl + size_t(x)] = c[x].b;
      }
    } else {
      quant->GetRGBIndexes(reinterpret_cast<const TRGB*>(row), w, idx.data());
      if (depth == 8) {
        std::memcpy(line.data(), idx.data(), size_t(w));
      } else {
        for (int x = 0; x < w; ++x) {
          const uint8_t bit = uint8_t(0x80 >> (x & 7));
          for (size_t p = 0; p < 4; ++p)
            if (idx[size_t(x)] & (1 << p)) line[p * bpl + (size_t(x) >> 3)] |= bit;
        }
      }
    }
    out.clear();
    for (int p = 0; p < planes; ++p) {
      const uint8_t* l = line.data() + size_t(p) * bpl;
      EncodeRleLine(l, n, bpl, out, maxRun);
    }
    if (!SafeStreamWrite(Stream, Progress.Aborting, out.data(), int64_t(out.size()))) return;
    if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, int((y + 1) * step));
  }
  if (depth == 8 && !Progress.Aborting) {
    uint8_t tail[769];
    tail[0] = 0x0C;
    for (int i = 0; i < 256; ++i) {
      tail[1 + i * 3] = pal[size_t(i)].r;
      tail[2 + i * 3] = pal[size_t(i)].g;
      tail[3 + i * 3] = pal[size_t(i)].b;
    }
    SafeStreamWrite(Stream, Progress.Aborting, tail, 769);
  }
}
