// Arbitrary bytes as a multi-page TIFF loaded into a thumbnail grid (damaged pages dropped or
// kept), and as the stored form of a picture. Neither may crash, hang or read outside the data,
// and the grid keeps exactly one parameter record per image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imageio/loadatsize.h"
#include "imageio/mio.h"
#include "platform/streams.h"
#include "platform/view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  static const bool init = [] {
    ImageIOInitialize();
    return true;
  }();
  (void)init;
  for (bool allow : {false, true}) {
    TImageMView view;
    view.AppendImage();
    view.SetSelectedImage(0);
    TImageMIO mio(&view);
    mio.AllowMalformedPages = allow;
    TIEMemStream s(data, int64_t(size));
    mio.LoadFromStreamTIFF(s);
    if (mio.ParamsCount() != view.ImageCount()) std::abort();
  }
  {
    TIEMemStream s(data, int64_t(size));
    TIETIFFImage pic;
    const bool ok = pic.ReadData(s);
    if (ok && s.Position() > int64_t(size)) std::abort();
  }
  return 0;
}
