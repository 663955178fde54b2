// The metafile header readers over arbitrary bytes: the WMF and EMF content tests, the
// parameters-only reader and the renderer's own size reader. The two size readers must agree
// wherever the renderer does not clamp, and the content tests must leave the position alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/pnm/pnm.h"
#include "imageio/codecs/metafile_render.h"
#include "imageio/params.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // the headers live in the first 108 bytes
  TIEMemStream s(data, int64_t(size));
  s.SetPosition(0);
  const bool emf = IsEmfStream(s);
  if (s.Position() != 0) std::abort();
  IsWmfStream(s);
  if (s.Position() != 0) std::abort();
  (void)emf;

  int w = -1, h = -1;
  bool enhanced = false;
  const bool sized = ReadMetafileHeaderSize(data, size, w, h, enhanced);
  if (sized && (w <= 0 || h <= 0 || w > (1 << 16) || h > (1 << 16))) std::abort();

  TIOParamsVals params;
  bool aborting = false;
  TProgressRec progress(aborting);
  ReadMetafileParams(s, params, progress);
  if (!aborting && sized && w < (1 << 16) && h < (1 << 16) &&
      (params.Width != w || params.Height != h || (params.FileType == ioEMF) != enhanced))
    std::abort();
  return 0;
}
