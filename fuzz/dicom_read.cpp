// The DICOM reader over arbitrary bytes: the frame count, then a full read of one frame (the
// input's size picks the frame and the value mapping), then the parameters-only read.
//
// Seeds in corpus/dicom_read/ are small files of the public test corpus (pydicom's test files):
// RLE RGB with two frames, big-endian RGB with an odd size, lossless and baseline JPEG RGB, and
// a 32-bit dose grid that must be refused. Two are cut down from corpus files so that each run
// stays short: deflated_small is image_dfl with its 512 x 512 picture taken down to every eighth
// pixel (64 x 64) and deflated again; jpeg2000_grey16_small is JPEG2000 with its 256 x 1024
// 16-bit frame replaced by a 64 x 32 piece (every fourth column, every 32nd row) coded by
// opj_compress, Rows and Columns set to match. private_implicit is an implicit-VR file (dump2dcm,
// then dcmconv +ti) whose private elements belong to a known and an unknown creator.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/dicom/dicom.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // Frames of some ten thousand pixels reach every path; larger ones (and the codecs' buffers
  // for them) only slow the search down.
  static const bool limited = [] {
    TIEBitmap::SetAllocationLimit(uint64_t(256) << 10);
    return true;
  }();
  (void)limited;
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
