// The PCX and DCX format modules.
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

int InsertDcxFilePage(const fs::path& FileName, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  TMemoryStream m;
  {
    TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    m.CopyFrom(f, 0);
  }
  InsertDcxPage(m, Bitmap, Params, Progress);
  if (Progress.Aborting) return -1;
  if (!ReplaceFileWithBytes(FileName, m.Bytes().data(), m.Bytes().size())) {
    Progress.Aborting = true;
    return -1;
  }
  m.SetPosition(0);
  return GetDcxImageCount(m);
}

// Page k of a multi-image save goes in at index k; the DCX is rebuilt each time from its start.
class TDcxDocumentWriter : public TMIODocumentWriter {
public:
  void Begin(TStream&, TIOParamsVals&, int, TProgressRec&) override {}
  void Add(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, int Index, TProgressRec& Progress) override {
    Params.SetImageIndex(Index);
    Stream.SetPosition(0);
    InsertDcxPage(Stream, Bitmap, Params, Progress);
  }
  void End(TStream&, TIOParamsVals&, TProgressRec&) override {}
};

std::unique_ptr<TMIODocumentWriter> MakeDcxWriter() { return std::make_unique<TDcxDocumentWriter>(); }

constexpr TIEFormatModule MakePcx() {
  TIEFormatModule m;
  m.FileType = ioPCX;
  m.IsStream = IsPcxStream;
  m.Read = ReadPcx;
  m.ReadParams = ReadPcxParams;
  m.Write = EncodePcxStream;
  return m;
}

constexpr TIEFormatModule MakeDcx() {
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
  m.Pages.Writer = MakeDcxWriter;
  m.InsertPage = InsertDcxFilePage;
  return m;
}

}  // namespace

const TIEFormatModule& PcxFormatModule() {
  static constexpr TIEFormatModule m = MakePcx();
  return m;
}

const TIEFormatModule& DcxFormatModule() {
  static constexpr TIEFormatModule m = MakeDcx();
  return m;
}
