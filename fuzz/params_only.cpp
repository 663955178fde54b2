// Reading only the parameters of arbitrary bytes, by content and as each type that has a
// parameters reader here; never a crash, and a failure always leaves FileType 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    ImageIOInitialize();
    return true;
  }();
  (void)started;
  if (size == 0) return 0;
  TImageIO io;
  io.ParamsFromBuffer(data, int64_t(size));
  if (io.Aborting != (io.Params().FileType == 0) || !io.IEBitmap()->IsEmpty()) std::abort();
  for (int type : {ioJPEG, ioTIFF, ioWMF}) {
    TIEMemStream mem(data, int64_t(size));
    io.ParamsFromStreamFormat(mem, type);
    if (io.Aborting && io.Params().FileType != 0) std::abort();
    if (!io.IEBitmap()->IsEmpty()) std::abort();
  }
  return 0;
}
