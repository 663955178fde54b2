// The APP1 EXIF block of the JPEG save path and of the EXIF injection, and the JPEG codec hooks
// of the TIFF code (JPEG strips, EXIF thumbnails).
#include <vector>

#include "imageio/tiff/tiff_exif_write.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff.h"
#include "imageio/tiff/tiff_write.h"

std::vector<uint8_t> BuildJpegExifBlock(TIOParamsVals& Params, int64_t TiffFilePos) {
  if (!Params.EXIF_HasEXIFData) return {};
  return SaveExifToBuffer(Params, true, TiffFilePos);
}

void RegisterJpegCodecHooks() {
  SetTiffJpegDecoder(DecodeJpegImage);
  SetTiffJpegEncoder(EncodeJpegStream);
  SetTiffJpegStreamDecoder(DecodeJpegStream, MeasureJpegStream);
}
