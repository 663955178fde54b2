// The PCX and DCX format modules.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "formats/pcx/pcx.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

bool IsPcxStream(TStream& Stream) {
  uint8_t h[2];
  return Stream.Remaining() > 128 && Stream.Read(h, 2) == 2 && h[0] == 0x0A && h[1] <= 5;
}

// The reader is given what the stream holds from its position (a stream header before the
// image must not push the trailing palette past the data).
void ReadPcx(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
             std::unique_ptr<TIEMask>&) {
  DecodePcxStream(Stream, Bitmap, Params, Stream.Remaining(), Progress, false);
}

void ReadPcxParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  TIEBitmap unused;
  DecodePcxStream(Stream, unused, Params, Stream.Remaining(), Progress, true);
}

int DcxFileCount(const fs::path& FileName) {
  TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  return IsDcxStream(f) ? GetDcxImageCount(f) : 0;
}

int DcxPageCount(TStream& Stream) { return IsDcxStream(Stream) ? GetDcxImageCount(Stream) : 0; }

void ReadDcx(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
             std::unique_ptr<TIEMask>&) {
  DecodeDcxStream(Stream, Bitmap, Params, Progress, false);
}

void ReadDcxParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  TIEBitmap unused;
  DecodeDcxStream(Stream, unused, Params, Progress, true);
}

// Replaces a file's content through a temporary file in its folder.
bool ReplaceFileContent(const fs::path& FileName, const TMemoryStream& Data) {
  const fs::path dir = FileName.has_parent_path() ? FileName.parent_path() : fs::path(".");
  std::string tmpl = (dir / ("." + FileName.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  struct stat st {};
  ::fchmod(fd, ::stat(FileName.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
  const std::vector<uint8_t>& d = Data.Bytes();
  size_t done = 0;
  bool ok = true;
  while (ok && done < d.size()) {
    const ssize_t n = ::write(fd, d.data() + done, d.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (ok) {
    fs::rename(tmpl, FileName, ec);
    if (!ec) return true;
  }
  fs::remove(tmpl, ec);
  return false;
}

int InsertDcxFilePage(const fs::path& FileName, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  TMemoryStream m;
  {
    TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    m.CopyFrom(f, 0);
  }
  InsertDcxPage(m, Bitmap, Params, Progress);
  if (Progress.Aborting) return -1;
  if (!ReplaceFileContent(FileName, m)) {
    Progress.Aborting = true;
    return -1;
  }
  m.SetPosition(0);
  return GetDcxImageCount(m);
}

TIEFormatModule MakePcx() {
  TIEFormatModule m;
  m.FileType = ioPCX;
  m.IsStream = IsPcxStream;
  m.Read = ReadPcx;
  m.ReadParams = ReadPcxParams;
  m.Write = EncodePcxStream;
  return m;
}

TIEFormatModule MakeDcx() {
  TIEFormatModule m;
  m.FileType = ioDCX;
  m.IsStream = IsDcxStream;
  m.FrameCount = DcxFileCount;
  m.Read = ReadDcx;
  m.ReadParams = ReadDcxParams;
  // Saving a DCX is inserting a page into the (emptied) stream.
  m.Write = InsertDcxPage;
  m.Pages.PageCount = DcxPageCount;
  m.Pages.ReadPage = ReadDcx;
  m.InsertPage = InsertDcxFilePage;
  return m;
}

}  // namespace

const TIEFormatModule& PcxFormatModule() {
  static const TIEFormatModule m = MakePcx();
  return m;
}

const TIEFormatModule& DcxFormatModule() {
  static const TIEFormatModule m = MakeDcx();
  return m;
}
