#include "formats/gif/gif_canvas.h"

#include <algorithm>
#include <cstdint>

void TGifCanvas::FillRect(TIEBitmap& canvas, const TRect& r, TRGB colour, uint8_t alpha) {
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

// Blends the frame by its alpha and merges that alpha into the canvas's. Positions come from the
// file: only the part inside the canvas is touched.
void TGifCanvas::DrawFrame(TIEBitmap& canvas, const TIEBitmap& frame, int px, int py) {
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

const TIEBitmap& TGifCanvas::AddFrame(const TIEBitmap& Frame, TIOParamsVals& Params) {
  const TRGB bg = Params.GIF_Background;
  const int W = std::max(Params.GIF_WinWidth, Frame.Width());
  const int H = std::max(Params.GIF_WinHeight, Frame.Height());
  // The previous frame's disposal first: a frame that restores the previous picture goes back to
  // what was there before it was drawn, not to what its predecessor left over.
  if (prevAction_ == ioGIF_RestorePrev && saved_ && canvas_) canvas_->Assign(*saved_);
  if (prevAction_ == ioGIF_DrawBackground && canvas_ && !canvas_->IsEmpty()) FillRect(*canvas_, prev_, bg, 0);
  if (!canvas_ || canvas_->IsEmpty()) {
    canvas_ = std::make_unique<TIEBitmap>(W, H, ie24RGB);
    canvas_->Fill(bg);
    canvas_->AlphaChannel().Fill(TRGB{0, 0, 0});
  }
  if (canvas_->PixelFormat() != ie24RGB) canvas_->ConvertToPixelFormat(ie24RGB);
  if (canvas_->Width() < W || canvas_->Height() < H)
    canvas_->Resize(std::max(W, canvas_->Width()), std::max(H, canvas_->Height()), bg, 255);
  if (Params.GIF_Action == ioGIF_RestorePrev) saved_ = std::make_unique<TIEBitmap>(*canvas_);
  DrawFrame(*canvas_, Frame, Params.GIF_XPos, Params.GIF_YPos);
  prev_ = {Params.GIF_XPos, Params.GIF_YPos, Frame.Width(), Frame.Height()};
  prevAction_ = Params.GIF_Action;
  // The picture now is the whole screen: it needs no placing and no disposal of its own.
  Params.GIF_Action = ioGIF_DrawBackground;
  Params.GIF_XPos = Params.GIF_YPos = 0;
  return *canvas_;
}

std::unique_ptr<TIEFrameCanvas> NewGifCanvas() { return std::make_unique<TGifCanvas>(); }
