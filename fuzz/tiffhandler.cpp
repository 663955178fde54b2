// The TIFF file editor over arbitrary bytes: load, read every value, edit, write, and load the
// written file again (it must come back with as many pages).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imageio/tiff/tiffhandler.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEMemStream s(data, int64_t(size));
  TIETIFFHandler h;
  if (!h.ReadStream(s)) return 0;
  for (int p = 0; p < h.GetPagesCount(); ++p) {
    for (int i = 0; i < h.GetTagsCount(p); ++i) {
      (void)h.GetTagDescription(p, i);
      (void)h.GetString(p, i);
      const int64_t n = h.GetTagLength(p, i);
      if (n > 0 && h.GetTagLengthInBytes(p, i) > 0) {
        (void)h.GetValue(p, i, 0);
        (void)h.GetValue(p, i, int(std::min<int64_t>(n - 1, 1 << 20)));
        (void)h.GetValueRAW(p, i, 0);
      }
    }
  }
  if (h.GetPagesCount() > 0) {
    // Edits that move data around: a copy of a page with all its blocks, a tag copied onto its
    // own page, a new text tag.
    h.InsertPage(h.GetPagesCount(), h, 0);
    if (h.GetTagsCount(0) > 0) h.CopyTag(0, 0, h, 0);
    h.SetValue(0, 305, 2, std::string("fuzz"));
  }
  TMemoryStream out;
  if (!h.WriteStream(out)) return 0;
  out.SetPosition(0);
  TIETIFFHandler back;
  int written = 0;  // pages without tags are left out
  for (int p = 0; p < h.GetPagesCount(); ++p) written += h.GetTagsCount(p) > 0 ? 1 : 0;
  if (!back.ReadStream(out) || (written < kMaxIFDChain && back.GetPagesCount() != written)) std::abort();
  return 0;
}
