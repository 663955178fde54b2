// Video frames of AVI and other media files into the grid, and the grid saved as AVI, through
// FFmpeg (demuxers, decoders, encoders and the scaler), which the media back-end module wraps.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "backends/media_backend.h"
#include "imageio/mio.h"
#include "platform/backend_loader.h"
#include "platform/exceptions.h"
#include "platform/failure.h"
#include "platform/savetemp.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

// Loaded by the first media file (null when the module is missing: the load or save fails).
const TIEMediaBackend* Backend() {
  return static_cast<const TIEMediaBackend*>(LoadBackendModule("media", BRIMOVA_MEDIA_BACKEND_VERSION));
}

struct ReaderCloser {
  const TIEMediaBackend* b;
  void operator()(TIEMediaReader* r) const { b->CloseReader(r); }
};
struct WriterCloser {
  const TIEMediaBackend* b;
  void operator()(TIEMediaWriter* w) const { b->CloseWriter(w); }
};

// Where the back end puts a decoded frame: a fresh ie24RGB bitmap (B, G, R rows).
uint8_t* FrameTarget(void* user, int width, int height, int* stride) {
  auto& b = *static_cast<std::unique_ptr<TIEBitmap>*>(user);
  b = std::make_unique<TIEBitmap>();
  if (width <= 0 || height <= 0 || !b->TryAllocate(width, height, ie24RGB)) return nullptr;
  *stride = b->Rowlen();
  return b->ScanLine(0);
}

}  // namespace

// Access to TImageMIO's insides for the media code.
struct TMIOMedia {
  static bool Load(TImageMIO& m, const fs::path& FileName, bool Avi);
  static void SaveAvi(TImageMIO& m, const fs::path& FileName, const std::string& Codec, bool SelectedOnly);
  // SaveAvi's work, inside the frame that sets Aborting and LastFailure on every way out.
  static void WriteAvi(TImageMIO& m, const fs::path& FileName, const std::string& Codec, bool SelectedOnly);
};

bool TMIOMedia::Load(TImageMIO& m, const fs::path& FileName, bool Avi) {
  m.Aborting = false;
  if (!m.fImageMView) return false;
  const TIEMediaBackend* backend = Backend();
  int status = ieMediaCannotOpen, delay = 0;
  int64_t frames = 0;
  std::unique_ptr<TIEMediaReader, ReaderCloser> reader(
      backend ? backend->OpenReader(FileName.c_str(), &status, &delay, &frames) : nullptr, ReaderCloser{backend});
  if (!reader) {
    m.Aborting = true;
    // No video, no decoder, or no frame rate to time the frames with.
    if (status == ieMediaNoVideo && Avi) return m.LoadFromMediaFile(FileName);
    m.DoFinishWork();
    return false;
  }
  const std::string name = FileName.string();
  const int type = Avi ? ioAVI : ioUnknown;
  {
    m.fImageMView->LockPaint();
    struct Unlock {
      TImageMView* v;
      ~Unlock() { v->UnlockPaint(); }
    } unlock{m.fImageMView};
    int p = m.InsertPosition();
    int i = 0;
    while (!m.Aborting) {
      std::unique_ptr<TIEBitmap> bitmap;
      const int r = backend->ReadFrame(reader.get(), FrameTarget, &bitmap);
      if (r == 0) break;  // end of stream (or a decoder that gave up: the frames so far stay)
      if (r < 0) {
        m.Aborting = true;
        break;
      }
      m.fImageMView->InsertImage(p);
      TIOParamsVals& params = *m.GetParams(p);
      params.SetImageIndex(p);
      params.IsNativePixelFormat = m.NativePixelFormat;
      params.BitsPerSample = 8;
      params.SamplesPerPixel = 3;
      params.Width = bitmap->Width();
      params.Height = bitmap->Height();
      params.SetDpiX(IEGlobalSettings().DefaultDPIX);
      params.SetDpiY(IEGlobalSettings().DefaultDPIY);
      params.FileName = name;
      params.FileType = type;
      params.GIF_DelayTime = delay;
      params.FreeColorMap();
      m.StoreImage(p, std::move(bitmap), delay);
      ++p;
      ++i;
      // Only a count the container announces: counting would read the whole file once more.
      if (frames > 0) m.ReportProgress(int(std::min<int64_t>(99, int64_t(i) * 100 / frames)));
    }
    if (i == 0) m.Aborting = true;  // nothing could be decoded
    m.Update();
  }
  m.LastFilename = name;
  m.DoFinishWork();
  return !m.Aborting;
}

bool TImageMIO::LoadFromFileAVI(const fs::path& FileName) { return TMIOMedia::Load(*this, FileName, true); }
bool TImageMIO::LoadFromMediaFile(const fs::path& FileName) { return TMIOMedia::Load(*this, FileName, false); }
bool TImageMIO::LoadMediaFrames(const fs::path& FileName, bool AviOnly) {
  return TMIOMedia::Load(*this, FileName, AviOnly);
}

