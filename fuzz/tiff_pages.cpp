// Page operations on arbitrary bytes: counting, the content tests, deleting pages and inserting a
// page into what claims to be a TIFF. None may crash, hang or read outside the data, and a
// refused operation leaves the bytes as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imageio/params.h"
#include "imageio/registry.h"
#include "imageio/tiff/tiff_write.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (ImageIOInitialize(), true);  // codec hooks (JPEG strips, thumbnails)
  (void)started;
  if (size > (1 << 20)) return 0;
  {
    TIEMemStream s(data, int64_t(size));
    GetTiffImageCount(s);
    IsTiffStream(s);
    IsCameraRawTiffStream(s);
    IsHdPhotoStream(s);
  }
  const std::vector<uint8_t> original(data, data + size);
  {
    TMemoryStream ms(original);
    const int pages[2] = {0, 2};
    if (DeleteTiffPages(ms, pages) == 0 && ms.Bytes() != original) std::abort();
  }
  {
    TMemoryStream ms(original);
    TIEBitmap b(3, 2, ie24RGB);
    TIOParamsVals p;
    p.SetTIFF_ImageIndex(size > 0 ? data[0] % 4 : 0);
    bool aborting = false;
    TProgressRec pr(aborting);
    if (EncodeTiffStream(ms, true, &b, pr, p) == 0 && ms.Bytes() != original) std::abort();
  }
  return 0;
}
