// TImageIO's JPEG operations: load and save through the common frame, and the in-place
// EXIF / IPTC injection into existing JPEG files (no re-encoding) through a temporary file.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "platform/bitmap.h"
#include "platform/failure.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

// `err` is an errno value; strerror turns it into the readable end of the message.
[[noreturn]] void ThrowCreate(const fs::path& name, int err) {
  throw EFCreateError("Cannot create file \"" + name.string() + "\". " + std::strerror(err));
}

// Writes the bytes to a temporary file beside the target, flushes it to disk and renames it
// over the target: the old file stays whole until the new one is complete.
void ReplaceFile(const fs::path& target, const uint8_t* data, size_t n) {
  if (const std::error_code ec = IEReplaceFileBytes(target, data, n)) {
    IEReportErrno(ec.value());
    ThrowCreate(target, ec.value());
  }
}

// Shared body of both file injections; `copy` decides which metadata goes in. The file is read
// whole into memory and the new JPEG is built in a second memory stream, so the disk is touched
// only once the result is complete. DoFinishWork runs on each way out: refusal, failure, exception
// and success.
bool InjectFile(TImageIO& IO, const fs::path& FileName, bool (*copy)(TImageIO&, TStream&, TStream&, TProgressRec&)) {
  IO.Aborting = false;
  bool ok = false;
  // A read-only target is refused before any reading and reported through Aborting and false, not
  // by an exception.
  if (IEIsReadOnlyFile(FileName)) {
    IO.Aborting = true;
    IO.DoFinishWork();
    return false;
  }
  try {
    TProgressRec pr = IO.MakeProgress();
    TMemoryStream in;
    in.LoadFromFile(FileName);
    TMemoryStream out;
    ok = copy(IO, in, out, pr);
    // A failed copy (damaged segments, a block too large for one segment) leaves the file as it
    // was.
    if (ok) ReplaceFile(FileName, out.Memory(), size_t(out.Size()));
  } catch (...) {
    // Finish the operation first, then let the caller see the original exception, such as the
    // EFCreateError from ReplaceFile.
    IO.Aborting = true;
    IO.DoFinishWork();
    throw;
  }
  if (!ok) IO.Aborting = true;
  IO.DoFinishWork();
  return ok;
}

bool CopyIptc(TImageIO& IO, TStream& In, TStream& Out, TProgressRec& pr) {
  return InjectIptcIntoJpeg(In, Out, IO.Params().IPTC_Info(), pr);
}
// Takes the whole parameter record because the EXIF block is built during the copy, for the offset
// it gets in the output. When the record has no EXIF data, an existing EXIF segment is dropped and
// none is written.
bool CopyExif(TImageIO& IO, TStream& In, TStream& Out, TProgressRec& pr) {
  return InjectExifIntoJpeg(In, Out, IO.Params(), pr);
}

// The JPEG module's reader and writer, or a failure when it is not installed.
void ReadJpegForFrontEnd(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
  const TIEFormatModule* m = FormatModule(ioJPEG);
  // A missing module is signalled through the abort flag, without raising.
  if (!m || !m->Read) {
    pr.Aborting = true;
    return;
  }
  // The reader's signature wants a mask slot; the JPEG reader ignores it, so an empty one will do.
  std::unique_ptr<TIEMask> none;
  m->Read(s, b, p, pr, none);
}

void WriteJpegForFrontEnd(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
  const TIEFormatModule* m = FormatModule(ioJPEG);
  if (!m || !m->Write) {
    pr.Aborting = true;
    return;
  }
  m->Write(s, b, p, pr);
}
}  // namespace

bool TImageIO::LoadFromFileJpeg(const fs::path& FileName) {
  // True here means the call was queued, not that the image is loaded. The path is captured by
  // value because the caller's string may be gone when the call runs.
  if (QueueAsyncCall(ieLoadSaveFileRetBool, [this, FileName] { LoadFromFileJpeg(FileName); })) return true;
  TLoadOptions opt;
  return LoadFileFrame(FileName, ioJPEG, opt,
                          [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
                            ReadJpegForFrontEnd(s, b, p, pr);
                          });
}

bool TImageIO::LoadFromStreamJpeg(TStream& Stream) {
  // Only the stream's address is captured, so the caller must keep the stream alive until a queued
  // call has run.
  if (QueueAsyncCall(ieLoadSaveStreamRetBool, [this, s = &Stream] { LoadFromStreamJpeg(*s); })) return true;
  TLoadOptions opt;
  return LoadStreamFrame(Stream, ioJPEG, opt,
                            [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
                              int64_t start = s.Position();
                              int64_t len = 0;
                              bool header = ReadStreamHeader(s, "JFIF", len);
                              ReadJpegForFrontEnd(s, b, p, pr);
                              // With a header, the stream ends exactly behind the stored picture,
                              // however much the decoder consumed: start 100 and length 5000 give
                              // 5100 plus the header size. Without one, the position stays where
                              // the decoder left it.
                              if (header) s.SetPosition(start + IEStreamHeaderSize + len);
                            });
}

void TImageIO::SaveToFileJpeg(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFileJpeg(FileName); })) return;
  // The writer converts other pixel formats itself, so native CMYK pixels reach a CMYK file.
  SaveFileFrame(FileName, ioJPEG, false, WriteJpegForFrontEnd);
}

void TImageIO::SaveToStreamJpeg(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { SaveToStreamJpeg(*s); })) return;
  bool headers = StreamHeaders;
  SaveStreamFrame(Stream, ioJPEG, false, [headers](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
    int64_t start = s.Position();
    if (headers) {
      // The picture's length is unknown until it is written, so zeros hold the header's place and
      // WriteStreamHeader is given `start` to fill it in afterwards.
      uint8_t zero[IEStreamHeaderSize] = {};
      if (!SafeStreamWrite(s, pr.Aborting, zero, IEStreamHeaderSize)) return;
    }
    WriteJpegForFrontEnd(s, b, p, pr);
    if (headers && !pr.Aborting) WriteStreamHeader(s, "JFIF", start);
  });
}

// ---- injection ----------------------------------------------------------------------------

bool TImageIO::InjectJpegIPTC(const fs::path& FileName) { return InjectFile(*this, FileName, CopyIptc); }
bool TImageIO::InjectJpegEXIF(const fs::path& FileName) { return InjectFile(*this, FileName, CopyExif); }

// Runs directly on the caller's streams with an abort flag of its own, so the object's Aborting
// does not change and failure shows only in the result. Input is taken from its current position
// to its end.
bool TImageIO::InjectJpegIPTCStream(TStream& InputStream, TStream& OutputStream) {
  bool privateFlag = false;
  TProgressRec pr(privateFlag);
  return InjectIptcIntoJpeg(InputStream, OutputStream, Params().IPTC_Info(), pr);
}

// As for IPTC, output is written in one go after the whole input was processed, so damaged input
// leaves OutputStream untouched.
bool TImageIO::InjectJpegEXIFStream(TStream& InputStream, TStream& OutputStream) {
  bool privateFlag = false;
  TProgressRec pr(privateFlag);
  return InjectExifIntoJpeg(InputStream, OutputStream, Params(), pr);
}
