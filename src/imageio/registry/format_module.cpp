// The installed format modules, one slot per file type.
#include "imageio/format_module.h"

#include <array>

namespace {

constexpr int kSlots = 64;

std::array<TIEFormatModule, kSlots>& Slots() {
  static std::array<TIEFormatModule, kSlots> slots{};
  return slots;
}

bool InRange(TIOFileType t) { return t > ioUnknown && t < kSlots; }

}  // namespace

const TIEFormatModule* FormatModule(TIOFileType FileType) {
  if (!InRange(FileType)) return nullptr;
  const TIEFormatModule& m = Slots()[size_t(FileType)];
  return m.FileType == FileType ? &m : nullptr;
}

TIEFormatModule InstallFormatModule(const TIEFormatModule& Module) {
  if (!InRange(Module.FileType)) return {};
  TIEFormatModule old = Slots()[size_t(Module.FileType)];
  Slots()[size_t(Module.FileType)] = Module;
  return old;
}

void RemoveFormatModule(TIOFileType FileType) {
  if (InRange(FileType)) Slots()[size_t(FileType)] = {};
}

void RemoveAllFormatModules() { Slots().fill({}); }

void StartFormatModules() {
  for (const TIEFormatModule& m : Slots())
    if (m.FileType != ioUnknown && m.Startup) m.Startup();
}

void StopFormatModules() {
  for (auto it = Slots().rbegin(); it != Slots().rend(); ++it)
    if (it->FileType != ioUnknown && it->Shutdown) it->Shutdown();
}
