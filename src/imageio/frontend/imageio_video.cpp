// Single frames of video files through the front end: the frame the record's ImageIndex names,
// decoded by the media back end (the multi-image component loads every frame the same way).
#include "imageio/imageio.h"

#include <algorithm>
#include <cstdint>

#include "imageio/mio.h"
#include "imageio/params.h"

namespace fs = std::filesystem;

// Aborting starts out true and is cleared only after the frame has been assigned, so every early
// exit reads as a failure.
bool TImageIO::LoadVideoFrame(const fs::path& FileName, TIOFileType Type) {
  Aborting = true;
  IEClearFailure();
  if (!PrepareBitmap()) {
    TakeFailure(false);
    DoFinishWork();
    return false;
  }
  // Read before the record is reset and put back after decoding, so the requested index stays in
  // the record even when the load fails.
  const int index = fParams->ImageIndex();
  fParams->ResetInfo();
  TIEBitmap frame;
  int64_t frames = 0;
  int delay = 0;
  const int got = LoadMediaFrame(FileName, index, frame, frames, delay);
  const bool loaded = got == ieMediaFrameLoaded;
  // Indexes start at 0: with 10 frames, index 10 is the first one that does not exist.
  if (got == ieMediaFrameMissing && index > 0 && frames > 0 && index >= frames)
    ReportNoSuchImage(index, frames);
  else if (got == ieMediaFrameNoVideo)
    IEReportFailure(TIEFailure::Unsupported, "no video stream this build decodes");
  fParams->SetImageIndex(index);
  if (loaded) {
    fIEBitmap->RemoveAlphaChannel();
    fIEBitmap->Assign(frame);
    fIEBitmap->DefaultDitherMethod = fDefaultDitherMethod;
    // Comes before the DPI adjustment, since it also fills in the default resolution.
    SetVideoRecord(frame, frames, delay, Type);
    if (AutoAdjustDPI) AutoAdjustDpi();
    fParams->FileName = FileName.string();
    fParams->FileType = Type;
    Aborting = false;
    SyncViewDPI();
    Update();
  }
  TakeFailure(false);
  DoFinishWork();
  return loaded;
}

// Shared by the frame load and the parameters-only read, so both describe a video alike. A frame
// count beyond 32 bits is capped, not wrapped.
void TImageIO::SetVideoRecord(const TIEBitmap& Frame, int64_t Frames, int Delay, int Type) {
  fParams->Width = fParams->OriginalWidth = Frame.Width();
  fParams->Height = fParams->OriginalHeight = Frame.Height();
  fParams->BitsPerSample = 8;
  fParams->SamplesPerPixel = 3;
  fParams->SetImageCount(int32_t(std::min<int64_t>(Frames, INT32_MAX)));
  if (Type == ioAVI) fParams->AVI_FrameDelayTime = Delay;
  else fParams->MEDIAFILE_FrameDelayTime = Delay;
  ApplyDefaultDpi();
}
