// The DICOM format module: content test, frame count, reader, parameters-only reader, writer,
// and the pages of multi-frame files for the thumbnail grid and multi-image saves.
#include <filesystem>
#include <memory>

#include "formats/dicom/dicom.h"
#include "formats/dicom/dicom_write.h"
#include "imageio/params.h"
#include "platform/bitmap.h"

namespace {

void ReadDicom(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
               std::unique_ptr<TIEMask>& /*Mask*/) {
  DecodeDicomStream(Stream, Params, Bitmap, false, Progress);
}

void ReadDicomParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  TIEBitmap unused;
  DecodeDicomStream(Stream, Params, unused, true, Progress);
}

int DicomFileFrames(const std::filesystem::path& FileName) { return GetDicomFileImageCount(FileName); }

constexpr TIEFormatModule MakeDicom() {
  TIEFormatModule m;
  m.FileType = ioDICOM;
  m.IsStream = IsDicomStream;
  m.FrameCount = DicomFileFrames;
  m.Read = ReadDicom;
  m.ReadParams = ReadDicomParams;
  m.Write = WriteDicomStream;
  m.Pages.PageCount = GetDicomImageCount;
  m.Pages.ReadPage = ReadDicom;
  m.Pages.Writer = NewDicomDocumentWriter;
  return m;
}

}  // namespace

const TIEFormatModule& DicomFormatModule() {
  static constexpr TIEFormatModule m = MakeDicom();
  return m;
}
