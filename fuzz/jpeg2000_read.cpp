// The JPEG 2000 reader (parameters only and full decode) over arbitrary bytes, and a lossless
// re-encode of whatever decodes, which must read back.
//
// Seeds in corpus/jpeg2000_read/, made with opj_compress from `convert -size 12x9
// gradient:red-blue` (and its grey version):
//   grey.j2k        opj_compress -n 2                       (code stream, 8-bit grey)
//   rgb.jp2         opj_compress -r 10 -p RLCP -n 3         (JP2, lossy)
//   rgba.jp2        opj_compress -n 2 from a PNG whose alpha ramps across (-alpha set -fx i/w)
//   truncated.jp2   the first 150 bytes of rgb.jp2
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/jpeg2000/jpeg2000.h"
#include "formats/jpeg2000/jpeg2000_glue.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Once per process (the replay program runs every target in one): keep hostile headers from
  // asking for huge decodes (a megabyte is room for every real path), and the tables made.
  static const bool ready = [] {
    TIEBitmap::SetAllocationLimit(1u << 20);
    InitJasPer();
    return true;
  }();
  (void)ready;
  TIEMemStream s(data, int64_t(size));
  {
    bool ab = false;
    TProgressRec pr(ab);
    TIEBitmap b;
    TIOParamsVals p;
    DecodeJpeg2000Stream(s, b, p, true, pr);
  }
  s.SetPosition(0);
  bool ab = false;
  TProgressRec pr(ab);
  TIEBitmap b;
  TIOParamsVals p;
  std::unique_ptr<TIEMask> mask;
  DecodeJpeg2000Stream(s, b, p, false, pr, &mask);
  if (ab || b.IsEmpty() || int64_t(b.Width()) * b.Height() > 4096) return 0;
  TMemoryStream out;
  bool wab = false;
  TProgressRec wpr(wab);
  p.J2000_Rate = 1;
  EncodeJpeg2000Stream(out, b, p, 1, wpr);
  if (wab) std::abort();
  out.SetPosition(0);
  bool rab = false;
  TProgressRec rpr(rab);
  TIEBitmap back;
  TIOParamsVals q;
  DecodeJpeg2000Stream(out, back, q, false, rpr);
  if (rab || back.Width() != b.Width() || back.Height() != b.Height()) std::abort();
  return 0;
}
