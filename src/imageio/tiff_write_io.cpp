// The front end's TIFF save, insert and replace operations.
#include <filesystem>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/tiff_write.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

// Both saves encode through this; they pass false to EncodeTiffStream, where the stream insert and
// replace pass true to add to existing content.
void WriteTiffPage(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
  EncodeTiffStream(s, false, &b, pr, p);
}

// The stream's content from its position, edited in memory and written back only when the
// edit succeeded, so a refused or failed edit leaves the stream as it was.
template <typename Edit>
int EditStreamCopy(TStream& Stream, Edit edit) {
  const int64_t base = Stream.Position();
  const int64_t size = Stream.Size() - base;
  // A position beyond the end is refused before anything is read; size 0 is allowed and gives the
  // edit an empty stream.
  if (size < 0) return 0;
  TMemoryStream ms;
  ms.SetSize(size);
  if (size > 0 && Stream.Read(ms.Memory(), size) != size) return 0;
  ms.SetPosition(0);
  const int pages = edit(ms);
  // The edit reports success as a page count. Zero or less drops the copy, and only the position
  // moved by the read needs restoring.
  if (pages <= 0) {
    Stream.SetPosition(base);
    return 0;
  }
  Stream.SetPosition(base);
  Stream.WriteBuffer(ms.Memory(), ms.Size());
  // An edit can shrink the content: with base 10, 1000 old bytes and 900 new ones, the stream is
  // cut from 1010 to 910 so that no old tail remains.
  if (Stream.Size() > base + ms.Size()) Stream.SetSize(base + ms.Size());
  return pages;
}

}  // namespace

void SaveToFileTIFF(TImageIO& IO, const fs::path& FileName) { IO.SaveFileFrame(FileName, ioTIFF, false, WriteTiffPage); }

void SaveToStreamTIFF(TImageIO& IO, TStream& Stream) {
  const bool headers = IO.StreamHeaders;
  IO.SaveStreamFrame(Stream, ioTIFF, false, [headers](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
    const int64_t start = s.Position();
    if (headers) {
      // Holds the header's place so that the TIFF follows it; the real header is written at start
      // after the page, and not after an abort.
      const uint8_t zero[IEStreamHeaderSize] = {};
      if (!SafeStreamWrite(s, pr.Aborting, zero, IEStreamHeaderSize)) return;
    }
    WriteTiffPage(s, b, p, pr);
    if (headers && !pr.Aborting) WriteStreamHeader(s, "TIFF", start);
  });
}

int InsertToFileTIFF(TImageIO& IO, const fs::path& FileName) {
  // Set before the checks and cleared only when there is an image to encode, so an empty bitmap
  // ends as aborted with 0 pages.
  IO.Aborting = true;
  int pages = 0;
  if (IO.PrepareBitmap() && IO.IEBitmap() && !IO.IEBitmap()->IsEmpty()) {
    IO.Aborting = false;
    TProgressRec pr = IO.MakeProgress();
    pages = InsertTiffPageToFile(FileName, *IO.IEBitmap(), pr, IO.Params());
  }
  IO.DoFinishWork();
  return pages;
}

int InsertToStreamTIFF(TImageIO& IO, TStream& Stream) {
  IO.Aborting = true;
  int pages = 0;
  if (IO.PrepareBitmap() && IO.IEBitmap() && !IO.IEBitmap()->IsEmpty()) {
    IO.Aborting = false;
    TProgressRec pr = IO.MakeProgress();
    Stream.SetPosition(0);
    pages = EditStreamCopy(Stream, [&](TStream& ms) {
      const int n = EncodeTiffStream(ms, true, IO.IEBitmap(), pr, IO.Params());
      // An aborted encode may leave a partial page in the copy; 0 makes EditStreamCopy discard it.
      return pr.Aborting ? 0 : n;
    });
    if (pages == 0) IO.Aborting = true;
  }
  IO.DoFinishWork();
  return pages;
}

int ReplaceFileTIFF(TImageIO& IO, const fs::path& FileName) {
  IO.Aborting = true;
  int pages = 0;
  if (IO.PrepareBitmap() && IO.IEBitmap() && !IO.IEBitmap()->IsEmpty()) {
    IO.Aborting = false;
    TProgressRec pr = IO.MakeProgress();
    pages = ReplaceTiffPageInFile(FileName, IO.Params().TIFF_ImageIndex(), *IO.IEBitmap(), pr, IO.Params());
  }
  IO.DoFinishWork();
  return pages;
}

int ReplaceStreamTIFF(TImageIO& IO, TStream& Stream) {
  IO.Aborting = true;
  int pages = 0;
  if (IO.PrepareBitmap() && IO.IEBitmap() && !IO.IEBitmap()->IsEmpty()) {
    IO.Aborting = false;
    TProgressRec pr = IO.MakeProgress();
    const int index = IO.Params().TIFF_ImageIndex();
    pages = EditStreamCopy(Stream, [&](TStream& ms) {
      const int before = GetTiffImageCount(ms);
      if (index < 0 || index >= before) return 0;
      const int n = EncodeTiffStream(ms, true, IO.IEBitmap(), pr, IO.Params());
      // Replacing is an insert followed by a delete. With 3 pages and index 1, the insert must
      // give 4, the old page is then deleted at index 2, and 3 must remain. Any other count
      // returns 0 and leaves Stream's content alone.
      if (pr.Aborting || n != before + 1) return 0;
      ms.SetPosition(0);
      return DeleteTiffPage(ms, index + 1) == before ? before : 0;
    });
    if (pages == 0) IO.Aborting = true;
  }
  IO.DoFinishWork();
  return pages;
}
