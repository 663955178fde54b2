// The GIF writer: one frame with a global table, and the frame builder that the frame
// insertion shares.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "formats/gif/gif.h"
#include "formats/gif/gif_internal.h"
#include "imageio/params.h"
#include "imageio/codecs/quantizer.h"
#include "platform/bitmap.h"
#include "platform/colouruse.h"
#include "platform/exceptions.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace gifdetail {

void PutLE16(std::vector<uint8_t>& Out, int v) {
  v = std::clamp(v, 0, 65535);
  Out.push_back(uint8_t(v & 0xFF));
  Out.push_back(uint8_t(v >> 8));
}

namespace {

// Nearest of the first n entries by the sum of absolute differences (the first of equals).
int NearestEntry(const TRGB* pal, int n, TRGB c) {
  int best = 0, bestD = 1 << 30;
  for (int i = 0; i < n; ++i) {
    const int d = std::abs(pal[i].r - c.r) + std::abs(pal[i].g - c.g) + std::abs(pal[i].b - c.b);
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

}  // namespace

bool PrepareGifFrame(TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress, TGifFrame& Frame) {
  const int w = Bitmap.Width(), h = Bitmap.Height();
  if (Bitmap.IsEmpty() || w > 65535 || h > 65535) {
    Progress.Aborting = true;
    return false;
  }
  int bits = Params.BitsPerSample <= 0 ? 8 : std::clamp(Params.BitsPerSample, 1, 8);
  const TIEBitmap* alpha = Bitmap.HasAlphaChannel() ? Bitmap.AlphaChannelPtr() : nullptr;

  // The working bitmap: black and white for one bit, else 24-bit colour or a palette image.
  // One bit is black and white only when the pixels are (or hold more colours than two, reduced
  // as asked); two other colours keep them.
  TIEBitmap work;
  const TIEBitmap* src = &Bitmap;
  bool oneBit = bits == 1 && Bitmap.PixelFormat() == ie1g;
  if (bits == 1 && Bitmap.PixelFormat() != ie1g) {
    if (IEColourUse(Bitmap).BilevelHolds()) oneBit = true;
  }
  // One bit cannot hold two colours and a transparent entry.
  if (bits == 1 && alpha) bits = 2;
  if (oneBit) {
    if (Bitmap.PixelFormat() != ie1g) {
      CopyAndConvertFormat(Bitmap, work, ie1g);
      src = &work;
    }
  } else if (Bitmap.PixelFormat() != ie24RGB && (Bitmap.PixelFormat() != ie8p || bits < 8 || alpha)) {
    // A palette image keeps its own table only when all 256 entries are free to use; else its
    // colours are reduced like 24-bit ones (its indexes might not fit the smaller table).
    CopyAndConvertFormat(Bitmap, work, ie24RGB);
    src = &work;
  }
  if (src == &work) work.RemoveAlphaChannel();

  // The colours of the pixels that stay visible, when the table holds them, are kept exactly
  // (the quantizer would put grey levels on its even ramp); where only the transparent entry
  // does not fit, the depth grows by what it needs.
  TIEColourSet exactSet;
  bool exact = false;
  if (!oneBit && src->PixelFormat() == ie24RGB) {
    bool more = false;  // more colours than a table holds
    for (int y = 0; y < h && !more; ++y) {
      const TRGB* s = reinterpret_cast<const TRGB*>(src->ScanLine(y));
      const uint8_t* a = alpha ? alpha->ScanLine(y) : nullptr;
      for (int x = 0; x < w && !more; ++x)
        if (!(a && a[x] < 255)) more = exactSet.Add(s[x]) < 0;
    }
    const size_t seen = more ? 257 : size_t(exactSet.Count());
    const size_t need = seen + (alpha ? 1 : 0);
    if (alpha && seen <= (size_t(1) << bits) && need <= 256)
      while ((size_t(1) << bits) < need) ++bits;
    exact = need <= (size_t(1) << bits) && seen > 0;
  }

  int ncol = 1 << bits;
  if (alpha) {
    ncol -= 1;
    Params.GIF_FlagTranspColor = true;
  }
  const int transparentIndex = ncol;

  std::array<TRGB, 256> pal{};
  Frame.Width = w;
  Frame.Height = h;
  Frame.Bits = bits;
  Frame.Indexes.assign(size_t(w) * size_t(h) + 9, 0);
  std::unique_ptr<TIEQuantizer> quant;
  if (oneBit) {
    pal[1] = TRGB{255, 255, 255};
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = src->ScanLine(y);
      uint8_t* d = Frame.Indexes.data() + size_t(y) * size_t(w);
      for (int x = 0; x < w; ++x) d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
    }
  } else if (exact) {
    std::copy(exactSet.Colours().begin(), exactSet.Colours().end(), pal.begin());
    for (int y = 0; y < h; ++y) {
      const TRGB* s = reinterpret_cast<const TRGB*>(src->ScanLine(y));
      uint8_t* d = Frame.Indexes.data() + size_t(y) * size_t(w);
      // A transparent pixel's colour may be in no entry: any entry does.
      for (int x = 0; x < w; ++x) d[x] = uint8_t(std::max(exactSet.Find(s[x]), 0));
    }
  } else {
    quant = std::make_unique<TIEQuantizer>(*src, std::span<TRGB>(pal.data(), size_t(ncol)), ncol);
    // Entries the quantizer did not produce stay black: the output does not depend on them.
    std::fill(pal.begin() + std::min(quant->ColorCount(), ncol), pal.end(), TRGB{});
    for (int y = 0; y < h; ++y) {
      uint8_t* d = Frame.Indexes.data() + size_t(y) * size_t(w);
      if (src->PixelFormat() == ie8p) {
        const uint8_t* s = src->ScanLine(y);
        const TRGB* sp = src->Palette();
        for (int x = 0; x < w; ++x) d[x] = uint8_t(quant->GetRGBIndex(sp[s[x]]));
      } else {
        quant->GetRGBIndexes(reinterpret_cast<const TRGB*>(src->ScanLine(y)), w, d);
      }
    }
  }
  if (alpha) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* a = alpha->ScanLine(y);
      uint8_t* d = Frame.Indexes.data() + size_t(y) * size_t(w);
      for (int x = 0; x < w; ++x)
        if (a[x] < 255) d[x] = uint8_t(transparentIndex);
    }
  }

  auto mapColour = [&](TRGB c) {
    if (quant && src->PixelFormat() == ie24RGB) return quant->GetRGBIndex(c);
    return NearestEntry(pal.data(), oneBit ? 2 : ncol, c);
  };
  Frame.BackgroundIndex = mapColour(Params.GIF_Background);
  Frame.Transparent = Params.GIF_FlagTranspColor;
  Frame.TransparentIndex = alpha ? transparentIndex : mapColour(Params.GIF_TranspColor);

  const int entries = 1 << bits;
  Frame.PaletteRGB.resize(size_t(entries) * 3);
  for (int i = 0; i < entries; ++i) {
    Frame.PaletteRGB[size_t(i) * 3] = pal[size_t(i)].r;
    Frame.PaletteRGB[size_t(i) * 3 + 1] = pal[size_t(i)].g;
    Frame.PaletteRGB[size_t(i) * 3 + 2] = pal[size_t(i)].b;
  }
  return true;
}

