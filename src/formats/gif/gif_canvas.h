#pragma once
// The picture of a GIF animation built frame by frame: each frame is placed on the logical
// screen after the previous frame's disposal (background, or the picture before it was drawn).
// The library reaches it as a TIEFrameCanvas (NewGifCanvas).
#include <memory>

#include "imageio/format_module.h"
#include "imageio/params.h"
#include "platform/bitmap.h"

class TGifCanvas final : public TIEFrameCanvas {
public:
  const TIEBitmap& AddFrame(const TIEBitmap& Frame, TIOParamsVals& Params) override;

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
