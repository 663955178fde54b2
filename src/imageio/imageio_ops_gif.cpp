// The GIF load's picture: one raw frame, or the animation replayed up to the frame asked for
// (each frame drawn over what the earlier ones and their disposal left).
#include <algorithm>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Fills the part of r inside the canvas with a colour and an alpha value.
void FillRect(TIEBitmap& canvas, const Rect& r, TRGB colour, uint8_t alpha) {
  const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
  const int x1 = int(std::min<int64_t>(canvas.Width(), int64_t(r.x) + r.w));
  const int y1 = int(std::min<int64_t>(canvas.Height(), int64_t(r.y) + r.h));
  TIEBitmap& a = canvas.AlphaChannel();
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      canvas.Pixels_ie24RGB(x, y) = colour;
      a.ScanLine(y)[x] = alpha;
    }
}

// Draws the frame at (px, py) blended by its alpha, and merges its alpha into the canvas's.
// Frame positions come from the file: only the part inside the canvas is touched.
void DrawFrame(TIEBitmap& canvas, const TIEBitmap& frame, int px, int py) {
  TIEBitmap& ca = canvas.AlphaChannel();
  const TIEBitmap* fa = frame.AlphaChannelPtr();
  const int x0 = std::max(0, px), y0 = std::max(0, py);
  const int x1 = int(std::min<int64_t>(canvas.Width(), int64_t(px) + frame.Width()));
  const int y1 = int(std::min<int64_t>(canvas.Height(), int64_t(py) + frame.Height()));
  for (int y = y0; y < y1; ++y) {
    const int fy = y - py;
    for (int x = x0; x < x1; ++x) {
      const int fx = x - px;
      const int a = fa ? fa->ScanLine(fy)[fx] : 255;
      if (a == 0) continue;
      const TRGB f = frame.GetPixelRGB(fx, fy);
      TRGB& c = canvas.Pixels_ie24RGB(x, y);
      c.r = uint8_t((f.r * a + c.r * (255 - a) + 127) / 255);
      c.g = uint8_t((f.g * a + c.g * (255 - a) + 127) / 255);
      c.b = uint8_t((f.b * a + c.b * (255 - a) + 127) / 255);
      uint8_t& ta = ca.ScanLine(y)[x];
      ta = uint8_t(a + (ta * (255 - a) + 127) / 255);
    }
  }
}

void ApplyDefaultDpiTo(TIOParamsVals& p) {
  if (p.DpiX() < 2) p.SetDpiX(IEGlobalSettings().DefaultDPIX);
  if (p.DpiY() < 2) p.SetDpiY(IEGlobalSettings().DefaultDPIY);
}

}  // namespace

int ComposeGifFrames(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                     TGifFrameDecoder Decoder) {
  int n = 0;
  if (!Decoder) {
    Progress.Aborting = true;
    return 0;
  }
  if (Params.GIF_RAWLoad) {
    std::unique_ptr<TIEMask> mask;
    Decoder(Stream, Bitmap, n, Params, Progress, false, mask, false);
    if (mask && !Progress.Aborting && mask->Width() == Bitmap.Width() && mask->Height() == Bitmap.Height())
      Bitmap.CopyFromTIEMask(*mask);
    return n;
  }

  const int64_t start = Stream.Position();
  const int target = Params.GIF_ImageIndex();
  // Each replayed frame would report its own 0..100: only a load of the first frame shows it.
  TProgressRec quiet(Progress.Aborting);
  TProgressRec& framePr = target < 1 ? Progress : quiet;
  std::unique_ptr<TIEBitmap> canvas, saved;
  int prevDisposal = 0;
  Rect prev;
  for (int i = 0;; ++i) {
    auto frame = std::make_unique<TIEBitmap>();
    Stream.SetPosition(start);
    Params.SetImageIndex(i);
    std::unique_ptr<TIEMask> mask;
    Decoder(Stream, *frame, n, Params, framePr, false, mask, false);
    const TIEPixelFormat pf = frame->PixelFormat();
    ApplyDefaultDpiTo(Params);
    const int W = std::max(Params.GIF_WinWidth, frame->Width());
    const int H = std::max(Params.GIF_WinHeight, frame->Height());
    if (mask && mask->Width() == frame->Width() && mask->Height() == frame->Height())
      frame->CopyFromTIEMask(*mask);
    TIEBitmap* result = frame.get();
    if (n >= 2 && !Progress.Aborting && !frame->IsEmpty()) {
      const TRGB bg = Params.GIF_Background;
      // The previous frame's disposal first: a frame that restores the previous picture goes
      // back to what was there before it was drawn, not to what its predecessor left over.
      if (prevDisposal == ioGIF_RestorePrev && saved && canvas) canvas->Assign(*saved);
      if (prevDisposal == ioGIF_DrawBackground && canvas && !canvas->IsEmpty()) FillRect(*canvas, prev, bg, 0);
      if (Params.GIF_Action == ioGIF_RestorePrev && canvas) {
        if (!saved) saved = std::make_unique<TIEBitmap>();
        saved->Assign(*canvas);
      }
      if (!canvas || canvas->IsEmpty()) {
        canvas = std::make_unique<TIEBitmap>();
        canvas->Allocate(W, H, ie24RGB);
        canvas->Fill(bg);
        canvas->AlphaChannel().Fill(TRGB{0, 0, 0});
      }
      if (canvas->PixelFormat() != ie24RGB) canvas->ConvertToPixelFormat(ie24RGB);
      if (canvas->Width() < W || canvas->Height() < H)
        canvas->Resize(std::max(W, canvas->Width()), std::max(H, canvas->Height()), bg, 255);
      DrawFrame(*canvas, *frame, Params.GIF_XPos, Params.GIF_YPos);
      prev = {Params.GIF_XPos, Params.GIF_YPos, frame->Width(), frame->Height()};
      prevDisposal = Params.GIF_Action;
      frame.reset();
      result = canvas.get();
      // The picture now is the whole screen: it needs no placing and no disposal of its own.
      Params.GIF_Action = ioGIF_DrawBackground;
      Params.GIF_XPos = Params.GIF_YPos = 0;
    }
    if (!Progress.Aborting) {
      if (n > 0) {
        Bitmap.Assign(*result);
        if (pf != ienull && Bitmap.PixelFormat() != pf) Bitmap.ConvertToPixelFormat(pf);
      }
      if (Progress.fOnProgress && n > 0) Progress.fOnProgress(Progress.Sender, int(int64_t(i) * 100 / n));
    }
    if (Progress.Aborting || i + 1 >= n || i >= target) break;
  }
  Params.SetImageIndex(target);
  return n;
}
