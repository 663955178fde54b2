// The GIF format module: what the front end, the thumbnail grid and the frame editors reach.
#include <algorithm>
#include <cstring>

#include "formats/gif/gif.h"
#include "formats/gif/gif_internal.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"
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

// Frame k of a multi-image save goes in at index k of the GIF that starts where the save began:
// the first frame makes the file, later frames are inserted. The logical screen then grows to
// hold every frame (readers cut frames at its edge); a file save also adds a loop extension.
class TGifDocumentWriter : public TMIODocumentWriter {
public:
  void Begin(TStream& Stream, TIOParamsVals&, int, TProgressRec&) override { start_ = Stream.Position(); }
  void Add(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, int Index, TProgressRec& Progress) override {
    Params.SetImageIndex(Index);
    Stream.SetPosition(start_);
    if (Index == 0) EncodeGifStream(Stream, Bitmap, Params, Progress);
    else InsertGifFrame(Stream, Bitmap, Params, Progress);
    screenW_ = std::max(screenW_, std::clamp(Params.GIF_XPos + Bitmap.Width(), 0, 65535));
    screenH_ = std::max(screenH_, std::clamp(Params.GIF_YPos + Bitmap.Height(), 0, 65535));
  }
  void End(TStream& Stream, TIOParamsVals&, TProgressRec& Progress) override {
    if (Progress.Aborting) return;
    const int64_t end = Stream.Position();
    uint8_t size[4];
    Stream.SetPosition(start_ + 6);
    if (Stream.Read(size, 4) != 4) {
      Progress.Aborting = true;
      return;
    }
    StoreLE16(size, uint16_t(std::max<int>(LoadLE16(size), screenW_)));
    StoreLE16(size + 2, uint16_t(std::max<int>(LoadLE16(size + 2), screenH_)));
    Stream.SetPosition(start_ + 6);
    SafeStreamWrite(Stream, Progress.Aborting, size, 4);
    Stream.SetPosition(end);
  }
  void FinishFile(TStream& Stream, TProgressRec& Progress) override {
    Stream.SetPosition(start_);
    if (!UpdateGifStreamHeader(Stream, 0, screenW_, screenH_)) Progress.Aborting = true;
  }

private:
  int64_t start_ = 0;
  int screenW_ = 0, screenH_ = 0;
};

std::unique_ptr<TMIODocumentWriter> MakeGifWriter() { return std::make_unique<TGifDocumentWriter>(); }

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

constexpr TIEFormatModule MakeGifModule() {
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
  m.Pages.Writer = MakeGifWriter;
  m.InsertPage = InsertGifPage;
  m.DeletePage = DeleteGifPage;
  m.Startup = StartGif;
  m.Shutdown = StopGif;
  return m;
}

}  // namespace

const TIEFormatModule& GifFormatModule() {
  static constexpr TIEFormatModule m = MakeGifModule();
  return m;
}
