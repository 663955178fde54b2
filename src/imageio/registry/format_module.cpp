// The installed format modules, one slot per file type.
#include "imageio/format_module.h"

#include <array>

namespace {

constexpr int kSlots = 64;

// A slot points at the built-in module's constant descriptor, or at the copy that
// InstallFormatModule keeps (tests and the multi-image code install descriptors they build).
// Pointers keep start-up from copying two dozen descriptors into a table of its own.
struct TSlots {
  std::array<const TIEFormatModule*, kSlots> Installed{};
  std::array<std::unique_ptr<TIEFormatModule>, kSlots> Copies;
};

TSlots& Slots() {
  static TSlots slots;
  return slots;
}

bool InRange(TIOFileType t) { return t > ioUnknown && t < kSlots; }

}  // namespace

const TIEFormatModule* FormatModule(TIOFileType FileType) {
  return InRange(FileType) ? Slots().Installed[size_t(FileType)] : nullptr;
}

TIEFormatModule InstallFormatModule(const TIEFormatModule& Module) {
  if (!InRange(Module.FileType)) return {};
  TSlots& s = Slots();
  const size_t i = size_t(Module.FileType);
  TIEFormatModule old = s.Installed[i] ? *s.Installed[i] : TIEFormatModule{};
  // The copy is reused in place, so a descriptor handed out before stays readable.
  if (s.Copies[i])
    *s.Copies[i] = Module;
  else
    s.Copies[i] = std::make_unique<TIEFormatModule>(Module);
  s.Installed[i] = s.Copies[i].get();
  return old;
}

void InstallBuiltinFormatModule(const TIEFormatModule& Module) {
  if (InRange(Module.FileType)) Slots().Installed[size_t(Module.FileType)] = &Module;
}

void RemoveFormatModule(TIOFileType FileType) {
  if (InRange(FileType)) Slots().Installed[size_t(FileType)] = nullptr;
}

void RemoveAllFormatModules() {
  TSlots& s = Slots();
  s.Installed.fill(nullptr);
  for (auto& c : s.Copies) c.reset();
}

void StartFormatModules() {
  for (const TIEFormatModule* m : Slots().Installed)
    if (m && m->Startup) m->Startup();
}

void StopFormatModules() {
  const auto& slots = Slots().Installed;
  for (auto it = slots.rbegin(); it != slots.rend(); ++it)
    if (*it && (*it)->Shutdown) (*it)->Shutdown();
}
