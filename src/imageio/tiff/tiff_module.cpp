// The TIFF format module: content test, page counter, reader, parameters-only reader, writer and
// multi-page documents; its start-up installs the LZW hooks and the CCITT decoding trees.
#include "imageio/codecs/ccitt.h"
#include "imageio/codecs/tifflzw.h"
#include "imageio/format_module.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff.h"
#include "imageio/tiff/tiff_write.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

void ReadTiff(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>& m) {
  int pages = 0;
  DecodeTiffStream(&b, s, pages, nullptr, false, false, false, true, m, false, pr, p);
}

int ReadTiffCounting(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>& m) {
  int pages = 0;
  DecodeTiffStream(&b, s, pages, nullptr, false, false, false, true, m, false, pr, p);
  return pages;
}

void ReadTiffParams(TStream& s, TIOParamsVals& p, TProgressRec& pr) {
  int pages = 0;
  std::unique_ptr<TIEMask> none;
  DecodeTiffStream(nullptr, s, pages, nullptr, false, false, true, true, none, true, pr, p);
}

void WriteTiff(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) { EncodeTiffStream(s, false, &b, pr, p); }

int CountTiffPages(const std::filesystem::path& f) { return GetTiffImageCount(f); }
int CountTiffStreamPages(TStream& s) { return GetTiffImageCount(s); }

// Page k goes in at index k of the TIFF that starts at the stream's start position.
class TTiffDocumentWriter : public TMIODocumentWriter {
public:
  void Begin(TStream& Stream, TIOParamsVals&, int, TProgressRec&) override { start_ = Stream.Position(); }
  void Add(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, int Index, TProgressRec& Progress) override {
    Params.SetImageIndex(Index);
    Stream.SetPosition(start_);
    EncodeTiffStream(Stream, Index > 0, &Bitmap, Progress, Params);
  }
  void End(TStream&, TIOParamsVals&, TProgressRec&) override {}

private:
  int64_t start_ = 0;
};

std::unique_ptr<TMIODocumentWriter> MakeTiffWriter() { return std::make_unique<TTiffDocumentWriter>(); }

void StartTiff() {
  TIEImageGlobalSettings& g = IEGlobalSettings();
  g.DefTIFF_LZWDECOMPFUNC = DecodeTiffLzw;
  g.DefTIFF_LZWCOMPFUNC = EncodeTiffLzw;
  // The fax decode tables are built by the first fax strip, not here: most processes never meet one.
}

void StopTiff() {
  TIEImageGlobalSettings& g = IEGlobalSettings();
  g.DefTIFF_LZWDECOMPFUNC = nullptr;
  g.DefTIFF_LZWCOMPFUNC = nullptr;
  CcittFreeTrees();
}

constexpr TIEFormatModule MakeModule() {
  TIEFormatModule m;
  m.FileType = ioTIFF;
  m.IsStream = IsTiffStream;
  m.FrameCount = CountTiffPages;
  m.Read = ReadTiff;
  m.ReadParams = ReadTiffParams;
  m.Write = WriteTiff;
  m.Pages.PageCount = CountTiffStreamPages;
  m.Pages.ReadPage = ReadTiff;
  m.Pages.ReadPageCounting = ReadTiffCounting;
  m.Pages.Writer = MakeTiffWriter;
  m.Startup = StartTiff;
  m.Shutdown = StopTiff;
  return m;
}

}  // namespace

const TIEFormatModule& TiffFormatModule() {
  static constexpr TIEFormatModule module = MakeModule();
  return module;
}
