// TImageIO's TIFF save, insert and replace operations.
#include <filesystem>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff_write.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

void WriteTiffPage(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
  // The module is looked up at each call, so a TIFF format that is not registered, or has no
  // writer, ends as an aborted save instead of a call through a null pointer.
  const TIEFormatModule* m = FormatModule(ioTIFF);
  if (!m || !m->Write) {
    pr.Aborting = true;
    return;
  }
  m->Write(s, b, p, pr);
}

// The stream's content from its position, edited in memory and written back only when the
// edit succeeded, so a refused or failed edit leaves the stream as it was.
template <typename Edit>
int EditStreamCopy(TStream& Stream, Edit edit) {
  const int64_t base = Stream.Position();
  const int64_t size = Stream.Size() - base;
  // A position past the end leaves nothing to copy. A size of exactly 0 goes on: the read is
  // skipped and the edit gets an empty stream.
  if (size < 0) return 0;
  TMemoryStream ms;
  ms.SetSize(size);
  if (size > 0 && Stream.Read(ms.Memory(), size) != size) return 0;
  ms.SetPosition(0);
  const int pages = edit(ms);
  // The edit reports failure as a count of 0 or less. Only the copy was changed by then, so
  // putting the position back is all the undo needed.
  if (pages <= 0) {
    Stream.SetPosition(base);
    return 0;
  }
  Stream.SetPosition(base);
  Stream.WriteBuffer(ms.Memory(), ms.Size());
  // An edit can shrink the data, and the old tail must not stay behind it. With base 100, an old
  // size of 1000 and 700 edited bytes, the stream is cut to 800.
  if (Stream.Size() > base + ms.Size()) Stream.SetSize(base + ms.Size());
  return pages;
}

}  // namespace

void TImageIO::SaveToFileTIFF(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFileTIFF(FileName); })) return;
  SaveFileFrame(FileName, ioTIFF, false, WriteTiffPage);
}

void TImageIO::SaveToStreamTIFF(TStream& Stream) {
  // The queued call holds only the stream's address, so the stream must outlive it.
  if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { SaveToStreamTIFF(*s); })) return;
  const bool headers = StreamHeaders;
  SaveStreamFrame(Stream, ioTIFF, false, [headers](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
    const int64_t start = s.Position();
    if (headers) {
      // Zeros reserve the header's space so that the page lands behind it. The header itself is
      // written after the page succeeds, at the remembered start.
      const uint8_t zero[IEStreamHeaderSize] = {};
      if (!SafeStreamWrite(s, pr.Aborting, zero, IEStreamHeaderSize)) return;
    }
    WriteTiffPage(s, b, p, pr);
    if (headers && !pr.Aborting) WriteStreamHeader(s, "TIFF", start);
  });
}

int TImageIO::InsertToFileTIFF(const fs::path& FileName) {
  // -1 means the work was queued; the page count of the later call is dropped.
  if (QueueAsyncCall(ieLoadSaveFileRetInt, [this, FileName] { InsertToFileTIFF(FileName); })) return -1;
  // Set before the checks, so a missing or empty bitmap ends as aborted with 0 pages.
  Aborting = true;
  int pages = 0;
  if (PrepareBitmap() && IEBitmap() && !IEBitmap()->IsEmpty()) {
    Aborting = false;
    TProgressRec pr = MakeProgress();
    pages = InsertTiffPageToFile(FileName, *IEBitmap(), pr, Params());
  }
  DoFinishWork();
  return pages;
}

int TImageIO::InsertToStreamTIFF(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStreamRetInt, [this, s = &Stream] { InsertToStreamTIFF(*s); })) return -1;
  Aborting = true;
  int pages = 0;
  if (PrepareBitmap() && IEBitmap() && !IEBitmap()->IsEmpty()) {
    Aborting = false;
    TProgressRec pr = MakeProgress();
    // Makes the base 0, so the whole stream is edited wherever the caller left its position.
    Stream.SetPosition(0);
    pages = EditStreamCopy(Stream, [&](TStream& ms) {
      const int n = EncodeTiffStream(ms, true, IEBitmap(), pr, Params());
      return pr.Aborting ? 0 : n;
    });
    // Also covers failures that never reach the progress record, such as a short read of the
    // stream.
    if (pages == 0) Aborting = true;
  }
  DoFinishWork();
  return pages;
}

// The page is put in before the old one goes, so a failure cannot lose it.
int TImageIO::ReplaceFileTIFF(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetInt, [this, FileName] { ReplaceFileTIFF(FileName); })) return -1;
  Aborting = true;
  int pages = 0;
  if (PrepareBitmap() && IEBitmap() && !IEBitmap()->IsEmpty()) {
    Aborting = false;
    TProgressRec pr = MakeProgress();
    pages = ReplaceTiffPageInFile(FileName, Params().TIFF_ImageIndex(), *IEBitmap(), pr, Params());
  }
  DoFinishWork();
  return pages;
}

int TImageIO::ReplaceStreamTIFF(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStreamRetInt, [this, s = &Stream] { ReplaceStreamTIFF(*s); })) return -1;
  Aborting = true;
  int pages = 0;
  if (PrepareBitmap() && IEBitmap() && !IEBitmap()->IsEmpty()) {
    Aborting = false;
    TProgressRec pr = MakeProgress();
    const int index = Params().TIFF_ImageIndex();
    pages = EditStreamCopy(Stream, [&](TStream& ms) {
      const int before = GetTiffImageCount(ms);
      if (index < 0 || index >= before) return 0;
      const int n = EncodeTiffStream(ms, true, IEBitmap(), pr, Params());
      // Exactly one page must have been added, or the deletion below could hit the wrong one.
      if (pr.Aborting || n != before + 1) return 0;
      ms.SetPosition(0);
      // The new page took the place at index and pushed the old one to index + 1. With 3 pages and
      // index 1, the insert gives 4, page 2 is deleted, and 3 must remain.
      return DeleteTiffPage(ms, index + 1) == before ? before : 0;
    });
    if (pages == 0) Aborting = true;
  }
  DoFinishWork();
  return pages;
}
