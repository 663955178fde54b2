// Splitting of download names: never crashes, and what it accepts is well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imageio/urlload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  (void)UrlKind(url);
  TIEUrlParts p;
  if (SplitDownloadUrl(url, p)) {
    if (p.Kind < 1 || p.Kind > 3 || p.Host.empty() || p.Path.empty() || p.Path[0] != '/' || p.Port < 1 ||
        p.Port > 65535)
      std::abort();
  }
  return 0;
}
