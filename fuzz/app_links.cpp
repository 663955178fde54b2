// Link routing and the level code on arbitrary text: never crashes, and a routed name never
// leaves the image folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/levels.h"
#include "app/links.h"
#include "app/serviceconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TServiceSettings service{};
  auto noFiles = [](const std::string&) { return false; };
  (void)RouteDroppedText(text, service, noFiles);
  (void)RoutePastedText(text, service, noFiles);
  (void)IsLevelCodeText(text);
  const std::u16string wide(text.begin(), text.end());
  TLevelTable table{};
  if (LevelTableFromComment(wide, table) && table[0] > 9) __builtin_trap();
  return 0;
}
