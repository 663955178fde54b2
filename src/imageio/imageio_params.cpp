// Reading only the parameters and metadata of an image (no pixels), loading from memory,
// program resources and moving through the images of a multi-image file.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/byteorder.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

int16_t LE16s(const uint8_t* p) { return int16_t(LoadLE16(p)); }
int32_t LE32s(const uint8_t* p) { return int32_t(LoadLE32(p)); }

// Metafile sizes in pixels at 96 per inch, as the screen would show them.
constexpr int kScreenPpi = 96;

// The header of a placeable Windows metafile (its bounding box and units per inch) or of an
// enhanced metafile (its frame in 0.01 mm). A plain Windows metafile states no size: it fails.
void ReadMetafileParams(TStream& s, TIOParamsVals& p, TProgressRec& pr) {
  uint8_t h[88] = {};
  const int64_t got = s.Read(h, sizeof h);
  int w = 0, ht = 0;
  bool enhanced = false;
  if (got >= 22 && LoadLE32(h) == 0x9AC6CDD7u) {
    const int left = LE16s(h + 6), top = LE16s(h + 8), right = LE16s(h + 10), bottom = LE16s(h + 12);
    const int inch = LoadLE16(h + 14);
    if (inch > 0) {
      w = int((int64_t(right) - left) * kScreenPpi / inch);
      ht = int((int64_t(bottom) - top) * kScreenPpi / inch);
    }
  } else if (got >= 88 && LoadLE32(h) == 1 && std::memcmp(h + 40, " EMF", 4) == 0) {
    enhanced = true;
    // rclFrame is inclusive, in 0.01 mm.
    const int64_t fw = int64_t(LE32s(h + 32)) - LE32s(h + 24) + 1;
    const int64_t fh = int64_t(LE32s(h + 36)) - LE32s(h + 28) + 1;
    w = int(fw * kScreenPpi / 2540);
    ht = int(fh * kScreenPpi / 2540);
  }
  if (w <= 0 || ht <= 0) {
    pr.Aborting = true;
    return;
  }
  p.FileName.clear();
  p.FileType = enhanced ? ioEMF : ioWMF;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
  p.Width = p.OriginalWidth = w;
  p.Height = p.OriginalHeight = ht;
  p.SetDpiX(IEGlobalSettings().DefaultDPIX);
  p.SetDpiY(IEGlobalSettings().DefaultDPIY);
  p.FreeColorMap();
}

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
  switch (Format) {
    case ioWMF:
    case ioEMF:
      ReadMetafileParams(Stream, p, Progress);
      return;
    default:
      break;
  }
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
  ParamsFromFileFormat(FileName, t);
}

void TImageIO::ParamsFromFileFormat(const fs::path& FileName, int Format) {
  // These run on the caller's thread: queued calls must not be writing the record meanwhile.
  if (!IsInsideAsyncThread()) WaitThreads();
  fParams->FileType = Format;
  try {
    fParams->ResetInfo();
    fParams->FileType = Format;
    Aborting = true;
    TProgressRec pr(Aborting);  // no handler: no progress events
    TIEWideFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
    TIEBufferedReadStream bs(fs, 8192, IEGlobalSettings().UseRelativeStreams);
    Aborting = false;
    ReadParamsOnly(bs, Format, pr);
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
