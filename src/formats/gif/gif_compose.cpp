// The GIF load's picture: one raw frame, or the animation replayed up to the frame asked for
// (each frame drawn over what the earlier ones and their disposal left).
#include <algorithm>

#include "formats/gif/gif_canvas.h"
#include "imageio/params.h"
#include "platform/settings.h"
#include "platform/streams.h"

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
  TGifCanvas canvas;
  for (int i = 0;; ++i) {
    auto frame = std::make_unique<TIEBitmap>();
    Stream.SetPosition(start);
    Params.SetImageIndex(i);
    std::unique_ptr<TIEMask> mask;
    Decoder(Stream, *frame, n, Params, framePr, false, mask, false);
    // A frame past the last one is a failure, not the last frame.
    if (target >= n) Progress.Aborting = true;
    const TIEPixelFormat pf = frame->PixelFormat();
    ApplyDefaultDpiTo(Params);
    if (mask && mask->Width() == frame->Width() && mask->Height() == frame->Height())
      frame->CopyFromTIEMask(*mask);
    const TIEBitmap* result = frame.get();
    if (n >= 2 && !Progress.Aborting && !frame->IsEmpty()) result = &canvas.AddFrame(*frame, Params);
    if (!Progress.Aborting) {
      if (n > 0) {
        // A frame shown as it is hands over its block: no second copy of a large picture.
        if (result == frame.get()) Bitmap.Swap(*frame);
        else Bitmap.Assign(*result);
        if (pf != ienull && Bitmap.PixelFormat() != pf) Bitmap.ConvertToPixelFormat(pf);
      }
      if (Progress.fOnProgress && n > 0) Progress.fOnProgress(Progress.Sender, int(int64_t(i) * 100 / n));
    }
    if (Progress.Aborting || i + 1 >= n || i >= target) break;
  }
  Params.SetImageIndex(target);
  return n;
}
