// The DICOM reader over arbitrary bytes: the frame count, then a full read of one frame (the
// input's size picks the frame and the value mapping), then the parameters-only read.
//
// Seeds in corpus/dicom_read/ are small files of the public test corpus (pydicom's test files):
// RLE RGB with two frames, big-endian RGB with an odd size, a deflated data set, lossless and
// baseline JPEG RGB, a JPEG 2000 grey frame, and a 32-bit dose grid that must be refused.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/dicom/dicom.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy: any read past the input is caught.
  std::vector<uint8_t> bytes(data, data + size);
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  const int frames = GetDicomImageCount(s);
  {
    TIOParamsVals p;
    p.SetImageIndex(frames > 0 ? int(size % size_t(frames)) : 0);
    p.DICOM_Range = (size & 1) ? iedrSetBlackWhite : iedrAdjust;
    TIEBitmap b;
    bool aborting = false;
    TProgressRec pr(aborting);
    s.SetPosition(0);
    DecodeDicomStream(s, p, b, false, pr);
  }
  TIOParamsVals p;
  TIEBitmap b;
  bool aborting = false;
  TProgressRec pr(aborting);
  s.SetPosition(0);
  DecodeDicomStream(s, p, b, true, pr);
  return 0;
}