bool WriteGifImage(std::vector<uint8_t>& Out, const TGifFrame& Frame, TIOParamsVals& Params, bool LocalTable,
                   TProgressRec& Progress, bool ReportBeforeData) {
  const uint8_t gce[4] = {0x21, 0xF9, 0x04,
                          uint8_t((Frame.Transparent ? 1 : 0) | ((unsigned(Params.GIF_Action) & 7) << 2))};
  Out.insert(Out.end(), gce, gce + 4);
  PutLE16(Out, Params.GIF_DelayTime);
  Out.push_back(uint8_t(Frame.TransparentIndex));
  Out.push_back(0);

  Out.push_back(0x2C);
  PutLE16(Out, Params.GIF_XPos);
  PutLE16(Out, Params.GIF_YPos);
  PutLE16(Out, Frame.Width);
  PutLE16(Out, Frame.Height);
  uint8_t packed = uint8_t(Params.GIF_Interlaced ? 0x40 : 0);
  if (LocalTable) packed |= uint8_t(0x80 | (Frame.Bits - 1));
  Out.push_back(packed);
  if (LocalTable) Out.insert(Out.end(), Frame.PaletteRGB.begin(), Frame.PaletteRGB.end());
  if (ReportBeforeData) {
    ReportProgress(Progress, 70);
    if (Progress.Aborting) return false;
  }

  TGIFLZWCompFunc comp = Params.GIF_LZWCompFunc ? Params.GIF_LZWCompFunc : IEGlobalSettings().DefGIF_LZWCOMPFUNC;
  if (!comp) {
    Progress.Aborting = true;
    return false;
  }
  TMemoryStream lzw;
  comp(lzw, Frame.Height, Frame.Width, Params.GIF_Interlaced, Frame.Indexes.data(), Frame.Bits);
  Out.insert(Out.end(), lzw.Bytes().begin(), lzw.Bytes().end());
  return true;
}

}  // namespace gifdetail

using namespace gifdetail;

void EncodeGifStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress) {
  if (Progress.Aborting) return;
  ReportProgress(Progress, 0);
  TGifFrame frame;
  if (!PrepareGifFrame(Bitmap, IOParams, Progress, frame)) return;
  ReportProgress(Progress, 30);
  if (Progress.Aborting) return;

  std::vector<uint8_t> out;
  out.reserve(frame.Indexes.size() / 2 + 1024);
  // Extensions are always written, so the file is always of the 89a kind.
  const char* sig = "GIF89a";
  out.insert(out.end(), sig, sig + 6);
  PutLE16(out, frame.Width);
  PutLE16(out, frame.Height);
  out.push_back(uint8_t(0x80 | ((frame.Bits - 1) << 4) | (frame.Bits - 1)));
  out.push_back(uint8_t(frame.BackgroundIndex));
  out.push_back(0);
  out.insert(out.end(), frame.PaletteRGB.begin(), frame.PaletteRGB.end());
  if (!WriteGifImage(out, frame, IOParams, false, Progress, true)) return;

  // One comment extension per line, in sub-blocks of at most 255 bytes. An extension without
  // data (no lines) is left out: giflib refuses such files.
  for (const std::string& line : IOParams.GIF_Comments) {
    if (line.empty()) continue;
    out.push_back(0x21);
    out.push_back(0xFE);
    for (size_t p = 0; p < line.size(); p += 255) {
      const size_t n = std::min<size_t>(255, line.size() - p);
      out.push_back(uint8_t(n));
      out.insert(out.end(), line.begin() + std::ptrdiff_t(p), line.begin() + std::ptrdiff_t(p + n));
    }
    out.push_back(0);
  }
  out.push_back(0x3B);
  if (!SafeStreamWrite(Stream, Progress.Aborting, out.data(), int64_t(out.size()))) return;
  ReportProgress(Progress, 100);
}
