// TImageIO's metafile import and merge: the metafile is drawn onto a transparent
// surface, then laid over the background colour (import) or over the image (merge).
#include <algorithm>
#include <filesystem>

#include "imageio/codecs/metafile_render.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

// The target size by the caller's Width and Height (see ImportMetafile) and a limit of the
// larger side; 64-bit products, so large frames cannot overflow.
void TargetSize(int mw, int mh, int W, int H, int limit, int& w, int& h) {
  if (W >= 1 && H >= 1) {
    w = W, h = H;
  } else if (W < 0 && H > 0) {
    h = H, w = int(int64_t(H) * mw / mh);
  } else if (H < 0 && W > 0) {
    w = W, h = int(int64_t(mh) * W / mw);
  } else {
    w = mw, h = mh;
  }
  if (w > limit || h > limit) {
    if (h > w) {
      w = int(int64_t(w) * limit / h);
      h = limit;
    } else {
      h = int(int64_t(h) * limit / w);
      w = limit;
    }
  }
  w = std::max(w, 1);
  h = std::max(h, 1);
}

uint8_t Over(uint8_t premulSrc, uint8_t dst, uint8_t a) { return uint8_t(premulSrc + (dst * (255 - a) + 127) / 255); }

}  // namespace

bool TImageIO::ImportMetaFile(const TIEMetafile& Meta, int Width, int Height, bool WithAlpha) {
  Aborting = false;
  if (Meta.Width() <= 0 || Meta.Height() <= 0) {
    Aborting = true;
    return false;
  }
  if (Width == 0 || Height == 0 || !PrepareBitmap()) return false;
  int w, h;
  TargetSize(Meta.Width(), Meta.Height(), Width, Height, IEGlobalSettings().MaxImageEMFSize, w, h);
  // Drawn before anything changes, so a metafile that cannot be drawn leaves the image as it was.
  std::vector<uint8_t> px;
  TIEBitmap out;
  if (!Meta.Render(w, h, px) || !out.TryAllocate(w, h, ie24RGB)) {
    Aborting = true;
    return false;
  }
  TIOParamsVals& p = *fParams;
  p.ResetInfo();
  p.FileName.clear();
  p.FileType = Meta.Enhanced() ? ioEMF : ioWMF;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
  p.Width = p.OriginalWidth = w;
  p.Height = p.OriginalHeight = h;
  p.SetDpiX(IEGlobalSettings().DefaultDPIX);
  p.SetDpiY(IEGlobalSettings().DefaultDPIY);
  p.FreeColorMap();
  SyncViewDPI();
  const TRGB bg = fBackground;
  for (int y = 0; y < h; ++y) {
    uint8_t* d = out.ScanLine(y);
    const uint8_t* s = px.data() + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x, d += 3, s += 4) {
      d[0] = Over(s[0], bg.b, s[3]);
      d[1] = Over(s[1], bg.g, s[3]);
      d[2] = Over(s[2], bg.r, s[3]);
    }
  }
  // The surface's own coverage is the alpha: a key colour would also hide pixels the metafile
  // really draws in that colour.
  if (WithAlpha) {
    TIEBitmap& a = out.AlphaChannel();
    for (int y = 0; y < h; ++y) {
      uint8_t* d = a.ScanLine(y);
      const uint8_t* s = px.data() + size_t(y) * size_t(w) * 4;
      for (int x = 0; x < w; ++x) d[x] = s[size_t(x) * 4 + 3];
    }
  }
  fIEBitmap->Assign(out);
  if (!WithAlpha) fIEBitmap->RemoveAlphaChannel();
  Update();
  return !Aborting;
}

bool TImageIO::ImportMetafile(const fs::path& FileName, int Width, int Height, bool WithAlpha) {
  if (QueueAsyncCall(ieImportMetaFileRetBool,
                     [this, FileName, Width, Height, WithAlpha] { ImportMetafile(FileName, Width, Height, WithAlpha); }))
    return true;
  TIEMetafile meta;
  meta.LoadFromFile(FileName);
  const bool ok = ImportMetaFile(meta, Width, Height, WithAlpha);
  if (ok) fParams->FileName = FileName.string();
  DoFinishWork();
  return ok;
}

bool TImageIO::ImportMetafile(TStream& Stream, int Width, int Height, bool WithAlpha) {
  TIEMetafile meta;
  meta.LoadFromStream(Stream);
  const bool ok = ImportMetaFile(meta, Width, Height, WithAlpha);
  if (ok) fParams->FileName.clear();
  DoFinishWork();
  return ok;
}

void TImageIO::MergeMetafile(const fs::path& FileName, int x, int y, int Width, int Height) {
  Aborting = false;
  struct Finish {
    TImageIO& io;
    ~Finish() { io.DoFinishWork(); }
  } finish{*this};
  if (Width == 0 || Height == 0 || !PrepareBitmap()) return;
  TIEMetafile meta;
  meta.LoadFromFile(FileName);
  if (meta.Width() <= 0 || meta.Height() <= 0) {
    Aborting = true;
    return;
  }
  int w, h;
  TargetSize(meta.Width(), meta.Height(), Width, Height, 16000, w, h);
  TIEBitmap& b = *fIEBitmap;
  // Only the part of the drawing that falls on the image is laid over it.
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t(x) + w, b.Width()), y1 = std::min<int64_t>(int64_t(y) + h, b.Height());
  if (b.IsEmpty() || x0 >= x1 || y0 >= y1) return;
  std::vector<uint8_t> px;
  if (!meta.Render(w, h, px)) {
    Aborting = true;
    return;
  }
  if (b.PixelFormat() != ie24RGB) b.ConvertToPixelFormat(ie24RGB);
  for (int64_t yy = y0; yy < y1; ++yy) {
    uint8_t* d = b.ScanLine(int(yy));
    const uint8_t* s = px.data() + (size_t(yy - y) * size_t(w)) * 4;
    for (int64_t xx = x0; xx < x1; ++xx) {
      const uint8_t* q = s + size_t(xx - x) * 4;
      uint8_t* t = d + size_t(xx) * 3;
      t[0] = Over(q[0], t[0], q[3]);
      t[1] = Over(q[1], t[1], q[3]);
      t[2] = Over(q[2], t[2], q[3]);
    }
  }
  Update();
}
