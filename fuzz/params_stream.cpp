// The parameter record's stream form over arbitrary bytes: load, and when accepted, save again
// and load the result (it must be accepted too).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imageio/params.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEMemStream in(data, int64_t(size));
  TIOParamsVals p;
  if (!p.LoadFromStream(in)) return 0;
  TMemoryStream out;
  p.SaveToStream(out);
  out.SetPosition(0);
  TIOParamsVals q;
  if (!q.LoadFromStream(out)) std::abort();
  return 0;
}
