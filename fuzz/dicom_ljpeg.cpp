// The lossless JPEG frame decoder over arbitrary bytes. Byte 0 = width - 1, byte 1 = height - 1,
// byte 2 bit 0 = three components, bit 1 = 16-bit output; the rest is the frame, decoded into
// an output of exactly the expected size (any write past it is caught).
//
// Seeds in corpus/dicom_ljpeg/ are frames that dcmcjpeg made from small img2dcm images, with
// the three-byte prefix: grey_sv1 (+el +sv 1, 20x12 8-bit), rgb_sv6_pt1 (+el +sv 6 +pt 1,
// 16x10 RGB), ct_sv7 (+el +sv 7 on the 128x128 16-bit slice pydicom/CT_small.dcm of the corpus).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/dicom/dicom_ljpeg.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  TIELosslessJpegOutput o;
  o.Width = data[0] + 1;
  o.Height = data[1] + 1;
  o.Components = (data[2] & 1) ? 3 : 1;
  const size_t n = size_t(o.Width) * size_t(o.Height) * size_t(o.Components);
  o.Capacity = n;
  std::vector<uint16_t> out16;
  std::vector<uint8_t> out8;
  if (data[2] & 2) {
    out16.resize(n);
    o.Output16 = out16.data();
  } else {
    out8.resize(n);
    o.Output8 = out8.data();
  }
  // An exact-size copy of the frame: any read past it is caught.
  std::vector<uint8_t> frame(data + 3, data + size);
  TIEMemStream s(frame.data(), int64_t(frame.size()));
  DecodeLosslessJpeg(s, o, nullptr, int64_t(frame.size()));
  return 0;
}
