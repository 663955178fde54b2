// The imaging annotation block reader over arbitrary bytes, then a write and a re-read that must
// give the same marks; the same bytes also go through the packed-DIB reader and the
// vector-object block's buffer and stream forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imageio/metadata/annotations.h"
#include "platform/streams.h"

namespace {

bool SameImage(const TIEBitmap* a, const TIEBitmap* b) {
  if (!a || !b) return a == b;
  if (a->Width() != b->Width() || a->Height() != b->Height() || a->PixelFormat() != b->PixelFormat()) return false;
  for (int y = 0; y < a->Height(); ++y)
    for (int x = 0; x < a->Width(); ++x)
      if (!(a->GetPixelRGB(x, y) == b->GetPixelRGB(x, y))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEImagingAnnot a;
  a.LoadFromStandardBuffer(data, int64_t(size));
  const std::vector<uint8_t> b = a.SaveToStandardBuffer();
  TIEImagingAnnot back;
  back.LoadFromStandardBuffer(b.data(), int64_t(b.size()));
  if (back.ObjectsCount() != a.ObjectsCount()) std::abort();
  for (int i = 0; i < a.ObjectsCount(); ++i) {
    const TIEImagingObject& w = *a.Objects(i);
    const TIEImagingObject& r = *back.Objects(i);
    // Text heights are brought to one scale on every read, which is not exact for every value.
    auto wa = w.attrib, ra = r.attrib;
    std::memset(wa.data() + oian::lfHeight, 0, 4);
    std::memset(ra.data() + oian::lfHeight, 0, 4);
    if (wa != ra || w.points != r.points || w.text != r.text || !SameImage(w.image.get(), r.image.get()))
      std::abort();
  }

  (void)IEDIBToBitmap(data, int64_t(size));

  TIEImageAnnot v;
  v.LoadFromBuffer(data, int64_t(size));
  TIEMemStream s(data, int64_t(size));
  while (v.LoadFromStream(s) && s.Remaining() > 0) {
  }
  return 0;
}
