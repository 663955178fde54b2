// The GIF format module: what the front end, the thumbnail grid and the frame editors reach.
#include <cstring>

#include "formats/gif/gif.h"
#include "formats/gif/gif_internal.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

bool IsGifStream(TStream& Stream) {
  uint8_t h[3];
  return Stream.Remaining() > 13 && Stream.Read(h, 3) == 3 && std::memcmp(h, "GIF", 3) == 0;
}

int GifFrameCount(const fs::path& FileName) { return ScanGifFrames(FileName, -1, false); }

void ReadGifFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                  std::unique_ptr<TIEMask>& Mask) {
  int frames = 0;
  DecodeGifStream(Stream, Bitmap, frames, Params, Progress, false, Mask, false);
}

void ReadGifParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  TIEBitmap unused;
  std::unique_ptr<TIEMask> mask;
  int frames = 0;
  DecodeGifStream(Stream, unused, frames, Params, Progress, true, mask, true);
}

// Inserting a frame into a file also settles its header: the logical screen holds the new frame
// and one loop extension says "for ever".
int InsertGifPage(const fs::path& FileName, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  Params.GIF_WinWidth = std::max(Params.GIF_WinWidth, Bitmap.Width() + Params.GIF_XPos);
  Params.GIF_WinHeight = std::max(Params.GIF_WinHeight, Bitmap.Height() + Params.GIF_YPos);
  const int n = InsertGifFrameToFile(FileName, Bitmap, Params, Progress);
  if (Progress.Aborting) return -1;
  UpdateGifFileHeader(FileName, 0, Params.GIF_WinWidth, Params.GIF_WinHeight);
  return n;
}

int DeleteGifPage(const fs::path& FileName, int Index) { return ScanGifFrames(FileName, Index, true); }

void StartGif() {
  TIEImageGlobalSettings& g = IEGlobalSettings();
  g.DefGIF_LZWDECOMPFUNC = DecodeGifLzw;
  g.DefGIF_LZWCOMPFUNC = EncodeGifLzw;
  UpdateGifCapability();
}

void StopGif() {
  TIEImageGlobalSettings& g = IEGlobalSettings();
  g.DefGIF_LZWDECOMPFUNC = nullptr;
  g.DefGIF_LZWCOMPFUNC = nullptr;
  UpdateGifCapability();
}

TIEFormatModule MakeGifModule() {
  TIEFormatModule m;
  m.FileType = ioGIF;
  m.IsStream = IsGifStream;
  m.FrameCount = GifFrameCount;
  m.Read = ReadGifFrame;
  m.ReadParams = ReadGifParams;
  m.Write = EncodeGifStream;
  m.Pages.PageCount = gifdetail::CountGifFrames;
  m.Pages.ReadPage = ReadGifFrame;
  m.Pages.GifFrame = DecodeGifStream;
  m.InsertPage = InsertGifPage;
  m.DeletePage = DeleteGifPage;
  m.Startup = StartGif;
  m.Shutdown = StopGif;
  return m;
}

}  // namespace

const TIEFormatModule& GifFormatModule() {
  static const TIEFormatModule m = MakeGifModule();
  return m;
}
