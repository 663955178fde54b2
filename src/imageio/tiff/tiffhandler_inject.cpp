// EXIF injection into an existing TIFF: the EXIF block of a TImageIO's record is built as a small
// TIFF and its tags are copied into a page of the target through the TIFF file editor; the image
// data is not touched.
#include <filesystem>
#include <vector>

#include "imageio/tiff/tiff_exif_write.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff_write.h"
#include "imageio/tiff/tiffhandler.h"
#include "platform/streams.h"

bool InjectExifIntoTiff(TStream* In, TStream* Out, const std::filesystem::path& InputFileName,
                        TIOParamsVals& Params, int PageIndex, const std::filesystem::path& OutputFileName) {
  TMemoryStream block(SaveExifToBuffer(Params, false));
  TIETIFFHandler exif;
  if (!exif.ReadStream(block)) return false;
  TIETIFFHandler target;
  int64_t pos = 0;
  if (In) {
    pos = In->Position();
    if (!target.ReadStream(*In)) return false;
  } else if (!target.ReadFile(InputFileName)) {
    return false;
  }
  if (PageIndex < 0 || PageIndex >= target.GetPagesCount()) return false;
  CopyTiffExifTags(exif, target, PageIndex);  // nothing for a big-endian target
  if (Out) {
    if (Out == In) Out->SetPosition(pos);
    const bool ok = target.WriteStream(*Out);
    // The rewritten TIFF may be shorter than the old one: drop what is left of it.
    if (ok && Out == In) Out->SetSize(Out->Position());
    return ok;
  }
  return target.WriteFile(OutputFileName);
}

bool InjectTIFFEXIF(TImageIO& IO, const std::filesystem::path& FileName, int PageIndex) {
  return InjectExifIntoTiff(nullptr, nullptr, FileName, IO.Params(), PageIndex, FileName);
}

bool InjectTIFFEXIF(TImageIO& IO, const std::filesystem::path& InputFileName,
                    const std::filesystem::path& OutputFileName, int PageIndex) {
  return InjectExifIntoTiff(nullptr, nullptr, InputFileName, IO.Params(), PageIndex, OutputFileName);
}

bool InjectTIFFEXIF(TImageIO& IO, TStream& InputStream, TStream& OutputStream, int PageIndex) {
  return InjectExifIntoTiff(&InputStream, &OutputStream, {}, IO.Params(), PageIndex, {});
}
