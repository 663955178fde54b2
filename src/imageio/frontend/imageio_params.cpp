// Reading only the parameters and metadata of an image (no pixels), loading from memory,
// program resources and moving through the images of a multi-image file.
#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

// The installed module's parameters-only reader of a file type, or null.
TIEParamsReader ModuleParamsReader(int format) {
  const TIEFormatModule* m = FormatModule(format);
  return m ? m->ReadParams : nullptr;
}

}  // namespace

void TImageIO::ReadParamsOnly(TStream& Stream, int Format, TProgressRec& Progress) {
  ReadParamsWith(Stream, Format, Progress);
  // A file without a resolution reads as a load would fill it.
  if (!Aborting && Format != ioWMF && Format != ioEMF) ApplyDefaultDpi();
}

void TImageIO::ReadParamsWith(TStream& Stream, int Format, TProgressRec& Progress) {
  TIOParamsVals& p = *fParams;
  if (TIEParamsReader r = ModuleParamsReader(Format)) {
    r(Stream, p, Progress);
    return;
  }
  // A program's own format: its row's reader in parameters-only mode. A built-in row's
  // placeholder reads nothing, which must not pass for a successful read.
  TIEFileFormatInfo* row = FormatInfoByType(Format);
  if (row && !row->InternalFormat && row->ReadFunction && row->ReadFunction != IEPlaceholderRead) {
    row->ReadFunction(Stream, *fIEBitmap, p, Progress, true);
    return;
  }
  Progress.Aborting = true;
}

void TImageIO::ParamsFromFile(const fs::path& FileName) {
  TIOFileType t = 0;
  try {
    t = DetectFileType(FileName, true);
  } catch (...) {
    t = 0;
  }
  // Videos are known by their extension, as loads know them.
  if (t == 0) t = IEMediaFileType(FileName);
  ParamsFromFileFormat(FileName, t);
}

// A video's parameters: the first frame's size (decoded: the containers do not all say it), the
// frame count and the frame time.
void TImageIO::ReadVideoParams(const fs::path& FileName, int Format) {
  TIEBitmap frame;
  int64_t frames = 0;
  int delay = 0;
  if (LoadMediaFrame(FileName, 0, frame, frames, delay) != ieMediaFrameLoaded) {
    Aborting = true;
    return;
  }
  SetVideoRecord(frame, frames, delay, Format);
}

void TImageIO::ParamsFromFileFormat(const fs::path& FileName, int Format) {
  // These run on the caller's thread: queued calls must not be writing the record meanwhile.
  if (!IsInsideAsyncThread()) WaitThreads();
  try {
    fParams->ResetInfo();
    fParams->FileType = Format;
    if (Format == ioAVI || Format == ioMPEG || Format == ioWMV) {
      Aborting = false;
      ReadVideoParams(FileName, Format);
    } else {
      Aborting = true;
      TProgressRec pr(Aborting);  // no handler: no progress events
      TIEWideFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
      TIEBufferedReadStream bs(fs, 8192, IEGlobalSettings().UseRelativeStreams);
      Aborting = false;
      ReadParamsOnly(bs, Format, pr);
    }
  } catch (...) {
    Aborting = true;
  }
  if (Aborting) fParams->FileType = 0;
  fParams->FileName = FileName.string();
  DoFinishWork();
}

void TImageIO::ParamsFromStream(TStream& Stream) {
  TIOFileType t = 0;
  try {
    t = DetectStreamType(Stream);
  } catch (...) {
    t = 0;
  }
  ParamsFromStreamFormat(Stream, t);
}

void TImageIO::ParamsFromStreamFormat(TStream& Stream, int Format) {
  if (!IsInsideAsyncThread()) WaitThreads();
  Aborting = false;
  try {
    TIEBufferedReadStream bs(Stream, 8192, IEGlobalSettings().UseRelativeStreams);
    try {
      fParams->ResetInfo();
      fParams->FileType = Format;
      TProgressRec pr(Aborting);
      ReadParamsOnly(bs, Format, pr);
    } catch (...) {
      Aborting = true;
    }
  } catch (...) {
    Aborting = true;
  }
  if (Aborting) fParams->FileType = 0;
  DoFinishWork();
}

// ---- buffers and resources ------------------------------------------------------------------

bool TImageIO::LoadFromBuffer(const void* Buffer, int64_t BufferSize, int Format) {
  if (!Buffer || BufferSize <= 0) {
    Aborting = true;
    return false;
  }
  // Queued as a whole: a memory stream made here would be gone before a queued stream load ran.
  if (QueueAsyncCall(ieLoadSaveStreamFTRetBool,
                     [this, Buffer, BufferSize, Format] { LoadFromBuffer(Buffer, BufferSize, Format); }))
    return true;
  TIEMemStream ms(Buffer, BufferSize);
  return Format != 0 ? LoadFromStreamFormat(ms, Format) : LoadFromStream(ms);
}

void TImageIO::ParamsFromBuffer(const void* Buffer, int64_t BufferSize, int Format) {
  if (!Buffer || BufferSize <= 0) {
    Aborting = true;
    return;
  }
  TIEMemStream ms(Buffer, BufferSize);
  if (Format != 0) ParamsFromStreamFormat(ms, Format);
  else ParamsFromStream(ms);
}

bool TImageIO::LoadFromResource(const std::string&, const std::string&, const std::string&, int) {
  // Executable modules here carry no program resources to extract.
  Aborting = true;
  return false;
}

// ---- multi-image files ----------------------------------------------------------------------

int TImageIO::Seek(TIEIOSeekDestination Destination, const fs::path& FileName) {
  if (!IsInsideAsyncThread()) WaitThreads();  // the index read below must be the last load's
  TIOParamsVals& p = *fParams;
  const int current = p.ImageIndex();
  const int last = std::max(0, p.ImageCount() - 1);  // an empty count must not give index -1
  int index = 0;
  switch (Destination) {
    case ieioSeekFirst: index = 0; break;
    case ieioSeekPrior: index = std::max(0, current - 1); break;
    case ieioSeekNext: index = std::min(last, current + 1); break;
    case ieioSeekLast: index = last; break;
  }
  const fs::path name = FileName.empty() ? fs::path(p.FileName) : FileName;
  if (!FileName.empty() || index != current) {
    p.SetImageIndex(index);
    LoadFromFile(name, -1);
  }
  return index;
}
