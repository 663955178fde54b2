#pragma once
// The picture of a GIF animation built frame by frame: each frame is placed on the logical
// screen after the previous frame's disposal (background, or the picture before it was drawn).
// Used by the single-image load (the frame asked for) and by the thumbnail grid (every frame).
#include <memory>

#include "imageio/params.h"
#include "platform/bitmap.h"

class TGifCanvas {
public:
  // Draws the frame, placed and disposed as Params (GIF_XPos, GIF_YPos, GIF_Action, GIF_WinWidth,
  // GIF_WinHeight, GIF_Background) says, and returns the whole picture. Params then describes
  // that picture: at (0, 0), background disposal.
  const TIEBitmap& AddFrame(const TIEBitmap& Frame, TIOParamsVals& Params);

private:
  struct TRect {
    int x = 0, y = 0, w = 0, h = 0;
  };
  std::unique_ptr<TIEBitmap> canvas_, saved_;
  TIEGIFAction prevAction_ = ioGIF_None;
  TRect prev_;

  static void FillRect(TIEBitmap& canvas, const TRect& r, TRGB colour, uint8_t alpha);
  static void DrawFrame(TIEBitmap& canvas, const TIEBitmap& frame, int px, int py);
};
