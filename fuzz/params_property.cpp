// Access to the parameter record by name over arbitrary text: the input is "name=value" (bytes
// that are not UTF-8 read as Windows-1252). Reading, writing and writing back what was read must
// never crash, and a name that reads as invalid must leave the record untouched when written.
// Seeds (fuzz/corpus/params_property) written by hand (printf).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/params/params_property.h"
#include "platform/streams.h"
#include "platform/textutil.h"

namespace {
std::vector<uint8_t> Snapshot(TIOParamsVals& p) {
  TMemoryStream s;
  p.SaveToStream(s);
  return s.Bytes();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t eq = text.find('=');
  const WideString name = Utf8ToUtf16(BytesToUtf8(text.substr(0, eq)));
  const WideString value = eq == std::string::npos ? WideString() : Utf8ToUtf16(BytesToUtf8(text.substr(eq + 1)));

  TImageIO io;  // an owner, so that ABORTING is reachable
  TIOParamsVals& p = io.Params();
  p.AllocColorMap(4);

  const WideString before = GetProperty(p, name);
  const bool invalid = before == kInvalidPropertyText;
  const auto snapshot = invalid ? Snapshot(p) : std::vector<uint8_t>();
  SetProperty(p, name, value);
  if (invalid && Snapshot(p) != snapshot) std::abort();
  if (p.ColorMapCount() != 4) std::abort();

  const WideString after = GetProperty(p, name);
  SetProperty(p, name, after);
  (void)GetProperty(p, name);
  return 0;
}
