// PostScript and PDF output of the front end: one-page saves through the format modules'
// writers, and multi-page documents kept open between calls.
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/exceptions.h"
#include "platform/savetemp.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

// The variant lookup takes the extension from a file name, and SaveToFilePS is the one caller here
// that gives a name; PDF and stream saves get the module's plain writer. An empty result makes the
// frame fail the save.
TImageIO::TFrameWriter WriterFor(TIOFileType t, const fs::path& FileName = {}) {
  const TIEFormatModule* m = FormatModule(t);
  if (!m || !m->Write) return {};
  if (m->WriteVariant && !FileName.empty())
    if (TIEFormatWriter v = m->WriteVariant(IEExtractFileExtLower(FileName))) return TImageIO::TFrameWriter(v);
  return TImageIO::TFrameWriter(m->Write);
}


}  // namespace

void TImageIO::SaveToFilePS(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFilePS(FileName); })) return;
  SaveFileFrame(FileName, ioPS, true, WriterFor(ioPS, FileName));
}
void TImageIO::SaveToStreamPS(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { SaveToStreamPS(*s); })) return;
  SaveStreamFrame(Stream, ioPS, true, WriterFor(ioPS));
}
void TImageIO::SaveToFilePDF(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFilePDF(FileName); })) return;
  SaveFileFrame(FileName, ioPDF, true, WriterFor(ioPDF));
}
void TImageIO::SaveToStreamPDF(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { SaveToStreamPDF(*s); })) return;
  SaveStreamFrame(Stream, ioPDF, true, WriterFor(ioPDF));
}

TImageIO::TOpenDocument::~TOpenDocument() {
  // The file is closed before it is removed. A TempName still set here means the document was
  // never committed, so the partial file goes.
  Stream.reset();
  if (!TempName.empty()) {
    std::error_code ec;
    fs::remove(TempName, ec);
  }
}

void TImageIO::CreateDocument(std::unique_ptr<TOpenDocument>& Doc, const fs::path& FileName, TIOFileType Type) {
  // A second Create would otherwise drop the first document without its trailer.
  CloseDocument(Doc);
  Aborting = false;
  const TIEFormatModule* m = FormatModule(Type);
  if (!m || !m->Pages.Writer || IEIsReadOnlyFile(FileName)) {  // none here, or the user protected the file
    Aborting = true;
    return;
  }
  // Doc is filled only at the end: if Begin throws, d is destroyed, its temporary file is removed
  // and Doc stays empty.
  auto d = std::make_unique<TOpenDocument>();
  d->FileName = FileName;
  d->TempName = IECreateSaveTemp(FileName);
  d->Stream = std::make_unique<TIEWideFileStream>(d->TempName, fmCreate);
  d->Writer = m->Pages.Writer();
  TProgressRec pr = MakeProgress();
  d->Writer->Begin(*d->Stream, *fParams, 0, pr);
  // An abort in Begin still leaves an open document, but one that CloseDocument will discard.
  d->Failed = Aborting;
  Doc = std::move(d);
}

void TImageIO::AddDocumentPage(TOpenDocument* Doc) {
  if (!Doc) {
    Aborting = true;  // no document was opened
    return;
  }
  if (!PrepareBitmap()) return;
  // The component's own bitmap is converted, so the picture in memory stays 24-bit after the page
  // is added; 1-bit pages are kept as they are.
  if (fIEBitmap->PixelFormat() != ie24RGB && fIEBitmap->PixelFormat() != ie1g) fIEBitmap->ConvertToPixelFormat(ie24RGB);
  Aborting = false;
  TProgressRec pr = MakeProgress();
  try {
    Doc->Writer->Add(*Doc->Stream, *fIEBitmap, *fParams, 0, pr);
  } catch (...) {
    // Failed is not reset by later pages: one bad page costs the whole document.
    Doc->Failed = true;
    Aborting = true;
    throw;
  }
  if (Aborting) Doc->Failed = true;
}

void TImageIO::CloseDocument(std::unique_ptr<TOpenDocument>& Doc) {
  if (!Doc) return;
  // With the handle emptied first, a throw from End leaves no half-closed document behind.
  std::unique_ptr<TOpenDocument> d = std::move(Doc);
  bool failed = d->Failed;
  // End reports into its own flag, so an Aborting left by some other operation since the last page
  // does not condemn this document.
  bool ab = false;
  TProgressRec pr(ab);
  d->Writer->End(*d->Stream, *fParams, pr);
  // The temporary file has to be complete and closed before it takes the final name.
  d->Stream.reset();
  failed = failed || ab;
  if (!failed) {
    std::error_code ec;
    ec = IECommitSaveTemp(d->TempName, d->FileName);
    // With the name cleared, the destructor has nothing to remove.
    if (!ec) d->TempName.clear();
    else failed = true;
  }
  if (failed) Aborting = true;
}

void TImageIO::CreatePSFile(const fs::path& FileName) { CreateDocument(fPS_handle, FileName, ioPS); }
void TImageIO::SaveToPS() { AddDocumentPage(fPS_handle.get()); }
void TImageIO::ClosePSFile() { CloseDocument(fPS_handle); }
void TImageIO::CreatePDFFile(const fs::path& FileName) { CreateDocument(fPDF_handle, FileName, ioPDF); }
void TImageIO::SaveToPDF() { AddDocumentPage(fPDF_handle.get()); }
void TImageIO::ClosePDFFile() { CloseDocument(fPDF_handle); }
