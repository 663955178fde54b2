// The DICOM tag list's stream form over arbitrary bytes: load, and when accepted, read every
// element through the typed getters, save and load again (it must be accepted and equal in size).
//
// Seeds in corpus/dicom_tags/: a list with text, numbers and a two-item sequence (saved by the
// tag list itself), and a version-2 form with a one-byte children count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/dicom/dicom_tags.h"
#include "platform/streams.h"

namespace {

void Walk(TIEDicomTags& t, int depth) {
  for (int i = 0; i < t.Count(); ++i) {
    (void)t.GetTagString(i);
    (void)t.GetTagNumeric(i, 0);
    (void)t.GetTagDescription(i);
    if (const TIEDicomTagsList* c = t.GetTagChildren(i))
      for (const auto& child : *c) Walk(*child, depth + 1);
  }
  int index;
  (void)t.FindNestedTag(0x0008, 0x0100, nullptr, index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEMemStream in(data, int64_t(size));
  TIEDicomTags t;
  if (!t.LoadFromStream(in)) return 0;
  Walk(t, 0);
  TMemoryStream out;
  t.SaveToStream(out);
  out.SetPosition(0);
  TIEDicomTags u;
  if (!u.LoadFromStream(out) || u.Count() != t.Count()) std::abort();
  return 0;
}