void TMIOMedia::SaveAvi(TImageMIO& m, const fs::path& FileName, const std::string& Codec, bool SelectedOnly) {
  m.Aborting = false;
  m.LastFailure = TIEFailureReason();
  IEClearFailure();
  const auto finish = [&m] {
    if (m.Aborting) m.LastFailure = IETakeFailure(TIEFailure::Unsupported, "the writer refused the images or their options");
    m.DoFinishWork();
  };
  try {
    WriteAvi(m, FileName, Codec, SelectedOnly);
  } catch (...) {
    m.Aborting = true;
    finish();
    throw;
  }
  finish();
}

void TMIOMedia::WriteAvi(TImageMIO& m, const fs::path& FileName, const std::string& Codec, bool SelectedOnly) {
  const std::vector<int> idx = m.SaveIndexes(SelectedOnly);
  if (!m.fImageMView || idx.empty()) return;
  const int first = idx[0];
  if (!m.fImageMView->HasBitmap(first)) {
    m.Aborting = true;
    return;
  }
  const int W = m.fImageMView->GetBitmap(first).Width(), H = m.fImageMView->GetBitmap(first).Height();
  const std::string tag = Codec.empty() ? std::string("MJPG") : Codec;
  const TIEMediaBackend* backend = Backend();
  if (!backend || !backend->HasAviEncoder(tag.c_str()) || W <= 0 || H <= 0) {
    if (W > 0 && H > 0) IEReportFailure(TIEFailure::Unsupported, "this build has no AVI encoder for " + tag);
    m.Aborting = true;
    return;
  }
  const int delay = std::max(1, m.fImageMView->ImageDelayTime(first));
  if (IEIsReadOnlyFile(FileName)) {  // the user protected it
    IEReportFailure(TIEFailure::NoPermission, "the file is read-only");
    m.Aborting = true;
    return;
  }

  const std::string tmpl = IECreateSaveTemp(FileName).string();
  struct Temp {
    std::string p;
    bool keep = false;
    ~Temp() {
      if (!keep) ::unlink(p.c_str());
    }
  } temp{tmpl};

  // One frame per delay of the first image.
  std::unique_ptr<TIEMediaWriter, WriterCloser> writer(backend->OpenAviWriter(tmpl.c_str(), tag.c_str(), W, H, delay),
                                                       WriterCloser{backend});
  if (!writer) {
    m.Aborting = true;
    return;
  }
  const int n = int(idx.size());
  TIEBitmap work;
  for (int k = 0; k < n && !m.Aborting; ++k) {
    const int i = idx[size_t(k)];
    if (!m.fImageMView->HasBitmap(i)) {
      m.Aborting = true;
      break;
    }
    // Every frame of an AVI has one size: other images are scaled to the first one's.
    CopyAndConvertFormat(m.fImageMView->GetBitmap(i), work, ie24RGB);
    if (!backend->WriteFrame(writer.get(), work.ScanLine(0), work.Rowlen(), work.Width(), work.Height()))
      m.Aborting = true;
    m.ReportProgress(int(int64_t(k) * 100 / n));
  }
  if (!backend->FinishWriter(writer.get(), m.Aborting ? 0 : 1)) m.Aborting = true;  // closes the file
  if (m.Aborting) return;
  std::error_code ec;
  ec = IECommitSaveTemp(tmpl, FileName);
  if (ec) {
    IEReportErrno(ec.value());
    m.Aborting = true;
  } else {
    temp.keep = true;
  }
}

void TImageMIO::SaveToFileAVI(const fs::path& FileName, const std::string& Codec, bool SelectedOnly) {
  TMIOMedia::SaveAvi(*this, FileName, Codec, SelectedOnly);
}

int LoadMediaFrame(const fs::path& FileName, int Index, TIEBitmap& Bitmap, int64_t& FrameCount, int& DelayMs) {
  FrameCount = 0;
  DelayMs = 0;
  const TIEMediaBackend* backend = Backend();
  if (!backend) {
    IEReportFailure(TIEFailure::Unsupported, "video files (the media back end is not installed)");
    return ieMediaFrameCannotOpen;
  }
  int status = ieMediaCannotOpen, delay = 0;
  int64_t frames = 0;
  std::unique_ptr<TIEMediaReader, ReaderCloser> reader(backend->OpenReader(FileName.c_str(), &status, &delay, &frames),
                                                       ReaderCloser{backend});
  if (!reader) return status == ieMediaNoVideo ? ieMediaFrameNoVideo : ieMediaFrameCannotOpen;
  DelayMs = delay;
  int result = ieMediaFrameMissing;
  // Frames are decoded in order up to the one asked for: seeking by frame number is not exact in
  // every container, and the earlier frames are needed by the decoder anyway.
  for (int i = 0; Index >= 0; ++i) {
    std::unique_ptr<TIEBitmap> frame;
    const int r = backend->ReadFrame(reader.get(), FrameTarget, &frame);
    if (r <= 0 || !frame) break;
    if (i == Index) {
      Bitmap.Assign(*frame);
      result = ieMediaFrameLoaded;
      break;
    }
  }
  // Counted after the frames asked for: the stream is read once, from where they end.
  FrameCount = backend->CountFrames(reader.get());
  return result;
}

int64_t IEMediaFrameCount(const fs::path& FileName) {
  TIEBitmap none;
  int64_t frames = 0;
  int delay = 0;
  LoadMediaFrame(FileName, -1, none, frames, delay);  // index -1: opened and counted, nothing decoded
  return frames;
}
